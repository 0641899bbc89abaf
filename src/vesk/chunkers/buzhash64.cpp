/*
 * Supplies the 64-bit variant of the rolling-hash chunker with a table derived from a 32-byte key,
 * plus standalone functions that hash a whole string or roll a hash by one byte.
 */
#include "vesk/chunkers/buzhash64.h"

#include <bit>
#include <optional>
#include <utility>
#include <string>

namespace vesk::chunkers {

std::array<uint64_t, 256> buzhash64_table(const Key32& key) {
    // The label is an input to the table, so changing it would move existing cuts.
    return balanced_table<uint64_t>("vesk buzhash64 table v1", std::span<const uint8_t>(key.data(), key.size()));
}

ChunkerBuzHash64::ChunkerBuzHash64(const Key32& key, int min_exp, int max_exp, int mask_bits, int window_size,
                                   bool sparse)
    : RollingHashChunker<uint64_t>(buzhash64_table(key), min_exp, max_exp, mask_bits, window_size, sparse) {}

namespace {
// The table of the key asked for last; deriving one takes a moment.
const std::array<uint64_t, 256>& cached_table64(const Key32& key) {
    thread_local std::optional<std::pair<Key32, std::array<uint64_t, 256>>> cache;
    // Another key overwrites this thread's single entry, so a returned reference holds only until
    // then.
    if (!cache || cache->first != key) cache.emplace(key, buzhash64_table(key));
    return cache->second;
}
}  // namespace

uint64_t buzhash64(std::span<const uint8_t> data, const Key32& key) {
    const auto& t = cached_table64(key);
    uint64_t h = 0;
    // For bytes a, b this gives rotl(t[a], 1) ^ t[b]; empty data gives 0.
    for (uint8_t b : data) h = std::rotl(h, 1) ^ t[b];
    return h;
}

uint64_t buzhash64(std::string_view data, const Key32& key) {
    return buzhash64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), key);
}

uint64_t buzhash64_update(uint64_t sum, uint8_t remove, uint8_t add, size_t window_len, const Key32& key) {
    const auto& t = cached_table64(key);
    // After the rotation the oldest byte's term stands at rotl(t[remove], window_len), so the same
    // XOR cancels it; rotation repeats every 64, so 4095 becomes 63.
    return std::rotl(sum, 1) ^ std::rotl(t[remove], static_cast<int>(window_len % 64)) ^ t[add];
}

}  // namespace vesk::chunkers
