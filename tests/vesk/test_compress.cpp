/*
 * Exercises compression end to end: a spec string is parsed into a compressor, compress() returns
 * the stored bytes and records ids, levels and sizes in an ObjectMeta, and decompression is then
 * chosen from those records or from header bytes. Two stored forms are covered: the current one,
 * where the metadata travels beside the data, and an older one, where a two-byte header leads the
 * data and decompress() gets a null meta. The remaining tests pin down padding sizes, header
 * detection, damaged and oversized input, spec syntax and the packing of the metadata itself.
 * Inputs come from seeded generators, so a failure repeats with the same bytes.
 */
#include "vesk/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

using namespace vesk;
using msgpack::Value;

namespace {

// Keeps the low byte of each generator draw. The result has no redundancy to exploit, which is
// what makes the auto compressor fall back to storing it.
std::string noise(size_t n, uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Text-like data that compresses well but not trivially.
std::string compressible(size_t n) {
    std::mt19937 gen(7);
    const char* words[] = {"backup ", "chunk ", "archive ", "repository ", "key ", "\n", "0123 ", "item "};
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) s += words[gen() % 8];
    // The last word may overshoot n by up to 10 bytes, as "repository " has 11 characters; this
    // cuts the string to exactly n, and the 16 spare bytes reserved above cover the overshoot
    // without reallocating.
    s.resize(n);
    return s;
}

struct Named {
    // Points at a string literal, so it stays valid after the table it was copied from is gone.
    const char* spec;
    CompressorPtr c;
    bool big;  // also round-trips 8 MiB (slow levels only round-trip the smaller inputs)
};

std::vector<Named> all_compressors() {
    std::vector<Named> out;
    struct {
        const char* spec;
        bool big;
    } specs[] = {{"none", true},           {"lz4", true},
                 {"zstd", true},           {"zstd,1", false},
                 {"zstd,19", false},       {"zlib", true},
                 {"zlib,0", false},        {"lzma,0", true},
                 {"lzma", false},          {"auto,lz4", true},
                 {"auto,zstd,3", true},    {"auto,zlib,9", false},
                 {"obfuscate,1,lz4", true}, {"obfuscate,3,none", true},
                 {"obfuscate,110,zstd", false}, {"obfuscate,250,lzma,1", false},
                 {"obfuscate,250,auto,zstd", true}};
    for (auto sp : specs) out.push_back({sp.spec, CompressionSpec(sp.spec).compressor(), sp.big});
    return out;
}

// Tells a DecompressionError from the other outcomes: a normal return gives false, and a different
// exception type passes through and fails the calling test. Tests thereby check the error type as
// well as the refusal.
template <class F>
bool raises_decompression_error(F&& f) {
    try {
        f();
    } catch (const DecompressionError&) {
        return true;
    }
    return false;
}

}  // namespace

