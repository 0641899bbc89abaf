/*
 * Checks the 32-bit rolling hash and the chunker that cuts with it against fixed numbers, against
 * reference_cuts as a plain statement of the rule, and across different kinds of input.
 * cut_memory, cut_stream and cut_fd each start a sequence and drain it through sizes_of, which
 * compares the chunks with the input and returns their sizes, so equal size lists mean equal
 * chunks. One chunker serves many calls in turn, which works because each helper finishes its
 * sequence before the next chunkify.
 */
#include "vesk/chunkers/buzhash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/scratch.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

using namespace vesk;
using namespace vesk::chunkers;
using vesk::testsupport::random_bytes;
using vesk::testsupport::repeat;
using vesk::testsupport::TempFile;

namespace {

// Chunk sizes of an input, checking on the way that data chunks carry their
// size in bytes and that the chunks put together are the input.
std::vector<size_t> sizes_of(ChunkSequence& seq, const std::string& input) {
    std::vector<size_t> sizes;
    size_t pos = 0;
    while (auto c = seq.next()) {
        EXPECT_GT(c->size, 0u);
        if (c->allocation == CH_DATA) {
            EXPECT_EQ(c->data.size(), c->size);
            EXPECT_TRUE(input.compare(pos, c->size, c->data_view()) == 0) << "chunk at " << pos << " differs";
        } else {
            EXPECT_TRUE(c->data.empty());
            EXPECT_TRUE(input.compare(pos, c->size, std::string(c->size, '\0')) == 0) << "zero chunk at " << pos;
        }
        pos += c->size;
        sizes.push_back(c->size);
    }
    // A sequence that ends too early passes each check in the loop; only this total shows the
    // missing tail.
    EXPECT_EQ(pos, input.size());
    return sizes;
}

std::vector<size_t> cut_memory(RollingHashChunker<uint32_t>& c, const std::string& input) {
    MemoryInput mem(input);
    auto seq = c.chunkify(&mem);
    return sizes_of(*seq, input);
}

std::vector<size_t> cut_stream(RollingHashChunker<uint32_t>& c, const std::string& input, size_t max_read) {
    MemoryInput mem(input, max_read);
    auto seq = c.chunkify(&mem);
    return sizes_of(*seq, input);
}

std::vector<size_t> cut_fd(RollingHashChunker<uint32_t>& c, int fd, const std::string& expected) {
    // The file offset belongs to the descriptor, and an earlier write or cut may have left it at
    // the end.
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto seq = c.chunkify(nullptr, fd);
    return sizes_of(*seq, expected);
}

// The cut rule written out plainly: the window hash of every position, rolled
// one byte at a time with buzhash_update from a whole-window buzhash().
std::vector<size_t> reference_cuts(const std::string& d, int32_t seed, int min_exp, int max_exp, int mask_bits,
                                   size_t w) {
    const size_t m = size_t{1} << min_exp, M = size_t{1} << max_exp;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for a full mask. Two
    // bits give (1 << 2) - 1 = 3; zero bits give 0, which lets every full window match.
    const uint32_t mask = mask_bits >= 32 ? ~0u : (1u << mask_bits) - 1;
    std::vector<uint32_t> H(d.size() + 1, 0);  // H[p]: hash of the window ending before p (p >= w)
    if (d.size() >= w) {
        H[w] = buzhash(std::string_view(d).substr(0, w), seed);
        // For w = 2 the first step is p = 3: d[0] leaves, d[2] enters, and H[3] covers d[1] and
        // d[2].
        for (size_t p = w + 1; p <= d.size(); ++p)
            H[p] = buzhash_update(H[p - 1], static_cast<uint8_t>(d[p - 1 - w]), static_cast<uint8_t>(d[p - 1]), w, seed);
    }
    std::vector<size_t> sizes;
    size_t s = 0;
    while (s < d.size()) {
        // Without a match the chunk ends at the maximum or at the end of input: 10 bytes with M =
        // 8 give 8 and 2.
        size_t cut = std::min(s + M, d.size());
        // The search starts at the minimum size, but the window behind p may reach back over s
        // into earlier chunks, as the hash is not restarted at a cut. With fewer than m bytes left
        // the body never runs and the rest becomes the last chunk.
        for (size_t p = s + m; p <= std::min(s + M, d.size()); ++p) {
            // Entries below w were never computed and hold 0, which would pass any mask.
            if (p >= w && (H[p] & mask) == 0) {
                cut = p;
                break;
            }
        }
        sizes.push_back(cut - s);
        s = cut;
    }
    return sizes;
}

// Sizes are powers of two, so min_exp 10 means at least 1024 bytes. mask_bits is the number of low
// hash bits that must be zero at a cut, window the number of bytes hashed.
struct Params {
    int min_exp, max_exp, mask_bits, window;
};

}  // namespace

