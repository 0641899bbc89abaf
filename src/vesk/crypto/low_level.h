// The cipher module: the cipher suites that seal and open envelopes, the keyed
// hashes, AES-CTR over whole buffers and the integer helpers around them.
//
// Choices fixed here are part of the repository format; the known-answer tests
// pin them:
//
// - blake2b_256(key, data) is unkeyed BLAKE2b with a 32-byte digest over
//   key || data, for every key length. Standard keyed BLAKE2b caps keys at 64
//   bytes, while the id and MAC keys of the BLAKE2b modes are 128 bytes; a
//   BLAKE2b prefix-MAC is sound because BLAKE2b's finalisation flag rules out
//   length extension.
// - AES-CTR suites: the MAC covers header[aad_offset:] || IV (8 bytes,
//   big-endian) || ciphertext, in this order. The 128-bit initial counter block
//   is 8 zero bytes followed by the IV, and the counter runs as a 128-bit
//   big-endian number.
// - AEAD suites: the associated data is header[aad_offset:] || aad, fed as one
//   string; the nonce is the IV as a 12-byte big-endian number; the tag is 16
//   bytes and follows the header.
//
// Suites are safe to share between threads: the IV counter is atomic, and the
// OpenSSL contexts are per thread (one per cipher and direction), reused as
// long as the same suite uses them. Key material is wiped when a suite goes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/secret.h"

namespace vesk::low_level {

// The interface version that the start-up check compares.
inline constexpr std::string_view API_VERSION = "1.3_01";

// The error of failed authentication; the program's IntegrityError itself.
using IntegrityError = vesk::IntegrityError;

// The message of a failed MAC check (AES-CTR suites).
inline constexpr std::string_view MAC_FAILED = "MAC Authentication failed";
// The message of a failed tag check (AEAD suites).
inline constexpr std::string_view TAG_FAILED = "AEAD Authentication failed";

// ------------------------------------------------------------------ helpers

// Unsigned 32-bit big-endian value of 4 bytes.
uint32_t bytes_to_int(std::string_view four);
// Unsigned 64-bit big-endian value of 8 bytes.
uint64_t bytes_to_long(std::string_view eight);
// 8 bytes big-endian.
std::string long_to_bytes(uint64_t value);
// The number of 16-byte blocks `length` bytes need, rounded up.
inline uint64_t num_cipher_blocks(uint64_t length) { return (length + 15) / 16; }

// Key material is held in SecretBytes (vesk/helpers/secret.h).
using vesk::SecretBytes;
using vesk::wipe;

// ------------------------------------------------------------------ hashes

// HMAC-SHA256, 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
void hmac_sha256(std::string_view key, std::string_view data, uint8_t out[32]);
// SHA-256, 32 bytes.
std::string sha256(std::string_view data);
void sha256(std::string_view data, uint8_t out[32]);
// BLAKE2b-256 over key || data (see above), 32 bytes; any key length.
std::string blake2b_256(std::string_view key, std::string_view data);
void blake2b_256(std::string_view key, std::string_view data, uint8_t out[32]);
// Unkeyed BLAKE2b with a 16-byte digest.
std::string blake2b_128(std::string_view data);

// Each thread keeps its HMAC state keyed with the last key it used. This
// wipes that state in every thread where it holds `key`: for a key that goes
// away (suites of a key and key objects do it themselves).
void forget_hmac_key(std::string_view key) noexcept;
// The number of cipher and HMAC contexts of all threads that hold a key now.
size_t keyed_thread_contexts() noexcept;

// A keyed hash prepared once for a fixed key, so hashing many buffers with it
// does not set the key up again. Thread-safe; wipes its key state when gone.
class Blake2bKeyed {
public:
    explicit Blake2bKeyed(std::string_view key);
    ~Blake2bKeyed();
    Blake2bKeyed(const Blake2bKeyed&) = delete;
    Blake2bKeyed& operator=(const Blake2bKeyed&) = delete;
    void digest(std::string_view data, uint8_t out[32]) const;

private:
    alignas(64) std::array<uint8_t, 512> state_{};  // libb2 state after absorbing the key
};

// ------------------------------------------------------------------ suites

// Common interface of the cipher suites. `encrypt` returns header + the
// suite's authentication fields + ciphertext; `decrypt` checks and returns the
// plaintext. The `_into` forms write into caller-owned memory (the hot path):
// `out` must hold envelope_size(data.size()) bytes (encrypt) or
// plain_size(envelope.size()) bytes (decrypt). Work in place is allowed:
// encrypting where data.data() == out + overhead(), decrypting where
// out == envelope.data() + overhead(); no other overlap.
class CipherSuite {
public:
    virtual ~CipherSuite() = default;
    // Fixed bytes an envelope adds to its plaintext (header included).
    virtual size_t overhead() const = 0;
    size_t envelope_size(size_t plain) const { return plain + overhead(); }
    // Plaintext length of an envelope; IntegrityError when it is too short.
    size_t plain_size(size_t envelope) const;
    size_t header_len() const { return header_len_; }

