// The remote repository clients: RepositoryBase objects whose every
// operation is a request to a `vesk serve` process, reached through an SSH
// child (ssh://[user@]host[:port]/path) or a UNIX socket (socket:///path).
// The wire format is vesk/remote.h; this is the conversation around it.
//
// One engine (RemoteEngine) holds the conversation; a client is the engine
// with a RemotePolicy (its texts, error family, error rebuilding, version
// gates and object-read arguments) and the operations that differ. Here the
// current format's RemoteRepository; the older format's client is
// vesk/legacyremote.h.
//
//   RemoteRepository repo(Location("ssh://backup@host/srv/repo"), {.exclusive = true}, options);
//   RepositoryGuard guard(repo);          // connect, negotiate, open, info
//   auto objects = repo.get_many(ids);    // pipelined, up to 100 in flight
//   repo.put(id, data, /*wait=*/false);   // queued, its outcome comes later
//   while (repo.async_response()) {}      // collects (raises) deferred failures
//
// Guarantees:
// - Results come in the order asked for, however the server's replies
//   interleave; an error reply is raised at the position of its request, and
//   what was asked after it is abandoned (its replies are dropped on arrival,
//   never kept).
// - A failed version gate (RPCServerOutdated) sends nothing.
// - Constructing connects nothing: enter(), create() or open() connect,
//   negotiate, open the repository on the server and ask its info; if any of
//   that fails the connection is closed again, and a failure of that close
//   never replaces the first failure.
// - The remote program path (--remote-path, VESK_REMOTE_PATH) and the debug
//   topics travel on the SSH command line, so the remote user's shell reads
//   them: they are the user's own settings for their own account, quoted as
//   the user wrote them.
// - A client never waits forever for the server: while a request is
//   outstanding, a server that sends nothing for the idle limit
//   (remote_timeout()) ends the command with the client's ConnectionClosed
//   family. The server keeps a long request alive with debug-level log
//   pushes at the interval the client asks for at negotiation, so long work
//   (a check, a lock wait) never trips it. On a socket the limit starts with
//   the server's first byte: the server serves one connection at a time,
//   and a client queued behind another is told so, never cut off.
// - A reply whose message id no request awaits is a protocol error at once
//   (UnexpectedRPCDataFormatFromServer of the client's family). After that,
//   or after the idle limit, the conversation is given up: close() sends
//   nothing more and ends the channel at once.
//
// Single-threaded: one object is one connection, used by one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/process.h"
#include "vesk/remote.h"
#include "vesk/repository.h"

namespace vesk {

// A write rate limit in bytes per second (0: none), spent in periods of
// 0.1 s: each period adds a tenth of the limit to the quota, which never
// exceeds two periods' worth (the burst after idle time).
class SleepingBandwidthLimiter {
public:
    static constexpr double RATELIMIT_PERIOD = 0.1;

    explicit SleepingBandwidthLimiter(uint64_t limit);
    // One write of data (cut to the quota) to fd; the count written, 0 when
    // the write would block. A broken pipe is ConnectionBrokenWithHint
    // ("Broken Pipe"); other failures OSError. Waits go through
    // current_clock(), so tests run it on a fake clock.
    size_t write(int fd, std::string_view data);

