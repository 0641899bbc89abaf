#include "vesk/helpers/chunkid.h"

#include <gtest/gtest.h>

#include <string>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {
namespace {

TEST(Hex, RoundTripAndLengthCheck) {
    std::string bytes("\x00\x01\xab\xff", 4);
    EXPECT_EQ(bin_to_hex(bytes), "0001abff");
    EXPECT_EQ(hex_to_bin("0001ABff"), bytes);
    std::string hex64(64, 'a');
    EXPECT_EQ(hex_to_bin(hex64, 32).size(), 32u);
    try {
        hex_to_bin(hex64, 16);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Expected 16 bytes (32 hex digits), got 32 bytes.");
    }
    EXPECT_THROW(hex_to_bin("abc"), ValueError);
    EXPECT_THROW(hex_to_bin("zz"), ValueError);
    EXPECT_THROW(hex_to_bin("0x"), ValueError);
}

TEST(ChunkId, BytesAndHexOfAnId) {
    std::string raw(32, '\0');
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(0xf0 + (i % 16));
    const ChunkId id = to_chunk_id(raw);
    EXPECT_EQ(id_bytes(id), raw);
    EXPECT_EQ(id_hex(id), bin_to_hex(raw));
    EXPECT_EQ(id_hex(id).substr(0, 6), "f0f1f2");
    EXPECT_EQ(to_chunk_id(hex_to_bin(id_hex(id), 32)), id);
    for (size_t n : {0, 31, 33}) EXPECT_THROW(to_chunk_id(std::string(n, 'x')), ValueError) << n;
}

}  // namespace
}  // namespace vesk
