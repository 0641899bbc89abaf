// The repository server: the far end of a remote repository. It reads
// requests from one byte channel (standard input, or a connection on a UNIX
// socket), runs each on a local repository that the client's "open" named,
// and answers in request order, pushing the log records of the work in
// between (the wire format is vesk/remote.h). The exception: a put to a
// repository of the current format on a store that takes parallel writes is
// written in the background and answered once written, so its reply may
// come after those of requests behind it (every request that reads or
// refers to objects waits for the writes before it; the client matches
// replies by message id).
//
//   RepositoryServer server(ServerOptions{...});
//   server.serve();                      // stdin/stdout, or the socket of the options
//   server.serve_connection(in, out);    // one conversation, for tests
//
// What it guarantees:
// - Only the methods of the allow-list in force are served: before any open
//   "open", "close" and "negotiate"; after an open the current list
//   (rpc_methods_current) or the legacy one (rpc_methods_legacy), switched by
//   open before the path is examined and kept by close.
// - Arguments the operation does not declare are dropped; declared ones are
//   type-checked before anything runs, missing ones take the server's
//   defaults. Any failure of a request is an error reply, and the
//   conversation goes on.
// - The repository path is resolved (symbolic links, "." and "..") before
//   it is held against --restrict-to-path (the path or below it) and
//   --restrict-to-repository (exactly the path).
// - A client that goes away without "close" leaves its repository as a
//   failed scope: the lock is released, a legacy transaction rolled back.
// - Standard output carries nothing but protocol messages.
// - A request that runs long is kept alive for the client: while one has
//   been running for the keep-alive interval without anything written, the
//   queued log records are pushed, or, when there are none, a debug-level
//   record saying that the request still runs. The interval is what the
//   client asked for at negotiation ("keepalive" in its client_data),
//   between KEEPALIVE_MIN and KEEPALIVE_DEFAULT seconds; KEEPALIVE_DEFAULT
//   for a client that asked nothing. Every message is written whole, one at
//   a time, so a push never lands inside a reply.
//
// One connection at a time, one request at a time; the keep-alive runs on a
// thread of its own per conversation, which does nothing but those pushes,
// and the repository's writers answer the puts they wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/helpers/msgpack.h"
#include "vesk/remote.h"

namespace vesk {

class RepositoryBase;

// ---------------------------------------------------------------- declared arguments

// The type of a declared argument, as checked before the call. "Id" is a
// 32-byte byte string; "Path" text or bytes; "Opt..." also null.
// "ClientData" is negotiate's: any value, of which only a map's
// "client_version" is read (a map holding just that, else null).
enum class ArgKind { ClientData, Bool, OptBool, Number, OptNumber, OptUInt, Id, OptId, Bytes, Text, OptText, Path };

struct ArgSpec {
    std::string_view name;
    ArgKind kind;
    // The server's default; none: the argument must be sent.
    std::optional<msgpack::Value> fallback;
};

struct MethodSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
};

// Every method a client may name, the server's own ones included, with the
// arguments each declares. nullptr for a name that is none of them.
const MethodSpec* find_method(std::string_view name);

// The arguments of one call after filter_args: every declared argument,
// checked against its kind, the sent value or the default.
class CallArgs {
public:
    CallArgs() = default;
    CallArgs(const MethodSpec* spec, std::vector<msgpack::Value> values)
        : spec_(spec), values_(std::move(values)) {}

    const msgpack::Value& get(std::string_view name) const;
    bool flag(std::string_view name) const { return get(name).as_bool(); }
    double number(std::string_view name) const { return get(name).as_number(); }
    std::optional<double> opt_number(std::string_view name) const;
    std::optional<bool> opt_flag(std::string_view name) const;
    std::optional<uint64_t> opt_uint(std::string_view name) const;
    const std::string& bytes(std::string_view name) const { return get(name).as_bytes(); }
    std::optional<std::string> opt_text(std::string_view name) const;

private:
    const MethodSpec* spec_ = nullptr;
    std::vector<msgpack::Value> values_;
};