    uint64_t ratelimit() const { return ratelimit_; }
    uint64_t quota() const { return quota_; }

private:
    uint64_t ratelimit_ = 0;  // bytes per period; 0: no limit
    uint64_t quota_ = 0;
    double last_ = 0;
};

// The idle limit of the remote clients in seconds (0: none), from
// VESK_REMOTE_TIMEOUT (unset or empty: DEFAULT_REMOTE_TIMEOUT). A value that
// is not a number of seconds is an Error naming the variable.
inline constexpr double DEFAULT_REMOTE_TIMEOUT = 60;
double remote_timeout();
// The rules of remote_timeout() for a given text.
double parse_remote_timeout(std::string_view text);

// How to reach the server (the command-line options of the client).
struct RemoteOptions {
    // --rsh; without it VESK_RSH, else "ssh".
    std::optional<std::string> rsh;
    // --remote-path; without it VESK_REMOTE_PATH, else "vesk".
    std::optional<std::string> remote_path;
    // --socket PATH for socket:// locations; the default socket without it.
    std::optional<std::string> socket_path;
    std::optional<int64_t> upload_ratelimit;  // KiB/s; 0 or none: no limit
    std::optional<int64_t> upload_buffer;     // MiB; 0 or none: no buffer
    std::vector<std::string> debug_topics;
    // The idle limit in seconds (0: none); without it remote_timeout().
    std::optional<double> timeout;
};

// The SSH part of the command line: the rsh words, "-p PORT" when the
// location has a port, then [user@]host. When the rsh program is ssh and
// there is an idle limit, ssh's own keep-alive (ServerAliveInterval and
// ServerAliveCountMax, a third of the limit three times) notices a dead
// network path in about the same time; either option set in the rsh words
// (-o NAME=VALUE, -oNAME=VALUE, any case) is left to the user.
std::vector<std::string> ssh_cmd(const Location& location, const RemoteOptions& options);
// The server part: the remote program, "serve" and the client's log level
// and repository debug topics.
std::vector<std::string> vesk_cmd(const RemoteOptions& options);

// One row of a client's version gate: the operation's minimum server
// version and its parameters that newer servers understand. A gated
// parameter passes an older server when its value is the earlier fixed
// behaviour (`previously`), or when it is droppable (the older server
// ignores it); else nothing is sent and RPCServerOutdated names it.
struct GateParam {
    std::string_view name;
    std::string_view since;
    msgpack::Value previously;
    bool dontcare = false;
};
struct GateRow {
    std::string_view op;
    std::string_view since;
    std::vector<GateParam> params;
};

// What tells the clients of one engine apart: their texts, the errors they
// raise (each client its own protocol error family, so a handler of one
// never catches the other's), how they rebuild a server's error reply, their
// version gates and the arguments of their object reads. One object per
// client class, alive for the whole program.
class RemotePolicy {
public:
    virtual ~RemotePolicy() = default;
    // The class name in the text form and the debug lines.
    virtual std::string_view class_name() const = 0;
    // Operations without a row are ungated.
    virtual const std::vector<GateRow>& gates() const = 0;
    // The "v1_or_v2" value of "open": which format the server opens.
    virtual bool v1_or_v2() const = 0;
    // A debug line per pass of the engine's loop.
    virtual bool log_each_pass() const = 0;
    // The arguments of "get" for one id, and of the request of a preloaded id.
    virtual void get_args(msgpack::Map& out, const msgpack::Value& id, bool read_data, bool raise_missing) const = 0;
    virtual void preload_args(msgpack::Map& out, const msgpack::Value& id) const = 0;

    // The error factory: the protocol errors, each as the exception the
    // engine raises.
    virtual std::exception_ptr connection_closed() const = 0;
    virtual std::exception_ptr connection_closed_with_hint(const std::string& hint) const = 0;
    virtual std::exception_ptr connection_broken(const std::string& hint) const = 0;
    virtual std::exception_ptr unexpected_data(const std::string& shown) const = 0;
    virtual std::exception_ptr server_outdated(const std::string& what, const std::string& version) const = 0;
    // The client's rebuilt error of a server's error reply.
    virtual std::exception_ptr rebuild(remote::ReceivedError&& e, const Location& location) const = 0;
};

// The engine every remote client runs: connection set-up over SSH or a
// socket, negotiation, the pipelined call engine with its send queue, upload
// buffer and rate limit, pushed log records, the SSH child's error stream,
// deferred outcomes, preloading and closing. A client derives from it with
// its policy and the operations that differ.
class RemoteEngine : public RepositoryBase {
public:
    // A server failure that no class of ours rebuilds: the server's report.
    class RPCError : public RPCErrorBase {
    public:
        explicit RPCError(remote::ReceivedError reply);
        std::string get_message() const override { return reply_.exception_short; }
        bool traceback() const override { return reply_.exception_trace; }
        std::string exception_class() const override { return reply_.exception_class; }
        std::string exception_full() const override { return reply_.exception_full; }
        std::string sysinfo() const override { return reply_.sysinfo; }
        // The whole error reply, packed.
        const std::string& reply() const { return reply_.reply; }
        const char* what() const noexcept override { return reply_.exception_short.c_str(); }

    private:
        remote::ReceivedError reply_;
    };

