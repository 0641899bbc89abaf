/*
 * Checks the keys that turn chunks into envelopes: how a kind is chosen, what its material looks
 * like, which bytes it writes and which ones it accepts. A KeyBase gets its kind first, then its
 * key material, then its ciphers; encrypt, decrypt and the session calls depend on that order,
 * while type checks and kind comparisons work on a bare key. The fixed_key helper gives repeatable
 * output for known answers, and random_key gives fresh material for behaviour tests. The older
 * AES-CTR kinds are read but not written, so their envelopes come from the support helpers. The
 * last tests lead from an encryption name or a stored manifest back to a kind.
 */
#include "vesk/crypto/key.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/bytes.h"
#include "support/older_envelopes.h"
#include "support/outcome.h"
#include "vesk/constants.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/repoobj.h"

using namespace vesk;
namespace kk = vesk::key_kinds;

using vesk::testsupport::aes_ctr_envelope;
using vesk::testsupport::envelope_of;
using vesk::testsupport::hex;
using vesk::testsupport::error_of;
using vesk::testsupport::unhex;

namespace {

// Byte i is (i * mul + add) modulo 256. ID is therefore 00 to 1f and SESSION is 64 to 7b in hex,
// which makes both easy to spot in the envelopes below.
std::string pattern(size_t n, int mul, int add) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * mul + add) & 255);
    return s;
}

const std::string D = "The quick brown fox jumps over the lazy dog";
const std::string ID = pattern(32, 1, 0);
const std::string SESSION = pattern(24, 1, 100);

// Fixed key material of the known answers: HMAC families and BLAKE2b families.
std::unique_ptr<KeyBase> fixed_key(const KeyKind& kind) {
    auto key = std::make_unique<KeyBase>(kind);
    // The plaintext kind has no key material to load, but its ciphers still need to be set up
    // before use.
    if (kind.is_plaintext()) {
        key->init_ciphers();
        return key;
    }
    // The sizes must fit the family: BLAKE2b kinds take a 160-byte crypt key and a 128-byte id
    // key, each ending in 64 zero bytes, and the others take 64 and 32 bytes. The seed is negative
    // in one family, so both signs are used.
    if (kind.id_hash == IdHashFamily::BLAKE2B)
        key->init_from_given_data(pattern(96, 5, 2) + std::string(64, '\0'), pattern(64, 13, 9) + std::string(64, '\0'),
                                  -12345);
    else
        key->init_from_given_data(pattern(64, 7, 1), pattern(32, 11, 3), 12345);
    // AEAD kinds would otherwise start a session with an id of their own, and their envelopes
    // would differ on each run. The fixed session id makes the known answers possible.
    if (kind.is_aead())
        key->init_ciphers_with_session(SESSION);
    else
        key->init_ciphers();
    return key;
}

std::unique_ptr<KeyBase> random_key(const KeyKind& kind) {
    auto key = std::make_unique<KeyBase>(kind);
    // The material has to exist before init_ciphers, which builds the ciphers from it. The
    // plaintext kind passes through here too and ends up with empty keys.
    key->init_from_random_data();
    key->init_ciphers();
    return key;
}

// Expected results in hex for one kind. An AEAD envelope starts with the type byte, a zero byte
// and a 6-byte IV, followed by the 24-byte session id, the 16-byte tag and the ciphertext. An
// AES-CTR envelope has the type byte, a 32-byte MAC, an 8-byte IV and the ciphertext.
struct Kat {
    const char* kind;
    const char* id_hash;
    // The AEAD IV goes from 0 to 1 because it counts messages. The AES-CTR IV goes from 0 to 3
    // because it counts 16-byte blocks, and the 43 bytes of D need three. Kinds that do not
    // encrypt list one envelope, as theirs do not change from message to message.
    std::vector<const char*> envelopes;  // the first two messages of a fresh key
    const char* derived16;               // derive_key(salt, domain, 16)
    const char* derived_id32;            // derive_key(salt, domain, 32, from_id_key)
};

