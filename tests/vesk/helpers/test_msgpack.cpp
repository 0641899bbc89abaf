#include "vesk/helpers/msgpack.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <msgpack.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "vesk/constants.h"

namespace mp = vesk::msgpack;
using mp::Value;

using vesk::testsupport::hex;
using vesk::testsupport::unhex;

namespace {

// Packs with the independent reference library, for cross-checking our bytes.
std::string reference_repack(const std::string& packed) {
    auto oh = ::msgpack::unpack(packed.data(), packed.size());
    ::msgpack::sbuffer sb;
    ::msgpack::pack(sb, oh.get());
    return std::string(sb.data(), sb.size());
}

}  // namespace

// Every type in every length class: our bytes are the smallest form, they read
// back to an equal value, pack again to the same bytes, and the reference
// library reads them and writes exactly the same bytes.
TEST(Msgpack, KnownAnswerForEveryTypeAndForm) {
    struct Case {
        Value v;
        std::string hex;
    } cases[] = {
        {Value(), "c0"},
        {Value(true), "c3"},
        {Value(false), "c2"},
        {Value(0), "00"},
        {Value(127), "7f"},
        {Value(128), "cc80"},
        {Value(255), "ccff"},
        {Value(256), "cd0100"},
        {Value(65535), "cdffff"},
        {Value(65536), "ce00010000"},
        {Value(4294967295LL), "ceffffffff"},
        {Value(4294967296LL), "cf0000000100000000"},
        {Value(INT64_MAX), "cf7fffffffffffffff"},
        {Value(UINT64_MAX), "cfffffffffffffffff"},
        {Value(-1), "ff"},
        {Value(-32), "e0"},
        {Value(-33), "d0df"},
        {Value(-128), "d080"},
        {Value(-129), "d1ff7f"},
        {Value(-32768), "d18000"},
        {Value(-32769), "d2ffff7fff"},
        {Value(static_cast<long long>(INT32_MIN)), "d280000000"},
        {Value(static_cast<long long>(INT32_MIN) - 1), "d3ffffffff7fffffff"},
        {Value(INT64_MIN), "d38000000000000000"},
        {Value(1.5), "cb3ff8000000000000"},
        {Value(-2.25), "cbc002000000000000"},
        {Value::str(""), "a0"},
        {Value::str("abc"), "a3616263"},
        {Value::str(std::string(31, 'x')), "bf" + hex(std::string(31, 'x'))},
        {Value::str(std::string(32, 'x')), "d920" + hex(std::string(32, 'x'))},
        {Value::str(std::string(256, 'x')), "da0100" + hex(std::string(256, 'x'))},
        {Value::str(std::string(65536, 'x')), "db00010000" + hex(std::string(65536, 'x'))},
        {Value::bin(""), "c400"},
        {Value::bin("ab"), "c4026162"},
        {Value::bin(std::string(256, '\0')), "c50100" + std::string(512, '0')},
        {Value::bin(std::string(65536, '\0')), "c600010000" + std::string(131072, '0')},
        {Value::array({}), "90"},
        {Value::array({1, Value::str("a"), Value()}), "9301a161c0"},
        {Value(mp::Array(16, Value(0))), "dc0010" + std::string(32, '0')},
        {Value(mp::Array(65536, Value(0))), "dd00010000" + std::string(131072, '0')},
        {Value::map({}), "80"},
        {Value::dict({{"b", 1}, {"a", 2}}), "82a16201a16102"},  // kept in the given order
        {Value::map({{Value(1), Value::bin("x")}, {Value(), Value(true)}}), "8201c40178c0c3"},
        {Value(mp::Ext{5, "\x01"}), "d40501"},
        {Value(mp::Ext{5, "ab"}), "d5056162"},
        {Value(mp::Ext{5, "abc"}), "c70305616263"},
        {Value(mp::Ext{-2, std::string(16, 'z')}), "d8fe" + hex(std::string(16, 'z'))},
        {Value(mp::Ext{7, std::string(256, 'z')}), "c8010007" + hex(std::string(256, 'z'))},
        {Value(mp::Timestamp{0, 0}), "d6ff00000000"},
        {Value(mp::Timestamp{4294967295LL, 0}), "d6ffffffffff"},
        {Value(mp::Timestamp{1, 1}), "d7ff0000000400000001"},
        {Value(mp::Timestamp{4294967296LL, 0}), "d7ff0000000100000000"},
        {Value(mp::Timestamp{(1LL << 34) - 1, 999999999}), "d7ffee6b27ffffffffff"},
        {Value(mp::Timestamp{1LL << 34, 0}), "c70cff000000000000000400000000"},
        {Value(mp::Timestamp{-1, 999999999}), "c70cff3b9ac9ffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        std::string packed = mp::packb(c.v);
        ASSERT_EQ(hex(packed), c.hex) << c.v.type_name();
        Value back = mp::unpackb(packed);
        EXPECT_EQ(back, c.v) << c.hex.substr(0, 40);
        EXPECT_EQ(mp::packb(back), packed);
        EXPECT_EQ(hex(reference_repack(packed)), c.hex) << c.hex.substr(0, 40);
    }
}

TEST(Msgpack, ThirtyTwoBitFloatsFromElsewhereWidenAndPackAsDouble) {
    Value v = mp::unpackb(unhex("ca3fc00000"));
    ASSERT_TRUE(v.is_float());
    EXPECT_EQ(v.as_double(), 1.5);
    EXPECT_EQ(hex(mp::packb(v)), "cb3ff8000000000000");
}

TEST(Msgpack, UndecodableBytesInTextPackAsThemselvesAndComeBackAsText) {
    std::string name = "caf\xe9/\xff\xfe";
    std::string packed = mp::packb(Value::str(name));
    EXPECT_EQ(hex(packed), "a7636166e92ffffe");
    Value back = mp::unpackb(packed);
    ASSERT_TRUE(back.is_str());
    EXPECT_EQ(back.as_str(), name);
}

TEST(Msgpack, MapKeysOfAnyTypeAndRepeatedKeys) {
    // Byte-string keys (extended-attribute maps) and other key types read fine.
    Value m = mp::unpackb(unhex("82c40161c0" "01a178"));
    ASSERT_EQ(m.as_map().size(), 2u);
    EXPECT_EQ(m.as_map()[0].first, Value::bin("a"));
    ASSERT_NE(m.find(Value(1)), nullptr);
    EXPECT_EQ(*m.find(Value(1)), Value::str("x"));

    // A repeated key is refused, in small and large maps, plain or sorted.
    std::string small_dup = unhex("82a16101a16102");
    EXPECT_THROW(mp::unpackb(small_dup), mp::UnpackException);
    EXPECT_THROW(mp::unpackb(small_dup, mp::limited_options("manifest")), mp::UnpackException);
    mp::Packer p;
    p.pack_map_header(20);
    for (int i = 0; i < 20; ++i) p.pack_int(i % 19).pack_nil();
    EXPECT_THROW(mp::unpackb(p.buffer()), mp::UnpackException);
    // The same text as str and as bin are two different keys.
    EXPECT_NO_THROW(mp::unpackb(unhex("82a16101c4016102")));
}

TEST(Msgpack, StableMapsComeOutSortedAndNeedUniformStringKeys) {
    auto opts = mp::limited_options("archive");
    Value v = mp::unpackb(unhex("83a16202a16101a16303"), opts);
    std::string order;
    for (const auto& [k, _] : v.as_map()) order += k.as_str();
    EXPECT_EQ(order, "abc");
    // Nested maps are sorted too.
    Value nested = mp::unpackb(unhex("81a17882a17a01a17902"), opts);
    EXPECT_EQ(hex(mp::packb(nested)), "81a17882a17902a17a01");
    for (const char* bad : {"8201c0a161c0", "82a161c0c40162c0"})
        EXPECT_THROW(mp::unpackb(unhex(bad), opts), mp::UnpackException) << bad;
    // Bytes keys sort bytewise.
    Value b = mp::unpackb(unhex("82c40162c0c40161c0"), opts);
    EXPECT_EQ(b.as_map()[0].first, Value::bin("a"));
}

TEST(Msgpack, MalformedTruncatedAndTrailingInputIsUnpackException) {
    const char* bad[] = {
        "",                    // nothing
        "c1",                  // never used
        "a3 6162",             // text shorter than declared
        "dc00",                // cut array header
        "9301",                // array shorter than declared
        "ddffffffff00",        // 2^32-1 elements declared in six bytes
        "dfffffffff",          // 2^32-1 map entries declared
        "c6ffffffff00",        // 4 GiB byte string declared
        "c9ffffffff01",        // 4 GiB extension declared
        "d5ff0000",            // timestamp of invalid length
        "d7ffffffffffffffffff", // timestamp nanoseconds above 999999999
        "c70cff3b9aca00ffffffffffffffff",  // 96-bit form, nanoseconds 10^9
        "0000",                // trailing data
        "cf",                  // cut integer
    };
    for (std::string h : bad) {
        std::erase(h, ' ');
        EXPECT_THROW(mp::unpackb(unhex(h)), mp::UnpackException) << h;
    }
    // Every proper prefix of a valid object is incomplete, hence malformed as a whole.
    std::string full = mp::packb(Value::dict({{"a", Value::array({1, Value::bin("xyz"), Value(mp::Timestamp{5, 6})})},
                                              {"b", Value(2.5)}}));
    for (size_t n = 0; n < full.size(); ++n)
        EXPECT_THROW(mp::unpackb(std::string_view(full).substr(0, n)), mp::UnpackException) << n;
}

TEST(Msgpack, NestingIsBounded) {
    auto nested = [](size_t depth) { return std::string(depth, '\x91') + std::string(1, '\xc0'); };
    EXPECT_NO_THROW(mp::unpackb(nested(mp::MAX_NESTING)));
    EXPECT_THROW(mp::unpackb(nested(mp::MAX_NESTING + 1)), mp::UnpackException);
    std::string million(1000000, '\x91');
    EXPECT_THROW(mp::unpackb(million), mp::UnpackException);
    mp::Unpacker u;
    u.feed(million);
    EXPECT_THROW(u.next(), mp::UnpackException);
    mp::Reader r(million);
    EXPECT_THROW(r.skip(), mp::UnpackException);
}

TEST(Msgpack, StreamingTellsIncompleteFromMalformed) {
    Value a = Value::dict({{"i", 1}, {"r", Value::bin(std::string(70000, 'd'))}});
    Value b = Value::array({Value::str("x"), Value(mp::Timestamp{-1, 999999999})});
    std::string stream = mp::packb(a) + mp::packb(b) + mp::packb(Value(7));

    // One byte at a time: nothing until an object is complete.
    mp::Unpacker u;
    std::vector<Value> got;
    for (char c : stream) {
        u.feed(std::string_view(&c, 1));
        while (auto v = u.next()) got.push_back(std::move(*v));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_EQ(got[2], Value(7));
    EXPECT_EQ(u.buffered(), 0u);
    EXPECT_FALSE(u.next().has_value());

    // Split at every position: the same objects.
    for (size_t cut = 0; cut <= stream.size(); cut += 997) {
        mp::Unpacker s;
        s.feed(std::string_view(stream).substr(0, cut));
        std::vector<Value> objs;
        while (auto v = s.next()) objs.push_back(std::move(*v));
        s.feed(std::string_view(stream).substr(cut));
        while (auto v = s.next()) objs.push_back(std::move(*v));
        ASSERT_EQ(objs.size(), 3u) << cut;
        EXPECT_EQ(objs[1], b);
    }

    // Raw access gives the packed bytes of each object.
    mp::Unpacker r;
    r.feed(stream);
    auto raw = r.next_raw();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, mp::packb(a));

    // Malformed data is an error, not "need more data".
    mp::Unpacker m;
    m.feed(unhex("01c1"));
    EXPECT_EQ(m.next(), Value(1));
    EXPECT_THROW(m.next(), mp::UnpackException);
    mp::Unpacker d;
    d.feed(unhex("82a16101a161"));  // a repeated key, not yet complete
    EXPECT_FALSE(d.next().has_value());
    d.feed(unhex("02" "07"));
    EXPECT_THROW(d.next(), mp::UnpackException);
    // It stays at the bad object: its raw bytes are still the next object.
    EXPECT_THROW(d.next(), mp::UnpackException);
    EXPECT_EQ(d.next_raw(), unhex("82a16101a16102"));
    EXPECT_EQ(d.next(), Value(7));
}

TEST(Msgpack, LimitedUnpackersByKind) {
    const size_t limit = mp::limited_buffer_size();
    EXPECT_EQ(limit, 62914584u);
    EXPECT_EQ(limit, 3 * std::max(vesk::BUFSIZE, vesk::MAX_OBJECT_SIZE));
    for (const char* kind : {"manifest", "archive", "key"}) {
        auto o = mp::limited_options(kind);
        EXPECT_EQ(o.max_buffer_size, limit);
        EXPECT_TRUE(o.stable_maps);
    }
    // The server reads any client: bounded, but so that the largest put fits.
    EXPECT_EQ(mp::limited_options("server").max_buffer_size, limit);
    EXPECT_GT(limit, vesk::MAX_OBJECT_SIZE + 1024);
    // And the client its server, so that the largest reply (one object) fits.
    EXPECT_EQ(mp::limited_options("client").max_buffer_size, limit);
    for (const char* kind : {"server", "client"}) {
        EXPECT_FALSE(mp::limited_options(kind).stable_maps);
        EXPECT_TRUE(mp::limited_options(kind).maps_only);  // every message of the protocol is a map
    }
    for (const char* kind : {"manifest", "archive", "key"}) EXPECT_FALSE(mp::limited_options(kind).maps_only);
    for (const char* kind : {"", "Manifest", "repository"})
        EXPECT_THROW(mp::get_limited_unpacker(kind), std::invalid_argument) << kind;

    // More unconsumed data than the limit is refused at once.
    std::string block(limit, '\x00');
    auto manifest = mp::get_limited_unpacker("manifest");
    manifest.feed(block);
    EXPECT_THROW(manifest.feed(std::string(1, '\0')), mp::BufferFull);
    EXPECT_EQ(manifest.buffered(), limit);
    // What was consumed no longer counts.
    ASSERT_TRUE(manifest.next().has_value());
    EXPECT_NO_THROW(manifest.feed(std::string(1, '\0')));
    auto server = mp::get_limited_unpacker("server");
    server.feed(block);
    EXPECT_THROW(server.feed(std::string(1, '\0')), mp::BufferFull);
    auto client = mp::get_limited_unpacker("client");
    client.feed(block);
    EXPECT_THROW(client.feed(std::string(1, '\0')), mp::BufferFull);

    // A single value declared beyond the limit fails before any data arrives.
    auto key = mp::get_limited_unpacker("key");
    key.feed(unhex("c603c00001"));  // 62914561 bytes: within the limit, data still to come
    EXPECT_FALSE(key.next().has_value());
    auto key2 = mp::get_limited_unpacker("key");
    key2.feed(unhex("c603c00019"));  // limit + 1
    EXPECT_THROW(key2.next(), mp::UnpackException);
    auto key3 = mp::get_limited_unpacker("key");
    key3.feed(unhex("df01e0000d"));  // more map entries than half the limit
    EXPECT_THROW(key3.next(), mp::UnpackException);
    EXPECT_THROW(mp::unpackb(std::string(limit + 1, '\0'), mp::limited_options("archive")), mp::UnpackException);
}

// An object whose headers already show that it cannot fit the buffer limit
// is refused with those headers alone: its bytes would never come (they
// could not be fed), so waiting for them would wait for ever.
TEST(Msgpack, AnObjectThatCannotFitIsRefusedFromItsHeaders) {
    const uint32_t limit = static_cast<uint32_t>(mp::limited_buffer_size());
    auto be32 = [](uint32_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    };
    struct Case {
        const char* what;
        std::string headers;
        bool refused;
    } cases[] = {
        {"a bin of the whole limit", "\xc6" + be32(limit - 5), false},
        {"a bin one byte over", "\xc6" + be32(limit - 4), true},
        // [bin, x]: the element still owed takes a byte too.
        {"a bin and one more element that fit", "\x92\xc6" + be32(limit - 7), false},
        {"a bin and one more element that do not", "\x92\xc6" + be32(limit - 6), true},
        // {"r": bin}: the key counts like any other byte before the value.
        {"a map's value over by the bytes before it", "\x81\xa1r\xc6" + be32(limit - 7), true},
        // Each of two nested arrays within the limit, both together not.
        {"nested counts that add up beyond the limit",
         "\xdd" + be32(limit / 2) + "\xdd" + be32(limit / 2), true},
        {"a map whose pairs cannot fit", "\xdf" + be32(limit / 2 - 2), true},
        {"a map whose pairs can", "\xdf" + be32(limit / 2 - 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mp::Unpacker u = mp::get_limited_unpacker("key");
        u.feed(c.headers);
        if (c.refused) {
            EXPECT_THROW(u.next(), mp::UnpackException);
            EXPECT_THROW(u.next_raw(), mp::UnpackException);  // and it stays so
        } else {
            EXPECT_FALSE(u.next().has_value());
        }
    }

    // The unpackers of the protocol refuse a message that is no map at its
    // first byte; a map split anywhere still comes out whole.
    for (const char* kind : {"server", "client"}) {
        for (std::string first : {std::string("\x05"), std::string("\x91"), std::string("\xdd\x00")}) {
            mp::Unpacker u = mp::get_limited_unpacker(kind);
            u.feed(first);
            EXPECT_THROW(u.next(), mp::UnpackException) << kind << " " << hex(first);
        }
        const Value msg = Value::dict({{"i", Value(1)}, {"r", Value::array({Value(), Value(true), Value(-3)})}});
        const std::string packed = mp::packb(msg);
        for (size_t cut = 0; cut <= packed.size(); ++cut) {
            mp::Unpacker u = mp::get_limited_unpacker(kind);
            u.feed(std::string_view(packed).substr(0, cut));
            std::optional<Value> got = u.next();
            if (!got) {
                u.feed(std::string_view(packed).substr(cut));
                got = u.next();
            }
            ASSERT_TRUE(got.has_value()) << cut;
            EXPECT_EQ(*got, msg);
        }
        EXPECT_THROW(mp::unpackb(mp::packb(Value(1)), mp::limited_options(kind)), mp::UnpackException);
    }
}

// Runs of one-byte values are stepped over in bulk by the scanner and by
// skip(); where a run ends (inside a container, at its last element, before
// a longer value) they must land where a value-by-value reading lands.
TEST(Msgpack, RunsOfSmallValuesAreScannedAndSkippedLikeAnyOther) {
    const Value values[] = {
        Value::array({Value(1), Value(), Value(true), Value(-1)}),
        Value::array({Value::array({Value(1), Value(2)}), Value(3), Value::array({Value(), Value()}), Value(4)}),
        Value::map({{Value(), Value(false)}, {Value(1), Value::str("long enough")}, {Value(2), Value(3)}}),
        Value::array({Value(1), Value(2), Value::bin(std::string(300, 'b')), Value(3)}),
        Value::array({Value::array({Value::array({Value(7)})}), Value(8)}),
    };
    std::string stream;
    for (const Value& v : values) stream += mp::packb(v);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, stream.size()}) {
        mp::Unpacker u;
        std::vector<Value> got;
        for (size_t pos = 0; pos < stream.size(); pos += piece) {
            u.feed(std::string_view(stream).substr(pos, piece));
            while (auto v = u.next()) got.push_back(std::move(*v));
        }
        ASSERT_EQ(got.size(), std::size(values)) << piece;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], values[i]) << piece << " " << i;
    }
    mp::Reader r(stream);
    for (const Value& v : values) {
        size_t start = r.position();
        r.skip();
        EXPECT_EQ(r.position() - start, mp::packb(v).size());
    }
    EXPECT_TRUE(r.at_end());
}

