/*
 * Checks cutting into blocks of one size after an optional header, from streams, descriptors, file
 * maps and sparse files. cf drains a sequence and describes each chunk as a short string; expected
 * pieces go through the same describe, so a mismatch prints a few characters and not whole blocks.
 * Sequences of one chunker are drained one after the other, because starting a new one disables
 * the one before.
 */
#include "vesk/chunkers/fixed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "support/bytes.h"
#include "support/scratch.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

using namespace vesk;
using namespace vesk::chunkers;
using vesk::testsupport::repeat;
using vesk::testsupport::TempFile;

namespace {

// A data chunk becomes its bytes, a hole or allocated-zeros chunk its size.
using Piece = std::variant<std::string, size_t>;

// Short, readable form for failure messages.
std::string describe(const Piece& p) {
    if (auto* n = std::get_if<size_t>(&p)) return "zeros(" + std::to_string(*n) + ")";
    const auto& s = std::get<std::string>(p);
    // Data pieces compare equal when length, hash remainder and first six bytes agree. The
    // std::hash value may differ between libraries, so it is only compared within a run and never
    // written down as an expected number.
    return "bytes(" + std::to_string(s.size()) + ", " + std::to_string(std::hash<std::string>{}(s) % 100000) + ", \"" +
           s.substr(0, 6) + "\")";
}
std::vector<std::string> describe(const std::vector<Piece>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(describe(p));
    return out;
}

std::vector<std::string> cf(ChunkSequence& seq) {
    std::vector<Piece> out;
    while (auto c = seq.next()) {
        if (c->allocation == CH_DATA) {
            EXPECT_EQ(c->data.size(), c->size);
            out.emplace_back(std::string(c->data_view()));
        } else {
            // Both kinds become a plain size, so an expected list does not say whether zeros came
            // from a hole or from allocated space.
            EXPECT_TRUE(c->allocation == CH_HOLE || c->allocation == CH_ALLOC);
            EXPECT_TRUE(c->data.empty());
            out.emplace_back(c->size);
        }
    }
    return describe(out);
}

const std::string A = repeat("foobar", 1500);  // 9000 bytes
// The parts use different letters, so a block taken from the wrong offset shows in its
// description. The total is 123 + 3 * 4096 = 12411 bytes.
const std::string Zin = std::string(123, 'H') + std::string(4096, '_') + std::string(4096, 'X') + std::string(4096, '_');

}  // namespace

TEST(ChunkerFixed, HeaderBlocksAndMaps) {
    // Takes the half-open range from a to b, so neighbouring pieces share a number.
    auto sub = [](const std::string& s, size_t a, size_t b) { return Piece(s.substr(a, b - a)); };
    struct Case {
        const char* name;
        size_t header;
        const std::string* input;
        std::optional<FileMap> map;
        std::vector<Piece> expected;
    };
    // Blocks start after the header: 123 + 4096 = 4219, 4219 + 4096 = 8315, and the last one has
    // 9000 - 8315 = 685 bytes.
    const std::vector<Piece> four = {sub(A, 0, 123), sub(A, 123, 4219), sub(A, 4219, 8315), sub(A, 8315, 9000)};
    const std::vector<Piece> three = {sub(A, 0, 4096), sub(A, 4096, 8192), sub(A, 8192, 9000)};
    // A map entry is start, length and whether it holds data. Ranges missing from the map produce
    // no chunk, and a range marked false becomes zeros of that length although the input has '_'
    // there: the map decides, not the content. In the last case the ranges reach past the 9000
    // bytes and the plain three blocks still come out.
    std::vector<Case> cases = {
        {"header and blocks", 123, &A, std::nullopt, four},
        {"header and blocks, complete map", 123, &A,
         FileMap{{0, 123, true}, {123, 4096, true}, {4219, 4096, true}, {8315, 4096, true}}, four},
        {"header and blocks, partial map", 123, &Zin, FileMap{{0, 123, true}, {4219, 4096, true}},
         {sub(Zin, 0, 123), sub(Zin, 4219, 8315)}},
        {"header and blocks, holes", 123, &Zin,
         FileMap{{0, 123, true}, {123, 4096, false}, {4219, 4096, true}, {8315, 4096, false}},
         {sub(Zin, 0, 123), Piece(size_t{4096}), sub(Zin, 4219, 8315), Piece(size_t{4096})}},
        {"just blocks", 0, &A, std::nullopt, three},
        {"just blocks, map past the end", 0, &A, FileMap{{0, 4096, true}, {4096, 8192, true}, {8192, 99999999, true}},
         three},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkerFixed chunker(4096, c.header);
        // From a stream object and from a descriptor, with the same result.
        MemoryInput mem(*c.input);
        auto seq = chunker.chunkify(&mem, -1, c.map);
        EXPECT_EQ(cf(*seq), describe(c.expected));
        TempFile f(*c.input);
        // The same chunker starts over here, which is allowed because seq has been drained.
        auto seq2 = chunker.chunkify(nullptr, f.fd(), c.map);
        EXPECT_EQ(cf(*seq2), describe(c.expected));
    }
}