// Computed once with an independent implementation (Python's hashlib, hmac
// and the cryptography package) from the material of fixed_key.
const Kat KATS[] = {
    {"PlaintextKey", "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", {"0254686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67"}, "a33986c806a18044c2dd155a219e2b28", "a33986c806a18044c2dd155a219e2b28b7b7116d24518bf0fdab852316480d51"},
    {"AuthenticatedKey", "73867394a349aeba21f15250908645ebd9ba96589100f5047ddaa607c54c7542", {"0754686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67"}, "8b6e16fa9e0eee9a93679206dfa54768", "a216d8fb02d15988bb65fd4bf9cd4535df9526996d3d9a0efd035a5081102ede"},
    {"Blake2AuthenticatedKey", "d98e488af47c100fd86051e8670383070f978334da2aff82dc7f8d3d76436564", {"0654686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67"}, "7da05499ead69f7870186f593126b1f8", "cf91bfd0eee0d5077af4a48ef6f1f50d67e9913181e6669d9b538bd44b60b9da"},
    {"AESOCBKeyfileKey", "73867394a349aeba21f15250908645ebd9ba96589100f5047ddaa607c54c7542", {"10000000000000006465666768696a6b6c6d6e6f707172737475767778797a7bc5d3220427dec345f7b3e69e9cf32e093ed4c00d6172a7a81931bc20e2a9e77ad961ab2a703ce0bd4122d907b04fd6ff6c115f9f6051063796321a", "10000000000000016465666768696a6b6c6d6e6f707172737475767778797a7b8d2cce142638036afeb7f3c397cad634f7056e2215192dd44c8af726efc20e7514be42f7da65f7636ffd4f579b3ad16b213ab9df55eb63cbe2b712"}, "8b6e16fa9e0eee9a93679206dfa54768", "a216d8fb02d15988bb65fd4bf9cd4535df9526996d3d9a0efd035a5081102ede"},
    {"AESOCBRepoKey", "73867394a349aeba21f15250908645ebd9ba96589100f5047ddaa607c54c7542", {"11000000000000006465666768696a6b6c6d6e6f707172737475767778797a7bb828d129c0fe6f7b619e5a7bec663f133ed4c00d6172a7a81931bc20e2a9e77ad961ab2a703ce0bd4122d907b04fd6ff6c115f9f6051063796321a", "11000000000000016465666768696a6b6c6d6e6f707172737475767778797a7b6c0b5a2a8488e1486a8c2af3dad56ce1f7056e2215192dd44c8af726efc20e7514be42f7da65f7636ffd4f579b3ad16b213ab9df55eb63cbe2b712"}, "8b6e16fa9e0eee9a93679206dfa54768", "a216d8fb02d15988bb65fd4bf9cd4535df9526996d3d9a0efd035a5081102ede"},
    {"CHPOKeyfileKey", "73867394a349aeba21f15250908645ebd9ba96589100f5047ddaa607c54c7542", {"20000000000000006465666768696a6b6c6d6e6f707172737475767778797a7b7d4f7b469a7bcd002c2bb4fae383c9264d44cfa0d46b1b4f68cab516cc6088d5f6cc5c39a1398d5dd71002ef57657ae88b45059e45a8ef72a51f51", "20000000000000016465666768696a6b6c6d6e6f707172737475767778797a7bce0a356e57e2bd15416d31c558a2ba1abbdd287c6ff5724e13a5661ffaf8472fcef6341f2709da9d09efcfae0150e652dd61aeed9fc4551ceca46d"}, "8b6e16fa9e0eee9a93679206dfa54768", "a216d8fb02d15988bb65fd4bf9cd4535df9526996d3d9a0efd035a5081102ede"},
    {"CHPORepoKey", "73867394a349aeba21f15250908645ebd9ba96589100f5047ddaa607c54c7542", {"21000000000000006465666768696a6b6c6d6e6f707172737475767778797a7bb52274051cdedcc46840d587f1d823064d44cfa0d46b1b4f68cab516cc6088d5f6cc5c39a1398d5dd71002ef57657ae88b45059e45a8ef72a51f51", "21000000000000016465666768696a6b6c6d6e6f707172737475767778797a7b2c9380d25717664ba8736c9d2b3957d1bbdd287c6ff5724e13a5661ffaf8472fcef6341f2709da9d09efcfae0150e652dd61aeed9fc4551ceca46d"}, "8b6e16fa9e0eee9a93679206dfa54768", "a216d8fb02d15988bb65fd4bf9cd4535df9526996d3d9a0efd035a5081102ede"},
    {"Blake2AESOCBKeyfileKey", "d98e488af47c100fd86051e8670383070f978334da2aff82dc7f8d3d76436564", {"30000000000000006465666768696a6b6c6d6e6f707172737475767778797a7b072997841442f81778000ae3d0a36eb2cb8f05da4b3a51082df9623c1be0d4685b704d37bd4050142c7dddc09ee5bfd26f0f4c310d529d31bbac3f", "30000000000000016465666768696a6b6c6d6e6f707172737475767778797a7bd8cb55047a72a643d509bb804e33d77ff5f792b262004f46e0825d47e0662d18562ef771859d444400626d6e355867114f3fa9cc9b4f01abf11063"}, "7da05499ead69f7870186f593126b1f8", "cf91bfd0eee0d5077af4a48ef6f1f50d67e9913181e6669d9b538bd44b60b9da"},
    {"Blake2AESOCBRepoKey", "d98e488af47c100fd86051e8670383070f978334da2aff82dc7f8d3d76436564", {"31000000000000006465666768696a6b6c6d6e6f707172737475767778797a7b1f95adfb2f349fcb6c874b270daac495cb8f05da4b3a51082df9623c1be0d4685b704d37bd4050142c7dddc09ee5bfd26f0f4c310d529d31bbac3f", "31000000000000016465666768696a6b6c6d6e6f707172737475767778797a7b83192b1b112cca0558973f241ec40f4af5f792b262004f46e0825d47e0662d18562ef771859d444400626d6e355867114f3fa9cc9b4f01abf11063"}, "7da05499ead69f7870186f593126b1f8", "cf91bfd0eee0d5077af4a48ef6f1f50d67e9913181e6669d9b538bd44b60b9da"},
    {"Blake2CHPOKeyfileKey", "d98e488af47c100fd86051e8670383070f978334da2aff82dc7f8d3d76436564", {"40000000000000006465666768696a6b6c6d6e6f707172737475767778797a7b4917512c86b014ce9d44af71c9f9afe87f12c0a1593e5c0b8d9fa3997baebacebfa8d1e417977a46ab5cbd895f376f54a2c3c0034f89c2fa006a1f", "40000000000000016465666768696a6b6c6d6e6f707172737475767778797a7b83e39e7d137447645d367e599c2569163173bddd6a161d1f8af7c89d456d67fc307226381f1fd74e15d4eab4c1326ef19849e7a6d14ac0e1ee7df8"}, "7da05499ead69f7870186f593126b1f8", "cf91bfd0eee0d5077af4a48ef6f1f50d67e9913181e6669d9b538bd44b60b9da"},
    {"Blake2CHPORepoKey", "d98e488af47c100fd86051e8670383070f978334da2aff82dc7f8d3d76436564", {"41000000000000006465666768696a6b6c6d6e6f707172737475767778797a7bb0e6e4b72c0078a1d13a1aaab05fc0a67f12c0a1593e5c0b8d9fa3997baebacebfa8d1e417977a46ab5cbd895f376f54a2c3c0034f89c2fa006a1f", "41000000000000016465666768696a6b6c6d6e6f707172737475767778797a7bad0a459efd519b336ab4900d59b412bc3173bddd6a161d1f8af7c89d456d67fc307226381f1fd74e15d4eab4c1326ef19849e7a6d14ac0e1ee7df8"}, "7da05499ead69f7870186f593126b1f8", "cf91bfd0eee0d5077af4a48ef6f1f50d67e9913181e6669d9b538bd44b60b9da"},
    {"KeyfileKey", "73867394a349aeba21f15250908645ebd9ba96589100f5047ddaa607c54c7542", {"00694f70a6593deaee7861f46b12677b1c47c86104f5a8563204a07cab898c4d4a0000000000000000a04ca9630a915662d6efd7de90db70cb04d06c021728805d94c4ed1b1cc2a318ea748449bf1bbd37207a78", "0031bba59bf2bd33d436ea550f8620331102e328ad83a7d32b1f5fd6772e78935100000000000000034854e2cf645cd4eeb36dbbf18553a61e5c1ee996a615121a93020443f2385b9759b15a95eb095c29e6f225"}, "8b6e16fa9e0eee9a93679206dfa54768", "a216d8fb02d15988bb65fd4bf9cd4535df9526996d3d9a0efd035a5081102ede"},
    {"RepoKey", "73867394a349aeba21f15250908645ebd9ba96589100f5047ddaa607c54c7542", {"03694f70a6593deaee7861f46b12677b1c47c86104f5a8563204a07cab898c4d4a0000000000000000a04ca9630a915662d6efd7de90db70cb04d06c021728805d94c4ed1b1cc2a318ea748449bf1bbd37207a78", "0331bba59bf2bd33d436ea550f8620331102e328ad83a7d32b1f5fd6772e78935100000000000000034854e2cf645cd4eeb36dbbf18553a61e5c1ee996a615121a93020443f2385b9759b15a95eb095c29e6f225"}, "8b6e16fa9e0eee9a93679206dfa54768", "a216d8fb02d15988bb65fd4bf9cd4535df9526996d3d9a0efd035a5081102ede"},
    {"Blake2KeyfileKey", "d98e488af47c100fd86051e8670383070f978334da2aff82dc7f8d3d76436564", {"04e64836dcf8fa66abcd37cef618439e66c2a985d3cf8c906ea9a0ab78548e835b0000000000000000858fa5f7ab8fb03ce98c4d5c13dcaca5167fd003c7573c0b410f260bab8568a94bea33260f4f031164f7d0", "04a5910461b85b73086cbcfbfc551b7750f7c9fda15fea3cce6c3f2211b405916900000000000000037a90a7eafd0d3d8a3ba091df0c03642a99858186e0d8c61fcb5d72c9e312218c1a0af1ee5f5e9ec7b7748c"}, "7da05499ead69f7870186f593126b1f8", "cf91bfd0eee0d5077af4a48ef6f1f50d67e9913181e6669d9b538bd44b60b9da"},
    {"Blake2RepoKey", "d98e488af47c100fd86051e8670383070f978334da2aff82dc7f8d3d76436564", {"05e64836dcf8fa66abcd37cef618439e66c2a985d3cf8c906ea9a0ab78548e835b0000000000000000858fa5f7ab8fb03ce98c4d5c13dcaca5167fd003c7573c0b410f260bab8568a94bea33260f4f031164f7d0", "05a5910461b85b73086cbcfbfc551b7750f7c9fda15fea3cce6c3f2211b405916900000000000000037a90a7eafd0d3d8a3ba091df0c03642a99858186e0d8c61fcb5d72c9e312218c1a0af1ee5f5e9ec7b7748c"}, "7da05499ead69f7870186f593126b1f8", "cf91bfd0eee0d5077af4a48ef6f1f50d67e9913181e6669d9b538bd44b60b9da"},
};

}  // namespace

