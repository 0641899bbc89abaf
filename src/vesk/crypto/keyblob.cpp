/*
 * Protects a key's secrets with a passphrase as a text blob, and finds, loads, saves and removes
 * that blob in a key file or in the repository. Saving packs the material, encrypts it under a key
 * derived from the passphrase and wraps the result as base64 lines. Loading goes the other way:
 * decode the text, check the recorded costs, and only then spend them on a derivation. FlexiKey
 * drives both paths for one repository; create and detect return keys whose ciphers are ready for
 * use.
 */
#include "vesk/crypto/keyblob.h"

#include <argon2.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/threads.h"
#include "vesk/helpers/userdirs.h"
#include "vesk/item.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"
#include "vesk/repository.h"
#include "vesk/workerpool.h"

namespace vesk {

namespace {

auto keyblob_logger = create_logger("vesk.crypto.keyblob");

using low_level::SecretBytes;

// A key file begins with this prefix, then 64 hex digits of the repository id; the blob follows
// from the second line on. save writes what sanity_check compares, so the trailing space belongs
// to the format.
constexpr std::string_view FILE_ID_PREFIX = "VESK_KEY ";
// Base64 characters per written line. The decoder skips line breaks, so a blob wrapped at another
// width still loads.
constexpr size_t BLOB_LINE = 70;
// Least size in bytes of a decoded blob, shared by sanity_check, key_blob_text_valid and load so
// that they agree on what is too short.
constexpr size_t MIN_BLOB = 20;

void warn_weakened() {
    static std::atomic<bool> warned{false};
    // exchange returns the old value, so one caller alone sees false and logs, even when several
    // threads arrive together.
    if (!warned.exchange(true))
        keyblob_logger.warning(
            "VESK_TESTONLY_WEAKEN_KDF is set: new key blobs are protected with minimal key derivation costs. "
            "This is for tests only; never use such a key for real data.");
}

// The minimal costs every derivation uses while VESK_TESTONLY_WEAKEN_KDF is
// set, for writing and reading alike, whatever a blob records.
constexpr int64_t WEAK_PBKDF2_ITERATIONS = 1;
constexpr int64_t WEAK_ARGON2_TIME_COST = 1;
// Argon2 wants at least 8 KiB per lane, so with one lane this is the smallest value argon2
// accepts.
constexpr int64_t WEAK_ARGON2_MEMORY_COST = 8;  // KiB
constexpr int64_t WEAK_ARGON2_PARALLELISM = 1;

[[noreturn]] void unsupported() { throw UnsupportedKeyFormatError(); }

// A field the blob lacks becomes an unsupported-format error here, before anything dereferences
// the empty optional.
int64_t need_int(const std::optional<int64_t>& v) {
    if (!v) unsupported();
    return *v;
}

const std::string& need_bytes(const std::optional<std::string>& v) {
    if (!v) unsupported();
    return *v;
}

// For a blob, check_encrypted_key has already admitted just these three strings; the ValueError is
// for other callers of argon2.
argon2_type argon2_type_of(std::string_view t) {
    if (t == "i") return Argon2_i;
    if (t == "d") return Argon2_d;
    if (t == "id") return Argon2_id;
    throw ValueError("unknown Argon2 type");
}

// A file's content when it is a regular file of at most MAX_KEY_FILE_SIZE
// bytes; nothing when it is not (a directory, a FIFO, a device, a huge file).
// The open never blocks (O_NONBLOCK) and never becomes our terminal. OSError
// when it cannot be opened or read.
std::optional<std::string> read_small_regular_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw_os_error(path);
    // Closes the descriptor on each way out, the throwing ones included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) throw_os_error(path);
    // Type and size come from the open descriptor, not from the path, so they describe the very
    // file that is read below even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_KEY_FILE_SIZE)) return std::nullopt;
    std::string out;
    char buf[8192];
    while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(path);
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
        if (out.size() > MAX_KEY_FILE_SIZE) return std::nullopt;  // grew while we read
    }
    return out;
}

// Python-style text lines: split after each "\n", "\r\n" or "\r" (universal
// newlines), line ends kept as "\n".
std::vector<std::string> text_lines(std::string_view s) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\r' || c == '\n') {
            // Stepping over the "\n" of a "\r\n" pair makes it one line end: "a\r\nb" gives "a\n"
            // and "b", while "a\n\rb" gives "a\n", "\n" and "b".
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            cur.push_back('\n');
            lines.push_back(std::move(cur));
            // A moved-from string has an unspecified value; clear makes it empty for the next
            // line.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // A last line without a line end is kept as it is; text that ends in a line end adds no empty
    // line.
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

std::string rstrip(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Works on the text of the path alone: "." and ".." are folded without following links, and the
// file need not exist, as for a key file about to be created.
std::string absolute_path(const std::string& p) {
    return std::filesystem::absolute(std::filesystem::path(p)).lexically_normal().string();
}

// A variable that is set but empty counts as unset. The path is made absolute, so the target
// recorded in a key does not depend on a later working directory.
std::optional<std::string> key_file_env() {
    const char* v = std::getenv("VESK_KEY_FILE");
    if (!v || !*v) return std::nullopt;
    return absolute_path(v);
}

bool is_keyfile_kind(const KeyKind& kind) { return kind.storage == KeyBlobStorage::KEYFILE; }

}  // namespace

