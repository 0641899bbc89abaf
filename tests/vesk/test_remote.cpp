// The wire format: the exact bytes of each message kind (key order and
// smallest forms are what a peer of another build relies on), the checks of
// the request decoder, and what a client makes of the server's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/helpers/msgpack.h"
#include "vesk/remote.h"
#include "vesk/version.h"

namespace vesk::remote {
namespace {

using msgpack::Packer;
using msgpack::Value;

std::vector<std::string> map_keys(const std::string& packed) {
    std::vector<std::string> keys;
    Value v = msgpack::unpackb(packed);
    for (const auto& [k, _] : v.as_map()) keys.push_back(k.as_str());
    return keys;
}

TEST(RemoteWire, MessagesKeepTheirKeyOrder) {
    Packer p;
    pack_request(p, 7, "get", {{Value::str("id"), Value::bin(std::string(32, 'x'))}});
    EXPECT_EQ(map_keys(p.take()), (std::vector<std::string>{"i", "m", "a"}));

    pack_reply(p, 7, Value());
    EXPECT_EQ(p.buffer(), std::string("\x82\xa1i\x07\xa1r\xc0", 7));
    p.clear();

    ErrorReply e;
    e.msgid = 3;
    e.exception_class = "DoesNotExist";
    e.exception_args = {FmtArg("x")};
    pack_error_reply(p, e);
    EXPECT_EQ(map_keys(p.take()), (std::vector<std::string>{"i", "exception_class", "exception_args", "exception_full",
                                                            "exception_short", "exception_trace", "sysinfo"}));

    ServeLogRecord rec{"vesk.repository", 20, "/src/x.cpp", 12, "hello %s", {FmtArg("you")}, "fn"};
    pack_log_push(p, rec);
    Value push = msgpack::unpackb(p.take());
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

TEST(RemoteWire, ErrorArgumentsThatCannotTravelBecomeNull) {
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
    Value args = Value::dict({{"x", Value(1)}});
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value v = c.value;
        if (c.ok) {
            Request r = decode_request(std::move(v));
            EXPECT_EQ(r.msgid, 1u);
        } else {
            try {
                decode_request(std::move(v));
                ADD_FAILURE() << "accepted";
            } catch (const UnexpectedRPCDataFormatFromClient& e) {
                EXPECT_EQ(e.exit_code(), 85);
                EXPECT_EQ(e.get_message(), "Vesk " + std::string(VERSION) + ": Got unexpected RPC data format from client.");
            }
        }
    }
}

TEST(RemoteWire, ServerMessagesAreToldApart) {
    Packer p;
    pack_reply(p, 4, Value::bin("data"));
    auto reply = decode_server_message(msgpack::unpackb(p.take()));
    ASSERT_TRUE(reply && std::holds_alternative<Reply>(*reply));
    EXPECT_EQ(std::get<Reply>(*reply).msgid, 4u);
    EXPECT_EQ(std::get<Reply>(*reply).result.as_bin(), "data");

    ErrorReply e;
    e.msgid = 5;
    e.exception_class = "ObjectNotFound";
    e.exception_args = {FmtArg("a"), FmtArg("b")};
    e.exception_full = {"one", "two"};
    e.exception_short = {"short"};
    e.exception_trace = false;
    e.sysinfo = "sys";
    pack_error_reply(p, e);
    auto err = decode_server_message(msgpack::unpackb(p.take()));
    ASSERT_TRUE(err && std::holds_alternative<ReceivedError>(*err));
    const ReceivedError& r = std::get<ReceivedError>(*err);
    EXPECT_EQ(r.msgid, 5u);
    EXPECT_EQ(r.exception_class, "ObjectNotFound");
    EXPECT_EQ(r.exception_args.size(), 2u);
    EXPECT_EQ(r.exception_full, "one\ntwo");
    EXPECT_EQ(r.exception_short, "short");
    EXPECT_FALSE(r.exception_trace);
    EXPECT_EQ(r.sysinfo, "sys");
    EXPECT_TRUE(r.reply.is_map());

    pack_log_push(p, ServeLogRecord{"vesk.x", 30, "f.cpp", 3, "%s left", {FmtArg::bytes("\xff")}, "g"});
    auto log = decode_server_message(msgpack::unpackb(p.take()));
    ASSERT_TRUE(log && std::holds_alternative<LogPush>(*log));
    const ServeLogRecord& rec = std::get<LogPush>(*log).record;
    EXPECT_EQ(rec.name, "vesk.x");
    EXPECT_EQ(rec.level, 30);
    EXPECT_EQ(rec.lineno, 3);
    EXPECT_EQ(rec.args.at(0).kind, FmtArg::Kind::Bytes);

    EXPECT_FALSE(decode_server_message(Value(3)).has_value());
    EXPECT_THROW(decode_server_message(Value::dict({{"r", Value()}})), msgpack::UnpackException);
    EXPECT_THROW(decode_server_message(Value::dict({{"i", Value::str("x")}})), msgpack::UnpackException);
}

TEST(RemoteWire, VersionTuplesAreIntegerArrays) {
    std::vector<int> v = parse_version("2.0.0b20");
    Value packed = version_to_value(v);
    EXPECT_EQ(packed, Value::array({Value(2), Value(0), Value(0), Value(-3), Value(20)}));
    EXPECT_EQ(version_from_value(packed), v);
    EXPECT_THROW(version_from_value(Value::array({})), msgpack::UnpackException);
    EXPECT_THROW(version_from_value(Value::array({Value::str("2")})), msgpack::UnpackException);
    EXPECT_THROW(version_from_value(Value::array({Value(int64_t{1} << 40)})), msgpack::UnpackException);
}

TEST(RemoteWire, ErrorsCarryTheirCodesAndTexts) {
    struct Case {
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
        EXPECT_FALSE(c.e.traceback());
    }
    EXPECT_EQ(bare_class_name(RPCServerOutdated("a", "b").msgid()), "RPCServerOutdated");
    EXPECT_EQ(RPCServerOutdated("a", "b").required_version(), "b");
}

TEST(RemoteWire, UnexpectedDataIsShownReadably) {
    EXPECT_EQ(format_unexpected_data("hello"), "hello");
    EXPECT_EQ(format_unexpected_data(std::string(200, 'a')), std::string(128, 'a'));
    std::string bad("\xff\x00\x10", 3);
    bad.resize(20, '\x01');
    EXPECT_EQ(format_unexpected_data(bad),
              "FF 00 10 01 01 01 01 01 01 01 01 01 01 01 01 01\n01 01 01 01");
    EXPECT_EQ(format_unexpected_data(std::string(200, '\xfe')).size(), 128u * 3 - 1);
}

}  // namespace
}  // namespace vesk::remote
