/*
 * Encrypts, authenticates and hashes byte strings with OpenSSL and the BLAKE2 library, and packs
 * an encrypted message into one envelope: header, then MAC and IV (CTR) or tag (AEAD), then
 * ciphertext. CipherSuite's string functions size a buffer and hand the work to a suite's
 * encrypt_into or decrypt_into, which borrow a context of the calling thread that stays keyed from
 * one message to the next. CTR envelopes carry their IV; AEAD envelopes do not, so there the
 * reader's counter must keep step with the writer's. A suite's instance id marks the cipher
 * contexts that hold its key, and its destructor uses that id to have them wiped on all threads.
 */
#include "vesk/crypto/low_level.h"

#include <blake2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>
#include <stdexcept>

#include "vesk/helpers/endian.h"
#include "vesk/helpers/errors.h"

namespace vesk::low_level {

namespace {

// The pointer may be null for an empty view, so code that hands it to a call wanting a real
// address has to handle that case itself, as hmac_ctx does.
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

[[noreturn]] void openssl_failure(const char* what) {
    throw InternalError(std::string("OpenSSL failure: ") + what);
}

// Starts at 1 because owner 0 marks a context that holds no suite's key; an id of 0 would match a
// fresh context and skip its keying.
std::atomic<uint64_t> g_next_instance{1};

// Ciphers, digest and MAC fetched once: implicit fetching on every
// initialisation costs a method-store look-up each time.
const EVP_CIPHER* cipher_aes_ctr() {
    // The first call fetches, later ones reuse the result, and concurrent first calls are
    // serialised by the language. A failed fetch is remembered as well: the null stays, and each
    // later call throws again without another try. The same holds for the four functions below.
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    if (!c) openssl_failure("AES-256-CTR unavailable");
    return c;
}
const EVP_CIPHER* cipher_ocb() {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-OCB", nullptr);
    if (!c) openssl_failure("AES-256-OCB unavailable");
    return c;
}
const EVP_CIPHER* cipher_chacha() {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c) openssl_failure("ChaCha20-Poly1305 unavailable");
    return c;
}
const EVP_MD* md_sha256() {
    static const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) openssl_failure("SHA256 unavailable");
    return m;
}
EVP_MAC* mac_hmac() {
    static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) openssl_failure("HMAC unavailable");
    return m;
}

// One cipher context per thread, cipher and direction. A context stays keyed
// for the suite that used it last, so the next message of that suite only sets
// a new IV. Freeing a context wipes it.
//
// A keyed context holds the suite's key schedule, and the HMAC context of a
// thread a copy of its key: when a suite or key goes, every thread's copies
// are wiped, not only those of the thread that lets it go (worker threads
// outlive the keys they used). So each thread's contexts sit behind a mutex
// of their own, taken for each use (uncontended on the hot path) and by the
// thread that wipes them; the list of threads has a mutex of its own, taken
// before a thread's and never while one is held.
enum Slot { SLOT_CTR, SLOT_OCB_ENC, SLOT_OCB_DEC, SLOT_CHACHA_ENC, SLOT_CHACHA_DEC, NSLOTS };

// Invariant: owner is the instance id of the suite whose key schedule is in ctx, or 0 when ctx
// must be keyed before use. Copying is forbidden because the destructor frees ctx, and two copies
// would free it twice.
struct ThreadCtx {
    EVP_CIPHER_CTX* ctx = nullptr;
    uint64_t owner = 0;
    ThreadCtx() = default;
    ThreadCtx(const ThreadCtx&) = delete;
    ThreadCtx& operator=(const ThreadCtx&) = delete;
    ~ThreadCtx() {
        if (ctx) EVP_CIPHER_CTX_free(ctx);
    }
};

// Holds no key, so it needs neither the mutex nor a place in the list of threads whose contexts
// get wiped.
struct ThreadMd {
    EVP_MD_CTX* ctx = nullptr;
    ~ThreadMd() {
        if (ctx) EVP_MD_CTX_free(ctx);
    }
};
thread_local ThreadMd t_md;

struct ThreadHmac {
    EVP_MAC_CTX* ctx = nullptr;
    // Copy of the key that ctx was last set up with. HMAC callers pass only key bytes and no owner
    // id, so hmac_ctx recognises a keyed context by comparing these bytes; it is meaningful only
    // while keyed is true.
    SecretBytes key;
    bool keyed = false;
    ~ThreadHmac() {
        if (ctx) EVP_MAC_CTX_free(ctx);
    }
    void drop() noexcept {
        if (ctx) EVP_MAC_CTX_free(ctx);  // wipes the keyed state
        // The null makes hmac_ctx build a new context, which also sets the digest again; that
        // parameter is given only at creation.
        ctx = nullptr;
        key.clear();
        keyed = false;
    }
};