TEST(Msgpack, ReadFieldsPicksKnownKeysAndLeavesTheRestUnread) {
    static constexpr std::string_view names[] = {"id", "size", "absent"};
    std::string_view found[3];
    const std::string packed = mp::packb(Value::map({{Value::str("size"), Value(5)},
                                                      {Value(1), Value::array({Value(), Value()})},
                                                      {Value::str("other"), Value()},
                                                      {Value::str("other"), Value(2)},
                                                      {Value::str("id"), Value::bin("x")}}));
    mp::Reader r(packed);
    EXPECT_EQ(r.read_fields(names, found), 5u);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(found[0], mp::packb(Value::bin("x")));
    EXPECT_EQ(found[1], mp::packb(Value(5)));
    EXPECT_TRUE(found[2].empty());
    // Keys that are not text are refused when asked for.
    mp::Reader strict(packed);
    EXPECT_THROW(strict.read_fields(names, found, true), mp::UnpackException);
    // A kept key twice: no first or last wins.
    const std::string twice = mp::packb(Value::map({{Value::str("id"), Value(1)}, {Value::str("id"), Value(2)}}));
    mp::Reader t(twice);
    EXPECT_THROW(t.read_fields(names, found), mp::UnpackException);
    const std::string array = mp::packb(Value::array({}));
    mp::Reader not_map(array);
    EXPECT_THROW(not_map.read_fields(names, found), mp::UnpackException);
}

