/*
 * Splits a byte stream into the parts between separators. next() searches buf_ first and reads
 * more only when it finds no whole separator; bytes behind a separator wait there for the next
 * call.
 */
#include "vesk/helpers/separated.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/signals.h"

namespace vesk {

SeparatedReader::SeparatedReader(ReadFn read, std::string sep, size_t read_size)
    : read_(std::move(read)), sep_(std::move(sep)), read_size_(read_size ? read_size : 4096) {
    if (sep_.empty()) throw ValueError("empty separator");
}

std::optional<std::string> SeparatedReader::next() {
    while (true) {
        // scanned_ saves searching bytes twice: with a separator of 2 bytes and 10 bytes held, the
        // last byte may be its first half, so the search resumes at 9.
        auto found = buf_.find(sep_, scanned_);
        if (found != std::string::npos) {
            std::string part = buf_.substr(0, found);
            buf_.erase(0, found + sep_.size());
            scanned_ = 0;
            return part;
        }
        // a separator may straddle what we have and the next read
        scanned_ = buf_.size() >= sep_.size() ? buf_.size() - sep_.size() + 1 : 0;
        if (eof_) break;
        size_t old = buf_.size();
        buf_.resize(old + read_size_);
        size_t got = read_(buf_.data() + old, read_size_);
        buf_.resize(old + got);
        if (got == 0) eof_ = true;
    }
    if (buf_.empty()) return std::nullopt;
    std::string last = std::move(buf_);
    buf_.clear();
    scanned_ = 0;
    return last;
}

// The descriptor is only borrowed: it must stay open while the reader is used, and is not closed
// here.
SeparatedReader iter_separated(int fd, std::string sep, size_t read_size) {
    return SeparatedReader(
        [fd](char* buf, size_t n) -> size_t {
            ssize_t r = eintr_retry([&] { return ::read(fd, buf, n); });
            if (r < 0) throw_os_error();
            return static_cast<size_t>(r);
        },
        std::move(sep), read_size);
}

}  // namespace vesk
