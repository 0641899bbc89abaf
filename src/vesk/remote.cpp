#include "vesk/remote.h"

#include <utility>

#include "vesk/version.h"

namespace vesk::remote {

using msgpack::Packer;
using msgpack::UnpackException;
using msgpack::Value;

// ---------------------------------------------------------------- errors

std::string RPCServerOutdated::method() const { return args_.empty() ? std::string() : args_[0].str(); }
std::string RPCServerOutdated::required_version() const { return args_.size() < 2 ? std::string() : args_[1].str(); }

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

std::vector<int> version_from_value(const Value& value) {
    const msgpack::Array& a = value.as_array();
    if (a.empty()) throw UnpackException("a version tuple is empty");
    std::vector<int> out;
    out.reserve(a.size());
    for (const Value& part : a) {
        int64_t n = part.as_int();
        if (n < INT32_MIN || n > INT32_MAX) throw UnpackException("a version number is out of range");
        out.push_back(static_cast<int>(n));
    }
    return out;
}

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
        default: return FmtArg("<" + std::string(value.type_name()) + ">");
    }
}

// ---------------------------------------------------------------- requests

void pack_request_head(Packer& out, uint64_t msgid, std::string_view method, size_t nargs) {
    out.pack_map_header(3);
    out.pack_str(MSGID).pack_uint(msgid);
    out.pack_str(MSG).pack_str(method);
    out.pack_str(ARGS).pack_map_header(nargs);
}

void pack_request(Packer& out, uint64_t msgid, std::string_view method, const msgpack::Map& args) {
    pack_request_head(out, msgid, method, args.size());
    for (const auto& [k, v] : args) out.pack(k).pack(v);
}

Request decode_request(Value&& value) {
    auto bad = [] { return UnexpectedRPCDataFormatFromClient(std::string(VERSION)); };
    if (!value.is_map()) throw bad();
    Value* i = value.find(MSGID);
    Value* m = value.find(MSG);
    Value* a = value.find(ARGS);
    if (!i || !m || !a || !i->is_int() || !m->is_str() || !a->is_map()) throw bad();
    Request r;
    try {
        r.msgid = i->as_uint();
    } catch (const UnpackException&) {
        throw bad();
    }
    for (const auto& [k, v] : a->as_map())
        if (!k.is_str()) throw bad();
    r.method = m->as_str();
    r.args = std::move(a->as_map());
    return r;
}

// ---------------------------------------------------------------- replies

void begin_reply(Packer& out, uint64_t msgid) {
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

std::string joined_lines(const Value* v) {
    if (!v || v->is_nil()) return {};
    std::string out;
    bool first = true;
    for (const Value& line : v->as_array()) {
        if (!first) out += '\n';
        first = false;
        out += line.as_bytes();
    }
    return out;
}

ServeLogRecord decode_log_record(const Value& rec) {
    if (!rec.is_map()) throw UnpackException("a log push holds no record map");
    auto text = [&](std::string_view key) -> std::string {
        const Value* v = rec.find(key);
        return v && !v->is_nil() ? v->as_bytes() : std::string();
    };
    auto number = [&](std::string_view key) -> int {
        const Value* v = rec.find(key);
        if (!v || v->is_nil()) return 0;
        int64_t n = v->as_int();
        if (n < INT32_MIN || n > INT32_MAX) throw UnpackException("a log record number is out of range");
        return static_cast<int>(n);
    };
    ServeLogRecord r;
    r.name = text("name");
    r.level = number("level");
    r.pathname = text("pathname");
    r.lineno = number("lineno");
    r.msg = text("msg");
    if (const Value* args = rec.find("args"); args && !args->is_nil())
        for (const Value& a : args->as_array()) r.args.push_back(value_to_fmtarg(a));
    r.func = text("func");
    return r;
}

}  // namespace

std::optional<ServerMessage> decode_server_message(Value&& value) {
    if (!value.is_map()) return std::nullopt;
    if (const Value* rec = value.find(LOG)) return ServerMessage(LogPush{decode_log_record(*rec)});
    const Value* i = value.find(MSGID);
    if (!i) throw UnpackException("a reply without a message id");
    uint64_t msgid = i->as_uint();
    if (const Value* cls = value.find("exception_class")) {
        ReceivedError e;
        e.msgid = msgid;
        e.exception_class = cls->as_bytes();
        if (const Value* a = value.find("exception_args"); a && !a->is_nil()) e.exception_args = a->as_array();
        e.exception_full = joined_lines(value.find("exception_full"));
        e.exception_short = joined_lines(value.find("exception_short"));
        if (const Value* t = value.find("exception_trace"); t && !t->is_nil()) e.exception_trace = t->as_bool();
        if (const Value* s = value.find("sysinfo"); s && !s->is_nil()) e.sysinfo = s->as_bytes();
        e.reply = std::move(value);
        return ServerMessage(std::move(e));
    }
    Reply r;
    r.msgid = msgid;
    if (Value* res = value.find(RESULT)) r.result = std::move(*res);
    return ServerMessage(std::move(r));
}

// ---------------------------------------------------------------- log pushes

void pack_log_push(Packer& out, const ServeLogRecord& rec) {
    out.pack_map_header(1);
    out.pack_str(LOG).pack_map_header(9);
    out.pack_str("name").pack_str(rec.name);
    out.pack_str("level").pack_int(rec.level);
    out.pack_str("pathname").pack_str(rec.pathname);
    out.pack_str("lineno").pack_int(rec.lineno);
    out.pack_str("msg").pack_str(rec.msg);
    out.pack_str("args").pack_array_header(rec.args.size());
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
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        static constexpr uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_of[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string format_unexpected_data(std::string_view data) {
    if (valid_utf8(data)) {
        size_t chars = 0, i = 0;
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