TEST(Msgpack, TimestampConversions) {
    struct Case {
        int64_t ns;
        int64_t s;
        uint32_t n;
    } cases[] = {
        {0, 0, 0},
        {-1, -1, 999999999},
        {-1000000000, -1, 0},
        {-1000000001, -2, 999999999},
        {1234567890123456789LL, 1234567890, 123456789},
        {INT64_MIN, -9223372037LL, 145224192},
        {INT64_MAX, 9223372036LL, 854775807},
    };
    for (const auto& c : cases) {
        auto ts = mp::int_to_timestamp(c.ns);
        EXPECT_EQ(ts.seconds, c.s) << c.ns;
        EXPECT_EQ(ts.nanoseconds, c.n) << c.ns;
        EXPECT_EQ(mp::timestamp_to_int(ts), c.ns);
        EXPECT_EQ(mp::unpackb(mp::packb(Value(ts))).as_timestamp(), ts);
    }
    EXPECT_THROW(mp::timestamp_to_int(mp::Timestamp{INT64_MAX, 0}), mp::UnpackException);
    mp::Packer p;
    EXPECT_THROW(p.pack_timestamp(mp::Timestamp{0, 1000000000}), mp::PackException);
}

TEST(Msgpack, ReaderChecksTypesAndCounts) {
    std::string data = mp::packb(Value::array({Value::str("p"), Value::bin("b"), Value(-5), Value(true)}));
    mp::Reader r(data);
    EXPECT_EQ(r.read_array_header(), 4u);
    EXPECT_THROW(r.read_bin(), mp::UnpackException);  // a str is next
    EXPECT_EQ(r.read_bytes(), "p");
    bool is_bin = false;
    EXPECT_EQ(r.read_bytes(&is_bin), "b");
    EXPECT_TRUE(is_bin);
    EXPECT_THROW(r.read_uint(), mp::UnpackException);  // negative
    EXPECT_EQ(r.read_int(), -5);
    EXPECT_TRUE(r.read_bool());
    EXPECT_TRUE(r.at_end());

    // Accessors of dynamic values refuse other types.
    Value s = Value::str("x");
    EXPECT_THROW(s.as_int(), mp::UnpackException);
    EXPECT_THROW(s.as_bin(), mp::UnpackException);
    EXPECT_EQ(s.as_bytes(), "x");
    EXPECT_THROW(Value(UINT64_MAX).as_int(), mp::UnpackException);
    EXPECT_EQ(Value(UINT64_MAX).as_uint(), UINT64_MAX);
}