// ---------------------------------------------------------------- derivations

SecretBytes pbkdf2(std::string_view passphrase, std::string_view salt, int64_t iterations, size_t output_len) {
    // The count is passed to OpenSSL as an int; a larger value would be changed by the cast, and
    // the derivation would run with another cost than the one asked for.
    if (iterations < 1 || iterations > INT32_MAX) throw ValueError("PBKDF2 iterations out of range");
    std::string out(output_len, '\0');
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(output_len),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw InternalError("PBKDF2 failed");
    // The derived key moves into a SecretBytes and the plain string is wiped at once, so no
    // unwiped copy stays on the heap.
    SecretBytes r(out);
    low_level::wipe(out);
    return r;
}

namespace {

// Argon2's memory (64 MiB for a key) is new to the process, so each 4 KiB
// of it costs a page fault when first touched: 16,000 of them took more
// time than the hashing itself (most of all on a virtual machine, where a
// fault is dear). Asked for as huge pages and filled in one call, the same
// memory comes in a few faults. Either request may be refused (no huge
// pages, an older kernel): the memory is then faulted in as it is touched.
constexpr size_t ARGON2_PAGE = size_t{2} << 20;

// Rounds up to whole 2 MiB units: 8 KiB gives 2 MiB, 64 MiB stays 64 MiB. Allocation and release
// both use it, so the length unmapped equals the length kept.
size_t argon2_mapped_size(size_t bytes) { return (bytes + ARGON2_PAGE - 1) / ARGON2_PAGE * ARGON2_PAGE; }

// Fills the memory in, on a few threads where there are CPUs for them: the
// kernel (on a virtual machine, the host too) zeroes every page of it, which
// took up to a sixth of a second on one thread, and every command that opens
// a key waits for it; the pages of one mapping are faulted in side by side.
// What no helper thread takes (none could be started) this one fills. Called
// from Argon2's C code, so nothing may leave it.
constexpr size_t POPULATE_THREADS = 4;

// Splits the area into parts of whole huge pages, keeps the first for the calling thread and gives
// the others to helpers. It returns once all helpers have finished.
void populate(char* area, size_t size) noexcept {
    const size_t pages = size / ARGON2_PAGE;
    const size_t threads = std::min({usable_cpu_count(), pages, POPULATE_THREADS});
    // With 64 MiB and four CPUs there are 32 pages in 4 parts of 8 pages (16 MiB), so three
    // helpers start. With 5 pages the parts are 2, 2 and 1, and two helpers are enough.
    const size_t part = threads < 2 ? size : (pages + threads - 1) / threads * ARGON2_PAGE;
    std::vector<std::thread> helpers;
    // Everything from off on has not been handed out yet. It advances only after a helper has
    // started, so when starting one throws, the remainder is exactly off to size.
    size_t off = part;
    try {
        // Reserved beforehand so that push_back cannot throw for lack of memory once a thread
        // runs: destroying a thread that was not joined ends the process.
        helpers.reserve(threads);
        for (; off < size; off += part) {
            const size_t len = std::min(part, size - off);
            helpers.push_back(spawn_thread([=] { ::madvise(area + off, len, MADV_POPULATE_WRITE); }));
        }
    } catch (...) {
        // Out of threads or memory: the rest is filled here.
    }
    ::madvise(area, std::min(part, size), MADV_POPULATE_WRITE);
    // Nothing is left when all helpers started, nor when the area was a single part (off equals
    // size from the beginning).
    if (off < size) ::madvise(area + off, size - off, MADV_POPULATE_WRITE);
    // Argon2 must not get the memory, and the vector must not be destroyed, while a helper is
    // still running.
    for (std::thread& t : helpers) t.join();
}

// Argon2's allocation callback: reports failure by return code, since it is called from C. It maps
// one huge page too many and gives back both ends, which leaves an aligned area that argon2_free
// can release from the pointer and byte count alone.
int argon2_allocate(uint8_t** memory, size_t bytes) {
    const size_t size = argon2_mapped_size(bytes);
    // One page more, to start on a huge page's boundary.
    const size_t mapped = size + ARGON2_PAGE;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    // For 2 MiB wanted, 4 MiB are mapped. If they begin at 3 MiB they reach to 7 MiB: start
    // becomes 4 MiB, and 3 to 4 and 6 to 7 are unmapped. If begin is already aligned, only the
    // tail goes.
    const uintptr_t start = (begin + ARGON2_PAGE - 1) / ARGON2_PAGE * ARGON2_PAGE;
    if (start > begin) ::munmap(p, start - begin);
    if (begin + mapped > start + size) ::munmap(reinterpret_cast<void*>(start + size), begin + mapped - start - size);
    void* area = reinterpret_cast<void*>(start);
    ::madvise(area, size, MADV_HUGEPAGE);
    // Comes after the huge-page advice, because the kernel picks the page size when memory is
    // first touched.
    populate(static_cast<char*>(area), size);
    *memory = static_cast<uint8_t*>(area);
    return ARGON2_OK;
}

// (Argon2 has wiped the memory before.)
void argon2_free(uint8_t* memory, size_t bytes) { ::munmap(memory, argon2_mapped_size(bytes)); }

}  // namespace

