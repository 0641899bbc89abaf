// The wire format of the repository protocol, shared by the server (vesk
// serve) and the clients that talk to it, and the errors of the protocol.
//
// Each direction is one unbroken stream of MessagePack maps, without length
// prefixes or separators. The client sends requests; the server answers each
// with a success reply or an error reply, in request order, and pushes log
// records between its answers:
//
//   request       {"i": msgid, "m": method, "a": {named arguments}}
//   success reply {"i": msgid, "r": result}
//   error reply   {"i", "exception_class", "exception_args", "exception_full",
//                  "exception_short", "exception_trace", "sysinfo"}
//   log push      {"l": {"name", "level", "pathname", "lineno", "msg", "args",
//                        "exc_info": null, "func", "sinfo": null}}
//
// Keys are packed in exactly these orders. Everything here packs into a
// Packer the caller reuses, so a reply carrying an object copies its bytes
// once, into the buffer that is written whole. Decoding takes the packed
// bytes of one message that the per-connection unpacker
// (get_limited_unpacker("server") on the server, ("client") on the client)
// found complete, and reads it straight into the shape expected: known keys
// are picked, others skipped unread, and every field's type is checked. No
// general tree of a peer's values is built (it would cost tens of bytes for
// every byte received), and a malformed message is a protocol error, never a
// crash.
//
//   msgpack::Packer p;
//   remote::pack_request(p, 1, "negotiate", args);        // client
//   Request req = remote::decode_request(*u.next_raw());    // server
//   remote::begin_reply(p, req.msgid); p.pack_bin(data);   // server
//   auto m = remote::decode_server_message(*u.next_raw()); // client
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/logsetup.h"