TEST(KeyKinds, TableAndNames) {
    // These are the names a user can pick for a new repository. The four AES-CTR kinds are left
    // out, which is why CreatorAndFactory sees "repokey" refused.
    EXPECT_EQ(key_argument_names(),
              (std::vector<std::string>{"none", "authenticated", "authenticated-blake2", "keyfile-aes-ocb",
                                        "repokey-aes-ocb", "keyfile-chacha20-poly1305", "repokey-chacha20-poly1305",
                                        "keyfile-blake2-aes-ocb", "repokey-blake2-aes-ocb",
                                        "keyfile-blake2-chacha20-poly1305", "repokey-blake2-chacha20-poly1305"}));
    // Overhead is what an envelope adds to its payload: 1 byte for the type alone, 1 + 1 + 6 + 24
    // + 16 = 48 for AEAD, and 1 + 32 + 8 = 41 for AES-CTR. The acceptable set holds the types of
    // both twins, so moving a key between file and repository leaves old chunks readable.
    struct Row {
        const KeyKind& kind;
        uint8_t type;
        std::string_view name, storage;
        std::set<int> acceptable;
        size_t overhead;
        bool encrypted;
    } rows[] = {
        {kk::PlaintextKey, 2, "plaintext", "no_storage", {2}, 1, false},
        {kk::AuthenticatedKey, 7, "authenticated", "repository", {7}, 1, false},
        {kk::Blake2AuthenticatedKey, 6, "authenticated BLAKE2b", "repository", {6}, 1, false},
        {kk::AESOCBKeyfileKey, 16, "key file AES-OCB", "keyfile", {16, 17}, 48, true},
        {kk::AESOCBRepoKey, 17, "repokey AES-OCB", "repository", {16, 17}, 48, true},
        {kk::CHPOKeyfileKey, 32, "key file ChaCha20-Poly1305", "keyfile", {32, 33}, 48, true},
        {kk::CHPORepoKey, 33, "repokey ChaCha20-Poly1305", "repository", {32, 33}, 48, true},
        {kk::Blake2AESOCBKeyfileKey, 48, "key file BLAKE2b AES-OCB", "keyfile", {48, 49}, 48, true},
        {kk::Blake2AESOCBRepoKey, 49, "repokey BLAKE2b AES-OCB", "repository", {48, 49}, 48, true},
        {kk::Blake2CHPOKeyfileKey, 64, "key file BLAKE2b ChaCha20-Poly1305", "keyfile", {64, 65}, 48, true},
        {kk::Blake2CHPORepoKey, 65, "repokey BLAKE2b ChaCha20-Poly1305", "repository", {64, 65}, 48, true},
        {kk::KeyfileKey, 0, "key file", "keyfile", {0, 1, 3}, 41, true},
        {kk::RepoKey, 3, "repokey", "repository", {0, 1, 3}, 41, true},
        {kk::Blake2KeyfileKey, 4, "key file BLAKE2b", "keyfile", {4, 5}, 41, true},
        {kk::Blake2RepoKey, 5, "repokey BLAKE2b", "repository", {4, 5}, 41, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.kind.class_name);
        EXPECT_EQ(r.kind.type, r.type);
        EXPECT_EQ(r.kind.name, r.name);
        EXPECT_EQ(r.kind.storage, r.storage);
        EXPECT_EQ(r.kind.payload_overhead(), r.overhead);
        EXPECT_EQ(KeyBase(r.kind).logically_encrypted, r.encrypted);
        // Every possible type byte is tried, so a kind that accepts one type too many fails here
        // as surely as one that accepts too few.
        for (int t = 0; t < 256; ++t) EXPECT_EQ(r.kind.accepts(static_cast<uint8_t>(t)), r.acceptable.count(t) == 1) << t;
        // The addresses are compared: a lookup must return the shared table entry itself, not an
        // equal copy.
        EXPECT_EQ(key_kind_by_type(r.type), &r.kind);
        EXPECT_EQ(key_kind_by_class(r.kind.class_name), &r.kind);
    }
}

