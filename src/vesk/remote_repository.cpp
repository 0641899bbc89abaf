/*
 * Talks to a repository served by another process, over an ssh child, a Unix socket or descriptors
 * handed in, by exchanging msgpack requests and replies. connect() opens the channel, negotiates
 * the server's version and opens the repository. Operations then go through a CallSeq, whose
 * next() queues requests, drives pump() and hands out results in request order. Message ids tie
 * this together: read_replies() files a reply according to the set that holds its id, so awaited,
 * ignored and abandoned requests share one stream. A RemotePolicy supplies the version gates, get
 * arguments and exception classes, and RemoteRepository plugs in the current client's.
 */
#include "vesk/remote_repository.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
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

// Not a command the server sees: CallSeq::next() compares cmd_ with this name and then hands out
// the kept replies to requests that were sent without waiting.
constexpr std::string_view ASYNC_RESPONSES = "async_responses";

Value id_value(const ChunkId& id) { return Value::bin(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())); }

// Values in messages are spelled as Python literals, which is also why value_text_of() shows nil
// as None.
std::string bool_text(bool b) { return b ? "True" : "False"; }

// A whole number loses its fraction, so 60.0 gives "60", while 1.5 fails the round trip through
// int64_t and is left to FmtArg.
std::string format_float_arg(double d) {
    if (d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
    return FmtArg(d).str();
}

std::string value_text_of(const Value& v) {
    switch (v.type()) {
        case Value::Type::Nil: return "None";
        case Value::Type::Bool: return bool_text(v.as_bool());
        case Value::Type::Int: return std::to_string(v.as_int());
        case Value::Type::UInt: return std::to_string(v.as_uint());
        case Value::Type::Str: return v.as_str();
        default: return "<" + std::string(v.type_name()) + ">";
    }
}

// A packed value as value_text_of shows it; the kinds it shows by their type
// name are not read at all.
std::string packed_text_of(std::string_view packed) {
    // The type is peeked before anything is consumed, so read_value() still starts at the first
    // byte of the value.
    msgpack::Reader r(packed);
    switch (Value::Type t = r.peek_type()) {
        case Value::Type::Nil:
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Str: return value_text_of(r.read_value());
        default: return "<" + std::string(Value::type_name(t)) + ">";
    }
}

// A gated argument's value as the refusal shows it.
std::string gate_value_text(const Value& v) {
    // Floats are handled first because value_text_of() would show just their type name: a
    // max_duration of 3600.0 appears in the refusal as "3600".
    if (v.is_float()) return format_float_arg(v.as_number());
    return value_text_of(v);
}

// Whether a gated argument keeps the behaviour an older server has anyway
// (0 and 0.0 are the same duration).
bool same_gate_value(const Value& a, const Value& b) {
    bool an = a.is_int() || a.is_float(), bn = b.is_int() || b.is_float();
    // Numbers are compared as doubles whatever their msgpack type. check() sends max_duration as a
    // double while its gate row holds the integer 0; a plain comparison of values could tell 0.0
    // from 0 and refuse the default on a server older than 1.2.0a4.
    if (an && bn) return a.as_number() == b.as_number();
    return a == b;
}

// The buffer reply streams are read into (BUFSIZE bytes): one for each
// thread instead of one per connection, and left uninitialised, since a read
// fills what it returns. A cleared 10 MiB buffer for each connection was most
// of what a short one cost, and 10 MiB of memory. What a read put there is
// fed to its connection's unpacker before that thread reads again.
char* reply_read_buffer() {
    thread_local const std::unique_ptr<char[]> buffer(new char[BUFSIZE]);
    return buffer.get();
}

// The size asked for the pipes to and from ssh.
constexpr int SSH_PIPE_BYTES = 1024 * 1024;

// Needed on each descriptor of the channel: poll reports room for some bytes, not for a whole
// chunk, and a blocking write could then hang while the server in turn waits for its replies to be
// read. A negative descriptor is accepted because a socket connection has no separate error
// stream.
void set_nonblocking(int fd) {
    if (fd < 0) return;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// "1 second", "60 seconds", "1.5 seconds".
std::string limit_text(double s) {
    // The bound keeps the conversion to int64_t in format_float_arg() within range; a larger limit
    // is formatted by FmtArg directly. Exactly 1 takes the singular, so 0.5 reads "0.5 seconds".
    return (s < 1e15 ? format_float_arg(s) : FmtArg(s).str()) + (s == 1 ? " second" : " seconds");
}

// Whether the ssh words set the option `name` themselves (-o NAME=VALUE,
// -o "NAME VALUE", -oNAME=VALUE; ssh reads option names in any case).
bool rsh_sets_option(const std::vector<std::string>& words, std::string_view name) {
    // Word 0 is the program itself, so the scan starts at 1. Words that are not -o options are
    // passed over, and the first option whose name matches settles the answer.
    for (size_t i = 1; i < words.size(); ++i) {
        std::string_view w = words[i], opt;
        if (w == "-o" && i + 1 < words.size()) {
            // The increment consumes the option's text as well, so it is not looked at again as a
            // word of its own. A lone -o at the end has no text and falls through to the branches
            // below, which skip it.
            opt = words[++i];
        } else if (w.size() > 2 && w.starts_with("-o")) {
            opt = w.substr(2);
        } else {
            continue;
        }
        size_t b = opt.find_first_not_of(" \t");
        if (b == std::string_view::npos) continue;
        opt = opt.substr(b);
        // The name ends at the first "=", blank or tab: "ServerAliveInterval=5" gives
        // "ServerAliveInterval". With none of them find_first_of() returns npos, and the min()
        // turns that into the whole word.
        std::string_view key = opt.substr(0, std::min(opt.find_first_of("= \t"), opt.size()));
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char c) {
                // The casts matter: tolower() is undefined for negative values, which a plain char
                // can hold for bytes above 127.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(c));
            }))
            return true;
    }
    return false;
}

// The seconds that the server's keep-alive may leave between two messages
// while it works on a request: a third of the idle limit.
constexpr double KEEPALIVE_SHARE = 3;

}  // namespace

// ---------------------------------------------------------------- the idle limit

double parse_remote_timeout(std::string_view text) {
    // Built by a function because both checks below refuse with the same text, which quotes the
    // input as it was given.
    auto bad = [&]() {
        return Error("Invalid VESK_REMOTE_TIMEOUT '" + std::string(text) +
                     "': give the seconds to wait for a server that sends nothing (0: wait forever).");
    };
    // Digits with an optional fraction, nothing else: no sign, exponent,
    // blank, "inf" or "nan".
    size_t digits = 0, i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    // One dot at most is consumed, and digits on either side of it count towards the same total:
    // ".5" and "5." pass, "." has no digit and is refused, and "1.2.3" stops at the second dot and
    // fails the length check.
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // The scan has to end exactly at the end of the text. With "1e3" it stops at the "e" with i at
    // 1, so the exponent is refused here although from_chars would have accepted it.
    if (digits == 0 || i != text.size()) throw bad();
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The form is already known to be right, so this catches the size: a run of several hundred
    // digits is out of a double's range and is reported like other bad input.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) throw bad();
    return v;
}

// An unset variable and an empty one both mean the default. A value that is set must parse,
// otherwise the error reaches the caller instead of being replaced by the default.
double remote_timeout() {
    const char* env = std::getenv("VESK_REMOTE_TIMEOUT");
    if (!env || !*env) return DEFAULT_REMOTE_TIMEOUT;
    return parse_remote_timeout(env);
}

// ---------------------------------------------------------------- rate limit

SleepingBandwidthLimiter::SleepingBandwidthLimiter(uint64_t limit) {
    // The limit counts bytes per second and is turned into an allowance for one period. A limit of
    // zero sets up nothing here.
    if (limit) {
        ratelimit_ = static_cast<uint64_t>(static_cast<double>(limit) * RATELIMIT_PERIOD);
        // write() reads a ratelimit_ of zero as "no limit", so a very small limit that rounds down
        // to zero is raised to one byte per period rather than switched off.
        if (ratelimit_ == 0) ratelimit_ = 1;
        quota_ = ratelimit_;
        last_ = current_clock().monotonic();
    }
}

