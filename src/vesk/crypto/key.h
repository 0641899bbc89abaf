// Key objects: every repository has one key mode, and its key computes object
// ids (id_hash), seals and opens envelopes (encrypt, decrypt), verifies data
// against ids (assert_id) and derives further keys (derive_key). The first byte
// of every envelope names the key type, so a repository names its own mode.
//
// One class, KeyBase, serves every mode; what differs between modes is a row of
// the constant table KEY_KINDS (type byte, names, id-hash family, envelope
// family, accepted types). The key material lives in a KeyMaterial that key
// storage (key blobs, key files, the repository key) fills when it loads a key.
//
// Envelopes:
//   plaintext and authenticated modes: type byte + data (nothing authenticated;
//     the id check after decompression protects authenticated data);
//   AES-CTR modes (reading older repositories): type byte, MAC (32), IV (8),
//     ciphertext;
//   AEAD modes: type byte, 0, IV (6, big-endian), session id (24), tag (16),
//     ciphertext; associated data is the 32-byte header followed by the object
//     id, so an envelope opens only under the id it was made for.
//
// AEAD session keys are SHA-256(crypt_key || session id || label)[:32] with the
// label "vesk-session-AES256_OCB" or "vesk-session-CHACHA20_POLY1305" (ASCII,
// one per cipher suite).
//
// A key may be used from several threads at once once its material is set
// (IVs are reserved atomically); setting material and init_ciphers are not
// concurrent with use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/crypto/low_level.h"
#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/errors.h"

namespace vesk {

VESK_ERROR_CLASS(UnsupportedPayloadError, Error,
                 "Unsupported payload type {}. A newer version is required to access this repository.", 48, false);
VESK_ERROR_CLASS(UnsupportedManifestError, Error,
                 "Unsupported manifest envelope. A newer version is required to access this repository.", 27,
                 false);

enum class IdHashFamily : uint8_t { SHA256, HMAC_SHA256, BLAKE2B };
enum class EnvelopeFamily : uint8_t { PLAIN, AES_CTR_HMAC_SHA256, AES_CTR_BLAKE2B, AES256_OCB, CHACHA20_POLY1305 };

// One key mode.
struct KeyKind {
    std::string_view class_name;  // "AESOCBRepoKey"
    uint8_t type;                 // TYPE: the first byte of every envelope it writes
    std::string_view name;        // NAME: display name
    std::string_view arg_name;    // ARG_NAME: the mode's name for repo-create
    std::string_view storage;     // STORAGE: a KeyBlobStorage value
    IdHashFamily id_hash;
    EnvelopeFamily envelope;
    std::array<int16_t, 3> acceptable;  // TYPES_ACCEPTABLE, -1 = unused slot
    bool legacy;                        // one of LEGACY_KEY_TYPES