TEST(Compress, RoundTrips) {
    const std::string inputs[] = {"", "x", "foo bar baz foo bar baz", compressible(8 << 20), noise(300000)};
    for (const auto& [spec, c, big] : all_compressors()) {
        for (const auto& data : inputs) {
            // Among the inputs only the 8 MiB text reaches this size; the noise has 300000 bytes
            // and so runs for the slow specs too.
            bool is_big = data.size() >= (8u << 20);
            if (is_big && !big) continue;
            SCOPED_TRACE(std::string(spec) + ", " + std::to_string(data.size()) + " bytes");
            ObjectMeta meta;
            meta.extra.emplace_back(Value::str("mine"), Value(1));
            std::string buf;
            // The returned view may point into buf or, as with none, into data itself, so both
            // must outlive cdata.
            std::string_view cdata = c->compress(meta, data, buf);
            // Must be an ASSERT, because the optionals are dereferenced right below.
            ASSERT_TRUE(meta.ctype && meta.clevel && meta.csize && meta.size);
            EXPECT_EQ(*meta.size, data.size());
            EXPECT_EQ(*meta.csize, cdata.size());
            EXPECT_LE(cdata.size(), MAX_DATA_SIZE);
            EXPECT_EQ(meta.extra.size(), 1u) << "the caller's keys stay";
            uint64_t psize = meta.padded_from().value();
            ASSERT_LE(psize, cdata.size());
            EXPECT_EQ(cdata.substr(psize), std::string(cdata.size() - psize, '\0')) << "padding is zeros";
            // Decompression goes by the stored id and level, as the formatter does it.
            char two[2] = {static_cast<char>(*meta.ctype), static_cast<char>(*meta.clevel)};
            // Under auto the recorded id is that of the compressor picked for this input, so d can
            // be of another kind than c. The padding is cut off before d sees the data.
            CompressorPtr d = compressor_for(detect_compressor(std::string_view(two, 2)));
            std::string out;
            EXPECT_TRUE(d->decompress(&meta, cdata.substr(0, psize), out) == data);

            // The older form with its two-byte header round-trips as well.
            if (is_big) continue;
            // Rebuilds c in the older form. Auto has no level of its own, so it gets nullopt, and
            // the inner compressor is recreated by name alone, which means its level is not
            // carried over.
            CompressorPtr lc = get_compressor(c->name(), true, c->kind() == CompressorKind::AUTO ? std::nullopt
                                                                                                  : std::optional<int>(c->level()),
                                              c->compressor() ? get_compressor(c->compressor()->name(), true) : nullptr);
            ObjectMeta lmeta;
            std::string lbuf;
            std::string_view ldata = lc->compress(lmeta, data, lbuf);
            CompressorPtr ld = compressor_for(detect_compressor(ldata), true);
            // No metadata is passed: the id and level come from the header in ldata, and the size
            // is not given either.
            EXPECT_TRUE(ld->decompress(nullptr, ldata) == data);
        }
    }
}

TEST(Compress, NoneStoresWithoutCopying) {
    std::string data = "plain bytes";
    ObjectMeta meta;
    std::string buf;
    auto none = get_compressor("none");
    std::string_view v = none->compress(meta, data, buf);
    // Comparing pointers rather than contents proves that the view refers to the caller's bytes.
    // This is also why buf can be handed to decompress() below while v is still in use.
    EXPECT_EQ(v.data(), data.data());
    EXPECT_EQ(none->decompress(&meta, v, buf).data(), data.data());
}