// memory_cost is in KiB. Parameters out of range give ValueError, memory that cannot be had gives
// std::bad_alloc, and other failures of the library give InternalError.
SecretBytes argon2(std::string_view passphrase, size_t output_len, std::string_view salt, int64_t time_cost,
                   int64_t memory_cost, int64_t parallelism, std::string_view type) {
    argon2_type t = argon2_type_of(type);
    // Tested as 64-bit values before the casts below: a time cost of 2^32 + 1 would otherwise turn
    // into 1. The lane limit is tested before 8 * parallelism is formed, which keeps the product
    // from overflowing.
    if (time_cost < ARGON2_MIN_TIME || time_cost > UINT32_MAX || parallelism < ARGON2_MIN_LANES ||
        parallelism > ARGON2_MAX_LANES || memory_cost < 8 * parallelism || memory_cost > UINT32_MAX ||
        salt.size() < ARGON2_MIN_SALT_LENGTH || output_len < ARGON2_MIN_OUTLEN)
        throw ValueError("Argon2 parameters out of range");
    std::string out(output_len, '\0');
    // What argon2_hash does, with the memory from argon2_allocate; the
    // inputs are only read (no flag asks to clear them).
    argon2_context ctx{};
    ctx.out = reinterpret_cast<uint8_t*>(out.data());
    ctx.outlen = static_cast<uint32_t>(out.size());
    ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(passphrase.data()));
    ctx.pwdlen = static_cast<uint32_t>(passphrase.size());
    ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.t_cost = static_cast<uint32_t>(time_cost);
    ctx.m_cost = static_cast<uint32_t>(memory_cost);
    // The lane count is part of the result, the thread count is not; one thread per lane is simply
    // the fastest choice.
    ctx.lanes = ctx.threads = static_cast<uint32_t>(parallelism);
    // Another version derives another key from the same inputs, so changing this would lock out
    // every existing Argon2 blob.
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = argon2_allocate;
    ctx.free_cbk = argon2_free;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc;
    // These tests use the full sizes, not the 32-bit copies in ctx, so a length cut short by a
    // cast does not reach argon2_ctx.
    if (passphrase.size() > ARGON2_MAX_PWD_LENGTH)
        rc = ARGON2_PWD_TOO_LONG;
    else if (salt.size() > ARGON2_MAX_SALT_LENGTH)
        rc = ARGON2_SALT_TOO_LONG;
    else if (output_len > ARGON2_MAX_OUTLEN)
        rc = ARGON2_OUTPUT_TOO_LONG;
    else
        rc = argon2_ctx(&ctx, t);
    if (rc != ARGON2_OK) {
        low_level::wipe(out);
        // Lack of memory is kept apart from other failures, so a caller can tell it from an
        // internal error.
        if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        throw InternalError(std::string("Argon2 failed: ") + argon2_error_message(rc));
    }
    SecretBytes r(out);
    low_level::wipe(out);
    return r;
}

// Read anew on each call, and no value but "1" counts. encrypt_key_file and decrypt_key_file each
// ask for themselves.
bool kdf_weakened() {
    const char* v = std::getenv("VESK_TESTONLY_WEAKEN_KDF");
    return v && std::string_view(v) == "1";
}

// ---------------------------------------------------------------- blob text

std::string key_blob_text(std::string_view outer) {
    // Base64 needs 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL: 20 bytes
    // take 28 + 1. The resize to n drops the NUL again.
    std::string b64(4 * ((outer.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(outer.data()), static_cast<int>(outer.size()));
    b64.resize(static_cast<size_t>(n));
    std::string out;
    out.reserve(b64.size() + b64.size() / BLOB_LINE);
    // 100 bytes give 136 characters, hence lines of 70 and 66 with one line break between them.
    // The text has no final line break; save adds one for key files.
    for (size_t i = 0; i < b64.size(); i += BLOB_LINE) {
        if (i) out.push_back('\n');
        out.append(b64, i, BLOB_LINE);
    }
    return out;
}

// A lenient base64 decoder: characters outside the alphabet are skipped, and decoding stops at
// complete padding. Nothing is returned for an unfinished group, but empty text gives an empty
// string, so callers must test the length as well.
std::optional<std::string> decode_key_blob(std::string_view text) {
    auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() * 3 / 4);
    // quad_pos counts the data characters in the current group of four; left holds the bits not
    // yet written out, and bits says how many. "TWE=" shows it: after "TW" 12 bits are there, 8 go
    // out as "M" and 4 stay; "E" makes 10, "a" goes out and 2 stay; "=" then completes the group.
    int quad_pos = 0, pads = 0;
    unsigned left = 0, bits = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            // Padding completes a group of two or three data characters;
            // whatever follows is not looked at.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            // Reached by the first "=" after two data characters, which needs a second one, and by
            // an "=" after none or one, which is ignored.
            continue;
        }
        int v = value(c);
        if (v < 0) continue;  // line breaks and other characters outside the alphabet
        // An "=" followed by more data does not count towards later padding. Skipped characters
        // leave the count alone, so "==" split by a line break still completes a group.
        pads = 0;
        left = (left << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((left >> bits) & 0xff));
        }
        // Keeps just the bits still to be written (0, 2, 4 or 6 of them), so left stays below 64
        // and the next shift cannot overflow.
        left &= (1u << bits) - 1;
        quad_pos = (quad_pos + 1) % 4;
    }
    if (quad_pos != 0) return std::nullopt;  // one data character too many, or padding missing
    return out;
}

