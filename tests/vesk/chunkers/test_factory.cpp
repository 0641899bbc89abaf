/*
 * Checks that get_chunker turns a parameter set into the right kind of chunker, hands on sizes,
 * flags and secrets, and refuses bad values. The kind and its fields are seen through
 * dynamic_cast, the effect of secrets by cutting the same data with several chunkers and comparing
 * their sizes.
 */
#include "vesk/chunkers/factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

using namespace vesk;
using namespace vesk::chunkers;

namespace {

// A linear congruential generator whose arithmetic wraps modulo 2^64. It gives out the top byte
// because the low bits of such a generator repeat after short periods. The same seed yields the
// same bytes in each run.
std::string lcg_bytes(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<char>(x >> 56);
    }
    return out;
}

std::vector<size_t> sizes(ChunkerBase& c, const std::string& input) {
    MemoryInput mem(input);
    auto seq = c.chunkify(&mem);
    std::vector<size_t> out;
    while (auto ch = seq->next()) out.push_back(ch->size);
    return out;
}

}  // namespace

TEST(GetChunker, MakesTheNamedChunker) {
    EXPECT_NE(dynamic_cast<Chunker*>(get_chunker(CHUNKER_PARAMS).get()), nullptr);
    EXPECT_NE(dynamic_cast<ChunkerBuzHash64*>(get_chunker(CHUNKER64_PARAMS).get()), nullptr);
    // The result is kept in a variable because f points into it; the casts above only compare with
    // null while the temporary still lives.
    auto fixed = get_chunker(ChunkerParams::fixed(4096, 512), std::nullopt, true);
    auto* f = dynamic_cast<ChunkerFixed*>(fixed.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->block_size, 4096u);
    EXPECT_EQ(f->header_size, 512u);
    EXPECT_TRUE(f->sparse);
    auto fail = get_chunker(ChunkerParams::fail(16, "rre"), std::nullopt, true);
    auto* fc = dynamic_cast<ChunkerFailing*>(fail.get());
    ASSERT_NE(fc, nullptr);
    // The map was given in lower case and is stored in upper case.
    EXPECT_EQ(fc->map, "RRE");
    auto items_owner = get_chunker(ITEMS_CHUNKER_PARAMS);
    auto* items = dynamic_cast<Chunker*>(items_owner.get());
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->min_size(), 1u << 15);
    EXPECT_EQ(items->max_size(), 1u << 19);
}

TEST(GetChunker, UnknownAlgorithm) {
    ChunkerParams p = CHUNKER_PARAMS;
    p.algo = "rabin";
    try {
        get_chunker(p);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unsupported chunker algo 'rabin'");
    }
}

TEST(GetChunker, SecretsChangeTheCuts) {
    const std::string data = lcg_bytes(2 << 20, 1);
    // Chunks are at most 2^16 bytes, so 2 MiB give at least 32 of them, enough for another seed or
    // key to show in the sizes.
    ChunkerParams small = ChunkerParams::buzhash(10, 16, 12, 63);
    auto no_key = get_chunker(small);
    auto seed0 = get_chunker(small, ChunkerSecrets{0, {}});
    auto seed9 = get_chunker(small, ChunkerSecrets{9, {}});
    EXPECT_EQ(sizes(*no_key, data), sizes(*seed0, data));
    EXPECT_NE(sizes(*no_key, data), sizes(*seed9, data));

    // Without a key the buzhash64 key is 32 zero bytes; a plaintext key's
    // derived key is not.
    ChunkerParams small64 = ChunkerParams::buzhash64(10, 16, 12, 63);
    ChunkerSecrets derived;
    derived.buzhash64_key.fill(0x5a);
    EXPECT_NE(sizes(*get_chunker(small64), data), sizes(*get_chunker(small64, derived), data));
    EXPECT_EQ(sizes(*get_chunker(small64), data), sizes(*get_chunker(small64, ChunkerSecrets{}), data));
}

TEST(GetChunker, RefusedParametersRaiseValueError) {
    EXPECT_THROW(get_chunker(ChunkerParams::fixed(0)), ValueError);
    EXPECT_THROW(get_chunker(ChunkerParams::fail(16, "x")), ValueError);
    // The minimum exponent, 20, is above the maximum, 19.
    EXPECT_THROW(get_chunker(ChunkerParams::buzhash(20, 19, 19, 4095)), ValueError);
}
