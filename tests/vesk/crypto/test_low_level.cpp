/*
 * Checks hashes, integer helpers and cipher suites against fixed answers, then against one
 * another. A suite turns header, plaintext and associated data into one envelope: header,
 * authentication data (nothing for UNENCRYPTED), then ciphertext. AEAD envelopes do not supply the
 * IV, so the reader must be set to the writer's IV; the CTR-with-MAC suites store it in the
 * envelope. Encrypting moves a suite's IV on, which is why the tests keep building fresh suites or
 * calling set_iv. The last tests count the keys held in per-thread contexts, a process-wide state
 * that earlier tests can already have filled.
 */
#include "vesk/crypto/low_level.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/outcome.h"

using namespace vesk::low_level;

using vesk::testsupport::hex;
using vesk::testsupport::unhex;

namespace {

// Test keys and data; the expected values below come from an independent
// implementation (Python's hashlib, hmac and the cryptography package).
const std::string EK(32, 'X');
const std::string MK(32, 'Y');
// AES256_CTR_BLAKE2b needs a MAC key of 128 bytes and refuses 64, so the 64 'Y' bytes are filled
// up with zero bytes. The length constructor is needed because a literal would end at its first
// zero byte.
const std::string MK128 = std::string(64, 'Y') + std::string(64, '\0');
// Gives 30 bytes, one full 16-byte block and a partial one of 14, so the known answers also cover
// the path for an incomplete last block.
std::string foo30() {
    std::string d;
    for (int i = 0; i < 10; ++i) d += "foo";
    return d;
}

// Returns the base type so that one test body can run both ciphers. The key is fixed to EK; tests
// that need another key construct the suite themselves.
std::unique_ptr<AeadSuite> make_aead(bool ocb, uint64_t iv, size_t header_len, size_t aad_offset) {
    if (ocb) return std::make_unique<AES256_OCB>(EK, iv, header_len, aad_offset);
    return std::make_unique<CHACHA20_POLY1305>(EK, iv, header_len, aad_offset);
}

}  // namespace

TEST(LowLevelHashes, KnownAnswers) {
    const std::string D = foo30();
    struct Case {
        const char* what;
        std::string got;
        const char* want;
    } cases[] = {
        {"hmac", hmac_sha256(MK, D), "cefeecc59a232fb884368e415339fc4ed7f0eea6f2a94dfb4ae3c29b6f132962"},
        {"hmac empty key", hmac_sha256("", D), "f20100b87361335787f60a944e5b729eaaa3689ec80b6b56e9706844f8d0ab5e"},
        {"blake2b_256 32-byte key", blake2b_256(MK, D),
         "486aa8140e2de9546fbb4d626261f5f2eabac9fc08813f780736b92d3472faa5"},
        {"blake2b_256 128-byte key", blake2b_256(MK128, D),
         "6d9f191f6aedbc285314a9f998cd5bddf4375dd43246b78ab2933d9c9b704f9a"},
        {"blake2b_128", blake2b_128(D), "29f99d7b49bff0fa63a9a0a8d6e402a6"},
        {"sha256", sha256(D), "e24bb861daaf3a3b151cb5512375765ac30fb13a8e2b7aa71d9dfaf1fff25f46"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.what;

    // The prepared form gives the same digest as the one-shot form.
    Blake2bKeyed prepared(MK128);
    // digest writes into the caller's 32 bytes. The view below is given its length because a
    // digest may contain zero bytes.
    uint8_t out[32];
    prepared.digest(D, out);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(out), 32)), hex(blake2b_256(MK128, D)));
    // The per-thread HMAC context is re-keyed when the key changes.
    EXPECT_NE(hmac_sha256(MK, D), hmac_sha256(EK, D));
    // Going back to MK after hashing with EK catches a context that was not re-keyed: it would
    // still hold EK here and give another digest.
    EXPECT_EQ(hex(hmac_sha256(MK, D)), "cefeecc59a232fb884368e415339fc4ed7f0eea6f2a94dfb4ae3c29b6f132962");
}

