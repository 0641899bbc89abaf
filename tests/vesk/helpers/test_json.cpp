#include "vesk/helpers/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "vesk/helpers/errors.h"

namespace vesk {
namespace {

// Expected texts are what Python's json.dumps writes for the same values.
TEST(Json, OneLineWithPythonSpacingAndEscapes) {
    Json j = Json::obj({{"b", Json(Json::Array{1, 2.5, nullptr, true})}, {"a", "\xc3\xa9\n\"\x01\xf0\x9f\x98\x80"}});
    Json::DumpOptions o;
    o.sort_keys = true;
    EXPECT_EQ(j.dump(o), R"({"a": "\u00e9\n\"\u0001\ud83d\ude00", "b": [1, 2.5, null, true]})");
    // insertion order without sort_keys
    EXPECT_EQ(Json::obj({{"z", 1}, {"a", 2}}).dump(), R"({"z": 1, "a": 2})");
}

TEST(Json, IndentedMembersAndEmptyContainers) {
    Json j = Json::obj({{"b", Json(Json::Array{1, Json::object()})}, {"a", Json::array()}});
    Json::DumpOptions o;
    o.indent = 4;
    EXPECT_EQ(j.dump(o), "{\n    \"b\": [\n        1,\n        {}\n    ],\n    \"a\": []\n}");
}

TEST(Json, NumbersAsPythonWritesThem) {
    Json j(Json::Array{1e16, 0.1, std::nan(""), -HUGE_VAL, -0.0, 1e-7, INT64_MIN, UINT64_MAX});
    EXPECT_EQ(j.dump(), "[1e+16, 0.1, NaN, -Infinity, -0.0, 1e-07, -9223372036854775808, 18446744073709551615]");
    // unsigned values that fit compare equal to signed ones
    EXPECT_EQ(Json(5UL), Json(5));
}

TEST(Json, TextOptionsAndSurrogates) {
    // DEL is escaped with the non-ASCII characters, as Python does
    EXPECT_EQ(Json("\x7f").dump(), R"("\u007f")");
    Json::DumpOptions o;
    o.ensure_ascii = false;
    EXPECT_EQ(Json("\xc3\xa9\x7f").dump(o), "\"\xc3\xa9\x7f\"");
    // an undecodable byte shows as its surrogate escape, never as a raw byte
    EXPECT_EQ(Json("x\xffy").dump(), R"("x\udcffy")");
    EXPECT_EQ(Json("x\xffy").dump(o), R"("x\udcffy")");
    o = {};
    o.item_sep = ",";
    o.key_sep = ":";
    EXPECT_EQ(Json::obj({{"a", 1}, {"b", 2}}).dump(o), R"({"a":1,"b":2})");
}

TEST(Json, ObjectAccessAndUpdate) {
    Json j;
    j["a"] = 1;
    j["b"] = "x";
    j["a"] = 2;  // replaced in place
    j.update(Json::obj({{"c", true}, {"b", "y"}}));
    EXPECT_EQ(j.dump(), R"({"a": 2, "b": "y", "c": true})");
    ASSERT_NE(j.find("c"), nullptr);
    EXPECT_EQ(j.find("missing"), nullptr);
    Json arr;
    arr.push_back(1);
    arr.push_back("two");
    EXPECT_EQ(arr.dump(), R"([1, "two"])");
}

struct Custom {
    int v;
    Json to_json() const { return Json::obj({{"custom", v}}); }
};

TEST(Json, ValuesWithToJsonConvert) {
    Json j = Json::obj({{"x", Custom{3}}});
    EXPECT_EQ(j.dump(), R"({"x": {"custom": 3}})");
}

TEST(ParseJson, ValuesMembersInOrderAndNumbersByKind) {
    Json j = parse_json(R"({"z": [1, -2, 18446744073709551615, 2.5, -0.5e-3, "\u00e9", null, true], "a": {}, "z2": {"k": 1, "k": 2, "j": 3}})");
    ASSERT_TRUE(j.as_object());
    EXPECT_EQ(j.size(), 3u);
    EXPECT_EQ(j.as_object()->at(0).first, "z");  // the text's order, not sorted
    const Json& z = j.at("z");
    EXPECT_EQ(*z.at(0).as_int(), 1);
    EXPECT_EQ(*z.at(1).as_int(), -2);
    EXPECT_EQ(*z.at(2).as_uint(), UINT64_MAX);
    EXPECT_FALSE(z.at(2).as_int());
    EXPECT_EQ(*z.at(3).as_double(), 2.5);
    EXPECT_EQ(*z.at(4).as_double(), -0.0005);
    EXPECT_EQ(z.at(5), "\xc3\xa9");
    EXPECT_TRUE(z.at(6).is_null());
    EXPECT_EQ(z.at(7), true);
    // A repeated key keeps its first place and its last value.
    EXPECT_EQ(j.at("z2").dump(), R"({"k": 2, "j": 3})");
    EXPECT_EQ(parse_json(" 7 "), 7);
    EXPECT_THROW(j.at("missing"), ValueError);
    EXPECT_THROW(z.at(8), ValueError);
}

TEST(ParseJson, MalformedOrHostileTextIsAValueError) {
    const std::string deep = std::string(513, '[') + std::string(513, ']');
    const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
    for (const std::string& text : {std::string(""), std::string("{"), std::string("[1,]"), std::string("{'a': 1}"),
                                    std::string("NaN"), std::string("1e400"), std::string("1 2"), std::string("\"\xff\""),
                                    std::string("\"\\udc80\""), deep, std::string(100000, '{')})
        EXPECT_THROW(parse_json(text), ValueError) << text.substr(0, 20);
    EXPECT_NO_THROW(parse_json(deep_ok));
}

}  // namespace
}  // namespace vesk
