/*
 * Writes and reads files while hashing their bytes, so that a later reader can tell whether the
 * content changed. A hashing wrapper owns the descriptor and feeds one running hash. The checked
 * file on top also mixes in the file's name, part names and lengths, and takes a digest at the end
 * of each part. A writer collects these digests into a small JSON record, available once closing
 * succeeds; a reader given that record must read the same bytes and mark the same parts in the
 * same order. The last comparison happens on close, so content read before then is not yet fully
 * verified.
 */
#include "vesk/crypto/file_integrity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>

#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

namespace {

auto file_integrity_logger = create_logger("vesk.crypto.file_integrity");

// Written data is handed to the kernel in blocks of this size.
constexpr size_t WRITE_BUFFER = 64 * 1024;
// Integrity records are a few dozen bytes; anything much longer is no record.
constexpr size_t MAX_RECORD_SIZE = 64 * 1024;

// "%10d": right-aligned in a field of ten.
std::string length_field(size_t n) {
    // A length of 5 becomes nine spaces and "5"; a number of more than ten digits is kept whole.
    std::string digits = std::to_string(n);
    if (digits.size() < 10) digits.insert(0, 10 - digits.size(), ' ');
    return digits;
}

// A path without a slash is returned as it is, and one ending in a slash gives an empty string.
std::string last_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The comparison time does not depend on where the digests differ; only a length mismatch returns
// early.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ---------------------------------------------------------------- hashers

struct XXH64FileHasher::State {
    XXH64_state_t* st = nullptr;
};

XXH64FileHasher::XXH64FileHasher() : state_(std::make_unique<State>()) {
    state_->st = XXH64_createState();
    if (!state_->st) throw std::bad_alloc();
    XXH64_reset(state_->st, 0);
}

XXH64FileHasher::~XXH64FileHasher() { XXH64_freeState(state_->st); }

void XXH64FileHasher::update(std::string_view data) { XXH64_update(state_->st, data.data(), data.size()); }

std::string XXH64FileHasher::hexdigest() const {
    XXH64_canonical_t c;
    // The canonical form is big-endian, so the same content gives the same 16 hex digits on every
    // host. Taking the digest leaves the state untouched, and hashing can continue after each
    // part.
    XXH64_canonicalFromHash(&c, XXH64_digest(state_->st));
    return bin_to_hex(std::string_view(reinterpret_cast<const char*>(c.digest), sizeof c.digest));
}

struct SHA512FileHasher::State {
    EVP_MD_CTX* ctx = nullptr;
};

SHA512FileHasher::SHA512FileHasher() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha512(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null is harmless.
        EVP_MD_CTX_free(state_->ctx);
        throw InternalError("SHA-512 is not available");
    }
}

SHA512FileHasher::~SHA512FileHasher() { EVP_MD_CTX_free(state_->ctx); }

void SHA512FileHasher::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string SHA512FileHasher::hexdigest() const {
    // The digest of a copy, so that hashing can go on afterwards.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = copy && EVP_MD_CTX_copy_ex(copy, state_->ctx) == 1 && EVP_DigestFinal_ex(copy, out, &len) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) throw InternalError("SHA-512 digest failed");
    return bin_to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Names accepted when a record is parsed. Keep this list and make_file_hasher in step: a name
// listed here but not built there would leave the file without a hasher.
const std::vector<std::string_view>& supported_integrity_algorithms() {
    static const std::vector<std::string_view> names = {XXH64FileHasher::ALGORITHM, SHA512FileHasher::ALGORITHM};
    return names;
}

std::unique_ptr<FileHasher> make_file_hasher(std::string_view algorithm) {
    if (algorithm == XXH64FileHasher::ALGORITHM) return std::make_unique<XXH64FileHasher>();
    if (algorithm == SHA512FileHasher::ALGORITHM) return std::make_unique<SHA512FileHasher>();
    return nullptr;
}

// ---------------------------------------------------------------- FileHashingWrapper

FileHashingWrapper::FileHashingWrapper(int fd, bool writing, std::unique_ptr<FileHasher> hasher, std::string name)
    : fd_(fd), writing_(writing), name_(std::move(name)), hasher_(std::move(hasher)) {}

// Data still buffered is dropped, not written; a writer has to call close() to keep it and to
// learn of errors.
FileHashingWrapper::~FileHashingWrapper() { close_quietly(); }

void FileHashingWrapper::flush_buffer() {
    size_t written = 0;
    try {
        write_all(fd_, wbuf_, {.name = name_, .written = &written});
    } catch (const OSError&) {
        wbuf_.erase(0, written);  // what is left is written again by the next flush
        throw;
    }
    wbuf_.clear();
}

void FileHashingWrapper::write(std::string_view data) {
    if (fd_ < 0) throw ProgrammingError("write to a closed file");
    if (hasher_) hasher_->update(data);
    // With 60000 bytes buffered, a write of 10000 would pass 65536, so the buffer is flushed first
    // and the new bytes are then buffered. Flushing before any large write keeps the bytes in
    // order.
    if (wbuf_.size() + data.size() > WRITE_BUFFER) {
        flush_buffer();
        if (data.size() >= WRITE_BUFFER) {
            // Large writes go straight to the file.
            wbuf_.assign(data);
            flush_buffer();
            return;
        }
    }
    wbuf_.append(data);
}

// Repeats short reads until n bytes or end of file, so a result below n means the end was reached.
// A failing read throws before any bytes of this call are hashed.
size_t FileHashingWrapper::read(char* buf, size_t n) {
    if (fd_ < 0) throw ProgrammingError("read from a closed file");
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd_, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, name_);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    if (hasher_ && got) hasher_->update(std::string_view(buf, got));
    return got;
}