TEST(KeyBase, KnownAnswers) {
    for (const auto& kat : KATS) {
        SCOPED_TRACE(kat.kind);
        const KeyKind& kind = *key_kind_by_class(kat.kind);
        auto key = fixed_key(kind);
        EXPECT_EQ(hex(key->id_hash(D)), kat.id_hash);
        // Kinds of one hash family share their derived values in the table, because fixed_key
        // gives them the same material and the cipher plays no part in derive_key.
        EXPECT_EQ(hex(key->derive_key("salt", "domain", 16).view()), kat.derived16);
        EXPECT_EQ(hex(key->derive_key("salt", "domain", 32, true).view()), kat.derived_id32);
        // A fresh key writes exactly the known envelopes, message after message
        // (the older AES-CTR modes as the older writer did; this one reads them).
        for (const char* env : kat.envelopes) EXPECT_EQ(hex(envelope_of(*key, ID, D)), env);
        // And a key of the same material in another session (or at another IV)
        // opens them.
        auto reader = fixed_key(kind);
        // Calling init_ciphers again replaces the fixed session with a new one, so the reader has
        // to take the session id from the envelope instead of relying on its own.
        if (kind.is_aead()) reader->init_ciphers();
        for (const char* env : kat.envelopes) EXPECT_EQ(reader->decrypt(ID, unhex(env)), D);
    }
}

TEST(KeyBase, EnvelopeTamperingNamesTheChunk) {
    const std::string want_prefix = "Data integrity error: Chunk " + hex(ID) + ": ";
    for (const KeyKind* kind : {&kk::AESOCBRepoKey, &kk::CHPOKeyfileKey, &kk::Blake2CHPORepoKey, &kk::RepoKey,
                                &kk::Blake2KeyfileKey}) {
        SCOPED_TRACE(kind->class_name);
        auto key = random_key(*kind);
        std::string env = envelope_of(*key, ID, D);
        struct Case {
            const char* what;
            size_t offset;  // SIZE_MAX: decrypt under another id
        };
        // The offsets fall into different fields in the two layouts. With AEAD, 1 is the zero
        // byte, 5 the IV, 20 the session id, 40 the tag and 48 the first ciphertext byte. With
        // AES-CTR, 1, 5 and 20 are in the MAC, 40 is in the IV and 48 is in the ciphertext. Byte 0
        // is left alone because a wrong type fails earlier, with another message.
        std::vector<Case> cases = {{"reserved or MAC byte", 1},   {"IV or MAC byte", 5},
                                   {"session id or IV", 20},      {"tag or MAC", 40},
                                   {"first ciphertext byte", 48}, {"last ciphertext byte", env.size() - 1},
                                   {"other id", SIZE_MAX}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::string t = env;
            std::string id = ID;
            if (c.offset == SIZE_MAX)
                id[0] ^= 1;
            else
                t[c.offset] ^= 0x10;
            // The changed id is passed in and is also the one the message must name, so the error
            // points to the chunk that was asked for.
            std::string msg = error_of([&] { key->decrypt(id, t); });
            if (c.offset == SIZE_MAX && kind->is_aes_ctr()) {
                // The older AES-CTR envelopes are not bound to an id.
                EXPECT_EQ(msg, "no error");
                continue;
            }
            // Just the start of the message is compared, as the reason in brackets depends on the
            // cipher.
            std::string expect = "Data integrity error: Chunk " + hex(id) + ": Could not decrypt [";
            EXPECT_EQ(msg.substr(0, expect.size()), expect) << msg;
        }
        EXPECT_EQ(key->decrypt(ID, env), D) << "a failed decryption changes nothing";
        // Empty or truncated envelopes are integrity errors, not crashes.
        EXPECT_EQ(error_of([&] { key->decrypt(ID, ""); }), want_prefix + "Invalid encryption envelope");
        EXPECT_EQ(error_of([&] { key->decrypt(ID, env.substr(0, 10)); }),
                  want_prefix + "Could not decrypt [Envelope too short]");
    }
}

TEST(KeyBase, AcceptedEnvelopeTypes) {
    struct Case {
        const KeyKind& kind;
        uint8_t type;
        bool ok;
    } cases[] = {
        {kk::KeyfileKey, 0, true},      {kk::KeyfileKey, 1, true},      {kk::KeyfileKey, 3, true},
        {kk::KeyfileKey, 4, false},     {kk::AESOCBRepoKey, 16, true},  {kk::AESOCBRepoKey, 17, true},
        {kk::AESOCBRepoKey, 32, false}, {kk::PlaintextKey, 7, false},   {kk::AuthenticatedKey, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind.class_name) + " " + std::to_string(c.type));
        // The key gets no material here: assert_type looks at the kind alone and can run before
        // any ciphers exist.
        KeyBase key(c.kind);
        std::string msg = error_of([&] { key.assert_type(c.type, ID); });
        EXPECT_EQ(msg, c.ok ? "no error" : "Data integrity error: Chunk " + hex(ID) + ": Invalid encryption envelope");
    }
    KeyBase key(kk::AESOCBRepoKey);
    // Without an id the message still has to say something useful, so it uses "(unknown)".
    EXPECT_EQ(error_of([&] { key.assert_type(32); }), "Data integrity error: Chunk (unknown): Invalid encryption envelope");
    // A key reads the envelopes of its twin (key file and repository key).
    auto repo = fixed_key(kk::CHPORepoKey);
    auto file = fixed_key(kk::CHPOKeyfileKey);
    // The known answers show that twins with the same material produce the same ciphertext but
    // different tags, so the type byte is authenticated. The reader must therefore check the
    // header as stored, with type 33, and not put in its own type 32.
    EXPECT_EQ(file->decrypt(ID, repo->encrypt(ID, D)), D);
}