TEST(Buzhash, RollingEqualsWholeHash) {
    std::string d = random_bytes(600, 7);
    for (int32_t seed : {0, 1, -1, 0x7fffffff}) {
        // Windows of 31, 32 and 33 bytes lie around the width of the hash, where a rotation by the
        // window length wraps round to zero.
        for (size_t w : {1u, 2u, 31u, 32u, 33u, 100u}) {
            uint32_t h = buzhash(std::string_view(d).substr(0, w), seed);
            for (size_t i = 0; i + w < 200; ++i) {
                // h is carried from step to step, so an error in one update would also spoil the
                // later ones. After step i it covers the w bytes from d[i + 1].
                h = buzhash_update(h, static_cast<uint8_t>(d[i]), static_cast<uint8_t>(d[i + w]), w, seed);
                ASSERT_EQ(h, buzhash(std::string_view(d).substr(i + 1, w), seed)) << seed << " " << w << " " << i;
            }
        }
    }
}

TEST(Buzhash, TableIsBalancedAndSeeded) {
    auto t0 = buzhash_table(0), t1 = buzhash_table(1);
    EXPECT_NE(t0, t1);
    for (int bit = 0; bit < 32; ++bit) {
        int ones = 0;
        for (uint32_t v : t0) ones += (v >> bit) & 1;
        EXPECT_EQ(ones, 128) << bit;
    }
}

