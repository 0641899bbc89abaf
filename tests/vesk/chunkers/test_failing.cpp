/*
 * Checks a chunker that fails on purpose: its map holds one character for each block, R to deliver
 * it and E to raise an I/O error. The helper run returns both the blocks delivered and the error
 * text, so a test sees how far reading came. The block counter belongs to the chunker and not to a
 * sequence, so the order of run calls on one chunker matters.
 */
#include "vesk/chunkers/failing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/outcome.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

using namespace vesk;
using namespace vesk::chunkers;

namespace {

// Cuts the input and returns the blocks read before the end or an error, and
// the error's text ("" when none).
std::pair<std::vector<std::string>, std::string> run(ChunkerFailing& c, const std::string& input,
                                                     std::optional<std::string> name = std::nullopt) {
    MemoryInput mem(input, SIZE_MAX, name);
    std::vector<std::string> blocks;
    try {
        auto seq = c.chunkify(&mem);
        while (auto ch = seq->next()) {
            EXPECT_EQ(ch->allocation, CH_DATA);
            // Copies the bytes into a string, as the chunk ends with this pass of the loop.
            blocks.emplace_back(ch->data_view());
        }
    } catch (const OSError& e) {
        EXPECT_EQ(e.errno_(), EIO);
        return {blocks, e.what()};
    }
    return {blocks, ""};
}

}  // namespace

TEST(ChunkerFailing, MapDecidesEachBlock) {
    ChunkerFailing lower(1, "rE");
    auto [blocks, err] = run(lower, "ab", "input.bin");
    EXPECT_EQ(blocks, std::vector<std::string>{"a"});
    EXPECT_EQ(err, "[Errno 5] simulated I/O error: 'input.bin'");

    // A map of one character serves all three blocks, the last of which is short: 10 = 4 + 4 + 2.
    ChunkerFailing all_good(4, "R");
    EXPECT_EQ(run(all_good, "abcdefghij").first, (std::vector<std::string>{"abcd", "efgh", "ij"}));
}

TEST(ChunkerFailing, CounterRunsAcrossInputsAndTheLastCharacterRepeats) {
    ChunkerFailing c(4096, "RRE");
    std::string one(4096, 'x');
    auto r1 = run(c, one);
    EXPECT_EQ(r1.first.size(), 1u);
    EXPECT_EQ(r1.second, "");
    auto r2 = run(c, one + one);  // second block of this input is the third of all
    EXPECT_EQ(r2.first.size(), 1u);
    EXPECT_EQ(r2.second, "[Errno 5] simulated I/O error");
    auto r3 = run(c, one);  // past the map's end: "E" again
    EXPECT_TRUE(r3.first.empty());
    EXPECT_NE(r3.second, "");
    // 1 + 2 + 1 blocks: those that failed are counted too.
    EXPECT_EQ(c.count, 4u);
    EXPECT_EQ(c.chunking_time, 0.0);
}

TEST(ChunkerFailing, EmptyInputReadsNoBlock) {
    // The map would fail the first block, but the end of input comes before any block is counted.
    ChunkerFailing c(16, "E");
    auto r = run(c, "");
    EXPECT_TRUE(r.first.empty());
    EXPECT_EQ(r.second, "");
    EXPECT_EQ(c.count, 0u);
}

TEST(ChunkerFailing, RefusesBadMaps) {
    for (const char* map : {"RX", "R E", "", "0"}) {
        SCOPED_TRACE(map);
        EXPECT_TRUE(testsupport::throws<ValueError>(
            [&] { ChunkerFailing c(16, map); },
            [&](const ValueError& e) { EXPECT_STREQ(e.what(), "unsupported map character"); })) << "accepted";
    }
    EXPECT_EQ(ChunkerFailing(16, "rre").map, "RRE");
}