    std::string encrypt(std::string_view data, std::string_view header = {}, std::string_view aad = {});
    std::string decrypt(std::string_view envelope, std::string_view aad = {});
    virtual size_t encrypt_into(std::string_view data, std::string_view header, std::string_view aad,
                                uint8_t* out) = 0;
    virtual size_t decrypt_into(std::string_view envelope, std::string_view aad, uint8_t* out) = 0;

protected:
    explicit CipherSuite(size_t header_len, size_t aad_offset);
    void check_header(std::string_view header) const;
    size_t header_len_, aad_offset_;
    uint64_t instance_id_;  // identifies this suite's keys to the per-thread contexts
};

// AES-256-CTR with a 32-byte MAC; envelope: header, MAC (32), IV (8), ciphertext.
class AesCtrSuite : public CipherSuite {
public:
    ~AesCtrSuite() override;
    size_t overhead() const override { return header_len_ + 32 + 8; }
    using CipherSuite::decrypt;
    using CipherSuite::encrypt;
    size_t encrypt_into(std::string_view data, std::string_view header, std::string_view aad,
                        uint8_t* out) override;
    // Encrypts with the given IV (or the current one); afterwards the current IV
    // is the message's IV plus its block count.
    size_t encrypt_into_iv(std::string_view data, std::string_view header, std::optional<uint64_t> iv,
                           uint8_t* out);
    // Checks the MAC, decrypts with the envelope's IV and moves the current IV
    // past the message's blocks (never backwards).
    size_t decrypt_into(std::string_view envelope, std::string_view aad, uint8_t* out) override;
    uint64_t next_iv() const { return iv_.load(); }
    void set_iv(uint64_t iv) { iv_.store(iv); }
    // The IV stored in an envelope.
    uint64_t extract_iv(std::string_view envelope) const;

protected:
    AesCtrSuite(std::string_view mac_key, std::string_view enc_key, uint64_t iv, size_t header_len,
                size_t aad_offset);
    virtual void mac(std::string_view header_part, const uint8_t iv[8], const uint8_t* ct, size_t ct_len,
                     uint8_t out[32]) const = 0;
    SecretBytes mac_key_, enc_key_;
    std::atomic<uint64_t> iv_;

private:
    void crypt(const uint8_t* in, size_t len, uint64_t iv, uint8_t* out);
};

class AES256_CTR_HMAC_SHA256 : public AesCtrSuite {
public:
    // mac_key 32 bytes, enc_key 32 bytes.
    AES256_CTR_HMAC_SHA256(std::string_view mac_key, std::string_view enc_key, uint64_t iv = 0,
                           size_t header_len = 1, size_t aad_offset = 1);
    // iv given as a 16-byte initial counter block: an envelope carries only the
    // last 8 bytes of it, so only they are used.
    static AES256_CTR_HMAC_SHA256 with_block(std::string_view mac_key, std::string_view enc_key,
                                             std::string_view block16, size_t header_len, size_t aad_offset);

protected:
    void mac(std::string_view header_part, const uint8_t iv[8], const uint8_t* ct, size_t ct_len,
             uint8_t out[32]) const override;
};

class AES256_CTR_BLAKE2b : public AesCtrSuite {
public:
    // mac_key 128 bytes (32 accepted too), enc_key 32 bytes.
    AES256_CTR_BLAKE2b(std::string_view mac_key, std::string_view enc_key, uint64_t iv = 0,
                       size_t header_len = 1, size_t aad_offset = 1);
    static AES256_CTR_BLAKE2b with_block(std::string_view mac_key, std::string_view enc_key,
                                         std::string_view block16, size_t header_len, size_t aad_offset);

protected:
    void mac(std::string_view header_part, const uint8_t iv[8], const uint8_t* ct, size_t ct_len,
             uint8_t out[32]) const override;
};

// AEAD with a 16-byte tag; envelope: header, tag (16), ciphertext. The IV is
// not part of the envelope: callers put it into the header where they need it.
class AeadSuite : public CipherSuite {
public:
    enum class Algo { AES256_OCB, CHACHA20_POLY1305 };
    ~AeadSuite() override;
    size_t overhead() const override { return header_len_ + 16; }
    using CipherSuite::decrypt;
    using CipherSuite::encrypt;
    // Encrypts with the current IV and advances it by 1.
    size_t encrypt_into(std::string_view data, std::string_view header, std::string_view aad,
                        uint8_t* out) override;
    // Encrypts with the given IV, which the caller has reserved (reserve_iv);
    // the current IV is left alone.
    size_t encrypt_into_iv(std::string_view data, std::string_view header, std::string_view aad,
                           uint64_t iv, uint8_t* out);
    // Decrypts with the current IV as the nonce and advances it by 1.
    size_t decrypt_into(std::string_view envelope, std::string_view aad, uint8_t* out) override;
    // Decrypts with the given IV; the current IV is left alone.
    size_t decrypt_into_iv(std::string_view envelope, std::string_view aad, uint64_t iv, uint8_t* out);
    // The current IV (the low 64 bits of the nonce; UINT64_MAX when the fixed
    // upper 32 bits are not zero).
    uint64_t next_iv() const;
    void set_iv(uint64_t iv) { iv_.store(iv); }
    // Takes the current IV and advances it by 1, atomically.
    uint64_t reserve_iv();
    Algo algo() const { return algo_; }

protected:
    AeadSuite(Algo algo, std::string_view key, uint64_t iv, size_t header_len, size_t aad_offset);
    AeadSuite(Algo algo, std::string_view key, std::string_view nonce12, size_t header_len, size_t aad_offset);

private:
    void nonce(uint64_t iv, uint8_t out[12]) const;
    Algo algo_;
    SecretBytes key_;
    uint32_t nonce_hi_ = 0;  // fixed upper 32 bits of the 96-bit nonce
    std::atomic<uint64_t> iv_;
};

class AES256_OCB : public AeadSuite {
public:
    // key 32 bytes; iv an integer or a 12-byte nonce.
    explicit AES256_OCB(std::string_view key, uint64_t iv = 0, size_t header_len = 0, size_t aad_offset = 0)
        : AeadSuite(Algo::AES256_OCB, key, iv, header_len, aad_offset) {}
    AES256_OCB(std::string_view key, std::string_view nonce12, size_t header_len, size_t aad_offset)
        : AeadSuite(Algo::AES256_OCB, key, nonce12, header_len, aad_offset) {}
};

class CHACHA20_POLY1305 : public AeadSuite {
public:
    explicit CHACHA20_POLY1305(std::string_view key, uint64_t iv = 0, size_t header_len = 0,
                               size_t aad_offset = 0)
        : AeadSuite(Algo::CHACHA20_POLY1305, key, iv, header_len, aad_offset) {}
    CHACHA20_POLY1305(std::string_view key, std::string_view nonce12, size_t header_len, size_t aad_offset)
        : AeadSuite(Algo::CHACHA20_POLY1305, key, nonce12, header_len, aad_offset) {}
};

// No encryption: envelope = header + data. Used by the self-test only.
class UNENCRYPTED : public CipherSuite {
public:
    explicit UNENCRYPTED(size_t header_len) : CipherSuite(header_len, header_len) {}
    size_t overhead() const override { return header_len_; }
    using CipherSuite::decrypt;
    using CipherSuite::encrypt;
    size_t encrypt_into(std::string_view data, std::string_view header, std::string_view aad,
                        uint8_t* out) override;
    size_t decrypt_into(std::string_view envelope, std::string_view aad, uint8_t* out) override;
};

// AES-256-CTR over a whole buffer, starting with the given 16-byte counter
// block; no authentication (the older key blob form).
class AES {
public:
    AES(std::string_view key32, std::string_view iv16);
    ~AES();
    AES(const AES&) = delete;
    AES& operator=(const AES&) = delete;
    std::string encrypt(std::string_view data);
    std::string decrypt(std::string_view data) { return encrypt(data); }

private:
    SecretBytes key_;
    std::array<uint8_t, 16> iv_{};
};

}  // namespace vesk::low_level