// ---------------------------------------------------------------- blob records

std::string encrypt_key_file(std::string_view inner, const Passphrase& passphrase, std::string_view algorithm) {
    if (algorithm != KEY_ALGORITHM_ARGON2 && algorithm != KEY_ALGORITHM_PBKDF2)
        throw ValueError("Unexpected algorithm: " + std::string(algorithm));
    // Weakened blobs record the normal costs all the same: they open again
    // only while the variable is set, so none can pass for a real key.
    const bool weak = kdf_weakened();
    if (weak) warn_weakened();
    EncryptedKey ek;
    ek.version = 1;
    ek.algorithm = std::string(algorithm);
    if (algorithm == KEY_ALGORITHM_ARGON2) {
        // A fresh salt for each blob gives each blob its own encryption key, even when the
        // passphrase stays the same.
        std::string salt = random_bytes(ARGON2_SALT_BYTES);
        SecretBytes kek = weak ? argon2(passphrase.view(), 32, salt, WEAK_ARGON2_TIME_COST, WEAK_ARGON2_MEMORY_COST,
                                        WEAK_ARGON2_PARALLELISM, ARGON2_TYPE)
                               : argon2(passphrase.view(), 32, salt, ARGON2_TIME_COST, ARGON2_MEMORY_COST,
                                        ARGON2_PARALLELISM, ARGON2_TYPE);
        // The fixed zeros are acceptable because this key encrypts a single message.
        // decrypt_key_file builds its suite with the same values; changing them in one place makes
        // blobs unreadable.
        low_level::CHACHA20_POLY1305 suite(kek.view(), 0, 0, 0);
        ek.salt = std::move(salt);
        ek.data = suite.encrypt(inner);
        ek.argon2_time_cost = ARGON2_TIME_COST;
        ek.argon2_memory_cost = ARGON2_MEMORY_COST;
        ek.argon2_parallelism = ARGON2_PARALLELISM;
        ek.argon2_type = std::string(ARGON2_TYPE);
    } else {
        std::string salt = random_bytes(32);
        SecretBytes kek = pbkdf2(passphrase.view(), salt, weak ? WEAK_PBKDF2_ITERATIONS : PBKDF2_ITERATIONS, 32);
        ek.salt = std::move(salt);
        ek.iterations = PBKDF2_ITERATIONS;
        // The MAC covers the plaintext, not the ciphertext, so the reading side has to decrypt
        // before it can check.
        ek.hash = low_level::hmac_sha256(kek.view(), inner);
        low_level::forget_hmac_key(kek.view());
        ek.data = low_level::AES(kek.view(), std::string(16, '\0')).encrypt(inner);
    }
    return ek.packb();
}

// Checks a blob without a passphrase. On return, the optional fields that its algorithm needs are
// present and the costs are within bounds, so decrypt_key_file dereferences them without further
// tests. Another version, an unknown algorithm, a missing field or a cost out of bounds is an
// unsupported format.
EncryptedKey check_encrypted_key(std::string_view outer) {
    namespace B = kdf_bounds;
    EncryptedKey ek = EncryptedKey::unpack(outer);
    if (ek.version != 1) unsupported();
    const std::string alg = ek.algorithm.value_or("");
    if (alg == KEY_ALGORITHM_ARGON2) {
        const std::string& salt = need_bytes(ek.salt);
        need_bytes(ek.data);
        int64_t t = need_int(ek.argon2_time_cost), m = need_int(ek.argon2_memory_cost),
                p = need_int(ek.argon2_parallelism);
        const std::string& type = need_bytes(ek.argon2_type);
        // Bounded before anything is derived: the blob may come from a hostile repository.
        if (type != "i" && type != "d" && type != "id") unsupported();
        // p is bounded before 8 * p is formed, so a huge recorded value cannot overflow it. With p
        // = 4, for example, m must be at least 32 KiB.
        if (t < 1 || t > B::ARGON2_MAX_TIME_COST || p < 1 || p > B::ARGON2_MAX_PARALLELISM ||
            m < B::ARGON2_MIN_MEMORY_COST || m < 8 * p || m > B::ARGON2_MAX_MEMORY_COST ||
            salt.size() < B::MIN_ARGON2_SALT || salt.size() > B::MAX_SALT)
            unsupported();
        return ek;
    }
    if (alg == KEY_ALGORITHM_PBKDF2) {
        const std::string& salt = need_bytes(ek.salt);
        need_bytes(ek.data);
        need_bytes(ek.hash);
        int64_t iterations = need_int(ek.iterations);
        // The length of hash is not tested here; decrypt_key_file compares it with the MAC's
        // length.
        if (iterations < 1 || iterations > B::PBKDF2_MAX_ITERATIONS || salt.size() > B::MAX_SALT) unsupported();
        return ek;
    }
    unsupported();
}