TEST(KeyBase, PlainEnvelopes) {
    for (const KeyKind* kind : {&kk::PlaintextKey, &kk::AuthenticatedKey, &kk::Blake2AuthenticatedKey}) {
        auto key = random_key(*kind);
        std::string env = key->encrypt(ID, D);
        EXPECT_EQ(env, std::string(1, static_cast<char>(kind->type)) + D);
        // The plaintext is a view into the envelope; nothing is authenticated.
        std::string buf;
        // The view starts one byte after the type and points into env, so env has to outlive it;
        // buf is not needed for these kinds.
        std::string_view v = key->decrypt_view(ID, env, buf);
        EXPECT_EQ(v, D);
        EXPECT_EQ(v.data(), env.data() + 1);
        // The id is not compared during decryption, so a wrong one goes unnoticed here. Matching
        // content to its id is the task of assert_id.
        EXPECT_EQ(key->decrypt("other id", env), D);
        // A type byte alone is a valid envelope with an empty payload, unlike an empty envelope,
        // which is an error.
        EXPECT_EQ(key->decrypt(ID, env.substr(0, 1)), "");
    }
}

TEST(KeyBase, AeadSessions) {
    auto a = random_key(kk::AESOCBRepoKey);
    auto b = std::make_unique<KeyBase>(kk::AESOCBRepoKey);
    // The second key has the same material but starts a session of its own, as another process
    // opening the same repository would.
    b->init_from_given_data(a->crypt_key(), a->id_key(), a->chunk_seed());
    b->init_ciphers();
    ASSERT_EQ(a->sessionid().size(), 24u);
    EXPECT_NE(a->sessionid(), b->sessionid());
    // The two variables are initialised from left to right, so e0 gets IV 0 and e1 gets IV 1.
    std::string e0 = a->encrypt(ID, D), e1 = a->encrypt(ID, D);
    // Hex 11 is type 17, the next byte is zero, and the last six bytes are the IV with its highest
    // byte first.
    EXPECT_EQ(hex(e0.substr(0, 8)), "1100000000000000");
    EXPECT_EQ(hex(e1.substr(0, 8)), "1100000000000001");
    EXPECT_EQ(e0.substr(8, 24), a->sessionid());
    // Envelopes of one session open in another, in any order.
    EXPECT_EQ(b->decrypt(ID, e1), D);
    // The older envelope opens after the newer one, and e1 opens again further down: reading
    // tracks neither order nor repeats.
    EXPECT_EQ(b->decrypt(ID, e0), D);
    // Having read foreign envelopes, the key still encrypts and decrypts in its own session, so
    // the session key used for reading must not replace the one used for writing.
    EXPECT_EQ(b->decrypt(ID, b->encrypt(ID, "x")), "x");
    EXPECT_EQ(b->decrypt(ID, e1), D);

    // The last IV of a session is 2^48 - 1; beyond it nothing is written.
    auto* suite = dynamic_cast<low_level::AeadSuite*>(a->cipher());
    ASSERT_NE(suite, nullptr);
    // Setting the counter directly reaches the limit without 2^48 encryptions. MAX_IV itself may
    // still be used once.
    suite->set_iv(MAX_IV);
    std::string last = a->encrypt(ID, D);
    EXPECT_EQ(hex(last.substr(2, 6)), "ffffffffffff");
    EXPECT_EQ(b->decrypt(ID, last), D);
    EXPECT_EQ(error_of([&] { a->encrypt(ID, D); }), "Data integrity error: IV overflow, should never happen.");
    // The second attempt shows that the counter stays past the limit. If a failed call let it wrap
    // to 0, the next message would reuse an IV with the same session key.
    EXPECT_EQ(error_of([&] { a->encrypt(ID, D); }), "Data integrity error: IV overflow, should never happen.");
}

TEST(KeyBase, SiblingKeyContinuesTheSession) {
    // Moving a key between key file and repository keeps session and IVs.
    auto repo = random_key(kk::AESOCBRepoKey);
    std::string e0 = repo->encrypt(ID, D);
    KeyBase file(kk::AESOCBKeyfileKey);
    // Both keys use the same session key after this, so they must also share the counter. With two
    // separate counters, each key would write IV 1 and one nonce would encrypt two messages.
    file.take_over(*repo);
    EXPECT_EQ(file.crypt_key(), repo->crypt_key());
    EXPECT_EQ(file.sessionid(), repo->sessionid());
    std::string e1 = file.encrypt(ID, D);
    // The type byte is already that of the new kind, hex 10, while the IV goes on from the message
    // the old key wrote.
    EXPECT_EQ(hex(e1.substr(0, 8)), "1000000000000001");
    EXPECT_EQ(e1.substr(8, 24), repo->sessionid());
    EXPECT_EQ(file.decrypt(ID, e0), D);
    // The old key still works and takes IV 2, because the new one has just used IV 1.
    EXPECT_EQ(hex(repo->encrypt(ID, D).substr(2, 6)), "000000000002") << "one counter for both";
}