// The packed values of the arguments `method` declares, in its order (empty
// for one not sent), out of a request's packed argument map; the others are
// dropped unread. A declared argument sent twice:
// UnexpectedRPCDataFormatFromClient.
std::vector<std::string_view> declared_args(const MethodSpec& method, std::string_view packed_args);
// Checks the kinds of the declared arguments and fills in the defaults. An
// argument of the wrong kind, or a required one not sent: Error naming it.
CallArgs filter_args(const MethodSpec& method, const std::vector<std::string_view>& sent);

// ---------------------------------------------------------------- what is served

// A repository as the server serves it. The adapter of a repository class
// maps the method names of the protocol onto its operations.
class ServedRepository {
public:
    virtual ~ServedRepository() = default;
    // Scope entry: creates when asked, opens, locks; returns the 32-byte id.
    virtual std::string enter() = 0;
    // Scope exit. Without failure: the repository's close, which may raise;
    // with failure (the client went away): quietly, releasing the lock, and
    // for a legacy repository rolling back what was not committed.
    virtual void leave(bool failed) = 0;
    // One allowed method with its filtered arguments; the result is packed
    // into `out` (nil for none).
    virtual void call(const MethodSpec& method, const CallArgs& args, msgpack::Packer& out) = 0;
    // A put written in the background, whose outcome goes to `done` on the
    // writing thread; false when this repository writes it in call().
    virtual bool put_reporting(const CallArgs& /*args*/, std::function<void(std::exception_ptr)> /*done*/) {
        return false;
    }
};

// What open asks of a repository class.
struct OpenRequest {
    std::string path;  // resolved and admitted
    bool create = false;
    std::optional<double> lock_wait;
    bool lock = true;
    bool exclusive = false;
    // As sent: nothing leaves a legacy repository's lock mode open (shared,
    // upgraded by the first transaction).
    std::optional<bool> exclusive_sent;
    // Current repositories only; legacy ones are served without.
    std::optional<std::string> permissions;
    // The server's send_queued_log, for a repository that reports during
    // long operations.
    std::function<void()> send_log;
};
using RepositoryOpener = std::function<std::unique_ptr<ServedRepository>(const OpenRequest&)>;

// A current repository (vesk/repository.h) on the resolved path.
std::unique_ptr<ServedRepository> open_current_repository(const OpenRequest& request);
// A repository of the older format (vesk/legacyrepository.h) on the resolved
// path, reporting through the request's send_log during long operations.
std::unique_ptr<ServedRepository> open_legacy_repository(const OpenRequest& request);
// Any repository of the current interface (created already, or created by
// its own enter()), served by the same adapter: for other back ends, tests
// and fuzzing.
std::unique_ptr<ServedRepository> serve_repository(std::unique_ptr<RepositoryBase> repository);

// ---------------------------------------------------------------- the server

struct ServerOptions {
    std::optional<std::vector<std::string>> restrict_to_paths;
    std::optional<std::vector<std::string>> restrict_to_repositories;
    // Nothing: standard input and output; else the socket's path.
    std::optional<std::string> socket_path;
    // The permission mode for current repositories (else the repository's
    // own fallback, VESK_REPO_PERMISSIONS).
    std::optional<std::string> permissions;
};

class RepositoryServer {
public:
    // The keep-alive interval's bounds, in seconds.
    static constexpr double KEEPALIVE_DEFAULT = 10;
    static constexpr double KEEPALIVE_MIN = 0.1;

    // 23 names, after opening a current repository. A server of an earlier
    // version lacks "remove_stale_temporaries" and refuses it as
    // InvalidRPCMethod, which its clients take as "not offered".
    static const std::vector<std::string_view>& rpc_methods_current();
    // 18 names, after opening a repository of the older format.
    static const std::vector<std::string_view>& rpc_methods_legacy();
    // Before any open.
    static const std::vector<std::string_view>& rpc_methods_unopened();

