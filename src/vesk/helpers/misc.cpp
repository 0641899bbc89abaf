#include "vesk/helpers/misc.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <msgpack/version.hpp>
#include <stdexcept>

#include "vesk/constants.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/item.h"
#include "vesk/version.h"

namespace vesk {

static auto logger = create_logger("vesk.helpers.misc");

// ---------------------------------------------------------------- system information

namespace {

std::mutex g_fuse_mu;
std::optional<std::string> g_fuse_name;
std::string g_fuse_version;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string redact_url_secrets(std::string_view text) {
    auto is_end = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"'; };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (is_end(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = i;
        while (end < text.size() && !is_end(text[end])) ++end;
        std::string_view word = text.substr(i, end - i);
        // an option's value ("--repo=s3:...") is a location text of its own
        size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string_view::npos;
        if (eq != std::string_view::npos) {
            out.append(word.substr(0, eq + 1));
            out += redact_location(word.substr(eq + 1));
        } else {
            out += redact_location(word);
        }
        i = end;
    }
    return out;
}

void set_loaded_fuse_binding(std::optional<std::string> name, std::string version) {
    std::lock_guard<std::mutex> g(g_fuse_mu);
    g_fuse_name = std::move(name);
    g_fuse_version = std::move(version);
}

std::vector<std::string> own_command_line() {
    std::vector<std::string> args;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string all;
    char buf[4096];
    while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        all.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    size_t start = 0;
    while (start < all.size()) {
        auto nul = all.find('\0', start);
        if (nul == std::string::npos) nul = all.size();
        args.push_back(all.substr(start, nul - start));
        start = nul + 1;
    }
    return args;
}

std::string sysinfo() {
    const char* show = std::getenv("VESK_SHOW_SYSINFO");
    if (show && lower(show) == "no") return "";
    std::vector<std::string> lines;
    struct utsname u {};
    if (uname(&u) == 0) {
        lines.push_back(percent_format("Platform: %s %s %s %s %s",
                                       {u.sysname, u.nodename, u.release, u.version, u.machine}));
    } else {
        lines.push_back("Platform: unknown");
    }
#ifdef __linux__
    lines.push_back("Linux: Unknown Linux  ");
#endif
    std::string fuse;
    {
        std::lock_guard<std::mutex> g(g_fuse_mu);
        fuse = g_fuse_name ? *g_fuse_name + " " + g_fuse_version : "None";
    }
    const char* impl = std::getenv("VESK_FUSE_IMPL");
    std::string impl_text = impl ? impl : "highlevel,lowlevel-async,lowlevel";
    lines.push_back(percent_format("Vesk: %s  C++: GCC %s (glibc %s) msgpack: %s fuse: %s [%s]",
                                   {std::string(VERSION), __VERSION__, gnu_get_libc_version(), MSGPACK_VERSION,
                                    fuse, impl_text}));
    char cwd[4096];
    std::string cwd_text = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string("(unknown)");
    lines.push_back(percent_format("PID: %d  CWD: %s", {static_cast<long long>(getpid()), cwd_text}));
    std::vector<std::string> args = own_command_line();
    for (auto& a : args) a = redact_url_secrets(a);
    lines.push_back("argv: " + repr_list(args));
    const char* ssh = std::getenv("SSH_ORIGINAL_COMMAND");
    lines.push_back(std::string("SSH_ORIGINAL_COMMAND: ") +
                    (ssh ? repr_text(redact_url_secrets(ssh)) : std::string("None")));
    lines.push_back("");
    std::string out;
    for (auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

void log_multi(const std::vector<std::string>& messages, int level, const LazyLogger* lg) {
    const LazyLogger& l = lg ? *lg : logger;
    for (const auto& m : messages) {
        size_t start = 0;
        while (true) {
            auto nl = m.find('\n', start);
            l.log(level, "%s", {FmtArg(m.substr(start, nl == std::string::npos ? std::string::npos : nl - start))});
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
}

// ---------------------------------------------------------------- chunk streams

ChunkIteratorFileWrapper::ChunkIteratorFileWrapper(std::unique_ptr<ChunkIterator> chunks, ReadCallback read_callback)
    : chunks_(std::move(chunks)), callback_(std::move(read_callback)) {}

size_t ChunkIteratorFileWrapper::readinto(uint8_t* buf, size_t n) {
    size_t done = 0;
    while (done < n && !exhausted_) {
        if (pos_ >= cur_.size()) {
            auto next = chunks_ ? chunks_->next() : std::nullopt;
            if (!next) {
                exhausted_ = true;
                cur_ = {};
                pos_ = 0;
                if (callback_) callback_({});
                break;
            }
            cur_ = *next;
            pos_ = 0;
        }
        size_t take = std::min(n - done, cur_.size() - pos_);
        auto piece = cur_.subspan(pos_, take);
        if (callback_) callback_(piece);
        if (take) std::memcpy(buf + done, piece.data(), take);
        pos_ += take;
        done += take;
    }
    return done;
}

std::string ChunkIteratorFileWrapper::read(size_t n) {
    std::string out;
    if (n == 0) return out;
    // grow as data arrives rather than trusting n for one allocation
    constexpr size_t kStep = 1 << 20;
    size_t done = 0;
    while (done < n && !exhausted_) {
        size_t want = std::min(n - done, kStep);
        out.resize(done + want);
        size_t got = readinto(reinterpret_cast<uint8_t*>(out.data()) + done, want);
        done += got;
    }
    out.resize(done);
    return out;
}

ChunkIteratorFileWrapper open_item(const Item& item, const ChunkFetcher& fetch) {
    static const std::vector<ChunkListEntry> none;
    return ChunkIteratorFileWrapper(fetch(item.chunks ? *item.chunks : none, ROBJ_FILE_STREAM));
}

// ---------------------------------------------------------------- separated input

SeparatedReader::SeparatedReader(ReadFn read, std::string sep, size_t read_size)
    : read_(std::move(read)), sep_(std::move(sep)), read_size_(read_size ? read_size : 4096) {
    if (sep_.empty()) throw std::invalid_argument("empty separator");
}

std::optional<std::string> SeparatedReader::next() {
    while (true) {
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

SeparatedReader iter_separated(int fd, std::string sep, size_t read_size) {
    return SeparatedReader(
        [fd](char* buf, size_t n) -> size_t {
            ssize_t r = eintr_retry([&] { return ::read(fd, buf, n); });
            if (r < 0) throw_os_error();
            return static_cast<size_t>(r);
        },
        std::move(sep), read_size);
}

// ---------------------------------------------------------------- standard streams

namespace {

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
    try {
        flush();
    } catch (...) {
    }
}

void ErrorIgnoringTextIOWrapper::write_out(std::string_view data) {
    const char* p = data.data();
    size_t n = data.size();
    while (n > 0 && !closed_) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            int err = errno;
            if (err == EINTR) {
                check_signals();
                continue;
            }
            if (err == EPIPE || err == ECONNRESET) {
                // The reader has gone. The number stays taken by the null
                // device, so no file opened later can receive our output.
                int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (null >= 0) {
                    dup2(null, fd_);
                    ::close(null);
                }
                closed_ = true;
                return;
            }
            throw_os_error(err, fd_ == 1 ? "<stdout>" : fd_ == 2 ? "<stderr>" : "");
        }
        p += w;
        n -= static_cast<size_t>(w);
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
    bool has_nl = line_buffering_ && data.find('\n') != std::string_view::npos;
    if (has_nl || buf_.size() >= 65536) flush();
    return data.size();
}

void ErrorIgnoringTextIOWrapper::flush() {
    if (buf_.empty()) return;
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

void write_stdout_data(std::string_view data) {
    ErrorIgnoringTextIOWrapper& text = stdout_wrapper();
    text.flush();
    // The wrapper put the null device in place of a vanished reader: the
    // data would vanish without a word.
    if (text.closed()) throw_os_error(EPIPE, "<stdout>");
    while (!data.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                check_signals();
                continue;
            }
            throw_os_error(errno, "<stdout>");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace vesk