// Returns nothing when the passphrase does not open the blob; a blob of unusable form throws
// instead. *algorithm is set before the derivation, so it is filled in even when nothing is
// returned.
std::optional<SecretBytes> decrypt_key_file(std::string_view outer, const Passphrase& passphrase,
                                            std::string* algorithm) {
    EncryptedKey ek = check_encrypted_key(outer);
    const std::string& alg = *ek.algorithm;
    if (algorithm) *algorithm = alg;
    if (alg == KEY_ALGORITHM_ARGON2) {
        const std::string& data = *ek.data;
        if (data.size() < 16) return std::nullopt;  // no room for the tag: nothing opens it
        SecretBytes kek = kdf_weakened()
                              ? argon2(passphrase.view(), 32, *ek.salt, WEAK_ARGON2_TIME_COST, WEAK_ARGON2_MEMORY_COST,
                                       WEAK_ARGON2_PARALLELISM, *ek.argon2_type)
                              : argon2(passphrase.view(), 32, *ek.salt, *ek.argon2_time_cost,
                                       *ek.argon2_memory_cost, *ek.argon2_parallelism, *ek.argon2_type);
        low_level::CHACHA20_POLY1305 suite(kek.view(), 0, 0, 0);
        try {
            std::string plain = suite.decrypt(data);
            SecretBytes r(plain);
            low_level::wipe(plain);
            return r;
        } catch (const IntegrityError&) {
            return std::nullopt;  // a wrong passphrase
        }
    }
    // check_encrypted_key admits only the two algorithms
    const std::string& hash = *ek.hash;
    const int64_t iterations = kdf_weakened() ? WEAK_PBKDF2_ITERATIONS : *ek.iterations;
    SecretBytes kek = pbkdf2(passphrase.view(), *ek.salt, iterations, 32);
    // A wrong passphrase does not show here, it merely yields noise; the MAC over the result
    // decides.
    std::string plain = low_level::AES(kek.view(), std::string(16, '\0')).decrypt(*ek.data);
    std::string mac = low_level::hmac_sha256(kek.view(), plain);
    low_level::forget_hmac_key(kek.view());
    // The lengths come first, because CRYPTO_memcmp reads mac.size() bytes from both sides and the
    // recorded hash may be shorter. The comparison takes the same time wherever the first
    // difference lies.
    bool ok = hash.size() == mac.size() && CRYPTO_memcmp(hash.data(), mac.data(), mac.size()) == 0;
    // Done before the verdict is looked at, so the decrypted bytes are wiped on the failing path
    // too.
    SecretBytes r(plain);
    low_level::wipe(plain);
    if (!ok) return std::nullopt;
    return r;
}

// Judges the form alone: no passphrase is needed and no key is derived, so a true result does not
// mean that the blob can be opened.
bool key_blob_text_valid(std::string_view text) {
    auto outer = decode_key_blob(text);
    if (!outer || outer->size() < MIN_BLOB) return false;
    try {
        check_encrypted_key(*outer);
    } catch (const msgpack::UnpackException&) {
        return false;
    } catch (const UnsupportedKeyFormatError&) {
        return false;
    }
    return true;
}

void write_key_file(const std::string& path, std::string_view content) {
    // By age only: another key command may be writing the same file now.
    const std::filesystem::path p(path);
    // A bare file name has no parent path; its directory is the current one.
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    const size_t removed = platform::remove_stale_save_temporaries(dir, {p.filename().string()}, STALE_TEMPORARY_AGE);
    if (removed > 0) keyblob_logger.info("Removed %d stale temporary files.", static_cast<int64_t>(removed));
    platform::SaveFile f(path, 0600);
    // 0600 whatever the umask: the file holds key material.
    if (::fchmod(f.file().fileno(), 0600) != 0) throw_os_error(f.tmp_path());
    // Written only after the mode is set, so no key material is in the file while others might
    // read it. commit comes last and is not reached when the write throws.
    f.write(content);
    f.commit();
}

// ---------------------------------------------------------------- FlexiKey

FlexiKey::FlexiKey(RepositoryBase& repository) : repository_(repository) {}

// Serves as the target of keys kept in the repository and names the repository in error messages.
std::string FlexiKey::canonical_location() const { return repository_.location().canonical_path(); }

// An empty result means that there is no key. remove stores an empty text, so a removed key reads
// the same as one that was never written.
std::string FlexiKey::load_repo_key() {
    try {
        return repository_.load_key();
    } catch (const store::ObjectNotFound&) {
        return {};  // never written: no key
    } catch (const Repository::ObjectNotFound&) {
        return {};
    }
}

