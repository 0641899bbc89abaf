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
// once, into the buffer that is written whole; decoding takes a value that
// the per-connection unpacker (get_limited_unpacker("server") on the server,
// ("client") on the client) produced and checks every field's type: a peer's
// malformed message is a protocol error, never a crash.
//
//   msgpack::Packer p;
//   remote::pack_request(p, 1, "negotiate", args);      // client
//   Request req = remote::decode_request(value);         // server
//   remote::begin_reply(p, req.msgid); p.pack_bin(data); // server
//   ServerMessage m = remote::decode_server_message(v);  // client
#pragma once

#include <cstdint>
#include <optional>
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

// Version tuples travel as arrays of integers. The decoder wants a non-empty
// array of integers that fit an int (UnpackException otherwise).
msgpack::Value version_to_value(const std::vector<int>& version);
std::vector<int> version_from_value(const msgpack::Value& value);

// Template values on the wire: nothing, booleans, integers, floats, text and
// bytes as themselves; a value that formats itself travels as its text.
msgpack::Value fmtarg_to_value(const FmtArg& arg);
// And back: arrays, maps and the other kinds come back as their packed form's
// type name in angle brackets, so a record always formats.
FmtArg value_to_fmtarg(const msgpack::Value& value);

// ---------------------------------------------------------------- requests

struct Request {
    uint64_t msgid = 0;
    std::string method;
    msgpack::Map args;  // text keys, in the order sent
};

void pack_request(msgpack::Packer& out, uint64_t msgid, std::string_view method, const msgpack::Map& args);
// The request up to its argument map's header, for senders that pack the
// `nargs` arguments (key, value, ...) themselves.
void pack_request_head(msgpack::Packer& out, uint64_t msgid, std::string_view method, size_t nargs);
// A value that is not a map, or lacks "i" (an unsigned integer), "m" (text)
// or "a" (a map with text keys): UnexpectedRPCDataFormatFromClient naming
// this program's version. Other keys are ignored.
Request decode_request(msgpack::Value&& value);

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
struct Reply {
    uint64_t msgid = 0;
    msgpack::Value result;
};
struct ReceivedError {
    uint64_t msgid = 0;
    // The whole reply map, as the client's error rebuilding and RPCError keep it.
    msgpack::Value reply;
    std::string exception_class;
    msgpack::Array exception_args;
    std::string exception_full;   // the lines joined with newlines
    std::string exception_short;  // the lines joined with newlines
    bool exception_trace = true;  // true when absent
    std::string sysinfo;
};
struct LogPush {
    ServeLogRecord record;
};
using ServerMessage = std::variant<Reply, ReceivedError, LogPush>;

// A map with "l" is a log push, one with "exception_class" an error reply,
// any other map with "i" a success reply. Nothing when the value is not a
// map (the client reports UnexpectedRPCDataFormatFromServer with the bytes
// it read); UnpackException for a map whose fields have the wrong types.
std::optional<ServerMessage> decode_server_message(msgpack::Value&& value);

// ---------------------------------------------------------------- log pushes

void pack_log_push(msgpack::Packer& out, const ServeLogRecord& record);

// The bytes of a read that held no map, for UnexpectedRPCDataFormatFromServer:
// decoded as UTF-8 and cut to 128 characters, or, when they are not valid
// UTF-8, the first 128 bytes as upper-case hex pairs separated by blanks,
// wrapped at 48 columns.
std::string format_unexpected_data(std::string_view data);

}  // namespace vesk::remote
