// Standard output and standard error as line-buffered text writers that
// survive a reader that went away, and the data stream on standard output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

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

// Text through the stderr wrapper, flushed at once: a question or a message
// that must show before the program waits or goes on.
void write_stderr(std::string_view text);

// A data stream on standard output (extract --stdout, a tar stream to "-"):
// the text the stdout wrapper still holds goes first, then the data as it
// is. A reader that went away is a failure (OSError EPIPE), also when the
// wrapper already saw it go, so that no command reports success for data
// nobody received.
void write_stdout_data(std::string_view data);

}  // namespace vesk
