/*
 * Runs the chunkers over small in-memory inputs and compares the places where they cut with
 * expected pieces. Input goes through a MemoryInput into chunkify(), and cf() drains the resulting
 * sequence into ChunkPiece values, checking the form of each chunk on the way. Expected pieces are
 * taken from the same input by offsets or sizes, so both sides compare as plain vectors. The
 * fixed-size cases share two constant inputs that are built on first use and never changed, so the
 * order of the cases does not matter.
 */
#include "vesk/testsuite/chunker_cases.h"

#include <optional>

#include "vesk/chunkers/buzhash.h"
#include "vesk/chunkers/factory.h"
#include "vesk/chunkers/fixed.h"

namespace vesk::testsuite {

using namespace vesk::chunkers;

std::vector<ChunkPiece> cf(ChunkSequence& chunks) {
    std::vector<ChunkPiece> out;
    while (auto c = chunks.next()) {
        // Only data chunks keep their bytes. They are copied into a string, so a piece stays valid
        // after its chunk is gone.
        if (c->allocation == CH_DATA) {
            if (c->data.size() != c->size)
                BaseTestCase().fail("data chunk of size " + std::to_string(c->size) + " carries " +
                                    std::to_string(c->data.size()) + " bytes");
            out.emplace_back(std::string(c->data_view()));
        } else {
            // Holes and allocated zeros both become a bare size, so comparing pieces cannot tell
            // CH_HOLE from CH_ALLOC. A case that cares has to look at the allocation itself.
            if (c->allocation != CH_HOLE && c->allocation != CH_ALLOC)
                BaseTestCase().fail("chunk of unknown allocation " + std::to_string(c->allocation));
            if (!c->data.empty())
                BaseTestCase().fail("zero chunk of size " + std::to_string(c->size) + " carries " +
                                    std::to_string(c->data.size()) + " bytes");
            out.emplace_back(c->size);
        }
    }
    return out;
}

namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The chunks are the input cut at these sizes.
std::vector<ChunkPiece> cut_at(const std::string& data, const std::vector<size_t>& sizes) {
    std::vector<ChunkPiece> out;
    size_t pos = 0;
    for (size_t n : sizes) {
        // substr shortens a last size that runs past the end. Sizes that add up to less than the
        // input leave its tail out, and the comparison with the real chunks then fails.
        out.emplace_back(data.substr(pos, n));
        pos += n;
    }
    return out;
}

// data[from:to] as a data piece.
ChunkPiece slice(const std::string& data, size_t from, size_t to) { return data.substr(from, to - from); }

// Cuts in-memory input into pieces.
std::vector<ChunkPiece> cut(ChunkerBase& chunker, std::string_view data) {
    MemoryInput in(data);
    // The temporary sequence lives until cf() has returned, and `in` outlives it.
    return cf(*chunker.chunkify(&in));
}

std::vector<ChunkPiece> cut_fixed(ChunkerFixed& chunker, const std::string& data, std::optional<FileMap> fmap) {
    MemoryInput in(data);
    return cf(*chunker.chunkify(&in, -1, std::move(fmap)));
}

// "foobar" 1500 times, and 123 "H", 4096 "_", 4096 "X", 4096 "_".
const std::string& input_a() {
    // 9000 bytes, a multiple of neither layout used below, so the last block is always short.
    static const std::string a = repeat("foobar", 1500);
    return a;
}
const std::string& input_z() {
    // 12411 bytes, whose runs change at 123, 4219 and 8315: exactly where a 123-byte header and
    // 4096-byte blocks cut. No byte is zero, so a zero chunk can only come from the file map.
    static const std::string z =
        std::string(123, 'H') + std::string(4096, '_') + std::string(4096, 'X') + std::string(4096, '_');
    return z;
}

}  // namespace

void ChunkerTestCase::test_buzhash() {
    // Grouped by seed: deriving a seed's table is the costly part.
    assert_equal(buzhash("abcdefghijklmnop", 0), uint32_t{3438468046u});
    // 52 bytes, more than the 32 bits of the hash value.
    assert_equal(buzhash(repeat("abcdefghijklmnopqrstuvwxyz", 2), 0), uint32_t{1290590129u});
    assert_equal(buzhash("abcdefghijklmnop", 1), uint32_t{3988364089u});
    // Rolling must equal hashing afresh: dropping 'X' from the 16-byte window and adding 'p' turns
    // "Xabc...o" into "abc...p". Window length and seed have to be the same on both sides.
    assert_equal(buzhash("abcdefghijklmnop", 1), buzhash_update(buzhash("Xabcdefghijklmno", 1), 'X', 'p', 16, 1));
}

