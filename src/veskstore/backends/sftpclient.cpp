#include "veskstore/backends/sftpclient.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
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
// How often a caller that waits for another to move the bytes looks for a
// signal that should end the wait (the main thread's Ctrl-C).
constexpr auto SIGNAL_CHECK = std::chrono::milliseconds(200);
// What we keep of ssh's standard error (its last lines are the reason of a
// failure).
constexpr size_t STDERR_KEEP = 8192;
// A directory with more entries than this is not one of ours.
constexpr size_t MAX_DIR_ENTRIES = 10'000'000;
// Bytes read from ssh at once.
constexpr size_t READ_CHUNK = 256 * 1024;
// The size asked for the pipes to and from ssh.
constexpr int PIPE_BYTES = 1024 * 1024;
// Room for the header of a READ's DATA or a WRITE beyond its data.
constexpr size_t PACKET_OVERHEAD = 1024;

auto sftpclient_logger = vesk::create_logger("veskstore.sftp");

// writev() that reports a reader gone as EPIPE, never as SIGPIPE, also
// where SIGPIPE is not ignored (the program ignores it, a library user or a
// test may not): the signal is blocked in this thread for the call, and one
// that the call raised is taken before it is unblocked.
ssize_t write_no_sigpipe(int fd, const iovec* iov, int n, bool sigpipe_ignored) {
    // Ignored (as the program has it): nothing to guard against, and three
    // system calls fewer per write.
    if (sigpipe_ignored) return ::writev(fd, iov, n);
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

// What a call cost, for the statistics.
struct Cost {
    uint64_t requests = 0;
    uint32_t rounds = 0;
};

// One caller waiting in Impl::wait(): the calls of several threads share the
// connection, and a reply wakes the caller it completes (and no other).
struct Waiter {
    std::function<bool()> done;
    std::condition_variable cv;
    Cost cost;
    // Waits for reads or writes started without waiting (woken as each
    // ends).
    bool on_async = false;
};

struct WriteOp;
struct ReadOp;
struct ListOp;
static void end_async_ops(SftpClient::Impl& s, const std::string& why) noexcept;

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
    struct Pending {
        Handler handler;
        Waiter* wake;    // woken when the reply completes its call; null for nobody
        Cost* cost;      // of the call the request belongs to; null for none
        uint32_t round;  // 1 for a request sent without waiting, else 1 + that of the reply it waited for
    };
    std::unordered_map<uint32_t, Pending> pending;
    Handler on_version;
    uint32_t next_id = 1;
    std::string err_tail;
    bool broken = false;
    std::string broken_reason;

    // Everything above and below is guarded by mu, except that the thread
    // that pumps lets go of it while it sleeps in poll().
    std::mutex mu;
    bool pumping = false;
    // The pump sleeps in poll() without asking whether ssh takes input.
    bool in_poll_no_out = false;
    std::vector<Waiter*> waiters;
    // Woken when a request is queued while the pump sleeps in poll() without
    // asking whether ssh takes input.
    int wake_read = -1, wake_write = -1;
    // The monotonic time of the last byte that moved (or of the first
    // request on an idle connection): the io_timeout counts from there.
    double last_progress = 0;
    // The round of the reply whose handler runs (0: none runs).
    uint32_t dispatch_round = 0;
    ClientStats stats;
    // SIGPIPE was ignored when the connection was made (as the program
    // ignores it): writes need not block it.
    bool sigpipe_ignored = false;
    // Writes started without waiting, until they end; with their bytes.
    std::unordered_map<const WriteOp*, std::shared_ptr<WriteOp>> async_writes;
    size_t async_bytes = 0;
    // Reads started without waiting, until they end.
    std::unordered_map<const ReadOp*, std::shared_ptr<ReadOp>> async_reads;
    // Listings started without waiting, until they end.
    std::unordered_map<const ListOp*, std::shared_ptr<ListOp>> async_lists;

    // A read or write started without waiting ended: the callers waiting
    // for such ends look again.
    void async_ended() {
        for (Waiter* w : waiters)
            if (w->on_async && w->done()) w->cv.notify_one();
    }

    ~Impl() {
        shutdown();
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }

    uint32_t new_id() {
        uint32_t id = next_id++;
        if (next_id == 0) next_id = 1;
        return id;
    }

    // Queues a request (mu held) and, outside a handler, hands it to ssh
    // at once.
    void send(PacketWriter&& w, uint32_t id, Handler h, Waiter* wake, Cost* cost, std::string_view tail = {},
              size_t trailing = 0) {
        if (pending.empty()) last_progress = current_clock().monotonic();
        const uint32_t round = dispatch_round ? dispatch_round + 1 : (cost ? cost->rounds + 1 : 1);
        out.push_back(Segment{w.finish(trailing), tail});
        pending.emplace(id, Pending{std::move(h), wake, cost, round});
        if (cost) ++cost->requests;
        if (dispatch_round) return;  // the pump flushes once the replies it read are handled
        if (pumping) {
            // Another caller moves the bytes (it sleeps in poll() now): it
            // writes what was queued meanwhile at once, so requests sent
            // close together reach ssh, and the server, in one write.
            if (in_poll_no_out) {
                poke();
                in_poll_no_out = false;
            }
            return;
        }
        flush_some();
    }

    void poke() {
        char b = 1;
        while (::write(wake_write, &b, 1) < 0 && errno == EINTR) {
        }
    }

    void drain_wake() {
        char buf[64];
        while (::read(wake_read, buf, sizeof buf) > 0) {
        }
    }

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

    // Drops every call in flight and wakes their callers, who find the
    // connection ended.
    void drop_calls() {
        out.clear();
        out_done = 0;
        pending.clear();
        on_version = nullptr;
        for (Waiter* w : waiters) w->cv.notify_one();
        // A pump asleep in poll() looks again.
        if (wake_write >= 0) poke();
    }

    void shutdown() noexcept {
        std::lock_guard lk(mu);
        drop_calls();
        end_async_ops(*this, "sftp: the connection was closed");
        child.close_stdin();  // the end of input ends the session
        reap(5);
    }

    // Ends the connection and throws why (mu held).
    [[noreturn]] void fail(const std::string& what) {
        if (!broken) {
            broken = true;
            drop_calls();
            child.close_stdin();
            // ssh tells why it went on its standard error: wait a little for it.
            reap(2);
            std::string why = ssh_reason();
            broken_reason = "sftp: " + what + (opts.peer.empty() ? "" : " (" + opts.peer + ")") +
                            (why.empty() ? "" : ": " + why);
            sftpclient_logger.debug("%s", broken_reason);
            end_async_ops(*this, broken_reason);
        }
        throw BackendError(broken_reason);
    }

    // Ends the connection at once for an exception that interrupts a wait
    // (a signal): the calls in flight belong to frames being unwound.
    void interrupt() noexcept {
        if (broken) return;
        broken = true;
        broken_reason = "sftp: connection ended by an interruption";
        drop_calls();
        end_async_ops(*this, broken_reason);
        child.kill();
        reap(0);
    }

    void check_usable() {
        if (broken) throw BackendError(broken_reason);
    }

    void dispatch(const Packet& pk, const Waiter* self) {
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
        Pending p = std::move(it->second);
        pending.erase(it);
        if (p.cost) p.cost->rounds = std::max(p.cost->rounds, p.round);
        dispatch_round = p.round;
        try {
            p.handler(pk);
        } catch (...) {
            dispatch_round = 0;
            throw;
        }
        dispatch_round = 0;
        if (p.wake && p.wake != self && p.wake->done()) p.wake->cv.notify_one();
    }

    // Writes what the pipe takes now.
    void flush_some() {
        while (!out.empty() && child.stdin_fd() >= 0) {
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
            ssize_t w = write_no_sigpipe(child.stdin_fd(), iov, n, sigpipe_ignored);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                fail("ssh stopped reading requests (" + std::string(std::strerror(errno)) + ")");
            }
            if (w > 0) last_progress = current_clock().monotonic();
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

    // Moves bytes (for every caller) until w is done; lk holds mu, which is
    // let go while poll() sleeps.
    void pump(std::unique_lock<std::mutex>& lk, Waiter& w, double timeout) {
        while (!w.done()) {
            check_usable();
            if (!out.empty()) flush_some();
            pollfd fds[4];
            nfds_t n = 0;
            fds[n++] = {child.stdout_fd(), POLLIN, 0};
            if (child.stderr_fd() >= 0) fds[n++] = {child.stderr_fd(), POLLIN, 0};
            if (!out.empty()) fds[n++] = {child.stdin_fd(), POLLOUT, 0};
            fds[n++] = {wake_read, POLLIN, 0};
            // Replies of stores started without waiting may have sat in the
            // pipe, or still be on their way through sshd and ssh, while
            // nobody pumped: the limit is judged only by a poll that finds
            // nothing for a short grace, so that those are read first.
            double left = timeout - (current_clock().monotonic() - last_progress);
            int ms = left <= 0 ? static_cast<int>(std::min(timeout, 5.0) * 1000) + 1
                               : std::clamp(static_cast<int>(left * 1000) + 1, 1, 1000);
            in_poll_no_out = out.empty();
            lk.unlock();
            int r = ::poll(fds, n, ms);
            int err = errno;
            lk.lock();
            in_poll_no_out = false;
            check_usable();
            if (r < 0) {
                if (err == EINTR) {
                    check_signals();
                    continue;
                }
                fail(std::string("poll: ") + std::strerror(err));
            }
            const double progress_before = last_progress;
            auto idle_limit = [&] {
                if (left <= 0 && last_progress == progress_before)
                    fail("no answer from the server within " + std::to_string(static_cast<int>(timeout)) + " seconds");
            };
            if (r == 0) {
                idle_limit();
                continue;
            }
            for (nfds_t i = 0; i < n; ++i) {
                if (!fds[i].revents) continue;
                if (fds[i].fd == wake_read) {
                    drain_wake();
                } else if (fds[i].fd == child.stderr_fd()) {
                    drain_stderr();
                } else if (fds[i].fd == child.stdin_fd()) {
                    if (fds[i].revents & (POLLERR | POLLHUP)) fail("ssh ended the connection");
                    flush_some();
                } else if (fds[i].fd == child.stdout_fd()) {
                    char* buf = framer.prepare(READ_CHUNK);
                    ssize_t got = ::read(fds[i].fd, buf, READ_CHUNK);
                    if (got < 0) {
                        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                        fail(std::string("reading from ssh: ") + std::strerror(errno));
                    }
                    if (got == 0) fail("connection closed");
                    framer.commit(static_cast<size_t>(got));
                    last_progress = current_clock().monotonic();
                    while (auto pk = framer.next()) dispatch(*pk, &w);
                }
            }
            idle_limit();
        }
        // What the last replies made due goes out now, not at the next call.
        if (!out.empty()) flush_some();
    }

    // Handles the replies that are in, without waiting (mu held).
    void take_replies() {
        try {
            if (!out.empty()) flush_some();
            drain_stderr();
            while (true) {
                char* buf = framer.prepare(READ_CHUNK);
                ssize_t got = ::read(child.stdout_fd(), buf, READ_CHUNK);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    fail(std::string("reading from ssh: ") + std::strerror(errno));
                }
                if (got == 0) fail("connection closed");
                framer.commit(static_cast<size_t>(got));
                last_progress = current_clock().monotonic();
                while (auto pk = framer.next()) dispatch(*pk, nullptr);
                if (static_cast<size_t>(got) < READ_CHUNK) break;
            }
            if (!out.empty()) flush_some();
        } catch (const ProtocolError& e) {
            if (!broken) fail(e.what());
            throw;
        }
    }

    // Waits until w is done: pumps when nobody else does, else sleeps until
    // a reply completes w or the pump is free. Any exception that leaves
    // here has ended the connection first (the handlers of the calls in
    // flight refer to frames that are being unwound).
    void wait(std::unique_lock<std::mutex>& lk, Waiter& w, double timeout) {
        waiters.push_back(&w);
        struct Leave {
            Impl& s;
            Waiter& w;
            ~Leave() {
                s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &w));
                // The next caller still waiting pumps now.
                if (!s.pumping)
                    for (Waiter* o : s.waiters)
                        if (!o->done()) {
                            o->cv.notify_one();
                            break;
                        }
            }
        } leave{*this, w};
        try {
            while (!w.done()) {
                check_usable();
                if (!pumping) {
                    pumping = true;
                    try {
                        pump(lk, w, timeout);
                    } catch (...) {
                        pumping = false;
                        throw;
                    }
                    pumping = false;
                } else {
                    w.cv.wait_for(lk, SIGNAL_CHECK);
                    check_signals();
                }
            }
        } catch (const ProtocolError& e) {
            if (!broken) fail(e.what());
            throw;
        } catch (const BackendError&) {
            throw;
        } catch (...) {
            interrupt();
            throw;
        }
    }
};

