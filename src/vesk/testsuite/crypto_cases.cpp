/*
 * Checks the cipher suites against known answers and against tampering. Each keyed case encrypts
 * the same 30 bytes under fixed keys from IV 0 and decrypts with a second suite object, so nothing
 * can pass merely because state was left over from encrypting. A third object then has to refuse
 * altered data or altered additional data with IntegrityError. Known answers are stored as hex and
 * compared with slices of the envelope, whose order is header, tag or MAC, the IV where the suite
 * stores one, and ciphertext. The remaining cases cover the suite without encryption and the
 * integer conversions.
 */
#include "vesk/testsuite/crypto_cases.h"

#include <memory>
#include <string>

#include "vesk/crypto/low_level.h"

namespace vesk::testsuite {

using namespace vesk::low_level;

namespace {

// The fixed test keys: one letter repeated 32 times each.
const std::string& enc_key() {
    static const std::string k(32, 'X');
    return k;
}
const std::string& mac_key() {
    static const std::string k(32, 'Y');
    return k;
}

// The plaintext of every suite case: "foo" ten times, 30 bytes.
std::string foo30() {
    std::string d;
    d.reserve(30);
    for (int i = 0; i < 10; ++i) d += "foo";
    return d;
}

// Takes lower-case digits only and does not check them: "b6" gives 11 << 4 | 6 = 0xb6. An odd last
// digit is dropped.
std::string unhex(std::string_view h) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    out.reserve(h.size() / 2);
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(nibble(h[i]) << 4 | nibble(h[i + 1])));
    return out;
}

// The bytes from `from` up to but not including `to`, by default to the end. The result is a view
// into `s`, so `s` must outlive it; a `from` past the end throws std::out_of_range.
std::string_view part(const std::string& s, size_t from, size_t to = std::string::npos) {
    return std::string_view(s).substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Both AEAD suites with the known answers of the three header layouts. The
// ciphertext depends only on key, IV and plaintext, so it is one per suite.
struct AeadKnown {
    const char* name;
    // Selects the class in make_aead(); `name` only labels failed assertions.
    bool ocb;
    const char* ciphertext;
    const char* tag_ae;    // header 23 + IV (13 bytes), aad_offset 1
    const char* tag_aead;  // header 12 34 56 + IV (15 bytes), aad_offset 1
};
constexpr AeadKnown AEAD_SUITES[] = {
    {"AES256_OCB", true, "877ce46d2f62dee54699cebc3ba41d9ab613f7c486778c1b3636664b1493",
     "b6909c23c9aaebd9abbe1ff42097652d", "f2748c412af1c7ead81863a18c2c1893"},
    {"CHACHA20_POLY1305", false, "a093e4b0387526f085d3c40cca84a35230a5c0dd766453b77ba38bcff775",
     "fd08594796e0706cde1e8b461e3e0555", "b7e7c9a79f2404e14f9aad156bf091dd"},
};

// Every call gives a new suite that starts at IV 0. The known answers hold only for the first
// message of such an object.
std::unique_ptr<AeadSuite> make_aead(const AeadKnown& s, size_t header_len, size_t aad_offset) {
    if (s.ocb) return std::make_unique<AES256_OCB>(enc_key(), 0, header_len, aad_offset);
    return std::make_unique<CHACHA20_POLY1305>(enc_key(), 0, header_len, aad_offset);
}

// Known answers of AES-256-CTR with HMAC-SHA256 at IV 0.
constexpr const char* CTR_CIPHERTEXT = "c6efb702de12498f34a2c2bbc8149e759996d08bf6dc5c610aefc0c3a466";
// The two MACs differ only through the header. With an aad_offset of 1, "B" has no byte left to
// authenticate, while 12 34 56 contributes 34 56.
constexpr const char* CTR_MAC_HEADER_B = "af90b488b0cc4a8f768fe2d6814fa65aec66b148135e54f7d4d29a27f22f57a8";
constexpr const char* CTR_MAC_HEADER_123456 = "7659a915d9927072ef130258052351a17ef882692893c3850dd798c03d2dd138";

// The two header layouts share one check: header bytes come back unchanged,
// tag and ciphertext are the known answers, the IV advances by one message,
// and a changed byte at `tamper_at` is refused.
void check_aead_envelope(const BaseTestCase& t, const std::string& header, const char* tag_hex,
                                const AeadKnown& s, size_t tamper_at) {
    const std::string data = foo30();
    const size_t hlen = header.size();
    auto cs = make_aead(s, hlen, 1);
    t.assert_equal(cs->next_iv(), uint64_t{0}, s.name);
    std::string env = cs->encrypt(data, header);
    // The tag takes 16 bytes and the ciphertext is as long as the plaintext: a 13-byte header
    // gives 13 + 16 + 30 = 59, with the tag at 13 and the ciphertext at 29.
    t.assert_equal(env.size(), hlen + 16 + data.size(), s.name);
    t.assert_equal(part(env, 0, hlen), std::string_view(header), s.name);
    // The string made by unhex() lives until the end of the statement, so a view of it is fine as
    // an argument but must not be kept.
    t.assert_equal(part(env, hlen, hlen + 16), std::string_view(unhex(tag_hex)), s.name);
    t.assert_equal(part(env, hlen + 16), std::string_view(unhex(s.ciphertext)), s.name);
    // The IV counts messages here, not blocks; the CTR suite below moves by 2 for the same
    // plaintext.
    t.assert_equal(cs->next_iv(), uint64_t{1}, s.name);

    auto fresh = make_aead(s, hlen, 1);
    t.assert_equal(fresh->decrypt(env), data, s.name);
    // Decrypting moves the IV on as well, although this object has encrypted nothing.
    t.assert_equal(fresh->next_iv(), uint64_t{1}, s.name);

    std::string bad = env;
    // Writes a value that is sure to differ from the old one; always writing zero would change
    // nothing where the byte is zero already.
    bad[tamper_at] = bad[tamper_at] == '\0' ? '\1' : '\0';
    auto other = make_aead(s, hlen, 1);
    t.assert_raises<IntegrityError>([&] { other->decrypt(bad); }, s.name);
}

}  // namespace

