// The remote repository client: a RepositoryBase whose every operation is a
// request to a `vesk serve` process, reached through an SSH child
// (ssh://[user@]host[:port]/path) or a UNIX socket (socket:///path). The
// wire format is vesk/remote.h; this is the conversation around it.
//
//   RemoteRepository repo(Location("ssh://backup@host/srv/repo"), false, false, 1.0, true, options);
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
//
// Single-threaded: one object is one connection, used by one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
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
};

// The SSH part of the command line: the rsh words, "-p PORT" when the
// location has a port, then [user@]host.
std::vector<std::string> ssh_cmd(const Location& location, const RemoteOptions& options);
// The server part: the remote program, "serve" and the client's log level
// and repository debug topics.
std::vector<std::string> vesk_cmd(const RemoteOptions& options);

class RemoteRepository : public RepositoryBase {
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
        const msgpack::Value& reply() const { return reply_.reply; }
        const char* what() const noexcept override { return reply_.exception_short.c_str(); }

    private:
        remote::ReceivedError reply_;
    };
    using RPCServerOutdated = remote::RPCServerOutdated;

    static constexpr size_t MAX_INFLIGHT = 100;
    static constexpr size_t SEND_CHUNK = 1048576;
    static constexpr size_t STDERR_READ = 32768;
    static constexpr double SHUTDOWN_GRACE = 30;

    // Remembers what to open; connects nothing (see enter()).
    RemoteRepository(const Location& location, bool create = false, bool exclusive = false, double lock_wait = 1.0,
                     bool lock = true, RemoteOptions options = {});
    // Seam for tests: a conversation with a scripted server over the given
    // descriptors (taken over; read_fd == write_fd for a socket-like
    // channel; stderr_fd -1 for none).
    struct Channel {
        int read_fd = -1;
        int write_fd = -1;
        int stderr_fd = -1;
    };
    RemoteRepository(const Location& location, Channel channel, bool create = false, bool exclusive = false,
                     double lock_wait = 1.0, bool lock = true, RemoteOptions options = {});
    // Still connected: closes and logs an internal error (holders close).
    ~RemoteRepository() override;
    RemoteRepository(const RemoteRepository&) = delete;
    RemoteRepository& operator=(const RemoteRepository&) = delete;

    // Connects, negotiates, opens (creating when the constructor asked) and
    // asks the info. Does nothing when already connected.
    void enter() override;
    // Connects with "open" creating the repository (there is one request for
    // both); open() afterwards finds it connected and does nothing.
    void create() override;
    void open(bool exclusive, double lock_wait, bool lock = true) override;
    // Sends "close" and waits for its reply, then ends the channel. While an
    // exception unwinds (the failure path of a scope) the reply is awaited
    // for at most SHUTDOWN_GRACE seconds. A second close does nothing.
    void close() override;
    // Removes the repository on the server, then closes the connection.
    void destroy() override;

    RepositoryInfo info() override;
    bool check(bool repair = false, double max_duration = 0) override;
    std::vector<ObjectListEntry> list(std::optional<size_t> limit = std::nullopt,
                                      const std::optional<ChunkId>& marker = std::nullopt) override;
    std::optional<std::string> get(const ChunkId& id, GetOptions options = {}) override;
    std::unique_ptr<ObjectSeq> get_many(std::vector<ChunkId> ids, GetManyOptions options = {}) override;
    void put(const ChunkId& id, std::string_view data, bool wait = true) override;
    void delete_(const ChunkId& id, bool wait = true) override;
    bool async_response(bool wait = true) override;
    void preload(const std::vector<ChunkId>& ids) override;
    void break_lock() override;
    // The lock is held by the server process, whose identity does not change.
    void migrate_lock(const storelocking::OwnerId& old_id, const storelocking::OwnerId& new_id) override;
    std::string get_manifest() override;
    void put_manifest(std::string_view data) override;
    void save_key(std::string_view keydata) override;
    std::string load_key() override;
    std::vector<store::ItemInfo> store_list(const std::string& name, bool deleted = false) override;
    std::string store_load(const std::string& name) override;
    void store_store(const std::string& name, std::string_view value) override;
    void store_delete(const std::string& name, bool deleted = false) override;
    void store_move(const std::string& name, const StoreMove& how) override;

    const Location& location() const override { return location_; }
    const std::string& id() const override { return id_; }
    int version() const override { return version_; }
    // "<RemoteRepository PATH>" with the location's canonical path.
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
    msgpack::Value call(std::string cmd, Call c, bool wait = true);

private:
    friend class CallSeq;
    void connect();
    void start_ssh();
    void connect_socket();
    void negotiate();
    void close_channel() noexcept;
    void version_gate(std::string_view op, std::string_view since,
                      std::initializer_list<std::tuple<std::string_view, std::string_view, bool, bool>> params = {});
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

    Location location_;
    RemoteOptions options_;
    bool do_create_ = false, exclusive_ = false, do_lock_ = true;
    double lock_wait_ = 1.0;

    std::string id_;
    int version_ = 0;
    std::vector<int> server_version_;
    bool connected_ = false;
    bool channel_open_ = false;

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
    std::string read_buf_;
    msgpack::Packer packer_;

    std::optional<ChildProcess> child_;
    int read_fd_ = -1, write_fd_ = -1, stderr_fd_ = -1;
    bool is_socket_ = false;
    bool test_channel_ = false;
    // The last pump() found the request descriptor writable.
    bool writable_ = false;
};

// The lazy result sequence of RemoteRepository::call_many.
class RemoteRepository::CallSeq {
public:
    CallSeq(RemoteRepository& repo, std::string cmd, std::deque<Call> calls, bool wait, bool is_preloaded,
            bool async_wait);
    // Abandoning it drops the replies it still awaits.
    ~CallSeq();
    CallSeq(const CallSeq&) = delete;
    CallSeq& operator=(const CallSeq&) = delete;
    // The next result ("r" of the reply), or nothing at the end; an error
    // reply is raised here and ends the sequence.
    std::optional<msgpack::Value> next();

private:
    void abandon() noexcept;
    RemoteRepository& repo_;
    std::string cmd_;
    std::deque<Call> calls_;
    std::deque<uint64_t> waiting_for_;
    bool wait_, is_preloaded_, async_wait_;
    size_t maximum_to_send_;
    bool started_ = false, done_ = false;
};

}  // namespace vesk