void ChunkerTestCase::test_chunkify() {
    {
        // A run of one byte value never satisfies the cut condition: the
        // maximum size cuts, then the rest. A small maximum keeps the
        // start-up check cheap; the cut rule does not depend on the size.
        std::string data(3u << 9, '0');
        data.push_back('Y');
        Chunker chunker(0, 1, 10, 2, 2);
        MemoryInput in(data);
        // Walks the sequence directly instead of through cf(), to check the allocation and to
        // compare each chunk with the input at its own offset.
        auto seq = chunker.chunkify(&in);
        size_t count = 0, pos = 0;
        while (auto c = seq->next()) {
            ++count;
            assert_equal(c->allocation, CH_DATA);
            assert_equal(c->data.size(), c->size);
            assert_equal(c->data_view(), std::string_view(data).substr(pos, c->size), "chunk " + std::to_string(count));
            pos += c->size;
        }
        // 1537 bytes with a maximum of 2^10 give 1024 and then 513.
        assert_equal(count, size_t{2});
        assert_equal(pos, data.size());
        // Empty input gives no chunk at all, not one of size 0. The chunker is used a second time
        // here.
        assert_equal(cut(chunker, ""), std::vector<ChunkPiece>{});
    }
    // 36 bytes with a period of 12, which shows in the cuts: sizes 13, 12, 11 mean cuts at 13 and
    // 25, one period apart, and then the end.
    const std::string data = repeat("foobarboobaz", 3);
    struct Known {
        int min_exp, mask_bits, window;
        int32_t seed;
        std::vector<size_t> sizes;
    };
    // Grouped by seed, so that each seed's table is derived once.
    const Known known[] = {
        {1, 2, 2, 0, {13, 12, 11}},    {2, 2, 3, 0, {4, 6, 4, 8, 4, 8, 2}}, {3, 2, 3, 0, {10, 12, 12, 2}},
        {1, 2, 2, 1, {6, 12, 12, 6}},  {2, 2, 3, 1, {4, 4, 8, 4, 8, 4, 4}}, {3, 2, 3, 1, {8, 8, 12, 8}},
        {1, 2, 2, 2, {2, 5, 7, 5, 7, 5, 5}}, {2, 2, 3, 2, {7, 12, 12, 5}},  {3, 2, 3, 2, {19, 12, 5}},
    };
    for (const auto& k : known) {
        // The maximum of 2^23 is far above 36 bytes, so only the hash or the end of the input cuts
        // here. The last chunk may be below the minimum: with min_exp 2 (4 bytes) the first row
        // for seed 0 ends in 2.
        Chunker chunker(k.seed, k.min_exp, 23, k.mask_bits, k.window);
        assert_equal(cut(chunker, data), cut_at(data, k.sizes),
                     "min_exp " + std::to_string(k.min_exp) + ", window " + std::to_string(k.window) + ", seed " +
                         std::to_string(k.seed));
    }
}

void ChunkerTestCase::test_small_reads() {
    auto chunker = get_chunker(CHUNKER_PARAMS, std::nullopt, false);
    const std::string data(20, 'a');
    MemoryInput in(data, 1);  // one byte per read, then the empty read of the end
    std::string joined;
    for (const auto& p : cf(*chunker->chunkify(&in))) {
        if (auto* s = std::get_if<std::string>(&p))
            joined += *s;
        else
            fail("a chunk of zeros in a run of \"a\"");
    }
    // Only the joined bytes count, so this holds wherever the chunker cuts.
    assert_equal(joined, data);
}

void ChunkerFixedTestCase::test_chunkify_header_and_blocks() {
    const auto& a = input_a();
    ChunkerFixed chunker(4096, 123);
    // The header is cut first, then blocks at 123, 4219 and 8315; the last has 9000 - 8315 = 685
    // bytes.
    assert_equal(cut_fixed(chunker, a, std::nullopt),
                 std::vector<ChunkPiece>{slice(a, 0, 123), slice(a, 123, 4219), slice(a, 4219, 8315),
                                         slice(a, 8315, 9000)});
}