    bool accepts(uint8_t t) const;
    bool is_aead() const;
    bool is_aes_ctr() const;
    // The authenticated modes: plain envelope, key kept in the repository.
    bool is_authenticated() const;
    bool is_plaintext() const { return id_hash == IdHashFamily::SHA256; }
    // PAYLOAD_OVERHEAD: 1 (plain envelope), 41 (AES-CTR) or 48 (AEAD).
    size_t payload_overhead() const;
    // The initial value of logically_encrypted.
    bool logically_encrypted() const { return is_aead() || is_aes_ctr(); }
};

// The fifteen modes: AVAILABLE_KEY_TYPES (the first eleven, in the order of
// the encryption choices) followed by LEGACY_KEY_TYPES.
extern const std::array<KeyKind, 15> KEY_KINDS;
std::span<const KeyKind> available_key_types();
std::span<const KeyKind> legacy_key_types();
// A mode by class name ("RepoKey"); nullptr when there is none.
const KeyKind* key_kind_by_class(std::string_view class_name);
// A mode by type byte; nullptr when there is none.
const KeyKind* key_kind_by_type(uint8_t type);

namespace key_kinds {
extern const KeyKind &PlaintextKey, &AuthenticatedKey, &Blake2AuthenticatedKey, &AESOCBKeyfileKey, &AESOCBRepoKey,
    &CHPOKeyfileKey, &CHPORepoKey, &Blake2AESOCBKeyfileKey, &Blake2AESOCBRepoKey, &Blake2CHPOKeyfileKey,
    &Blake2CHPORepoKey, &KeyfileKey, &RepoKey, &Blake2KeyfileKey, &Blake2RepoKey;
}

// The largest AEAD message IV of a session: 2^48 - 1.
inline constexpr uint64_t MAX_IV = (uint64_t{1} << 48) - 1;

// The secrets of a key, as key storage loads and saves them. Wiped when freed.
struct KeyMaterial {
    low_level::SecretBytes crypt_key;  // 64 bytes (HMAC-SHA256 families), 160 (BLAKE2b), empty (plaintext)
    low_level::SecretBytes id_key;     // 32 bytes, 128 (BLAKE2b), empty (plaintext)
    int32_t chunk_seed = 0;
    std::string repository_id;  // 32 bytes (modes with key storage)
};

class KeyBase {
public:
    explicit KeyBase(const KeyKind& kind);
    ~KeyBase();
    KeyBase(const KeyBase&) = delete;
    KeyBase& operator=(const KeyBase&) = delete;

    const KeyKind& kind() const { return *kind_; }
    uint8_t TYPE() const { return kind_->type; }
    // The type byte as a one-byte string.
    std::string TYPE_STR() const { return std::string(1, static_cast<char>(kind_->type)); }
    std::string_view NAME() const { return kind_->name; }
    std::string_view ARG_NAME() const { return kind_->arg_name; }
    std::string_view STORAGE() const { return kind_->storage; }
    size_t payload_overhead() const { return kind_->payload_overhead(); }

    // Whether the cache's security checks treat the repository as encrypted;
    // key storage recomputes it for repository keys.
    bool logically_encrypted;
    // Set by repository creation on the key of a source repository.
    bool copy_crypt_key = false;
    // Where the key blob was loaded from or saved to (a key-file path or the
    // repository's location); set by key storage.
    std::optional<std::string> target;
    // The passphrase the key was loaded or saved with, only where key storage
    // was asked to keep it (a key location change saves the key again with
    // it); otherwise no copy outlives the loading. And the key-blob algorithm
    // it was loaded with, for passphrase and location changes.
    low_level::SecretBytes passphrase;
    std::string encrypted_key_algorithm;
    // Set by key storage on a key loaded under the authenticated_no_key
    // workaround: its material is zeros, not the repository's, so objects it
    // stored would never verify with the real key. It only reads, and stores
    // nothing but the manifest (whose id is not checked).
    bool recovery_only = false;

    // ---- key material
    const KeyMaterial& material() const { return material_; }
    std::string_view crypt_key() const { return material_.crypt_key.view(); }
    std::string_view id_key() const { return material_.id_key.view(); }
    int32_t chunk_seed() const { return material_.chunk_seed; }
    const std::string& repository_id() const { return material_.repository_id; }
    void set_repository_id(std::string_view id) { material_.repository_id = std::string(id); }
    // New random material: crypt_key, id_key and chunk_seed from 100 random
    // bytes; the BLAKE2b id family then replaces crypt_key with 32 random bytes
    // and a 128-byte BLAKE2b key, and id_key with another 128-byte BLAKE2b key
    // (64 random bytes followed by 64 zero bytes). Plaintext keys have none.
    void init_from_random_data();
    // Given material: crypt_key 64 or 160 bytes, id_key 32 or 128 bytes
    // (ValueError otherwise).
    void init_from_given_data(std::string_view crypt_key, std::string_view id_key, int32_t chunk_seed);
    // Replaces all material at once (what a key loader does).
    void set_material(KeyMaterial material);