struct ThreadCrypto;
struct CryptoThreads {
    std::mutex mu;
    // Plain pointers to objects owned by their threads. They stay valid because a ThreadCrypto
    // takes itself out of the list, under mu, before its members are destroyed.
    std::vector<ThreadCrypto*> threads;
};
// Never destroyed: threads may end after static destruction began.
CryptoThreads& crypto_threads() {
    static CryptoThreads* t = new CryptoThreads;
    return *t;
}

struct ThreadCrypto {
    std::mutex mu;
    ThreadCtx ctx[NSLOTS];
    ThreadHmac hmac;
    ThreadCrypto() {
        CryptoThreads& all = crypto_threads();
        std::lock_guard lock(all.mu);
        all.threads.push_back(this);
    }
    ~ThreadCrypto() {
        CryptoThreads& all = crypto_threads();
        // Waits for a for_every_thread run in progress. Once the entry is gone no other thread can
        // reach this object, so the members can then be destroyed without taking their own mutex.
        std::lock_guard lock(all.mu);
        all.threads.erase(std::remove(all.threads.begin(), all.threads.end(), this), all.threads.end());
    }
    ThreadCrypto(const ThreadCrypto&) = delete;
    ThreadCrypto& operator=(const ThreadCrypto&) = delete;
};
thread_local ThreadCrypto t_crypto;

// Runs f on every thread's contexts, each under its mutex.
template <class F>
void for_every_thread(F&& f) noexcept {
    CryptoThreads& all = crypto_threads();
    // The caller must not hold a lease: its own thread is in the list too, and its mutex would be
    // locked a second time. f must not throw either, since an exception leaving this noexcept
    // function ends the program.
    std::lock_guard lock(all.mu);
    for (ThreadCrypto* t : all.threads) {
        std::lock_guard one(t->mu);
        f(*t);
    }
}

// A context of this thread, locked for as long as the lease lives.
template <class Ctx>
struct ThreadCtxLease {
    // Keeps another thread from wiping ctx in the middle of a message. Cipher and HMAC leases lock
    // the same mutex, so a thread must let one go before it takes the next; that is why crypt()
    // has returned, and its lease ended, before mac() starts.
    std::unique_lock<std::mutex> lock;
    Ctx* ctx;
};

// A context of `slot` set up for `owner` with `key` and `iv`.
ThreadCtxLease<EVP_CIPHER_CTX> ctx_for(Slot slot, const EVP_CIPHER* cipher, bool enc, uint64_t owner, const uint8_t* key,
                              const uint8_t* iv) {
    std::unique_lock lock(t_crypto.mu);
    ThreadCtx& t = t_crypto.ctx[slot];
    if (!t.ctx) {
        t.ctx = EVP_CIPHER_CTX_new();
        if (!t.ctx) openssl_failure("EVP_CIPHER_CTX_new");
        t.owner = 0;
    }
    int ok;
    // Same suite as last time: null cipher and key tell OpenSSL to keep the key schedule and load
    // just the new IV. Comparing the owner is enough because the slot already fixes the direction,
    // and a suite does not change its cipher or key.
    if (t.owner == owner) {
        ok = EVP_CipherInit_ex2(t.ctx, nullptr, nullptr, iv, enc ? 1 : 0, nullptr);
    } else {
        // Cleared before the new key goes in, so that a failed initialisation cannot leave the
        // context marked as keyed for the previous suite.
        t.owner = 0;
        ok = EVP_CipherInit_ex2(t.ctx, cipher, key, iv, enc ? 1 : 0, nullptr);
        if (ok) t.owner = owner;
    }
    if (ok != 1) {
        t.owner = 0;
        openssl_failure("cipher init");
    }
    // Moving the lock into the lease keeps the mutex held after this function returns, until the
    // caller has finished the message.
    return {std::move(lock), t.ctx};
}

// Wipes every thread's contexts that hold the keys of `owner`.
void release_contexts(uint64_t owner) noexcept {
    for_every_thread([owner](ThreadCrypto& tc) {
        for (auto& t : tc.ctx) {
            if (t.ctx && t.owner == owner) {
                // The context itself stays allocated. With owner at 0, the next ctx_for on that
                // slot passes cipher and key again and so sets it up from scratch.
                EVP_CIPHER_CTX_reset(t.ctx);  // frees, and so wipes, the key schedule
                t.owner = 0;
            }
        }
    });
}

