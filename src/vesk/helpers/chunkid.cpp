/*
 * Converts raw bytes to hexadecimal text and back, and byte strings to the fixed-size id array.
 * id_hex and the span overload both end in the string_view form of bin_to_hex, so one loop
 * produces the digits. Malformed input to the reverse direction, or a byte string of the wrong
 * size for an id, ends in a ValueError.
 */
#include "vesk/helpers/chunkid.h"

#include <algorithm>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

ChunkId to_chunk_id(std::string_view bytes) {
    ChunkId id;
    // Must precede the copy, which has no bound of its own and would write past the array for a
    // longer text.
    if (bytes.size() != id.size())
        throw ValueError("an object id has 32 bytes, not " + std::to_string(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(id.data()));
    return id;
}

std::string id_hex(const ChunkId& id) { return bin_to_hex(id_bytes(id)); }

std::string bin_to_hex(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); i++) {
        // A negative char would shift to a negative index into the digit table.
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = hex[b >> 4];
        out[2 * i + 1] = hex[b & 0xF];
    }
    return out;
}

std::string bin_to_hex(std::span<const uint8_t> bytes) {
    return bin_to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hex_to_bin(std::string_view text, std::optional<size_t> length) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2) throw ValueError("Odd-length string");
    std::string out(text.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); i++) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        // Tested before combining, since -1 marks a bad digit; "4a" gives 4 and 10, so 4 << 4 | 10
        // = 74.
        if (hi < 0 || lo < 0) throw ValueError("Non-hexadecimal digit found");
        out[i] = static_cast<char>(hi << 4 | lo);
    }
    if (length && out.size() != *length)
        throw ValueError("Expected " + std::to_string(*length) + " bytes (" + std::to_string(*length * 2) +
                         " hex digits), got " + std::to_string(out.size()) + " bytes.");
    return out;
}

}  // namespace vesk