    // Prepares the envelope machinery after creation or loading. AEAD modes
    // start a new session (random session id, IV 0). AES-CTR modes continue
    // after the IV of the given manifest envelope (IV 0 without one). Modes with
    // a plain envelope check the manifest's type byte when one is given.
    void init_ciphers(std::optional<std::string_view> manifest_data = std::nullopt);
    // Starts the AEAD session with the given 24-byte id at IV 0, for
    // known-answer tests. A session id must never be used twice with one key.
    void init_ciphers_with_session(std::string_view sessionid);

    // ---- ids
    std::string id_hash(std::string_view data) const;
    void id_hash(std::string_view data, uint8_t out[32]) const;
    // Nothing is checked for an empty id or the manifest id; otherwise
    // IntegrityError "Chunk <hex>: id verification failed" when the id hash of
    // data differs from id (compared in constant time).
    void assert_id(std::string_view id, std::string_view data) const;
    // IntegrityError "Chunk <hex|(unknown)>: Invalid encryption envelope" for a
    // type byte this key does not accept.
    void assert_type(uint8_t type, std::optional<std::string_view> id = std::nullopt) const;

    // ---- envelopes
    // The envelope of data for object id. Refused (Error, nothing written)
    // for an AES-CTR key, which exists to read older repositories: its
    // counter continues from the stored manifest, so a second writer or a run
    // after a crash would reuse keystream. Refused as well for a
    // recovery_only key, except for the manifest.
    std::string encrypt(std::string_view id, std::string_view data);
    // Writes the envelope to out (data.size() + payload_overhead() bytes) and
    // returns its length. Work in place is allowed where
    // data.data() == out + payload_overhead(). Refused as encrypt is.
    size_t encrypt_into(std::string_view id, std::string_view data, uint8_t* out);
    // The plaintext of an envelope made for id.
    std::string decrypt(std::string_view id, std::string_view envelope) const;
    // The same without copying where possible: plain envelopes give a view into
    // the envelope, the others decrypt into buf (resized as needed) and give a
    // view of it.
    std::string_view decrypt_view(std::string_view id, std::string_view envelope, std::string& buf) const;
    // Plaintext length of an envelope (IntegrityError when it is too short).
    size_t plain_size(std::string_view id, std::string_view envelope) const;
    // Decrypts into out (plain_size bytes); returns the length.
    size_t decrypt_into(std::string_view id, std::string_view envelope, uint8_t* out) const;
    // Decrypts in place: the plaintext takes the place of the ciphertext at
    // the end of the envelope (size bytes at `envelope`, which the caller
    // owns and lets go of), and the view shows it. No second buffer, no
    // copy. A failed check raises IntegrityError and leaves the envelope
    // unusable.
    std::string_view decrypt_in_place(std::string_view id, char* envelope, size_t size) const;

    // ---- derived keys
    // The first `size` (at most 32) bytes of SHA-256(source || salt || domain),
    // source = id_key when from_id_key, else crypt_key. A secret like the key
    // it comes from: wiped when it goes.
    low_level::SecretBytes derive_key(std::string_view salt, std::string_view domain, size_t size,
                           bool from_id_key = false) const;

    // ---- AEAD session
    // The session id (24 bytes; empty before init_ciphers and for other modes).
    const std::string& sessionid() const { return sessionid_; }
    // The current cipher suite (after init_ciphers; nullptr for plain modes).
    low_level::CipherSuite* cipher() const { return cipher_.get(); }
    // The session key of a session id (24 bytes required).
    std::string get_session_key(std::string_view sessionid) const;
    // Takes over repository id, key material, session and cipher of a key of the
    // sibling mode (key file and repository twins), so the session and its IV
    // counter continue (key location change).
    void take_over(KeyBase& other);

