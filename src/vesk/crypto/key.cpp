/*
 * Wraps chunks in typed envelopes, opens them again, and picks the key kind that does so. The
 * first byte of an envelope names the kind; identify_key maps it to a row of KEY_KINDS, and that
 * row's envelope family and id hash steer KeyBase. Key material has to be set first and
 * init_ciphers run next, because outside the PLAIN family both encryption and decryption need
 * cipher_. Writing with an AEAD key uses one session id and a counting IV, while reading takes
 * both from the envelope header and keeps the suites of other sessions in a small locked cache.
 */
#include "vesk/crypto/key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

namespace {

auto key_logger = create_logger("vesk.crypto.key");

namespace BS = KeyBlobStorage;
using IH = IdHashFamily;
using EF = EnvelopeFamily;

// Unused slots hold -1, which no envelope type can equal because a type byte is 0 to 255. This is
// why the list is int16_t and not uint8_t.
constexpr std::array<int16_t, 3> acc(int16_t a, int16_t b = -1, int16_t c = -1) { return {a, b, c}; }

const uint8_t* as_u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Views into one static block, so a secret container can be sized without allocating a temporary
// string. Requests above 256 bytes throw; the sizes used here are 100, 128 and 160.
std::string_view zeros_of(size_t n) {
    static const std::string z(256, '\0');
    if (n > z.size()) throw ProgrammingError("secret too long");
    return std::string_view(z).substr(0, n);
}

// Random secret bytes, drawn straight into the wiping container.
low_level::SecretBytes random_secret(size_t n) {
    // The zeros only give the container its length; the next line overwrites them, so the secret
    // is never held in an ordinary string.
    low_level::SecretBytes out(zeros_of(n));
    random_bytes(out.mutable_data(), n);
    return out;
}

std::string chunk_text(std::optional<std::string_view> id) { return id ? bin_to_hex(*id) : std::string("(unknown)"); }

[[noreturn]] void invalid_envelope(std::optional<std::string_view> id) {
    throw IntegrityError("Chunk " + chunk_text(id) + ": Invalid encryption envelope");
}

// How many sessions' suites a key remembers while decrypting.
constexpr size_t SESSION_CACHE = 8;

}  // namespace

// ---------------------------------------------------------------- kinds

