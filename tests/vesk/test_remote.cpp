// The wire format: the exact bytes of each message kind (key order and
// smallest forms are what a peer of another build relies on), the checks of
// the request decoder, and what a client makes of the server's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/outcome.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/remote.h"
#include "vesk/version.h"

namespace vesk::remote {
namespace {

using msgpack::Packer;
using msgpack::Value;

// Unpacks a packed map and returns its keys in wire order. The map is walked as a sequence of
// pairs, so a reordered or repeated key shows up in the result.
std::vector<std::string> map_keys(const std::string& packed) {
    std::vector<std::string> keys;
    Value v = msgpack::unpackb(packed);
    for (const auto& [k, _] : v.as_map()) keys.push_back(k.as_str());
    return keys;
}

TEST(RemoteWire, MessagesKeepTheirKeyOrder) {
    // One packer serves all four messages. take() hands over the bytes and leaves the packer
    // empty, so the next message starts a fresh buffer.
    Packer p;
    pack_request(p, 7, "get", {{Value::str("id"), Value::bin(std::string(32, 'x'))}});
    EXPECT_EQ(map_keys(p.take()), (std::vector<std::string>{"i", "m", "a"}));

    pack_reply(p, 7, Value());
    // A map of two entries: "i" with the one-byte integer 7, then "r" with nil. A nil result is
    // written out, so the "r" key is there even when there is nothing to return.
    EXPECT_EQ(p.buffer(), std::string("\x82\xa1i\x07\xa1r\xc0", 7));
    // buffer() leaves the bytes in place, unlike take(). Without this the error reply would be
    // appended to the plain one.
    p.clear();

    ErrorReply e;
    e.msgid = 3;
    e.exception_class = "DoesNotExist";
    e.exception_args = {FmtArg("x")};
    pack_error_reply(p, e);
    EXPECT_EQ(map_keys(p.take()), (std::vector<std::string>{"i", "exception_class", "exception_args", "exception_full",
                                                            "exception_short", "exception_trace", "sysinfo"}));

    // The record has seven fields and the wire form nine keys: the packer adds exc_info and sinfo
    // itself, both as nil.
    ServeLogRecord rec{"vesk.repository", 20, "/src/x.cpp", 12, "hello %s", {FmtArg("you")}, "fn"};
    pack_log_push(p, rec);
    Value push = msgpack::unpackb(p.take());
    // A pushed record is a map with the single key "l" and no "i", since it answers no request.
    ASSERT_EQ(push.as_map().size(), 1u);
    const Value& r = *push.find("l");
    std::vector<std::string> keys;
    for (const auto& [k, _] : r.as_map()) keys.push_back(k.as_str());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "level", "pathname", "lineno", "msg", "args", "exc_info", "func",
                                              "sinfo"}));
    EXPECT_TRUE(r.find("exc_info")->is_nil());
    EXPECT_TRUE(r.find("sinfo")->is_nil());
    EXPECT_EQ(r.find("args")->as_array().at(0).as_str(), "you");
}

// Whether one argument can be packed decides how its neighbours are treated. In the first case
// true and 1.5 arrive unchanged; in the second, the same two become nil because the custom
// argument stands in the same list. Positions are kept in both, so the client can still pick
// arguments by index.
TEST(RemoteWire, ErrorArgumentsThatCannotTravelBecomeNull) {
    // A custom argument is a function that renders text, which has no MessagePack form. Its
    // rendered text "shown" is not sent in its place.
    FmtArg custom = FmtArg::make_custom([](std::string_view) { return std::string("shown"); });
    struct Case {
        FmtArgs args;
        Value expected;
    } cases[] = {
        // Everything travels as itself when it can.
        {{FmtArg("t"), FmtArg(5), FmtArg(true), FmtArg(1.5), FmtArg::bytes("b"), FmtArg()},
         Value::array({Value::str("t"), Value(5), Value(true), Value(1.5), Value::bin("b"), Value()})},
        // One that cannot: only text, bytes and integers are kept.
        {{custom, FmtArg("t"), FmtArg(5), FmtArg(true), FmtArg(1.5), FmtArg::bytes("b")},
         Value::array({Value(), Value::str("t"), Value(5), Value(), Value(), Value::bin("b")})},
    };
    for (const Case& c : cases) {
        ErrorReply e;
        e.exception_class = "X";
        e.exception_args = c.args;
        Packer p;
        pack_error_reply(p, e);
        EXPECT_EQ(*msgpack::unpackb(p.buffer()).find("exception_args"), c.expected);
    }
}