// Tells without a passphrase whether a file is a well-formed key file of repository id, and
// returns its name unchanged. Wrong form raises KeyfileInvalidError, another repository's id
// KeyfileMismatchError; search_keys_dir relies on these to go on to the next file.
std::string FlexiKey::sanity_check(const std::string& filename, std::string_view id) {
    auto data = read_small_regular_file(filename);
    const std::string canonical = canonical_location();
    if (!data || data->size() < FILE_ID_PREFIX.size() || data->compare(0, FILE_ID_PREFIX.size(), FILE_ID_PREFIX) != 0)
        throw KeyfileInvalidError(canonical, filename);
    const std::string want = bin_to_hex(id);
    // The prefix has 9 characters, so fewer than 73 bytes cannot hold a whole id. Such a file
    // counts as a mismatch, not as invalid.
    if (data->size() < FILE_ID_PREFIX.size() + 64 || data->compare(FILE_ID_PREFIX.size(), 64, want) != 0)
        throw KeyfileMismatchError(canonical, filename);

    // Always throws, so the code after a call may rely on the condition it tested, such as blob
    // holding a value.
    auto invalid = [&](std::string_view reason) {
        keyblob_logger.warning("vesk key sanity check: %s [%s]", std::string(reason), filename);
        throw KeyfileInvalidError(canonical, filename);
    };
    std::vector<std::string> lines = text_lines(*data);
    if (lines.size() < 2) invalid("expected 2+ lines total.");
    // The comparison above reads 64 digits and no more, so extra characters after them are caught
    // here. Trailing white space does not count.
    if (rstrip(lines[0]).size() > FILE_ID_PREFIX.size() + 64) invalid("key line 1 seems too long.");
    std::string rest;
    // The first line must stay out: its letters belong to the base64 alphabet and would be decoded
    // as data.
    for (size_t i = 1; i < lines.size(); ++i) rest += lines[i];
    auto blob = decode_key_blob(rest);
    if (!blob) invalid("key line 2+ does not look like base64.");
    if (blob->size() < MIN_BLOB) invalid("binary encrypted key data from key line 2+ suspiciously short.");
    return filename;
}

// The first file that passes sanity_check wins. When several files hold keys for the repository,
// the directory's order decides among them.
std::optional<std::string> FlexiKey::search_keys_dir(std::string_view id) {
    const std::string dir = get_keys_dir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw_os_error(dir);
    struct DirCloser {
        DIR* d;
        ~DirCloser() { ::closedir(d); }
    } closer{d};
    // Directory order, as the directory lists its entries.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        // Left behind by an interrupted atomic write.
        if (name.size() >= 4 && name.substr(name.size() - 4) == ".tmp") continue;
        names.emplace_back(name);
    }
    for (const auto& name : names) {
        std::string path = dir + "/" + name;
        // A key file of another repository is the normal case here, so a mismatch or wrong form
        // just means trying the next name. An unreadable entry is logged and does not end the
        // search either.
        try {
            return sanity_check(path, id);
        } catch (const KeyfileInvalidError&) {
        } catch (const KeyfileMismatchError&) {
        } catch (const OSError& e) {
            keyblob_logger.debug("skipping %s in the keys directory: %s", path, std::string(e.what()));
        }
    }
    return std::nullopt;
}

std::string FlexiKey::find_key(const KeyKind& kind) {
    if (is_keyfile_kind(kind)) {
        // A path from the environment is final: if that file is missing, malformed or belongs to
        // another repository, the error goes to the caller and the keys directory is not searched.
        if (auto path = key_file_env()) return sanity_check(*path, repository_.id());
        if (auto found = search_keys_dir(repository_.id())) return *found;
        throw KeyfileNotFoundError(canonical_location(), get_keys_dir());
    }
    // The blob is fetched just to see that there is one; load reads it again.
    if (load_repo_key().empty()) throw RepoKeyNotFoundError(canonical_location());
    return canonical_location();
}

std::string FlexiKey::new_name_in_keys_dir() {
    const std::string filename = repository_.location().to_key_filename();
    std::string path = filename;
    // If "name" is taken, "name.2" is tried, then "name.3", until one is free.
    for (int i = 2; path_exists(path); ++i) path = filename + "." + std::to_string(i);
    return path;
}

std::string FlexiKey::get_new_target(const KeyKind& kind) {
    if (!is_keyfile_kind(kind)) return canonical_location();
    // Returned without looking at the file; save refuses, with create set, to replace a regular
    // file there.
    if (auto path = key_file_env()) return *path;
    return new_name_in_keys_dir();
}

std::string FlexiKey::get_existing_or_new_target(const KeyKind& kind) {
    if (!is_keyfile_kind(kind)) return canonical_location();
    if (auto path = key_file_env()) return *path;
    // Reusing the file that already holds this repository's key keeps a second one from appearing
    // beside it.
    if (auto found = search_keys_dir(repository_.id())) return *found;
    return new_name_in_keys_dir();
}