    static constexpr size_t MAX_INFLIGHT = 100;
    static constexpr size_t SEND_CHUNK = 1048576;
    static constexpr size_t STDERR_READ = 32768;
    static constexpr double SHUTDOWN_GRACE = 30;
    // A socket client that has heard nothing from the server for this long
    // says that it waits its turn.
    static constexpr double QUEUED_NOTE = 5;

    // Seam for tests: a conversation with a scripted server over the given
    // descriptors (taken over; read_fd == write_fd for a socket-like
    // channel; stderr_fd -1 for none).
    struct Channel {
        int read_fd = -1;
        int write_fd = -1;
        int stderr_fd = -1;
    };

    // Still connected: closes and logs an internal error (holders close).
    ~RemoteEngine() override;
    RemoteEngine(const RemoteEngine&) = delete;
    RemoteEngine& operator=(const RemoteEngine&) = delete;

    // Connects, negotiates, opens (creating when the constructor asked) and
    // asks the info. Does nothing when already connected.
    void enter() override;
    // Connects with "open" creating the repository (there is one request for
    // both); open() afterwards finds it connected and does nothing.
    void create() override;
    void open(bool exclusive, double lock_wait, bool lock = true) override;
    // Sends "close" and waits for its reply, then ends the channel. While an
    // exception unwinds (the failure path of a scope) the client's
    // leave_after_failure() runs first and the replies are awaited for at
    // most SHUTDOWN_GRACE seconds in all. A second close does nothing.
    void close() override;
    // Removes the repository on the server, then closes the connection.
    void destroy() override;

    RepositoryInfo info() override;
    bool check(bool repair = false, double max_duration = 0) override;
    std::optional<std::string> get(const ChunkId& id, GetOptions options = {}) override;
    std::unique_ptr<ObjectSeq> get_many(std::vector<ChunkId> ids, GetManyOptions options = {}) override;
    void put(const ChunkId& id, std::string_view data, bool wait = true) override;
    void delete_(const ChunkId& id, bool wait = true) override;
    bool async_response(bool wait = true) override;
    void preload(const std::vector<ChunkId>& ids) override;
    void break_lock() override;
    // The lock is held by the server process, whose identity does not change.
    void migrate_lock(const storelocking::OwnerId& old_id, const storelocking::OwnerId& new_id) override;
    RepositoryTraits traits() const override { return {.remote = true}; }
    std::string get_manifest() override;
    void put_manifest(std::string_view data) override;
    void save_key(std::string_view keydata) override;
    std::string load_key() override;

    const Location& location() const override { return location_; }
    const std::string& id() const override { return id_; }
    int version() const override { return version_; }
    // "<CLASS PATH>" with the client's class name and the location's
    // canonical path.
    std::string repr() const override;

    bool connected() const { return connected_; }
    const std::vector<int>& server_version() const { return server_version_; }
    uint64_t rx_bytes() const override { return rx_bytes_; }
    uint64_t tx_bytes() const override { return tx_bytes_; }
    uint64_t msgid() const { return msgid_; }
    // Replies stored for calls still to collect them.
    size_t stored_responses() const { return responses_.size(); }

    // One request of the pipelining engine, for the operations and tests.
    struct Call {
        msgpack::Map args;
        // For "get": the id asked for (to take over a preloaded request).
        std::optional<ChunkId> id;
        // A last argument whose bytes are queued as they are, uncopied into
        // the argument map (the data of put and friends).
        std::string_view bin_key, bin_value;
        bool has_bin = false;
    };
    class CallSeq;
    // The engine: a lazy sequence of the results of calls, in call order.
    // With !wait the calls are only queued (their outcomes go to
    // async_response). "async_responses" as cmd, without calls, is
    // async_response's collection.
    std::unique_ptr<CallSeq> call_many(std::string cmd, std::deque<Call> calls, bool wait = true,
                                       bool is_preloaded = false, bool async_wait = true);
    // One call: its result (null without wait).
    remote::Result call(std::string cmd, Call c, bool wait = true);

protected:
    // `lock_wait` nothing: the server waits for the lock without limit.
    RemoteEngine(const RemotePolicy& policy, const Location& location, const OpenOptions& open,
                 RemoteOptions options);
    RemoteEngine(const RemotePolicy& policy, const Location& location, Channel channel, const OpenOptions& open,
                 RemoteOptions options);