// Grows the result in steps, so a huge n on a small file does not allocate n bytes up front. For n
// = 150000 the steps are 65536, 65536 and 18928.
std::string FileHashingWrapper::read(size_t n) {
    std::string out;
    constexpr size_t STEP = 64 * 1024;
    while (out.size() < n) {
        size_t want = std::min(STEP, n - out.size());
        size_t old = out.size();
        out.resize(old + want);
        size_t got = read(out.data() + old, want);
        out.resize(old + got);
        if (got < want) break;
    }
    return out;
}

int64_t FileHashingWrapper::tell() {
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) throw_os_error(errno, name_);
    // The logical position includes bytes not yet flushed: offset 65536 with 100 buffered bytes
    // gives 65636. When reading, the buffer is empty.
    return static_cast<int64_t>(pos) + static_cast<int64_t>(wbuf_.size());
}

int64_t FileHashingWrapper::seek(int64_t offset, int whence) {
    // Buffered bytes belong at the old offset, so they must reach the file before it moves.
    if (writing_) flush_buffer();
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) throw_os_error(errno, name_);
    return pos;
}

void FileHashingWrapper::flush() {
    if (writing_ && fd_ >= 0) flush_buffer();
}

std::string FileHashingWrapper::hexdigest() const { return hasher_ ? hasher_->hexdigest() : std::string(); }

// Feeds the hash only; nothing reaches the file.
void FileHashingWrapper::update(std::string_view data) {
    if (hasher_) hasher_->update(data);
}

void FileHashingWrapper::hash_length(bool seek_to_end) {
    if (seek_to_end) seek(0, SEEK_END);
    update(std::to_string(tell()));
}

// The descriptor is closed even if the flush fails, and the first error is the one thrown. A
// second call does nothing.
void FileHashingWrapper::close() {
    if (fd_ < 0) return;
    int err = 0;
    if (writing_) {
        try {
            flush_buffer();
        } catch (const OSError& e) {
            err = e.errno_();
        }
    }
    // The member is cleared before closing, so neither a retry nor the destructor can close a
    // descriptor number that may have been reused. An interrupted close is not counted as an
    // error.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    wbuf_.clear();
    if (err) throw_os_error(err, name_);
}

void FileHashingWrapper::close_quietly() noexcept {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    wbuf_.clear();
}

// ---------------------------------------------------------------- IntegrityCheckedFile

IntegrityCheckedFile::IntegrityCheckedFile(std::string path, bool write, std::optional<std::string> filename,
                                           std::optional<std::string> integrity_data)
    : path_(std::move(path)), writing_(write) {
    // A writer always hashes. A reader hashes only with a record whose algorithm is supported;
    // otherwise it has neither hasher nor digests, and the file is read unverified.
    std::unique_ptr<FileHasher> hasher;
    if (writing_) {
        hasher = std::make_unique<XXH64FileHasher>();
    } else if (integrity_data) {
        if (auto parsed = parse_integrity_data(path_, *integrity_data)) {
            hasher = make_file_hasher(parsed->first);
            digests_ = std::move(parsed->second);
        }
    }
    int flags = writing_ ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
    // Only caches are written this way: private whatever the umask says.
    int fd = ::open(path_.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) throw_os_error(errno, path_);
    file_ = std::make_unique<FileHashingWrapper>(fd, writing_, std::move(hasher), path_);
    if (file_->has_hasher()) {
        // Hashing the name makes a file fail the check when it stands in for another one. Only the
        // last component counts, so the directory may change, and filename lets a file opened
        // under a different name be hashed under its intended one.
        std::string name = filename ? last_component(*filename) : last_component(path_);
        file_->update(length_field(decode_surrogateescape(name).size()));
        file_->update(name);
    }
}