TEST(KeyBase, ConcurrentEncryptionNeverRepeatsAnIv) {
    auto key = random_key(kk::CHPORepoKey);
    const int threads = 4, each = 100;
    // The outer vector has its full size before the threads start, and each thread appends to its
    // own inner vector, so the results need no lock. The encrypt calls on the one key are what is
    // being raced.
    std::vector<std::vector<std::string>> out(threads);
    std::vector<std::thread> pool;
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) out[t].push_back(key->encrypt(ID, D + std::to_string(i)));
        });
    // The results are read after every thread has finished; reading earlier would race with the
    // push_back calls.
    for (auto& th : pool) th.join();
    std::set<std::string> ivs;
    for (const auto& v : out)
        for (const auto& env : v) {
            ivs.insert(env.substr(2, 6));
            EXPECT_EQ(key->decrypt(ID, env).substr(0, D.size()), D);
        }
    // A set drops duplicates, so its size reaches 400 only if no IV was used twice.
    EXPECT_EQ(ivs.size(), size_t(threads * each));
}

TEST(KeyBase, AesCtrIvContinuesAfterTheManifest) {
    auto writer = fixed_key(kk::RepoKey);
    auto* suite = dynamic_cast<low_level::AesCtrSuite*>(writer->cipher());
    ASSERT_NE(suite, nullptr);
    // Starting at 5 shows that the reader takes the IV from the manifest and does not simply begin
    // at 0.
    suite->set_iv(5);
    // The envelope is 1 + 32 + 8 + 100 = 141 bytes long, which makes nine blocks when rounded up.
    std::string manifest = aes_ctr_envelope(*writer, manifest_id(), std::string(100, 'm'));
    auto reader = std::make_unique<KeyBase>(kk::RepoKey);
    reader->init_from_given_data(writer->crypt_key(), writer->id_key(), 0);
    reader->init_ciphers(manifest);
    // The stored IV plus the blocks of the whole envelope (141 bytes: 9 blocks).
    auto* rs = dynamic_cast<low_level::AesCtrSuite*>(reader->cipher());
    // The payload alone took seven blocks, IVs 5 to 11, so continuing at 14 leaves a small gap and
    // cannot overlap them.
    EXPECT_EQ(rs->next_iv(), 5u + 9u);
    // Reading an older envelope never moves the IV backwards.
    EXPECT_EQ(reader->decrypt(manifest_id(), manifest), std::string(100, 'm'));
    EXPECT_EQ(rs->next_iv(), 14u);
    // A manifest of another mode is refused.
    auto other = std::make_unique<KeyBase>(kk::RepoKey);
    other->init_from_given_data(writer->crypt_key(), writer->id_key(), 0);
    // Hex 10 is the type of an AEAD kind, so the bytes after it have no AES-CTR IV at the expected
    // place.
    EXPECT_THROW(other->init_ciphers(std::string(1, '\x10') + std::string(60, 'x')), IntegrityError);
    // An empty manifest is refused, unlike a call without an argument, which sets up ciphers for a
    // key that has no manifest yet.
    EXPECT_THROW(other->init_ciphers(std::string()), IntegrityError);
}

// The older AES-CTR modes read old repositories and encrypt nothing new:
// their counter continues from the stored manifest, so a second writer, or a
// run after a crash, would use keystream again. Reading goes on.
TEST(KeyBase, AesCtrKeysRefuseToEncrypt) {
    for (const KeyKind& k : legacy_key_types()) {
        const KeyKind* kind = &k;
        ASSERT_TRUE(kind->is_aes_ctr());
        SCOPED_TRACE(kind->class_name);
        auto key = fixed_key(*kind);
        auto* suite = dynamic_cast<low_level::AesCtrSuite*>(key->cipher());
        ASSERT_NE(suite, nullptr);
        // The helper builds the old envelope from the key's cipher without going through encrypt,
        // which refuses for these kinds. It moves the IV, so the value to compare with is read
        // afterwards.
        const std::string old = aes_ctr_envelope(*key, ID, D);
        const uint64_t iv = suite->next_iv();
        const std::string refused = "Error: The key mode " + std::string(kind->name) +
                                    " (AES-CTR) only reads older repositories: it does not encrypt new objects.";
        EXPECT_EQ(error_of([&] { key->encrypt(ID, D); }), refused);
        // The manifest gets no exception, even though its id is handled specially elsewhere.
        EXPECT_EQ(error_of([&] { key->encrypt(manifest_id(), D); }), refused);
        // The buffer has room for the full envelope, 43 + 41 = 84 bytes of zero, so any byte
        // written before the refusal would show up.
        std::string out(D.size() + key->payload_overhead(), '\0');
        EXPECT_EQ(error_of([&] { key->encrypt_into(ID, D, reinterpret_cast<uint8_t*>(out.data())); }), refused);
        EXPECT_EQ(out, std::string(out.size(), '\0'));
        // The refused calls must not use up IVs either: the check comes before the counter is
        // touched.
        EXPECT_EQ(suite->next_iv(), iv);
        EXPECT_EQ(key->decrypt(ID, old), D);
        RepoObj ro(*key);
        ObjectMeta meta;
        // Formatting a repository object ends in the same refusal, so this route does not get
        // around it.
        EXPECT_EQ(error_of([&] { ro.format(key->id_hash(D), meta, D, ROBJ_FILE_STREAM); }), refused);
    }
}

TEST(KeyBase, AssertId) {
    auto key = random_key(kk::Blake2AESOCBRepoKey);
    std::string id = key->id_hash(D);
    // A matching id returns without throwing, so these calls need no EXPECT: an exception would
    // fail the test.
    key->assert_id(id, D);
    // An empty id skips the check, and so does the manifest's. The manifest has a fixed id, not a
    // hash of its content, so a comparison could not succeed.
    key->assert_id("", "anything");
    key->assert_id(manifest_id(), "anything");
    std::string bad = id;
    // The change is in the last of the 32 bytes, so comparing just a prefix would miss it.
    bad[31] ^= 1;
    EXPECT_EQ(error_of([&] { key->assert_id(bad, D); }),
              "Data integrity error: Chunk " + hex(bad) + ": id verification failed");
    // An id that is one byte short but otherwise right must fail too: the lengths have to agree.
    EXPECT_EQ(error_of([&] { key->assert_id(id.substr(0, 31), D); }),
              "Data integrity error: Chunk " + hex(id.substr(0, 31)) + ": id verification failed");
}