const std::array<KeyKind, 15> KEY_KINDS = {{
    {"PlaintextKey", KeyType::PLAINTEXT, "plaintext", "none", BS::NO_STORAGE, IH::SHA256, EF::PLAIN,
     acc(KeyType::PLAINTEXT), false},
    {"AuthenticatedKey", KeyType::AUTHENTICATED, "authenticated", "authenticated", BS::REPO, IH::HMAC_SHA256, EF::PLAIN,
     acc(KeyType::AUTHENTICATED), false},
    {"Blake2AuthenticatedKey", KeyType::BLAKE2AUTHENTICATED, "authenticated BLAKE2b", "authenticated-blake2", BS::REPO,
     IH::BLAKE2B, EF::PLAIN, acc(KeyType::BLAKE2AUTHENTICATED), false},
    {"AESOCBKeyfileKey", KeyType::AESOCBKEYFILE, "key file AES-OCB", "keyfile-aes-ocb", BS::KEYFILE, IH::HMAC_SHA256,
     EF::AES256_OCB, acc(KeyType::AESOCBKEYFILE, KeyType::AESOCBREPO), false},
    {"AESOCBRepoKey", KeyType::AESOCBREPO, "repokey AES-OCB", "repokey-aes-ocb", BS::REPO, IH::HMAC_SHA256,
     EF::AES256_OCB, acc(KeyType::AESOCBKEYFILE, KeyType::AESOCBREPO), false},
    {"CHPOKeyfileKey", KeyType::CHPOKEYFILE, "key file ChaCha20-Poly1305", "keyfile-chacha20-poly1305", BS::KEYFILE,
     IH::HMAC_SHA256, EF::CHACHA20_POLY1305, acc(KeyType::CHPOKEYFILE, KeyType::CHPOREPO), false},
    {"CHPORepoKey", KeyType::CHPOREPO, "repokey ChaCha20-Poly1305", "repokey-chacha20-poly1305", BS::REPO,
     IH::HMAC_SHA256, EF::CHACHA20_POLY1305, acc(KeyType::CHPOKEYFILE, KeyType::CHPOREPO), false},
    {"Blake2AESOCBKeyfileKey", KeyType::BLAKE2AESOCBKEYFILE, "key file BLAKE2b AES-OCB", "keyfile-blake2-aes-ocb",
     BS::KEYFILE, IH::BLAKE2B, EF::AES256_OCB, acc(KeyType::BLAKE2AESOCBKEYFILE, KeyType::BLAKE2AESOCBREPO), false},
    {"Blake2AESOCBRepoKey", KeyType::BLAKE2AESOCBREPO, "repokey BLAKE2b AES-OCB", "repokey-blake2-aes-ocb", BS::REPO,
     IH::BLAKE2B, EF::AES256_OCB, acc(KeyType::BLAKE2AESOCBKEYFILE, KeyType::BLAKE2AESOCBREPO), false},
    {"Blake2CHPOKeyfileKey", KeyType::BLAKE2CHPOKEYFILE, "key file BLAKE2b ChaCha20-Poly1305",
     "keyfile-blake2-chacha20-poly1305", BS::KEYFILE, IH::BLAKE2B, EF::CHACHA20_POLY1305,
     acc(KeyType::BLAKE2CHPOKEYFILE, KeyType::BLAKE2CHPOREPO), false},
    {"Blake2CHPORepoKey", KeyType::BLAKE2CHPOREPO, "repokey BLAKE2b ChaCha20-Poly1305",
     "repokey-blake2-chacha20-poly1305", BS::REPO, IH::BLAKE2B, EF::CHACHA20_POLY1305,
     acc(KeyType::BLAKE2CHPOKEYFILE, KeyType::BLAKE2CHPOREPO), false},
    {"KeyfileKey", KeyType::KEYFILE, "key file", "keyfile", BS::KEYFILE, IH::HMAC_SHA256, EF::AES_CTR_HMAC_SHA256,
     acc(KeyType::KEYFILE, KeyType::PASSPHRASE, KeyType::REPO), true},
    {"RepoKey", KeyType::REPO, "repokey", "repokey", BS::REPO, IH::HMAC_SHA256, EF::AES_CTR_HMAC_SHA256,
     acc(KeyType::KEYFILE, KeyType::PASSPHRASE, KeyType::REPO), true},
    {"Blake2KeyfileKey", KeyType::BLAKE2KEYFILE, "key file BLAKE2b", "keyfile-blake2", BS::KEYFILE, IH::BLAKE2B,
     EF::AES_CTR_BLAKE2B, acc(KeyType::BLAKE2KEYFILE, KeyType::BLAKE2REPO), true},
    {"Blake2RepoKey", KeyType::BLAKE2REPO, "repokey BLAKE2b", "repokey-blake2", BS::REPO, IH::BLAKE2B,
     EF::AES_CTR_BLAKE2B, acc(KeyType::BLAKE2KEYFILE, KeyType::BLAKE2REPO), true},
}};

namespace key_kinds {
// Bound by position, so reordering or inserting rows in KEY_KINDS silently gives these names
// another kind. The split in available_key_types and legacy_key_types depends on the same order.
const KeyKind &PlaintextKey = KEY_KINDS[0], &AuthenticatedKey = KEY_KINDS[1], &Blake2AuthenticatedKey = KEY_KINDS[2],
              &AESOCBKeyfileKey = KEY_KINDS[3], &AESOCBRepoKey = KEY_KINDS[4], &CHPOKeyfileKey = KEY_KINDS[5],
              &CHPORepoKey = KEY_KINDS[6], &Blake2AESOCBKeyfileKey = KEY_KINDS[7],
              &Blake2AESOCBRepoKey = KEY_KINDS[8], &Blake2CHPOKeyfileKey = KEY_KINDS[9],
              &Blake2CHPORepoKey = KEY_KINDS[10], &KeyfileKey = KEY_KINDS[11], &RepoKey = KEY_KINDS[12],
              &Blake2KeyfileKey = KEY_KINDS[13], &Blake2RepoKey = KEY_KINDS[14];
}

