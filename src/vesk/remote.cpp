/*
 * Turns requests, replies, errors and log records into MessagePack maps and back. A request goes
 * out through pack_request_head and its arguments, then comes in through decode_request, which
 * checks its outline and leaves the arguments packed for pick_args to read by name. Answers are
 * written by begin_reply, pack_reply, pack_error_reply or pack_log_push, and decode_server_message
 * sorts them by the keys it finds. Decoders first collect views of the packed field values, then
 * read each with its own Reader, so the input bytes must stay alive while those views are in use.
 * Wrong input from a client becomes one protocol error, while wrong input from a server raises
 * UnpackException.
 */
#include "vesk/remote.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "vesk/helpers/textfmt.h"
#include "vesk/version.h"

namespace vesk::remote {

using msgpack::Packer;
using msgpack::Reader;
using msgpack::UnpackException;
using msgpack::Value;

// ---------------------------------------------------------------- errors

std::string RPCServerOutdated::method() const { return args_.empty() ? std::string() : args_[0].str(); }
// Arguments are read by position, the second being the version text. An error built with fewer
// than two gives an empty string instead of indexing past the end.
std::string RPCServerOutdated::required_version() const { return args_.size() < 2 ? std::string() : args_[1].str(); }

// Only the part after the last dot is kept, so "A.B.C" gives "C" and a text without a dot comes
// back whole. The result is a view into msgid and must not outlive its characters.
std::string_view bare_class_name(std::string_view msgid) {
    size_t dot = msgid.rfind('.');
    return dot == std::string_view::npos ? msgid : msgid.substr(dot + 1);
}

// ---------------------------------------------------------------- values

Value version_to_value(const std::vector<int>& version) {
    msgpack::Array a;
    a.reserve(version.size());
    for (int part : version) a.emplace_back(part);
    return Value(std::move(a));
}

namespace {

// Sixteen parts pass and seventeen do not. Both decoders call this before they reserve, so the
// count has been bounded by the time memory is allocated for it.
void check_version_parts(size_t n) {
    if (n == 0) throw UnpackException("a version tuple is empty");
    if (n > MAX_VERSION_PARTS)
        throw UnpackException("a version tuple of more than " + std::to_string(MAX_VERSION_PARTS) + " parts");
}

// The range is tested on the 64-bit number, before narrowing: 2147483648 is refused here, where
// the cast alone would turn it into a negative part.
int version_part(int64_t n) {
    if (n < INT32_MIN || n > INT32_MAX) throw UnpackException("a version number is out of range");
    return static_cast<int>(n);
}

}  // namespace

std::vector<int> read_version(std::string_view packed) {
    Reader r(packed);
    uint32_t n = r.read_array_header();
    // The count comes from the sender's header, which can claim up to 4294967295 elements in five
    // bytes. Reserving before this check would ask for about 16 GiB.
    check_version_parts(n);
    std::vector<int> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.push_back(version_part(r.read_int()));
    return out;
}

std::vector<int> version_from_value(const Value& value) {
    const msgpack::Array& a = value.as_array();
    check_version_parts(a.size());
    std::vector<int> out;
    out.reserve(a.size());
    for (const Value& part : a) out.push_back(version_part(part.as_int()));
    return out;
}

// Signed and unsigned integers keep separate cases so that values above the signed 64-bit maximum
// survive. Str and Bytes share the field s, and only the kind decides which wire type it gets. A
// Custom value is formatted here, so the receiver sees plain text and cannot tell it from a Str.
Value fmtarg_to_value(const FmtArg& arg) {
    switch (arg.kind) {
        case FmtArg::Kind::None: return Value();
        case FmtArg::Kind::Bool: return Value(arg.b);
        case FmtArg::Kind::Int: return Value(static_cast<long long>(arg.i));
        case FmtArg::Kind::UInt: return Value(static_cast<unsigned long long>(arg.u));
        case FmtArg::Kind::Float: return Value(arg.f);
        case FmtArg::Kind::Str: return Value::str(arg.s);
        case FmtArg::Kind::Bytes: return Value::bin(arg.s);
        case FmtArg::Kind::Custom: return Value::str(arg.str());
    }
    // Reached only for a kind outside the cases above, which then travels as nil.
    return Value();
}

FmtArg value_to_fmtarg(const Value& value) {
    switch (value.type()) {
        case Value::Type::Nil: return FmtArg();
        case Value::Type::Bool: return FmtArg(value.as_bool());
        case Value::Type::Int: return FmtArg(static_cast<long long>(value.as_int()));
        case Value::Type::UInt: return FmtArg(static_cast<unsigned long long>(value.as_uint()));
        case Value::Type::Float: return FmtArg(value.as_double());
        case Value::Type::Str: return FmtArg(value.as_str());
        case Value::Type::Bin: return FmtArg::bytes(value.as_bin());
        // GCC 12 reports an overlapping copy inside std::string's inlined code here
        // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        default: return FmtArg("<" + std::string(value.type_name()) + ">");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
}

// ---------------------------------------------------------------- requests

void pack_request_head(Packer& out, uint64_t msgid, std::string_view method, size_t nargs) {
    out.pack_map_header(3);
    out.pack_str(MSGID).pack_uint(msgid);
    out.pack_str(MSG).pack_str(method);
    // The header promises nargs pairs, and the caller must pack exactly that many keys and values
    // after it. The stream has no separators, so with one pair too few the reader would take the
    // start of the next message as the missing argument.
    out.pack_str(ARGS).pack_map_header(nargs);
}

void pack_request(Packer& out, uint64_t msgid, std::string_view method, const msgpack::Map& args) {
    pack_request_head(out, msgid, method, args.size());
    for (const auto& [k, v] : args) out.pack(k).pack(v);
}

namespace {

UnexpectedRPCDataFormatFromClient not_a_request() { return UnexpectedRPCDataFormatFromClient(std::string(VERSION)); }

}  // namespace

// Both ways of failing end in the same error: the explicit checks throw it directly, and an
// UnpackException from any read or skip is turned into it at the bottom.
Request decode_request(std::string_view packed) {
    static constexpr std::string_view keys[] = {MSGID, MSG, ARGS};
    std::string_view found[std::size(keys)];
    try {
        Reader r(packed);
        if (r.peek_type() != Value::Type::Map) throw not_a_request();
        r.read_fields(keys, found);
        // A packed value takes at least one byte, even nil, so an empty view can only mean that
        // the key was not sent.
        for (std::string_view f : found)
            if (f.empty()) throw not_a_request();
        Request req;
        Reader i(found[0]), m(found[1]), a(found[2]);
        if (i.peek_type() != Value::Type::Int || m.peek_type() != Value::Type::Str || a.peek_type() != Value::Type::Map)
            throw not_a_request();
        req.msgid = i.read_uint();
        req.method = m.read_str();
        // Every key text; the values are read by the method's declared names.
        for (uint32_t n = a.read_map_header(); n > 0; --n) {
            // Each round skips twice, first the key just checked and then its value, which leaves
            // the reader at the next key.
            if (a.peek_type() != Value::Type::Str) throw not_a_request();
            a.skip();
            a.skip();
        }
        // Stores the untouched view from the map header on, not what is left in reader a, which
        // the loop has already moved to the end. pick_args needs that header.
        req.args = found[2];
        return req;
    } catch (const UnpackException&) {
        throw not_a_request();
    }
}

// The result is sized to names first, because read_fields fills slot k with the value of names[k].
// A caller must test a slot for emptiness before reading it, since an argument not sent leaves it
// empty.
std::vector<std::string_view> pick_args(std::string_view args, std::span<const std::string_view> names) {
    std::vector<std::string_view> found(names.size());
    try {
        Reader r(args);
        r.read_fields(names, found, true);
    } catch (const UnpackException&) {
        throw not_a_request();
    }
    return found;
}

// ---------------------------------------------------------------- replies

void begin_reply(Packer& out, uint64_t msgid) {
    // Two pairs are announced but the second is left at its key. Exactly one value must follow, or
    // the map stays incomplete and swallows the next message.
    out.pack_map_header(2);
    out.pack_str(MSGID).pack_uint(msgid);
    out.pack_str(RESULT);
}

void pack_reply(Packer& out, uint64_t msgid, const Value& result) {
    begin_reply(out, msgid);
    out.pack(result);
}

namespace {

bool travels_as_itself(const FmtArg& a) { return a.kind != FmtArg::Kind::Custom; }

void pack_lines(Packer& out, const std::vector<std::string>& lines) {
    out.pack_array_header(lines.size());
    for (const std::string& l : lines) out.pack_str(l);
}

}  // namespace

// One argument that formats itself changes how the whole list is sent, so a first pass looks at
// all of them before anything is packed. For example (1.5, 7) travels as [1.5, 7], but with a
// Custom value in front the list becomes [nil, nil, 7]. The array length is the same either way,
// so positions still match the error's template.
void pack_error_reply(Packer& out, const ErrorReply& reply) {
    bool all_travel = true;
    for (const FmtArg& a : reply.exception_args) all_travel = all_travel && travels_as_itself(a);
    out.pack_map_header(7);
    out.pack_str(MSGID).pack_uint(reply.msgid);
    out.pack_str("exception_class").pack_str(reply.exception_class);
    out.pack_str("exception_args").pack_array_header(reply.exception_args.size());
    for (const FmtArg& a : reply.exception_args) {
        if (all_travel) {
            out.pack(fmtarg_to_value(a));
            continue;
        }
        switch (a.kind) {
            case FmtArg::Kind::Int: out.pack_int(a.i); break;
            case FmtArg::Kind::UInt: out.pack_uint(a.u); break;
            case FmtArg::Kind::Str: out.pack_str(a.s); break;
            case FmtArg::Kind::Bytes: out.pack_bin(a.s); break;
            // Custom values end here without being formatted, and so do None, Bool and Float. The
            // nil holds their place in the array.
            default: out.pack_nil();
        }
    }
    out.pack_str("exception_full");
    pack_lines(out, reply.exception_full);
    out.pack_str("exception_short");
    pack_lines(out, reply.exception_short);
    out.pack_str("exception_trace").pack_bool(reply.exception_trace);
    out.pack_str("sysinfo").pack_str(reply.sysinfo);
}

namespace {

bool container_type(Value::Type t) { return t == Value::Type::Array || t == Value::Type::Map; }

// The next value of r as a template value. Only the kinds that travel as
// themselves are decoded; the others (arrays, maps, extension values) show
// as their type name, skipped unread, so that reading one can never fail.
FmtArg next_fmtarg(Reader& r) {
    // The type is only peeked, so the reader still stands at the value. Both branches then consume
    // exactly one value, which lets callers fetch arguments one after another.
    switch (Value::Type t = r.peek_type()) {
        case Value::Type::Nil:
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Float:
        case Value::Type::Str:
        case Value::Type::Bin: return value_to_fmtarg(r.read_value());
        default:
            r.skip();
            // GCC 12 reports an overlapping copy inside std::string's inlined code here
            // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
            return FmtArg("<" + std::string(Value::type_name(t)) + ">");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
}

// Absent or nil: nothing.
bool sent_value(std::string_view packed) { return !packed.empty() && static_cast<uint8_t>(packed[0]) != 0xc0; }

std::string wire_text(std::string_view packed) {
    return sent_value(packed) ? std::string(Reader(packed).read_bytes()) : std::string();
}

// Newlines go between lines only: ["a", "b"] gives "a", a newline and "b". An absent field, nil
// and an empty array all give an empty string.
std::string joined_lines(std::string_view packed) {
    if (!sent_value(packed)) return {};
    Reader r(packed);
    std::string out;
    for (uint32_t i = 0, n = r.read_array_header(); i < n; ++i) {
        if (i) out += '\n';
        out += r.read_bytes();
    }
    return out;
}

Result read_result(std::string_view packed) {
    Result res;
    Reader r(packed);
    // An array or map always has at least its header byte, so packed is non-empty even for an
    // empty one. Result::is_container relies on that to tell the two forms apart.
    if (container_type(r.peek_type()))
        res.packed = std::string(packed);
    else
        res.value = r.read_value();
    return res;
}

// The slots of f follow the order of keys, so the indexes below must change together with that
// list. Missing or nil texts become empty and missing or nil numbers become 0.
LogPush decode_log_push(std::string_view packed) {
    static constexpr std::string_view keys[] = {"name", "level", "pathname", "lineno", "msg", "args", "func"};
    std::string_view f[std::size(keys)];
    Reader r(packed);
    if (r.peek_type() != Value::Type::Map) throw UnpackException("a log push holds no record map");
    r.read_fields(keys, f);
    auto number = [](std::string_view v) -> int {
        if (!sent_value(v)) return 0;
        int64_t n = Reader(v).read_int();
        if (n < INT32_MIN || n > INT32_MAX) throw UnpackException("a log record number is out of range");
        return static_cast<int>(n);
    };
    LogPush push;
    ServeLogRecord& rec = push.record;
    rec.name = wire_text(f[0]);
    rec.level = number(f[1]);
    rec.pathname = wire_text(f[2]);
    rec.lineno = number(f[3]);
    rec.msg = wire_text(f[4]);
    if (sent_value(f[5])) {
        push.args_count = Reader(f[5]).read_array_header();
        // The bytes are copied because the push may outlive the buffer it was decoded from. An
        // empty array leaves args empty, like an absent one.
        if (push.args_count) push.args = std::string(f[5]);
    }
    rec.func = wire_text(f[6]);
    return push;
}

}  // namespace

std::string_view Result::type_name() const {
    if (is_container()) return Value::type_name(Reader(packed).peek_type());
    return value.type_name();
}

// Walks from the start of the array and skips i values, so later arguments cost more to reach. i
// must be below exception_args_count: without arguments the offset may still be 0, where the
// reply's map starts instead of an array.
FmtArg ReceivedError::exception_arg(size_t i) const {
    Reader r(std::string_view(reply).substr(exception_args_at));
    r.read_array_header();
    for (; i > 0; --i) r.skip();
    return next_fmtarg(r);
}

// What a pushed record's text may grow by beyond four times its packed size.
constexpr size_t MESSAGE_ALLOWANCE = 64 * 1024;

std::string LogPush::message() const {
    // A server's record costs at most a few times what it sent: its template
    // could otherwise pad each of its directives to 100,000 characters.
    const size_t max_len = 4 * (record.msg.size() + args.size()) + MESSAGE_ALLOWANCE;
    // Without arguments the template is returned unformatted, so a percent sign in it stays as it
    // is.
    if (args_count == 0) return record.msg;
    Reader r(args);
    r.read_array_header();
    // The callback ignores the index and hands out the next packed value, so it depends on
    // percent_format asking for arguments in ascending order and once each. As an example of the
    // limit, a 10-byte template with 5 bytes of packed arguments gets 4 * 15 + 65536 = 65596.
    return percent_format(record.msg, args_count, [&](size_t) { return next_fmtarg(r); }, max_len);
}

std::optional<ServerMessage> decode_server_message(std::string_view packed) {
    static constexpr std::string_view keys[] = {LOG,
                                                MSGID,
                                                RESULT,
                                                "exception_class",
                                                "exception_args",
                                                "exception_full",
                                                "exception_short",
                                                "exception_trace",
                                                "sysinfo"};
    std::string_view f[std::size(keys)];
    Reader r(packed);
    if (r.peek_type() != Value::Type::Map) return std::nullopt;
    r.read_fields(keys, f);
    // Tested before the message id because a log push carries none. A map with both keys counts as
    // a log push.
    if (!f[0].empty()) return ServerMessage(decode_log_push(f[0]));
    if (f[1].empty()) throw UnpackException("a reply without a message id");
    uint64_t msgid = Reader(f[1]).read_uint();
    if (!f[3].empty()) {
        ReceivedError e;
        e.msgid = msgid;
        e.exception_class = std::string(Reader(f[3]).read_bytes());
        if (sent_value(f[4])) {
            e.exception_args_count = Reader(f[4]).read_array_header();
            // Kept as an offset, not a pointer: reply below is a byte-for-byte copy of packed, so
            // the same offset finds the array there, also after the struct is moved.
            e.exception_args_at = static_cast<size_t>(f[4].data() - packed.data());
        }
        e.exception_full = joined_lines(f[5]);
        e.exception_short = joined_lines(f[6]);
        if (sent_value(f[7])) e.exception_trace = Reader(f[7]).read_bool();
        e.sysinfo = wire_text(f[8]);
        e.reply = std::string(packed);
        return ServerMessage(std::move(e));
    }
    Reply rep;
    rep.msgid = msgid;
    if (!f[2].empty()) rep.result = read_result(f[2]);
    return ServerMessage(std::move(rep));
}

// ---------------------------------------------------------------- log pushes

void pack_log_push(Packer& out, const ServeLogRecord& rec) {
    out.pack_map_header(1);
    // The count must equal the nine pairs packed below, including the two that are always nil.
    out.pack_str(LOG).pack_map_header(9);
    out.pack_str("name").pack_str(rec.name);
    out.pack_str("level").pack_int(rec.level);
    out.pack_str("pathname").pack_str(rec.pathname);
    out.pack_str("lineno").pack_int(rec.lineno);
    out.pack_str("msg").pack_str(rec.msg);
    out.pack_str("args").pack_array_header(rec.args.size());
    // Unlike in an error reply, a Custom argument is sent as its formatted text.
    for (const FmtArg& a : rec.args) out.pack(fmtarg_to_value(a));
    out.pack_str("exc_info").pack_nil();
    out.pack_str("func").pack_str(rec.func);
    out.pack_str("sinfo").pack_nil();
}

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        // A stray continuation byte or an impossible lead byte gives n = 0, and a sequence cut off
        // by the end of the data fails the length test before its bytes are read.
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        static constexpr uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table holds the smallest code point that needs n bytes. The bytes C0 80 decode to 0,
        // below 0x80, and are refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
        if (cp < min_of[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string format_unexpected_data(std::string_view data) {
    if (valid_utf8(data)) {
        size_t chars = 0, i = 0;
        // Counts characters, not bytes, so the cut never falls inside a sequence: 200 two-byte
        // characters are cut to 256 bytes. Lead bytes need no further check because the text has
        // just been validated.
        while (i < data.size() && chars < 128) {
            auto c = static_cast<unsigned char>(data[i]);
            i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
            ++chars;
        }
        return std::string(data.substr(0, i));
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out, line;
    for (size_t i = 0; i < data.size() && i < 128; ++i) {
        std::string pair{hex[static_cast<unsigned char>(data[i]) >> 4], hex[static_cast<unsigned char>(data[i]) & 15]};
        // Sixteen pairs with their blanks take 47 columns and a seventeenth would need 50, so full
        // lines hold 16 bytes and 128 bytes make eight lines. The last line gets no newline.
        if (!line.empty() && line.size() + 1 + pair.size() > 48) {
            out += line + "\n";
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += pair;
    }
    return out + line;
}

}  // namespace vesk::remote