void ChunkerFixedTestCase::test_chunkify_header_and_blocks_fmap_complete() {
    const auto& a = input_a();
    ChunkerFixed chunker(4096, 123);
    // Entries are start, length and whether the range holds data. The last one reaches to 12411,
    // past the input's end, and still gives just the 685 bytes that exist.
    FileMap fmap{{0, 123, true}, {123, 4096, true}, {4219, 4096, true}, {8315, 4096, true}};
    assert_equal(cut_fixed(chunker, a, fmap),
                 std::vector<ChunkPiece>{slice(a, 0, 123), slice(a, 123, 4219), slice(a, 4219, 8315),
                                         slice(a, 8315, 9000)});
}

void ChunkerFixedTestCase::test_chunkify_header_and_blocks_fmap_partial() {
    const auto& z = input_z();
    ChunkerFixed chunker(4096, 123);
    // The ranges at 123 and 8315 are not listed: they give no piece, neither data nor zeros.
    FileMap fmap{{0, 123, true}, {4219, 4096, true}};
    assert_equal(cut_fixed(chunker, z, fmap), std::vector<ChunkPiece>{slice(z, 0, 123), slice(z, 4219, 8315)});
}

void ChunkerFixedTestCase::test_chunkify_header_and_blocks_fmap_zeros() {
    const auto& z = input_z();
    ChunkerFixed chunker(4096, 123);
    // The ranges marked false hold '_' in the input, yet come out as sizes: the map decides, not
    // the content.
    FileMap fmap{{0, 123, true}, {123, 4096, false}, {4219, 4096, true}, {8315, 4096, false}};
    assert_equal(cut_fixed(chunker, z, fmap), std::vector<ChunkPiece>{slice(z, 0, 123), size_t{4096},
                                                                      slice(z, 4219, 8315), size_t{4096}});
}

void ChunkerFixedTestCase::test_chunkify_just_blocks() {
    const auto& a = input_a();
    ChunkerFixed chunker(4096);
    assert_equal(cut_fixed(chunker, a, std::nullopt),
                 std::vector<ChunkPiece>{slice(a, 0, 4096), slice(a, 4096, 8192), slice(a, 8192, 9000)});
}

void ChunkerFixedTestCase::test_chunkify_just_blocks_fmap_complete() {
    const auto& a = input_a();
    ChunkerFixed chunker(4096);
    // The second range also covers the start of the third, and both reach past the end. The pieces
    // are still those of the run without a map, with no byte delivered twice.
    FileMap fmap{{0, 4096, true}, {4096, 8192, true}, {8192, 99999999, true}};
    assert_equal(cut_fixed(chunker, a, fmap),
                 std::vector<ChunkPiece>{slice(a, 0, 4096), slice(a, 4096, 8192), slice(a, 8192, 9000)});
}

TestGroup chunker_test_case() {
    using C = ChunkerTestCase;
    return make_group<C>("ChunkerTestCase", {
                                                {"test_buzhash", &C::test_buzhash},
                                                {"test_chunkify", &C::test_chunkify},
                                                {"test_small_reads", &C::test_small_reads},
                                            });
}

TestGroup chunker_fixed_test_case() {
    using C = ChunkerFixedTestCase;
    // A case belongs to the group only when it is listed here; the header's comment states the
    // counts.
    return make_group<C>(
        "ChunkerFixedTestCase",
        {
            {"test_chunkify_header_and_blocks", &C::test_chunkify_header_and_blocks},
            {"test_chunkify_header_and_blocks_fmap_complete", &C::test_chunkify_header_and_blocks_fmap_complete},
            {"test_chunkify_header_and_blocks_fmap_partial", &C::test_chunkify_header_and_blocks_fmap_partial},
            {"test_chunkify_header_and_blocks_fmap_zeros", &C::test_chunkify_header_and_blocks_fmap_zeros},
            {"test_chunkify_just_blocks", &C::test_chunkify_just_blocks},
            {"test_chunkify_just_blocks_fmap_complete", &C::test_chunkify_just_blocks_fmap_complete},
        });
}

}  // namespace vesk::testsuite