// The tables of seeds 0 and 2 are derived while compiling; they must be those
// the run-time derivation gives, as for any other seed.
TEST(Buzhash, CompiledTablesAreTheDerivedOnes) {
    for (int32_t seed : {0, 1, 2, -1}) {
        // Unsigned shifts split negative seeds cleanly. The lowest byte comes first: 2 becomes 2,
        // 0, 0, 0 and -1 becomes four bytes of 255.
        const uint32_t u = static_cast<uint32_t>(seed);
        const uint8_t secret[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                                   static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
        EXPECT_EQ(buzhash_table(seed), balanced_table<uint32_t>("vesk buzhash table v1", secret)) << seed;
    }
}

// Known answers: the tables and the cut rule are a format.
TEST(Buzhash, KnownHashes) {
    EXPECT_EQ(buzhash("abcdefghijklmnop", 0), 3438468046u);
    EXPECT_EQ(buzhash("abcdefghijklmnop", 1), 3988364089u);
    EXPECT_EQ(buzhash(repeat("abcdefghijklmnopqrstuvwxyz", 2), 0), 1290590129u);
    EXPECT_EQ(buzhash("abcdefghijklmnop", 1),
              buzhash_update(buzhash("Xabcdefghijklmno", 1), 'X', 'p', 16, 1));
}

TEST(Chunker, KnownCutsOfShortInput) {
    const std::string data = repeat("foobarboobaz", 3);
    struct Case {
        int min_exp, mask_bits, window;
        int32_t seed;
        std::vector<size_t> sizes;
    };
    // The input has 36 bytes with a period of 12, and the hashes of full windows repeat with it.
    // With minimum 2^2 = 4 and seed 2 the first cut falls at 7, the next ones at 19 and 31, and 5
    // bytes remain.
    const std::vector<Case> cases = {
        {1, 2, 2, 0, {13, 12, 11}},          {1, 2, 2, 1, {6, 12, 12, 6}},
        {1, 2, 2, 2, {2, 5, 7, 5, 7, 5, 5}}, {2, 2, 3, 0, {4, 6, 4, 8, 4, 8, 2}},
        {2, 2, 3, 1, {4, 4, 8, 4, 8, 4, 4}}, {2, 2, 3, 2, {7, 12, 12, 5}},
        {3, 2, 3, 0, {10, 12, 12, 2}},       {3, 2, 3, 1, {8, 8, 12, 8}},
        {3, 2, 3, 2, {19, 12, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min_exp << "/" << c.mask_bits << "/" << c.window << " seed " << c.seed);
        Chunker chunker(c.seed, c.min_exp, 23, c.mask_bits, c.window);
        EXPECT_EQ(cut_memory(chunker, data), c.sizes);
    }
}

TEST(Chunker, KnownCutsOfLargeInput) {
    const std::string data = random_bytes(24 << 20, 42);
    Chunker defaults(0, 19, 23, 21, 4095);
    std::vector<size_t> got = cut_memory(defaults, data);
    EXPECT_EQ(got, (std::vector<size_t>{1038317, 4701748, 1606079, 1698898, 812870, 2093351, 3510072, 1651739, 3911464,
                                         2092292, 2048994}));
    EXPECT_EQ(got, reference_cuts(data, 0, 19, 23, 21, 4095));
    Chunker seeded(-123456789, 19, 23, 21, 4095);
    // The fourth size, 8388608, is 2^23: no window matched before the maximum.
    EXPECT_EQ(cut_memory(seeded, data),
              (std::vector<size_t>{819436, 4521740, 4178780, 8388608, 1787673, 1453508, 4016079}));
    Chunker items(0, 15, 19, 17, 4095);
    std::vector<size_t> s = cut_memory(items, data.substr(0, 4 << 20));
    // Ends the test if there are fewer chunks, as s.begin() + 8 would then point past the end.
    ASSERT_GE(s.size(), 8u);
    EXPECT_EQ(std::vector<size_t>(s.begin(), s.begin() + 8),
              (std::vector<size_t>{267289, 110603, 160001, 33251, 337648, 91215, 38310, 524288}));
}

TEST(Chunker, OneRepeatedByteIsCutAtTheMaximum) {
    std::string data(3 << 22, '0');  // 1.5 * 2^23
    data.push_back('Y');
    Chunker c(0, 1, 23, 2, 2);
    // Every full window before the 'Y' holds the same two bytes, so they all match or none does.
    // None does here: the first chunk runs to 2^23 = 8388608 and the other 4194305 bytes form the
    // second.
    EXPECT_EQ(cut_memory(c, data), (std::vector<size_t>{1u << 23, (1u << 22) + 1}));
    EXPECT_TRUE(cut_memory(c, "").empty());
}

TEST(Chunker, PropertiesOverRandomDataAndParameters) {
    // Among these are a window longer than the largest chunk (4095 against 2^8 = 256), a mask of 0
    // bits that matches at every full window, and one of 32 bits that needs the whole hash to be
    // zero.
    const std::vector<Params> params = {
        {1, 23, 2, 2}, {2, 23, 2, 3}, {6, 10, 8, 63}, {6, 8, 7, 4095}, {10, 14, 12, 4095}, {12, 16, 14, 31},
        {6, 12, 0, 5}, {8, 12, 32, 7},
    };
    const std::vector<std::string> inputs = {
        "", "x", random_bytes(100, 1), random_bytes(70000, 2), random_bytes(300000, 3),
        repeat("abc", 50000) + random_bytes(50000, 4) + std::string(100000, '\0') + random_bytes(1000, 5),
    };
    for (const auto& p : params) {
        for (int32_t seed : {0, 1, -7}) {
            Chunker c(seed, p.min_exp, p.max_exp, p.mask_bits, p.window);
            const size_t m = size_t{1} << p.min_exp, M = size_t{1} << p.max_exp;
            for (const auto& in : inputs) {
                SCOPED_TRACE(testing::Message() << p.min_exp << "," << p.max_exp << "," << p.mask_bits << ","
                                                << p.window << " seed " << seed << " size " << in.size());
                std::vector<size_t> sizes = cut_memory(c, in);
                for (size_t i = 0; i < sizes.size(); ++i) {
                    EXPECT_LE(sizes[i], M);
                    // The last chunk is exempt from the minimum, as it ends where the input does.
                    if (i + 1 < sizes.size()) {
                        EXPECT_GE(sizes[i], m);
                    }
                }
                // The cuts depend on the bytes, not on how they were read.
                EXPECT_EQ(cut_stream(c, in, 1 + in.size() / 3), sizes);
                if (in.size() <= 70000) {
                    EXPECT_EQ(cut_stream(c, in, 1), sizes);
                }
                if (in.size() <= 70000) {
                    EXPECT_EQ(reference_cuts(in, seed, p.min_exp, p.max_exp, p.mask_bits, p.window), sizes);
                }
            }
        }
    }
}

TEST(Chunker, CutsDependOnTheSeed) {
    const std::string data = random_bytes(1 << 20, 9);
    Chunker a(0, 10, 16, 12, 63), b(1, 10, 16, 12, 63), a2(0, 10, 16, 12, 63);
    EXPECT_NE(cut_memory(a, data), cut_memory(b, data));
    // a cuts for the second time here while a2 is new, so nothing kept from the first run may
    // influence the cuts.
    EXPECT_EQ(cut_memory(a, data), cut_memory(a2, data));
}

TEST(Chunker, AnInsertionMovesOnlyNearbyCuts) {
    const std::string base = random_bytes(4 << 20, 11);
    std::string changed = base;
    changed.insert(1 << 20, "inserted bytes");
    Chunker c(5, 12, 18, 14, 4095);
    // Turns sizes into end offsets, which rise strictly because no chunk is empty; binary_search
    // below needs that order.
    auto cuts = [&](const std::string& d) {
        std::vector<size_t> ends;
        size_t pos = 0;
        for (size_t s : cut_memory(c, d)) ends.push_back(pos += s);
        return ends;
    };
    std::vector<size_t> a = cuts(base), b = cuts(changed);
    // Every cut more than a few chunks after the insertion reappears, shifted.
    size_t shifted = 0, after = 0;
    for (size_t e : a) {
        // Leaves 2^19 bytes, two chunks of the maximum size 2^18, for both cut lists to meet
        // again. From a shared cut on they stay together, because each later cut depends only on
        // the bytes and on the previous cut.
        if (e < (1 << 20) + (1 << 19)) continue;
        ++after;
        // The inserted text is 14 bytes long: a cut at 1600000 in base must be at 1600014 in
        // changed.
        if (std::binary_search(b.begin(), b.end(), e + 14)) ++shifted;
    }
    EXPECT_GT(after, 0u);
    EXPECT_EQ(shifted, after);
}

TEST(Chunker, DescriptorInputGivesTheSameCuts) {
    std::string data = random_bytes(5 << 20, 13);
    TempFile f;
    f.write_at(0, data);
    Chunker c(3, 16, 20, 17, 4095);
    EXPECT_EQ(cut_fd(c, f.fd(), data), cut_memory(c, data));
    EXPECT_EQ(c.bytes_read, data.size());
    EXPECT_GT(c.chunking_time, 0.0);
}

TEST(Chunker, SparseFilesAreCutAsIfReadButHolesAreNotRead) {
    // data, a long hole, data, a hole up to the end
    const uint64_t MiB = 1 << 20;
    const uint64_t size = 40 * MiB;
    TempFile f;
    std::string head = random_bytes(300000, 21), middle = random_bytes(200000, 22);
    f.write_at(0, head);
    f.write_at(20 * MiB + 5, middle);
    f.truncate(size);
    // The same content in memory, with zero bytes where the file has holes, since that is what
    // reading a hole returns.
    std::string full(size, '\0');
    full.replace(0, head.size(), head);
    full.replace(20 * MiB + 5, middle.size(), middle);
    const std::vector<Params> params = {
        {10, 14, 12, 4095},  // zero windows are no cut: maximal chunks in the holes
        {6, 12, 0, 4095},    // every position is a cut: minimal chunks
        {12, 20, 16, 31},
    };
    for (const auto& p : params) {
        SCOPED_TRACE(testing::Message() << p.min_exp << "," << p.max_exp << "," << p.mask_bits << "," << p.window);
        Chunker plain(17, p.min_exp, p.max_exp, p.mask_bits, p.window, false);
        Chunker sparse(17, p.min_exp, p.max_exp, p.mask_bits, p.window, true);
        std::vector<size_t> expected = cut_memory(plain, full);
        EXPECT_EQ(cut_fd(sparse, f.fd(), full), expected);
        // The written parts are 500000 bytes; 2 MiB leaves room for whole file system blocks
        // around them and is still far below the file's 40 MiB.
        EXPECT_LT(sparse.bytes_read, 2 * MiB);
        // Without the flag, a descriptor is read in full.
        EXPECT_EQ(cut_fd(plain, f.fd(), full), expected);
        EXPECT_EQ(plain.bytes_read, size);
    }
}

TEST(Chunker, RunsOfZeroBytesInTheDataAreCutAsByRolling) {
    // Zero bytes that are read (not holes) in every position a run can take:
    // at the start, shorter than the window, inside a chunk, across the
    // maximum size many times over, broken by one byte, and at the end.
    const std::string r1 = random_bytes(150000, 31), r2 = random_bytes(90000, 32), r3 = random_bytes(5000, 33);
    // A run of 100 zero bytes never fills a 4095-byte window, while 5000 fill it at 5000 - 4095 +
    // 1 = 906 positions. With the 31-byte window even the 100 do so, at 70 positions.
    const std::vector<std::string> inputs = {
        std::string(700000, '\0') + r1,
        r1 + std::string(100, '\0') + r2 + std::string(5000, '\0') + r3,
        r1 + std::string(1500000, '\0') + r2,
        r2 + std::string(300000, '\0') + "x" + std::string(400000, '\0') + r3,
        r3 + std::string(200000, '\0') + r1.substr(0, 77) + std::string(66000, '\0'),
        std::string(2000000, '\0'),
    };
    const std::vector<Params> params = {
        {12, 18, 14, 4095},  // zero windows are no cut, chunks longer than a scan stretch
        {10, 14, 12, 4095},
        {6, 12, 0, 4095},  // every position is a cut
        {8, 17, 11, 31},
    };
    for (const auto& p : params) {
        Chunker c(17, p.min_exp, p.max_exp, p.mask_bits, p.window);
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << p.min_exp << "," << p.max_exp << "," << p.mask_bits << ","
                                            << p.window << " input " << i);
            const std::string& in = inputs[i];
            // The expected sizes come from the reference, which rolls through zeros like any other
            // byte. Another run of the chunker could have the same mistake on both sides.
            std::vector<size_t> expected = reference_cuts(in, 17, p.min_exp, p.max_exp, p.mask_bits, p.window);
            EXPECT_EQ(cut_memory(c, in), expected);
            EXPECT_EQ(cut_stream(c, in, 100000), expected);
            TempFile f;
            f.write_at(0, in);
            EXPECT_EQ(cut_fd(c, f.fd(), in), expected);
        }
    }
}

