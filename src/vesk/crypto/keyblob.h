// Key storage: the passphrase-protected key blob that holds a key's material,
// kept in a key file in the user's keys directory or in the repository
// ("keys/repokey"), and the KeyStorage that creates, finds, loads and saves
// keys of every mode but "none".
//
// Inner record (vesk/item.h Key): version 2, repository_id, crypt_key, id_key,
// chunk_seed. Outer record (EncryptedKey), version 1, one of:
//   "argon2 chacha20-poly1305": salt (16), data = ChaCha20-Poly1305 of the inner
//       record (tag, then ciphertext; nonce 0, no associated data) under the
//       Argon2 hash of the passphrase; argon2_time_cost, argon2_memory_cost
//       (KiB), argon2_parallelism, argon2_type ("i", "d" or "id");
//   "sha256" (older form, still read and kept on passphrase changes): salt
//       (32), iterations, data = AES-256-CTR (counter block 0) of the inner
//       record under the PBKDF2-HMAC-SHA256 of the passphrase, hash =
//       HMAC-SHA256 of the inner record under the same key.
// Blob text: the outer record in standard Base64 with padding, lines of 70
// characters joined by line feeds, no line feed at the end.
// Key file: "VESK_KEY <64 hex digits of the repository id>\n", the blob text,
// "\n". Key files are written atomically with mode 0600.
//
// Key derivation parameters come from the blob, that is from outside: they
// are checked against bounds before anything is derived, so a hostile blob
// cannot make a run spend unbounded memory or time (UnsupportedKeyFormatError).
//
// VESK_TESTONLY_WEAKEN_KDF="1" (tests only) makes every derivation, for
// writing and for reading, run with minimal costs (PBKDF2 1 iteration; Argon2
// time 1, 8 KiB, parallelism 1) whatever the blob says. Blobs written so still
// record the normal costs, so they open again only while the variable is set
// and a weakened key can never be mistaken for a real one. A warning says so
// once a run writes such a blob.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/crypto/key.h"
#include "vesk/crypto/low_level.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/passphrase.h"
#include "vesk/item.h"

namespace vesk {

class RepositoryBase;

VESK_ERROR_CLASS(KeyfileInvalidError, Error, "Invalid key data for repository {} found in {}.", 40, false);
VESK_ERROR_CLASS(KeyfileMismatchError, Error, "Mismatch between repository {} and key file {}.", 41, false);
VESK_ERROR_CLASS(KeyfileNotFoundError, Error, "No key file for repository {} found in {}.", 42, false);
VESK_ERROR_CLASS(RepoKeyNotFoundError, Error, "No key entry found in the config of repository {}.", 44, false);
VESK_ERROR_CLASS(UnsupportedKeyFormatError, Error,
                 "Your Vesk key is stored in an unsupported format. Try using a newer version of Vesk.", 49, false);

// The bounds that key derivation parameters read from a blob must keep. They
// admit the parameters this program writes and the weakened test ones.
namespace kdf_bounds {
inline constexpr int64_t PBKDF2_MAX_ITERATIONS = 2000000;
inline constexpr int64_t ARGON2_MAX_TIME_COST = 10;
inline constexpr int64_t ARGON2_MIN_MEMORY_COST = 8;        // KiB
inline constexpr int64_t ARGON2_MAX_MEMORY_COST = 262144;   // KiB (256 MiB)
inline constexpr int64_t ARGON2_MAX_PARALLELISM = 16;
inline constexpr size_t MIN_ARGON2_SALT = 8;
inline constexpr size_t MAX_SALT = 1024;
}  // namespace kdf_bounds

// Key files larger than this are not key files.
inline constexpr size_t MAX_KEY_FILE_SIZE = 1024 * 1024;

// PBKDF2-HMAC-SHA256 of the passphrase bytes (iterations >= 1).
low_level::SecretBytes pbkdf2(std::string_view passphrase, std::string_view salt, int64_t iterations,
                              size_t output_len);
// Argon2 raw hash (version 1.3) of the variant "i", "d" or "id". Parameters
// that Argon2 itself refuses are ValueError.
low_level::SecretBytes argon2(std::string_view passphrase, size_t output_len, std::string_view salt,
                              int64_t time_cost, int64_t memory_cost, int64_t parallelism, std::string_view type);

// The blob text of an outer record.
std::string key_blob_text(std::string_view outer);
// The bytes of a blob text: characters outside the Base64 alphabet (line
// breaks) are skipped. Nothing when the text is not Base64 (data characters
// left over, or missing padding).
std::optional<std::string> decode_key_blob(std::string_view text);

// Whether VESK_TESTONLY_WEAKEN_KDF is "1".
bool kdf_weakened();

// The outer record bytes of an inner record, protected by the passphrase with
// `algorithm` ("argon2 chacha20-poly1305" or "sha256"; another name is
// ValueError "Unexpected algorithm: <name>"). A fresh salt each time.
std::string encrypt_key_file(std::string_view inner, const Passphrase& passphrase, std::string_view algorithm);
// The inner record bytes, or nothing when the passphrase does not open the
// blob. The blob's algorithm goes to *algorithm. Outer record version other
// than 1, an unknown algorithm, missing fields or derivation parameters out of
// bounds: UnsupportedKeyFormatError; an outer record that is not MessagePack:
// msgpack::UnpackException.
std::optional<low_level::SecretBytes> decrypt_key_file(std::string_view outer, const Passphrase& passphrase,
                                                       std::string* algorithm = nullptr);
// The outer record as decrypt_key_file reads it, checked without a
// passphrase: version 1, a known algorithm with its fields, derivation
// parameters in bounds (else UnsupportedKeyFormatError; not MessagePack:
// msgpack::UnpackException). Entries it does not know are ignored, in the
// outer and the inner record alike.
EncryptedKey check_encrypted_key(std::string_view outer);
// Whether a blob text is one that load() could open with the right
// passphrase: Base64 of a long enough outer record that check_encrypted_key
// accepts. Imports check their input with it before anything is stored.
bool key_blob_text_valid(std::string_view text);
// Writes a key file atomically (temporary file, then rename) with mode 0600
// whatever the umask, so that no reader sees a torn or readable key. The
// temporaries of that path that a write cut short by a crash left, older
// than STALE_TEMPORARY_AGE, are removed first: each holds key material.
void write_key_file(const std::string& path, std::string_view content);

// Key storage of one repository: key files in the keys directory (or
// VESK_KEY_FILE) and the repository key. The repository must be open. A key's
// `target` is the key-file path, or for the repository key the repository's
// canonical location.
class FlexiKey : public KeyStorage {
public:
    explicit FlexiKey(RepositoryBase& repository);