// Auto must record the outcome of its choice, not itself: noise and empty input end up as none
// with NO_LEVEL, while text keeps the id and level of the configured compressor, such as ZSTD and
// 7 for "auto,zstd,7".
TEST(Compress, AutoPicksNoneForIncompressibleData) {
    struct Case {
        const char* spec;
        std::string data;
        uint8_t ctype;
        int clevel;
    } cases[] = {
        {"auto,zstd,7", noise(100000), compressor_id::CNONE, NO_LEVEL},
        {"auto,zstd,7", compressible(100000), compressor_id::ZSTD, 7},
        {"auto,lz4", noise(100000), compressor_id::CNONE, NO_LEVEL},
        {"auto,lz4", compressible(100000), compressor_id::LZ4, NO_LEVEL},
        {"auto,lzma,2", compressible(5000), compressor_id::LZMA, 2},
        {"auto,zlib", "", compressor_id::CNONE, NO_LEVEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        ObjectMeta meta;
        std::string cdata = CompressionSpec(c.spec).compressor()->compress(meta, c.data);
        EXPECT_EQ(meta.ctype, c.ctype);
        EXPECT_EQ(meta.clevel, c.clevel);
        EXPECT_FALSE(meta.olevel);
    }
}

TEST(Compress, ObfuscationPadding) {
    // Noise stored with none keeps its length, so psize is exactly 20000 and the bounds below can
    // be given as plain numbers: level 1 may add up to the size itself, level 2 up to ten times
    // the size.
    std::string data = noise(20000);
    struct Case {
        const char* spec;
        uint64_t min_extra, max_extra;  // bounds of the padding for psize ~ 20000
    } cases[] = {
        {"obfuscate,110,none", 0, 1024},
        {"obfuscate,123,none", 0, 1 << 23},
        {"obfuscate,1,none", 0, 20000},
        {"obfuscate,2,none", 0, 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        auto comp = CompressionSpec(c.spec).compressor();
        // Repeated because the amount of padding can differ between calls; one run would say
        // little about the bounds.
        for (int i = 0; i < 20; ++i) {
            ObjectMeta meta;
            std::string out = comp->compress(meta, data);
            ASSERT_EQ(meta.psize, data.size());
            EXPECT_EQ(meta.olevel, comp->level());
            EXPECT_GE(*meta.csize - *meta.psize, c.min_extra);
            // If csize were below psize, the difference would turn into a huge unsigned number and
            // fail this upper bound.
            EXPECT_LE(*meta.csize - *meta.psize, c.max_extra);
        }
    }
    // Padmé: deterministic, at most 12 % more.
    struct P {
        // Padmé rounds a length up so that its low bits become zero. For 1000 the exponent is 9,
        // which takes 4 bits to write, so the low 9 - 4 = 5 bits are cleared by rounding up to a
        // multiple of 32, giving 1024. For 20000 the step is 1024, giving 20480.
        size_t len, padded;
    } padme[] = {{0, 0}, {1, 1}, {2, 2}, {9, 10}, {100, 104}, {1000, 1024}, {20000, 20480}, {1000001, 1015808}};
    auto p250 = CompressionSpec("obfuscate,250,none").compressor();
    for (auto p : padme) {
        ObjectMeta meta;
        std::string out = p250->compress(meta, std::string(p.len, 'a'));
        EXPECT_EQ(*meta.csize, p.padded) << p.len;
        // The added 1 makes up for the integer division rounding down: for length 9 the bound is 9
        // + 1 + 1 = 11, and the padded length is 10.
        EXPECT_LE(*meta.csize, p.len + p.len * 12 / 100 + 1);
    }
}

TEST(Compress, ObfuscationNeverOutgrowsAnObject) {
    // The largest factor of level 6 would blow 1 MiB up to gigabytes; padding
    // stops where the object would no longer fit into the repository.
    auto c = CompressionSpec("obfuscate,6,none").compressor();
    std::string data = noise(1 << 20);
    for (int i = 0; i < 5; ++i) {
        ObjectMeta meta;
        std::string buf;
        std::string_view out = c->compress(meta, data, buf);
        EXPECT_LE(out.size(), MAX_OBFUSCATED_SIZE);
        EXPECT_GE(out.size(), data.size());
    }
    ObjectMeta meta;
    // Starts 10 bytes above the cap, where the room left for padding would be negative. Computed
    // without a check in unsigned arithmetic, it would wrap to an enormous amount.
    std::string big = noise(MAX_OBFUSCATED_SIZE + 10);
    EXPECT_EQ(c->compress(meta, big).size(), big.size()) << "data already over the cap gets no padding";
}

TEST(Compress, DetectionOfHeaders) {
    struct Id {
        uint8_t id;
        CompressorKind kind;
    } ids[] = {{compressor_id::CNONE, CompressorKind::CNONE}, {compressor_id::LZ4, CompressorKind::LZ4},
               {compressor_id::ZSTD, CompressorKind::ZSTD},   {compressor_id::ZLIB, CompressorKind::ZLIB},
               {compressor_id::LZMA, CompressorKind::LZMA},   {compressor_id::OBFUSCATE, CompressorKind::OBFUSCATE},
               {compressor_id::AUTO, CompressorKind::AUTO}};
    for (auto id : ids) {
        // A zlib stream begins with a byte whose low nibble is 8, the code for deflate. Headerless
        // zlib data and two-byte headers can be told apart by their first bytes only while ids
        // avoid that nibble, so a new id must keep to this too.
        EXPECT_NE(id.id & 0x0f, 8) << "an id with low nibble 8 could pass for zlib data";
        for (int level = 0; level < 256; ++level) {
            char two[2] = {static_cast<char>(id.id), static_cast<char>(level)};
            std::string_view h(two, 2);
            EXPECT_FALSE(zlib_legacy_detect(h)) << int(id.id) << "," << level;
            Detected d = detect_compressor(h);
            EXPECT_EQ(d.kind, id.kind) << int(id.id) << "," << level;
            // Compared over the full byte range, which also catches sign extension: level 255 must
            // not come back as -1.
            EXPECT_EQ(d.level, level);
        }
    }
    // Real zlib streams, as older versions stored them without a header.
    for (int level = 0; level <= 9; ++level) {
        std::string data = compressible(1000);
        // compress2() reads n as the capacity of the output and overwrites it with the length
        // written. compressBound() gives the worst case, so the buffer suffices even at level 0,
        // and z is shrunk to n afterwards.
        uLongf n = compressBound(data.size());
        std::string z(n, '\0');
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                            data.size(), level),
                  Z_OK);
        z.resize(n);
        Detected d = detect_compressor(z);
        EXPECT_EQ(d.kind, CompressorKind::ZLIB_LEGACY) << level;
        EXPECT_TRUE(compressor_for(d, true)->decompress(nullptr, z) == data);
    }
    // None of these has the low nibble 8, so they cannot be taken for old zlib data and have to be
    // reported as unknown.
    for (uint8_t unknown : {0x07, 0x10, 0x80, 0xff}) {
        char two[2] = {static_cast<char>(unknown), 0};
        EXPECT_THROW(detect_compressor(std::string_view(two, 2)), DecompressionError) << int(unknown);
    }
    // A single byte holds an id but no level, so it is too short to be a header.
    EXPECT_THROW(detect_compressor("\x01"), DecompressionError);
}