void CryptoTestCase::test_AE() {
    // GCC 12 takes the insertion of the type byte before the temporary string
    // for an overlapping copy inside std::string's inlined code (-Wrestrict);
    // it is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    const std::string header = "\x23" + std::string(12, '\0');  // type byte, then IV 0 as 12 bytes
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    for (const auto& s : AEAD_SUITES) check_aead_envelope(*this, header, s.tag_ae, s, 29);  // first ciphertext byte
}

void CryptoTestCase::test_AEAD() {
    // The zero bytes are appended by count because a literal would end at its first zero. They
    // match the IV 0 that make_aead() sets.
    const std::string header = "\x12\x34\x56" + std::string(12, '\0');
    for (const auto& s : AEAD_SUITES) check_aead_envelope(*this, header, s.tag_aead, s, 1);  // authenticated header
}

void CryptoTestCase::test_AEAD_with_more_AAD() {
    const std::string data = foo30();
    const std::string header = "\x12\x34";
    for (const auto& s : AEAD_SUITES) {
        // With an aad_offset of 0 the whole header is authenticated, and the third argument adds
        // data that decrypt() must be given again. There is no known tag for this layout, so only
        // the round trip and the refusal are checked. The header holds no IV; both sides start
        // from 0.
        std::string env = make_aead(s, 2, 0)->encrypt(data, header, "correct_chunkid");
        assert_equal(make_aead(s, 2, 0)->decrypt(env, "correct_chunkid"), data, s.name);
        auto other = make_aead(s, 2, 0);
        assert_raises<IntegrityError>([&] { other->decrypt(env, "incorrect_chunkid"); }, s.name);
    }
}

void CryptoTestCase::test_AES256_CTR_HMAC_SHA256() {
    const std::string data = foo30();
    // The MAC key comes first, then the encryption key. Both are strings, so swapping them would
    // still compile, but the known answers would no longer match.
    AES256_CTR_HMAC_SHA256 cs(mac_key(), enc_key(), 0, 1, 1);
    std::string env = cs.encrypt(data, "B");
    // Header, 32 bytes of MAC, 8 bytes of IV and 30 of ciphertext: 71 in all, with the MAC at 1,
    // the IV at 33 and the ciphertext at 41.
    assert_equal(env.size(), size_t{1 + 32 + 8 + 30});
    assert_equal(part(env, 0, 1), std::string_view("B"));
    assert_equal(part(env, 1, 33), std::string_view(unhex(CTR_MAC_HEADER_B)));
    assert_equal(part(env, 33, 41), std::string_view(std::string(8, '\0')));
    assert_equal(part(env, 41), std::string_view(unhex(CTR_CIPHERTEXT)));
    assert_equal(cs.next_iv(), uint64_t{2});  // two 16-byte blocks

    // Relies on the constructor's defaults, which must fit the one-byte header used above.
    AES256_CTR_HMAC_SHA256 fresh(mac_key(), enc_key());
    assert_equal(fresh.decrypt(env), data);
    assert_equal(fresh.next_iv(), uint64_t{2});

    std::string bad = env;
    // The first ciphertext byte is c6 in the known answer, so writing zero does change it.
    bad[41] = '\0';
    AES256_CTR_HMAC_SHA256 other(mac_key(), enc_key());
    assert_raises<IntegrityError>([&] { other.decrypt(bad); });
}

