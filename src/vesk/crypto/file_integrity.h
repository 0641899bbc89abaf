// Integrity-checked local files: a file written and later read back in one
// pass (the files cache, the older format's index and hints) is hashed on the
// fly, together with its name and its length, so that silent damage, a
// truncation, an appended byte or a file swapped for another is noticed when
// it is read back.
//
// Writing hands out a small JSON integrity record that the caller keeps
// elsewhere (the cache config, or the older format's integrity file):
//
//   {"algorithm": "XXH64", "digests": {"final": "0123456789abcdef"}}
//
// Reading with that record computes the same digest and compares it when the
// file is closed; reading without a record checks nothing.
//
// Hash input for a file whose hashed name is N (the last path component of
// `filename` when given, else of `path`):
//   "%10d" of the number of characters of N, N in UTF-8,
//   every byte written or read, in order,
//   for each part: "%10d" of the part name's length, the part name, the
//   decimal text of the current position (for the final part: the file size).
// The digest is not keyed: it protects against damage, not against an
// attacker who can write the file and its record.
//
//   IntegrityCheckedFile f(path, /*write=*/true);
//   f.write(data);
//   f.close();                       // may raise OSError
//   std::string record = *f.integrity_data();
//
//   IntegrityCheckedFile g(path, /*write=*/false, std::nullopt, record);
//   ... g.read(buf, n) until the end ...
//   g.close();                       // FileIntegrityError on a mismatch
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk {

// A digest differs, or an integrity record cannot be parsed (the path).
VESK_ERROR_CLASS(FileIntegrityError, IntegrityError, "File failed integrity check: {}", 91, true);

// A streaming, unkeyed hash over a file's bytes.
class FileHasher {
public:
    virtual ~FileHasher() = default;
    virtual void update(std::string_view data) = 0;
    // The current digest as lower-case hex; may be asked repeatedly.
    virtual std::string hexdigest() const = 0;
    // The algorithm's name in integrity records ("XXH64", "SHA512").
    virtual std::string_view algorithm() const = 0;
};

// Streaming XXH64 with seed 0; the digest is the canonical (big-endian)
// 8-byte form, 16 hex digits.
class XXH64FileHasher final : public FileHasher {
public:
    static constexpr std::string_view ALGORITHM = "XXH64";
    XXH64FileHasher();
    ~XXH64FileHasher() override;
    XXH64FileHasher(const XXH64FileHasher&) = delete;
    XXH64FileHasher& operator=(const XXH64FileHasher&) = delete;
    void update(std::string_view data) override;
    std::string hexdigest() const override;
    std::string_view algorithm() const override { return ALGORITHM; }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-512, 128 hex digits (read only: records written by this program use
// XXH64).
class SHA512FileHasher final : public FileHasher {
public:
    static constexpr std::string_view ALGORITHM = "SHA512";
    SHA512FileHasher();
    ~SHA512FileHasher() override;
    SHA512FileHasher(const SHA512FileHasher&) = delete;
    SHA512FileHasher& operator=(const SHA512FileHasher&) = delete;
    void update(std::string_view data) override;
    std::string hexdigest() const override;
    std::string_view algorithm() const override { return ALGORITHM; }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The names of SUPPORTED_ALGORITHMS.
const std::vector<std::string_view>& supported_integrity_algorithms();
// A new hasher for a supported algorithm name; nullptr for any other name.
std::unique_ptr<FileHasher> make_file_hasher(std::string_view algorithm);

// A file whose bytes pass through a hasher. Positions are those of the file;
// seeking is meant only to learn the size: skipped bytes are not hashed, so a
// reader must pass exactly the bytes the writer passed, in the same order.
class FileHashingWrapper {
public:
    // Takes over `fd` (opened for writing when `writing`, else for reading).
    // Without a hasher nothing is hashed. `name` is the file name of OSError.
    FileHashingWrapper(int fd, bool writing, std::unique_ptr<FileHasher> hasher, std::string name = {});
    // Closes the descriptor if still open; never throws.
    ~FileHashingWrapper();
    FileHashingWrapper(const FileHashingWrapper&) = delete;
    FileHashingWrapper& operator=(const FileHashingWrapper&) = delete;

    // Buffers and hashes the bytes (OSError when the buffer cannot be
    // written out).
    void write(std::string_view data);
    // Up to n bytes into buf, fewer only at the end of the file; the bytes
    // returned are hashed. OSError on a read failure.
    size_t read(char* buf, size_t n);
    // Up to n bytes (all that is left by default).
    std::string read(size_t n = SIZE_MAX);
    int64_t tell();
    // whence: SEEK_SET, SEEK_CUR or SEEK_END. Returns the new position.
    int64_t seek(int64_t offset, int whence = SEEK_SET);
    void flush();
    int fileno() const { return fd_; }

    bool has_hasher() const { return hasher_ != nullptr; }
    std::string hexdigest() const;
    // Adds bytes to the hash directly.
    void update(std::string_view data);
    // Adds the decimal text of the current position, after seeking to the
    // end when asked.
    void hash_length(bool seek_to_end = false);

    // Flushes and closes; OSError on failure (the descriptor is closed even
    // then).
    void close();
    // Closes without flushing; never throws.
    void close_quietly() noexcept;
    bool closed() const { return fd_ < 0; }

private:
    void flush_buffer();
    int fd_;
    bool writing_;
    std::string name_;
    std::unique_ptr<FileHasher> hasher_;
    std::string wbuf_;
};

class IntegrityCheckedFile {
public:
    // Part name to hex digest, in the order recorded.
    using Digests = std::vector<std::pair<std::string, std::string>>;

    // Opens `path` for binary writing (created or truncated, close-on-exec)
    // or reading. When reading with a record, the record is parsed first: an
    // unparseable one logs a warning and raises FileIntegrityError before
    // the file is opened; one naming an unknown algorithm logs a warning and
    // the file is read without a check. Opening failures are OSError.
    IntegrityCheckedFile(std::string path, bool write, std::optional<std::string> filename = std::nullopt,
                         std::optional<std::string> integrity_data = std::nullopt);
    // Closes the file without any check and without producing a record
    // (the error path); never throws.
    ~IntegrityCheckedFile();
    IntegrityCheckedFile(const IntegrityCheckedFile&) = delete;
    IntegrityCheckedFile& operator=(const IntegrityCheckedFile&) = delete;

    void write(std::string_view data) { file_->write(data); }
    size_t read(char* buf, size_t n) { return file_->read(buf, n); }
    std::string read(size_t n = SIZE_MAX) { return file_->read(n); }
    int64_t tell() { return file_->tell(); }
    int64_t seek(int64_t offset, int whence = SEEK_SET) { return file_->seek(offset, whence); }
    void flush() { file_->flush(); }
    int fileno() const { return file_->fileno(); }

    // A part boundary: hashes the part name and the position (the file size
    // when is_final) and records the digest (writing) or compares it with
    // the record's (reading; a missing or different digest raises
    // FileIntegrityError). Does nothing when reading without a record.
    void hash_part(std::string_view partname, bool is_final = false);

    // The successful end: the "final" part, then closing. Writing: sets
    // integrity_data(). Reading with a record: FileIntegrityError when the
    // file differs (the file is closed all the same). OSError from the file
    // itself passes through.
    void close();

    // The integrity record, after a successful close() of a written file.
    const std::optional<std::string>& integrity_data() const { return integrity_data_; }
    const std::string& path() const { return path_; }
    bool writing() const { return writing_; }
    const Digests& digests() const { return digests_; }
    // Whether a read is checked against a record.
    bool checked() const { return writing_ || !digests_.empty(); }

    // Parses a record: (algorithm, digests), or nothing when the algorithm
    // is not supported (after the warning "Cannot verify integrity of %s:
    // Unknown algorithm %r"). A record that is not JSON, lacks "algorithm",
    // "digests" or a "final" digest, or has members of the wrong type logs
    // "Could not parse integrity data for %s: %s" and raises
    // FileIntegrityError(path).
    static std::optional<std::pair<std::string, Digests>> parse_integrity_data(const std::string& path,
                                                                                std::string_view data);

    // The record text for an algorithm and its digests, members separated
    // by ", " and keys followed by ": ".
    static std::string format_integrity_data(std::string_view algorithm, const Digests& digests);

private:
    std::string path_;
    bool writing_;
    Digests digests_;
    std::unique_ptr<FileHashingWrapper> file_;
    std::optional<std::string> integrity_data_;
    bool closed_ = false;
};

}  // namespace vesk
