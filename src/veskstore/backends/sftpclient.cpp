#include "veskstore/backends/sftpclient.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <unordered_map>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/signals.h"
#include "vesk/logger.h"

namespace vesk::store::sftp {

namespace {

// Requests in flight for one read or write: enough to keep the link busy,
// few enough that the server never queues much behind them.
constexpr size_t READ_WINDOW = 64;
constexpr size_t WRITE_WINDOW = 64;
// What we keep of ssh's standard error (its last lines are the reason of a
// failure).
constexpr size_t STDERR_KEEP = 8192;
// A directory with more entries than this is not one of ours.
constexpr size_t MAX_DIR_ENTRIES = 10'000'000;
// Bytes read from ssh at once.
constexpr size_t READ_CHUNK = 256 * 1024;
// Room for the header of a READ's DATA or a WRITE beyond its data.
constexpr size_t PACKET_OVERHEAD = 1024;

auto sftpclient_logger = vesk::create_logger("veskstore.sftp");

// writev() that reports a reader gone as EPIPE, never as SIGPIPE, also
// where SIGPIPE is not ignored (the program ignores it, a library user or a
// test may not): the signal is blocked in this thread for the call, and one
// that the call raised is taken before it is unblocked.
ssize_t write_no_sigpipe(int fd, const iovec* iov, int n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t w = ::writev(fd, iov, n);
    int err = errno;
    if (w < 0 && err == EPIPE && !was_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return w;
}

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string status_message(uint32_t code, const std::string& path, const std::string& message) {
    std::string text = message.empty() ? std::string(status_text(code)) : message;
    return "sftp: " + path + ": " + text;
}

}  // namespace

StatusError::StatusError(uint32_t code, std::string path, const std::string& message)
    : BackendError(status_message(code, path, message)), code_(code), path_(std::move(path)) {}

// ---------------------------------------------------------------- the connection

using Handler = std::function<void(const Packet&)>;

struct SftpClient::Impl {
    ChildProcess child;
    ClientOptions opts;
    PacketFramer framer;
    struct Segment {
        std::string head;
        std::string_view tail;  // caller's bytes, valid until the call returns
    };
    std::deque<Segment> out;
    size_t out_done = 0;  // bytes of out.front() already written
    std::unordered_map<uint32_t, Handler> pending;
    Handler on_version;
    uint32_t next_id = 1;
    std::string err_tail;
    bool broken = false;
    std::string broken_reason;

    ~Impl() { shutdown(); }

    uint32_t new_id() {
        uint32_t id = next_id++;
        if (next_id == 0) next_id = 1;
        return id;
    }

    void queue(std::string head, std::string_view tail = {}) { out.push_back(Segment{std::move(head), tail}); }

    // The last lines ssh wrote on its standard error.
    std::string ssh_reason() const {
        std::vector<std::string_view> lines;
        std::string_view t = err_tail;
        size_t pos = 0;
        while (pos < t.size()) {
            size_t nl = t.find('\n', pos);
            if (nl == std::string_view::npos) nl = t.size();
            std::string_view l = t.substr(pos, nl - pos);
            while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
            if (!l.empty()) lines.push_back(l);
            pos = nl + 1;
        }
        std::string r;
        size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
        for (size_t i = from; i < lines.size(); ++i) {
            if (!r.empty()) r += "; ";
            // Nothing ssh says is shown with control characters.
            for (char c : lines[i]) r += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
        }
        return r;
    }

    void take_stderr(const char* p, size_t n) {
        err_tail.append(p, n);
        if (err_tail.size() > STDERR_KEEP) err_tail.erase(0, err_tail.size() - STDERR_KEEP);
    }