// False means that this passphrase did not open the blob, and the caller may try again with the
// same key object; every other failure throws. The material is replaced only after all checks have
// passed.
bool FlexiKey::load(KeyBase& key, const std::string& target, const Passphrase& passphrase) {
    const KeyKind& kind = key.kind();
    std::string text;
    std::string where;
    if (is_keyfile_kind(kind)) {
        auto data = read_small_regular_file(target);
        if (!data) throw KeyfileInvalidError(canonical_location(), target);
        std::vector<std::string> lines = text_lines(*data);
        for (size_t i = 1; i < lines.size(); ++i) text += lines[i];
        where = target;
    } else {
        // A blob stored beside the data and opened by an empty passphrase keeps nobody out, so the
        // repository does not count as encrypted. Each retry sets this anew.
        key.logically_encrypted = !passphrase.empty();
        text = load_repo_key();
        if (text.empty()) throw RepoKeyNotFoundError(canonical_location());
        where = "(repokey)";
    }
    if (kind.is_authenticated() && authenticated_no_key()) {
        // The workaround for repositories whose key is lost: the blob is not
        // opened, the ids are not checked.
        KeyMaterial m;
        // crypt_key stays empty, since the authenticated modes write plain envelopes and have
        // nothing to encrypt.
        m.repository_id = std::string(32, '\0');
        m.id_key = std::string(32, '\0');
        m.chunk_seed = 0;
        key.set_material(std::move(m));
        key.target = target;
        key.logically_encrypted = false;
        key.recovery_only = true;
        return true;
    }
    auto outer = decode_key_blob(text);
    if (!outer || outer->size() < MIN_BLOB) throw KeyfileInvalidError(canonical_location(), where);
    std::string algorithm;
    std::optional<SecretBytes> plain;
    try {
        plain = decrypt_key_file(*outer, passphrase, &algorithm);
    } catch (const msgpack::UnpackException&) {
        throw KeyfileInvalidError(canonical_location(), where);
    }
    // An empty plaintext holds no key record and is reported like a wrong passphrase.
    if (!plain || plain->empty()) return false;

    Key inner;
    try {
        inner = Key::unpack(plain->view());
    } catch (const msgpack::UnpackException&) {
        // The passphrase was right at this point, so an unreadable record is a matter of format;
        // returning false would make detect ask again in vain.
        unsupported();
    }
    if (inner.version != 1 && inner.version != 2) unsupported();
    if (!inner.repository_id || inner.repository_id->size() != 32 || !inner.crypt_key || !inner.id_key ||
        !inner.chunk_seed)
        unsupported();
    size_t ck = inner.crypt_key->size(), ik = inner.id_key->size();
    // The two sizes are tested separately because they mix: create can pair a new 64-byte
    // crypt_key with a copied 128-byte id_key.
    if ((ck != 64 && ck != 160) || (ik != 32 && ik != 128)) unsupported();
    KeyMaterial m;
    m.repository_id = *inner.repository_id;
    m.crypt_key = *inner.crypt_key;
    m.id_key = *inner.id_key;
    m.chunk_seed = static_cast<int32_t>(*inner.chunk_seed);
    // The record holds its own plain copies of the secrets, which have to be wiped once the
    // material has taken them over.
    low_level::wipe(*inner.crypt_key);
    low_level::wipe(*inner.id_key);
    key.set_material(std::move(m));
    key.encrypted_key_algorithm = algorithm;
    key.target = target;
    // Overrides what was set above from the passphrase: these modes do not encrypt data, whatever
    // protects their key.
    if (kind.is_authenticated()) key.logically_encrypted = false;
    return true;
}

void FlexiKey::save(KeyBase& key, const std::string& target, const Passphrase& passphrase,
                    std::string_view algorithm, bool create) {
    // Its material is zeros: saved, it would replace the real key for good.
    if (key.recovery_only)
        throw Error(
            "The key was opened with the workaround authenticated_no_key, which is for reading and recovery only: "
            "it cannot be saved.");
    const KeyKind& kind = key.kind();
    Key inner;
    inner.version = 2;
    inner.repository_id = key.repository_id();
    inner.crypt_key = std::string(key.crypt_key());
    inner.id_key = std::string(key.id_key());
    inner.chunk_seed = key.chunk_seed();
    std::string packed = inner.packb();
    // The secrets now sit in packed as well; these copies are wiped first, packed itself once it
    // is encrypted.
    low_level::wipe(*inner.crypt_key);
    low_level::wipe(*inner.id_key);
    std::string outer;
    // Derivation can throw, for example when Argon2 gets no memory; packed must be wiped on that
    // path too.
    try {
        outer = encrypt_key_file(packed, passphrase, algorithm);
    } catch (...) {
        low_level::wipe(packed);
        throw;
    }
    low_level::wipe(packed);
    const std::string text = key_blob_text(outer);

    if (is_keyfile_kind(kind)) {
        // Only creation refuses an existing file. A passphrase change calls save without create,
        // because it has to replace the blob at the same path.
        if (create && is_regular_file(target))
            throw Error(percent_format("Aborting because key in \"%s\" already exists.", {FmtArg(target)}));
        // The layout that sanity_check and load expect: prefix and hex id on the first line, the
        // blob from the second on.
        std::string content = std::string(FILE_ID_PREFIX) + bin_to_hex(key.repository_id()) + "\n" + text + "\n";
        write_key_file(target, content);
    } else {
        key.logically_encrypted = !passphrase.empty();
        repository_.save_key(text);
    }
    // Recorded after the write, so when that throws, the key still names the blob it had before.
    key.target = target;
    if (keep_passphrase_) key.passphrase = passphrase.view();
    key.encrypted_key_algorithm = std::string(algorithm);
    if (kind.is_authenticated()) key.logically_encrypted = false;
}