bool KeyKind::accepts(uint8_t t) const { return std::find(acceptable.begin(), acceptable.end(), t) != acceptable.end(); }
bool KeyKind::is_aead() const { return envelope == EF::AES256_OCB || envelope == EF::CHACHA20_POLY1305; }
bool KeyKind::is_aes_ctr() const { return envelope == EF::AES_CTR_HMAC_SHA256 || envelope == EF::AES_CTR_BLAKE2B; }
// Both plaintext and authenticated kinds store data unencrypted; what sets them apart is the id
// hash, which is unkeyed SHA256 only for the plaintext kind.
bool KeyKind::is_authenticated() const { return envelope == EF::PLAIN && id_hash != IH::SHA256; }
// Bytes an envelope adds to its data. AEAD: a 32-byte header (type, zero byte, 6-byte IV, 24-byte
// session id) and a 16-byte tag, 48 in all. AES-CTR: the stored IV ends at offset 40, so the
// ciphertext starts at 41. PLAIN: the type byte alone. Callers size their buffers with this value.
size_t KeyKind::payload_overhead() const {
    if (is_aead()) return 48;
    if (is_aes_ctr()) return 41;
    return 1;
}

// The first 11 rows are the kinds that can be created; the last 4 are kept for reading older
// repositories. A new row has to go on the right side of this boundary, with both counts adjusted.
std::span<const KeyKind> available_key_types() { return std::span<const KeyKind>(KEY_KINDS.data(), 11); }
std::span<const KeyKind> legacy_key_types() { return std::span<const KeyKind>(KEY_KINDS.data() + 11, 4); }

const KeyKind* key_kind_by_class(std::string_view class_name) {
    for (const auto& k : KEY_KINDS)
        if (k.class_name == class_name) return &k;
    return nullptr;
}

// Matches a kind's own type only, not its acceptable list. KeyType::PASSPHRASE has no row of its
// own, which is why identify_key handles it separately.
const KeyKind* key_kind_by_type(uint8_t type) {
    for (const auto& k : KEY_KINDS)
        if (k.type == type) return &k;
    return nullptr;
}

// The label is hashed into the session key, so the same crypt key and session id give different
// keys for the two ciphers. Changing a label would make existing envelopes unreadable.
std::string_view session_key_label(EnvelopeFamily envelope) {
    switch (envelope) {
        case EF::AES256_OCB: return "vesk-session-AES256_OCB";
        case EF::CHACHA20_POLY1305: return "vesk-session-CHACHA20_POLY1305";
        default: throw ProgrammingError("no session keys for this envelope family");
    }
}

std::string_view manifest_id() {
    static const std::string id(32, '\0');
    return id;
}

bool authenticated_no_key() { return has_workaround("authenticated_no_key"); }

// ---------------------------------------------------------------- KeyBase

KeyBase::KeyBase(const KeyKind& kind) : logically_encrypted(kind.logically_encrypted()), kind_(&kind) {}

// The body runs before the members are destroyed, so the id key is still there to be looked up.
KeyBase::~KeyBase() {
    // Threads that hashed ids with this key keep it in their HMAC state.
    low_level::forget_hmac_key(material_.id_key.view());
}

// Has to follow each change of material_. The keyed BLAKE2b state comes from the id key and the
// cached suites from the crypt key, so both would go on using the old secrets. cipher_ is not
// rebuilt here: init_ciphers does that.
void KeyBase::material_changed() {
    blake_id_.reset();
    if (kind_->id_hash == IH::BLAKE2B && !material_.id_key.empty())
        blake_id_ = std::make_unique<low_level::Blake2bKeyed>(material_.id_key.view());
    std::lock_guard lock(sessions_mu_);
    sessions_.clear();
}

void KeyBase::init_from_random_data() {
    if (kind_->is_plaintext()) return;
    // The 100 bytes split into 64 for the crypt key, 32 for the id key and 4 for the chunk seed.
    // For BLAKE2b kinds the first two parts are replaced below and only the seed is kept.
    low_level::SecretBytes r = random_secret(100);
    std::string_view v = r.view();
    material_.crypt_key = v.substr(0, 64);
    material_.id_key = v.substr(64, 32);
    material_.chunk_seed = static_cast<int32_t>(low_level::bytes_to_int(v.substr(96, 4)));
    if (kind_->id_hash == IH::BLAKE2B) {
        // 32 bytes of encryption key and a 128-byte BLAKE2b key (64 random
        // bytes, 64 zero bytes); the id key is another such BLAKE2b key.
        low_level::SecretBytes crypt = random_secret(160);
        low_level::SecretBytes id = random_secret(128);
        // Zeroes bytes 96 to 159, which leaves 32 + 64 random bytes in front. Likewise the id key
        // keeps its first 64 of 128 bytes.
        std::memset(crypt.mutable_data() + 96, 0, 64);
        std::memset(id.mutable_data() + 64, 0, 64);
        material_.crypt_key = crypt.view();
        material_.id_key = id.view();
    }
    material_changed();
}