TEST(KeyBase, DerivedKeys) {
    auto key = fixed_key(kk::AESOCBRepoKey);
    // The bytes are copied into a string because view() points into a temporary that is gone after
    // this line.
    std::string k32(key->derive_key("s", "d", 32).view());
    // A shorter key is the start of the longer one for the same salt and domain, so two uses that
    // must be independent need a different salt or domain, not just another length.
    EXPECT_EQ(key->derive_key("s", "d", 16).view(), k32.substr(0, 16));
    // The last argument derives from the id key instead of the crypt key. In the known answers,
    // AuthenticatedKey gives 8b6e... for one and a216... for the other.
    EXPECT_NE(key->derive_key("s", "d", 32, true).view(), k32);
    // One derivation gives at most 32 bytes; asking for 33 throws instead of returning a short
    // key.
    EXPECT_THROW(key->derive_key("s", "d", 33), std::invalid_argument);
    // Session keys differ per cipher suite for the same material.
    auto chpo = std::make_unique<KeyBase>(kk::CHPORepoKey);
    chpo->init_from_given_data(key->crypt_key(), key->id_key(), 0);
    // The material is the same and just the cipher differs, so the suite itself must enter the
    // derivation. Otherwise one key would serve two algorithms.
    EXPECT_NE(chpo->get_session_key(SESSION), key->get_session_key(SESSION));
    // A session id must have its full 24 bytes; a shorter one is refused, not padded.
    EXPECT_THROW(key->get_session_key("short"), std::invalid_argument);
}

TEST(KeyBase, RandomMaterial) {
    // The sizes cover the whole keys, zero tails included. The BLAKE2b kinds have 96 random bytes
    // out of 160 in the crypt key and 64 out of 128 in the id key.
    struct Case {
        const KeyKind& kind;
        size_t crypt, id;
        bool zero_tails;
    } cases[] = {
        {kk::AESOCBRepoKey, 64, 32, false},         {kk::AuthenticatedKey, 64, 32, false},
        {kk::Blake2AESOCBRepoKey, 160, 128, true},  {kk::Blake2AuthenticatedKey, 160, 128, true},
        {kk::Blake2CHPOKeyfileKey, 160, 128, true}, {kk::PlaintextKey, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.class_name);
        auto a = random_key(c.kind), b = random_key(c.kind);
        EXPECT_EQ(a->crypt_key().size(), c.crypt);
        EXPECT_EQ(a->id_key().size(), c.id);
        if (c.zero_tails) {
            EXPECT_EQ(a->crypt_key().substr(96), std::string(64, '\0'));
            EXPECT_EQ(a->id_key().substr(64), std::string(64, '\0'));
        }
        // The plaintext kind has two empty keys, which are equal, so comparing them makes no
        // sense; its chunk seed has to be 0 instead.
        if (c.crypt) {
            EXPECT_NE(a->crypt_key(), b->crypt_key());
            EXPECT_NE(a->id_key(), b->id_key());
        } else {
            EXPECT_EQ(a->chunk_seed(), 0);
        }
    }
    KeyBase key(kk::AESOCBRepoKey);
    // One argument at a time has a wrong size, first a crypt key one byte short, then an id key
    // twice as long as this kind takes, so each check is shown to work alone.
    EXPECT_THROW(key.init_from_given_data(std::string(63, 'c'), std::string(32, 'i'), 0), std::invalid_argument);
    EXPECT_THROW(key.init_from_given_data(std::string(64, 'c'), std::string(64, 'i'), 0), std::invalid_argument);
}

// The question has a direction, from the other key to the new one. RepoKey to AESOCBRepoKey is
// true and the reverse is false, because an AES-CTR kind can be the source but not the target.
// Plaintext matches just itself, and the BLAKE2b kinds do not match the HMAC ones.
TEST(KeyBase, SameIdHashAndChunkerSecret) {
    struct Case {
        const KeyKind& other;
        const KeyKind& key;
        bool same;
    } cases[] = {
        {kk::RepoKey, kk::AESOCBRepoKey, true},
        {kk::AESOCBRepoKey, kk::RepoKey, false},
        {kk::PlaintextKey, kk::AuthenticatedKey, false},
        {kk::PlaintextKey, kk::PlaintextKey, true},
        {kk::AuthenticatedKey, kk::CHPOKeyfileKey, true},
        {kk::KeyfileKey, kk::AuthenticatedKey, true},
        {kk::Blake2RepoKey, kk::Blake2CHPORepoKey, true},
        {kk::Blake2RepoKey, kk::AESOCBRepoKey, false},
        {kk::AESOCBRepoKey, kk::Blake2AESOCBRepoKey, false},
        {kk::Blake2AuthenticatedKey, kk::Blake2AuthenticatedKey, true},
        {kk::Blake2CHPORepoKey, kk::Blake2RepoKey, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.other.class_name) + " -> " + std::string(c.key.class_name));
        EXPECT_EQ(uses_same_id_hash(KeyBase(c.other), KeyBase(c.key)), c.same);
    }
    auto a = fixed_key(kk::AESOCBRepoKey);
    auto b = fixed_key(kk::CHPORepoKey);
    auto c = random_key(kk::CHPORepoKey);
    // The kinds differ, but fixed_key gives both the seed 12345, and the seed is what counts here.
    EXPECT_TRUE(uses_same_chunker_secret(*a, *b));
    // A random seed could equal the fixed one by chance, so the expected value is computed instead
    // of being written as false.
    EXPECT_EQ(uses_same_chunker_secret(*a, *c), a->chunk_seed() == c->chunk_seed());
}

