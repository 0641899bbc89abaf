/*
 * Checks the SFTP packet coding in memory, without a process or a connection. Small helpers build
 * the expected bytes by hand, so PacketWriter's output is compared with something it did not make
 * itself. Streams pass through PacketFramer, and each packet's body then goes to the decoder for
 * its type. Malformed input has to end in ProtocolError, while valid input right beside the limits
 * still has to decode.
 */
#include "veskstore/backends/sftpwire.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vesk::store::sftp;

namespace {

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A packet of `type` with an id and the given body.
std::string packet(uint8_t type, uint32_t id, const std::string& body) {
    // The length counts the type byte, the id and the body, but not its own four bytes: an empty
    // body gives 5.
    std::string p = std::string(1, static_cast<char>(type)) + be32(id) + body;
    return be32(static_cast<uint32_t>(p.size())) + p;
}

std::string str(const std::string& s) { return be32(static_cast<uint32_t>(s.size())) + s; }

}  // namespace

TEST(SftpWire, FramerSplitsPacketsFedInPieces) {
    // VERSION has no request id: its version number follows the type directly and has to stay in
    // the body for decode_version.
    std::string stream = packet(FXP_STATUS, 7, be32(FX_OK) + str("ok") + str("")) +
                         packet(FXP_DATA, 8, str("hello")) +
                         PacketWriter(FXP_VERSION).u32(3).str("posix-rename@openssh.com").str("1").finish();
    // Pieces of 1 byte cut even the length field apart; the last size delivers all three packets
    // in one feed, hence the inner loop over next().
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
        PacketFramer f;
        std::vector<Packet> got;
        std::vector<std::string> bodies;
        for (size_t pos = 0; pos < stream.size(); pos += piece) {
            f.feed(std::string_view(stream).substr(pos, piece));
            while (auto pk = f.next()) {
                got.push_back(*pk);
                // The string owns its bytes, so the checks after the loop do not depend on the
                // framer's state after later feeds.
                bodies.emplace_back(pk->body);
            }
        }
        // Fatal on a mismatch, because the lines below index got and bodies.
        ASSERT_EQ(got.size(), 3u) << piece;
        EXPECT_EQ(got[0].type, FXP_STATUS);
        EXPECT_EQ(got[0].id, 7u);
        EXPECT_EQ(decode_status(bodies[0]).message, "ok");
        EXPECT_EQ(got[1].id, 8u);
        EXPECT_EQ(decode_data(bodies[1], 5), "hello");
        EXPECT_EQ(got[2].type, FXP_VERSION);
        Version v = decode_version(bodies[2]);
        EXPECT_EQ(v.version, 3u);
        EXPECT_TRUE(v.has_extension("posix-rename@openssh.com"));
        EXPECT_FALSE(v.has_extension("limits@openssh.com"));
    }
}

TEST(SftpWire, RequestsAreFramedWithTheirLength) {
    std::string p = PacketWriter(FXP_OPEN).u32(1).str("a/b").u32(FXF_READ).attrs(0600).finish();
    // Here the length is 1 + 4 + 7 + 4 + 8 = 24, in a packet of 28 bytes.
    EXPECT_EQ(p, be32(static_cast<uint32_t>(p.size() - 4)) + "\x03" + be32(1) + str("a/b") + be32(FXF_READ) +
                     be32(ATTR_PERMISSIONS) + be32(0600));
    // A WRITE whose data follows separately counts it in the length.
    std::string w = PacketWriter(FXP_WRITE).u32(2).str("h").u64(5).finish(1000);
    // The header is 26 bytes, so the length reads 22 + 1000 = 1022 although no data is in w.
    EXPECT_EQ(w.substr(0, 4), be32(static_cast<uint32_t>(w.size() - 4 + 1000)));
    EXPECT_EQ(w.substr(w.size() - 4), be32(1000));
}

TEST(SftpWire, MalformedRepliesAreProtocolErrors) {
    const std::string attrs_dir = be32(ATTR_PERMISSIONS) + be32(040755);
    struct Case {
        const char* what;
        // Counts and lengths must be checked without overflow: 4 + 0xffffffff wraps to 3 in 32
        // bits and would seem to fit.
        std::function<void()> decode;
    } cases[] = {
        {"length over the bound", [] {
             // One over the bound is refused on the length alone, with a single byte of the packet
             // present.
             PacketFramer f(1024);
             f.feed(be32(1025) + "x");
             f.next();
         }},
        {"zero length", [] {
             PacketFramer f;
             f.feed(be32(0));
             f.next();
         }},
        {"no room for the id", [] {
             PacketFramer f;
             // The explicit size keeps the NUL bytes, which would otherwise end the literal after
             // one character.
             f.feed(be32(3) + std::string("\x65\0\0", 3));
             f.next();
         }},
        {"status cut short", [] { decode_status(be32(FX_OK).substr(0, 3)); }},
        {"status with trailing bytes", [] { decode_status(be32(FX_OK) + str("") + str("") + "x"); }},
        {"string longer than the packet", [] { decode_status(be32(FX_OK) + be32(1000) + "abc"); }},
        {"string length near 4 GiB", [] { decode_data(be32(0xffffffffu) + "abc", 4096); }},
        {"handle over 256 bytes", [] { decode_handle(str(std::string(257, 'h'))); }},
        {"data longer than asked", [] { decode_data(str("abcdef"), 5); }},
        {"name count beyond the bytes", [] { decode_names(be32(0x10000000u) + str("a") + str("a") + be32(0)); }},
        {"name entry cut short", [] { decode_names(be32(2) + str("a") + str("a") + be32(0) + str("b")); }},
        {"attrs cut short", [] { decode_attrs(be32(ATTR_SIZE) + be32(0)); }},
        {"extended attribute count beyond the bytes", [] { decode_attrs(be32(ATTR_EXTENDED) + be32(1u << 30)); }},
        {"limits cut short", [] { decode_limits(std::string(31, '\0')); }},
        {"version without a number", [] { decode_version("ab"); }},
        {"version with half an extension", [] { decode_version(be32(3) + str("x")); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.decode(), ProtocolError) << c.what;
    // The well-formed neighbours decode.
    EXPECT_EQ(decode_names(be32(1) + str("d") + str("drwx") + attrs_dir).at(0).attrs.is_dir(), true);
    EXPECT_EQ(decode_status(be32(FX_EOF)).code, FX_EOF);  // version 3 servers may omit the texts
    // 256 is the longest handle accepted; 257 is refused above.
    EXPECT_EQ(decode_handle(str(std::string(256, 'h'))).size(), 256u);
}