TEST(Compress, DamagedDataIsRefused) {
    const std::string data = compressible(70000);
    for (const char* name : {"lz4", "zstd", "zlib", "lzma", "none"}) {
        SCOPED_TRACE(name);
        auto c = get_compressor(name);
        ObjectMeta meta;
        std::string cdata = c->compress(meta, data);
        struct Case {
            const char* what;
            std::string input;
            std::optional<uint64_t> size;
        } cases[] = {
            {"truncated", cdata.substr(0, cdata.size() - 3), data.size()},
            {"trailing bytes", cdata + "junk", data.size()},
            {"size claimed one less", cdata, data.size() - 1},
            {"size claimed one more", cdata, data.size() + 1},
            {"size beyond the limit", cdata, uint64_t{100} << 20},
            {"empty", "", data.size()},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.what);
            // Works on a copy so that just the claimed size varies between cases and the metadata
            // from compress() remains intact for the byte flips below.
            ObjectMeta m = meta;
            m.size = k.size;
            EXPECT_TRUE(raises_decompression_error([&] { c->decompress(&m, k.input); }));
        }
        // A flipped byte either fails or still gives exactly the claimed size
        // (lz4 has no checksum: the id check catches the rest); never more.
        for (size_t pos : {size_t{0}, cdata.size() / 2, cdata.size() - 1}) {
            std::string t = cdata;
            t[pos] ^= 0x40;
            try {
                // Compares sizes, not contents: with none, a flipped byte comes back unnoticed at
                // the right length.
                EXPECT_EQ(c->decompress(&meta, t).size(), data.size());
            } catch (const DecompressionError&) {
            }
        }
    }
}

