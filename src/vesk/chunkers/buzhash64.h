// The 64-bit content-defined chunker: the cut rule of buzhash.h with a 64-bit
// buzhash whose table is derived from a 32-byte key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vesk/chunkers/buzhash.h"

namespace vesk::chunkers {

using Key32 = std::array<uint8_t, 32>;

// The domain label with which the key's derive_key (salt empty, size 32, from
// the id key) makes this chunker's key.
inline constexpr std::string_view BUZHASH64_KEY_DOMAIN = "vesk buzhash64 chunker";

class ChunkerBuzHash64 : public RollingHashChunker<uint64_t> {
public:
    ChunkerBuzHash64(const Key32& key, int min_exp, int max_exp, int mask_bits, int window_size,
                     bool sparse = false);
};

// The table of a key.
std::array<uint64_t, 256> buzhash64_table(const Key32& key);
// The rolling hash of the whole byte string under a key.
uint64_t buzhash64(std::span<const uint8_t> data, const Key32& key);
uint64_t buzhash64(std::string_view data, const Key32& key);
// Rolls a hash by one byte (see buzhash_update).
uint64_t buzhash64_update(uint64_t sum, uint8_t remove, uint8_t add, size_t window_len, const Key32& key);

}  // namespace vesk::chunkers