// Makes one write attempt and returns how many bytes went out, which may be fewer than were given
// or zero. The caller keeps the rest and tries again. Under a limit it first tops up the quota,
// sleeps if that is used up, and cuts the data to what the quota allows.
size_t SleepingBandwidthLimiter::write(int fd, std::string_view data) {
    if (ratelimit_) {
        Clock& clock = current_clock();
        double now = clock.monotonic();
        if (now - last_ >= RATELIMIT_PERIOD) {
            // Unused allowance carries over, but at most two periods' worth: with 1000 bytes per
            // period, a quota of 1500 becomes 2000 and not 2500. This bounds the burst after a
            // long pause.
            quota_ = std::min(quota_ + ratelimit_, 2 * ratelimit_);
            last_ = now;
        }
        if (quota_ == 0) {
            // A refill above leaves at least one byte, so an empty quota means the current period
            // is still running. What remains of it is slept through with check_signals passed
            // along, and the new period is counted from the time after the sleep.
            double wait = last_ + RATELIMIT_PERIOD - now;
            if (wait > 0) clock.sleep(wait, check_signals);
            quota_ += ratelimit_;
            last_ = clock.monotonic();
        }
        if (data.size() > quota_) data = data.substr(0, quota_);
    }
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
        // A full pipe or an interrupted write is no failure: zero tells send_buffer() that nothing
        // left, and the chunk stays queued.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        if (errno == EPIPE || errno == ECONNRESET) throw remote::ConnectionBrokenWithHint("Broken Pipe");
        throw_os_error("<server>");
    }
    // The quota pays for the bytes actually written, not for those offered. The cut above
    // guarantees n is not larger than quota_, so the unsigned subtraction cannot wrap.
    if (ratelimit_) quota_ -= static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
}

// ---------------------------------------------------------------- command lines

std::vector<std::string> ssh_cmd(const Location& location, const RemoteOptions& options) {
    // The explicit option wins over VESK_RSH, and that over plain "ssh". The chosen text is split
    // like a shell command, so it may carry arguments of its own.
    std::string rsh = "ssh";
    if (options.rsh) {
        rsh = *options.rsh;
    } else if (const char* env = std::getenv("VESK_RSH")) {
        rsh = env;
    }
    std::vector<std::string> argv = shell_split(rsh);
    if (argv.empty()) throw Error("The --rsh command line is empty.");
    // Another program (a wrapper, a stand-in) gets the words as written.
    std::string_view program = argv[0];
    // Only the last path component counts, so "/usr/bin/ssh" is recognised as ssh as well.
    program = program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
    // A limit of zero means waiting forever, and ssh then gets no keep-alive options either.
    double limit = options.timeout ? *options.timeout : remote_timeout();
    if (program == "ssh" && limit > 0) {
        // ssh asks the other end every third of the limit and gives up after
        // three unanswered asks: a dead network path ends the connection in
        // about the time a silent server would.
        long interval = static_cast<long>(std::clamp(std::ceil(limit / KEEPALIVE_SHARE), 1.0, 86400.0));
        // Options already present in the user's command are left alone. The two are checked
        // separately, so setting one still gets the default for the other.
        if (!rsh_sets_option(argv, "ServerAliveInterval")) {
            argv.emplace_back("-o");
            argv.push_back("ServerAliveInterval=" + std::to_string(interval));
        }
        if (!rsh_sets_option(argv, "ServerAliveCountMax")) {
            argv.emplace_back("-o");
            argv.emplace_back("ServerAliveCountMax=3");
        }
    }
    if (location.port) {
        argv.emplace_back("-p");
        argv.push_back(std::to_string(*location.port));
    }
    std::string host = location.host().value_or("");
    // The host goes last: ssh takes the words after it as the remote command, which start_ssh()
    // appends from vesk_cmd().
    argv.push_back(location.user ? *location.user + "@" + host : host);
    return argv;
}

// Builds the remote command: the program, "serve", and options that carry this client's log level
// and debug topics over. The level WARNING passes no option.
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
        // A short topic is completed first, so "repository" is sent as "vesk.debug.repository".
        // Topics without "repository" in their name are not forwarded.
        if (topic.find('.') == std::string::npos) topic = "vesk.debug." + topic;
        if (topic.find("repository") != std::string::npos) opts.push_back("--debug-topic=" + topic);
    }
    std::string program = "vesk";
    if (options.remote_path) {
        program = *options.remote_path;
    } else if (const char* env = std::getenv("VESK_REMOTE_PATH")) {
        program = env;
    }
    // Placeholders are replaced on this side, before the text is sent. ssh joins the words of the
    // remote command with blanks for the remote shell, so a remote path may itself consist of
    // several words.
    std::vector<std::string> argv{replace_placeholders(program), "serve"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    return argv;
}

// ---------------------------------------------------------------- RPCError

RemoteEngine::RPCError::RPCError(ReceivedError reply) : reply_(std::move(reply)) {}

// ---------------------------------------------------------------- construction

RemoteEngine::RemoteEngine(const RemotePolicy& policy, const Location& location, const OpenOptions& open,
                           RemoteOptions options)
    : policy_(policy),
      location_(location),
      options_(std::move(options)),
      do_create_(open.create),
      exclusive_(open.exclusive_or_shared()),
      do_lock_(open.lock),
      lock_wait_(open.lock_wait),
      ratelimit_(static_cast<uint64_t>(std::max<int64_t>(0, options_.upload_ratelimit.value_or(0))) * 1024),
      upload_buffer_size_limit_(static_cast<size_t>(std::max<int64_t>(0, options_.upload_buffer.value_or(0))) * 1024 *
                                1024),
      unpacker_(msgpack::get_limited_unpacker("client")) {}

RemoteEngine::RemoteEngine(const RemotePolicy& policy, const Location& location, Channel channel,
                           const OpenOptions& open, RemoteOptions options)
    : RemoteEngine(policy, location, open, std::move(options)) {
    // With descriptors handed in, connect() starts neither ssh nor a socket connection. It cannot
    // reconnect either: close_channel() sets them to -1, and a later connect() then fails at its
    // check of read_fd_.
    test_channel_ = true;
    read_fd_ = channel.read_fd;
    write_fd_ = channel.write_fd;
    stderr_fd_ = channel.stderr_fd;
    // The same descriptor in both directions is treated as a socket: pump() polls one entry for
    // reading and writing, and close_channel() closes it once.
    is_socket_ = read_fd_ == write_fd_;
}

RemoteEngine::~RemoteEngine() {
    if (channel_open_) {
        // A destructor: closing what the holder left open is best effort.
        quietly([&] { close(); });
        // A destructor: the note about the missing close is best effort.
        quietly([&] { remote_repository_logger.error("internal error: %s was not closed by its holder", repr()); });
    }
    // Runs even when close() did nothing or failed part way, and does no harm a second time, since
    // the child has been reset and the descriptors are -1 by then.
    close_channel();
    if (!responses_.empty()) {
        try {
            remote_repository_logger.debug("still %d cached responses left in " + std::string(policy_.class_name()),
                                           responses_.size());
        } catch (...) {
            // A destructor: a debug line is best effort.
        }
    }
}

std::string RemoteEngine::repr() const {
    return "<" + std::string(policy_.class_name()) + " " + location_.canonical_path() + ">";
}

// For a reply that was decoded but does not have the expected content. It does not return. Unlike
// protocol_error() it leaves given_up_ unset, because the message boundaries are intact and
// further requests can still be answered.
void RemoteEngine::bad_reply(std::string_view what) const {
    std::rethrow_exception(policy_.unexpected_data(std::string(what)));
}

// The flag is set before throwing so that negotiate() can tell an ended connection from other
// failures, whatever exception class the policy chooses.
void RemoteEngine::connection_closed() {
    peer_closed_ = true;
    std::rethrow_exception(policy_.connection_closed());
}

void RemoteEngine::enter() { connect(); }

// Creation is a flag in the "open" request, so it has to be set before connect() sends that
// request.
void RemoteEngine::create() {
    do_create_ = true;
    connect();
}

// The arguments replace those from construction, but only before the connection is made: on a
// connected engine the call returns without looking at them.
void RemoteEngine::open(bool exclusive, double lock_wait, bool lock) {
    if (connected_) return;
    exclusive_ = exclusive;
    lock_wait_ = lock_wait;
    do_lock_ = lock;
    connect();
}