// The byte strings are big-endian. Eight different bytes, 01 to 08, make a swapped order visible,
// which a value such as 1 alone would show less fully.
TEST(LowLevelHelpers, Integers) {
    EXPECT_EQ(bytes_to_int(unhex("00000001")), 1u);
    EXPECT_EQ(bytes_to_int(unhex("ffffffff")), 0xffffffffu);
    EXPECT_EQ(bytes_to_long(unhex("0000000000000001")), 1u);
    EXPECT_EQ(bytes_to_long(unhex("0102030405060708")), 0x0102030405060708u);
    EXPECT_EQ(long_to_bytes(1), unhex("0000000000000001"));
    EXPECT_EQ(long_to_bytes(UINT64_MAX), unhex("ffffffffffffffff"));
    // The count is the length divided by 16, rounded up: 16 bytes give 1 block, 17 give 2, and an
    // empty message gives 0.
    struct {
        uint64_t len, blocks;
    } blocks[] = {{0, 0}, {1, 1}, {16, 1}, {17, 2}, {30, 2}, {32, 2}, {33, 3}};
    for (auto b : blocks) EXPECT_EQ(num_cipher_blocks(b.len), b.blocks) << b.len;
}

TEST(LowLevelAead, KnownAnswersAndRoundTrip) {
    const std::string D = foo30();
    struct Case {
        bool ocb;
        std::string header;
        // Number of leading header bytes left out of authentication. With 1, the first byte can
        // change without the tag failing, while the bytes after it are covered.
        size_t aad_offset;
        std::string aad;
        // Rows of one cipher with IV 0 share their ciphertext: header and associated data change
        // only the tag, while another IV changes both.
        uint64_t iv;
        const char* tag;
        const char* ct;
    } cases[] = {
        {true, "\x23" + std::string(12, '\0'), 1, "", 0, "b6909c23c9aaebd9abbe1ff42097652d",
         "877ce46d2f62dee54699cebc3ba41d9ab613f7c486778c1b3636664b1493"},
        {true, "\x12\x34\x56" + std::string(12, '\0'), 1, "", 0, "f2748c412af1c7ead81863a18c2c1893",
         "877ce46d2f62dee54699cebc3ba41d9ab613f7c486778c1b3636664b1493"},
        {true, "\x12\x34", 0, "correct_chunkid", 0, "f758cc5b997888f8ece95fe7380d75ef",
         "877ce46d2f62dee54699cebc3ba41d9ab613f7c486778c1b3636664b1493"},
        {true, "", 0, "", 0x0102030405, "c646eec67d0f75bc06bd8b1080d580b4",
         "7abaa46b7e690386c93cbd0bc938b90e2be49eabdeab39c041a38e1d55f6"},
        {false, "\x23" + std::string(12, '\0'), 1, "", 0, "fd08594796e0706cde1e8b461e3e0555",
         "a093e4b0387526f085d3c40cca84a35230a5c0dd766453b77ba38bcff775"},
        {false, "\x12\x34\x56" + std::string(12, '\0'), 1, "", 0, "b7e7c9a79f2404e14f9aad156bf091dd",
         "a093e4b0387526f085d3c40cca84a35230a5c0dd766453b77ba38bcff775"},
        {false, "\x12\x34", 0, "correct_chunkid", 0, "de1d8a72a7748e4c03017c166540e143",
         "a093e4b0387526f085d3c40cca84a35230a5c0dd766453b77ba38bcff775"},
        {false, "", 0, "", 0x0102030405, "5ae8db77dafe0afd4fc21fee23e89873",
         "9a1d66031fe144aaaeddd7a5c41237a7e4c3296e894036aecfc01410d853"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ocb ? "ocb " : "chacha ") + hex(c.header) + " " + c.aad);
        auto enc = make_aead(c.ocb, c.iv, c.header.size(), c.aad_offset);
        std::string env = enc->encrypt(D, c.header, c.aad);
        // The tag takes 16 bytes between header and ciphertext, and the ciphertext is as long as
        // the plaintext: a 13-byte header gives 13 + 16 + 30 = 59.
        ASSERT_EQ(env.size(), c.header.size() + 16 + D.size());
        EXPECT_EQ(env.substr(0, c.header.size()), c.header);
        EXPECT_EQ(hex(env.substr(c.header.size(), 16)), c.tag);
        EXPECT_EQ(hex(env.substr(c.header.size() + 16)), c.ct);
        // An AEAD suite uses one IV per message whatever its length, unlike the CTR suites, which
        // use one per cipher block.
        EXPECT_EQ(enc->next_iv(), c.iv + 1);

        // A second suite is needed because enc already stands at iv + 1, and decrypt works with
        // the suite's own IV.
        auto dec = make_aead(c.ocb, c.iv, c.header.size(), c.aad_offset);
        EXPECT_EQ(dec->decrypt(env, c.aad), D);
        EXPECT_EQ(dec->next_iv(), c.iv + 1);
    }
}

