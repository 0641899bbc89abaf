// Fixed-width integers in a given byte order, read from and written to byte
// buffers of any character type (stored formats fix the order, not the host).
#pragma once

#include <cstdint>

namespace vesk {

// Assembles and splits 32-bit and 64-bit integers one byte at a time with shifts, so the result
// depends neither on the host's byte order nor on the alignment of p. The caller must provide 4 or
// 8 accessible bytes, as no length is passed.
inline uint32_t get_le32(const void* p) {
    const auto* u = static_cast<const unsigned char*>(p);
    // Each byte is widened before its shift; otherwise it would be promoted to int, and u[3] << 24
    // could reach the sign bit.
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

inline uint64_t get_le64(const void* p) {
    const auto* u = static_cast<const unsigned char*>(p);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | u[i];
    return v;
}

inline uint32_t get_be32(const void* p) {
    const auto* u = static_cast<const unsigned char*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

inline uint64_t get_be64(const void* p) {
    const auto* u = static_cast<const unsigned char*>(p);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | u[i];
    return v;
}

inline void put_le32(void* p, uint32_t v) {
    auto* u = static_cast<unsigned char*>(p);
    for (int i = 0; i < 4; ++i) u[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void put_le64(void* p, uint64_t v) {
    auto* u = static_cast<unsigned char*>(p);
    for (int i = 0; i < 8; ++i) u[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void put_be32(void* p, uint32_t v) {
    auto* u = static_cast<unsigned char*>(p);
    // For v = 0x01020304 the shifts are 24, 16, 8 and 0, which stores 01 02 03 04.
    for (int i = 0; i < 4; ++i) u[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}

inline void put_be64(void* p, uint64_t v) {
    auto* u = static_cast<unsigned char*>(p);
    for (int i = 0; i < 8; ++i) u[i] = static_cast<unsigned char>(v >> (8 * (7 - i)));
}

}  // namespace vesk