// Brings the engine from closed to usable: start the channel, negotiate, send "open", read the
// repository's version. connected_ becomes true as the last step, so close() can tell a half-made
// connection from a working one.
void RemoteEngine::connect() {
    if (connected_) return;
    // Descriptors that were handed in can be used for one connection only; after close_channel()
    // there is nothing left to connect to.
    if (test_channel_ && read_fd_ < 0) throw Error("The connection to the server is closed.");
    // A bad VESK_REMOTE_TIMEOUT fails before anything starts.
    if (!options_.timeout) options_.timeout = remote_timeout();
    idle_limit_ = *options_.timeout > 0 ? *options_.timeout : 0;
    // What the idle watch remembers belongs to one connection. A given_up_ left from an earlier
    // one would make the first pump() throw at once.
    outstanding_.clear();
    heard_from_server_ = false;
    told_queued_ = false;
    given_up_ = nullptr;
    connected_at_ = last_activity_ = real_clock().monotonic();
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
        // From here on close() talks to the server and the destructor expects the holder to have
        // called it. An error before this point is cleaned up by the close_channel() in the
        // handler below.
        channel_open_ = true;
        set_nonblocking(read_fd_);
        set_nonblocking(write_fd_);
        set_nonblocking(stderr_fd_);
        // Negotiation precedes the first request() because version_gate() compares against
        // server_version_.
        negotiate();

        Call c;
        c.args = {{Value::str("path"), Value::str(location_.path)},
                  {Value::str("create"), Value(do_create_)},
                  {Value::str("lock_wait"), lock_wait_ ? Value(*lock_wait_) : Value()},
                  {Value::str("lock"), Value(do_lock_)},
                  {Value::str("exclusive"), Value(exclusive_)},
                  {Value::str("v1_or_v2"), Value(policy_.v1_or_v2())}};
        remote::Result r = request("open", std::move(c));
        // The id is checked for type and for its exact length of 32 bytes before it is taken over,
        // so a malformed reply does not become the identity of the repository.
        if (!r.value.is_bin() || r.value.as_bin().size() != 32) bad_reply("a repository id that is not 32 bytes");
        id_ = r.value.take_bytes();
        RepositoryInfo i = info();
        version_ = i.version;
        connected_ = true;
    } catch (...) {
        // The deadline bounds the goodbye: CallSeq::next() stops waiting once it has passed, so a
        // server that failed to open cannot hold up the error for longer than about
        // SHUTDOWN_GRACE.
        shutdown_time_ = current_clock().monotonic() + SHUTDOWN_GRACE;
        try {
            close();
        } catch (...) {
            // The connection is usually gone by now; the first failure tells why.
        }
        // close() returns at once if channel_open_ was not set yet, for example when the protocol
        // is unsupported or the start failed, so the channel is released here as well. The
        // original exception then goes on to the caller.
        close_channel();
        throw;
    }
}

// Runs the server at the far end of ssh, with its standard streams as the channel. The descriptors
// stay owned by child_, which is why close_channel() closes them through it and not directly.
void RemoteEngine::start_ssh() {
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
    // Larger pipes let ssh hand over what it decrypted in fewer, larger
    // writes, and keep its own buffers small while this side is busy (best
    // effort: a limit on pipe sizes leaves the default).
    for (int fd : {read_fd_, write_fd_}) (void)::fcntl(fd, F_SETPIPE_SZ, SSH_PIPE_BYTES);
}