    // Reads what stderr has now; false at its end.
    bool drain_stderr() {
        int fd = child.stderr_fd();
        if (fd < 0) return false;
        char buf[4096];
        while (true) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                take_stderr(buf, static_cast<size_t>(r));
                continue;
            }
            if (r == 0) {
                child.close_stderr();
                return false;
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    // Waits up to `seconds` for ssh to end on its own, reading (and
    // dropping) its output so that it never blocks on a full pipe; then
    // kills and reaps it. An ssh that the foreground of a mount gone to the
    // background started is no child of ours: its end shows as the end of
    // both its outputs (and it is not killed: ChildProcess::foreign).
    // Never throws.
    void reap(double seconds) noexcept {
        if (child.pid() <= 0) return;
        try {
            double until = current_clock().monotonic() + seconds;
            while (!child.poll()) {
                if (child.foreign() && child.stdout_fd() < 0 && child.stderr_fd() < 0) break;
                double left = until - current_clock().monotonic();
                if (left <= 0) break;
                pollfd fds[2];
                nfds_t n = 0;
                if (child.stdout_fd() >= 0) fds[n++] = {child.stdout_fd(), POLLIN, 0};
                if (child.stderr_fd() >= 0) fds[n++] = {child.stderr_fd(), POLLIN, 0};
                int ms = std::clamp(static_cast<int>(left * 1000), 1, 20);
                if (::poll(fds, n, ms) > 0) {
                    for (nfds_t i = 0; i < n; ++i) {
                        if (!fds[i].revents) continue;
                        if (fds[i].fd == child.stderr_fd()) {
                            drain_stderr();
                        } else {
                            char buf[4096];
                            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
                            if (r == 0) child.close_stdout();
                        }
                    }
                }
            }
        } catch (...) {
            // Waiting for the child to end is best effort: it is killed below in any case.
        }
        child.kill();
        child.wait_uninterruptible();
        // What it wrote just before it ended is still in the pipe.
        drain_stderr();
        child.close_stdin();
        child.close_stdout();
        child.close_stderr();
    }

    void shutdown() noexcept {
        out.clear();
        pending.clear();
        on_version = nullptr;
        child.close_stdin();  // the end of input ends the session
        reap(5);
    }

    // Ends the connection and throws why.
    [[noreturn]] void fail(const std::string& what) {
        if (!broken) {
            broken = true;
            out.clear();
            pending.clear();
            on_version = nullptr;
            child.close_stdin();
            // ssh tells why it went on its standard error: wait a little for it.
            reap(2);
            std::string why = ssh_reason();
            broken_reason = "sftp: " + what + (opts.peer.empty() ? "" : " (" + opts.peer + ")") +
                            (why.empty() ? "" : ": " + why);
            sftpclient_logger.debug("%s", broken_reason);
        }
        throw BackendError(broken_reason);
    }

    void check_usable() {
        if (broken) throw BackendError(broken_reason);
    }

    void dispatch(const Packet& pk) {
        if (pk.type == FXP_VERSION) {
            if (!on_version) throw ProtocolError("sftp: unexpected VERSION reply");
            Handler h = std::move(on_version);
            on_version = nullptr;
            h(pk);
            return;
        }
        auto it = pending.find(pk.id);
        if (it == pending.end())
            throw ProtocolError("sftp: reply (type " + std::to_string(pk.type) + ") for unknown request id " +
                                std::to_string(pk.id));
        Handler h = std::move(it->second);
        pending.erase(it);
        h(pk);
    }

    // Writes what the pipe takes now.
    void flush_some() {
        while (!out.empty()) {
            iovec iov[64];
            int n = 0;
            size_t skip = out_done;
            for (auto it = out.begin(); it != out.end() && n < 62; ++it) {
                std::string_view parts[2] = {it->head, it->tail};
                for (auto part : parts) {
                    if (skip >= part.size()) {
                        skip -= part.size();
                        continue;
                    }
                    iov[n].iov_base = const_cast<char*>(part.data() + skip);
                    iov[n].iov_len = part.size() - skip;
                    skip = 0;
                    ++n;
                }
            }
            ssize_t w = write_no_sigpipe(child.stdin_fd(), iov, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                fail("ssh stopped reading requests (" + std::string(std::strerror(errno)) + ")");
            }
            size_t done = out_done + static_cast<size_t>(w);
            while (!out.empty()) {
                size_t seg = out.front().head.size() + out.front().tail.size();
                if (done < seg) break;
                done -= seg;
                out.pop_front();
            }
            out_done = done;
        }
    }

    // Moves bytes until done() holds. Any exception that leaves here ends
    // the connection first: the handlers of the calls in flight refer to
    // frames that are being unwound.
    void pump(const std::function<bool()>& done, double timeout) {
        check_usable();
        try {
            double last = current_clock().monotonic();
            while (!done()) {
                if (child.stdin_fd() >= 0 && !out.empty()) flush_some();
                pollfd fds[3];
                nfds_t n = 0;
                fds[n++] = {child.stdout_fd(), POLLIN, 0};
                if (child.stderr_fd() >= 0) fds[n++] = {child.stderr_fd(), POLLIN, 0};
                if (!out.empty()) fds[n++] = {child.stdin_fd(), POLLOUT, 0};
                double left = timeout - (current_clock().monotonic() - last);
                if (left <= 0)
                    fail("no answer from the server within " + std::to_string(static_cast<int>(timeout)) + " seconds");
                int ms = std::clamp(static_cast<int>(left * 1000) + 1, 1, 1000);
                int r = ::poll(fds, n, ms);
                if (r < 0) {
                    if (errno == EINTR) {
                        check_signals();
                        continue;
                    }
                    fail(std::string("poll: ") + std::strerror(errno));
                }
                if (r == 0) continue;
                bool progress = false;
                for (nfds_t i = 0; i < n; ++i) {
                    if (!fds[i].revents) continue;
                    if (fds[i].fd == child.stderr_fd()) {
                        drain_stderr();
                    } else if (fds[i].fd == child.stdin_fd()) {
                        if (fds[i].revents & (POLLERR | POLLHUP)) fail("ssh ended the connection");
                        size_t before = out.size();
                        size_t before_done = out_done;
                        flush_some();
                        progress |= out.size() != before || out_done != before_done;
                    } else {
                        char* buf = framer.prepare(READ_CHUNK);
                        ssize_t got = ::read(fds[i].fd, buf, READ_CHUNK);
                        if (got < 0) {
                            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                            fail(std::string("reading from ssh: ") + std::strerror(errno));
                        }
                        if (got == 0) fail("connection closed");
                        framer.commit(static_cast<size_t>(got));
                        progress = true;
                        while (auto pk = framer.next()) dispatch(*pk);
                    }
                }
                if (progress) last = current_clock().monotonic();
            }
        } catch (const ProtocolError& e) {
            if (!broken) fail(e.what());
            throw;
        } catch (...) {
            if (!broken) {
                broken = true;
                broken_reason = "sftp: connection ended by an interruption";
                out.clear();
                pending.clear();
                on_version = nullptr;
                child.kill();
                reap(0);
            }
            throw;
        }
    }

    void wait_all() {
        pump([this] { return pending.empty(); }, opts.io_timeout);
    }
};

// ---------------------------------------------------------------- helpers of the calls

namespace {

[[noreturn]] void unexpected(const Packet& pk, const char* wanted) {
    throw ProtocolError("sftp: got reply type " + std::to_string(pk.type) + " where " + wanted + " was due");
}

}  // namespace

// One request whose reply is kept until the caller looks at it.
struct Call {
    bool done = false;
    uint8_t type = 0;
    std::string body;
};

static uint32_t send_request(SftpClient::Impl& s, PacketWriter&& w, uint32_t id, Handler h, std::string_view tail = {},
                             size_t trailing = 0) {
    s.queue(w.finish(trailing), tail);
    s.pending.emplace(id, std::move(h));
    return id;
}

// Sends a request and waits for its reply, returned as a copy.
static Call roundtrip(SftpClient::Impl& s, uint8_t type, const std::function<void(PacketWriter&)>& fill) {
    s.check_usable();
    Call c;
    uint32_t id = s.new_id();
    PacketWriter w(type);
    w.u32(id);
    fill(w);
    send_request(s, std::move(w), id, [&c](const Packet& pk) {
        c.done = true;
        c.type = pk.type;
        c.body.assign(pk.body);
    });
    s.pump([&c] { return c.done; }, s.opts.io_timeout);
    return c;
}

// A reply that must be an OK status.
static void expect_ok(const Call& c, const std::string& path) {
    if (c.type != FXP_STATUS) throw ProtocolError("sftp: got reply type " + std::to_string(c.type) + " for a status");
    Status st = decode_status(c.body);
    if (st.code != FX_OK) throw StatusError(st.code, path, st.message);
}

static void check_path(const std::string& path) {
    if (path.size() > 65536 || path.find('\0') != std::string::npos) throw BackendError("sftp: invalid path: " + path);
}

// ---------------------------------------------------------------- SftpClient

SftpClient::SftpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SftpClient::~SftpClient() { close(); }

void SftpClient::close() noexcept {
    if (impl_) impl_->shutdown();
}

bool SftpClient::connected() const { return impl_ && !impl_->broken && impl_->child.pid() > 0 && !impl_->child.returncode(); }

int SftpClient::child_pid() const { return impl_ && !impl_->child.returncode() ? impl_->child.pid() : -1; }

std::unique_ptr<SftpClient> SftpClient::connect(const std::vector<std::string>& argv, const ClientOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->opts = options;
    ChildOptions co;
    co.stdin_stream = ChildStdio::pipe();
    co.stdout_stream = ChildStdio::pipe();
    co.stderr_stream = ChildStdio::pipe();
    co.ignore_sigint = true;
    try {
        impl->child = ChildProcess::spawn(argv, co);
    } catch (const OSError& e) {
        throw BackendError(std::string("sftp: cannot start ssh: ") + e.what());
    }
    set_nonblocking(impl->child.stdin_fd());
    set_nonblocking(impl->child.stdout_fd());
    set_nonblocking(impl->child.stderr_fd());

    std::unique_ptr<SftpClient> c(new SftpClient(std::move(impl)));
    Impl& s = *c->impl_;
    bool got = false;
    Version v;
    s.on_version = [&](const Packet& pk) {
        v = decode_version(pk.body);
        got = true;
    };
    PacketWriter init(FXP_INIT);
    init.u32(PROTOCOL_VERSION);
    s.queue(init.finish());
    s.pump([&] { return got; }, options.connect_timeout);
    if (v.version != PROTOCOL_VERSION)
        s.fail("the server speaks SFTP version " + std::to_string(v.version) + ", not 3");
    c->version_ = std::move(v);

    if (c->version_.has_extension("limits@openssh.com")) {
        Call r = roundtrip(s, FXP_EXTENDED, [](PacketWriter& w) { w.str("limits@openssh.com"); });
        if (r.type == FXP_EXTENDED_REPLY) {
            Limits l = decode_limits(r.body);
            auto fit = [&](uint64_t limit, size_t dflt) -> size_t {
                if (limit == 0) return dflt;
                uint64_t most = MAX_PACKET - PACKET_OVERHEAD;
                if (l.max_packet > PACKET_OVERHEAD) most = std::min<uint64_t>(most, l.max_packet - PACKET_OVERHEAD);
                return static_cast<size_t>(std::max<uint64_t>(1024, std::min(limit, most)));
            };
            c->max_read_ = fit(l.max_read, c->max_read_);
            c->max_write_ = fit(l.max_write, c->max_write_);
        } else if (r.type != FXP_STATUS) {
            s.fail("unexpected reply to the limits request");
        }
    }
    sftpclient_logger.debug("sftp: connected to %s, %d bytes per read, %d per write", options.peer,
                 static_cast<int64_t>(c->max_read_), static_cast<int64_t>(c->max_write_));
    return c;
}

static Attrs stat_call(SftpClient::Impl& s, uint8_t type, const std::string& path) {
    check_path(path);
    Call c = roundtrip(s, type, [&](PacketWriter& w) { w.str(path); });
    try {
        if (c.type == FXP_ATTRS) return decode_attrs(c.body);
        if (c.type != FXP_STATUS) throw ProtocolError("sftp: got reply type " + std::to_string(c.type) + " for a stat");
        Status st = decode_status(c.body);
        throw StatusError(st.code == FX_OK ? FX_FAILURE : st.code, path, st.message);
    } catch (const ProtocolError& e) {
        s.fail(e.what());
    }
}

Attrs SftpClient::stat(const std::string& path) { return stat_call(*impl_, FXP_STAT, path); }
Attrs SftpClient::lstat(const std::string& path) { return stat_call(*impl_, FXP_LSTAT, path); }

static void status_call(SftpClient::Impl& s, uint8_t type, const std::string& path,
                        const std::function<void(PacketWriter&)>& fill) {
    check_path(path);
    Call c = roundtrip(s, type, fill);
    try {
        expect_ok(c, path);
    } catch (const ProtocolError& e) {
        s.fail(e.what());
    }
}

void SftpClient::mkdir(const std::string& path) {
    status_call(*impl_, FXP_MKDIR, path, [&](PacketWriter& w) { w.str(path).attrs(std::nullopt); });
}

void SftpClient::rmdir(const std::string& path) {
    status_call(*impl_, FXP_RMDIR, path, [&](PacketWriter& w) { w.str(path); });
}

void SftpClient::remove(const std::string& path) {
    status_call(*impl_, FXP_REMOVE, path, [&](PacketWriter& w) { w.str(path); });
}

void SftpClient::posix_rename(const std::string& from, const std::string& to) {
    if (!has_extension("posix-rename@openssh.com"))
        throw BackendError("sftp: the server offers no posix-rename@openssh.com, so items cannot be replaced "
                           "atomically; refusing to write");
    check_path(to);
    status_call(*impl_, FXP_EXTENDED, from,
                [&](PacketWriter& w) { w.str("posix-rename@openssh.com").str(from).str(to); });
}

static std::string open_handle(SftpClient::Impl& s, uint8_t type, const std::string& path,
                               const std::function<void(PacketWriter&)>& fill) {
    check_path(path);
    Call c = roundtrip(s, type, fill);
    try {
        if (c.type == FXP_HANDLE) return decode_handle(c.body);
        if (c.type != FXP_STATUS) throw ProtocolError("sftp: got reply type " + std::to_string(c.type) + " for an open");
        Status st = decode_status(c.body);
        throw StatusError(st.code == FX_OK ? FX_FAILURE : st.code, path, st.message);
    } catch (const ProtocolError& e) {
        s.fail(e.what());
    }
}

// Closes a handle; the status when it is not OK.
static std::optional<StatusError> close_handle(SftpClient::Impl& s, const std::string& handle, const std::string& path) {
    Call c = roundtrip(s, FXP_CLOSE, [&](PacketWriter& w) { w.str(handle); });
    try {
        expect_ok(c, path);
    } catch (const StatusError& e) {
        return e;
    } catch (const ProtocolError& e) {
        s.fail(e.what());
    }
    return std::nullopt;
}

std::vector<NameEntry> SftpClient::list_dir(const std::string& path) {
    Impl& s = *impl_;
    std::string handle = open_handle(s, FXP_OPENDIR, path, [&](PacketWriter& w) { w.str(path); });
    std::vector<NameEntry> entries;
    std::optional<StatusError> error;
    while (true) {
        Call c = roundtrip(s, FXP_READDIR, [&](PacketWriter& w) { w.str(handle); });
        try {
            if (c.type == FXP_NAME) {
                auto names = decode_names(c.body);
                if (names.empty()) throw ProtocolError("sftp: empty NAME reply to READDIR");
                if (entries.size() + names.size() > MAX_DIR_ENTRIES)
                    throw ProtocolError("sftp: directory listing too long: " + path);
                for (auto& n : names) entries.push_back(std::move(n));
                continue;
            }
            if (c.type != FXP_STATUS) unexpected(Packet{c.type, 0, {}}, "NAME");
            Status st = decode_status(c.body);
            if (st.code != FX_EOF) error.emplace(st.code == FX_OK ? FX_FAILURE : st.code, path, st.message);
            break;
        } catch (const ProtocolError& e) {
            s.fail(e.what());
        }
    }
    auto closed = close_handle(s, handle, path);
    if (error) throw *error;
    if (closed) throw *closed;
    return entries;
}

std::string SftpClient::read_file(const std::string& path, uint64_t offset, std::optional<uint64_t> size) {
    Impl& s = *impl_;
    std::string handle = open_handle(s, FXP_OPEN, path,
                                     [&](PacketWriter& w) { w.str(path).u32(FXF_READ).attrs(std::nullopt); });
    constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();
    const uint64_t chunk = max_read_;
    uint64_t end = NONE;  // where reading stops
    uint64_t hint = NONE;
    if (size) {
        end = *size > NONE - offset ? NONE : offset + *size;
    }
    if (!size || *size > chunk) {
        // The size tells how many requests to send at once; reading still
        // goes on until an EOF status.
        Call c = roundtrip(s, FXP_FSTAT, [&](PacketWriter& w) { w.str(handle); });
        try {
            if (c.type == FXP_ATTRS) {
                Attrs a = decode_attrs(c.body);
                if (a.has_size()) hint = a.size;
            } else if (c.type != FXP_STATUS) {
                unexpected(Packet{c.type, 0, {}}, "ATTRS");
            }
        } catch (const ProtocolError& e) {
            s.fail(e.what());
        }
    }
    // Without a size, requests go up to the announced size and one beyond
    // it, which finds the end (or more data, and then further requests).
    uint64_t issue_end = end;
    if (!size) issue_end = (hint == NONE || hint < offset) ? offset + chunk : hint + chunk;

    std::string result;
    uint64_t expected = std::min(end, hint == NONE ? offset : std::max(hint, offset)) - offset;
    result.reserve(static_cast<size_t>(std::min<uint64_t>(expected, 256u << 20)));
    uint64_t next = offset;
    uint64_t eof_at = NONE;
    size_t in_flight = 0;
    std::optional<StatusError> error;

    std::function<void(uint64_t, uint64_t)> issue = [&](uint64_t off, uint64_t len) {
        uint32_t id = s.new_id();
        PacketWriter w(FXP_READ);
        w.u32(id).str(handle).u64(off).u32(static_cast<uint32_t>(len));
        ++in_flight;
        send_request(s, std::move(w), id, [&, off, len](const Packet& pk) {
            --in_flight;
            if (pk.type == FXP_STATUS) {
                Status st = decode_status(pk.body);
                if (st.code == FX_EOF) {
                    eof_at = std::min(eof_at, off);
                } else if (!error) {
                    error.emplace(st.code == FX_OK ? FX_FAILURE : st.code, path, st.message);
                }
                return;
            }
            if (pk.type != FXP_DATA) unexpected(pk, "DATA");
            std::string_view d = decode_data(pk.body, static_cast<size_t>(len));
            if (d.empty()) throw ProtocolError("sftp: empty DATA reply");
            if (error || off >= eof_at) return;
            uint64_t at = off - offset;
            if (result.size() < at + d.size()) result.resize(static_cast<size_t>(at + d.size()));
            std::memcpy(result.data() + at, d.data(), d.size());
            // A short reply is not the end: ask for the rest again.
            if (d.size() < len) issue(off + d.size(), len - d.size());
            // More than announced: keep going until the server says EOF.
            if (!size && off + d.size() >= issue_end) issue_end = off + d.size() + chunk * READ_WINDOW;
        });
    };
    while (true) {
        while (!error && in_flight < READ_WINDOW && next < issue_end && next < eof_at) {
            uint64_t len = std::min(chunk, issue_end - next);
            // Requests end at the announced size, so that the one beyond it
            // finds the end in the same round trip.
            if (!size && hint != NONE && next < hint) len = std::min(len, hint - next);
            issue(next, len);
            next += len;
        }
        if (in_flight == 0) break;
        size_t want = in_flight;
        s.pump([&] { return in_flight < want || in_flight == 0; }, s.opts.io_timeout);
    }
    auto closed = close_handle(s, handle, path);
    if (error) throw *error;
    if (closed) throw *closed;
    uint64_t stop = std::min(eof_at, end);
    if (stop != NONE) {
        uint64_t n = stop > offset ? stop - offset : 0;
        if (result.size() > n) result.resize(static_cast<size_t>(n));
        if (result.size() < n) {
            // Only possible when a hole in what was read went unanswered.
            s.fail("incomplete read of " + path);
        }
    }
    return result;
}

void SftpClient::write_file(const std::string& path, std::string_view data, uint32_t mode) {
    Impl& s = *impl_;
    std::string handle = open_handle(s, FXP_OPEN, path, [&](PacketWriter& w) {
        w.str(path).u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC).attrs(mode);
    });
    const size_t chunk = max_write_;
    size_t next = 0;
    size_t in_flight = 0;
    std::optional<StatusError> error;
    while (true) {
        while (!error && in_flight < WRITE_WINDOW && next < data.size()) {
            size_t len = std::min(chunk, data.size() - next);
            uint32_t id = s.new_id();
            PacketWriter w(FXP_WRITE);
            w.u32(id).str(handle).u64(next);
            ++in_flight;
            send_request(
                s, std::move(w), id,
                [&](const Packet& pk) {
                    --in_flight;
                    if (pk.type != FXP_STATUS) unexpected(pk, "STATUS");
                    Status st = decode_status(pk.body);
                    if (st.code != FX_OK && !error) error.emplace(st.code, path, st.message);
                },
                data.substr(next, len), len);
            next += len;
        }
        if (in_flight == 0) break;
        size_t want = in_flight;
        s.pump([&] { return in_flight < want || in_flight == 0; }, s.opts.io_timeout);
    }
    auto closed = close_handle(s, handle, path);
    if (error) throw *error;
    if (closed) throw *closed;
}

}  // namespace vesk::store::sftp