    // Whether keys loaded or saved here keep their passphrase (KeyBase::
    // passphrase); off by default, so that the passphrase is wiped once the
    // key is open.
    void keep_passphrase(bool keep) { keep_passphrase_ = keep; }

    // ---- KeyStorage
    // A new key of the mode: material from other_key (see below) or random,
    // a new passphrase (Passphrase::new_), saved to get_new_target with the
    // Argon2 algorithm. With other_key: a plaintext source, a new AES-CTR or
    // authenticated mode, or another id-hash family is an Error; the id key
    // and chunk seed are the source's, the crypt key too when its
    // copy_crypt_key is set (else 64 new random bytes).
    std::unique_ptr<KeyBase> create(const KeyKind& kind, const KeyBase* other_key) override;
    // Finds and loads the key: with a passphrase from the environment (the
    // other repository's variables with `other`) once, PassphraseWrong when it
    // does not open the key; else the empty passphrase silently, then up to 3
    // prompts, PasswordRetriesExceeded after the third wrong one. Then
    // init_ciphers(manifest_data).
    std::unique_ptr<KeyBase> detect(const KeyKind& kind, std::string_view manifest_data, bool other) override;

    // ---- one key
    // Opens the blob at target with the passphrase: true when it did (the key
    // then holds the material, target and algorithm), false for a wrong
    // passphrase. Undecodable or too short blob: KeyfileInvalidError; no
    // repository key: RepoKeyNotFoundError; see decrypt_key_file for the rest.
    bool load(KeyBase& key, const std::string& target, const Passphrase& passphrase);
    // Writes the key's blob to target (key file atomically, 0600; or the
    // repository key); the key remembers target, passphrase and algorithm.
    // With `create`, an existing key file at target is an Error and nothing
    // is written.
    void save(KeyBase& key, const std::string& target, const Passphrase& passphrase, std::string_view algorithm,
              bool create = false);
    // Removes the key file, or stores an empty repository key.
    void remove(const KeyBase& key, const std::string& target);
    // Saves the key to its target with a new passphrase (asked for when not
    // given) and the algorithm it was loaded with.
    void change_passphrase(KeyBase& key, std::optional<Passphrase> passphrase = std::nullopt);

    // ---- where keys are
    // The key-file path (VESK_KEY_FILE, else the first key file of this
    // repository in directory order in the keys directory) or, for the
    // repository key, the canonical location (RepoKeyNotFoundError when it is
    // empty). KeyfileNotFoundError when no key file matches. The search reads
    // only regular files of at most MAX_KEY_FILE_SIZE, skips "*.tmp"
    // leftovers and entries that cannot be read.
    std::string find_key(const KeyKind& kind);
    std::string get_new_target(const KeyKind& kind);
    // VESK_KEY_FILE, else an existing key file of this repository, else a new
    // name (key import).
    std::string get_existing_or_new_target(const KeyKind& kind);
    // filename when it is a key file of the repository with that id:
    // KeyfileInvalidError (not a key file, not a regular file, too large) or
    // KeyfileMismatchError (another repository's). OSError when it cannot be
    // opened.
    std::string sanity_check(const std::string& filename, std::string_view id);

    // The repository's canonical location, as messages show it.
    std::string canonical_location() const;

private:
    std::string load_repo_key();
    std::optional<std::string> search_keys_dir(std::string_view id);
    std::string new_name_in_keys_dir();
    RepositoryBase& repository_;
    bool keep_passphrase_ = false;
};

}  // namespace vesk