void RemoteEngine::connect_socket() {
    std::string path = options_.socket_path.value_or(get_socket_filename());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison includes equality because the terminating zero must fit too; memcpy() below
    // copies size() + 1 bytes.
    if (path.size() >= sizeof(addr.sun_path)) throw Error("The socket path is too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_os_error();
    // Path and kind are stored before the loop because watch_idle() uses both to recognise a
    // client waiting in the queue and to name the socket in its note.
    socket_path_ = path;
    is_socket_ = true;
    try {
        // The server takes one connection at a time and keeps one more in
        // its listen queue; a client behind that gets EAGAIN and tries again
        // until the queue has room.
        for (;;) {
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
            int err = errno;
            if (err == EINTR) {
                check_signals();
                continue;
            }
            if (err == EAGAIN) {
                // No server has been heard from yet, so this call cannot cut the connection off;
                // it serves to write the queue note once QUEUED_NOTE seconds have passed.
                watch_idle(real_clock().monotonic(), true);
                real_clock().sleep(0.1, check_signals);
                continue;
            }
            if (err == ENOENT) throw Error("The socket file " + path + " does not exist.");
            if (err == ECONNREFUSED) throw Error("There is no vesk serve running for the socket file " + path + ".");
            throw_os_error(err, path);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    read_fd_ = write_fd_ = fd;
    is_socket_ = true;
}

// Exchanges versions with the server and stores the server's in server_version_. It uses call()
// and not request(), since there is no version to gate on yet.
void RemoteEngine::negotiate() {
    Call c;
    // "keepalive": the longest the server may stay silent while it works on
    // a request. Servers read only the client_data keys they know, so an
    // older one ignores it (and then a long request may trip the limit).
    Value client_data = Value::dict({{"client_version", remote::version_to_value(parse_version(VERSION))}});
    // The promise is asked for at a third of the limit, so with a limit of 60 seconds the server
    // is asked to speak every 20 and may be late twice before the client gives up. Without a limit
    // the key is left out.
    if (idle_limit_ > 0)
        client_data = Value::dict({{"client_version", remote::version_to_value(parse_version(VERSION))},
                                   {"keepalive", Value(idle_limit_ / KEEPALIVE_SHARE)}});
    c.args = {{Value::str("client_data"), std::move(client_data)}};
    remote::Result r;
    // Cleared first so that it reports on this exchange alone.
    peer_closed_ = false;
    try {
        r = call("negotiate", std::move(c));
    } catch (...) {
        // A connection that ends during the first exchange usually means that the server program
        // did not start, so that case gets a hint. Other errors, including a silent server, pass
        // through unchanged.
        if (!peer_closed_) throw;
        std::rethrow_exception(policy_.connection_closed_with_hint("Is vesk working on the server?"));
    }
    auto unsupported = [](const std::string& shown) {
        return Error("Server insisted on using unsupported protocol version " + shown);
    };
    // Something other than a map cannot carry a server version. The message shows what came
    // instead, read from the packed bytes for a container and from the decoded value otherwise.
    if (r.type_name() != "map") throw unsupported(r.is_container() ? packed_text_of(r.packed) : value_text_of(r.value));
    static constexpr std::string_view key[] = {"server_version"};
    std::string_view v[1];
    try {
        msgpack::Reader(r.packed).read_fields(key, v);
    } catch (const msgpack::UnpackException&) {
        bad_reply("a negotiation reply of the wrong form");
    }
    // The view stays empty when the map has no "server_version" key, which is reported like an
    // unsupported version.
    if (v[0].empty()) throw unsupported("<map>");
    try {
        server_version_ = remote::read_version(v[0]);
    } catch (const msgpack::UnpackException&) {
        throw unsupported(packed_text_of(v[0]));
    }
}

// ---------------------------------------------------------------- closing

void RemoteEngine::close() {
    // Makes a repeated close() harmless, and also one on an engine that did not connect.
    if (!channel_open_) return;
    // Called while an exception unwinds the stack, the goodbye gets a deadline, so that the
    // failure is not followed by a long wait. A deadline that connect() has set already is kept.
    if (std::uncaught_exceptions() > 0 && !shutdown_time_) {
        shutdown_time_ = current_clock().monotonic() + SHUTDOWN_GRACE;
        // Only a connected client has anything on the server to undo.
        if (connected_ && !given_up_) leave_after_failure();
    }
    std::exception_ptr failure;
    // A conversation given up is not resumed: ending the channel is the
    // server's sign to leave the repository as a failed scope.
    if (!given_up_) {
        try {
            // Sent with call(), so no version gate can refuse it. A failure is kept and thrown at
            // the end, after the channel has been released; throwing here would leave the child
            // and the descriptors open.
            call("close", Call{});
        } catch (...) {
            failure = std::current_exception();
        }
    }
    try {
        remote_repository_logger.debug(std::string(policy_.class_name()) +
                                           ": %s bytes sent, %s bytes received, %d messages sent",
                     format_file_size(static_cast<double>(tx_bytes_)), format_file_size(static_cast<double>(rx_bytes_)),
                     msgid_);
    } catch (...) {
        // Statistics at the end of a conversation are best effort.
    }
    close_channel();
    connected_ = false;
    if (failure) std::rethrow_exception(failure);
}

// Releases the channel without talking to the server, and can be called repeatedly. It ends ssh if
// there is a child, otherwise it closes the descriptors, and leaves all three at -1, which the
// other methods read as "closed".
void RemoteEngine::close_channel() noexcept {
    channel_open_ = false;
    connected_ = false;
    if (child_) {
        child_->close_stdin();
        child_->close_stdout();
        // ssh ends once its input is closed; one that does not is ended, at
        // once when the server was given up (a stopped server keeps ssh).
        // A mount that went to the background serves through the
        // connection its foreground opened: ssh is then no child of this
        // process, and its end shows only as the end of its error output
        // (nor is it killed then: ChildProcess::foreign).
        double until = current_clock().monotonic() + (given_up_ ? 0 : 10);
        bool stderr_ended = child_->stderr_fd() < 0;
        // Error output is read while waiting, because ssh could otherwise block on a full pipe and
        // not exit. The descriptor is non-blocking since connect(), so a quiet ssh costs one
        // failed read and a 5 ms sleep per pass.
        while (!child_->poll()) {
            if (!stderr_ended) {
                char buf[4096];
                ssize_t n = ::read(child_->stderr_fd(), buf, sizeof buf);
                if (n > 0) {
                    // Only memory can fail here: what the server wrote to its
                    // standard error is then lost, nothing else.
                    quietly([&] { stderr_received_.append(buf, static_cast<size_t>(n)); });
                }
                // Only a read of zero bytes is the end of the stream; a negative result mostly
                // means that nothing is there at the moment, and the loop reads again.
                stderr_ended = n == 0;
            }
            if (child_->foreign() && stderr_ended) break;
            if (current_clock().monotonic() >= until) {
                child_->kill();
                break;
            }
            ::usleep(5000);
        }
        // Collects the exit status, also after a kill, so that no zombie process stays behind.
        child_->wait_uninterruptible();
        child_->close_stderr();
        child_.reset();
    } else if (read_fd_ >= 0) {
        // For a socket both numbers name the same descriptor, so it is closed once. Pipes that
        // were handed in are closed one by one, guarding against a shared or absent descriptor.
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

void RemoteEngine::version_gate(std::string_view op, const Call& c) const {
    // The first row for the operation decides, and an operation without a row passes.
    // remove_stale_temporaries() relies on that: it sends its request and learns from the error
    // whether the server knows it.
    for (const GateRow& row : policy_.gates()) {
        if (row.op != op) continue;
        // Too old for the operation as a whole, whatever its arguments are.
        if (server_version_ < parse_version(row.since))
            std::rethrow_exception(policy_.server_outdated(std::string(op), std::string(row.since)));
        for (const GateParam& p : row.params) {
            // A server older than the argument ignores or refuses it. That is acceptable if the
            // argument was not given, if its value equals what such a server does anyway, or if
            // the row marks it as not mattering. For example, "store_list" with deleted=False
            // works on 2.0.0b8, while deleted=True is refused before 2.0.0b14.
            if (server_version_ >= parse_version(p.since)) continue;
            const Value* given = nullptr;
            for (const auto& [k, v] : c.args)
                if (k.is_str() && k.as_str() == p.name) given = &v;
            if (!given || same_gate_value(*given, p.previously) || p.dontcare) continue;
            std::rethrow_exception(policy_.server_outdated(
                std::string(op) + " " + std::string(p.name) + "=" + gate_value_text(*given), std::string(p.since)));
        }
        return;
    }
}

// The way operations are sent: the gate refuses before a message id is used or a byte is queued,
// so a refused request leaves the connection as it was.
remote::Result RemoteEngine::request(std::string_view op, Call c, bool wait) {
    version_gate(op, c);
    return call(std::string(op), std::move(c), wait);
}

// ---------------------------------------------------------------- errors

void RemoteEngine::handle_error(ReceivedError&& e) { std::rethrow_exception(policy_.rebuild(std::move(e), location_)); }

// ---------------------------------------------------------------- the channel

void RemoteEngine::send_buffer() {
    if (to_send_.empty() || write_fd_ < 0) return;
    std::string_view chunk = to_send_.peek_front();
    size_t n = 0;
    try {
        n = ratelimit_.write(write_fd_, chunk);
    } catch (const remote::ConnectionBrokenWithHint&) {
        // The limiter speaks for the current client; each client raises its own.
        std::rethrow_exception(policy_.connection_broken("Broken Pipe"));
    }
    tx_bytes_ += n;
    if (n) {
        to_send_.pop_front(n);
        // A server that takes our bytes is alive, however long its request
        // takes to arrive (a large object under a rate limit).
        last_activity_ = real_clock().monotonic();
    }
}

// Packs one request into the send queue; no byte leaves until send_buffer(). The id enters
// outstanding_ here, and read_replies() accepts a reply only while it is there.
void RemoteEngine::queue_request(uint64_t msgid, std::string_view cmd, const Call& c) {
    // The first request after an idle spell starts the clock afresh: the
    // server owed nothing while nothing was asked.
    if (outstanding_.empty()) last_activity_ = real_clock().monotonic();
    outstanding_.insert(msgid);
    packer_.clear();
    // The binary argument counts as one more entry of the argument map. Its key and header follow
    // the other arguments, so the raw bytes come last and complete the map.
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

// One round of waiting and reading: polls the channel, takes in replies and error output, and sets
// writable_ if there is room to write. It does not write itself; the caller does that. It throws
// at once if the conversation was given up or the channel is closed.
void RemoteEngine::pump(bool want_write) {
    if (given_up_) std::rethrow_exception(given_up_);
    if (read_fd_ < 0) connection_closed();
    // Three entries are enough: the reply stream, the error stream, and the write pipe if it is
    // separate from the reply stream.
    struct pollfd fds[3] {};
    size_t n = 0;
    fds[n].fd = read_fd_;
    fds[n].events = static_cast<short>(POLLIN | POLLPRI | (is_socket_ && want_write ? POLLOUT : 0));
    size_t reply_i = n++;
    // On a socket, readiness to write shows in the entry of the reply stream, so both indexes are
    // the same. SIZE_MAX marks an entry that is not polled.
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
    // Compared after the poll: read_replies() moves last_activity_ forward when bytes came in, so
    // a changed value shows that the server was heard.
    const double before = last_activity_;
    if (wait_ready(fds, n, wait_budget_ms(real_clock().monotonic())) > 0) {
        for (size_t i = 0; i < n; ++i)
            if (fds[i].revents & (POLLNVAL | POLLPRI)) throw Error("FD exception occurred");
        if (fds[reply_i].revents & (POLLIN | POLLHUP | POLLERR)) read_replies();
        if (err_i != SIZE_MAX && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) read_stderr(false);
        // An error on the write side counts as writable too, so that the next write meets the
        // failure and raises it. read_fd_ is checked again because the reads above may have
        // changed the state of the channel.
        if (want_write && write_i != SIZE_MAX && read_fd_ >= 0 && (fds[write_i].revents & (POLLOUT | POLLERR)))
            writable_ = true;
    }
    // Bytes read, or room to write what waits: the server is moving.
    watch_idle(real_clock().monotonic(), last_activity_ != before || writable_);
}

// How long poll may sleep: at most a second, less if a deadline comes first. With a limit of 60
// and the last activity 59.7 seconds ago, it is about 300 ms. Rounding up avoids waking just
// before the deadline and polling again with a budget of zero.
int RemoteEngine::wait_budget_ms(double now) const {
    double until = now + 1;
    // The same conditions as in watch_idle(): the limit runs only while a reply is owed, and on a
    // socket only after the server has said something.
    if (idle_limit_ > 0 && !outstanding_.empty() && (heard_from_server_ || !is_socket_))
        until = std::min(until, last_activity_ + idle_limit_);
    if (is_socket_ && !heard_from_server_ && !told_queued_ && !socket_path_.empty())
        until = std::min(until, connected_at_ + QUEUED_NOTE);
    return static_cast<int>(std::clamp(std::ceil((until - now) * 1000), 0.0, 1000.0));
}

// Decides whether the silence has lasted too long. On a socket the limit starts with the first
// bytes from the server, since a queued client cannot expect an answer before its turn.
void RemoteEngine::watch_idle(double now, bool moved) {
    if (is_socket_ && !heard_from_server_) {
        // Queued behind another client: never cut off, but told once.
        if (!told_queued_ && !socket_path_.empty() && now - connected_at_ >= QUEUED_NOTE) {
            told_queued_ = true;
            remote_repository_logger.info(
                "Waiting for vesk serve on socket %s: it serves one connection at a time, so this client waits "
                "until the one before it is done.",
                socket_path_);
        }
        return;
    }
    // Silence counts only while a request is unanswered and nothing moved in this round.
    if (moved || idle_limit_ <= 0 || outstanding_.empty()) return;
    if (now - last_activity_ >= idle_limit_) server_silent();
}

void RemoteEngine::server_silent() {
    // The exception is kept as well as thrown. Later pump() calls throw it again, close() skips
    // its goodbye, and close_channel() ends ssh without the ten seconds of patience.
    given_up_ = policy_.connection_closed_with_hint("No reply from the server for " + limit_text(idle_limit_) +
                                                    " (VESK_REMOTE_TIMEOUT).");
    std::rethrow_exception(given_up_);
}

// Gives up the conversation for good: after bytes that make no sense, or a reply nobody asked for,
// later messages can no longer be matched with requests.
void RemoteEngine::protocol_error(const std::string& shown) {
    given_up_ = policy_.unexpected_data(shown);
    std::rethrow_exception(given_up_);
}

// Reads once and files every complete message in it. A message that is cut off stays in the
// unpacker until later bytes complete it.
void RemoteEngine::read_replies() {
    char* const buf = reply_read_buffer();
    ssize_t n = ::read(read_fd_, buf, BUFSIZE);
    if (n < 0) {
        if (errno == EINTR) {
            check_signals();
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // A reset and an ordinary end of stream are treated alike. reply_stream_ended() throws, so
        // nothing below runs after it.
        if (errno == ECONNRESET) reply_stream_ended();
        throw_os_error("<server>");
    }
    if (n == 0) reply_stream_ended();
    rx_bytes_ += static_cast<uint64_t>(n);
    last_activity_ = real_clock().monotonic();
    heard_from_server_ = true;
    std::string_view data(buf, static_cast<size_t>(n));
    auto unexpected = [&] { protocol_error(remote::format_unexpected_data(data)); };
    try {
        unpacker_.feed(data);
    } catch (const msgpack::BufferFull&) {
        unexpected();
    }
    for (;;) {
        std::optional<remote::ServerMessage> m;
        try {
            std::optional<std::string_view> raw = unpacker_.next_raw();
            // The unpacker holds no further complete message; the loop ends and the next read goes
            // on from there.
            if (!raw) break;
            m = remote::decode_server_message(*raw);
        } catch (const msgpack::UnpackException&) {
            unexpected();
        }
        if (!m) unexpected();
        if (auto* push = std::get_if<remote::LogPush>(&*m)) {
            const ServeLogRecord& r = push->record;
            // The record keeps the server's name; an existing logger
            // handles it as a new child of it would.
            Logger& target = nearest_logger(r.name);
            // Filtered before the text is built, so records below the level cost little.
            if (!target.is_enabled_for(r.level)) continue;
            LogRecord rec;
            rec.name = r.name;
            rec.level = r.level;
            // The record carries the time of arrival on this side's clock.
            rec.created = current_clock().wall();
            rec.msg = push->message();
            rec.pathname = r.pathname;
            rec.lineno = r.lineno;
            rec.func = r.func;
            target.handle(rec);
            continue;
        }
        uint64_t msgid = 0;
        bool is_error = false, null_result = false;
        if (auto* rep = std::get_if<Reply>(&*m)) {
            // Id and kind are noted before the message is moved into outcome, after which m holds
            // nothing reliable.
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
        // Only a request we sent can be answered, and only once: anything
        // else (a corrupted id, a duplicate) would leave a call waiting for
        // a reply that never comes.
        if (!outstanding_.erase(msgid))
            protocol_error("a reply to message " + std::to_string(msgid) + ", which no request awaits");
        // The id belonged to a CallSeq that was abandoned, so success and failure are both
        // dropped.
        if (discard_responses_.erase(msgid)) continue;
        // Nobody waits for this reply. A nil result says that the request succeeded and is
        // dropped; an error or another result is kept, for async_response() to raise or count.
        if (ignore_responses_.erase(msgid)) {
            if (is_error || !null_result) async_responses_.emplace_back(msgid, std::move(outcome));
            continue;
        }
        // Somebody is waiting, or will be once a preloaded object is fetched. The reply stays
        // until CallSeq::next() finds its id at the front of waiting_for_.
        responses_[msgid] = std::move(outcome);
    }
}

// Surrounding white space is removed, and a line of nothing else is dropped, which also hides the
// empty pieces that read_stderr() can produce.
void RemoteEngine::log_stderr_line(std::string_view line) {
    size_t b = line.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return;
    size_t e = line.find_last_not_of(" \t\r\n\f\v");
    create_logger("").warning("stderr: %s", std::string(line.substr(b, e - b + 1)));
}

// Reads error output once and logs the complete lines, keeping an unfinished one in
// stderr_received_. With final_read the connection is already ending, and an interrupted read is
// left to the caller's loop without a signal check.
void RemoteEngine::read_stderr(bool final_read) {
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
    // Both \n and \r end a line, so progress output that uses \r is shown too. For "ab\r\ncd" the
    // line "ab" is logged, start becomes 4 and "cd" remains. If a read ends between \r and \n, the
    // \n later forms an empty line, which is not logged.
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

// Does not return: it drains the error stream and then throws through connection_closed().
void RemoteEngine::reply_stream_ended() {
    // The remote's last words (a missing program, a refused login) are on
    // its error stream: show them before saying that the connection ended.
    double until = current_clock().monotonic() + 2;
    // Stops when read_stderr() meets the end and sets stderr_fd_ to -1, or after two seconds,
    // since a process left running at the far end could keep the stream open.
    while (stderr_fd_ >= 0 && current_clock().monotonic() < until) {
        if (!wait_readable(stderr_fd_, 200)) continue;
        read_stderr(true);
    }
    // The loop may have stopped at the deadline with an unfinished line, which is logged here as
    // it stands.
    if (!stderr_received_.empty()) {
        log_stderr_line(stderr_received_);
        stderr_received_.clear();
    }
    connection_closed();
}

// ---------------------------------------------------------------- the engine

RemoteEngine::CallSeq::CallSeq(RemoteEngine& repo, std::string cmd, std::deque<Call> calls, bool wait,
                                   bool is_preloaded, bool async_wait)
    : repo_(repo),
      cmd_(std::move(cmd)),
      calls_(std::move(calls)),
      wait_(wait),
      is_preloaded_(is_preloaded),
      async_wait_(async_wait),
      maximum_to_send_(wait ? 0 : repo.upload_buffer_size_limit_) {
    // Preloads are sent as "get" requests and claimed by object id, so the flag has no meaning for
    // another command.
    if (is_preloaded_ && cmd_ != "get") throw ProgrammingError("is_preloaded is only allowed with get");
}

RemoteEngine::CallSeq::~CallSeq() { abandon(); }

// Lets go of the replies still owed to this sequence. Their ids must not simply be forgotten:
// read_replies() would store the replies in responses_, where nothing would pick them up.
void RemoteEngine::CallSeq::abandon() noexcept {
    // Nobody collects these any more: their replies are dropped when they
    // come, and those already here go now.
    try {
        for (uint64_t id : waiting_for_) {
            if (repo_.responses_.erase(id)) continue;
            repo_.discard_responses_.insert(id);
        }
    } catch (...) {
        // Only memory can fail here: the replies are then kept until the connection closes, which is harmless.
    }
    waiting_for_.clear();
    done_ = true;
}

// Returns the next result in the order of the calls, or nullopt at the end. Each pass looks for a
// finished reply first, then polls, then queues as many requests as the limits allow and writes
// some of them. Without wait it returns once the calls are queued. An error from the server is
// thrown and ends the sequence.
std::optional<remote::Result> RemoteEngine::CallSeq::next() {
    if (done_) return std::nullopt;
    RemoteEngine& r = repo_;
    if (!started_) {
        started_ = true;
        // Without calls there is nothing to do, and an empty sequence succeeds even on a closed
        // channel. The asynchronous replies are the exception, as they come without calls.
        if (calls_.empty() && cmd_ != ASYNC_RESPONSES) {
            done_ = true;
            return std::nullopt;
        }
        if (r.read_fd_ < 0) r.connection_closed();
    }
    try {
        // Moves along what earlier requests left in the queue, such as a put that did not wait.
        r.send_buffer();
        while (wait_ || !calls_.empty()) {
            if (r.policy_.log_each_pass() && remote_repository_logger.is_enabled_for(loglevel::DEBUG))
                remote_repository_logger.debug("call_many: calls: %d waiting_for: %d responses: %d", calls_.size(), waiting_for_.size(),
                             r.responses_.size());
            // The deadline exists only while closing after a failure. The sequence then ends
            // quietly, which call() turns into an empty result.
            if (r.shutdown_time_ && current_clock().monotonic() > *r.shutdown_time_) {
                remote_repository_logger.debug("shutdown_time reached, shutting down with %d waiting_for and %d async_responses.",
                             waiting_for_.size(), r.async_responses_.size());
                abandon();
                return std::nullopt;
            }
            if (!waiting_for_.empty()) {
                // Only the front id is looked up. If ids 5 and 6 are awaited and 6 is answered
                // first, its reply stays in responses_ until 5 has been handed out.
                auto it = r.responses_.find(waiting_for_.front());
                if (it != r.responses_.end()) {
                    auto outcome = std::move(it->second);
                    r.responses_.erase(it);
                    waiting_for_.pop_front();
                    if (auto* e = std::get_if<ReceivedError>(&outcome)) {
                        // The remaining replies are given up before the error is thrown, because
                        // the caller will not ask this sequence again.
                        abandon();
                        r.handle_error(std::move(*e));
                    }
                    if (waiting_for_.empty() && calls_.empty()) done_ = true;
                    return std::move(std::get<Reply>(outcome).result);
                }
            }
            if (cmd_ == ASYNC_RESPONSES) {
                if (!r.async_responses_.empty()) {
                    // The reply kept last is handed out first; these replies are not tied to the
                    // order of the requests.
                    auto outcome = std::move(r.async_responses_.back().second);
                    r.async_responses_.pop_back();
                    if (auto* e = std::get_if<ReceivedError>(&outcome)) {
                        done_ = true;
                        r.handle_error(std::move(*e));
                    }
                    return std::move(std::get<Reply>(outcome).result);
                }
                // Without async_wait this ends before pump() is reached, so only replies that were
                // already read are reported. With it the loop goes on while ignored requests are
                // still unanswered.
                if (!async_wait_ || r.ignore_responses_.empty()) {
                    done_ = true;
                    return std::nullopt;
                }
            }
            // Write readiness is asked for only if there are bytes to send or a new request may be
            // made. Otherwise poll would return at once on an idle pipe, and the loop would spin
            // while it waits for a reply.
            bool want_write = !r.to_send_.empty() ||
                              ((!calls_.empty() || !r.preload_ids_.empty()) && waiting_for_.size() < MAX_INFLIGHT);
            r.writable_ = false;
            r.pump(want_write);
            if (!r.writable_) continue;
            bool progress = true;
            // With wait, maximum_to_send_ is zero, so new requests are made only when the queue is
            // empty. Without it, they are added while the queue is within the upload buffer limit.
            // MAX_INFLIGHT bounds the replies this sequence awaits.
            while (progress && r.to_send_.size() <= maximum_to_send_ && (!calls_.empty() || !r.preload_ids_.empty()) &&
                   waiting_for_.size() < MAX_INFLIGHT) {
                progress = false;
                if (!calls_.empty()) {
                    Call& c = calls_.front();
                    auto pre = c.id ? r.chunkid_to_msgids_.find(*c.id) : r.chunkid_to_msgids_.end();
                    // The object was already requested by a preload, so its id is taken over and
                    // nothing is sent. If one object was preloaded twice as messages 7 and 8, the
                    // first get waits for 7 and the second for 8; an emptied entry is removed so
                    // that front() has an element.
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
                        // An object that is announced but not yet requested matches no branch: the
                        // call stays at the front until the preload below has sent its request,
                        // which avoids fetching it twice.
                        progress = true;
                    } else if (c.id && !r.preload_pending_.count(*c.id)) {
                        // Never announced: asked now, as a preload would have asked it.
                        Call p;
                        r.policy_.preload_args(p.args, id_value(*c.id));
                        waiting_for_.push_back(++r.msgid_);
                        r.queue_request(r.msgid_, "get", p);
                        calls_.pop_front();
                        progress = true;
                    }
                }
                // Preloads use the gaps: they go out only when no other bytes are queued, so they
                // do not delay the calls of this sequence.
                if (r.to_send_.empty() && !r.preload_ids_.empty()) {
                    ChunkId id = r.preload_ids_.front();
                    r.preload_ids_.pop_front();
                    auto pc = r.preload_pending_.find(id);
                    // Announced and requested are separate states. The count goes down by one for
                    // this request, and the entry disappears with the last one, so that a later
                    // get does not wait for a preload that is not coming.
                    if (pc != r.preload_pending_.end() && --pc->second == 0) r.preload_pending_.erase(pc);
                    // Recorded under the object id so that a later get can claim the reply,
                    // whether it has arrived by then or not.
                    r.chunkid_to_msgids_[id].push_back(++r.msgid_);
                    Call p;
                    r.policy_.preload_args(p.args, id_value(id));
                    r.queue_request(r.msgid_, "get", p);
                    progress = true;
                }
            }
            r.send_buffer();
        }
        // Reached only without wait, once the calls are queued. Their replies are handed over to
        // read_replies(), which keeps failures for async_response(). Nothing was read since the
        // last request was queued, so none of its replies can have been missed.
        for (uint64_t id : waiting_for_) r.ignore_responses_.insert(id);
        waiting_for_.clear();
        done_ = true;
        return std::nullopt;
    } catch (...) {
        abandon();
        throw;
    }
}

// Sends nothing yet: the work happens in next(). The sequence refers to this engine and must not
// outlive it.
std::unique_ptr<RemoteEngine::CallSeq> RemoteEngine::call_many(std::string cmd, std::deque<Call> calls,
                                                                       bool wait, bool is_preloaded, bool async_wait) {
    return std::make_unique<CallSeq>(*this, std::move(cmd), std::move(calls), wait, is_preloaded, async_wait);
}

// A sequence of one call, asked once. The result is empty if wait is false or if the shutdown
// deadline passed; an error from the server is thrown.
remote::Result RemoteEngine::call(std::string cmd, Call c, bool wait) {
    std::deque<Call> calls;
    calls.push_back(std::move(c));
    auto seq = call_many(std::move(cmd), std::move(calls), wait);
    std::optional<remote::Result> v = seq->next();
    return v ? std::move(*v) : remote::Result();
}

// ---------------------------------------------------------------- operations

namespace {

// Keeps the arguments in the order given. Values are copied, since an initializer_list gives only
// const access to its elements.
RemoteEngine::Call args_call(std::initializer_list<std::pair<std::string_view, Value>> args) {
    RemoteEngine::Call c;
    for (const auto& [k, v] : args) c.args.emplace_back(Value::str(k), v);
    return c;
}

// Sets the payload apart from the other arguments, so that queue_request() can send it without
// packing it into packer_ first.
RemoteEngine::Call bin_call(std::string_view key, std::string_view bytes, RemoteEngine::Call c = {}) {
    c.has_bin = true;
    c.bin_key = key;
    c.bin_value = bytes;
    return c;
}

// Pairs the results of a "get" sequence with their object ids by position, which works because
// CallSeq hands out results in the order of the calls. One id is consumed per result, and an early
// end of the sequence ends this one too.
class RemoteObjectSeq : public ObjectSeq {
public:
    RemoteObjectSeq(std::unique_ptr<RemoteEngine::CallSeq> seq, std::vector<ChunkId> ids,
                    std::function<void(std::string_view)> bad)
        : seq_(std::move(seq)), ids_(std::move(ids)), bad_(std::move(bad)) {}
    std::optional<FetchedObject> next() override {
        if (pos_ >= ids_.size()) return std::nullopt;
        std::optional<remote::Result> v = seq_->next();
        if (!v) return std::nullopt;
        FetchedObject f;
        f.id = ids_[pos_++];
        // A nil result means that the object is missing: the entry then has its id but no data,
        // and the caller decides what that means.
        if (!v->is_nil()) {
            if (!v->value.is_bytes_or_str()) bad_("an object that is not a byte string");
            f.data = v->value.take_bytes();
        }
        return f;
    }

private:
    std::unique_ptr<RemoteEngine::CallSeq> seq_;
    std::vector<ChunkId> ids_;
    std::function<void(std::string_view)> bad_;
    size_t pos_ = 0;
};

}  // namespace

// A value that is not binary gives an empty view, so the single length check refuses a wrong type
// as well as a wrong length.
ChunkId RemoteEngine::reply_id(msgpack::Reader& r) const {
    std::string_view b = r.peek_type() == Value::Type::Bin ? r.read_bin() : std::string_view();
    if (b.size() != 32) bad_reply("an object id that is not 32 bytes");
    ChunkId id{};
    std::memcpy(id.data(), b.data(), 32);
    return id;
}

std::string RemoteEngine::reply_bytes(remote::Result&& r) const {
    if (!r.value.is_bytes_or_str()) bad_reply("a reply that is not a byte string");
    return r.value.take_bytes();
}

// The connection is ended too, as the repository it was opened for has been removed. If the
// request fails, the exception leaves the connection open.
void RemoteEngine::destroy() {
    request("destroy", Call{});
    close();
}

RepositoryInfo RemoteEngine::info() {
    remote::Result r = request("info", Call{});
    static constexpr std::string_view keys[] = {"id", "version"};
    std::string_view f[std::size(keys)];
    try {
        // A reply that is not a map leaves both fields empty, and the loop below then reports the
        // missing "id".
        if (r.type_name() == "map") msgpack::Reader(r.packed).read_fields(keys, f);
    } catch (const msgpack::UnpackException&) {
        bad_reply("an info reply of the wrong form");
    }
    for (size_t k = 0; k < std::size(keys); ++k)
        if (f[k].empty()) bad_reply("a reply without \"" + std::string(keys[k]) + "\"");
    RepositoryInfo i;
    try {
        i.id = std::string(msgpack::Reader(f[0]).read_bytes());
        int64_t v = msgpack::Reader(f[1]).read_int();
        // Bounds the number before the conversion to int, so that a nonsense value cannot be
        // truncated into a plausible version.
        if (v < 0 || v > 1000) bad_reply("a repository version out of range");
        i.version = static_cast<int>(v);
    } catch (const msgpack::UnpackException&) {
        bad_reply("an info reply of the wrong form");
    }
    return i;
}

bool RemoteEngine::check(bool repair, double max_duration) {
    remote::Result r = request("check", args_call({{"repair", Value(repair)}, {"max_duration", Value(max_duration)}}));
    if (!r.value.is_bool()) bad_reply("a check result that is not a boolean");
    return r.value.as_bool();
}

// A fetch of a single object. A missing one gives nullopt if raise_missing is false; otherwise the
// server's error is thrown.
std::optional<std::string> RemoteEngine::get(const ChunkId& id, GetOptions options) {
    auto seq = get_many({id}, {options.read_data, false, options.raise_missing});
    std::optional<FetchedObject> f = seq->next();
    if (!f) return std::nullopt;
    return std::move(f->data);
}

// Prepares one request per id, without sending it. The id is also stored in the call, because
// CallSeq finds preloaded replies by it; a claimed preload was sent with preload_args(), so the
// arguments built here are then not used.
std::unique_ptr<ObjectSeq> RemoteEngine::get_many(std::vector<ChunkId> ids, GetManyOptions options) {
    std::deque<Call> calls;
    for (const ChunkId& id : ids) {
        Call c;
        policy_.get_args(c.args, id_value(id), options.read_data, options.raise_missing);
        c.id = id;
        calls.push_back(std::move(c));
    }
    // The callback and the sequence both refer to this engine, so the returned object must be
    // dropped before it.
    return std::make_unique<RemoteObjectSeq>(call_many("get", std::move(calls), true, options.is_preloaded),
                                             std::move(ids), [this](std::string_view what) { bad_reply(what); });
}

// With wait false the call returns once the request is queued, and a failure shows later through
// async_response().
void RemoteEngine::put(const ChunkId& id, std::string_view data, bool wait) {
    request("put", bin_call("data", data, args_call({{"id", id_value(id)}})), wait);
}

void RemoteEngine::delete_(const ChunkId& id, bool wait) { request("delete", args_call({{"id", id_value(id)}}), wait); }

// Returns true if a kept result was consumed and false if there is none; a kept error is thrown.
// With wait it first waits for outstanding ignored requests. Calling it until it returns false
// drains them.
bool RemoteEngine::async_response(bool wait) {
    if (!channel_open_) return false;
    auto seq = call_many(std::string(ASYNC_RESPONSES), {}, true, false, wait);
    return seq->next().has_value();
}

// Only announces the objects; the requests go out while a CallSeq is running. The count per id
// matters if an object is announced more than once, since each announcement leads to its own
// request.
void RemoteEngine::preload(const std::vector<ChunkId>& ids) {
    for (const ChunkId& id : ids) {
        preload_ids_.push_back(id);
        ++preload_pending_[id];
    }
}

void RemoteEngine::break_lock() { request("break_lock", Call{}); }

void RemoteEngine::migrate_lock(const storelocking::OwnerId&, const storelocking::OwnerId&) {}

std::string RemoteEngine::get_manifest() { return reply_bytes(request("get_manifest", Call{})); }

void RemoteEngine::put_manifest(std::string_view data) { request("put_manifest", bin_call("data", data)); }

void RemoteEngine::save_key(std::string_view keydata) { request("save_key", bin_call("keydata", keydata)); }

std::string RemoteEngine::load_key() { return reply_bytes(request("load_key", Call{})); }

// ---------------------------------------------------------------- the current client

namespace {

// What makes the engine the client of the current format: its version gates, the arguments of its
// requests and the exception classes it raises.
class CurrentRemotePolicy final : public RemotePolicy {
public:
    std::string_view class_name() const override { return "RemoteRepository"; }
    const std::vector<GateRow>& gates() const override {
        // A row holds the operation, the version that introduced it, and the arguments added
        // later, each with its own version, the value that matches the behaviour before it, and
        // whether a difference may be ignored. As v1_or_v2() is false here and the earlier
        // behaviour is true, "open" is refused on servers older than 2.0.0b9.
        static const std::vector<GateRow> rows = {
            {"open", "1.0.0", {{"v1_or_v2", "2.0.0b9", Value(true), false}}},
            {"info", "2.0.0a3", {}},
            {"check", "1.0.0", {{"max_duration", "1.2.0a4", Value(0), false}}},
            {"destroy", "1.0.0", {}},
            {"list", "1.0.0", {}},
            {"put", "1.0.0", {}},
            {"delete", "1.0.0", {}},
            {"save_key", "1.0.0", {}},
            {"load_key", "1.0.0", {}},
            {"break_lock", "1.0.0", {}},
            {"get_manifest", "2.0.0b8", {}},
            {"put_manifest", "2.0.0b8", {}},
            {"store_list", "2.0.0b8", {{"deleted", "2.0.0b14", Value(false), false}}},
            {"store_load", "2.0.0b8", {}},
            {"store_store", "2.0.0b8", {}},
            {"store_delete", "2.0.0b8", {{"deleted", "2.0.0b14", Value(false), false}}},
            {"store_move", "2.0.0b14", {}},
        };
        return rows;
    }
    bool v1_or_v2() const override { return false; }
    bool log_each_pass() const override { return true; }
    void get_args(msgpack::Map& out, const Value& id, bool read_data, bool raise_missing) const override {
        out = {{Value::str("id"), id},
               {Value::str("read_data"), Value(read_data)},
               {Value::str("raise_missing"), Value(raise_missing)}};
    }
    // A preloaded object that is missing comes back as null.
    void preload_args(msgpack::Map& out, const Value& id) const override {
        out = {{Value::str("id"), id}, {Value::str("raise_missing"), Value(false)}};
    }

    std::exception_ptr connection_closed() const override {
        return std::make_exception_ptr(remote::ConnectionClosed());
    }
    std::exception_ptr connection_closed_with_hint(const std::string& hint) const override {
        return std::make_exception_ptr(remote::ConnectionClosedWithHint(hint));
    }
    std::exception_ptr connection_broken(const std::string& hint) const override {
        return std::make_exception_ptr(remote::ConnectionBrokenWithHint(hint));
    }
    std::exception_ptr unexpected_data(const std::string& shown) const override {
        return std::make_exception_ptr(remote::UnexpectedRPCDataFormatFromServer(shown));
    }
    std::exception_ptr server_outdated(const std::string& what, const std::string& version) const override {
        return std::make_exception_ptr(remote::RPCServerOutdated(what, version));
    }

    // Turns an error received from the server into the local exception of the same class name, so
    // that callers handle remote and local failures alike.
    std::exception_ptr rebuild(ReceivedError&& e, const Location& location) const override {
        const std::string& cls = e.exception_class;
        auto arg = [&](size_t i) -> FmtArg {
            // A server may send fewer arguments than the class takes; a missing one becomes an
            // empty text instead of failing inside the error handling.
            return i < e.exception_args_count ? e.exception_arg(i) : FmtArg(std::string());
        };
        // Errors about the repository name it by the location the user gave rather than by the
        // path the server sent.
        const std::string& where = location.processed;
        if (cls == "Error") return std::make_exception_ptr(Error(arg(0)));
        if (cls == "ErrorWithTraceback") return std::make_exception_ptr(ErrorWithTraceback(arg(0)));
        if (cls == "InvalidRepository") return std::make_exception_ptr(Repository::InvalidRepository(where));
        if (cls == "DoesNotExist") return std::make_exception_ptr(Repository::DoesNotExist(where));
        if (cls == "AlreadyExists") return std::make_exception_ptr(Repository::AlreadyExists(where));
        if (cls == "CheckNeeded") return std::make_exception_ptr(Repository::CheckNeeded(where));
        if (cls == "IntegrityError") return std::make_exception_ptr(IntegrityError(arg(0)));
        if (cls == "PathNotAllowed") return std::make_exception_ptr(remote::PathNotAllowed(arg(0)));
        if (cls == "PathPermissionDenied") return std::make_exception_ptr(Repository::PathPermissionDenied(arg(0)));
        if (cls == "PathAlreadyExists") return std::make_exception_ptr(Repository::PathAlreadyExists(arg(0)));
        if (cls == "ParentPathDoesNotExist") return std::make_exception_ptr(Repository::ParentPathDoesNotExist(arg(0)));
        if (cls == "ObjectNotFound") return std::make_exception_ptr(Repository::ObjectNotFound(arg(0), FmtArg(where)));
        if (cls == "InvalidRPCMethod") return std::make_exception_ptr(remote::InvalidRPCMethod(arg(0)));
        // The lock errors come back as the store lock's classes, the ones a
        // current server's lock raises: a handler of that family catches them
        // from a remote repository as from a local one. (The older format's
        // file-system lock has classes of the same names, texts and exit
        // codes; its remote client raises those.)
        if (cls == "LockTimeout") return std::make_exception_ptr(storelocking::LockTimeout(arg(0)));
        if (cls == "LockFailed") return std::make_exception_ptr(storelocking::LockFailed(arg(0), arg(1)));
        if (cls == "NotLocked") return std::make_exception_ptr(storelocking::NotLocked(arg(0)));
        if (cls == "NotMyLock") return std::make_exception_ptr(storelocking::NotMyLock(arg(0)));
        if (cls == "NoManifestError") return std::make_exception_ptr(NoManifestError());
        if (cls == "InsufficientFreeSpaceError")
            return std::make_exception_ptr(Repository::InsufficientFreeSpaceError(arg(0), arg(1)));
        if (cls == "InvalidRepositoryConfig")
            return std::make_exception_ptr(Repository::InvalidRepositoryConfig(where, arg(1)));
        // A class with no counterpart keeps the whole reply. The move has to be the last step,
        // because cls refers into e.
        return std::make_exception_ptr(RemoteEngine::RPCError(std::move(e)));
    }
};

// One instance without state of its own is shared by both constructors of RemoteRepository.
const CurrentRemotePolicy current_remote_policy;

}  // namespace

namespace {
// The current format's client waits 1 s for the lock unless told otherwise;
// the server of the older one waits without limit.
OpenOptions current_remote_open(OpenOptions open) {
    if (!open.lock_wait) open.lock_wait = 1.0;
    return open;
}
}  // namespace

RemoteRepository::RemoteRepository(const Location& location, const OpenOptions& open, RemoteOptions options)
    : RemoteEngine(current_remote_policy, location, current_remote_open(open), std::move(options)) {}

RemoteRepository::RemoteRepository(const Location& location, Channel channel, const OpenOptions& open,
                                   RemoteOptions options)
    : RemoteEngine(current_remote_policy, location, channel, current_remote_open(open), std::move(options)) {}

RemoteRepository::~RemoteRepository() = default;

// Returns one page of the listing. A missing limit or marker is sent as nil, and the entry reader
// checks the shape of each pair before it reads the id and the size.
std::vector<ObjectListEntry> RemoteRepository::list(std::optional<size_t> limit, const std::optional<ChunkId>& marker) {
    remote::Result r =
        request("list", args_call({{"limit", limit ? Value(static_cast<unsigned long long>(*limit)) : Value()},
                                   {"marker", marker ? id_value(*marker) : Value()}}));
    // An entry packs to at least 36 bytes: a pair header, a 32-byte bin and a size.
    return reply_array<ObjectListEntry>(r, 36, "a listing entry of the wrong form", [&](msgpack::Reader& e) {
        if (e.peek_type() != Value::Type::Array || e.read_array_header() != 2)
            bad_reply("a listing entry that is not an [id, size] pair");
        // The reader moves forward as it goes, so the id has to be read before the size.
        ObjectListEntry entry{reply_id(e), 0};
        entry.size = e.read_uint();
        return entry;
    });
}

std::vector<store::ItemInfo> RemoteRepository::StoreView::list(const std::string& name, bool deleted) {
    remote::Result r =
        repo_.request("store_list", args_call({{"name", Value::str(name)}, {"deleted", Value(deleted)}}));
    if (r.type_name() != "array") repo_.bad_reply("a store listing that is not an array");
    // The smallest possible entry has 5 bytes: one for the array header and one for each of the
    // four fields.
    return repo_.reply_array<store::ItemInfo>(r, 5, "a store listing entry of the wrong form", [&](msgpack::Reader& e) {
        if (e.peek_type() != Value::Type::Array || e.read_array_header() != 4)
            repo_.bad_reply("a store listing entry of the wrong form");
        store::ItemInfo info;
        // The fields carry no names, so the order of these reads is the format: name, exists,
        // size, directory.
        info.name = std::string(e.read_bytes());
        info.exists = e.read_bool();
        info.size = e.read_int();
        info.directory = e.read_bool();
        return info;
    });
}

std::string RemoteRepository::StoreView::load(const std::string& name) {
    return repo_.reply_bytes(repo_.request("store_load", args_call({{"name", Value::str(name)}})));
}

void RemoteRepository::StoreView::store(const std::string& name, std::string_view value) {
    repo_.request("store_store", bin_call("value", value, args_call({{"name", Value::str(name)}})));
}

void RemoteRepository::StoreView::delete_(const std::string& name, bool deleted) {
    repo_.request("store_delete", args_call({{"name", Value::str(name)}, {"deleted", Value(deleted)}}));
}

// Returns the count reported by the server, or nullopt if the server does not know the request or
// reports no count.
std::optional<uint64_t> RemoteRepository::remove_stale_temporaries() {
    remote::Result r;
    try {
        r = request("remove_stale_temporaries", Call{});
    } catch (const remote::InvalidRPCMethod&) {
        // A server of an earlier version has no such request; the
        // conversation goes on.
        return std::nullopt;
    }
    if (r.is_nil()) return std::nullopt;
    // Containers are ruled out before the value is looked at. The sign is checked only for the
    // signed type, since a negative number would become a huge count in as_uint().
    if (r.is_container() || !r.value.is_int() || (r.value.type() == Value::Type::Int && r.value.as_int() < 0))
        bad_reply("a count of removed files that is not a count");
    return r.value.as_uint();
}

void RemoteRepository::StoreView::move(const std::string& name, const StoreMove& how) {
    // One request covers renaming, soft deletion and restoring. Only a rename carries a new name
    // and may set "deleted"; the other kinds send nil and false for them and set their own flag.
    bool rename = how.kind == StoreMove::Kind::Rename;
    repo_.request("store_move", args_call({{"name", Value::str(name)},
                                           {"new_name", rename ? Value::str(how.new_name) : Value()},
                                           {"delete", Value(how.kind == StoreMove::Kind::SoftDelete)},
                                           {"undelete", Value(how.kind == StoreMove::Kind::Undelete)},
                                           {"deleted", Value(rename && how.deleted)}}));
}

}  // namespace vesk