// With no header and no plaintext the envelope is just the 16-byte tag. Comparing the whole
// envelope with the tag also proves that nothing follows it, and decrypting it must succeed with
// an empty result.
TEST(LowLevelAead, EmptyPlaintext) {
    struct {
        bool ocb;
        const char* tag;
    } cases[] = {{true, "77935fd044f7d653c72511bdc128de02"}, {false, "d13b180f623d82bed518c73d70f85247"}};
    for (auto c : cases) {
        auto s = make_aead(c.ocb, 0, 0, 0);
        std::string env = s->encrypt("");
        EXPECT_EQ(hex(env), c.tag);
        EXPECT_EQ(make_aead(c.ocb, 0, 0, 0)->decrypt(env), "");
    }
}

TEST(LowLevelAead, TamperingIsDetected) {
    const std::string D = foo30();
    const std::string header = "\x12\x34\x56" + std::string(12, '\0');
    // Offsets into header (15) + tag (16) + ciphertext (30).
    struct Case {
        const char* what;
        // Position of the byte to flip. SIZE_MAX leaves the envelope untouched, so that only the
        // associated data differs from the "id" used for encryption. The envelope has 15 + 16 + 30
        // = 61 bytes, which makes 60 the last valid offset.
        size_t offset;
        std::string aad;
        bool fails;
    } cases[] = {
        {"byte 0, outside the authenticated header part", 0, "id", false},
        {"authenticated header byte", 1, "id", true},
        {"last header byte", 14, "id", true},
        {"tag", 15, "id", true},
        {"first ciphertext byte", 31, "id", true},
        {"last ciphertext byte", 60, "id", true},
        {"other associated data", SIZE_MAX, "other", true},
        {"missing associated data", SIZE_MAX, "", true},
    };
    for (bool ocb : {true, false}) {
        std::string env = make_aead(ocb, 0, 15, 1)->encrypt(D, header, "id");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ocb ? "ocb: " : "chacha: ") + c.what);
            std::string t = env;
            if (c.offset != SIZE_MAX) t[c.offset] ^= 0x01;
            // Starts at IV 0 again for each row, the IV the envelope was made with; a suite that
            // had already decrypted a message would stand at 1 and fail for the wrong reason.
            auto dec = make_aead(ocb, 0, 15, 1);
            if (c.fails) {
                EXPECT_TRUE(vesk::testsupport::throws<IntegrityError>(
                    [&] { dec->decrypt(t, c.aad); },
                    [&](const IntegrityError& e) {
                        EXPECT_EQ(e.get_message(), "Data integrity error: AEAD Authentication failed");
                    })) << "no error";
                EXPECT_EQ(dec->next_iv(), 0u) << "a failed decryption must not advance the IV";
            } else {
                // The change to header byte 0 goes unnoticed by design, as the suite was built
                // with an offset of 1, and the plaintext must still come out whole.
                EXPECT_EQ(dec->decrypt(t, c.aad), D);
            }
        }
    }
}

TEST(LowLevelAead, WrongIvOrKeyFails) {
    const std::string D = foo30();
    for (bool ocb : {true, false}) {
        std::string env = make_aead(ocb, 7, 0, 0)->encrypt(D);
        EXPECT_THROW(make_aead(ocb, 8, 0, 0)->decrypt(env), IntegrityError);
        std::unique_ptr<AeadSuite> other;
        if (ocb)
            other = std::make_unique<AES256_OCB>(MK, 7, 0, 0);
        else
            other = std::make_unique<CHACHA20_POLY1305>(MK, 7, 0, 0);
        EXPECT_THROW(other->decrypt(env), IntegrityError);
        // The matching IV and key still open the envelope, so the two failures above come from the
        // changed IV and key and not from a bad envelope.
        EXPECT_EQ(make_aead(ocb, 7, 0, 0)->decrypt(env), D);
    }
}

TEST(LowLevelAead, ShortEnvelopeIsAnIntegrityError) {
    for (bool ocb : {true, false}) {
        auto s = make_aead(ocb, 0, 15, 1);
        // The shortest possible envelope is header plus tag, 15 + 16 = 31 bytes, so 30 is one
        // short. Such input must end in the same error type as tampering, before anything is read
        // past its end.
        for (size_t n : {0, 1, 15, 30}) EXPECT_THROW(s->decrypt(std::string(n, 'x')), IntegrityError) << n;
    }
}