TEST(ChunkerFixed, HeaderOnlyAndEmptyInput) {
    ChunkerFixed chunker(4096, 123);
    MemoryInput empty("");
    EXPECT_TRUE(cf(*chunker.chunkify(&empty)).empty());
    MemoryInput shorter("abc");
    // Input shorter than the 123-byte header gives one short header chunk and no block.
    EXPECT_EQ(cf(*chunker.chunkify(&shorter)), describe(std::vector<Piece>{Piece(std::string("abc"))}));
    ChunkerFixed no_header(4);
    MemoryInput exact("abcdefgh");
    // The input ends exactly on a block boundary, and no empty chunk follows.
    EXPECT_EQ(cf(*no_header.chunkify(&exact)), describe(std::vector<Piece>{Piece(std::string("abcd")), Piece(std::string("efgh"))}));
}

TEST(ChunkerFixed, ShortReadsOfAStreamGiveFullBlocks) {
    ChunkerFixed chunker(4096, 123);
    // The reader hands out one byte at a time, so the chunker has to gather reads until a header
    // or block is full.
    MemoryInput slow(A, 1);
    EXPECT_EQ(cf(*chunker.chunkify(&slow)),
              describe(std::vector<Piece>{Piece(A.substr(0, 123)), Piece(A.substr(123, 4096)), Piece(A.substr(4219, 4096)),
                        Piece(A.substr(8315))}));
}

TEST(ChunkerFixed, SparseFileHoleIsNotRead) {
    // A 64 MiB file that holds only a 4-byte tail.
    const uint64_t size = 64ull << 20;
    TempFile f;
    f.write_at(size - 4, "tail");
    ChunkerFixed chunker(1 << 20, 0, /*sparse=*/true);
    uint64_t total = 0, holes = 0;
    std::string data;
    auto seq = chunker.chunkify(nullptr, f.fd());
    while (auto c = seq->next()) {
        EXPECT_LE(c->size, size_t{1} << 20);
        total += c->size;
        if (c->allocation == CH_HOLE) holes += c->size;
        if (c->allocation == CH_DATA) data += std::string(c->data_view());
    }
    EXPECT_EQ(total, size);
    // Only the last of the 64 blocks may hold something other than a hole.
    EXPECT_GE(holes, size - (1 << 20));
    ASSERT_GE(data.size(), 4u);
    // The file system may have allocated more than the four bytes, so zeros can come before the
    // tail in the data.
    EXPECT_EQ(data.substr(data.size() - 4), "tail");
    EXPECT_LE(chunker.bytes_read, 1u << 20);
    EXPECT_GE(chunker.chunking_time, 0.0);
}

TEST(ChunkerFixed, RefusesImpossibleSizes) {
    EXPECT_THROW(ChunkerFixed(0), ValueError);
    EXPECT_THROW(ChunkerFixed(MAX_DATA_SIZE + 1), ValueError);
    // The upper limit holds for the header on its own, even with a valid block size.
    EXPECT_THROW(ChunkerFixed(4096, MAX_DATA_SIZE + 1), ValueError);
}

TEST(ChunkerFixed, OnlyTheLatestSequenceMayAdvance) {
    ChunkerFixed chunker(2);
    MemoryInput a("aaaa"), b("bbbb");
    auto first = chunker.chunkify(&a);
    // Takes two of the four bytes, so first still has input when it is refused below.
    ASSERT_TRUE(first->next());
    auto second = chunker.chunkify(&b);
    EXPECT_THROW(first->next(), std::logic_error);
    EXPECT_EQ(second->next()->data_view(), "bb");
}