// ---------------------------------------------------------------- helpers of the calls

namespace {

[[noreturn]] void unexpected(const Packet& pk, const char* wanted) {
    throw ProtocolError("sftp: got reply type " + std::to_string(pk.type) + " where " + wanted + " was due");
}

void count(ClientStats::Kind& k, const Cost& c) {
    ++k.calls;
    k.requests += c.requests;
    k.round_trips += c.rounds;
}

}  // namespace

// One request whose reply is kept until the caller looks at it.
struct Call {
    bool done = false;
    uint8_t type = 0;
    std::string body;
};

// Sends a request and waits for its reply, returned as a copy.
static Call roundtrip(SftpClient::Impl& s, uint8_t type, const std::function<void(PacketWriter&)>& fill) {
    std::unique_lock lk(s.mu);
    s.check_usable();
    Call c;
    Waiter w;
    w.done = [&c] { return c.done; };
    uint32_t id = s.new_id();
    PacketWriter pw(type);
    pw.u32(id);
    fill(pw);
    s.send(std::move(pw), id, [&c](const Packet& pk) {
        c.done = true;
        c.type = pk.type;
        c.body.assign(pk.body);
    }, &w, &w.cost);
    s.wait(lk, w, s.opts.io_timeout);
    count(s.stats.others, w.cost);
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

// A protocol error found by the caller (not in a handler) ends the connection.
[[noreturn]] static void broken_reply(SftpClient::Impl& s, const ProtocolError& e) {
    std::lock_guard lk(s.mu);
    s.fail(e.what());
}

// ---------------------------------------------------------------- SftpClient

SftpClient::SftpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SftpClient::~SftpClient() { close(); }

void SftpClient::close() noexcept {
    if (impl_) impl_->shutdown();
}

bool SftpClient::connected() const {
    if (!impl_) return false;
    std::lock_guard lk(impl_->mu);
    return !impl_->broken && impl_->child.pid() > 0 && !impl_->child.returncode();
}

int SftpClient::child_pid() const {
    if (!impl_) return -1;
    std::lock_guard lk(impl_->mu);
    return !impl_->child.returncode() ? impl_->child.pid() : -1;
}

ClientStats SftpClient::stats() const {
    std::lock_guard lk(impl_->mu);
    return impl_->stats;
}

std::unique_ptr<SftpClient> SftpClient::connect(const std::vector<std::string>& argv, const ClientOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->opts = options;
    int wake[2];
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
        throw BackendError(std::string("sftp: cannot make a pipe: ") + std::strerror(errno));
    impl->wake_read = wake[0];
    impl->wake_write = wake[1];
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
    // Larger pipes let ssh and this side move more per system call (best
    // effort: a limit on pipe sizes leaves the default).
    for (int fd : {impl->child.stdin_fd(), impl->child.stdout_fd()}) (void)::fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES);
    {
        struct sigaction sa {};
        impl->sigpipe_ignored = ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
    }

    std::unique_ptr<SftpClient> c(new SftpClient(std::move(impl)));
    Impl& s = *c->impl_;
    {
        std::unique_lock lk(s.mu);
        bool got = false;
        Version v;
        s.on_version = [&](const Packet& pk) {
            v = decode_version(pk.body);
            got = true;
        };
        Waiter w;
        w.done = [&got] { return got; };
        PacketWriter init(FXP_INIT);
        init.u32(PROTOCOL_VERSION);
        s.out.push_back({init.finish(), {}});
        s.last_progress = current_clock().monotonic();
        s.wait(lk, w, options.connect_timeout);
        if (v.version != PROTOCOL_VERSION)
            s.fail("the server speaks SFTP version " + std::to_string(v.version) + ", not 3");
        c->version_ = std::move(v);
    }

    if (c->version_.has_extension("limits@openssh.com")) {
        Call r = roundtrip(s, FXP_EXTENDED, [](PacketWriter& w) { w.str("limits@openssh.com"); });
        if (r.type == FXP_EXTENDED_REPLY) {
            Limits l;
            try {
                l = decode_limits(r.body);
            } catch (const ProtocolError& e) {
                broken_reply(s, e);
            }
            auto fit = [&](uint64_t limit, size_t dflt) -> size_t {
                if (limit == 0) return dflt;
                uint64_t most = MAX_PACKET - PACKET_OVERHEAD;
                if (l.max_packet > PACKET_OVERHEAD) most = std::min<uint64_t>(most, l.max_packet - PACKET_OVERHEAD);
                return static_cast<size_t>(std::max<uint64_t>(1024, std::min(limit, most)));
            };
            c->max_read_ = fit(l.max_read, c->max_read_);
            c->max_write_ = fit(l.max_write, c->max_write_);
        } else if (r.type != FXP_STATUS) {
            std::lock_guard lk(s.mu);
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
        broken_reply(s, e);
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
        broken_reply(s, e);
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

static const char* const NO_POSIX_RENAME =
    "sftp: the server offers no posix-rename@openssh.com, so items cannot be replaced atomically; refusing to write";

void SftpClient::posix_rename(const std::string& from, const std::string& to) {
    if (!has_extension("posix-rename@openssh.com")) throw BackendError(NO_POSIX_RENAME);
    check_path(to);
    status_call(*impl_, FXP_EXTENDED, from,
                [&](PacketWriter& w) { w.str("posix-rename@openssh.com").str(from).str(to); });
}

// The handle of an OPEN or OPENDIR reply; an error status as StatusError.
static std::string handle_of(uint8_t type, std::string_view body, const std::string& path) {
    if (type == FXP_HANDLE) return decode_handle(body);
    if (type != FXP_STATUS) throw ProtocolError("sftp: got reply type " + std::to_string(type) + " for an open");
    Status st = decode_status(body);
    throw StatusError(st.code == FX_OK ? FX_FAILURE : st.code, path, st.message);
}

// Sends the CLOSE of a read-only handle without waiting for it (mu held):
// its reply is taken by whichever call pumps next, and a failure is only
// logged, since closing a file that was only read loses nothing.
static void close_later(SftpClient::Impl& s, const std::string& handle, const std::string& path, Cost* counted) {
    uint32_t id = s.new_id();
    PacketWriter w(FXP_CLOSE);
    w.u32(id).str(handle);
    if (counted) ++counted->requests;
    s.send(std::move(w), id, [path](const Packet& pk) {
        if (pk.type != FXP_STATUS) unexpected(pk, "STATUS");
        Status st = decode_status(pk.body);
        if (st.code != FX_OK) sftpclient_logger.debug("%s", StatusError(st.code, path, st.message).what());
    }, nullptr, nullptr);
}

// One listing: the OPENDIR; once the handle is in, two READDIRs at once
// (most directories of a store come whole in the first reply, and the end
// of file of the second then costs no round trip of its own), two more
// whenever both brought names; once one said end of file and every one was
// answered, the CLOSE, not waited for (a handle that was only read loses
// nothing when its close fails). Entries are kept in the order of the
// replies' requests' ids, which a server that reorders requests on one
// handle may not keep: callers sort what they need sorted. Its requests'
// handlers hold it.
struct ListOp : std::enable_shared_from_this<ListOp> {
    ListOp(SftpClient::Impl& s, std::string path) : s(s), path(std::move(path)) {}

    SftpClient::Impl& s;
    const std::string path;
    Waiter* wake = nullptr;  // list_dir's caller
    ListDone done;           // start_list's callback
    Cost cost;

    bool open_done = false, opened = false, at_end = false, ended = false;
    std::string handle;
    size_t in_flight = 0;
    std::optional<StatusError> error;
    std::vector<NameEntry> entries;

    bool finished() const { return open_done && (!opened || (in_flight == 0 && (at_end || error))); }

    // The first request (mu held).
    void start() {
        auto self = shared_from_this();
        uint32_t id = s.new_id();
        PacketWriter pw(FXP_OPENDIR);
        pw.u32(id).str(path);
        s.send(std::move(pw), id, [self](const Packet& pk) {
            self->open_done = true;
            try {
                self->handle = handle_of(pk.type, pk.body, self->path);
            } catch (const StatusError& e) {
                self->error = e;
                self->step();
                return;
            }
            self->opened = true;
            self->fill();
            self->step();
        }, wake, &cost);
    }

    void fill() {
        if (at_end || error) return;
        for (int i = 0; i < 2; ++i) issue();
    }

    void issue() {
        auto self = shared_from_this();
        uint32_t id = s.new_id();
        PacketWriter pw(FXP_READDIR);
        pw.u32(id).str(handle);
        ++in_flight;
        s.send(std::move(pw), id, [self](const Packet& pk) {
            self->on_names(pk);
            self->step();
        }, wake, &cost);
    }

    void on_names(const Packet& pk) {
        --in_flight;
        if (pk.type == FXP_NAME) {
            auto names = decode_names(pk.body);
            if (names.empty()) throw ProtocolError("sftp: empty NAME reply to READDIR");
            if (entries.size() + names.size() > MAX_DIR_ENTRIES)
                throw ProtocolError("sftp: directory listing too long: " + path);
            for (auto& n : names) entries.push_back(std::move(n));
            if (in_flight == 0) fill();
            return;
        }
        if (pk.type != FXP_STATUS) unexpected(pk, "NAME");
        Status st = decode_status(pk.body);
        if (st.code == FX_EOF)
            at_end = true;
        else if (!error)
            error.emplace(st.code == FX_OK ? FX_FAILURE : st.code, path, st.message);
    }

    // After each reply: once the listing is complete, the close goes out and
    // the listing ends.
    void step() {
        if (ended || !finished()) return;
        ended = true;
        if (opened) close_later(s, handle, path, &cost);
        count(s.stats.others, cost);
        if (!done) return;
        auto self = shared_from_this();
        s.async_lists.erase(this);
        s.async_ended();
        ListDone d = std::move(done);
        done = nullptr;
        if (error)
            d(std::make_exception_ptr(*error), {});
        else
            d(nullptr, std::move(entries));
    }
};

std::vector<NameEntry> SftpClient::list_dir(const std::string& path) {
    Impl& s = *impl_;
    check_path(path);
    auto op = std::make_shared<ListOp>(s, path);
    Waiter w;
    w.done = [&op] { return op->ended; };
    op->wake = &w;
    std::unique_lock lk(s.mu);
    s.check_usable();
    op->start();
    s.wait(lk, w, s.opts.io_timeout);
    lk.unlock();
    if (op->error) throw *op->error;
    return std::move(op->entries);
}

void SftpClient::start_list(std::string path, ListDone done) {
    Impl& s = *impl_;
    check_path(path);
    auto op = std::make_shared<ListOp>(s, std::move(path));
    op->done = std::move(done);
    std::lock_guard lk(s.mu);
    s.check_usable();
    s.async_lists.emplace(op.get(), op);
    op->start();
}

// One read: the OPEN; once the handle is in, the FSTAT and the first READ
// together, then the READs up to the size the server gave (a window of
// them); once every one was answered, the CLOSE, not waited for. Its
// requests' handlers hold it.
struct ReadOp : std::enable_shared_from_this<ReadOp> {
    static constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();

    ReadOp(SftpClient::Impl& s, std::string path, uint64_t offset, std::optional<uint64_t> size, uint64_t chunk,
           std::string head = {})
        : s(s), path(std::move(path)), offset(offset), chunk(chunk), base(head.size()), next(offset),
          result(std::move(head)) {
        if (size) end = *size > NONE - offset ? NONE : offset + *size;
        // What was asked for bounds what is kept in any case.
        requested_end = end;
    }

    SftpClient::Impl& s;
    const std::string path;
    const uint64_t offset;
    const uint64_t chunk;
    const uint64_t base;     // bytes of result before what is read
    Waiter* wake = nullptr;  // read_file's caller
    ReadDone done;           // start_read's callback
    Cost cost;

    bool open_done = false, opened = false, ended = false;
    std::string handle;
    std::optional<StatusError> error;
    // The requested end, then also the size of the open file once known.
    uint64_t end = NONE, requested_end = NONE;
    bool size_pending = false;
    uint64_t next;  // where the next READ starts
    uint64_t eof_at = NONE;
    size_t in_flight = 0;
    std::string result;

    bool finished() const { return open_done && (!opened || (!size_pending && in_flight == 0)); }

    // The first request (mu held).
    void start() {
        auto self = shared_from_this();
        uint32_t id = s.new_id();
        PacketWriter pw(FXP_OPEN);
        pw.u32(id).str(path).u32(FXF_READ).attrs(std::nullopt);
        s.send(std::move(pw), id, [self](const Packet& pk) {
            self->open_done = true;
            try {
                self->handle = handle_of(pk.type, pk.body, self->path);
            } catch (const StatusError& e) {
                self->error = e;
                self->step();
                return;
            }
            self->opened = true;
            if (self->next < self->end) self->ask_size();
            self->step();
        }, wake, &cost);
    }

    // The file's size, and the first read at once: a file that fits in one
    // read is read in this round trip.
    void ask_size() {
        auto self = shared_from_this();
        uint32_t sid = s.new_id();
        PacketWriter sw(FXP_FSTAT);
        sw.u32(sid).str(handle);
        size_pending = true;
        s.send(std::move(sw), sid, [self](const Packet& spk) {
            self->size_pending = false;
            if (spk.type == FXP_ATTRS) {
                Attrs a = decode_attrs(spk.body);
                if (a.has_size()) self->end = std::min(self->end, std::max(a.size, self->offset));
                // Kept whole, so grown once (within what was asked for).
                if (self->end != NONE && self->requested_end != NONE)
                    self->result.reserve(static_cast<size_t>(self->base + self->end - self->offset));
            } else if (spk.type != FXP_STATUS) {
                unexpected(spk, "ATTRS");
            }
            self->fill();
            self->step();
        }, wake, &cost);
        fill();
    }

    // Sends the READs that are due: up to the end while the size is known,
    // only the first one while it is asked for, a window at a time without.
    void fill() {
        while (!error && in_flight < READ_WINDOW && next < end && next < eof_at) {
            if (size_pending && next > offset) break;
            uint64_t len = std::min(chunk, end - next);
            issue(next, len);
            next += len;
        }
    }

    void issue(uint64_t off, uint64_t len) {
        auto self = shared_from_this();
        uint32_t id = s.new_id();
        PacketWriter pw(FXP_READ);
        pw.u32(id).str(handle).u64(off).u32(static_cast<uint32_t>(len));
        ++in_flight;
        s.send(std::move(pw), id, [self, off, len](const Packet& pk) {
            self->on_data(pk, off, len);
            self->step();
        }, wake, &cost);
    }

    void on_data(const Packet& pk, uint64_t off, uint64_t len) {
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
        uint64_t at = base + off - offset;
        if (result.size() < at + d.size()) result.resize(static_cast<size_t>(at + d.size()));
        std::memcpy(result.data() + at, d.data(), d.size());
        // A short reply is not the end: ask for the rest again (up to the
        // end, as far as it is known by now).
        uint64_t got_to = off + d.size();
        if (d.size() < len && got_to < end) issue(got_to, std::min(len - d.size(), end - got_to));
        fill();
    }

    // After each reply: once every request was answered, the close goes out
    // and the read ends.
    void step() {
        if (ended || !finished()) return;
        if (!error) {
            uint64_t stop = std::min(eof_at, end);
            if (stop != NONE) {
                uint64_t n = base + (stop > offset ? stop - offset : 0);
                if (result.size() > n) result.resize(static_cast<size_t>(n));
                // Only possible when a hole in what was read went unanswered:
                // the connection ends (and with it this read).
                if (result.size() < n) s.fail("incomplete read of " + path);
            }
        }
        ended = true;
        if (opened) close_later(s, handle, path, &cost);
        count(s.stats.reads, cost);
        if (!done) return;
        auto self = shared_from_this();
        s.async_reads.erase(this);
        s.async_ended();
        ReadDone d = std::move(done);
        done = nullptr;
        if (error)
            d(std::make_exception_ptr(*error), {});
        else
            d(nullptr, std::move(result));
    }
};

std::string SftpClient::read_file(const std::string& path, uint64_t offset, std::optional<uint64_t> size) {
    Impl& s = *impl_;
    check_path(path);
    auto op = std::make_shared<ReadOp>(s, path, offset, size, max_read_);
    Waiter w;
    w.done = [&op] { return op->ended; };
    op->wake = &w;
    std::unique_lock lk(s.mu);
    s.check_usable();
    op->start();
    s.wait(lk, w, s.opts.io_timeout);
    lk.unlock();
    if (op->error) throw *op->error;
    return std::move(op->result);
}

void SftpClient::start_read(std::string path, uint64_t offset, std::optional<uint64_t> size, ReadDone done,
                            std::string head) {
    Impl& s = *impl_;
    check_path(path);
    auto op = std::make_shared<ReadOp>(s, std::move(path), offset, size, max_read_, std::move(head));
    op->done = std::move(done);
    std::lock_guard lk(s.mu);
    s.check_usable();
    s.async_reads.emplace(op.get(), op);
    op->start();
}

void SftpClient::wait_until(const std::function<bool()>& until) {
    Impl& s = *impl_;
    std::unique_lock lk(s.mu);
    Waiter w;
    w.on_async = true;
    w.done = until;
    if (w.done()) return;
    s.check_usable();
    s.wait(lk, w, s.opts.io_timeout);
}

// One write: its MKDIRs and OPEN at once; once the handle is in, the WRITEs
// (a window of them) and the CLOSE right behind the last; once every one
// of those was answered OK, the rename. Its requests' handlers hold it.
struct WriteOp : std::enable_shared_from_this<WriteOp> {
    WriteOp(SftpClient::Impl& s, std::string path, uint32_t mode, WriteOptions options, size_t chunk)
        : s(s), path(std::move(path)), mode(mode), options(std::move(options)), chunk(chunk) {}

    SftpClient::Impl& s;
    const std::string path;
    const uint32_t mode;
    const WriteOptions options;
    const size_t chunk;
    std::string value;      // start_write's own bytes
    std::string_view data;  // what is written
    Waiter* wake = nullptr;  // write_file's caller
    WriteDone done;          // start_write's callback
    Cost cost;

    bool open_done = false, opened = false;
    std::string handle;
    size_t next = 0, in_flight = 0;
    bool close_sent = false, closed = false, rename_sent = false, renamed = false, ended = false;
    std::optional<OpenError> open_error;
    std::optional<StatusError> error, close_error, rename_error;

    // The rename is due once every write and the close were answered OK.
    bool rename_wanted() const { return options.rename_to && !error && !close_error; }
    bool finished() const {
        if (!open_done) return false;
        if (!opened) return true;
        if (!closed || in_flight > 0) return false;
        return !rename_wanted() || renamed;
    }
    std::exception_ptr outcome() const {
        if (open_error) return std::make_exception_ptr(*open_error);
        if (error) return std::make_exception_ptr(*error);
        if (close_error) return std::make_exception_ptr(*close_error);
        if (rename_error) return std::make_exception_ptr(*rename_error);
        return nullptr;
    }

    static Status status_of(const Packet& pk) {
        if (pk.type != FXP_STATUS) unexpected(pk, "STATUS");
        return decode_status(pk.body);
    }

    // The first requests (mu held).
    void start() {
        auto self = shared_from_this();
        for (const auto& d : options.make_dirs) {
            uint32_t id = s.new_id();
            PacketWriter pw(FXP_MKDIR);
            pw.u32(id).str(d).attrs(std::nullopt);
            // Whether it was made or was there already, the open tells.
            s.send(std::move(pw), id, [](const Packet& pk) { (void)status_of(pk); }, nullptr, nullptr);
            ++cost.requests;
        }
        uint32_t id = s.new_id();
        PacketWriter pw(FXP_OPEN);
        pw.u32(id).str(path).u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC).attrs(mode);
        s.send(std::move(pw), id, [self](const Packet& pk) {
            self->open_done = true;
            if (pk.type == FXP_HANDLE) {
                self->handle = decode_handle(pk.body);
                self->opened = true;
                self->fill();
            } else {
                if (pk.type != FXP_STATUS) unexpected(pk, "HANDLE");
                Status st = decode_status(pk.body);
                self->open_error.emplace(st.code == FX_OK ? FX_FAILURE : st.code, self->path, st.message);
            }
            self->step();
        }, wake, &cost);
    }

    // Sends the WRITEs that the window takes, and the CLOSE right behind the
    // last of them.
    void fill() {
        auto self = shared_from_this();
        while (!error && in_flight < WRITE_WINDOW && next < data.size()) {
            size_t len = std::min(chunk, data.size() - next);
            uint32_t id = s.new_id();
            PacketWriter pw(FXP_WRITE);
            pw.u32(id).str(handle).u64(next);
            ++in_flight;
            s.send(std::move(pw), id, [self](const Packet& pk) {
                --self->in_flight;
                Status ss = status_of(pk);
                if (ss.code != FX_OK && !self->error) self->error.emplace(ss.code, self->path, ss.message);
                self->fill();
                self->step();
            }, wake, &cost, data.substr(next, len), len);
            next += len;
        }
        if (close_sent || (next < data.size() && !error)) return;
        // After an error the writes in flight are let finish first: the
        // close must not overtake them on a server that reorders.
        if (error && in_flight > 0) return;
        uint32_t id = s.new_id();
        PacketWriter pw(FXP_CLOSE);
        pw.u32(id).str(handle);
        close_sent = true;
        s.send(std::move(pw), id, [self](const Packet& pk) {
            Status ss = status_of(pk);
            self->closed = true;
            if (ss.code != FX_OK) self->close_error.emplace(ss.code, self->path, ss.message);
            self->step();
        }, wake, &cost);
    }

    // After each reply: the rename once it is due, the end once all is done.
    void step() {
        if (opened && closed && in_flight == 0 && !rename_sent && rename_wanted()) {
            auto self = shared_from_this();
            uint32_t id = s.new_id();
            PacketWriter pw(FXP_EXTENDED);
            pw.u32(id).str("posix-rename@openssh.com").str(path).str(*options.rename_to);
            rename_sent = true;
            s.send(std::move(pw), id, [self](const Packet& pk) {
                Status ss = status_of(pk);
                self->renamed = true;
                if (ss.code != FX_OK) self->rename_error.emplace(ss.code, self->path, ss.message);
                self->step();
            }, wake, &cost);
        }
        if (finished()) end();
    }

    void end() {
        if (ended) return;
        ended = true;
        auto self = shared_from_this();
        count(s.stats.writes, cost);
        std::exception_ptr failure = outcome();
        if (failure && opened && options.remove_on_failure && !renamed) {
            uint32_t id = s.new_id();
            PacketWriter pw(FXP_REMOVE);
            pw.u32(id).str(path);
            s.send(std::move(pw), id, [](const Packet& pk) { (void)status_of(pk); }, nullptr, nullptr);
        }
        if (!done) return;
        s.async_bytes -= value.size();
        s.async_writes.erase(this);
        s.async_ended();
        done(failure, std::move(value));
    }
};

static void end_async_ops(SftpClient::Impl& s, const std::string& why) noexcept {
    auto ops = std::move(s.async_writes);
    s.async_writes.clear();
    s.async_bytes = 0;
    for (auto& [p, op] : ops) {
        if (op->ended) continue;
        op->ended = true;
        try {
            op->done(std::make_exception_ptr(BackendError(why)), std::move(op->value));
        } catch (...) {
            // The session is ending: a callback's own failure has nobody to go to.
        }
    }
    auto lists = std::move(s.async_lists);
    s.async_lists.clear();
    for (auto& [p, op] : lists) {
        if (op->ended || !op->done) continue;
        op->ended = true;
        try {
            ListDone d = std::move(op->done);
            op->done = nullptr;
            d(std::make_exception_ptr(BackendError(why)), {});
        } catch (...) {
            // The session is ending: a callback's own failure has nobody to go to.
        }
    }
    auto reads = std::move(s.async_reads);
    s.async_reads.clear();
    for (auto& [p, op] : reads) {
        if (op->ended || !op->done) continue;
        op->ended = true;
        try {
            ReadDone d = std::move(op->done);
            op->done = nullptr;
            d(std::make_exception_ptr(BackendError(why)), {});
        } catch (...) {
            // The session is ending: a callback's own failure has nobody to go to.
        }
    }
}

static void check_write_paths(const SftpClient& c, const std::string& path, const WriteOptions& options) {
    check_path(path);
    for (const auto& d : options.make_dirs) check_path(d);
    if (options.rename_to) {
        if (!c.has_extension("posix-rename@openssh.com")) throw BackendError(NO_POSIX_RENAME);
        check_path(*options.rename_to);
    }
}

void SftpClient::write_file(const std::string& path, std::string_view data, uint32_t mode,
                            const WriteOptions& options) {
    Impl& s = *impl_;
    check_write_paths(*this, path, options);
    auto op = std::make_shared<WriteOp>(s, path, mode, options, max_write_);
    op->data = data;
    Waiter w;
    w.done = [&op] { return op->ended; };
    op->wake = &w;
    std::unique_lock lk(s.mu);
    s.check_usable();
    op->start();
    s.wait(lk, w, s.opts.io_timeout);
    lk.unlock();
    if (std::exception_ptr failure = op->outcome()) std::rethrow_exception(failure);
}

void SftpClient::start_write(std::string path, std::string value, uint32_t mode, WriteOptions options,
                             WriteDone done) {
    Impl& s = *impl_;
    check_write_paths(*this, path, options);
    auto op = std::make_shared<WriteOp>(s, std::move(path), mode, std::move(options), max_write_);
    op->value = std::move(value);
    op->data = op->value;
    op->done = std::move(done);
    std::lock_guard lk(s.mu);
    s.check_usable();
    s.async_writes.emplace(op.get(), op);
    s.async_bytes += op->value.size();
    op->start();
}

void SftpClient::wait_writes(size_t count, size_t bytes) {
    Impl& s = *impl_;
    std::unique_lock lk(s.mu);
    Waiter w;
    w.on_async = true;
    w.done = [&] { return s.async_writes.size() <= count && s.async_bytes <= bytes; };
    if (w.done()) return;
    s.check_usable();
    s.wait(lk, w, s.opts.io_timeout);
}

void SftpClient::poll() {
    Impl& s = *impl_;
    std::unique_lock lk(s.mu);
    s.check_usable();
    // A caller that waits takes them anyway.
    if (s.pumping) return;
    s.take_replies();
}

}  // namespace vesk::store::sftp