TEST(Msgpack, ExceptionTexts) {
    EXPECT_EQ(mp::PackException::description(), "Exception during msgpack packing.");
    EXPECT_EQ(mp::UnpackException::description(), "Exception during msgpack unpacking.");
    try {
        mp::unpackb(unhex("c1"));
        FAIL();
    } catch (const mp::UnpackException& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Exception during msgpack unpacking."));
        EXPECT_FALSE(e.detail().empty());
    }
}

TEST(Msgpack, LibraryVersionCheck) {
    EXPECT_EQ(mp::version(), std::to_string(MSGPACK_VERSION_MAJOR) + "." + std::to_string(MSGPACK_VERSION_MINOR) +
                                 "." + std::to_string(MSGPACK_VERSION_REVISION));
    EXPECT_FALSE(mp::is_slow_msgpack());
    unsetenv("VESK_MSGPACK_VERSION_CHECK");
    EXPECT_TRUE(mp::is_supported_msgpack());
    EXPECT_TRUE(mp::is_supported_version(4, 0, 0));
    EXPECT_TRUE(mp::is_supported_version(7, 0, 0));
    EXPECT_FALSE(mp::is_supported_version(3, 9, 9));
    EXPECT_FALSE(mp::is_supported_version(7, 0, 1));
    setenv("VESK_MSGPACK_VERSION_CHECK", " No \n", 1);
    EXPECT_TRUE(mp::is_supported_msgpack());
    unsetenv("VESK_MSGPACK_VERSION_CHECK");
}

