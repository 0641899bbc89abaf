/*
 * Converts bytes to and from hex text, searches text, and builds repeated, pseudo-random and
 * one-value byte strings for tests. The functions are independent and keep no state, so the same
 * arguments give the same bytes in every run.
 */
#include "support/bytes.h"

#include <stdexcept>

namespace vesk::testsupport {

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit: " + std::string(1, c));
}

}  // namespace

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a byte of 0x80 or more as a signed char would give a negative
    // index into digits.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(std::string_view text) {
    if (text.size() % 2) throw std::invalid_argument("odd length of hex text");
    std::string out;
    out.reserve(text.size() / 2);
    // "4f" gives 4 * 16 + 15 = 79, the letter O.
    for (size_t i = 0; i < text.size(); i += 2) out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
    return out;
}

std::string repeat(std::string_view text, size_t n) {
    std::string out;
    out.reserve(text.size() * n);
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
}

std::string random_bytes(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The last step may be cut short: for n = 10 the second one writes 2 bytes, so a shorter
        // result is a prefix of a longer one.
        for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(z >> (8 * j));
    }
    return out;
}

std::string_view view(const ChunkId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

ChunkId cid(int n) {
    ChunkId id{};
    // Only the low eight bits count, so cid(256) equals cid(0).
    id.fill(static_cast<uint8_t>(n));
    return id;
}

}  // namespace vesk::testsupport