// Both sizes are checked before anything is assigned, so a ValueError leaves the key as it was. 64
// and 32 bytes are the sizes made for the HMAC kinds, 160 and 128 those for the BLAKE2b kinds.
void KeyBase::init_from_given_data(std::string_view crypt_key, std::string_view id_key, int32_t chunk_seed) {
    if (crypt_key.size() != 64 && crypt_key.size() != 160)
        throw ValueError("crypt_key must be 64 or 160 bytes");
    if (id_key.size() != 32 && id_key.size() != 128) throw ValueError("id_key must be 32 or 128 bytes");
    material_.crypt_key = crypt_key;
    material_.id_key = id_key;
    material_.chunk_seed = chunk_seed;
    material_changed();
}

void KeyBase::set_material(KeyMaterial material) {
    material_ = std::move(material);
    material_changed();
}

// Any family other than AES256_OCB gets ChaCha20-Poly1305, so callers must have ruled out the
// PLAIN and AES-CTR families. The 32 is the length of the header that encrypt_into builds.
std::shared_ptr<low_level::AeadSuite> KeyBase::make_aead(std::string_view key, uint64_t iv) const {
    if (kind_->envelope == EF::AES256_OCB) return std::make_shared<low_level::AES256_OCB>(key, iv, 32, 0);
    return std::make_shared<low_level::CHACHA20_POLY1305>(key, iv, 32, 0);
}

void KeyBase::init_ciphers_with_session(std::string_view sessionid) {
    if (!kind_->is_aead()) throw ProgrammingError("sessions belong to AEAD keys");
    // Derived before any member changes, so a session id of the wrong length throws and leaves the
    // current session in place.
    low_level::SecretBytes sk = session_key(sessionid);
    sessionid_ = std::string(sessionid);
    // The IV counter starts at 0, which relies on the session id being new. Encrypting under an id
    // that was already used for writing would repeat IVs with the same key.
    cipher_ = make_aead(sk.view(), 0);
}

// AEAD keys ignore the manifest and start a random session. AES-CTR keys continue from the IV
// stored in the manifest, or from 0 without one. Authenticated keys need no cipher and only have
// the manifest's type byte checked; plaintext keys leave that check to plain_size.
void KeyBase::init_ciphers(std::optional<std::string_view> manifest_data) {
    if (kind_->is_aead()) {
        init_ciphers_with_session(random_bytes(24));
        return;
    }
    if (kind_->is_aes_ctr()) {
        std::string_view ck = crypt_key();
        if (ck.size() != 64 && ck.size() != 160) throw ValueError("crypt_key must be 64 or 160 bytes");
        uint64_t iv = 0;
        if (manifest_data) {
            if (manifest_data->empty()) invalid_envelope(manifest_id());
            assert_type(static_cast<uint8_t>((*manifest_data)[0]), manifest_id());
            // Has to come before the IV is read: at least 41 bytes guarantee that offsets 33 to 40
            // exist.
            if (manifest_data->size() < kind_->payload_overhead())
                throw IntegrityError("Chunk " + bin_to_hex(manifest_id()) + ": Could not decrypt [Envelope too short]");
            uint64_t stored = low_level::bytes_to_long(manifest_data->substr(33, 8));
            uint64_t blocks = low_level::num_cipher_blocks(manifest_data->size());
            // Compared by subtraction because stored + blocks could itself wrap around. With
            // stored = 1000 and blocks = 7 the counter goes on at 1007, past the blocks counted
            // for the manifest.
            if (stored > UINT64_MAX - blocks) throw IntegrityError("IV overflow, should never happen.");
            iv = stored + blocks;
        }
        // The first 32 bytes of the crypt key are the encryption key and the rest is the MAC key:
        // 32 bytes of it when the crypt key has 64, 128 when it has 160.
        if (kind_->envelope == EF::AES_CTR_HMAC_SHA256)
            cipher_ = std::make_shared<low_level::AES256_CTR_HMAC_SHA256>(ck.substr(32), ck.substr(0, 32), iv, 1, 1);
        else
            cipher_ = std::make_shared<low_level::AES256_CTR_BLAKE2b>(ck.substr(32), ck.substr(0, 32), iv, 1, 1);
        return;
    }
    if (manifest_data && !kind_->is_plaintext()) {
        if (manifest_data->empty()) invalid_envelope(manifest_id());
        assert_type(static_cast<uint8_t>((*manifest_data)[0]), manifest_id());
    }
}

