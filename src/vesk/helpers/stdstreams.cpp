/*
 * Buffers text for a descriptor and turns the loss of its reader into a quiet closed state. Text
 * goes from write() through write_bytes() into buf_, and flush() passes it to write_out(), which
 * does the system write and notices the loss. Data for standard output bypasses the buffer, so
 * write_stdout_data() flushes first to keep the order and then asks closed() about the reader.
 */
#include "vesk/helpers/stdstreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"

namespace vesk {

namespace {

// Decoding with surrogateescape maps an undecodable byte to a code point from U+DC80 to U+DCFF, so
// replacing that range gives one question mark per bad byte.
std::string replace_undecodable(std::string_view text) {
    std::u32string cps = decode_surrogateescape(text);
    for (auto& cp : cps)
        if (cp >= 0xDC80 && cp <= 0xDCFF) cp = U'?';
    return encode_surrogateescape(cps);
}

}  // namespace

ErrorIgnoringTextIOWrapper::ErrorIgnoringTextIOWrapper(int fd, bool line_buffering)
    : fd_(fd), line_buffering_(line_buffering) {}

ErrorIgnoringTextIOWrapper::~ErrorIgnoringTextIOWrapper() {
    // A destructor: this wrapper ignores write errors by design.
    quietly([&] { flush(); });
}

void ErrorIgnoringTextIOWrapper::write_out(std::string_view data) {
    if (closed_) return;
    try {
        write_all(fd_, data, {.name = fd_ == 1 ? "<stdout>" : fd_ == 2 ? "<stderr>" : "", .on_signal = check_signals});
    } catch (const OSError& e) {
        if (e.errno_() != EPIPE && e.errno_() != ECONNRESET) throw;
        // The reader has gone. The number stays taken by the null device, so
        // no file opened later can receive our output.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            // dup2 swaps the descriptor in one step. The copy does not carry close-on-exec, so a
            // program executed later still finds this number open.
            dup2(null, fd_);
            ::close(null);
        }
        closed_ = true;
    }
}

size_t ErrorIgnoringTextIOWrapper::write(std::string_view text) {
    if (is_valid_utf8(text)) return write_bytes(text);
    write_bytes(replace_undecodable(text));
    return text.size();
}

size_t ErrorIgnoringTextIOWrapper::write_bytes(std::string_view data) {
    if (closed_) return data.size();
    buf_.append(data);
    // Searching the new data is enough, because earlier data with a newline was flushed when it
    // came.
    bool has_nl = line_buffering_ && data.find('\n') != std::string_view::npos;
    if (has_nl || buf_.size() >= 65536) flush();
    return data.size();
}

void ErrorIgnoringTextIOWrapper::flush() {
    if (buf_.empty()) return;
    // The buffer is emptied before the write. If write_out() throws, a later flush or the
    // destructor does not send the same text again.
    std::string out;
    out.swap(buf_);
    write_out(out);
}

std::string ErrorIgnoringTextIOWrapper::read(size_t n) {
    if (closed_ || n == 0) return "";
    std::string out(n, '\0');
    ssize_t r = eintr_retry([&] { return ::read(fd_, out.data(), n); });
    if (r < 0) {
        if (errno == EPIPE || errno == ECONNRESET) {
            closed_ = true;
            return "";
        }
        throw_os_error();
    }
    // A short read shrinks the string to what arrived, and 0 at the end of the input makes it
    // empty.
    out.resize(static_cast<size_t>(r));
    return out;
}

ErrorIgnoringTextIOWrapper& stdout_wrapper() {
    static ErrorIgnoringTextIOWrapper w(1);  // flushed when the process exits
    return w;
}

ErrorIgnoringTextIOWrapper& stderr_wrapper() {
    static ErrorIgnoringTextIOWrapper w(2);
    return w;
}

void write_stderr(std::string_view text) {
    ErrorIgnoringTextIOWrapper& err = stderr_wrapper();
    err.write(text);
    err.flush();
}

void write_stdout_data(std::string_view data) {
    ErrorIgnoringTextIOWrapper& text = stdout_wrapper();
    text.flush();
    // The wrapper put the null device in place of a vanished reader: the
    // data would vanish without a word.
    if (text.closed()) throw_os_error(EPIPE, "<stdout>");
    write_all(STDOUT_FILENO, data, {.name = "<stdout>", .on_signal = check_signals});
}

}  // namespace vesk