// The HMAC context of this thread, keyed with `key`.
ThreadCtxLease<EVP_MAC_CTX> hmac_ctx(std::string_view key) {
    std::unique_lock lock(t_crypto.mu);
    ThreadHmac& t = t_crypto.hmac;
    if (!t.ctx) {
        t.ctx = EVP_MAC_CTX_new(mac_hmac());
        if (!t.ctx) openssl_failure("EVP_MAC_CTX_new");
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(t.ctx, params) != 1) openssl_failure("HMAC digest");
        t.keyed = false;
    }
    // Sizes are compared first because CRYPTO_memcmp takes a single length for both sides. It runs
    // in constant time, so the comparison does not tell how many leading bytes agree.
    bool same = t.keyed && t.key.size() == key.size() && CRYPTO_memcmp(t.key.data(), key.data(), key.size()) == 0;
    int ok;
    if (same) {
        // A null key restarts the MAC with the key already set, which saves the key setup when
        // many messages use the same one.
        ok = EVP_MAC_init(t.ctx, nullptr, 0, nullptr);
    } else {
        // Stays false if the init below fails, so a half-keyed context is not taken for a match by
        // the next call.
        t.keyed = false;
        // HMAC with an empty key is valid; OpenSSL wants a non-null pointer.
        static const uint8_t none = 0;
        ok = EVP_MAC_init(t.ctx, key.empty() ? &none : u8(key), key.size(), nullptr);
        if (ok == 1) {
            t.key = key;
            t.keyed = true;
        }
    }
    if (ok != 1) openssl_failure("HMAC init");
    return {std::move(lock), t.ctx};
}

}  // namespace

void forget_hmac_key(std::string_view key) noexcept {
    // An empty key is no secret, so a context keyed with it may stay.
    if (key.empty()) return;
    for_every_thread([key](ThreadCrypto& tc) {
        ThreadHmac& t = tc.hmac;
        // Matching is by value, so contexts used by another suite with an equal key are dropped as
        // well. That costs the other suite one new setup on its next use and changes no result.
        if (t.keyed && t.key.size() == key.size() && CRYPTO_memcmp(t.key.data(), key.data(), key.size()) == 0)
            t.drop();
    });
}

size_t keyed_thread_contexts() noexcept {
    size_t n = 0;
    for_every_thread([&n](ThreadCrypto& tc) {
        // Cipher slots count one each and the HMAC context one more: a thread that has encrypted
        // with a single AES256_CTR_HMAC_SHA256 suite adds 2. The total is a snapshot, as other
        // threads may key or wipe contexts as soon as their mutex is free.
        for (auto& t : tc.ctx)
            if (t.ctx && t.owner != 0) ++n;
        if (tc.hmac.keyed) ++n;
    });
    return n;
}

namespace {

// Blake2bKeyed lays a blake2b_state over its raw state_ bytes by a cast, which the compiler cannot
// check for size; a library with a larger state must stop the build here.
static_assert(sizeof(blake2b_state) <= 512, "Blake2bKeyed state too small");

}  // namespace

// ------------------------------------------------------------------ helpers

uint32_t bytes_to_int(std::string_view four) {
    if (four.size() != 4) throw ValueError("bytes_to_int needs 4 bytes");
    uint32_t v = 0;
    // Big-endian: each step moves the earlier bytes up by 8 bits. The bytes 00 00 01 02 give 1 *
    // 256 + 2 = 258.
    for (unsigned char c : four) v = (v << 8) | c;
    return v;
}

uint64_t bytes_to_long(std::string_view eight) {
    if (eight.size() != 8) throw ValueError("bytes_to_long needs 8 bytes");
    return get_be64(u8(eight));
}

std::string long_to_bytes(uint64_t value) {
    std::string s(8, '\0');
    put_be64(reinterpret_cast<uint8_t*>(s.data()), value);
    return s;
}

// ------------------------------------------------------------------ hashes

