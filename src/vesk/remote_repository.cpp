#include "vesk/remote_repository.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "vesk/constants.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/userdirs.h"
#include "vesk/logger.h"
#include "vesk/storelocking.h"
#include "vesk/version.h"

namespace vesk {

using msgpack::Value;
using remote::ReceivedError;
using remote::Reply;

namespace {

auto remote_repository_logger = create_logger("vesk.remote");

constexpr std::string_view ASYNC_RESPONSES = "async_responses";

[[noreturn]] void bad_reply(std::string_view what) {
    throw remote::UnexpectedRPCDataFormatFromServer(std::string(what));
}

Value id_value(const ChunkId& id) { return Value::bin(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())); }

ChunkId id_from(const Value& v) {
    if (!v.is_bin() || v.as_bin().size() != 32) bad_reply("an object id that is not 32 bytes");
    ChunkId id{};
    std::memcpy(id.data(), v.as_bin().data(), 32);
    return id;
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

std::string format_float_arg(double d) {
    if (d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
    return FmtArg(d).str();
}

void set_nonblocking(int fd) {
    if (fd < 0) return;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string value_text(const Value& v) {
    switch (v.type()) {
        case Value::Type::Nil: return "None";
        case Value::Type::Bool: return bool_text(v.as_bool());
        case Value::Type::Int: return std::to_string(v.as_int());
        case Value::Type::UInt: return std::to_string(v.as_uint());
        case Value::Type::Str: return v.as_str();
        default: return "<" + std::string(v.type_name()) + ">";
    }
}

const Value& result_map_field(const Value& result, std::string_view key) {
    const Value* v = result.is_map() ? result.find(key) : nullptr;
    if (!v) bad_reply("a reply without \"" + std::string(key) + "\"");
    return *v;
}

}  // namespace

// ---------------------------------------------------------------- rate limit

SleepingBandwidthLimiter::SleepingBandwidthLimiter(uint64_t limit) {
    if (limit) {
        ratelimit_ = static_cast<uint64_t>(static_cast<double>(limit) * RATELIMIT_PERIOD);
        if (ratelimit_ == 0) ratelimit_ = 1;
        quota_ = ratelimit_;
        last_ = current_clock().monotonic();
    }
}

size_t SleepingBandwidthLimiter::write(int fd, std::string_view data) {
    if (ratelimit_) {
        Clock& clock = current_clock();
        double now = clock.monotonic();
        if (now - last_ >= RATELIMIT_PERIOD) {
            quota_ = std::min(quota_ + ratelimit_, 2 * ratelimit_);
            last_ = now;
        }
        if (quota_ == 0) {
            double wait = last_ + RATELIMIT_PERIOD - now;
            if (wait > 0) clock.sleep(wait, check_signals);
            quota_ += ratelimit_;
            last_ = clock.monotonic();
        }
        if (data.size() > quota_) data = data.substr(0, quota_);
    }
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        if (errno == EPIPE || errno == ECONNRESET) throw remote::ConnectionBrokenWithHint("Broken Pipe");
        throw_os_error("<server>");
    }
    if (ratelimit_) quota_ -= static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
}

// ---------------------------------------------------------------- command lines

std::vector<std::string> ssh_cmd(const Location& location, const RemoteOptions& options) {
    std::string rsh = "ssh";
    if (options.rsh) {
        rsh = *options.rsh;
    } else if (const char* env = std::getenv("VESK_RSH")) {
        rsh = env;
    }
    std::vector<std::string> argv = shell_split(rsh);
    if (argv.empty()) throw Error("The --rsh command line is empty.");
    if (location.port) {
        argv.emplace_back("-p");
        argv.push_back(std::to_string(*location.port));
    }
    std::string host = location.host().value_or("");
    argv.push_back(location.user ? *location.user + "@" + host : host);
    return argv;
}

std::vector<std::string> vesk_cmd(const RemoteOptions& options) {
    std::vector<std::string> opts;
    int level = get_logger("").effective_level();
    if (level <= loglevel::DEBUG) {
        opts.emplace_back("--debug");
    } else if (level <= loglevel::INFO) {
        opts.emplace_back("--info");
    } else if (level <= loglevel::WARNING) {
    } else if (level <= loglevel::ERROR) {
        opts.emplace_back("--error");
    } else {
        opts.emplace_back("--critical");
    }
    for (std::string topic : options.debug_topics) {
        if (topic.find('.') == std::string::npos) topic = "vesk.debug." + topic;
        if (topic.find("repository") != std::string::npos) opts.push_back("--debug-topic=" + topic);
    }
    std::string program = "vesk";
    if (options.remote_path) {
        program = *options.remote_path;
    } else if (const char* env = std::getenv("VESK_REMOTE_PATH")) {
        program = env;
    }
    std::vector<std::string> argv{replace_placeholders(program), "serve"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    return argv;
}

// ---------------------------------------------------------------- RPCError

RemoteRepository::RPCError::RPCError(ReceivedError reply) : reply_(std::move(reply)) {}

// ---------------------------------------------------------------- construction

RemoteRepository::RemoteRepository(const Location& location, bool create, bool exclusive, double lock_wait, bool lock,
                                   RemoteOptions options)
    : location_(location),
      options_(std::move(options)),
      do_create_(create),
      exclusive_(exclusive),
      do_lock_(lock),
      lock_wait_(lock_wait),
      ratelimit_(static_cast<uint64_t>(std::max<int64_t>(0, options_.upload_ratelimit.value_or(0))) * 1024),
      upload_buffer_size_limit_(static_cast<size_t>(std::max<int64_t>(0, options_.upload_buffer.value_or(0))) * 1024 *
                                1024),
      unpacker_(msgpack::get_limited_unpacker("client")) {}

RemoteRepository::RemoteRepository(const Location& location, Channel channel, bool create, bool exclusive,
                                   double lock_wait, bool lock, RemoteOptions options)
    : RemoteRepository(location, create, exclusive, lock_wait, lock, std::move(options)) {
    test_channel_ = true;
    read_fd_ = channel.read_fd;
    write_fd_ = channel.write_fd;
    stderr_fd_ = channel.stderr_fd;
    is_socket_ = read_fd_ == write_fd_;
}

RemoteRepository::~RemoteRepository() {
    if (channel_open_) {
        try {
            close();
        } catch (...) {
        }
        try {
            remote_repository_logger.error("internal error: %s was not closed by its holder", repr());
        } catch (...) {
        }
    }
    close_channel();
    if (!responses_.empty()) {
        try {
            remote_repository_logger.debug("still %d cached responses left in RemoteRepository", responses_.size());
        } catch (...) {
        }
    }
}

std::string RemoteRepository::repr() const { return "<RemoteRepository " + location_.canonical_path() + ">"; }

void RemoteRepository::enter() { connect(); }

void RemoteRepository::create() {
    do_create_ = true;
    connect();
}

void RemoteRepository::open(bool exclusive, double lock_wait, bool lock) {
    if (connected_) return;
    exclusive_ = exclusive;
    lock_wait_ = lock_wait;
    do_lock_ = lock;
    connect();
}

void RemoteRepository::connect() {
    if (connected_) return;
    if (test_channel_ && read_fd_ < 0) throw Error("The connection to the server is closed.");
    try {
        if (!test_channel_) {
            std::string proto = location_.proto.value_or("file");
            if (proto == "ssh") {
                start_ssh();
            } else if (proto == "socket") {
                connect_socket();
            } else {
                throw Error("Unsupported protocol " + proto);
            }
        }
        channel_open_ = true;
        set_nonblocking(read_fd_);
        set_nonblocking(write_fd_);
        set_nonblocking(stderr_fd_);
        negotiate();

        version_gate("open", "1.0.0", {{"v1_or_v2=False", "2.0.0b9", false, false}});
        Call c;
        c.args = {{Value::str("path"), Value::str(location_.path)},
                  {Value::str("create"), Value(do_create_)},
                  {Value::str("lock_wait"), Value(lock_wait_)},
                  {Value::str("lock"), Value(do_lock_)},
                  {Value::str("exclusive"), Value(exclusive_)},
                  {Value::str("v1_or_v2"), Value(false)}};
        Value r = call("open", std::move(c));
        if (!r.is_bin() || r.as_bin().size() != 32) bad_reply("a repository id that is not 32 bytes");
        id_ = r.as_bin();
        RepositoryInfo i = info();
        version_ = i.version;
        connected_ = true;
    } catch (...) {
        shutdown_time_ = current_clock().monotonic() + SHUTDOWN_GRACE;
        try {
            close();
        } catch (...) {
            // The connection is usually gone by now; the first failure tells why.
        }
        close_channel();
        throw;
    }
}

void RemoteRepository::start_ssh() {
    std::vector<std::string> argv = ssh_cmd(location_, options_);
    for (std::string& w : vesk_cmd(options_)) argv.push_back(std::move(w));
    remote_repository_logger.debug("SSH command line: %s", join_cmd(argv));
    ChildOptions o;
    o.stdin_stream = ChildStdio::pipe();
    o.stdout_stream = ChildStdio::pipe();
    o.stderr_stream = ChildStdio::pipe();
    o.env = prepare_subprocess_env(true);
    // Ctrl-C in the terminal reaches us; the connection lives until we close it.
    o.ignore_sigint = true;
    child_ = ChildProcess::spawn(argv, o);
    read_fd_ = child_->stdout_fd();
    write_fd_ = child_->stdin_fd();
    stderr_fd_ = child_->stderr_fd();
    is_socket_ = false;
}

void RemoteRepository::connect_socket() {
    std::string path = options_.socket_path.value_or(get_socket_filename());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) throw Error("The socket path is too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_os_error();
    if (eintr_retry([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) != 0) {
        int err = errno;
        ::close(fd);
        if (err == ENOENT) throw Error("The socket file " + path + " does not exist.");
        if (err == ECONNREFUSED) throw Error("There is no vesk serve running for the socket file " + path + ".");
        throw_os_error(err, path);
    }
    read_fd_ = write_fd_ = fd;
    is_socket_ = true;
}

void RemoteRepository::negotiate() {
    Call c;
    c.args = {{Value::str("client_data"),
               Value::dict({{"client_version", remote::version_to_value(parse_version(VERSION))}})}};
    Value r;
    try {
        r = call("negotiate", std::move(c));
    } catch (const remote::ConnectionClosedWithHint&) {
        throw;
    } catch (const remote::ConnectionClosed&) {
        throw remote::ConnectionClosedWithHint("Is vesk working on the server?");
    }
    const Value* v = r.is_map() ? r.find("server_version") : nullptr;
    if (!v) throw Error("Server insisted on using unsupported protocol version " + value_text(r));
    try {
        server_version_ = remote::version_from_value(*v);
    } catch (const msgpack::UnpackException&) {
        throw Error("Server insisted on using unsupported protocol version " + value_text(*v));
    }
}

// ---------------------------------------------------------------- closing

void RemoteRepository::close() {
    if (!channel_open_) return;
    if (std::uncaught_exceptions() > 0 && !shutdown_time_)
        shutdown_time_ = current_clock().monotonic() + SHUTDOWN_GRACE;
    std::exception_ptr failure;
    try {
        call("close", Call{});
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        remote_repository_logger.debug("RemoteRepository: %s bytes sent, %s bytes received, %d messages sent",
                     format_file_size(static_cast<double>(tx_bytes_)), format_file_size(static_cast<double>(rx_bytes_)),
                     msgid_);
    } catch (...) {
    }
    close_channel();
    connected_ = false;
    if (failure) std::rethrow_exception(failure);
}

void RemoteRepository::close_channel() noexcept {
    channel_open_ = false;
    connected_ = false;
    if (child_) {
        child_->close_stdin();
        child_->close_stdout();
        // ssh ends once its input is closed; one that does not is ended.
        double until = current_clock().monotonic() + 10;
        while (!child_->poll()) {
            if (child_->stderr_fd() >= 0) {
                char buf[4096];
                ssize_t n = ::read(child_->stderr_fd(), buf, sizeof buf);
                if (n > 0) {
                    try {
                        stderr_received_.append(buf, static_cast<size_t>(n));
                    } catch (...) {
                    }
                }
            }
            if (current_clock().monotonic() > until) {
                child_->kill();
                break;
            }
            ::usleep(5000);
        }
        child_->wait_uninterruptible();
        child_->close_stderr();
        child_.reset();
    } else if (read_fd_ >= 0) {
        if (is_socket_) {
            ::shutdown(read_fd_, SHUT_RDWR);  // ENOTCONN: already gone, fine
            ::close(read_fd_);
        } else {
            ::close(read_fd_);
            if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
            if (stderr_fd_ >= 0) ::close(stderr_fd_);
        }
    }
    read_fd_ = write_fd_ = stderr_fd_ = -1;
}

// ---------------------------------------------------------------- the version gate

void RemoteRepository::version_gate(
    std::string_view op, std::string_view since,
    std::initializer_list<std::tuple<std::string_view, std::string_view, bool, bool>> params) {
    // params: (name and value as "name=value", since, value is the earlier fixed behaviour, droppable)
    if (server_version_ < parse_version(since)) throw RPCServerOutdated(std::string(op), std::string(since));
    for (const auto& [name_value, param_since, previously, dontcare] : params) {
        if (server_version_ >= parse_version(param_since)) continue;
        if (previously || dontcare) continue;
        throw RPCServerOutdated(std::string(op) + " " + std::string(name_value), std::string(param_since));
    }
}

// ---------------------------------------------------------------- errors

void RemoteRepository::handle_error(ReceivedError&& e) {
    const std::string& cls = e.exception_class;
    auto arg = [&](size_t i) -> FmtArg {
        return i < e.exception_args.size() ? remote::value_to_fmtarg(e.exception_args[i]) : FmtArg(std::string());
    };
    const std::string& where = location_.processed;
    if (cls == "Error") throw Error(arg(0));
    if (cls == "ErrorWithTraceback") throw ErrorWithTraceback(arg(0));
    if (cls == "InvalidRepository") throw Repository::InvalidRepository(where);
    if (cls == "DoesNotExist") throw Repository::DoesNotExist(where);
    if (cls == "AlreadyExists") throw Repository::AlreadyExists(where);
    if (cls == "CheckNeeded") throw Repository::CheckNeeded(where);
    if (cls == "IntegrityError") throw IntegrityError(arg(0));
    if (cls == "PathNotAllowed") throw remote::PathNotAllowed(arg(0));
    if (cls == "PathPermissionDenied") throw Repository::PathPermissionDenied(arg(0));
    if (cls == "PathAlreadyExists") throw Repository::PathAlreadyExists(arg(0));
    if (cls == "ParentPathDoesNotExist") throw Repository::ParentPathDoesNotExist(arg(0));
    if (cls == "ObjectNotFound") throw Repository::ObjectNotFound(arg(0), FmtArg(where));
    if (cls == "InvalidRPCMethod") throw remote::InvalidRPCMethod(arg(0));
    // The lock errors come back as the store lock's classes: same names,
    // texts and exit codes as the server's.
    if (cls == "LockTimeout") throw storelocking::LockTimeout(arg(0));
    if (cls == "LockFailed") throw storelocking::LockFailed(arg(0), arg(1));
    if (cls == "NotLocked") throw storelocking::NotLocked(arg(0));
    if (cls == "NotMyLock") throw storelocking::NotMyLock(arg(0));
    if (cls == "NoManifestError") throw NoManifestError();
    if (cls == "InsufficientFreeSpaceError") throw Repository::InsufficientFreeSpaceError(arg(0), arg(1));
    if (cls == "InvalidRepositoryConfig") throw Repository::InvalidRepositoryConfig(where, arg(1));
    throw RPCError(std::move(e));
}

// ---------------------------------------------------------------- the channel

void RemoteRepository::send_buffer() {
    if (to_send_.empty() || write_fd_ < 0) return;
    std::string_view chunk = to_send_.peek_front();
    size_t n = ratelimit_.write(write_fd_, chunk);
    tx_bytes_ += n;
    if (n) to_send_.pop_front(n);
}

void RemoteRepository::queue_request(uint64_t msgid, std::string_view cmd, const Call& c) {
    packer_.clear();
    remote::pack_request_head(packer_, msgid, cmd, c.args.size() + (c.has_bin ? 1 : 0));
    for (const auto& [k, v] : c.args) packer_.pack(k).pack(v);
    if (c.has_bin) {
        packer_.pack_str(c.bin_key).pack_bin_header(c.bin_value.size());
        // The bytes go into the send queue straight from the caller's buffer.
        to_send_.push_back(packer_.buffer());
        to_send_.push_back(c.bin_value);
        return;
    }
    to_send_.push_back(packer_.buffer());
}

void RemoteRepository::pump(bool want_write) {
    if (read_fd_ < 0) throw remote::ConnectionClosed();
    struct pollfd fds[3] {};
    size_t n = 0;
    fds[n].fd = read_fd_;
    fds[n].events = static_cast<short>(POLLIN | POLLPRI | (is_socket_ && want_write ? POLLOUT : 0));
    size_t reply_i = n++;
    size_t write_i = is_socket_ ? reply_i : SIZE_MAX;
    size_t err_i = SIZE_MAX;
    if (stderr_fd_ >= 0) {
        fds[n].fd = stderr_fd_;
        fds[n].events = POLLIN | POLLPRI;
        err_i = n++;
    }
    if (!is_socket_ && want_write && write_fd_ >= 0) {
        fds[n].fd = write_fd_;
        fds[n].events = POLLOUT;
        write_i = n++;
    }
    if (wait_ready(fds, n, 1000) <= 0) return;
    for (size_t i = 0; i < n; ++i)
        if (fds[i].revents & (POLLNVAL | POLLPRI)) throw Error("FD exception occurred");
    if (fds[reply_i].revents & (POLLIN | POLLHUP | POLLERR)) read_replies();
    if (err_i != SIZE_MAX && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) read_stderr(false);
    if (want_write && write_i != SIZE_MAX && read_fd_ >= 0 && (fds[write_i].revents & (POLLOUT | POLLERR)))
        writable_ = true;
}

void RemoteRepository::read_replies() {
    if (read_buf_.size() != BUFSIZE) read_buf_.assign(BUFSIZE, '\0');
    ssize_t n = ::read(read_fd_, read_buf_.data(), read_buf_.size());
    if (n < 0) {
        if (errno == EINTR) {
            check_signals();
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == ECONNRESET) reply_stream_ended();
        throw_os_error("<server>");
    }
    if (n == 0) reply_stream_ended();
    rx_bytes_ += static_cast<uint64_t>(n);
    std::string_view data(read_buf_.data(), static_cast<size_t>(n));
    auto unexpected = [&] { return remote::UnexpectedRPCDataFormatFromServer(remote::format_unexpected_data(data)); };
    try {
        unpacker_.feed(data);
    } catch (const msgpack::BufferFull&) {
        throw unexpected();
    }
    for (;;) {
        std::optional<remote::ServerMessage> m;
        try {
            std::optional<Value> v = unpacker_.next();
            if (!v) break;
            m = remote::decode_server_message(std::move(*v));
        } catch (const msgpack::UnpackException&) {
            throw unexpected();
        }
        if (!m) throw unexpected();
        if (auto* push = std::get_if<remote::LogPush>(&*m)) {
            const ServeLogRecord& r = push->record;
            Logger& target = get_logger(r.name);
            if (!target.is_enabled_for(r.level)) continue;
            LogRecord rec;
            rec.name = r.name;
            rec.level = r.level;
            rec.created = current_clock().wall();
            rec.msg = r.msg;
            rec.args = r.args;
            rec.pathname = r.pathname;
            rec.lineno = r.lineno;
            rec.func = r.func;
            target.handle(rec);
            continue;
        }
        uint64_t msgid = 0;
        bool is_error = false, null_result = false;
        if (auto* rep = std::get_if<Reply>(&*m)) {
            msgid = rep->msgid;
            null_result = rep->result.is_nil();
        } else {
            msgid = std::get<ReceivedError>(*m).msgid;
            is_error = true;
        }
        std::variant<Reply, ReceivedError> outcome;
        if (is_error) {
            outcome = std::move(std::get<ReceivedError>(*m));
        } else {
            outcome = std::move(std::get<Reply>(*m));
        }
        if (discard_responses_.erase(msgid)) continue;
        if (ignore_responses_.erase(msgid)) {
            if (is_error || !null_result) async_responses_.emplace_back(msgid, std::move(outcome));
            continue;
        }
        responses_[msgid] = std::move(outcome);
    }
}

void RemoteRepository::log_stderr_line(std::string_view line) {
    size_t b = line.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return;
    size_t e = line.find_last_not_of(" \t\r\n\f\v");
    create_logger("").warning("stderr: %s", std::string(line.substr(b, e - b + 1)));
}

void RemoteRepository::read_stderr(bool final_read) {
    char buf[STDERR_READ];
    ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n < 0) {
        if (errno == EINTR && !final_read) check_signals();
        return;
    }
    if (n == 0) {
        // The remote side is going: what is left is its last line. The
        // reply stream's end (or the reply to close) follows.
        log_stderr_line(stderr_received_);
        stderr_received_.clear();
        if (child_) {
            child_->close_stderr();
        } else {
            ::close(stderr_fd_);
        }
        stderr_fd_ = -1;
        return;
    }
    rx_bytes_ += static_cast<uint64_t>(n);
    stderr_received_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t i = 0; i < stderr_received_.size(); ++i) {
        char c = stderr_received_[i];
        if (c != '\n' && c != '\r') continue;
        log_stderr_line(std::string_view(stderr_received_).substr(start, i - start));
        if (c == '\r' && i + 1 < stderr_received_.size() && stderr_received_[i + 1] == '\n') ++i;
        start = i + 1;
    }
    stderr_received_.erase(0, start);
}

void RemoteRepository::reply_stream_ended() {
    // The remote's last words (a missing program, a refused login) are on
    // its error stream: show them before saying that the connection ended.
    double until = current_clock().monotonic() + 2;
    while (stderr_fd_ >= 0 && current_clock().monotonic() < until) {
        if (!wait_readable(stderr_fd_, 200)) continue;
        read_stderr(true);
    }
    if (!stderr_received_.empty()) {
        log_stderr_line(stderr_received_);
        stderr_received_.clear();
    }
    throw remote::ConnectionClosed();
}

// ---------------------------------------------------------------- the engine

RemoteRepository::CallSeq::CallSeq(RemoteRepository& repo, std::string cmd, std::deque<Call> calls, bool wait,
                                   bool is_preloaded, bool async_wait)
    : repo_(repo),
      cmd_(std::move(cmd)),
      calls_(std::move(calls)),
      wait_(wait),
      is_preloaded_(is_preloaded),
      async_wait_(async_wait),
      maximum_to_send_(wait ? 0 : repo.upload_buffer_size_limit_) {
    if (is_preloaded_ && cmd_ != "get") throw ProgrammingError("is_preloaded is only allowed with get");
}

RemoteRepository::CallSeq::~CallSeq() { abandon(); }

void RemoteRepository::CallSeq::abandon() noexcept {
    // Nobody collects these any more: their replies are dropped when they
    // come, and those already here go now.
    try {
        for (uint64_t id : waiting_for_) {
            if (repo_.responses_.erase(id)) continue;
            repo_.discard_responses_.insert(id);
        }
    } catch (...) {
    }
    waiting_for_.clear();
    done_ = true;
}

std::optional<Value> RemoteRepository::CallSeq::next() {
    if (done_) return std::nullopt;
    RemoteRepository& r = repo_;
    if (!started_) {
        started_ = true;
        if (calls_.empty() && cmd_ != ASYNC_RESPONSES) {
            done_ = true;
            return std::nullopt;
        }
        if (r.read_fd_ < 0) throw remote::ConnectionClosed();
    }
    try {
        r.send_buffer();
        while (wait_ || !calls_.empty()) {
            if (remote_repository_logger.is_enabled_for(loglevel::DEBUG))
                remote_repository_logger.debug("call_many: calls: %d waiting_for: %d responses: %d", calls_.size(), waiting_for_.size(),
                             r.responses_.size());
            if (r.shutdown_time_ && current_clock().monotonic() > *r.shutdown_time_) {
                remote_repository_logger.debug("shutdown_time reached, shutting down with %d waiting_for and %d async_responses.",
                             waiting_for_.size(), r.async_responses_.size());
                abandon();
                return std::nullopt;
            }
            if (!waiting_for_.empty()) {
                auto it = r.responses_.find(waiting_for_.front());
                if (it != r.responses_.end()) {
                    auto outcome = std::move(it->second);
                    r.responses_.erase(it);
                    waiting_for_.pop_front();
                    if (auto* e = std::get_if<ReceivedError>(&outcome)) {
                        abandon();
                        r.handle_error(std::move(*e));
                    }
                    if (waiting_for_.empty() && calls_.empty()) done_ = true;
                    return std::move(std::get<Reply>(outcome).result);
                }
            }
            if (cmd_ == ASYNC_RESPONSES) {
                if (!r.async_responses_.empty()) {
                    auto outcome = std::move(r.async_responses_.back().second);
                    r.async_responses_.pop_back();
                    if (auto* e = std::get_if<ReceivedError>(&outcome)) {
                        done_ = true;
                        r.handle_error(std::move(*e));
                    }
                    return std::move(std::get<Reply>(outcome).result);
                }
                if (!async_wait_ || r.ignore_responses_.empty()) {
                    done_ = true;
                    return std::nullopt;
                }
            }
            bool want_write = !r.to_send_.empty() ||
                              ((!calls_.empty() || !r.preload_ids_.empty()) && waiting_for_.size() < MAX_INFLIGHT);
            r.writable_ = false;
            r.pump(want_write);
            if (!r.writable_) continue;
            bool progress = true;
            while (progress && r.to_send_.size() <= maximum_to_send_ && (!calls_.empty() || !r.preload_ids_.empty()) &&
                   waiting_for_.size() < MAX_INFLIGHT) {
                progress = false;
                if (!calls_.empty()) {
                    Call& c = calls_.front();
                    auto pre = c.id ? r.chunkid_to_msgids_.find(*c.id) : r.chunkid_to_msgids_.end();
                    if (cmd_ == "get" && pre != r.chunkid_to_msgids_.end()) {
                        waiting_for_.push_back(pre->second.front());
                        pre->second.pop_front();
                        if (pre->second.empty()) r.chunkid_to_msgids_.erase(pre);
                        calls_.pop_front();
                        progress = true;
                    } else if (!is_preloaded_) {
                        waiting_for_.push_back(++r.msgid_);
                        r.queue_request(r.msgid_, cmd_, c);
                        calls_.pop_front();
                        progress = true;
                    } else if (c.id && !r.preload_pending_.count(*c.id)) {
                        // Never announced: asked now, as a preload would have asked it.
                        Call p;
                        p.args = {{Value::str("id"), id_value(*c.id)}, {Value::str("raise_missing"), Value(false)}};
                        waiting_for_.push_back(++r.msgid_);
                        r.queue_request(r.msgid_, "get", p);
                        calls_.pop_front();
                        progress = true;
                    }
                }
                if (r.to_send_.empty() && !r.preload_ids_.empty()) {
                    ChunkId id = r.preload_ids_.front();
                    r.preload_ids_.pop_front();
                    auto pc = r.preload_pending_.find(id);
                    if (pc != r.preload_pending_.end() && --pc->second == 0) r.preload_pending_.erase(pc);
                    r.chunkid_to_msgids_[id].push_back(++r.msgid_);
                    Call p;
                    p.args = {{Value::str("id"), id_value(id)}, {Value::str("raise_missing"), Value(false)}};
                    r.queue_request(r.msgid_, "get", p);
                    progress = true;
                }
            }
            r.send_buffer();
        }
        for (uint64_t id : waiting_for_) r.ignore_responses_.insert(id);
        waiting_for_.clear();
        done_ = true;
        return std::nullopt;
    } catch (...) {
        abandon();
        throw;
    }
}

std::unique_ptr<RemoteRepository::CallSeq> RemoteRepository::call_many(std::string cmd, std::deque<Call> calls,
                                                                       bool wait, bool is_preloaded, bool async_wait) {
    return std::make_unique<CallSeq>(*this, std::move(cmd), std::move(calls), wait, is_preloaded, async_wait);
}

Value RemoteRepository::call(std::string cmd, Call c, bool wait) {
    std::deque<Call> calls;
    calls.push_back(std::move(c));
    auto seq = call_many(std::move(cmd), std::move(calls), wait);
    std::optional<Value> v = seq->next();
    return v ? std::move(*v) : Value();
}

// ---------------------------------------------------------------- operations

namespace {

RemoteRepository::Call args_call(std::initializer_list<std::pair<std::string_view, Value>> args) {
    RemoteRepository::Call c;
    for (const auto& [k, v] : args) c.args.emplace_back(Value::str(k), v);
    return c;
}

class RemoteObjectSeq : public ObjectSeq {
public:
    RemoteObjectSeq(std::unique_ptr<RemoteRepository::CallSeq> seq, std::vector<ChunkId> ids)
        : seq_(std::move(seq)), ids_(std::move(ids)) {}
    std::optional<FetchedObject> next() override {
        if (pos_ >= ids_.size()) return std::nullopt;
        std::optional<Value> v = seq_->next();
        if (!v) return std::nullopt;
        FetchedObject f;
        f.id = ids_[pos_++];
        if (!v->is_nil()) {
            if (!v->is_bytes_or_str()) bad_reply("an object that is not a byte string");
            f.data = v->take_bytes();
        }
        return f;
    }

private:
    std::unique_ptr<RemoteRepository::CallSeq> seq_;
    std::vector<ChunkId> ids_;
    size_t pos_ = 0;
};

std::string bytes_result(const Value& v) {
    if (!v.is_bytes_or_str()) bad_reply("a reply that is not a byte string");
    return v.as_bytes();
}

}  // namespace

void RemoteRepository::destroy() {
    version_gate("destroy", "1.0.0");
    call("destroy", Call{});
    close();
}

RepositoryInfo RemoteRepository::info() {
    version_gate("info", "2.0.0a3");
    Value r = call("info", Call{});
    RepositoryInfo i;
    try {
        const Value& id = result_map_field(r, "id");
        i.id = id.as_bytes();
        int64_t v = result_map_field(r, "version").as_int();
        if (v < 0 || v > 1000) bad_reply("a repository version out of range");
        i.version = static_cast<int>(v);
    } catch (const msgpack::UnpackException&) {
        bad_reply("an info reply of the wrong form");
    }
    return i;
}

bool RemoteRepository::check(bool repair, double max_duration) {
    std::string md = format_float_arg(max_duration);
    version_gate("check", "1.0.0", {{"max_duration=" + md, "1.2.0a4", max_duration == 0, false}});
    Value r = call("check", args_call({{"repair", Value(repair)}, {"max_duration", Value(max_duration)}}));
    if (!r.is_bool()) bad_reply("a check result that is not a boolean");
    return r.as_bool();
}

std::vector<ObjectListEntry> RemoteRepository::list(std::optional<size_t> limit, const std::optional<ChunkId>& marker) {
    version_gate("list", "1.0.0");
    Value r = call("list", args_call({{"limit", limit ? Value(static_cast<unsigned long long>(*limit)) : Value()},
                                      {"marker", marker ? id_value(*marker) : Value()}}));
    if (!r.is_array()) bad_reply("a listing that is not an array");
    std::vector<ObjectListEntry> out;
    out.reserve(r.as_array().size());
    try {
        for (const Value& e : r.as_array()) {
            if (!e.is_array() || e.as_array().size() != 2) bad_reply("a listing entry that is not an [id, size] pair");
            out.push_back({id_from(e.as_array()[0]), e.as_array()[1].as_uint()});
        }
    } catch (const msgpack::UnpackException&) {
        bad_reply("a listing entry of the wrong form");
    }
    return out;
}

std::optional<std::string> RemoteRepository::get(const ChunkId& id, GetOptions options) {
    auto seq = get_many({id}, {options.read_data, false, options.raise_missing});
    std::optional<FetchedObject> f = seq->next();
    if (!f) return std::nullopt;
    return std::move(f->data);
}

std::unique_ptr<ObjectSeq> RemoteRepository::get_many(std::vector<ChunkId> ids, GetManyOptions options) {
    std::deque<Call> calls;
    for (const ChunkId& id : ids) {
        Call c = args_call({{"id", id_value(id)},
                            {"read_data", Value(options.read_data)},
                            {"raise_missing", Value(options.raise_missing)}});
        c.id = id;
        calls.push_back(std::move(c));
    }
    return std::make_unique<RemoteObjectSeq>(call_many("get", std::move(calls), true, options.is_preloaded),
                                             std::move(ids));
}

void RemoteRepository::put(const ChunkId& id, std::string_view data, bool wait) {
    version_gate("put", "1.0.0");
    Call c = args_call({{"id", id_value(id)}});
    c.has_bin = true;
    c.bin_key = "data";
    c.bin_value = data;
    call("put", std::move(c), wait);
}

void RemoteRepository::delete_(const ChunkId& id, bool wait) {
    version_gate("delete", "1.0.0");
    call("delete", args_call({{"id", id_value(id)}}), wait);
}

bool RemoteRepository::async_response(bool wait) {
    if (!channel_open_) return false;
    auto seq = call_many(std::string(ASYNC_RESPONSES), {}, true, false, wait);
    return seq->next().has_value();
}

void RemoteRepository::preload(const std::vector<ChunkId>& ids) {
    for (const ChunkId& id : ids) {
        preload_ids_.push_back(id);
        ++preload_pending_[id];
    }
}

void RemoteRepository::break_lock() {
    version_gate("break_lock", "1.0.0");
    call("break_lock", Call{});
}

void RemoteRepository::migrate_lock(const storelocking::OwnerId&, const storelocking::OwnerId&) {}

std::string RemoteRepository::get_manifest() {
    version_gate("get_manifest", "2.0.0b8");
    return bytes_result(call("get_manifest", Call{}));
}

void RemoteRepository::put_manifest(std::string_view data) {
    version_gate("put_manifest", "2.0.0b8");
    Call c;
    c.has_bin = true;
    c.bin_key = "data";
    c.bin_value = data;
    call("put_manifest", std::move(c));
}

void RemoteRepository::save_key(std::string_view keydata) {
    version_gate("save_key", "1.0.0");
    Call c;
    c.has_bin = true;
    c.bin_key = "keydata";
    c.bin_value = keydata;
    call("save_key", std::move(c));
}

std::string RemoteRepository::load_key() {
    version_gate("load_key", "1.0.0");
    return bytes_result(call("load_key", Call{}));
}

std::vector<store::ItemInfo> RemoteRepository::store_list(const std::string& name, bool deleted) {
    version_gate("store_list", "2.0.0b8", {{"deleted=" + bool_text(deleted), "2.0.0b14", !deleted, false}});
    Value r = call("store_list", args_call({{"name", Value::str(name)}, {"deleted", Value(deleted)}}));
    if (!r.is_array()) bad_reply("a store listing that is not an array");
    std::vector<store::ItemInfo> out;
    out.reserve(r.as_array().size());
    try {
        for (const Value& e : r.as_array()) {
            if (!e.is_array() || e.as_array().size() != 4) bad_reply("a store listing entry of the wrong form");
            const msgpack::Array& a = e.as_array();
            store::ItemInfo info;
            info.name = a[0].as_bytes();
            info.exists = a[1].as_bool();
            info.size = a[2].as_int();
            info.directory = a[3].as_bool();
            out.push_back(std::move(info));
        }
    } catch (const msgpack::UnpackException&) {
        bad_reply("a store listing entry of the wrong form");
    }
    return out;
}

std::string RemoteRepository::store_load(const std::string& name) {
    version_gate("store_load", "2.0.0b8");
    return bytes_result(call("store_load", args_call({{"name", Value::str(name)}})));
}

void RemoteRepository::store_store(const std::string& name, std::string_view value) {
    version_gate("store_store", "2.0.0b8");
    Call c = args_call({{"name", Value::str(name)}});
    c.has_bin = true;
    c.bin_key = "value";
    c.bin_value = value;
    call("store_store", std::move(c));
}

void RemoteRepository::store_delete(const std::string& name, bool deleted) {
    version_gate("store_delete", "2.0.0b8", {{"deleted=" + bool_text(deleted), "2.0.0b14", !deleted, false}});
    call("store_delete", args_call({{"name", Value::str(name)}, {"deleted", Value(deleted)}}));
}

void RemoteRepository::store_move(const std::string& name, const StoreMove& how) {
    version_gate("store_move", "2.0.0b14");
    bool rename = how.kind == StoreMove::Kind::Rename;
    call("store_move", args_call({{"name", Value::str(name)},
                                  {"new_name", rename ? Value::str(how.new_name) : Value()},
                                  {"delete", Value(how.kind == StoreMove::Kind::SoftDelete)},
                                  {"undelete", Value(how.kind == StoreMove::Kind::Undelete)},
                                  {"deleted", Value(rename && how.deleted)}}));
}

}  // namespace vesk
