// The self-test cases of the chunkers: known answers of the rolling hash and
// of content-defined cuts (both depend on the hash table, which is a format),
// the fixed-size chunker with and without file maps, and a chunker fed one
// byte per read.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "vesk/chunkers/reader.h"
#include "vesk/testsuite/selftest.h"

namespace vesk::testsuite {

// One chunk as the chunker cases compare it: a data chunk's bytes, or the
// size of a hole or allocated-zeros chunk.
using ChunkPiece = std::variant<std::string, size_t>;

// The chunk filter: the whole sequence as pieces. Throws AssertionFailure
// when a chunk is malformed: a data chunk whose bytes are not `size` long, or
// another chunk that is neither a hole nor allocated zeros or carries bytes.
std::vector<ChunkPiece> cf(chunkers::ChunkSequence& chunks);

class ChunkerTestCase : public BaseTestCase {
public:
    void test_buzhash();
    void test_chunkify();
    void test_small_reads();
};

class ChunkerFixedTestCase : public BaseTestCase {
public:
    void test_chunkify_header_and_blocks();
    void test_chunkify_header_and_blocks_fmap_complete();
    void test_chunkify_header_and_blocks_fmap_partial();
    void test_chunkify_header_and_blocks_fmap_zeros();
    void test_chunkify_just_blocks();
    void test_chunkify_just_blocks_fmap_complete();
};

// The groups with their 3 and 6 cases.
TestGroup chunker_test_case();
TestGroup chunker_fixed_test_case();

}  // namespace vesk::testsuite