TEST(KeyBase, IdentifyKey) {
    // Type 1 has no row of its own in the kinds table, yet old data carries it, so it is mapped to
    // RepoKey.
    EXPECT_EQ(&identify_key("\x01rest"), &kk::RepoKey);
    for (const auto& k : KEY_KINDS) EXPECT_EQ(&identify_key(std::string(1, static_cast<char>(k.type)) + "x"), &k);
    EXPECT_EQ(error_of([] { identify_key("\x08"); }),
              "Unsupported payload type 8. A newer version is required to access this repository.");
    try {
        // As a signed char this byte is negative; it must still end as an unsupported type and not
        // as a wrong table lookup.
        identify_key("\xff");
        FAIL();
    } catch (const UnsupportedPayloadError& e) {
        EXPECT_EQ(e.exit_code(), 48);
    }
    // Without a first byte there is no type to report, so this counts as damage and not as an
    // unsupported type.
    EXPECT_THROW(identify_key(""), IntegrityError);
}

namespace {
// Stands in for real key storage: it writes down each request and answers with a new random key of
// the wanted kind. The tests can then check both the kind that comes back and how the storage was
// asked.
struct FakeStorage : KeyStorage {
    std::vector<std::string> calls;
    std::unique_ptr<KeyBase> create(const KeyKind& kind, const KeyBase* other) override {
        calls.push_back(std::string("create ") + std::string(kind.class_name) + (other ? " from other" : ""));
        return random_key(kind);
    }
    std::unique_ptr<KeyBase> detect(const KeyKind& kind, std::string_view manifest_data, bool other) override {
        // The first byte of the data is noted in hex, which shows later what the caller handed
        // over: an envelope beginning with its type.
        calls.push_back(std::string("detect ") + std::string(kind.class_name) + " " + hex(manifest_data.substr(0, 1)) +
                        (other ? " other" : ""));
        return random_key(kind);
    }
};
}  // namespace

TEST(KeyBase, CreatorAndFactory) {
    setup_logging();
    FakeStorage storage;
    // The plaintext kind has no key to store, so the storage is not asked; the list of calls at
    // the end has no entry for it.
    auto plain = key_creator(&storage, "none");
    EXPECT_EQ(&plain->kind(), &kk::PlaintextKey);
    auto made = key_creator(&storage, "repokey-blake2-chacha20-poly1305", plain.get());
    EXPECT_EQ(&made->kind(), &kk::Blake2CHPORepoKey);
    // The name of an older mode is refused in the same way as an unknown one, so no new repository
    // can start with AES-CTR.
    EXPECT_EQ(error_of([&] { key_creator(&storage, "repokey"); }), "other: Invalid encryption mode \"repokey\"");
    EXPECT_EQ(error_of([&] { key_creator(&storage, "foo"); }), "other: Invalid encryption mode \"foo\"");

    // The factory reads the key type from the manifest object's encrypted data.
    RepoObj ro(*made);
    ObjectMeta meta;
    std::string manifest = ro.format(manifest_id(), meta, "manifest", ROBJ_MANIFEST);
    auto found = key_factory(&storage, manifest, true);
    EXPECT_EQ(&found->kind(), &kk::Blake2CHPORepoKey);
    RepoObj plain_ro(*plain);
    ObjectMeta pm;
    // A plaintext manifest leads straight to its kind, again without a detect call.
    auto p2 = key_factory(&storage, plain_ro.format(manifest_id(), pm, "m", ROBJ_MANIFEST));
    EXPECT_EQ(&p2->kind(), &kk::PlaintextKey);
    RepoObj1 ro1(*made);
    ObjectMeta m1;
    // The object's layout has to be passed in, because it decides where in the object the
    // encrypted data begins.
    auto f1 = key_factory(&storage, ro1.format(manifest_id(), m1, "manifest", ROBJ_MANIFEST), false, ObjectLayout::V1);
    EXPECT_EQ(&f1->kind(), &kk::Blake2CHPORepoKey);
    // Hex 41 is 65, the type of Blake2CHPORepoKey. It shows that the storage received the
    // encrypted data from inside the object, not the object's own first byte.
    EXPECT_EQ(storage.calls, (std::vector<std::string>{"create Blake2CHPORepoKey from other",
                                                       "detect Blake2CHPORepoKey 41 other",
                                                       "detect Blake2CHPORepoKey 41"}));
    // A damaged manifest object is an integrity error, not a crash.
    EXPECT_THROW(key_factory(&storage, ""), IntegrityError);
    // Cut to 30 bytes, the object no longer holds what its layout promises, so reading the type
    // must check the length first.
    EXPECT_THROW(key_factory(&storage, manifest.substr(0, 30)), IntegrityError);
}

TEST(KeyBase, MetadataMaps) {
    KeyBase key(kk::PlaintextKey);
    using msgpack::Value;
    // Both maps hold the same entries in a different order. Packing sorts the keys, so equal
    // metadata always gives equal bytes, and with them equal ids.
    Value a = Value::dict({{"b", Value(1)}, {"a", Value::str("x")}, {"c", Value::array({Value(1)})}});
    Value b = Value::dict({{"c", Value::array({Value(1)})}, {"b", Value(1)}, {"a", Value::str("x")}});
    std::string packed = key.pack_metadata(a);
    EXPECT_EQ(packed, key.pack_metadata(b));
    // Hex 83 opens a map of three entries. Then come "a" with "x", "b" with 1, and "c" with 91 01,
    // an array of one element.
    EXPECT_EQ(hex(packed), "83a161a178a16201a1639101");
    Value with_tam = Value::dict({{"tam", Value::str("t")}, {"version", Value(1)}});
    StableDict m = key.unpack_manifest(key.pack_metadata(with_tam));
    // The "tam" entry is removed on unpacking for manifests and archives alike, so later code does
    // not see it among the real fields; other keys stay.
    EXPECT_FALSE(m.contains("tam"));
    EXPECT_TRUE(m.contains("version"));
    EXPECT_FALSE(key.unpack_archive(key.pack_metadata(with_tam)).contains("tam"));
    try {
        // Hex c1 is the one byte that msgpack never uses, so this cannot be a valid map. The
        // manifest reader reports it as an unsupported format instead of a plain unpacking error.
        key.unpack_manifest("\xc1\xc1\xc1\xc1rest");
        FAIL();
    } catch (const UnsupportedManifestError& e) {
        EXPECT_EQ(e.exit_code(), 27);
        EXPECT_EQ(e.get_message(), "Unsupported manifest envelope. A newer version is required to access this repository.");
    }
}
