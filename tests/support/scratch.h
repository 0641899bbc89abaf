// Scratch space for unit tests: a temporary directory removed with its
// contents, whole-file reads and writes, a descriptor's output caught in a
// file, an environment variable set for one scope, and a capture of the log
// records.
//
//   vesk::testsupport::TempDir dir("cache");      // /tmp/vesk-test-cache-XXXXXX
//   write_file(dir / "f", "data");
//   EXPECT_EQ(read_file(dir / "f"), "data");
//   vesk::testsupport::ScopedEnv env("VESK_CACHE_DIR", dir / "cache");
//   vesk::testsupport::ScopedTimeZone utc("UTC");
//   vesk::testsupport::LogCapture logs;           // debug and up, all loggers
//   EXPECT_TRUE(logs.contains("some text"));
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {
class CaptureHandler;
}

namespace vesk::testsupport {

// A new directory /tmp/vesk-test-TAG-XXXXXX (or below `base`), with `mode`
// set on it; it and everything in it is removed on destruction. A directory
// that cannot be made is std::runtime_error.
class TempDir {
public:
    explicit TempDir(std::string_view tag = "scratch", mode_t mode = 0700, const std::string& base = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A new directory /tmp/vesk-test-TAG-XXXXXX that the caller removes (for
// places whose lifetime something else manages, e.g. a back-end factory).
std::string make_temp_dir(std::string_view tag);

// A new file /tmp/vesk-test-file-XXXXXX holding `content`, open for reading
// and writing, removed on destruction. A file that cannot be made or written
// is std::runtime_error.
class TempFile {
public:
    explicit TempFile(std::string_view content = {});
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void write_at(uint64_t offset, std::string_view data);
    void truncate(uint64_t size);

private:
    std::string path_;
    int fd_ = -1;
};

// Sends what is written to `fd` (standard output or error, say) into a
// temporary file for one scope and puts the descriptor back on destruction,
// also when a test fails or throws half-way. Buffered streams are the
// caller's to flush before text().
//
//   CapturedFd err(2);
//   ...;
//   EXPECT_EQ(err.text(), "expected\n");
class CapturedFd {
public:
    explicit CapturedFd(int fd);
    ~CapturedFd();
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;

    // Everything written to the descriptor so far.
    std::string text() const;
    // Its lines (see lines_of).
    std::vector<std::string> lines() const;

private:
    int fd_;
    int saved_;
    TempFile file_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces a file's content, creating the file and its missing parent
// directories.
void write_file(const std::string& path, std::string_view data);
// Puts a file's access and modification times `seconds` before now, without
// following a symbolic link; std::runtime_error when it cannot.
void make_older(const std::string& path, int64_t seconds);
// Relative path -> content of every regular file below root (nothing when
// root does not exist), leaving out the relative paths that contain `skip`.
std::map<std::string, std::string> regular_files(const std::string& root, std::string_view skip = {});
// The lines of a text, without their line ends (a last line without one
// counts too).
std::vector<std::string> lines_of(std::string_view text);

// Everything that can be read from `fd` until its end or an error.
std::string read_all(int fd);

// Removes an environment variable; a passphrase variable is also forgotten
// where the program took it out of the environment before.
void unset_env(const std::string& name);

// Sets (or, given nothing, unsets) an environment variable for one scope and
// restores what was there before.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets the time zone (TZ) for one scope and restores the one before.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

// Logging set up at `level` (debug and up by default) to the null device
// (or to standard error, for a death test that looks there), with every
// record of every logger captured as filled text. Logging is reset on
// destruction, to the provisional set-up.
class LogCapture {
public:
    enum class Stream { Null, Stderr };
    explicit LogCapture(const std::string& level = "debug", Stream stream = Stream::Null);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() const;
    // Whether some record contains `text`.
    bool contains(std::string_view text) const;
    // Whether some record is exactly `text`.
    bool has_line(std::string_view text) const;
    // How many records contain `text`.
    size_t count_containing(std::string_view text) const;
    // Every record, each followed by a line end (for failure messages).
    std::string all() const;
    // Forgets the records so far.
    void clear();

private:
    int null_fd_;
    std::shared_ptr<CaptureHandler> cap_;
};

}  // namespace vesk::testsupport