    explicit RepositoryServer(ServerOptions options);
    ~RepositoryServer();
    RepositoryServer(const RepositoryServer&) = delete;
    RepositoryServer& operator=(const RepositoryServer&) = delete;

    // Seams: the classes that open builds for v1_or_v2 false and true
    // (open_current_repository and open_legacy_repository by default).
    void set_openers(RepositoryOpener current, RepositoryOpener legacy);

    // Standard input and output until the client closes its side; or, with a
    // socket path, the socket server, which returns only by failing (or by a
    // signal's exception).
    void serve();
    // The request loop of one conversation until the input ends. A value
    // that is not a request ends it with UnexpectedRPCDataFormatFromClient;
    // a failing read or write with that failure. Either way, and at the end
    // of input, a repository left open is left as a failed scope.
    void serve_connection(int in_fd, int out_fd);

    // The operations the server answers itself.
    msgpack::Value negotiate(const msgpack::Value& client_data);
    std::string open(const CallArgs& args);
    void close();
    void inject_exception(std::string_view kind);
    // Writes every record waiting in the serve-mode log queue as a log push.
    void send_queued_log();

    // The allow-list in force and the open repository's kind.
    const std::vector<std::string_view>& rpc_methods() const { return *rpc_methods_; }
    bool has_repository() const { return repository_ != nullptr; }
    // The client's version from negotiate, if it sent one.
    const std::optional<std::vector<int>>& client_version() const { return client_version_; }
    // The keep-alive interval of the conversation, in seconds.
    double keepalive_interval() const { return keepalive_interval_.load(); }

    // The absolute path with symbolic links, "." and ".." resolved; a tail
    // that does not exist stays as it is. Relative paths start at the
    // working directory.
    static std::string resolve_path(const std::string& path);

private:
    class KeepAlive;
    void handle(remote::Request&& request);
    // Every write of a message goes through these, one message at a time
    // (write_mu_), so the keep-alive's pushes never cut into another.
    void write_message(const msgpack::Packer& message);
    void write_locked(const msgpack::Packer& message);
    size_t send_queued_log_locked();
    // The keep-alive's push for `method`, running for `elapsed` seconds;
    // false when the channel failed (the request loop will see it too).
    bool push_keepalive(const std::string& method, double elapsed) noexcept;
    double since_last_write() const;
    // The error reply for the exception being handled, packed into `out`
    // and written.
    void reply_error(uint64_t msgid, std::string_view method, msgpack::Packer& out);
    void reply_error(uint64_t msgid, std::string_view method) { reply_error(msgid, method, out_); }
    // The reply to a put written in the background, on the thread that
    // wrote it.
    void reply_written(uint64_t msgid, std::exception_ptr failure) noexcept;
    // The same, inside a handler of a signal's exception: a failure to
    // write (the client is gone) must not replace the signal.
    void reply_error_quietly(uint64_t msgid, std::string_view method) noexcept;
    void leave_failed() noexcept;
    // Refuses what would change a legacy repository when the permission mode
    // is not "all" (the legacy class takes no permission mode).
    void check_legacy_permissions(std::string_view method, const CallArgs& args) const;
    std::string effective_permissions() const;
    void serve_socket(const std::string& path);

    ServerOptions options_;
    RepositoryOpener open_current_, open_legacy_;
    std::unique_ptr<ServedRepository> repository_;
    bool legacy_ = false;
    const std::vector<std::string_view>* rpc_methods_;
    std::optional<std::vector<int>> client_version_;
    int out_fd_ = -1;
    msgpack::Packer out_;
    std::string read_buf_;
    std::mutex write_mu_;
    // Puts handed to the repository's writers and not yet answered.
    std::atomic<int> writes_in_flight_{0};
    // Monotonic nanoseconds of the last message written.
    std::atomic<int64_t> last_write_ns_{0};
    std::atomic<double> keepalive_interval_{KEEPALIVE_DEFAULT};
};

}  // namespace vesk