IntegrityCheckedFile::~IntegrityCheckedFile() {
    if (file_) file_->close_quietly();
}

// Each digest covers everything hashed so far, including earlier part names and lengths. For a
// 100-byte file "index" with only the final part, the hash takes the padded 5, "index", the
// content, the padded 5, "final" and "100".
void IntegrityCheckedFile::hash_part(std::string_view partname, bool is_final) {
    if (!writing_ && digests_.empty()) return;
    file_->update(length_field(decode_surrogateescape(partname).size()));
    file_->update(partname);
    // For the final part the position moves to the end of the file. A reader that left bytes
    // unread thus hashes the full length but not the full content, and the check fails.
    file_->hash_length(is_final);
    std::string digest = file_->hexdigest();
    if (writing_) {
        for (auto& [name, value] : digests_)
            if (name == partname) {
                value = digest;
                return;
            }
        digests_.emplace_back(std::string(partname), std::move(digest));
        return;
    }
    const std::string* expected = nullptr;
    for (const auto& [name, value] : digests_)
        if (name == partname) expected = &value;
    // A part that the record does not name fails just like a wrong digest.
    if (!expected || !constant_time_equal(*expected, digest)) throw FileIntegrityError(path_);
}

void IntegrityCheckedFile::close() {
    if (closed_) return;
    // Set before the check, so a second call after a failure returns quietly instead of hashing
    // the final part again.
    closed_ = true;
    try {
        hash_part("final", true);
    } catch (...) {
        file_->close_quietly();
        throw;
    }
    file_->close();
    if (writing_) {
        // Reached only after the flush and close succeeded, so a failed write leaves no new
        // record.
        integrity_data_ = format_integrity_data(XXH64FileHasher::ALGORITHM, digests_);
    } else if (!digests_.empty()) {
        file_integrity_logger.debug("Verified integrity of %s", path_);
    }
}

// Digests appear in the order in which their parts were first hashed.
std::string IntegrityCheckedFile::format_integrity_data(std::string_view algorithm, const Digests& digests) {
    std::string out = "{\"algorithm\": " + json_quote(algorithm) + ", \"digests\": {";
    bool first = true;
    for (const auto& [name, value] : digests) {
        if (!first) out += ", ";
        first = false;
        out += json_quote(name) + ": " + json_quote(value);
    }
    out += "}}";
    return out;
}

// A malformed record throws, while a well-formed one with an unknown algorithm only warns and
// returns nullopt, which lets the file be read unverified. The algorithm is checked before the
// digests, so their layout does not matter in that case.
std::optional<std::pair<std::string, IntegrityCheckedFile::Digests>> IntegrityCheckedFile::parse_integrity_data(
    const std::string& path, std::string_view data) {
    auto fail = [&](const std::string& problem) -> FileIntegrityError {
        file_integrity_logger.warning("Could not parse integrity data for %s: %s", path, problem);
        return FileIntegrityError(path);
    };
    if (data.size() > MAX_RECORD_SIZE) throw fail("record too long");
    Json j;
    try {
        j = parse_json(data);
    } catch (const ValueError& e) {
        throw fail(e.what());
    }
    if (!j.is_object()) throw fail("not a JSON object");
    const Json* alg = j.find("algorithm");
    if (!alg) throw fail("'algorithm' is missing");
    if (!alg->as_string()) throw fail("'algorithm' is not a string");
    std::string algorithm = *alg->as_string();
    bool supported = false;
    for (auto name : supported_integrity_algorithms()) supported = supported || name == algorithm;
    if (!supported) {
        file_integrity_logger.warning("Cannot verify integrity of %s: Unknown algorithm %r", path, algorithm);
        return std::nullopt;
    }
    const Json* dig = j.find("digests");
    if (!dig) throw fail("'digests' is missing");
    if (!dig->as_object()) throw fail("'digests' is not an object");
    Digests digests;
    bool has_final = false;
    for (const auto& [name, value] : *dig->as_object()) {
        if (!value.as_string()) throw fail("digest '" + name + "' is not a string");
        digests.emplace_back(name, *value.as_string());
        has_final = has_final || name == "final";
    }
    // Closing always compares the final digest, so a record without one is rejected before the
    // file is even opened.
    if (!has_final) throw fail("'final' digest is missing");
    return std::make_pair(std::move(algorithm), std::move(digests));
}

}  // namespace vesk