void FlexiKey::remove(const KeyBase& key, const std::string& target) {
    if (is_keyfile_kind(key.kind())) {
        if (::unlink(target.c_str()) != 0) throw_os_error(target);
    } else {
        // An empty text stands for no key: load_repo_key returns it as it is, and find_key then
        // reports the key as not found.
        repository_.save_key("");
    }
}

// Encrypts the material in memory again and overwrites the blob at the key's target. The material
// stays the same, so stored objects are not touched, and the old passphrase is not needed here.
void FlexiKey::change_passphrase(KeyBase& key, std::optional<Passphrase> passphrase) {
    if (!key.target) throw ProgrammingError("change_passphrase needs a loaded or saved key");
    Passphrase pp = passphrase ? std::move(*passphrase) : Passphrase::new_(true);
    // Keeps the algorithm the blob was loaded or saved with; a key that has none recorded gets
    // Argon2.
    std::string algorithm =
        key.encrypted_key_algorithm.empty() ? std::string(KEY_ALGORITHM_ARGON2) : key.encrypted_key_algorithm;
    save(key, *key.target, pp, algorithm);
}

// Makes the material, asks for the passphrase and then saves, so giving up at the prompt leaves
// nothing written. With other_key, the ids and chunk boundaries of the source repository carry
// over.
std::unique_ptr<KeyBase> FlexiKey::create(const KeyKind& kind, const KeyBase* other_key) {
    auto key = std::make_unique<KeyBase>(kind);
    key->set_repository_id(repository_.id());
    if (other_key) {
        if (other_key->kind().is_plaintext())
            throw Error("Copying key material from an unencrypted repository is not possible.");
        if (kind.is_aes_ctr() || kind.is_authenticated())
            throw Error("Copying key material to an AES-CTR based mode is insecure and unsupported.");
        if (!uses_same_id_hash(*other_key, *key))
            throw Error("You must keep the same ID hash (HMAC-SHA256 or BLAKE2b) or deduplication will break.");
        // crypt_key is new unless a copy was asked for. id_key and chunk_seed are always taken
        // over: with other values the same data would get other ids or be cut elsewhere, and
        // nothing would deduplicate between the repositories.
        SecretBytes crypt_key(other_key->copy_crypt_key ? std::string(other_key->crypt_key()) : random_bytes(64));
        key->init_from_given_data(crypt_key.view(), other_key->id_key(), other_key->chunk_seed());
    } else {
        key->init_from_random_data();
    }
    Passphrase passphrase = Passphrase::new_(true);
    // Needs the material set above, from which the ciphers take their keys.
    key->init_ciphers();
    std::string target = get_new_target(kind);
    save(*key, target, passphrase, KEY_ALGORITHM_ARGON2, true);
    keyblob_logger.info("Key in \"%s\" created.", target);
    keyblob_logger.info("Keep this key safe. Your data will be inaccessible without it.");
    return key;
}

// Tries the passphrase from the environment if there is one; otherwise an empty one, then up to
// three prompts.
std::unique_ptr<KeyBase> FlexiKey::detect(const KeyKind& kind, std::string_view manifest_data, bool other) {
    auto key = std::make_unique<KeyBase>(kind);
    // Comes before any prompt, so a missing key is reported without asking for a passphrase first.
    const std::string target = find_key(kind);
    std::optional<Passphrase> passphrase = Passphrase::env_passphrase(other);
    if (passphrase) {
        // A passphrase from the environment gets one try and no prompt after it, so an unattended
        // run fails instead of waiting for input.
        if (!load(*key, target, *passphrase)) {
            Passphrase::display_debug_info(*passphrase);
            throw PassphraseWrong();
        }
    } else {
        Passphrase empty;
        // Lets a key without a passphrase open with no prompt. For the others it costs one extra
        // derivation.
        if (load(*key, target, empty)) {
            passphrase = std::move(empty);
        } else {
            for (int attempt = 0; attempt < 3 && !passphrase; ++attempt) {
                Passphrase tried =
                    Passphrase::getpass(percent_format("Enter passphrase for key %s: ", {FmtArg(target)}));
                if (load(*key, target, tried))
                    passphrase = std::move(tried);
                else
                    Passphrase::display_debug_info(tried);
            }
            if (!passphrase) throw PasswordRetriesExceeded();
        }
    }
    // Must follow a successful load, since the ciphers are built from the loaded material.
    key->init_ciphers(manifest_data);
    if (keep_passphrase_) key->passphrase = passphrase->view();
    return key;
}

}  // namespace vesk