TEST(LowLevelAead, TwelveByteNonceAndCounter) {
    // A nonce given as 12 bytes is the same as the integer IV it spells.
    const std::string D = foo30();
    // The last 8 of the 12 bytes hold the counter in big-endian order, and the first 4 are zero,
    // so this nonce equals the integer in the next line.
    AES256_OCB a(EK, unhex("000000000000000102030405"), 0, 0);
    AES256_OCB b(EK, 0x0102030405, 0, 0);
    EXPECT_EQ(a.encrypt(D), b.encrypt(D));
    EXPECT_EQ(a.next_iv(), 0x0102030406u);
    // With non-zero upper nonce bytes the IV is not expressible as a counter.
    CHACHA20_POLY1305 c(EK, unhex("ff0000000000000000000000"), 0, 0);
    // UINT64_MAX is the value reported when the nonce does not fit a 64-bit counter.
    EXPECT_EQ(c.next_iv(), UINT64_MAX);
    // The counter never wraps around.
    AES256_OCB top(EK, UINT64_MAX, 0, 0);
    // Encryption is refused at the top value already. Wrapping to 0 would use nonces a second time
    // under the same key.
    EXPECT_THROW(top.encrypt(D), IntegrityError);
}

TEST(LowLevelAesCtr, KnownAnswersAndRoundTrip) {
    const std::string D = foo30();
    // Shared by the rows with IV 0, since the choice of MAC, the MAC key and the header do not
    // affect the ciphertext.
    const char* ct0 = "c6efb702de12498f34a2c2bbc8149e759996d08bf6dc5c610aefc0c3a466";
    struct Case {
        const char* what;
        bool blake;
        std::string header;
        uint64_t iv;
        const char* mac;
        const char* ct;
    } cases[] = {
        {"hmac, header B", false, "B", 0, "af90b488b0cc4a8f768fe2d6814fa65aec66b148135e54f7d4d29a27f22f57a8", ct0},
        {"hmac, 3-byte header", false, "\x12\x34\x56", 0,
         "7659a915d9927072ef130258052351a17ef882692893c3850dd798c03d2dd138", ct0},
        {"hmac, iv 5", false, "B", 5, "f15c4d10510ee865647744445d68b156c5980ede1c4688202cae1a8ba97b9f1a",
         "0be30b88846c74337373db8025f86344a4b6ab3b15285566d9c3f9f9e01e"},
        {"blake2b, header B", true, "B", 0, "21487c280ed430c783a679b5a551974715cbe4a985d5e6e13f6164fb52d1d275",
         ct0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto make = [&](uint64_t iv) -> std::unique_ptr<AesCtrSuite> {
            if (c.blake) return std::make_unique<AES256_CTR_BLAKE2b>(MK128, EK, iv, c.header.size(), 1);
            // The MAC key comes first, then the encryption key. With an authentication offset of
            // 1, the one-byte header "B" lies wholly outside the MAC.
            return std::make_unique<AES256_CTR_HMAC_SHA256>(MK, EK, iv, c.header.size(), 1);
        };
        auto enc = make(c.iv);
        std::string env = enc->encrypt(D, c.header);
        size_t h = c.header.size();
        // The 40 bytes are a 32-byte MAC followed by the 8-byte IV, so header "B" gives 1 + 40 +
        // 30 = 71 bytes.
        ASSERT_EQ(env.size(), h + 40 + D.size());
        EXPECT_EQ(env.substr(0, h), c.header);
        EXPECT_EQ(hex(env.substr(h, 32)), c.mac);
        EXPECT_EQ(bytes_to_long(env.substr(h + 32, 8)), c.iv);
        EXPECT_EQ(hex(env.substr(h + 40)), c.ct);
        // Counter mode uses up one value per 16-byte block. The 30 bytes take 2, so a message at
        // IV 5 leaves the suite at 7; a smaller step would let the next message reuse key stream.
        EXPECT_EQ(enc->next_iv(), c.iv + 2);
        EXPECT_EQ(enc->extract_iv(env), c.iv);

        // Decryption takes the IV from the envelope, not from the suite, and
        // moves the suite's IV past the message.
        auto dec = make(0);
        EXPECT_EQ(dec->decrypt(env), D);
        EXPECT_EQ(dec->next_iv(), c.iv + 2);
        // But never backwards: the next encryption must not reuse counter values.
        auto ahead = make(1000);
        EXPECT_EQ(ahead->decrypt(env), D);
        EXPECT_EQ(ahead->next_iv(), 1000u);
    }
}

TEST(LowLevelAesCtr, TamperingIsDetected) {
    const std::string D = foo30();
    // header (3) + MAC (32) + IV (8) + ciphertext (30).
    struct Case {
        const char* what;
        // The MAC covers offsets 3 to 34, the IV 35 to 42 and the ciphertext 43 to 72, so 40 falls
        // inside the IV, which is authenticated too.
        size_t offset;
        bool fails;
    } cases[] = {
        {"header byte 0 is not authenticated", 0, false},
        {"header byte 1", 1, true},
        {"MAC", 3, true},
        {"IV", 40, true},
        {"first ciphertext byte", 43, true},
        {"last ciphertext byte", 72, true},
    };
    for (bool blake : {false, true}) {
        std::unique_ptr<AesCtrSuite> s;
        if (blake)
            s = std::make_unique<AES256_CTR_BLAKE2b>(MK128, EK, 0, 3, 1);
        else
            s = std::make_unique<AES256_CTR_HMAC_SHA256>(MK, EK, 0, 3, 1);
        std::string env = s->encrypt(D, "\x12\x34\x56");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(blake ? "blake2b: " : "hmac: ") + c.what);
            std::string t = env;
            t[c.offset] ^= 0x80;
            // A failed decryption must leave this value alone. The IV row tests it hardest:
            // flipping 0x80 at offset 40 turns the stored IV 0 into 8388608, far beyond 77, so a
            // suite that moved before checking the MAC would show it.
            s->set_iv(77);
            if (c.fails) {
                EXPECT_TRUE(vesk::testsupport::throws<IntegrityError>(
                    [&] { s->decrypt(t); },
                    [&](const IntegrityError& e) {
                        EXPECT_EQ(e.get_message(), "Data integrity error: MAC Authentication failed");
                    })) << "no error";
                EXPECT_EQ(s->next_iv(), 77u);
            } else {
                EXPECT_EQ(s->decrypt(t), D);
            }
        }
        // One byte less than header, MAC and IV together, 3 + 32 + 8 = 43.
        EXPECT_THROW(s->decrypt(std::string(42, 'x')), IntegrityError);
    }
}