TEST(Compress, DecompressionBombsStayBounded) {
    // Ten bytes of lz4 claiming 100 MB: refused before anything is allocated.
    ObjectMeta meta;
    meta.size = 100'000'000;
    meta.ctype = compressor_id::LZ4;
    EXPECT_TRUE(raises_decompression_error([&] { get_compressor("lz4")->decompress(&meta, "0123456789"); }));
    // Data that really expands beyond the limit, in the older form without a
    // size: decompression stops at MAX_DATA_SIZE.
    for (const char* name : {"zstd", "zlib", "lzma", "lz4"}) {
        SCOPED_TRACE(name);
        auto c = get_compressor(name, true);
        ObjectMeta m;
        // One byte over the limit. Compression itself accepts this input; the limit is enforced
        // when expanding.
        std::string bomb = c->compress(m, std::string(MAX_DATA_SIZE + 1, '\0'));
        EXPECT_LT(bomb.size(), 200000u);
        EXPECT_TRUE(raises_decompression_error([&] { c->decompress(nullptr, bomb); }));
        // Exactly at the limit it still works.
        std::string at_limit = c->compress(m, std::string(MAX_DATA_SIZE, '\0'));
        // Shows that the limit is inclusive, so an off-by-one in the bounded decompression fails
        // on one side or the other.
        EXPECT_EQ(c->decompress(nullptr, at_limit).size(), MAX_DATA_SIZE);
    }
}

TEST(Compress, LegacyObfuscatedLayout) {
    auto c = get_compressor("obfuscate", true, 110, get_compressor("zstd", true, 3));
    std::string data = compressible(5000);
    ObjectMeta meta;
    std::string out = c->compress(meta, data);
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), compressor_id::OBFUSCATE);
    EXPECT_EQ(static_cast<uint8_t>(out[1]), 110);
    // Counts the bytes from offset 6 on, inner header included; bytes 00 00 01 2c would mean 300.
    // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended.
    uint32_t inner = (uint8_t(out[2]) << 24) | (uint8_t(out[3]) << 16) | (uint8_t(out[4]) << 8) | uint8_t(out[5]);
    EXPECT_EQ(static_cast<uint8_t>(out[6]), compressor_id::ZSTD);
    // With no padding at all, 6 + inner equals the size and substr() yields an empty string, which
    // still matches; a larger inner would make substr() throw.
    EXPECT_EQ(out.substr(6 + inner), std::string(out.size() - 6 - inner, '\0'));
    EXPECT_TRUE(compressor_for(detect_compressor(out), true)->decompress(nullptr, out) == data);
    // An inner length beyond the data is refused.
    std::string bad = out.substr(0, 6 + inner - 1);
    EXPECT_TRUE(raises_decompression_error([&] { compressor_for(detect_compressor(bad), true)->decompress(nullptr, bad); }));
}

