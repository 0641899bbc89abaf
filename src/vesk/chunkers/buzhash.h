// The content-defined chunkers: a rolling hash over a window of the input
// decides where chunks end, so that an insertion or deletion in a file moves
// only the cuts near it and the unchanged rest deduplicates.
//
// Cut rule (a format: archives of one repository must be cut alike, and the
// self-test checks known answers): let H(p) be the rolling hash of the window
// of `window_size` bytes that ends just before stream offset p. A chunk that
// starts at s ends at the first p with p - s >= 2^min_exp, p >= window_size
// and (H(p) & (2^mask_bits - 1)) == 0; at s + 2^max_exp when there is none
// before; or at the end of the input. The window may reach back into the
// previous chunk, so a cut depends only on the bytes before it and on where
// the previous cut fell, never on how the input was read.
//
// The rolling hash is buzhash: H = XOR over the window of rotl(T[byte], k),
// k the distance from the window's end, with a 256-entry table T that the
// chunker derives from its secret (the 32-bit seed here, a 32-byte key for the
// 64-bit variant in buzhash64.h).
//
// With `sparse`, holes of a regular file are not read: they are known zeros,
// fed to the cut rule as such, and runs of whole chunks inside a hole are
// found arithmetically (CH_HOLE chunks) with exactly the cuts a plain read
// would give. Data chunks whose bytes are all zero come as CH_ALLOC.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "vesk/chunkers/reader.h"

namespace vesk::chunkers {

// The rolling-hash chunker engine, for 32- and 64-bit hashes.
template <class W>
class RollingHashChunker : public ChunkerBase {
public:
    // Throws ValueError for parameters outside 0 <= min_exp <= max_exp <= 26,
    // 0 <= mask_bits <= bits of W, 1 <= window_size <= 2^20.
    RollingHashChunker(const std::array<W, 256>& table, int min_exp, int max_exp, int mask_bits, int window_size,
                       bool sparse);
    ~RollingHashChunker() override;

    std::unique_ptr<ChunkSequence> chunkify(InputStream* fd, int fh = -1) override;

    size_t min_size() const { return min_size_; }
    size_t max_size() const { return max_size_; }
    size_t window_size() const { return window_; }
    bool sparse() const { return sparse_; }

private:
    class Sequence;
    friend class Sequence;

    std::array<W, 256> table_;      // byte entering the window
    std::array<W, 256> table_out_;  // byte leaving it: rotl(table_, window)
    size_t min_size_, max_size_, window_;
    W mask_;
    bool sparse_;
    bool zero_window_cuts_;  // whether a window of zeros is a cut point
    W zero_hash_;            // the hash of a window of zeros
    size_t read_size_;
    size_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
};

extern template class RollingHashChunker<uint32_t>;
extern template class RollingHashChunker<uint64_t>;

// The default chunker: 32-bit buzhash whose table depends on the signed 32-bit
// seed (the key's chunk seed; 0 without a key).
class Chunker : public RollingHashChunker<uint32_t> {
public:
    Chunker(int32_t seed, int min_exp, int max_exp, int mask_bits, int window_size, bool sparse = false);
};

// A table in which every bit position is set in exactly half of the 256
// entries, derived from a label and a secret (the tables are a format).
template <class W>
std::array<W, 256> balanced_table(std::string_view label, std::span<const uint8_t> secret);
extern template std::array<uint32_t, 256> balanced_table<uint32_t>(std::string_view, std::span<const uint8_t>);
extern template std::array<uint64_t, 256> balanced_table<uint64_t>(std::string_view, std::span<const uint8_t>);

// The buzhash table of a seed.
std::array<uint32_t, 256> buzhash_table(int32_t seed);
// The rolling hash of the whole byte string under a seed.
uint32_t buzhash(std::span<const uint8_t> data, int32_t seed);
uint32_t buzhash(std::string_view data, int32_t seed);
// Rolls a hash by one byte: buzhash(data[1:] + add) ==
// buzhash_update(buzhash(data), data[0], add, data.size(), seed).
uint32_t buzhash_update(uint32_t sum, uint8_t remove, uint8_t add, size_t window_len, int32_t seed);

}  // namespace vesk::chunkers