namespace vesk::remote {

// ---------------------------------------------------------------- keys and names

inline constexpr std::string_view MSGID = "i";
inline constexpr std::string_view MSG = "m";
inline constexpr std::string_view ARGS = "a";
inline constexpr std::string_view RESULT = "r";
inline constexpr std::string_view LOG = "l";

// The wire name of the request for a repository's object count (served only
// for repositories of the older format; no client of ours sends it).
inline constexpr std::string_view LENGTH_METHOD = "length";

// ---------------------------------------------------------------- errors

VESK_ERROR_CLASS(ConnectionClosed, Error, "Connection closed by remote host", 80, false);
VESK_ERROR_CLASS(ConnectionClosedWithHint, ConnectionClosed, "Connection closed by remote host. {}", 81, false);
VESK_ERROR_CLASS(InvalidRPCMethod, Error, "RPC method {} is not valid", 82, false);
VESK_ERROR_CLASS(PathNotAllowed, Error, "Repository path not allowed: {}", 83, false);
// (what, required version text); raised by the client before it sends.
class RPCServerOutdated : public Error {
public:
    using Error::Error;
    std::string_view message_template() const override {
        return "Vesk server is too old for {}. Required version {}";
    }
    int exit_mcode() const override { return 84; }
    std::string_view msgid() const override { return "RemoteRepository.RPCServerOutdated"; }
    std::string method() const;
    std::string required_version() const;
};
// (the server's version text)
VESK_ERROR_CLASS(UnexpectedRPCDataFormatFromClient, Error, "Vesk {}: Got unexpected RPC data format from client.", 85,
                 false);
// (the received bytes, shown by format_unexpected_data)
VESK_ERROR_CLASS(UnexpectedRPCDataFormatFromServer, Error, "Got unexpected RPC data format from server:\n{}", 86,
                 false);
VESK_ERROR_CLASS(ConnectionBrokenWithHint, Error, "Connection to remote host is broken. {}", 87, false);

// The bare class name an error travels under: its message id without any
// enclosing class ("Repository.DoesNotExist" -> "DoesNotExist").
std::string_view bare_class_name(std::string_view msgid);

// ---------------------------------------------------------------- values

// Version tuples travel as arrays of integers. The decoders want a non-empty
// array of at most MAX_VERSION_PARTS integers that fit an int
// (UnpackException otherwise); the longest version has five.
inline constexpr size_t MAX_VERSION_PARTS = 16;
msgpack::Value version_to_value(const std::vector<int>& version);
std::vector<int> version_from_value(const msgpack::Value& value);
// From the packed bytes of one value.
std::vector<int> read_version(std::string_view packed);

// Template values on the wire: nothing, booleans, integers, floats, text and
// bytes as themselves; a value that formats itself travels as its text.
msgpack::Value fmtarg_to_value(const FmtArg& arg);
// And back: arrays, maps and the other kinds come back as their packed form's
// type name in angle brackets, so a record always formats.
FmtArg value_to_fmtarg(const msgpack::Value& value);

// ---------------------------------------------------------------- requests

// A request as the server reads it. The arguments stay packed, to be read
// by the names and kinds that the method declares (pick_args).
struct Request {
    uint64_t msgid = 0;
    std::string method;
    // The packed argument map, whose keys are all text: a view into the
    // bytes decoded, valid as long as they are.
    std::string_view args;
};

void pack_request(msgpack::Packer& out, uint64_t msgid, std::string_view method, const msgpack::Map& args);
// The request up to its argument map's header, for senders that pack the
// `nargs` arguments (key, value, ...) themselves.
void pack_request_head(msgpack::Packer& out, uint64_t msgid, std::string_view method, size_t nargs);
// `packed` is one complete object. One that is not a map, or lacks "i" (an
// unsigned integer), "m" (text) or "a" (a map with text keys), or has one of
// them twice: UnexpectedRPCDataFormatFromClient naming this program's
// version. Other keys are ignored unread.
Request decode_request(std::string_view packed);
// The packed values of the arguments named in `names`, in that order (empty
// for one not sent); the others are skipped unread. A named argument sent
// twice: UnexpectedRPCDataFormatFromClient.
std::vector<std::string_view> pick_args(std::string_view args, std::span<const std::string_view> names);

// ---------------------------------------------------------------- replies

// Packs the start of a success reply, {"i": msgid, "r": ...}; the caller
// packs the result next (pack_nil() for none).
void begin_reply(msgpack::Packer& out, uint64_t msgid);
void pack_reply(msgpack::Packer& out, uint64_t msgid, const msgpack::Value& result);

struct ErrorReply {
    uint64_t msgid = 0;
    std::string exception_class;
    FmtArgs exception_args;
    std::vector<std::string> exception_full;
    std::vector<std::string> exception_short;
    bool exception_trace = true;
    std::string sysinfo;
};

// Packs the error reply. Arguments that do not travel as themselves (values
// that format themselves) make the whole argument list travel again with
// every argument but text, bytes and integers as null, so an error always
// gets its reply.
void pack_error_reply(msgpack::Packer& out, const ErrorReply& reply);

// What a client reads: a success reply, an error reply or a log push.
//
// A result: nothing, a scalar or a byte string comes decoded; an array or a
// map stays packed, for the operation to read in the shape it expects.
struct Result {
    msgpack::Value value;  // nil for an array or a map
    std::string packed;    // the packed array or map; empty for anything else
    bool is_container() const { return !packed.empty(); }
    bool is_nil() const { return !is_container() && value.is_nil(); }
    // The type name of what was sent ("bin", "array", ...).
    std::string_view type_name() const;
};
struct Reply {
    uint64_t msgid = 0;
    Result result;  // nil when the reply had no "r"
};
struct ReceivedError {
    uint64_t msgid = 0;
    // The whole reply map, packed, as RPCError keeps it.
    std::string reply;
    std::string exception_class;
    size_t exception_args_count = 0;
    // Where the argument array starts in `reply` (when there is one).
    size_t exception_args_at = 0;
    std::string exception_full;   // the lines joined with newlines
    std::string exception_short;  // the lines joined with newlines
    bool exception_trace = true;  // true when absent
    std::string sysinfo;
    // Argument i (below exception_args_count) as value_to_fmtarg gives it;
    // the kinds it shows by their type name are skipped, not decoded.
    FmtArg exception_arg(size_t i) const;
};
struct LogPush {
    ServeLogRecord record;  // its args stay empty: see message()
    std::string args;       // the packed argument array, empty for none
    size_t args_count = 0;
    // The record's template filled in with its arguments, as a log record
    // formats itself; each argument is decoded only when the template asks
    // for it, so a long array costs no more than its bytes.
    std::string message() const;
};
using ServerMessage = std::variant<Reply, ReceivedError, LogPush>;

// `packed` is one complete object. A map with "l" is a log push, one with
// "exception_class" an error reply, any other map with "i" a success reply.
// Nothing when it is not a map (the client reports
// UnexpectedRPCDataFormatFromServer with the bytes it read); UnpackException
// for a map whose fields have the wrong types or come twice. Other keys are
// ignored unread.
std::optional<ServerMessage> decode_server_message(std::string_view packed);

// ---------------------------------------------------------------- log pushes

void pack_log_push(msgpack::Packer& out, const ServeLogRecord& record);

// The bytes of a read that held no map, for UnexpectedRPCDataFormatFromServer:
// decoded as UTF-8 and cut to 128 characters, or, when they are not valid
// UTF-8, the first 128 bytes as upper-case hex pairs separated by blanks,
// wrapped at 48 columns.
std::string format_unexpected_data(std::string_view data);

}  // namespace vesk::remote