void sha256(std::string_view data, uint8_t out[32]) {
    if (!t_md.ctx) {
        t_md.ctx = EVP_MD_CTX_new();
        if (!t_md.ctx) openssl_failure("EVP_MD_CTX_new");
    }
    unsigned len = 0;
    // The init resets the thread's context, so nothing remains from an earlier digest, even one
    // that failed halfway.
    if (EVP_DigestInit_ex2(t_md.ctx, md_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(t_md.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(t_md.ctx, out, &len) != 1)
        openssl_failure("SHA256");
}

std::string sha256(std::string_view data) {
    std::string out(32, '\0');
    sha256(data, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

void hmac_sha256(std::string_view key, std::string_view data, uint8_t out[32]) {
    auto lease = hmac_ctx(key);
    EVP_MAC_CTX* ctx = lease.ctx;
    size_t len = 0;
    if (EVP_MAC_update(ctx, u8(data), data.size()) != 1 || EVP_MAC_final(ctx, out, &len, 32) != 1 || len != 32)
        openssl_failure("HMAC");
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    hmac_sha256(key, data, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

void blake2b_256(std::string_view key, std::string_view data, uint8_t out[32]) {
    blake2b_state s;
    blake2b_init(&s, 32);
    // The key is hashed as a prefix of the data and not passed as BLAKE2b's own key parameter,
    // which takes at most 64 bytes. Switching to that parameter would change all digests.
    blake2b_update(&s, u8(key), key.size());
    blake2b_update(&s, u8(data), data.size());
    blake2b_final(&s, out, 32);
    // The state has absorbed the key, so it is wiped before the stack space is reused.
    OPENSSL_cleanse(&s, sizeof s);
}

std::string blake2b_256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    blake2b_256(key, data, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

std::string blake2b_128(std::string_view data) {
    std::string out(16, '\0');
    blake2b_state s;
    // The output length is part of what BLAKE2b hashes, so this is a digest of its own and not the
    // first 16 bytes of a 32-byte one.
    blake2b_init(&s, 16);
    blake2b_update(&s, u8(data), data.size());
    blake2b_final(&s, reinterpret_cast<uint8_t*>(out.data()), 16);
    return out;
}

Blake2bKeyed::Blake2bKeyed(std::string_view key) {
    auto* s = reinterpret_cast<blake2b_state*>(state_.data());
    blake2b_init(s, 32);
    // Absorbs the key once. digest() then continues from this point and gives the same result as
    // blake2b_256(key, data) without hashing the key again.
    blake2b_update(s, u8(key), key.size());
}

Blake2bKeyed::~Blake2bKeyed() { OPENSSL_cleanse(state_.data(), state_.size()); }

void Blake2bKeyed::digest(std::string_view data, uint8_t out[32]) const {
    blake2b_state s;
    // Works on a copy, since finishing a digest uses up the state. state_ thus stays at the point
    // just after the key, and digest() can be called again and from several threads.
    std::memcpy(&s, state_.data(), sizeof s);
    blake2b_update(&s, u8(data), data.size());
    blake2b_final(&s, out, 32);
    OPENSSL_cleanse(&s, sizeof s);
}

// ------------------------------------------------------------------ suites

CipherSuite::CipherSuite(size_t header_len, size_t aad_offset)
    : header_len_(header_len), aad_offset_(aad_offset), instance_id_(g_next_instance.fetch_add(1)) {
    // The MAC or tag covers the header from aad_offset on: with header_len 4 and aad_offset 1,
    // byte 0 is left out. Equal values are allowed and leave the whole header out. The check also
    // keeps header_len_ - aad_offset_ from going below zero in the decrypt functions.
    if (aad_offset > header_len) throw ValueError("aad_offset must not exceed header_len");
}

void CipherSuite::check_header(std::string_view header) const {
    // The encrypt functions place the next field at header_len_ but copy header.size() bytes, so a
    // different length would leave a gap or overwrite what follows.
    if (header.size() != header_len_) throw ValueError("header has not header_len bytes");
}

size_t CipherSuite::plain_size(size_t envelope) const {
    // Sizes are unsigned, so without this test a short envelope would give a huge plaintext size.
    // An envelope of exactly overhead() bytes is valid and holds an empty message.
    if (envelope < overhead()) throw IntegrityError("Envelope too short");
    return envelope - overhead();
}

std::string CipherSuite::encrypt(std::string_view data, std::string_view header, std::string_view aad) {
    std::string out(envelope_size(data.size()), '\0');
    size_t n = encrypt_into(data, header, aad, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

std::string CipherSuite::decrypt(std::string_view envelope, std::string_view aad) {
    // If decrypt_into throws, the buffer goes away with the exception and the caller gets no
    // partial plaintext.
    std::string out(plain_size(envelope.size()), '\0');
    size_t n = decrypt_into(envelope, aad, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

// AES-CTR

AesCtrSuite::AesCtrSuite(std::string_view mac_key, std::string_view enc_key, uint64_t iv, size_t header_len,
                         size_t aad_offset)
    : CipherSuite(header_len, aad_offset), mac_key_(mac_key), enc_key_(enc_key), iv_(iv) {
    // The MAC key's length is checked in the derived constructors, because HMAC and BLAKE2b accept
    // different sizes.
    if (enc_key.size() != 32) throw ValueError("enc_key must be 32 bytes");
}

AesCtrSuite::~AesCtrSuite() {
    release_contexts(instance_id_);
    // Runs for the BLAKE2b suite too, whose mac() does not put its key into an HMAC context, so
    // there is normally nothing to find.
    forget_hmac_key(mac_key_.view());
}

void AesCtrSuite::crypt(const uint8_t* in, size_t len, uint64_t iv, uint8_t* out) {
    uint8_t block[16] = {0};
    // The counter block is 8 zero bytes followed by the IV in big-endian order: iv 1 gives fifteen
    // zero bytes and then 01. OpenSSL adds 1 to it for each 16 bytes.
    put_be64(block + 8, iv);
    // Decryption comes through here as well, with the encrypt flag set: CTR XORs the same key
    // stream in both directions, so one slot serves both.
    auto lease = ctx_for(SLOT_CTR, cipher_aes_ctr(), true, instance_id_, enc_key_.data(), block);
    EVP_CIPHER_CTX* ctx = lease.ctx;
    // EVP takes int lengths: feed huge buffers in pieces.
    size_t done = 0;
    while (done < len) {
        // At most 2^30 bytes, which fits an int. The context carries the counter on between calls,
        // so a 2.5 GiB buffer goes through as 1, 1 and 0.5 GiB with the same result as in one
        // piece.
        int piece = static_cast<int>(std::min<size_t>(len - done, 1u << 30));
        int outl = 0;
        if (EVP_EncryptUpdate(ctx, out + done, &outl, in + done, piece) != 1 || outl != piece)
            openssl_failure("AES-CTR");
        done += piece;
    }
}

size_t AesCtrSuite::encrypt_into(std::string_view data, std::string_view header, std::string_view,
                                 uint8_t* out) {
    // No IV given means the suite's own counter supplies it. The unnamed aad argument is not used
    // by the CTR suites; their MAC covers the header part, the IV and the ciphertext.
    return encrypt_into_iv(data, header, std::nullopt, out);
}

size_t AesCtrSuite::encrypt_into_iv(std::string_view data, std::string_view header, std::optional<uint64_t> iv,
                                    uint8_t* out) {
    check_header(header);
    uint64_t blocks = num_cipher_blocks(data.size());
    uint64_t use;
    if (iv) {
        use = *iv;
        if (use > UINT64_MAX - blocks) throw IntegrityError("IV overflow, should never happen.");
        // An explicit IV also moves the counter to just past this message: IV 10 and 7 blocks
        // leave it at 17, where the next automatic IV begins.
        iv_.store(use + blocks);
    } else {
        // Reserves the range from use up to use + blocks in one atomic step before anything is
        // encrypted, so threads sharing the suite cannot draw overlapping counter values. A failed
        // exchange reloads use, which is why the overflow test sits inside the loop.
        use = iv_.load();
        do {
            if (use > UINT64_MAX - blocks) throw IntegrityError("IV overflow, should never happen.");
        } while (!iv_.compare_exchange_weak(use, use + blocks));
    }
    // Layout: header, 32 bytes MAC, 8 bytes IV, ciphertext. With header_len 1 the MAC starts at 1,
    // the IV at 33 and the ciphertext at 41.
    uint8_t* p_mac = out + header_len_;
    uint8_t* p_iv = p_mac + 32;
    uint8_t* p_ct = p_iv + 8;
    crypt(u8(data), data.size(), use, p_ct);  // before the header: data may live at p_ct
    if (!header.empty()) std::memmove(out, header.data(), header.size());
    put_be64(p_iv, use);
    // Comes last because it reads the IV and ciphertext from the output buffer, both of which must
    // be in place by now.
    mac(header.substr(aad_offset_), p_iv, p_ct, data.size(), p_mac);
    return overhead() + data.size();
}

size_t AesCtrSuite::decrypt_into(std::string_view envelope, std::string_view, uint8_t* out) {
    size_t len = plain_size(envelope.size());
    const uint8_t* e = u8(envelope);
    const uint8_t* p_mac = e + header_len_;
    const uint8_t* p_iv = p_mac + 32;
    const uint8_t* p_ct = p_iv + 8;
    uint8_t want[32];
    mac(envelope.substr(aad_offset_, header_len_ - aad_offset_), p_iv, p_ct, len, want);
    // Checked before anything is decrypted, so a forged or damaged envelope leaves out untouched.
    // The comparison takes the same time wherever the first difference lies.
    bool ok = CRYPTO_memcmp(want, p_mac, 32) == 0;
    OPENSSL_cleanse(want, sizeof want);
    if (!ok) throw IntegrityError(MAC_FAILED);
    uint64_t iv = get_be64(p_iv);
    uint64_t blocks = num_cipher_blocks(len);
    if (iv > UINT64_MAX - blocks) throw IntegrityError("IV overflow, should never happen.");
    crypt(p_ct, len, iv, out);
    // Past the message's blocks, but never backwards: reading an older envelope
    // must not make the next encryption reuse counter values.
    uint64_t past = iv + blocks, cur = iv_.load();
    // A failed exchange refreshes cur, so the loop ends as soon as the counter is at or beyond
    // past, whichever thread moved it. With iv 10 and 7 blocks, a counter at 12 goes to 17 and one
    // at 30 stays at 30.
    while (cur < past && !iv_.compare_exchange_weak(cur, past)) {
    }
    return len;
}

uint64_t AesCtrSuite::extract_iv(std::string_view envelope) const {
    // 40 is the MAC's 32 bytes plus the IV's 8. The MAC is not verified here, so the result is no
    // more trustworthy than the envelope it came from.
    if (envelope.size() < header_len_ + 40) throw IntegrityError("Envelope too short");
    return get_be64(u8(envelope) + header_len_ + 32);
}

AES256_CTR_HMAC_SHA256::AES256_CTR_HMAC_SHA256(std::string_view mac_key, std::string_view enc_key, uint64_t iv,
                                               size_t header_len, size_t aad_offset)
    : AesCtrSuite(mac_key, enc_key, iv, header_len, aad_offset) {
    if (mac_key.size() != 32) throw ValueError("mac_key must be 32 bytes");
}

AES256_CTR_HMAC_SHA256 AES256_CTR_HMAC_SHA256::with_block(std::string_view mac_key, std::string_view enc_key,
                                                          std::string_view block16, size_t header_len,
                                                          size_t aad_offset) {
    if (block16.size() != 16) throw ValueError("iv block must be 16 bytes");
    // Takes the last 8 bytes of the block as the counter; the first 8 are not kept, and crypt()
    // fills that half with zeros.
    return AES256_CTR_HMAC_SHA256(mac_key, enc_key, get_be64(u8(block16) + 8), header_len, aad_offset);
}

void AES256_CTR_HMAC_SHA256::mac(std::string_view header_part, const uint8_t iv[8], const uint8_t* ct,
                                 size_t ct_len, uint8_t out[32]) const {
    auto lease = hmac_ctx(mac_key_.view());
    EVP_MAC_CTX* ctx = lease.ctx;
    size_t len = 0;
    // The IV is authenticated along with the ciphertext, because a changed IV would otherwise
    // decrypt to different plaintext unnoticed. The order of the three parts is part of the
    // envelope format.
    if (EVP_MAC_update(ctx, u8(header_part), header_part.size()) != 1 || EVP_MAC_update(ctx, iv, 8) != 1 ||
        EVP_MAC_update(ctx, ct, ct_len) != 1 || EVP_MAC_final(ctx, out, &len, 32) != 1)
        openssl_failure("HMAC");
}

AES256_CTR_BLAKE2b::AES256_CTR_BLAKE2b(std::string_view mac_key, std::string_view enc_key, uint64_t iv,
                                       size_t header_len, size_t aad_offset)
    : AesCtrSuite(mac_key, enc_key, iv, header_len, aad_offset) {
    if (mac_key.size() != 128 && mac_key.size() != 32)
        throw ValueError("mac_key must be 128 (or 32) bytes");
}

AES256_CTR_BLAKE2b AES256_CTR_BLAKE2b::with_block(std::string_view mac_key, std::string_view enc_key,
                                                  std::string_view block16, size_t header_len, size_t aad_offset) {
    if (block16.size() != 16) throw ValueError("iv block must be 16 bytes");
    return AES256_CTR_BLAKE2b(mac_key, enc_key, get_be64(u8(block16) + 8), header_len, aad_offset);
}

void AES256_CTR_BLAKE2b::mac(std::string_view header_part, const uint8_t iv[8], const uint8_t* ct, size_t ct_len,
                             uint8_t out[32]) const {
    blake2b_state s;
    blake2b_init(&s, 32);
    // The key goes in as a prefix, as in blake2b_256, which is what allows 128-byte keys.
    blake2b_update(&s, mac_key_.data(), mac_key_.size());
    blake2b_update(&s, u8(header_part), header_part.size());
    blake2b_update(&s, iv, 8);
    blake2b_update(&s, ct, ct_len);
    blake2b_final(&s, out, 32);
    OPENSSL_cleanse(&s, sizeof s);
}

// AEAD

AeadSuite::AeadSuite(Algo algo, std::string_view key, uint64_t iv, size_t header_len, size_t aad_offset)
    : CipherSuite(header_len, aad_offset), algo_(algo), key_(key), iv_(iv) {
    if (key.size() != 32) throw ValueError("key must be 32 bytes");
}

AeadSuite::AeadSuite(Algo algo, std::string_view key, std::string_view nonce12, size_t header_len,
                     size_t aad_offset)
    : CipherSuite(header_len, aad_offset), algo_(algo), key_(key), iv_(0) {
    if (key.size() != 32) throw ValueError("key must be 32 bytes");
    if (nonce12.size() != 12) throw ValueError("nonce must be 12 bytes");
    // The nonce is split into 4 fixed high bytes and an 8-byte big-endian counter: 00 00 00 01
    // followed by seven zero bytes and 05 gives nonce_hi_ 1 and a counter of 5.
    nonce_hi_ = bytes_to_int(nonce12.substr(0, 4));
    iv_.store(get_be64(u8(nonce12) + 4));
}

AeadSuite::~AeadSuite() { release_contexts(instance_id_); }

void AeadSuite::nonce(uint64_t iv, uint8_t out[12]) const {
    // The high part stays the same for the suite's whole life; the counter is not carried into it,
    // so reserve_iv has to stop at its end.
    put_be32(out, nonce_hi_);
    put_be64(out + 4, iv);
}

// A nonce with a non-zero high part does not fit into 64 bits, so the largest value is reported in
// its place.
uint64_t AeadSuite::next_iv() const { return nonce_hi_ ? UINT64_MAX : iv_.load(); }

uint64_t AeadSuite::reserve_iv() {
    uint64_t cur = iv_.load();
    do {
        // The counter never wraps: a wrapped counter would repeat nonces.
        if (cur == UINT64_MAX) throw IntegrityError("IV overflow, should never happen.");
    } while (!iv_.compare_exchange_weak(cur, cur + 1));
    // The value before the increment, which no other caller of reserve_iv gets. The last one
    // handed out is UINT64_MAX - 1.
    return cur;
}

size_t AeadSuite::encrypt_into(std::string_view data, std::string_view header, std::string_view aad,
                               uint8_t* out) {
    // Tested before reserve_iv() runs, so a wrong header does not use up an IV and put the counter
    // ahead of the reader's.
    check_header(header);
    return encrypt_into_iv(data, header, aad, reserve_iv(), out);
}

size_t AeadSuite::encrypt_into_iv(std::string_view data, std::string_view header, std::string_view aad,
                                  uint64_t iv, uint8_t* out) {
    // Leaves iv_ alone: a caller that chooses the IV must itself make sure that it is not used
    // twice with this key.
    check_header(header);
    // The message goes to OpenSSL in one call, whose length is an int.
    if (data.size() > static_cast<size_t>(INT32_MAX)) throw ValueError("message too long");
    uint8_t n[12];
    nonce(iv, n);
    bool ocb = algo_ == Algo::AES256_OCB;
    auto lease = ctx_for(ocb ? SLOT_OCB_ENC : SLOT_CHACHA_ENC, ocb ? cipher_ocb() : cipher_chacha(), true,
                         instance_id_, key_.data(), n);
    EVP_CIPHER_CTX* ctx = lease.ctx;
    int outl = 0;
    // A null output pointer marks input as authenticated but not encrypted. Header part and aad
    // form one continuous stream, so decryption has to feed them in the same order.
    std::string_view hpart = header.substr(aad_offset_);
    if (!hpart.empty() && EVP_EncryptUpdate(ctx, nullptr, &outl, u8(hpart), static_cast<int>(hpart.size())) != 1)
        openssl_failure("AEAD aad");
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &outl, u8(aad), static_cast<int>(aad.size())) != 1)
        openssl_failure("AEAD aad");
    // Layout: header, 16 bytes tag, ciphertext. No IV is stored.
    uint8_t* p_tag = out + header_len_;
    uint8_t* p_ct = p_tag + 16;
    size_t done = 0;
    if (!data.empty()) {
        if (EVP_EncryptUpdate(ctx, p_ct, &outl, u8(data), static_cast<int>(data.size())) != 1)
            openssl_failure("AEAD encrypt");
        done = static_cast<size_t>(outl);
    }
    // OCB may hold back an incomplete last block until here: of 100 bytes, 96 come from the update
    // and 4 from this call, hence the offset. The tag can be read only after it, for an empty
    // message too.
    if (EVP_EncryptFinal_ex(ctx, p_ct + done, &outl) != 1) openssl_failure("AEAD final");
    done += static_cast<size_t>(outl);
    if (done != data.size()) openssl_failure("AEAD length");
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, p_tag) != 1) openssl_failure("AEAD tag");
    if (!header.empty()) std::memmove(out, header.data(), header.size());
    return overhead() + data.size();
}

size_t AeadSuite::decrypt_into(std::string_view envelope, std::string_view aad, uint8_t* out) {
    // The envelope has no IV, so the counter's current value is used, and messages must be read in
    // the order they were written. If this throws, the counter does not move. Encryption advances
    // the same counter.
    size_t n = decrypt_into_iv(envelope, aad, iv_.load(), out);
    iv_.fetch_add(1);
    return n;
}

size_t AeadSuite::decrypt_into_iv(std::string_view envelope, std::string_view aad, uint64_t iv, uint8_t* out) {
    size_t len = plain_size(envelope.size());
    // An oversized envelope counts as bad input data here, where the encrypt side treats an
    // oversized message as a caller's mistake.
    if (len > static_cast<size_t>(INT32_MAX)) throw IntegrityError("Envelope too long");
    uint8_t n[12];
    nonce(iv, n);
    bool ocb = algo_ == Algo::AES256_OCB;
    auto lease = ctx_for(ocb ? SLOT_OCB_DEC : SLOT_CHACHA_DEC, ocb ? cipher_ocb() : cipher_chacha(), false,
                         instance_id_, key_.data(), n);
    EVP_CIPHER_CTX* ctx = lease.ctx;
    const uint8_t* e = u8(envelope);
    uint8_t tag[16];
    // Copied because the control call takes a pointer to writable memory, while the envelope is
    // const.
    std::memcpy(tag, e + header_len_, 16);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) openssl_failure("AEAD tag");
    int outl = 0;
    std::string_view hpart = envelope.substr(aad_offset_, header_len_ - aad_offset_);
    if (!hpart.empty() && EVP_DecryptUpdate(ctx, nullptr, &outl, u8(hpart), static_cast<int>(hpart.size())) != 1)
        throw IntegrityError(TAG_FAILED);
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &outl, u8(aad), static_cast<int>(aad.size())) != 1)
        throw IntegrityError(TAG_FAILED);
    size_t done = 0;
    if (len) {
        if (EVP_DecryptUpdate(ctx, out, &outl, e + header_len_ + 16, static_cast<int>(len)) != 1)
            throw IntegrityError(TAG_FAILED);
        done = static_cast<size_t>(outl);
    }
    // The tag is compared in this call. Whatever the update above has written to out is unverified
    // until it returns 1.
    int fin = EVP_DecryptFinal_ex(ctx, out + done, &outl);
    if (fin != 1) {
        // Never hand out plaintext that failed authentication.
        OPENSSL_cleanse(out, len);
        throw IntegrityError(TAG_FAILED);
    }
    done += static_cast<size_t>(outl);
    if (done != len) openssl_failure("AEAD length");
    return len;
}

// UNENCRYPTED

size_t UNENCRYPTED::encrypt_into(std::string_view data, std::string_view header, std::string_view, uint8_t* out) {
    check_header(header);
    // Data moves before the header is written: if the two areas overlap, the header could
    // otherwise overwrite data not yet read. Data already in its final place is not copied.
    if (!data.empty() && u8(data) != out + header_len_) std::memmove(out + header_len_, data.data(), data.size());
    if (!header.empty()) std::memmove(out, header.data(), header.size());
    return header_len_ + data.size();
}

size_t UNENCRYPTED::decrypt_into(std::string_view envelope, std::string_view, uint8_t* out) {
    // The length is the one thing tested here; there is no MAC or tag to compare.
    size_t len = plain_size(envelope.size());
    if (len && out != u8(envelope) + header_len_) std::memmove(out, envelope.data() + header_len_, len);
    return len;
}

// AES

AES::AES(std::string_view key32, std::string_view iv16) : key_(key32) {
    if (key32.size() != 32) throw ValueError("key must be 32 bytes");
    if (iv16.size() != 16) throw ValueError("iv must be 16 bytes");
    // All 16 bytes serve as the initial counter block, unlike in the CTR suites, where the first 8
    // are zero.
    std::memcpy(iv_.data(), iv16.data(), 16);
}

AES::~AES() = default;

std::string AES::encrypt(std::string_view data) {
    std::string out(data.size(), '\0');
    // Uses a context of its own for each call, outside the per-thread ones. iv_ is not advanced,
    // so each call starts at the same counter block, and passing the ciphertext back in returns
    // the plaintext.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) openssl_failure("EVP_CIPHER_CTX_new");
    int outl = 0, fin = 0;
    // The steps are chained so that a failed OpenSSL call skips the rest but still reaches the
    // free below; the error is raised after that.
    bool ok = EVP_EncryptInit_ex2(ctx, cipher_aes_ctr(), key_.data(), iv_.data(), nullptr) == 1 &&
              (data.empty() || EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &outl, u8(data),
                                                 static_cast<int>(data.size())) == 1) &&
              EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + outl, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || static_cast<size_t>(outl + fin) != data.size()) openssl_failure("AES-CTR");
    return out;
}

}  // namespace vesk::low_level