TEST(LowLevelAesCtr, CounterBlockArgumentUsesItsLowHalf) {
    const std::string D = foo30();
    // The block has 16 bytes and its last 8 spell 5, so both suites must start at the same counter
    // and produce equal envelopes.
    auto a = AES256_CTR_HMAC_SHA256::with_block(MK, EK, unhex("00000000000000000000000000000005"), 1, 1);
    AES256_CTR_HMAC_SHA256 b(MK, EK, 5, 1, 1);
    EXPECT_EQ(a.encrypt(D, "X"), b.encrypt(D, "X"));
}

TEST(LowLevelSuites, InPlaceMatchesSeparateBuffers) {
    std::string data(100000, '\0');
    // A pattern that changes from byte to byte, so that blocks written to the wrong place or read
    // after being overwritten show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    struct Maker {
        const char* what;
        std::function<std::unique_ptr<CipherSuite>()> make;
    } makers[] = {
        {"ocb", [] { return std::make_unique<AES256_OCB>(EK, 3, 1, 1); }},
        {"chacha", [] { return std::make_unique<CHACHA20_POLY1305>(EK, 3, 1, 1); }},
        {"ctr-hmac", [] { return std::make_unique<AES256_CTR_HMAC_SHA256>(MK, EK, 3, 1, 1); }},
        {"ctr-blake2b", [] { return std::make_unique<AES256_CTR_BLAKE2b>(MK128, EK, 3, 1, 1); }},
        {"unencrypted", [] { return std::make_unique<UNENCRYPTED>(1); }},
    };
    for (const auto& m : makers) {
        SCOPED_TRACE(m.what);
        std::string expected = m.make()->encrypt(data, "H");
        auto s = m.make();
        // Leaves room for header and authentication data in front of the plaintext. The ciphertext
        // then lands exactly on top of the plaintext it is made from.
        std::string buf(s->overhead(), '\0');
        buf += data;
        auto* out = reinterpret_cast<uint8_t*>(buf.data());
        // substr is taken on a string_view, so the input really overlaps the output; on the string
        // itself it would make a copy and test nothing in place.
        size_t n = s->encrypt_into(std::string_view(buf).substr(s->overhead()), "H", "", out);
        ASSERT_EQ(n, expected.size());
        EXPECT_TRUE(buf == expected);
        // Decrypts back over the ciphertext, again at the overhead offset. A new suite is made
        // because s has moved past the IV of this envelope.
        size_t p = m.make()->decrypt_into(buf, "", out + s->overhead());
        ASSERT_EQ(p, data.size());
        EXPECT_TRUE(buf.substr(s->overhead()) == data);
    }
}