TEST(RemoteWire, RequestDecoderRefusesWhatIsNoRequest) {
    // Shared by the cases that carry valid arguments, so that one comparison after decoding serves
    // every accepted request.
    Value args = Value::dict({{"x", Value(1)}});
    // A request needs a non-negative integer "i", a text "m" and a map "a" with text keys.
    // Repeating "i" is refused, while an unknown key such as "z" may be there, and may even be
    // repeated.
    struct Case {
        const char* what;
        Value value;
        bool ok;
    } cases[] = {
        {"complete", Value::dict({{"i", Value(1)}, {"m", Value::str("get")}, {"a", args}}), true},
        {"other keys ignored", Value::dict({{"i", Value(1)}, {"m", Value::str("x")}, {"a", args}, {"z", Value()}}), true},
        {"not a map", Value::array({Value(1)}), false},
        {"no i", Value::dict({{"m", Value::str("get")}, {"a", args}}), false},
        {"no m", Value::dict({{"i", Value(1)}, {"a", args}}), false},
        {"no a", Value::dict({{"i", Value(1)}, {"m", Value::str("get")}}), false},
        {"negative i", Value::dict({{"i", Value(-1)}, {"m", Value::str("get")}, {"a", args}}), false},
        {"m bytes", Value::dict({{"i", Value(1)}, {"m", Value::bin("get")}, {"a", args}}), false},
        {"a array", Value::dict({{"i", Value(1)}, {"m", Value::str("get")}, {"a", Value::array({})}}), false},
        {"a key not text",
         Value::dict({{"i", Value(1)}, {"m", Value::str("get")}, {"a", Value::map({{Value(1), Value(2)}})}}), false},
        {"i twice", Value::dict({{"i", Value(1)}, {"m", Value::str("get")}, {"a", args}, {"i", Value(2)}}), false},
        {"other keys twice",
         Value::dict({{"i", Value(1)}, {"z", Value()}, {"m", Value::str("x")}, {"a", args}, {"z", Value(1)}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Value::dict keeps duplicate keys and packb writes them out, which is how the
        // repeated-key cases reach the decoder at all.
        const std::string packed = msgpack::packb(c.value);
        if (c.ok) {
            Request r = decode_request(packed);
            EXPECT_EQ(r.msgid, 1u);
            // The arguments are not unpacked by the decoder. They stay as the packed bytes of the
            // "a" map, for pick_args to read later.
            EXPECT_EQ(r.args, msgpack::packb(args));
        } else {
            // The helper runs the first function and hands the exception it expects to the second,
            // so the type, the exit code and the text are all checked. If the request gets
            // through, the failure message says "accepted".
            EXPECT_TRUE(vesk::testsupport::throws<UnexpectedRPCDataFormatFromClient>(
                [&] { decode_request(packed); },
                [&](const UnexpectedRPCDataFormatFromClient& e) {
                    EXPECT_EQ(e.exit_code(), 85);
                    EXPECT_EQ(e.get_message(), "Vesk " + std::string(VERSION) + ": Got unexpected RPC data format from client.");
                })) << "accepted";
        }
    }
}

TEST(RemoteWire, ArgumentsArePickedByNameAndTheRestLeftUnread) {
    const std::string packed = msgpack::packb(Value::dict(
        {{"id", Value::bin("x")}, {"extra", Value::array({Value(), Value()})}, {"read_data", Value(false)}}));
    // The order here differs from the order in the packed map on purpose: results are matched to
    // this list by index, not to the wire. The map has "id" first, yet got[0] is "read_data".
    static constexpr std::string_view names[] = {"read_data", "id", "raise_missing"};
    // The results are views that own no bytes, so the packed string is kept in a named variable
    // for as long as they are read.
    std::vector<std::string_view> got = pick_args(packed, names);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], msgpack::packb(Value(false)));
    EXPECT_EQ(got[1], msgpack::packb(Value::bin("x")));
    // An empty view means that the argument was not sent. It cannot be mistaken for a nil that was
    // sent, because a packed nil is one byte long.
    EXPECT_TRUE(got[2].empty());
    // A picked name twice: no first or last wins.
    const std::string twice = msgpack::packb(Value::dict({{"id", Value(1)}, {"id", Value(2)}}));
    EXPECT_THROW(pick_args(twice, names), UnexpectedRPCDataFormatFromClient);
}

// Each message is decoded into one of three alternatives, Reply, ReceivedError or LogPush. A map
// with wrong contents throws UnpackException, and a message that is no map at all gives an empty
// optional.
TEST(RemoteWire, ServerMessagesAreToldApart) {
    Packer p;
    pack_reply(p, 4, Value::bin("data"));
    auto reply = decode_server_message(p.take());
    // This must be an ASSERT: the lines below dereference the optional and call std::get, which
    // need both conditions to hold.
    ASSERT_TRUE(reply && std::holds_alternative<Reply>(*reply));
    EXPECT_EQ(std::get<Reply>(*reply).msgid, 4u);
    EXPECT_EQ(std::get<Reply>(*reply).result.value.as_bin(), "data");
    EXPECT_FALSE(std::get<Reply>(*reply).result.is_container());

    // A container result stays packed for the operation to read.
    const Value listing = Value::array({Value::array({Value::bin(std::string(32, 'i')), Value(7)})});
    pack_reply(p, 5, listing);
    auto list = decode_server_message(p.take());
    ASSERT_TRUE(list && std::holds_alternative<Reply>(*list));
    const Result& lr = std::get<Reply>(*list).result;
    EXPECT_TRUE(lr.is_container());
    // The value of a container result is nil, just like that of a nil reply. A reader has to ask
    // is_container() first to tell the two apart.
    EXPECT_TRUE(lr.value.is_nil());
    EXPECT_EQ(lr.type_name(), "array");
    EXPECT_EQ(lr.packed, msgpack::packb(listing));

    ErrorReply e;
    e.msgid = 5;
    e.exception_class = "ObjectNotFound";
    e.exception_args = {FmtArg("a"), FmtArg("b")};
    e.exception_full = {"one", "two"};
    e.exception_short = {"short"};
    e.exception_trace = false;
    e.sysinfo = "sys";
    pack_error_reply(p, e);
    // The bytes are read through buffer() and not taken, because they are compared with the kept
    // reply at the end of this block.
    auto err = decode_server_message(p.buffer());
    ASSERT_TRUE(err && std::holds_alternative<ReceivedError>(*err));
    const ReceivedError& r = std::get<ReceivedError>(*err);
    EXPECT_EQ(r.msgid, 5u);
    EXPECT_EQ(r.exception_class, "ObjectNotFound");
    ASSERT_EQ(r.exception_args_count, 2u);
    EXPECT_EQ(r.exception_arg(0).str(), "a");
    EXPECT_EQ(r.exception_arg(1).str(), "b");
    // The report travels as an array of lines and is joined with newlines on arrival: {"one",
    // "two"} becomes "one\ntwo".
    EXPECT_EQ(r.exception_full, "one\ntwo");
    EXPECT_EQ(r.exception_short, "short");
    EXPECT_FALSE(r.exception_trace);
    EXPECT_EQ(r.sysinfo, "sys");
    // The error keeps the whole packed message, from which its arguments can be read on demand.
    // take() also empties the packer for the log records that follow.
    EXPECT_EQ(r.reply, p.take());

    // The record formats itself as it would have on the server; an argument
    // that is a container shows as its type, read no further.
    struct LogCase {
        const char* msg;
        FmtArgs args;
        // Null means that the expected text is whatever percent_format gives locally for the same
        // template and arguments.
        const char* shown;
    } log_cases[] = {
        {"%s left", {FmtArg::bytes("\xff")}, nullptr},
        {"%d of %s, %s", {FmtArg(3), FmtArg("x")}, "3 of x, %s"},
        {"100%% sure", {}, "100%% sure"},
        {"100%% sure", {FmtArg(1)}, "100% sure"},
    };
    // Formatting follows the arguments. With none, the template is shown as it stands, so "100%%
    // sure" keeps both signs; with one, "%%" shrinks to "%". A directive left without an argument
    // stays in the text, as the last "%s" of "3 of x, %s" does.
    for (const LogCase& c : log_cases) {
        SCOPED_TRACE(c.msg);
        pack_log_push(p, ServeLogRecord{"vesk.x", 30, "f.cpp", 3, c.msg, c.args, "g"});
        auto log = decode_server_message(p.take());
        ASSERT_TRUE(log && std::holds_alternative<LogPush>(*log));
        const LogPush& push = std::get<LogPush>(*log);
        EXPECT_EQ(push.record.name, "vesk.x");
        EXPECT_EQ(push.record.level, 30);
        EXPECT_EQ(push.record.lineno, 3);
        EXPECT_EQ(push.message(), c.shown ? std::string(c.shown) : percent_format(c.msg, c.args));
    }
    // Arguments that do not travel as themselves show as their type, unread:
    // even a timestamp of an impossible length.
    const std::string bad_timestamp("\xc7\x03\xff\x00\x00\x00", 6);
    // Written call by call, since the timestamp's raw bytes could not be produced from a Value:
    // MessagePack timestamps have 4, 8 or 12 bytes and this one declares 3. The record holds just
    // "msg" and "args", so the decoder must also do without the other keys.
    Packer with_array;
    with_array.pack_map_header(1).pack_str("l").pack_map_header(2).pack_str("msg").pack_str("%s and %s, %s");
    with_array.pack_str("args").pack_array_header(3).pack(Value::array({Value(1)})).pack_int(2).pack_raw(bad_timestamp);
    auto pushed = decode_server_message(with_array.buffer());
    ASSERT_TRUE(pushed && std::holds_alternative<LogPush>(*pushed));
    EXPECT_EQ(std::get<LogPush>(*pushed).message(), "<array> and 2, <timestamp>");
    // A template that pads every directive as far as it may costs the client
    // a few times the record's size, not 100,000 characters a directive.
    std::string padded;
    // Unlimited, 10,000 directives padded to 100,000 characters each would make a text of
    // 1,000,000,000 characters.
    for (int i = 0; i < 10000; ++i) padded += "%100000s";
    FmtArgs many(10000, FmtArg("x"));
    pack_log_push(p, ServeLogRecord{"vesk.x", 30, "f.cpp", 3, padded, many, "g"});
    // Measured before take() empties the packer. The template is 80,000 bytes and the arguments
    // 20,000, so the limit checked below comes to a little over 600,000 characters.
    const size_t packed_size = p.buffer().size();
    auto big = decode_server_message(p.take());
    ASSERT_TRUE(big && std::holds_alternative<LogPush>(*big));
    const std::string shown = std::get<LogPush>(*big).message();
    EXPECT_LT(shown.size(), 4 * packed_size + 200 * 1024);
    EXPECT_TRUE(shown.ends_with(PERCENT_FORMAT_CUT_MARK));
    // The cut falls at the end. The first directive is still rendered in full, as 99,999 spaces
    // and the "x".
    EXPECT_EQ(shown.substr(0, 100000), std::string(99999, ' ') + "x");
    // An error reply with just an id, a class and arguments is accepted. The broken timestamp must
    // not spoil the argument after it, which is still found at index 1.
    Packer error_args;
    error_args.pack_map_header(3).pack_str("i").pack_int(1).pack_str("exception_class").pack_str("X");
    error_args.pack_str("exception_args").pack_array_header(2).pack_raw(bad_timestamp).pack_str("a");
    auto with_bad_arg = decode_server_message(error_args.buffer());
    ASSERT_TRUE(with_bad_arg && std::holds_alternative<ReceivedError>(*with_bad_arg));
    EXPECT_EQ(std::get<ReceivedError>(*with_bad_arg).exception_arg(0).str(), "<timestamp>");
    EXPECT_EQ(std::get<ReceivedError>(*with_bad_arg).exception_arg(1).str(), "a");

    // These are maps, so they are taken for messages, and their contents are then at fault. The
    // loop expects an exception for each, unlike the bare integer after it, which is merely "no
    // message".
    struct Bad {
        const char* what;
        Value message;
    } bad[] = {
        {"no message id", Value::dict({{"r", Value()}})},
        {"a message id that is text", Value::dict({{"i", Value::str("x")}})},
        {"a message id twice", Value::dict({{"i", Value(1)}, {"r", Value()}, {"i", Value(2)}})},
        {"error lines that are no array", Value::dict({{"i", Value(1)}, {"exception_class", Value::str("X")},
                                                       {"exception_full", Value(3)}})},
        {"log arguments that are no array", Value::dict({{"l", Value::dict({{"args", Value(1)}})}})},
    };
    for (const Bad& b : bad)
        EXPECT_THROW(decode_server_message(msgpack::packb(b.message)), msgpack::UnpackException) << b.what;
    EXPECT_FALSE(decode_server_message(msgpack::packb(Value(3))).has_value());
}

TEST(RemoteWire, VersionTuplesAreIntegerArrays) {
    // The "b" of a beta turns into -3 and its number follows as a fifth part, which gives 2, 0, 0,
    // -3, 20.
    std::vector<int> v = parse_version("2.0.0b20");
    Value packed = version_to_value(v);
    EXPECT_EQ(packed, Value::array({Value(2), Value(0), Value(0), Value(-3), Value(20)}));
    EXPECT_EQ(version_from_value(packed), v);
    EXPECT_THROW(version_from_value(Value::array({})), msgpack::UnpackException);
    EXPECT_THROW(version_from_value(Value::array({Value::str("2")})), msgpack::UnpackException);
    // 1 << 40 is a valid MessagePack integer but does not fit the int of a version part, so it is
    // refused and not truncated.
    EXPECT_THROW(version_from_value(Value::array({Value(int64_t{1} << 40)})), msgpack::UnpackException);
    EXPECT_EQ(read_version(msgpack::packb(packed)), v);
    // An array of exactly MAX_VERSION_PARTS parts is still read; the part appended below takes it
    // one over the limit.
    msgpack::Array parts(MAX_VERSION_PARTS, Value(1));
    EXPECT_EQ(read_version(msgpack::packb(Value(parts))).size(), MAX_VERSION_PARTS);
    parts.emplace_back(1);
    for (const Value& wrong : {Value(parts), Value::array({}), Value::array({Value::str("2")}), Value(2)}) {
        EXPECT_THROW(read_version(msgpack::packb(wrong)), msgpack::UnpackException);
        // read_version works on packed bytes and version_from_value on an unpacked Value; both
        // must refuse the same arrays. The bare integer is tried on the first alone.
        if (wrong.is_array()) {
            EXPECT_THROW(version_from_value(wrong), msgpack::UnpackException);
        }
    }
}

TEST(RemoteWire, ErrorsCarryTheirCodesAndTexts) {
    struct Case {
        // A reference, so that errors of different classes fit one table. Brace initialisation of
        // this aggregate extends the life of each temporary to that of the array; with a
        // constructor in Case the references would dangle.
        const ErrorBase& e;
        int code;
        std::string text;
    } cases[] = {
        {ConnectionClosed(), 80, "Connection closed by remote host"},
        {ConnectionClosedWithHint("Is vesk working on the server?"), 81,
         "Connection closed by remote host. Is vesk working on the server?"},
        {InvalidRPCMethod("get"), 82, "RPC method get is not valid"},
        {PathNotAllowed("/x"), 83, "Repository path not allowed: /x"},
        {RPCServerOutdated("store_move", "2.0.0b14"), 84, "Vesk server is too old for store_move. Required version 2.0.0b14"},
        {UnexpectedRPCDataFormatFromClient("1.0"), 85, "Vesk 1.0: Got unexpected RPC data format from client."},
        {UnexpectedRPCDataFormatFromServer("xy"), 86, "Got unexpected RPC data format from server:\nxy"},
        {ConnectionBrokenWithHint("Broken Pipe"), 87, "Connection to remote host is broken. Broken Pipe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.exit_code(), c.code);
        EXPECT_EQ(c.e.get_message(), c.text);
        // These are expected failures, to be shown as a message without a stack trace.
        EXPECT_FALSE(c.e.traceback());
    }
    // msgid() carries a qualified name; the part after the qualifier is what an error reply uses
    // as its class.
    EXPECT_EQ(bare_class_name(RPCServerOutdated("a", "b").msgid()), "RPCServerOutdated");
    EXPECT_EQ(RPCServerOutdated("a", "b").required_version(), "b");
}

TEST(RemoteWire, UnexpectedDataIsShownReadably) {
    EXPECT_EQ(format_unexpected_data("hello"), "hello");
    EXPECT_EQ(format_unexpected_data(std::string(200, 'a')), std::string(128, 'a'));
    std::string bad("\xff\x00\x10", 3);
    // Three odd bytes and seventeen of 0x01 make 20, enough to show the line break after the
    // sixteenth.
    bad.resize(20, '\x01');
    EXPECT_EQ(format_unexpected_data(bad),
              "FF 00 10 01 01 01 01 01 01 01 01 01 01 01 01 01\n01 01 01 01");
    // The limit of 128 applies to the bytes of input, not the characters shown: 128 pairs of
    // digits with 127 separators between them make 383.
    EXPECT_EQ(format_unexpected_data(std::string(200, '\xfe')).size(), 128u * 3 - 1);
}

}  // namespace
}  // namespace vesk::remote