TEST(CompressionSpec, ParsesValidSpecs) {
    struct Case {
        const char* text;
        const char* str;
        CompressorKind kind;
        int level;
    } cases[] = {
        {"none", "none", CompressorKind::CNONE, NO_LEVEL},
        {"lz4", "lz4", CompressorKind::LZ4, NO_LEVEL},
        {"zstd", "zstd,3", CompressorKind::ZSTD, 3},
        {"zstd,22", "zstd,22", CompressorKind::ZSTD, 22},
        {"zlib", "zlib,6", CompressorKind::ZLIB, 6},
        {"zlib,0", "zlib,0", CompressorKind::ZLIB, 0},
        {"lzma,9", "lzma,9", CompressorKind::LZMA, 9},
        {"auto,zstd", "auto,zstd,3", CompressorKind::AUTO, NO_LEVEL},
        {"auto,none", "auto,none", CompressorKind::AUTO, NO_LEVEL},
        {"obfuscate,250,lz4", "obfuscate,250,lz4", CompressorKind::OBFUSCATE, 250},
        {"obfuscate,6,zlib,1", "obfuscate,6,zlib,1", CompressorKind::OBFUSCATE, 6},
        {"obfuscate,123,auto,lzma", "obfuscate,123,auto,lzma,6", CompressorKind::OBFUSCATE, 123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CompressionSpec s(c.text);
        EXPECT_EQ(s.str(), c.str);
        auto comp = s.compressor();
        EXPECT_EQ(comp->kind(), c.kind);
        EXPECT_EQ(comp->level(), c.level);
    }
    auto zstd = CompressionSpec("auto,zstd,5").compressor();
    ASSERT_NE(zstd->compressor(), nullptr);
    EXPECT_EQ(zstd->compressor()->kind(), CompressorKind::ZSTD);
    EXPECT_EQ(zstd->compressor()->level(), 5);
}

TEST(CompressionSpec, RefusesInvalidSpecs) {
    for (const char* text : {"", "foo", "none,1", "lz4,1", "zstd,0", "zstd,23", "zstd,3,1", "zstd, 3", "zstd,+3",
                             "zstd,", "zlib,10", "lzma,-1", "auto", "auto,", "auto,auto,lz4", "auto,obfuscate,1,lz4",
                             "auto,foo", "obfuscate,7,lz4", "obfuscate,109,lz4", "obfuscate,124,lz4", "obfuscate,250",
                             "obfuscate,x,lz4", "obfuscate,1,obfuscate,1,lz4", "obfuscate,1,auto", "obfuscate,1,auto,auto,lz4",
                             "LZ4", "lz4 "}) {
        EXPECT_THROW(CompressionSpec{text}, ValueError) << text;
    }
}

TEST(ObjectMeta, PacksAndReadsBack) {
    ObjectMeta m;
    m.type = "F";
    m.size = 100000;
    m.ctype = 3;
    m.clevel = 255;
    m.csize = 5;
    m.olevel = 250;
    m.psize = 4;
    m.extra.emplace_back(Value::str("note"), Value::str("kept"));
    // A binary key next to a string key: unknown entries must survive with their key type and
    // nested value unchanged.
    m.extra.emplace_back(Value::bin("raw"), Value::array({Value(1), Value(2)}));
    std::string packed = m.packb();
    EXPECT_EQ(ObjectMeta::unpack(packed), m);
    EXPECT_EQ(ObjectMeta::from_value(m.to_value()), m);

    ObjectMeta empty;
    // 0x80 is the msgpack encoding of an empty map, so unset fields are left out rather than
    // written as nil.
    EXPECT_EQ(empty.packb(), "\x80");
    EXPECT_EQ(ObjectMeta::unpack("\x80"), empty);

    // Untrusted bytes: repeated keys, wrong types, values out of range.
    struct Bad {
        const char* what;
        Value v;
    } bad[] = {
        {"ctype of the wrong type", Value::dict({{"ctype", Value::str("lz4")}})},
        {"ctype out of range", Value::dict({{"ctype", Value(256)}})},
        {"negative size", Value::dict({{"size", Value(-1)}})},
        {"repeated key", Value::map({{Value::str("size"), Value(1)}, {Value::str("size"), Value(2)}})},
        {"repeated extra key", Value::map({{Value::str("x"), Value(1)}, {Value::str("x"), Value(2)}})},
        {"not a map", Value::array({Value(1)})},
    };
    // Packing first makes unpack() work on real bytes. The repeated keys are built with Value::map
    // from a list of pairs, so both entries reach the parser, which must refuse them rather than
    // let one win.
    for (const auto& b : bad) EXPECT_THROW(ObjectMeta::unpack(msgpack::packb(b.v)), msgpack::UnpackException) << b.what;
    // The input must be exactly one map: a surplus byte is an error, and so is a missing one.
    EXPECT_THROW(ObjectMeta::unpack(packed + "x"), msgpack::UnpackException);
    EXPECT_THROW(ObjectMeta::unpack(packed.substr(0, packed.size() - 1)), msgpack::UnpackException);
}