    // ---- metadata maps
    // Packs the map with sorted keys, so equal content gives equal bytes.
    std::string pack_metadata(const StableDict& meta) const;
    std::string pack_metadata(const msgpack::Value& map) const;
    // UnsupportedManifestError for data starting with C1 C1 C1 C1; otherwise the
    // map read with the manifest limits, without a "tam" key.
    StableDict unpack_manifest(std::string_view data) const;
    // The map read with the archive limits, without a "tam" key.
    StableDict unpack_archive(std::string_view data) const;

private:
    void material_changed();
    void derive_into(std::string_view salt, std::string_view domain, bool from_id_key, uint8_t out[32]) const;
    low_level::SecretBytes session_key(std::string_view sessionid) const;
    std::shared_ptr<low_level::AeadSuite> session_suite(std::string_view sessionid) const;
    std::shared_ptr<low_level::AeadSuite> make_aead(std::string_view key, uint64_t iv) const;
    void integrity_error_from_suite(std::string_view id, const IntegrityError& e) const;

    const KeyKind* kind_;
    KeyMaterial material_;
    std::unique_ptr<low_level::Blake2bKeyed> blake_id_;  // prepared id hash (BLAKE2b families)
    std::string sessionid_;
    std::shared_ptr<low_level::CipherSuite> cipher_;
    // Suites of the sessions met while decrypting, by session id: deriving a
    // session key costs a SHA-256 per envelope otherwise. Results are the same.
    mutable std::mutex sessions_mu_;
    mutable std::vector<std::pair<std::string, std::shared_ptr<low_level::AeadSuite>>> sessions_;
};

// The session-key label of an AEAD envelope family.
std::string_view session_key_label(EnvelopeFamily envelope);

// ---- creating, finding and loading keys

// What key storage (key blobs, passphrases, key files, the repository key)
// offers to key creation and detection. It is bound to one repository (and the
// command's arguments) by whoever makes it; FlexiKey (vesk/crypto/keyblob.h)
// is the one for repositories. Without it only plaintext keys can be created
// and detected.
class KeyStorage {
public:
    virtual ~KeyStorage() = default;
    // Makes, saves and returns a new key of the mode (other_key: the key of a
    // source repository).
    virtual std::unique_ptr<KeyBase> create(const KeyKind& kind, const KeyBase* other_key) = 0;
    // Finds, loads and prepares the key of the repository (other: the
    // passphrase sources of the other repository).
    virtual std::unique_ptr<KeyBase> detect(const KeyKind& kind, std::string_view manifest_data, bool other) = 0;
};

// The ARG_NAME values of the available modes, in table order.
std::vector<std::string> key_argument_names();
// A new key of the mode named `encryption` (an ARG_NAME). An unknown name is
// ValueError "Invalid encryption mode "<name>"". PlaintextKey logs
// "Encryption NOT enabled..." and is made here; other modes go to storage.
std::unique_ptr<KeyBase> key_creator(KeyStorage* storage, std::string_view encryption, const KeyBase* other_key = nullptr);

// The key mode of an envelope, by its first byte: 1 (the retired passphrase
// mode) gives RepoKey; an unknown byte UnsupportedPayloadError; empty data is
// an IntegrityError.
const KeyKind& identify_key(std::string_view manifest_data);

// The loaded key of a repository from the encrypted data of its stored
// manifest object (key_factory in vesk/repoobj.h finds that data).
std::unique_ptr<KeyBase> key_from_manifest_data(KeyStorage* storage, std::string_view data, bool other = false);

// Whether both keys have the same chunker seed.
bool uses_same_chunker_secret(const KeyBase& other_key, const KeyBase& key);
// Whether key keeps the id-hash family of other_key (an AES-CTR key may only
// be the older side).
bool uses_same_id_hash(const KeyBase& other_key, const KeyBase& key);

// Whether the workaround "authenticated_no_key" is active (VESK_WORKAROUNDS):
// then the object formatter skips id checks.
bool authenticated_no_key();

// The 32 zero bytes of the manifest's id.
std::string_view manifest_id();

}  // namespace vesk