TEST(LowLevelSuites, InterleavedSuitesKeepTheirOwnKeys) {
    // Per-thread contexts are shared between suites: each message must still use
    // its own suite's key, also after a suite is gone and another took its place.
    const std::string D = foo30();
    const std::string want_x = AES256_OCB(EK, 0, 0, 0).encrypt(D);
    const std::string want_y = AES256_OCB(MK, 0, 0, 0).encrypt(D);
    for (int round = 0; round < 3; ++round) {
        // Both suites end with each round and new ones follow, so a context left over from the
        // round before must not be taken for theirs.
        AES256_OCB x(EK, 0, 0, 0), y(MK, 0, 0, 0);
        EXPECT_EQ(x.encrypt(D), want_x);
        EXPECT_EQ(y.encrypt(D), want_y);
        // The first encryption moved x on to 1; the same ciphertext can only come out again from
        // IV 0.
        x.set_iv(0);
        EXPECT_EQ(x.encrypt(D), want_x);
        EXPECT_EQ(AES256_OCB(EK, 0, 0, 0).decrypt(want_x), D);
        EXPECT_THROW(AES256_OCB(MK, 0, 0, 0).decrypt(want_x), IntegrityError);
        EXPECT_EQ(AES256_OCB(MK, 0, 0, 0).decrypt(want_y), D);
    }
}

TEST(LowLevelSuites, ConcurrentEncryptionUsesEachIvOnce) {
    CHACHA20_POLY1305 shared(EK, 0, 12, 0);
    const int threads = 4, per_thread = 200;
    // Sized before the threads start, and each thread appends only to its own entry, so the
    // results need no lock.
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Taking the IV is the one step where the threads compete. The encryption after it
                // gets the IV as an argument and does not depend on the shared counter.
                uint64_t iv = shared.reserve_iv();
                std::string header(12, '\0');
                // Writes the IV big-endian into header bytes 4 to 11, where the loop below reads
                // it back with bytes_to_long. The first 4 bytes stay zero.
                for (int b = 0; b < 8; ++b) header[4 + b] = static_cast<char>(iv >> (56 - 8 * b));
                std::string env(shared.envelope_size(5), '\0');
                shared.encrypt_into_iv("hello", header, "", iv, reinterpret_cast<uint8_t*>(env.data()));
                results[t].push_back(env);
            }
        });
    }
    for (auto& th : pool) th.join();
    // A set drops duplicates, so an IV handed out twice would leave fewer than 4 * 200 = 800
    // entries.
    std::set<std::string> ivs;
    CHACHA20_POLY1305 dec(EK, 0, 12, 0);
    for (const auto& r : results) {
        for (const auto& env : r) {
            ivs.insert(env.substr(0, 12));
            uint64_t iv = bytes_to_long(env.substr(4, 8));
            std::string out(5, '\0');
            dec.decrypt_into_iv(env, "", iv, reinterpret_cast<uint8_t*>(out.data()));
            EXPECT_EQ(out, "hello");
        }
    }
    EXPECT_EQ(ivs.size(), size_t(threads * per_thread));
    // Ending at exactly 800 shows that no IV was skipped either.
    EXPECT_EQ(shared.next_iv(), uint64_t(threads * per_thread));
}

TEST(LowLevelSuites, Unencrypted) {
    UNENCRYPTED u(6);
    std::string env = u.encrypt("data", "header");
    EXPECT_EQ(env, "headerdata");
    EXPECT_EQ(u.decrypt(env), "data");
    // The constructor argument is the header length. Four bytes cannot hold a header of 6, and
    // that is reported as an integrity error although this suite has no tag to check.
    EXPECT_THROW(u.decrypt("head"), IntegrityError);
}

