/*
 * Checks the 64-bit hash, which takes a 32-byte key in place of a seed, and the chunker built on
 * it. The helper cut drains a sequence, joins the chunks again and compares them with the input,
 * so tests that look only at sizes also prove that no byte is lost or moved.
 */
#include "vesk/chunkers/buzhash64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"

using namespace vesk;
using namespace vesk::chunkers;
using vesk::testsupport::random_bytes;

namespace {

template <class C>
std::vector<size_t> cut(C& c, const std::string& input, size_t max_read = SIZE_MAX) {
    MemoryInput mem(input, max_read);
    auto seq = c.chunkify(&mem);
    std::vector<size_t> sizes;
    std::string joined;
    while (auto ch = seq->next()) {
        sizes.push_back(ch->size);
        // Chunks of other kinds carry no bytes, so their zeros are put back from the size.
        if (ch->allocation == CH_DATA) joined += ch->data_view();
        else joined += std::string(ch->size, '\0');
    }
    EXPECT_EQ(joined, input);
    return sizes;
}

Key32 key_of(char c) {
    Key32 k;
    k.fill(static_cast<uint8_t>(c));
    return k;
}

}  // namespace

TEST(Buzhash64, RollingEqualsWholeHash) {
    std::string d = random_bytes(300, 3);
    // 63, 64 and 65 lie around the width of the hash, where the rotation by the window length
    // wraps.
    for (size_t w : {1u, 63u, 64u, 65u}) {
        Key32 k = key_of('k');
        uint64_t h = buzhash64(std::string_view(d).substr(0, w), k);
        for (size_t i = 0; i + w < 150; ++i) {
            h = buzhash64_update(h, static_cast<uint8_t>(d[i]), static_cast<uint8_t>(d[i + w]), w, k);
            ASSERT_EQ(h, buzhash64(std::string_view(d).substr(i + 1, w), k)) << w << " " << i;
        }
    }
}

TEST(Buzhash64, KnownAnswers) {
    EXPECT_EQ(buzhash64("abcdefghijklmnop", Key32{}), 6379678486396004205ull);
    EXPECT_EQ(buzhash64("abcdefghijklmnop", key_of('K')), 15296690471062913528ull);
    const std::string data = random_bytes(24 << 20, 42);
    ChunkerBuzHash64 zero(Key32{}, 19, 23, 21, 4095);
    EXPECT_EQ(cut(zero, data), (std::vector<size_t>{1415162, 1871992, 8388608, 614480, 2495739, 1844903, 5420201,
                                                     557709, 1461177, 1095853}));
    // The window is 4096 here, a multiple of 64, while the chunker above uses the odd 4095.
    ChunkerBuzHash64 keyed(key_of('K'), 19, 23, 21, 4096);
    EXPECT_EQ(cut(keyed, data), (std::vector<size_t>{830672, 634351, 1299917, 927058, 8388608, 2788965, 1739771,
                                                      1651719, 3265355, 2413268, 1226140}));
}

TEST(Buzhash64, CutsFollowTheKeyNotTheReads) {
    const std::string data = random_bytes(3 << 20, 5);
    ChunkerBuzHash64 a(key_of('a'), 10, 16, 12, 64), b(key_of('b'), 10, 16, 12, 64);
    std::vector<size_t> sa = cut(a, data);
    EXPECT_NE(sa, cut(b, data));
    EXPECT_EQ(cut(a, data, 777), sa);
    EXPECT_EQ(cut(a, data.substr(0, 100000), 1), cut(a, data.substr(0, 100000)));
    // The last chunk is left out, since the end of input may cut it below the minimum.
    for (size_t i = 0; i + 1 < sa.size(); ++i) {
        EXPECT_GE(sa[i], 1u << 10);
        EXPECT_LE(sa[i], 1u << 16);
    }
}

TEST(Buzhash64, AllSixtyFourMaskBits) {
    // With every bit in the mask a cut is (almost) never found: maximal chunks.
    ChunkerBuzHash64 c(Key32{}, 6, 12, 64, 31);
    std::vector<size_t> s = cut(c, random_bytes(40000, 8));
    // 40000 = 9 * 4096 + 3136: nine chunks of the maximum size and a shorter last one.
    ASSERT_EQ(s.size(), 10u);
    for (size_t i = 0; i + 1 < s.size(); ++i) EXPECT_EQ(s[i], 4096u);
}