    // The version gate of the policy's table for `op` with the call's
    // arguments (RPCServerOutdated; nothing is sent), then the call.
    remote::Result request(std::string_view op, Call c, bool wait = true);
    void version_gate(std::string_view op, const Call& c) const;
    // Called by close() on the failure path, before "close" is sent, with
    // the grace deadline set; must not throw.
    virtual void leave_after_failure() noexcept {}
    // UnexpectedRPCDataFormatFromServer of the client's family.
    [[noreturn]] void bad_reply(std::string_view what) const;
    // An object id (a 32-byte bin value) and a byte string, checked.
    ChunkId reply_id(msgpack::Reader& r) const;
    std::string reply_bytes(remote::Result&& r) const;
    // The elements of a result that must be an array ("a listing that is
    // not an array" otherwise), each read by `element` from the reader; a
    // malformed one is bad_reply(`wrong`). The count reserved is bounded by
    // the bytes the result holds, at `min_size` bytes per element.
    template <class T, class Element>
    std::vector<T> reply_array(const remote::Result& r, size_t min_size, std::string_view wrong,
                               Element&& element) const;
    const RemotePolicy& policy() const { return policy_; }

private:
    friend class CallSeq;
    void connect();
    void start_ssh();
    void connect_socket();
    void negotiate();
    void close_channel() noexcept;
    // Raises the rebuilt error of an error reply.
    [[noreturn]] void handle_error(remote::ReceivedError&& e);
    void send_buffer();
    void queue_request(uint64_t msgid, std::string_view cmd, const Call& c);
    // One wait and what it brought; waiting_for / calls say what to ask.
    void pump(bool want_write);
    void read_replies();
    void read_stderr(bool final_read);
    void log_stderr_line(std::string_view line);
    // The reply stream ended: the error stream's last words, then ConnectionClosed.
    [[noreturn]] void reply_stream_ended();
    [[noreturn]] void connection_closed();
    // The server owes replies and sent nothing for the idle limit: the
    // conversation is given up with ConnectionClosedWithHint naming it.
    [[noreturn]] void server_silent();
    // The server's bytes make no sense here: the conversation is given up.
    [[noreturn]] void protocol_error(const std::string& shown);
    // How long the next wait may last (milliseconds): at most a second, less
    // when the idle limit or the note of a queued socket client is due.
    int wait_budget_ms(double now) const;
    // After a wait: the note of a queued socket client, and the idle limit.
    void watch_idle(double now, bool moved);

    const RemotePolicy& policy_;
    Location location_;
    RemoteOptions options_;
    bool do_create_ = false, exclusive_ = false, do_lock_ = true;
    std::optional<double> lock_wait_;

    std::string id_;
    int version_ = 0;
    std::vector<int> server_version_;
    bool connected_ = false;
    bool channel_open_ = false;
    // The peer ended the conversation (the last error raised was the
    // policy's ConnectionClosed).
    bool peer_closed_ = false;

    uint64_t msgid_ = 0;
    EfficientCollectionQueue to_send_{SEND_CHUNK};
    std::deque<ChunkId> preload_ids_;
    // How often each id waits in preload_ids_.
    std::map<ChunkId, size_t> preload_pending_;
    std::map<ChunkId, std::deque<uint64_t>> chunkid_to_msgids_;
    std::map<uint64_t, std::variant<remote::Reply, remote::ReceivedError>> responses_;
    std::set<uint64_t> ignore_responses_;
    // Outcomes of requests sent without waiting, in arrival order.
    std::vector<std::pair<uint64_t, std::variant<remote::Reply, remote::ReceivedError>>> async_responses_;
    // Requests of abandoned result sequences: their replies are dropped.
    std::set<uint64_t> discard_responses_;
    std::optional<double> shutdown_time_;
    uint64_t rx_bytes_ = 0, tx_bytes_ = 0;
    std::string stderr_received_;
    SleepingBandwidthLimiter ratelimit_;
    size_t upload_buffer_size_limit_ = 0;
    msgpack::Unpacker unpacker_;
    msgpack::Packer packer_;

