// Stream and text helpers shared by the commands: the system-information block
// of error reports, multi-line logging, a file-like reader over a sequence of
// content chunks (and over an archived file's content), a splitter of
// separator-delimited input, and the standard-output/standard-error wrapper
// that survives a reader that went away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/logger.h"

namespace vesk {

class Item;
struct ChunkListEntry;

// ---------------------------------------------------------------- system information

// The system-information block: platform, program and library versions, PID
// and working directory, the command line and SSH_ORIGINAL_COMMAND, each on
// a line of its own, ending with an empty line. Secrets in repository URLs
// of the command line are shown as REDACTED. Empty when VESK_SHOW_SYSINFO is
// "no" (any case).
std::string sysinfo();
// Records the FUSE binding that was loaded ("highlevel", "lowlevel-async" or
// "lowlevel") and its version, for sysinfo(); nothing: none loaded.
void set_loaded_fuse_binding(std::optional<std::string> name, std::string version = {});
// A command line (or one argument) with the secret of every repository
// location in it shown as REDACTED: each blank-separated word, or the value
// of a "--option=value" word, goes through redact_location.
std::string redact_url_secrets(std::string_view text);
// The arguments this process was started with, as the kernel keeps them
// (/proc/self/cmdline); empty where they cannot be read.
std::vector<std::string> own_command_line();

// Logs every line of every message as a record of its own (default: info
// level, on this module's logger).
void log_multi(const std::vector<std::string>& messages, int level = loglevel::INFO,
               const LazyLogger* logger = nullptr);

// ---------------------------------------------------------------- chunk streams

// A pull sequence of chunk contents; a returned span stays valid until the
// next call of next(). Nothing: the sequence has ended.
class ChunkIterator {
public:
    virtual ~ChunkIterator() = default;
    virtual std::optional<std::span<const uint8_t>> next() = 0;
};

// A read-only file view over a chunk sequence. Reads return the bytes asked
// for, fewer only at the end (nothing once the sequence has ended). The
// callback sees every piece taken, and one empty piece when the end is
// reached, so that callers can count progress.
class ChunkIteratorFileWrapper {
public:
    using ReadCallback = std::function<void(std::span<const uint8_t>)>;
    explicit ChunkIteratorFileWrapper(std::unique_ptr<ChunkIterator> chunks, ReadCallback read_callback = {});

    // Fills buf with up to n bytes and returns how many; n == 0 reads nothing.
    size_t readinto(uint8_t* buf, size_t n);
    std::string read(size_t n);
    bool exhausted() const { return exhausted_; }

private:
    std::unique_ptr<ChunkIterator> chunks_;
    ReadCallback callback_;
    std::span<const uint8_t> cur_;
    size_t pos_ = 0;
    bool exhausted_ = false;
};

// Fetches the contents of chunks as stored objects of type ro_type ("F" for
// file content), in order: the archive's chunk fetcher.
using ChunkFetcher = std::function<std::unique_ptr<ChunkIterator>(const std::vector<ChunkListEntry>& chunks,
                                                                  std::string_view ro_type)>;
// A file view over an archived file's content (its chunks fetched as "F").
ChunkIteratorFileWrapper open_item(const Item& item, const ChunkFetcher& fetch);

// ---------------------------------------------------------------- separated input

// The parts of a stream between separators (default a line break), read
// read_size bytes at a time: parts are not trimmed, empty parts between two
// separators are returned, a final part only when it is not empty.
class SeparatedReader {
public:
    // Reads up to n bytes into buf; 0 at the end.
    using ReadFn = std::function<size_t(char* buf, size_t n)>;
    // An empty separator is std::invalid_argument.
    SeparatedReader(ReadFn read, std::string sep = "\n", size_t read_size = 4096);
    std::optional<std::string> next();

private:
    ReadFn read_;
    std::string sep_;
    size_t read_size_;
    std::string buf_;
    size_t scanned_ = 0;  // bytes of buf_ known to hold no separator start
    bool eof_ = false;
};
// The same over a descriptor (read errors are OSError; signals are checked).
SeparatedReader iter_separated(int fd, std::string sep = "\n", size_t read_size = 4096);

// ---------------------------------------------------------------- standard streams

// A line-buffered writer around standard output or standard error. Text that
// is not valid UTF-8 is written with "?" for each undecodable byte. When the
// reader has gone away (EPIPE, ECONNRESET) the descriptor is closed, ignoring
// any failure of that close, and from then on writes do nothing; every write
// reports the full length of its text. Other write failures are OSError.
class ErrorIgnoringTextIOWrapper {
public:
    explicit ErrorIgnoringTextIOWrapper(int fd, bool line_buffering = true);
    ~ErrorIgnoringTextIOWrapper();
    ErrorIgnoringTextIOWrapper(const ErrorIgnoringTextIOWrapper&) = delete;
    ErrorIgnoringTextIOWrapper& operator=(const ErrorIgnoringTextIOWrapper&) = delete;

    size_t write(std::string_view text);
    // The same without replacing anything (binary output).
    size_t write_bytes(std::string_view data);
    void flush();
    // Up to n bytes; empty at the end or after the reader went away.
    std::string read(size_t n);
    bool closed() const { return closed_; }
    int fd() const { return fd_; }

private:
    void write_out(std::string_view data);
    int fd_;
    bool line_buffering_;
    bool closed_ = false;
    std::string buf_;
};
// The process-wide wrappers of descriptors 1 and 2.
ErrorIgnoringTextIOWrapper& stdout_wrapper();
ErrorIgnoringTextIOWrapper& stderr_wrapper();

// A data stream on standard output (extract --stdout, a tar stream to "-"):
// the text the stdout wrapper still holds goes first, then the data as it
// is. A reader that went away is a failure (OSError EPIPE), also when the
// wrapper already saw it go, so that no command reports success for data
// nobody received.
void write_stdout_data(std::string_view data);

}  // namespace vesk