void CryptoTestCase::test_AES256_CTR_HMAC_SHA256_aad() {
    const std::string data = foo30();
    AES256_CTR_HMAC_SHA256 cs(mac_key(), enc_key(), 0, 3, 1);
    std::string env = cs.encrypt(data, "\x12\x34\x56");
    assert_equal(env.size(), size_t{3 + 32 + 8 + 30});
    assert_equal(part(env, 0, 3), std::string_view("\x12\x34\x56"));
    assert_equal(part(env, 3, 35), std::string_view(unhex(CTR_MAC_HEADER_123456)));
    // Same keys, IV and plaintext as in the case before: the header changes the MAC but, as
    // checked below, not the ciphertext.
    assert_not_equal(part(env, 3, 35), std::string_view(unhex(CTR_MAC_HEADER_B)));
    assert_equal(part(env, 35, 43), std::string_view(std::string(8, '\0')));
    assert_equal(part(env, 43), std::string_view(unhex(CTR_CIPHERTEXT)));
    assert_equal(cs.next_iv(), uint64_t{2});

    // The layout has to be given here, because the header is three bytes long.
    AES256_CTR_HMAC_SHA256 fresh(mac_key(), enc_key(), 0, 3, 1);
    assert_equal(fresh.decrypt(env), data);
    assert_equal(fresh.next_iv(), uint64_t{2});

    std::string bad = env;
    // Changes 34 to 0 in the header, the first byte that is authenticated with an aad_offset of 1.
    // The ciphertext stays intact, so the refusal comes from the header alone.
    bad[1] = '\0';
    AES256_CTR_HMAC_SHA256 other(mac_key(), enc_key(), 0, 3, 1);
    assert_raises<IntegrityError>([&] { other.decrypt(bad); });
}

void CryptoTestCase::test_UNENCRYPTED() {
    UNENCRYPTED cs(6);
    std::string env = cs.encrypt("data", "header");
    // Nothing is put between header and data, neither tag nor IV; decrypt() drops the first 6
    // bytes.
    assert_equal(env, std::string("headerdata"));
    assert_equal(UNENCRYPTED(6).decrypt(env), std::string("data"));
}

// The length 4 is needed, as the literal would otherwise count as empty. The last byte is the
// lowest: read the other way round, the result would be 16777216.
void CryptoTestCase::test_bytes_to_int() { assert_equal(bytes_to_int(std::string("\0\0\0\1", 4)), uint32_t{1}); }

void CryptoTestCase::test_bytes_to_long() {
    // Eight bytes, highest first, checked in both directions.
    const std::string one(std::string(7, '\0') + '\1');
    assert_equal(bytes_to_long(one), uint64_t{1});
    assert_equal(long_to_bytes(1), one);
}

TestGroup crypto_test_case() {
    using C = CryptoTestCase;
    // A new case has to be entered here to become part of the group.
    return make_group<C>("CryptoTestCase", {
                                               {"test_AE", &C::test_AE},
                                               {"test_AEAD", &C::test_AEAD},
                                               {"test_AEAD_with_more_AAD", &C::test_AEAD_with_more_AAD},
                                               {"test_AES256_CTR_HMAC_SHA256", &C::test_AES256_CTR_HMAC_SHA256},
                                               {"test_AES256_CTR_HMAC_SHA256_aad",
                                                &C::test_AES256_CTR_HMAC_SHA256_aad},
                                               {"test_UNENCRYPTED", &C::test_UNENCRYPTED},
                                               {"test_bytes_to_int", &C::test_bytes_to_int},
                                               {"test_bytes_to_long", &C::test_bytes_to_long},
                                           });
}

}  // namespace vesk::testsuite