void KeyBase::id_hash(std::string_view data, uint8_t out[32]) const {
    switch (kind_->id_hash) {
        case IH::SHA256: low_level::sha256(data, out); return;
        case IH::HMAC_SHA256: low_level::hmac_sha256(id_key(), data, out); return;
        case IH::BLAKE2B:
            // The prepared state saves setting up the key for each chunk. The other branch covers
            // an empty id key, for which material_changed prepares nothing.
            if (blake_id_)
                blake_id_->digest(data, out);
            else
                low_level::blake2b_256(id_key(), data, out);
            return;
    }
}

std::string KeyBase::id_hash(std::string_view data) const {
    std::string out(32, '\0');
    id_hash(data, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// Recomputes the id from the plaintext, so callers pass decrypted data. An empty id is skipped,
// and so is the manifest, whose id is a fixed value and not a hash of its content.
void KeyBase::assert_id(std::string_view id, std::string_view data) const {
    if (id.empty() || id == manifest_id()) return;
    uint8_t h[32];
    id_hash(data, h);
    // The length test comes first, so the comparison never reads past the end of a short id.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (id.size() != 32 || CRYPTO_memcmp(h, id.data(), 32) != 0)
        throw IntegrityError(percent_format("Chunk %s: id verification failed", {FmtArg(bin_to_hex(id))}));
}

// Accepts sibling kinds too: a key of kind AESOCBRepoKey also takes envelopes of type
// AESOCBKEYFILE, since the two differ only in where the key is stored.
void KeyBase::assert_type(uint8_t type, std::optional<std::string_view> id) const {
    if (!kind_->accepts(type)) invalid_envelope(id);
}

// Writes the envelope to out and returns its size; out needs room for data.size() +
// payload_overhead() bytes. AES-CTR kinds are refused here, so in this class they only decrypt.
size_t KeyBase::encrypt_into(std::string_view id, std::string_view data, uint8_t* out) {
    if (recovery_only && id != manifest_id())
        throw Error(
            "The key was opened with the workaround authenticated_no_key, which is for reading and recovery only: "
            "it does not store objects other than the manifest.");
    if (kind_->envelope == EF::PLAIN) {
        // The data moves before the type byte is written: if data starts at out itself, writing
        // out[0] first would destroy its first byte. Data already at out + 1 stays where it is.
        if (!data.empty() && as_u8(data) != out + 1) std::memmove(out + 1, data.data(), data.size());
        out[0] = kind_->type;
        return data.size() + 1;
    }
    if (!cipher_) throw ProgrammingError("init_ciphers was not called");
    if (kind_->is_aes_ctr())
        throw Error(std::string("The key mode ") + std::string(kind_->name) +
                    " (AES-CTR) only reads older repositories: it does not encrypt new objects.");
    auto* aead = static_cast<low_level::AeadSuite*>(cipher_.get());
    // One reserved value goes both into the header and to the cipher, and decrypt_into later
    // recovers it from the header. The limit is checked before use because the header has room for
    // only 48 bits.
    uint64_t iv = aead->reserve_iv();
    if (iv > MAX_IV) throw IntegrityError("IV overflow, should never happen.");
    char header[32];
    header[0] = static_cast<char>(kind_->type);
    header[1] = 0;
    // Big-endian, highest byte first. An IV of 0x0102 gives the bytes 00 00 00 00 01 02 at offsets
    // 2 to 7.
    for (int i = 0; i < 6; ++i) header[2 + i] = static_cast<char>(iv >> (40 - 8 * i));
    std::memcpy(header + 8, sessionid_.data(), 24);
    return aead->encrypt_into_iv(data, std::string_view(header, 32), id, iv, out);
}

std::string KeyBase::encrypt(std::string_view id, std::string_view data) {
    std::string out(data.size() + payload_overhead(), '\0');
    size_t n = encrypt_into(id, data, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

// The common gate for all the decrypt methods: not empty, an accepted type, then long enough. Only
// after that can the subtraction not wrap. An AEAD envelope of 148 bytes gives 100, one of exactly
// 48 gives 0.
size_t KeyBase::plain_size(std::string_view id, std::string_view envelope) const {
    if (envelope.empty()) invalid_envelope(id);
    assert_type(static_cast<uint8_t>(envelope[0]), id);
    if (envelope.size() < payload_overhead())
        throw IntegrityError("Chunk " + bin_to_hex(id) + ": Could not decrypt [Envelope too short]");
    return envelope.size() - payload_overhead();
}

// Adds the chunk id, which the cipher suites do not report, and always throws. The first argument
// is preferred to what() so that the bare message ends up inside the brackets.
void KeyBase::integrity_error_from_suite(std::string_view id, const IntegrityError& e) const {
    std::string msg = e.args().empty() ? std::string(e.what()) : e.args()[0].str();
    throw IntegrityError("Chunk " + bin_to_hex(id) + ": Could not decrypt [" + msg + "]");
}

// Returns the suite for the session id found in an envelope. The key's own session needs no lookup
// and no lock, so sessionid_ and cipher_ must be settled before several threads decrypt. The
// result is a shared pointer, so a suite stays alive for its user even when another thread evicts
// it.
std::shared_ptr<low_level::AeadSuite> KeyBase::session_suite(std::string_view sid) const {
    if (sid == sessionid_ && cipher_) return std::static_pointer_cast<low_level::AeadSuite>(cipher_);
    std::lock_guard lock(sessions_mu_);
    for (size_t i = 0; i < sessions_.size(); ++i) {
        if (sessions_[i].first == sid) {
            auto s = sessions_[i].second;
            // Moves the hit to the front and keeps the order of the others: with [A, B, C] and a
            // hit on C, the list becomes [C, A, B]. The pointer was copied first because index i
            // names another entry afterwards.
            if (i) std::rotate(sessions_.begin(), sessions_.begin() + i, sessions_.begin() + i + 1);
            return s;
        }
    }
    low_level::SecretBytes sk = session_key(sid);
    auto s = make_aead(sk.view(), 0);
    // With the most recent entries in front, the last one is the session unused for longest. Its
    // key can be derived again if it comes back.
    if (sessions_.size() >= SESSION_CACHE) sessions_.pop_back();
    sessions_.insert(sessions_.begin(), {std::string(sid), s});
    return s;
}

// Writes the plaintext to out, which needs plain_size() bytes, and returns its length. It does not
// compare the plaintext with the id; that is the job of assert_id. PLAIN envelopes need no cipher,
// so they are handled before the check for one.
size_t KeyBase::decrypt_into(std::string_view id, std::string_view envelope, uint8_t* out) const {
    size_t len = plain_size(id, envelope);
    if (kind_->envelope == EF::PLAIN) {
        if (len && out != as_u8(envelope) + 1) std::memmove(out, envelope.data() + 1, len);
        return len;
    }
    if (!cipher_) throw ProgrammingError("init_ciphers was not called");
    try {
        if (kind_->is_aes_ctr()) return cipher_->decrypt_into(envelope, {}, out);
        uint64_t iv = 0;
        // The reverse of the header built in encrypt_into: offsets 2 to 7 hold the IV and 8 to 31
        // the session id. plain_size has already ensured that these bytes exist.
        for (int i = 2; i < 8; ++i) iv = (iv << 8) | static_cast<uint8_t>(envelope[i]);
        auto suite = session_suite(envelope.substr(8, 24));
        return suite->decrypt_into_iv(envelope, id, iv, out);
    } catch (const IntegrityError& e) {
        integrity_error_from_suite(id, e);
    }
    return 0;  // not reached
}

// The returned view points into the caller's buffer, whose ciphertext is overwritten, so the same
// envelope cannot be decrypted a second time.
std::string_view KeyBase::decrypt_in_place(std::string_view id, char* envelope, size_t size) const {
    const std::string_view env(envelope, size);
    const size_t len = plain_size(id, env);
    // The ciphertext ends every envelope: the plaintext goes where it starts,
    // the one overlap the suites allow.
    uint8_t* out = reinterpret_cast<uint8_t*>(envelope) + (size - len);
    // For a 148-byte AEAD envelope out is envelope + 48. For a PLAIN one it is envelope + 1, where
    // decrypt_into finds the data already in place and copies nothing.
    const size_t n = decrypt_into(id, env, out);
    return std::string_view(reinterpret_cast<const char*>(out), n);
}

// The view points into envelope for PLAIN kinds and into buf for the others, so callers must keep
// both alive and unchanged while they use it.
std::string_view KeyBase::decrypt_view(std::string_view id, std::string_view envelope, std::string& buf) const {
    size_t len = plain_size(id, envelope);
    if (kind_->envelope == EF::PLAIN) return envelope.substr(1);
    // The buffer only grows, so reusing it over many chunks avoids repeated allocation. It may be
    // longer than the plaintext, and the returned view carries the true length.
    if (buf.size() < len) buf.resize(len);
    size_t n = decrypt_into(id, envelope, reinterpret_cast<uint8_t*>(buf.data()));
    return std::string_view(buf.data(), n);
}

std::string KeyBase::decrypt(std::string_view id, std::string_view envelope) const {
    std::string out(plain_size(id, envelope), '\0');
    size_t n = decrypt_into(id, envelope, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

// Computes SHA-256 over source key, salt and domain, in that order. The order is part of the
// format: another one would yield different keys for existing data.
void KeyBase::derive_into(std::string_view salt, std::string_view domain, bool from_id_key, uint8_t out[32]) const {
    std::string_view source = from_id_key ? id_key() : crypt_key();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) throw InternalError("EVP_MD_CTX_new failed");
    unsigned dlen = 0;
    // The chain stops at the first failing call but does not throw, so the context is freed on
    // both paths before the result is tested.
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, source.data(), source.size()) == 1 &&
              EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
              EVP_DigestUpdate(ctx, domain.data(), domain.size()) == 1 && EVP_DigestFinal_ex(ctx, out, &dlen) == 1;
    EVP_MD_CTX_free(ctx);  // wipes the digest state
    if (!ok) throw InternalError("SHA256 failed");
}

// Returns the first size bytes of the 32-byte digest, so a 16-byte key is a prefix of the 32-byte
// key for the same salt and domain. The stack copy is wiped once the container holds the bytes.
low_level::SecretBytes KeyBase::derive_key(std::string_view salt, std::string_view domain, size_t size,
                                           bool from_id_key) const {
    if (size > 32) throw ValueError("derive_key: size must be at most 32");
    uint8_t digest[32];
    derive_into(salt, domain, from_id_key, digest);
    low_level::SecretBytes out(std::string_view(reinterpret_cast<char*>(digest), size));
    OPENSSL_cleanse(digest, sizeof digest);
    return out;
}

// Session keys always come from the crypt key and are a full digest. For a family without
// sessions, session_key_label throws before anything is derived.
low_level::SecretBytes KeyBase::session_key(std::string_view sessionid) const {
    if (sessionid.size() != 24) throw ValueError("session id must be 24 bytes");
    uint8_t digest[32];
    derive_into(sessionid, session_key_label(kind_->envelope), false, digest);
    low_level::SecretBytes out(std::string_view(reinterpret_cast<char*>(digest), 32));
    OPENSSL_cleanse(digest, sizeof digest);
    return out;
}

std::string KeyBase::get_session_key(std::string_view sessionid) const { return std::string(session_key(sessionid).view()); }

// Copies the secrets but shares the cipher, so both keys draw IVs from one counter and cannot
// repeat one within the session. sessionid_ and cipher_ have to be copied together, because
// session_suite treats them as a pair.
void KeyBase::take_over(KeyBase& other) {
    material_ = other.material_;
    material_changed();
    sessionid_ = other.sessionid_;
    cipher_ = other.cipher_;
    recovery_only = other.recovery_only;
}

std::string KeyBase::pack_metadata(const StableDict& meta) const { return meta.packb(); }

std::string KeyBase::pack_metadata(const msgpack::Value& map) const {
    return StableDict::from_value(map).packb();
}

StableDict KeyBase::unpack_manifest(std::string_view data) const {
    // Tested before unpacking so that this marker gives its own error and not a parse failure;
    // 0xc1 is a byte that MessagePack never uses.
    if (data.size() >= 4 && data.substr(0, 4) == "\xc1\xc1\xc1\xc1") throw UnsupportedManifestError();
    StableDict d = StableDict::unpack(data, msgpack::limited_options("manifest"));
    // Dropped so that callers do not see it as a manifest member; unpack_archive does the same.
    d.erase("tam");
    return d;
}

StableDict KeyBase::unpack_archive(std::string_view data) const {
    StableDict d = StableDict::unpack(data, msgpack::limited_options("archive"));
    d.erase("tam");
    return d;
}

// ---------------------------------------------------------------- module

std::vector<std::string> key_argument_names() {
    std::vector<std::string> out;
    for (const auto& k : available_key_types()) out.emplace_back(k.arg_name);
    return out;
}

// Only creatable kinds are searched, so a name from the legacy rows ends in the ValueError. A
// plaintext key is complete here and needs no storage; for the others the storage object creates
// the key, and other_key is handed on to it.
std::unique_ptr<KeyBase> key_creator(KeyStorage* storage, std::string_view encryption, const KeyBase* other_key) {
    for (const auto& k : available_key_types()) {
        if (k.arg_name != encryption) continue;
        if (k.is_plaintext()) {
            key_logger.info("Encryption NOT enabled.\nUse the \"--encryption=repokey|keyfile\" to enable encryption.");
            auto key = std::make_unique<KeyBase>(k);
            key->init_ciphers();
            return key;
        }
        if (!storage) throw ProgrammingError("key storage is needed to create this key");
        return storage->create(k, other_key);
    }
    throw ValueError(percent_format("Invalid encryption mode \"%s\"", {FmtArg(encryption)}));
}

const KeyKind& identify_key(std::string_view manifest_data) {
    if (manifest_data.empty()) invalid_envelope(manifest_id());
    auto t = static_cast<uint8_t>(manifest_data[0]);
    // No row has this type as its own, but the acceptable lists of RepoKey and KeyfileKey contain
    // it, so the RepoKey returned here passes the later type check.
    if (t == KeyType::PASSPHRASE) return key_kinds::RepoKey;
    for (const auto& k : legacy_key_types())
        if (k.type == t) return k;
    for (const auto& k : available_key_types())
        if (k.type == t) return k;
    throw UnsupportedPayloadError(static_cast<int>(t));
}

// Plaintext keys are built at once; for the others the storage object finds the key, with the
// manifest data passed along. An unknown type byte leaves through the UnsupportedPayloadError of
// identify_key.
std::unique_ptr<KeyBase> key_from_manifest_data(KeyStorage* storage, std::string_view data, bool other) {
    // Comes from the repository: an empty part is damage, not a caller error.
    if (data.empty()) invalid_envelope(manifest_id());
    const KeyKind& kind = identify_key(data);
    if (kind.is_plaintext()) {
        auto key = std::make_unique<KeyBase>(kind);
        key->init_ciphers(data);
        return key;
    }
    if (!storage) throw ProgrammingError("key storage is needed to load this key");
    return storage->detect(kind, data, other);
}

bool uses_same_chunker_secret(const KeyBase& other_key, const KeyBase& key) { return other_key.chunk_seed() == key.chunk_seed(); }

// Tells whether chunk ids made under other_key are computed by the same method under key. The
// direction matters: RepoKey as other_key with AESOCBRepoKey as key gives true, but swapped it
// gives false, because the legacy kinds are not in the newer lists. Only the kinds are compared,
// not the id keys themselves.
bool uses_same_id_hash(const KeyBase& other_key, const KeyBase& key) {
    struct Family {
        std::array<std::string_view, 7> older;
        std::array<std::string_view, 5> newer;
    };
    static const Family families[] = {
        {{"RepoKey", "KeyfileKey", "AuthenticatedKey", "AESOCBRepoKey", "AESOCBKeyfileKey", "CHPORepoKey",
          "CHPOKeyfileKey"},
         {"AESOCBRepoKey", "AESOCBKeyfileKey", "CHPORepoKey", "CHPOKeyfileKey", "AuthenticatedKey"}},
        {{"Blake2RepoKey", "Blake2KeyfileKey", "Blake2AuthenticatedKey", "Blake2AESOCBRepoKey",
          "Blake2AESOCBKeyfileKey", "Blake2CHPORepoKey", "Blake2CHPOKeyfileKey"},
         {"Blake2AESOCBRepoKey", "Blake2AESOCBKeyfileKey", "Blake2CHPORepoKey", "Blake2CHPOKeyfileKey",
          "Blake2AuthenticatedKey"}},
        {{"PlaintextKey"}, {"PlaintextKey"}},
    };
    // The plaintext lists are shorter than their arrays and are filled up with empty names, so an
    // empty name must not count as found.
    auto in = [](auto& list, std::string_view name) {
        return std::find(list.begin(), list.end(), name) != list.end() && !name.empty();
    };
    for (const auto& f : families)
        if (in(f.older, other_key.kind().class_name) && in(f.newer, key.kind().class_name)) return true;
    return false;
}

}  // namespace vesk
