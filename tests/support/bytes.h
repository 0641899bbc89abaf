// Byte strings in tests: the hex text of known-answer vectors, repeated
// text, deterministic pseudo-random bytes, and a search in output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/helpers/chunkid.h"

namespace vesk::testsupport {

// Lower-case hex digits, two per byte.
std::string hex(std::string_view bytes);
// The bytes of a hex text (either case); an odd length or a character that is
// not a hex digit is std::invalid_argument.
std::string unhex(std::string_view text);

// Whether `needle` occurs in `text`.
bool contains(std::string_view text, std::string_view needle);

// The bytes of an id, as the store and the repository take them.
std::string_view view(const ChunkId& id);

// `text` n times.
std::string repeat(std::string_view text, size_t n);
// n bytes of the splitmix64 sequence started at `seed`, eight bytes per step,
// least significant first. Known answers are computed from these bytes: the
// sequence never changes.
std::string random_bytes(size_t n, uint64_t seed);

// The chunk id whose 32 bytes are all n.
ChunkId cid(int n);

}  // namespace vesk::testsupport