TEST(Chunker, HoleChunksAndZeroChunksCarryNoData) {
    TempFile f;
    f.write_at(32 << 20, "end");
    Chunker c(0, 10, 14, 12, 4095, true);
    auto seq = c.chunkify(nullptr, f.fd());
    size_t holes = 0, zeros = 0, data = 0;
    while (auto ch = seq->next()) {
        if (ch->allocation == CH_HOLE) ++holes;
        else if (ch->allocation == CH_ALLOC) ++zeros;
        else ++data;
    }
    // Even at the maximum size of 2^14 = 16384 bytes, 32 MiB make 2048 chunks. Blocks allocated
    // around the tail may turn some of them into zero chunks, whose number depends on the file
    // system and is not checked.
    EXPECT_GT(holes, 1000u);
    EXPECT_EQ(data, 1u);
    (void)zeros;
}

TEST(Chunker, RefusesImpossibleParameters) {
    EXPECT_THROW(Chunker(0, 5, 4, 4, 3), ValueError);
    EXPECT_THROW(Chunker(0, 5, 27, 10, 3), ValueError);
    EXPECT_THROW(Chunker(0, 5, 10, 33, 3), ValueError);
    EXPECT_THROW(Chunker(0, 5, 10, 8, 0), ValueError);
    EXPECT_THROW(Chunker(0, -1, 10, 8, 3), ValueError);
}

TEST(Chunker, OnlyTheLatestSequenceMayAdvance) {
    Chunker c(0, 1, 3, 2, 2);
    std::string a = random_bytes(100, 1), b = random_bytes(100, 2);
    MemoryInput ma(a), mb(b);
    auto first = c.chunkify(&ma);
    // This chunk takes at most 2^3 = 8 of the 100 bytes, so first is refused below with input left
    // and not because it has reached its end.
    ASSERT_TRUE(first->next());
    auto second = c.chunkify(&mb);
    EXPECT_THROW(first->next(), std::logic_error);
    EXPECT_TRUE(second->next());
}
