// Object ids and their hexadecimal text.
//
// Chunks, archives, the manifest and every other repository object are
// addressed by a 32-byte id; the repository's keys, listings and messages show
// it as 64 lower-case hex digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

using ChunkId = std::array<uint8_t, 32>;

// The id of 32 bytes of text; another length is a ValueError.
ChunkId to_chunk_id(std::string_view bytes);
// The bytes of an id, as keys and the chunk index take them.
inline std::string_view id_bytes(const ChunkId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }
// The 64 lower-case hex digits of an id.
std::string id_hex(const ChunkId& id);

// Lower-case hexadecimal text.
std::string bin_to_hex(std::string_view bytes);
std::string bin_to_hex(std::span<const uint8_t> bytes);
// The bytes of a hexadecimal text (either case). Odd length or another
// character: ValueError. With `length`, a result of another length:
// ValueError "Expected 16 bytes (32 hex digits), got 32 bytes.".
std::string hex_to_bin(std::string_view text, std::optional<size_t> length = std::nullopt);

}  // namespace vesk