    std::optional<ChildProcess> child_;
    int read_fd_ = -1, write_fd_ = -1, stderr_fd_ = -1;
    bool is_socket_ = false;
    bool test_channel_ = false;
    // The last pump() found the request descriptor writable.
    bool writable_ = false;

    // The idle limit in seconds (0: none), fixed when connecting.
    double idle_limit_ = 0;
    // Requests sent (or queued) whose reply has not come: the only ids a
    // reply may carry.
    std::set<uint64_t> outstanding_;
    // Monotonic time of the last byte moved either way (or of the request
    // that ended an idle spell); the idle limit runs from it.
    double last_activity_ = 0;
    // The server has sent its first byte (on a socket the limit starts then).
    bool heard_from_server_ = false;
    double connected_at_ = 0;
    bool told_queued_ = false;
    std::string socket_path_;
    // Why the conversation was given up (silence, nonsense), raised again
    // by every later call: nothing more is sent and the channel ends at once.
    std::exception_ptr given_up_;
};

// The client of the current repository format.
class RemoteRepository : public RemoteEngine {
public:
    using RPCServerOutdated = remote::RPCServerOutdated;

    // Remembers what to open; connects nothing (see enter()).
    // Without a lock wait: 1 s.
    explicit RemoteRepository(const Location& location, const OpenOptions& open = {}, RemoteOptions options = {});
    RemoteRepository(const Location& location, Channel channel, const OpenOptions& open = {},
                     RemoteOptions options = {});
    ~RemoteRepository() override;

    std::vector<ObjectListEntry> list(std::optional<size_t> limit = std::nullopt,
                                      const std::optional<ChunkId>& marker = std::nullopt) override;
    // Each operation is sent as the request "store_<operation>" (store_list,
    // ...), under the version gates of the policy's table.
    StoreAccess& store_access() override { return store_view_; }
    // The server's sweep of its store: the count it removed, or nothing when
    // it cannot sweep, a server of an earlier version included (it refuses
    // the request as InvalidRPCMethod).
    std::optional<uint64_t> remove_stale_temporaries() override;

private:
    // The view store_access() hands out.
    class StoreView : public StoreAccess {
    public:
        explicit StoreView(RemoteRepository& repo) : repo_(repo) {}
        std::vector<store::ItemInfo> list(const std::string& name, bool deleted = false) override;
        std::string load(const std::string& name) override;
        void store(const std::string& name, std::string_view value) override;
        void delete_(const std::string& name, bool deleted = false) override;
        void move(const std::string& name, const StoreMove& how) override;

    private:
        RemoteRepository& repo_;
    };
    StoreView store_view_{*this};
};

// The lazy result sequence of RemoteEngine::call_many.
class RemoteEngine::CallSeq {
public:
    CallSeq(RemoteEngine& repo, std::string cmd, std::deque<Call> calls, bool wait, bool is_preloaded,
            bool async_wait);
    // Abandoning it drops the replies it still awaits.
    ~CallSeq();
    CallSeq(const CallSeq&) = delete;
    CallSeq& operator=(const CallSeq&) = delete;
    // The next result ("r" of the reply), or nothing at the end; an error
    // reply is raised here and ends the sequence.
    std::optional<remote::Result> next();

private:
    void abandon() noexcept;
    RemoteEngine& repo_;
    std::string cmd_;
    std::deque<Call> calls_;
    std::deque<uint64_t> waiting_for_;
    bool wait_, is_preloaded_, async_wait_;
    size_t maximum_to_send_;
    bool started_ = false, done_ = false;
};

template <class T, class Element>
std::vector<T> RemoteEngine::reply_array(const remote::Result& r, size_t min_size, std::string_view wrong,
                                         Element&& element) const {
    if (!r.is_container()) bad_reply("a listing that is not an array");
    std::vector<T> out;
    try {
        msgpack::Reader reader(r.packed);
        if (reader.peek_type() != msgpack::Value::Type::Array) bad_reply("a listing that is not an array");
        uint32_t n = reader.read_array_header();
        out.reserve(std::min<size_t>(n, r.packed.size() / min_size));
        for (uint32_t i = 0; i < n; ++i) out.push_back(element(reader));
    } catch (const msgpack::UnpackException&) {
        bad_reply(wrong);
    }
    return out;
}

}  // namespace vesk