// Random, mutated and truncated inputs: every outcome is a value or an
// UnpackException, never a crash, a hang or another exception.
TEST(Msgpack, FuzzedInputOnlyEverFailsWithUnpackException) {
    std::mt19937 rng(20240501);
    std::vector<std::string> seeds = {
        mp::packb(Value::dict({{"path", Value::str("a/b")}, {"mtime", 5}, {"chunks", Value::array({Value::array({Value::bin(std::string(32, 'i')), 10})})}})),
        mp::packb(Value::array({Value(mp::Timestamp{1, 2}), Value(mp::Ext{3, "abc"}), Value(1.5), Value(-70000), Value(UINT64_MAX)})),
        mp::packb(Value::map({{Value::bin("k"), Value::array({Value(), Value(true), Value::str(std::string(40, 's'))})}})),
    };
    auto check = [](const std::string& data) {
        try {
            std::string packed = mp::packb(mp::unpackb(data));
            EXPECT_EQ(mp::packb(mp::unpackb(packed)), packed);
        } catch (const mp::UnpackException&) {
        }
        try {
            mp::Unpacker u(mp::limited_options("manifest"));
            u.feed(data);
            while (u.next()) {
            }
        } catch (const mp::UnpackException&) {
        }
        try {
            mp::Reader r(data);
            while (!r.at_end()) r.skip();
        } catch (const mp::UnpackException&) {
        }
    };
    for (int i = 0; i < 20000; ++i) {
        std::string data;
        if (i % 3 == 0) {
            data.resize(rng() % 64);
            for (auto& c : data) c = static_cast<char>(rng());
        } else {
            data = seeds[rng() % seeds.size()];
            int edits = 1 + rng() % 4;
            for (int e = 0; e < edits && !data.empty(); ++e) data[rng() % data.size()] = static_cast<char>(rng());
            if (rng() % 2) data.resize(rng() % (data.size() + 1));
        }
        ASSERT_NO_FATAL_FAILURE(check(data));
    }
}