TEST(LowLevelSuites, PlainAesCtr) {
    const std::string D = foo30();
    std::string iv;
    for (int i = 0; i < 16; ++i) iv.push_back(static_cast<char>(i));
    AES aes(EK, iv);
    std::string ct = aes.encrypt(D);
    EXPECT_EQ(hex(ct), "39a1d2b81a060f5ec88877103ccf922b3ce77ab213dbcbcc8993d4946369");
    // The same object decrypts its own output, so decryption starts from the constructor's IV
    // again and not where encryption stopped. There is no MAC here: the ciphertext is as long as
    // the text.
    EXPECT_EQ(aes.decrypt(ct), D);
    EXPECT_EQ(aes.encrypt(""), "");
}

// Wrong sizes are mistakes of the caller and give std::invalid_argument, apart from
// IntegrityError, which is about the data. The last case passes a 3-byte header to a suite built
// for 2.
TEST(LowLevelSuites, BadArgumentsAreRefused) {
    EXPECT_THROW(AES256_OCB(std::string(16, 'k')), std::invalid_argument);
    EXPECT_THROW(AES256_CTR_HMAC_SHA256(std::string(31, 'k'), EK), std::invalid_argument);
    EXPECT_THROW(AES256_CTR_BLAKE2b(std::string(64, 'k'), EK), std::invalid_argument);
    EXPECT_THROW(AES(EK, "short"), std::invalid_argument);
    AES256_OCB s(EK, 0, 2, 0);
    EXPECT_THROW(s.encrypt("x", "abc"), std::invalid_argument);
}

// A thread that encrypted with a suite, or hashed with a key, keeps that key
// in its contexts; when the suite or key goes, the copies of every thread go
// too, while that thread lives on (a worker of a pool that outlives a key).
TEST(ThreadContexts, KeysLeaveEveryThreadWhenTheyGo) {
    const std::string key32(32, '\x5a'), mac_key(32, '\x3c');
    // Other tests may have left keyed contexts in this thread, so the checks below compare with
    // this count and not with zero.
    const size_t before = keyed_thread_contexts();
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CipherSuite>()> make;
    };
    const Case cases[] = {
        {"AES-OCB", [&] { return std::make_unique<AES256_OCB>(key32, 0, 1, 1); }},
        {"ChaCha20-Poly1305", [&] { return std::make_unique<CHACHA20_POLY1305>(key32, 0, 1, 1); }},
        {"AES-CTR with HMAC-SHA256", [&] { return std::make_unique<AES256_CTR_HMAC_SHA256>(mac_key, key32); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CipherSuite> suite = c.make();
        std::mutex mu;
        std::condition_variable cv;
        bool used = false, done = false;
        // The worker encrypts once and then stays parked until done is set. It has to be alive
        // when the suite goes, because a thread that ends drops its contexts anyway and the check
        // would prove nothing.
        std::thread worker([&] {
            EXPECT_FALSE(suite->encrypt("data", std::string(1, '\x07')).empty());
            std::unique_lock lock(mu);
            used = true;
            cv.notify_all();
            // Waiting releases mu, which lets the main thread see used and later set done. The
            // predicate guards against spurious wake-ups.
            cv.wait(lock, [&] { return done; });
        });
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return used; });
        }
        EXPECT_GT(keyed_thread_contexts(), before);
        // Destroyed from this thread while the key copy sits in the worker's context, so the count
        // can fall back only if the suite clears other threads' contexts too. The worker no longer
        // touches the suite at this point.
        suite.reset();
        EXPECT_EQ(keyed_thread_contexts(), before);
        {
            std::lock_guard lock(mu);
            // Set under the lock, so the worker cannot miss the change between testing its
            // predicate and going to sleep.
            done = true;
        }
        cv.notify_all();
        worker.join();
    }

    std::thread hasher([&] { hmac_sha256(key32, "data"); });
    hasher.join();
    EXPECT_EQ(keyed_thread_contexts(), before) << "a thread that ended took its copy with it";
    uint8_t out[32];
    hmac_sha256(key32, "data", out);
    // Counted after hashing, not taken from before: this thread's HMAC context may already have
    // held another key, and re-keying it need not raise the count. Forgetting key32 must then
    // remove exactly one.
    const size_t keyed = keyed_thread_contexts();
    forget_hmac_key(key32);
    EXPECT_EQ(keyed_thread_contexts(), keyed - 1);
}
