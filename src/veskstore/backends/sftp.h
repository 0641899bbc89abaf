// The store back end for a directory on an SSH server, reached over SFTP:
// every item is a file below a base path on the server, every namespace and
// nesting level a directory. It serves "sftp://[user@]host[:port]/path"
// URLs; a path that begins with "/" ("sftp://host//srv/repo") is absolute on
// the server, any other is relative to the login directory.
//
// Each connection (session) is an ssh child of the open back end
// (sshconfig.h says how it is started, sftpclient.h what it guarantees). Items are written under a
// temporary name ("<directory>/<8 letters>.tmp") and renamed over the target
// with posix-rename@openssh.com only after every write and the close were
// acknowledged, so a reader sees the old or the new value, never a part, and
// an interrupted store leaves only a ".tmp" file that list never yields. A
// server without that extension can be read but not written: there is no
// safe replacement for an atomic rename (removing the target first could
// lose config/manifest).
//
// Item operations may run on several threads at once. One sftp-server
// answers one request after another, and what it can answer in a second, not
// the link, bounds a walk over many small items (a check lists every
// directory and loads every object): so loads, lists and info that overlap
// are spread over up to SftpSettings::sessions connections (each its own
// ssh and sftp-server), the first made by open(), each further one when
// such a call finds all of them busy. Everything else (stores, removals,
// renames, directories, load_async) keeps to the first: a call returns only
// once the server acknowledged what it did, so a load, list or info that
// starts after it, on whichever session, sees its effect. A further session
// that cannot be made is not an error: the calls keep to those there are.
//
// A walk over nested directories lists them one after another, each
// waiting for the one before: so once a directory other than the base (a
// namespace or one of its nesting levels; the base's own subdirectories,
// config, keys and locks among them, are each listed by itself) lists
// subdirectories, some of them are read ahead in the order they sort, on
// the first session: LIST_AHEAD_FIRST at first (a walk that stops at the
// first item, as the probe of the nesting depth does, wastes few), then
// twice as many as the walk took, LIST_AHEAD at most (and the next
// directory of the walk starts where the last one got). A listing read ahead
// is taken only by a list() of its directory while that walk goes on (a
// list() of any other directory drops all that is ahead), and not at all
// once this back end changed what is in or below that directory (or made
// one of its parents) since it was read.
//
// store_async returns once its first requests are sent:
// the stores of many items go on side by side, each advanced whenever a
// call takes the replies that are in (every store_async does).
// Directories this back end made or found are remembered while it is open,
// so a store into one of them goes straight to its file; a store into a
// directory not seen yet asks for it to be made in the same burst as the
// open (and makes it the slow way should the open still find it missing, for
// example after someone else removed it).
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "veskstore/backends/sftpclient.h"
#include "veskstore/backends/sshconfig.h"
#include "veskstore/backend.h"

namespace vesk::store {

struct SftpSettings {
    // Where the ssh settings come from (tests point them elsewhere).
    sftp::SshConfigFiles config_files;
    std::string ssh_program = "ssh";
    sftp::ClientOptions client;
    // At most this many connections at once. Four keep four sftp-servers
    // busy with a check's loads and lists (each costs an ssh, an sshd and a
    // server on the far side, and a login once); more gain little on a
    // server whose disk and sshd they share.
    size_t sessions = 4;
};

class Sftp : public BackendBase {
public:
    // port 0: the configured one, else 22; no user: the configured one, else
    // ssh's default.
    Sftp(std::string hostname, int port, std::optional<std::string> username, std::string base_path,
         SftpSettings settings = {});
    ~Sftp() override;
    Sftp(const Sftp&) = delete;
    Sftp& operator=(const Sftp&) = delete;

    const std::string& hostname() const { return hostname_; }
    int port() const { return port_; }
    const std::optional<std::string>& username() const { return username_; }
    const std::string& base_path() const { return base_path_; }

    // Parallel and asynchronous stores and asynchronous loads: each mostly
    // waits for replies.
    BackendCapabilities capabilities() const override;

    void create() override;
    void destroy() override;
    void open() override;
    void close() override;
    bool is_open() const override { return client_ != nullptr; }

    void mkdir(const std::string& name) override;
    void rmdir(const std::string& name) override;
    ItemInfo info(const std::string& name) override;
    std::string load(const std::string& name, std::optional<uint64_t> size = std::nullopt,
                     uint64_t offset = 0) override;
    // The loads of many items go on side by side on the one connection, each
    // advanced whenever a call waits for replies (wait_loads does).
    void load_async(const std::string& name, std::optional<uint64_t> size, uint64_t offset, LoadDone done,
                    std::string head = {}) override;
    void wait_loads(const std::function<bool()>& until) override;
    void store(const std::string& name, std::string_view value) override;
    // At most MAX_ASYNC_STORES stores, with values of at most MAX_ASYNC_BYTES
    // together, go on at once (a store_async waits for room). One whose
    // directory turns out to be missing is done the slow way by the next
    // store_async or wait_stores. close() lets those still going end.
    void store_async(const std::string& name, std::string value) override;
    void wait_stores(bool wait = true) override;
    static constexpr size_t MAX_ASYNC_STORES = 256;
    static constexpr size_t MAX_ASYNC_BYTES = size_t{32} << 20;
    static constexpr size_t LIST_AHEAD_FIRST = 4, LIST_AHEAD = 128;
    void delete_(const std::string& name) override;
    void move(const std::string& curr_name, const std::string& new_name) override;
    std::unique_ptr<ItemInfoSeq> list(const std::string& name) override;
    // Both namings of temporaries (this back end's and the file back end's,
    // for a storage reached both ways), regular files only, never through a
    // symbolic link. The age is the server's modification time against this
    // machine's clock, so the clocks are taken to agree within max_age.
    uint64_t remove_stale_temporaries(const std::string& name, double max_age,
                                      const std::function<void()>& each_directory = {}) override;

    // For tests: the ssh child of the first connection (-1 when none), and
    // those of every connection (the first one first; -1 for one reaped).
    int ssh_pid() const;
    std::vector<int> ssh_pids() const;
    // What the calls on the open connections cost so far (all zero when none).
    sftp::ClientStats client_stats() const;

private:
    // A session lent to one load, list or info: the least busy one, or a
    // new one when all are busy and there may be more.
    class Lease {
    public:
        Lease(Sftp& be, size_t& busy, sftp::SftpClient& client) : be_(be), busy_(busy), client_(client) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        sftp::SftpClient& client() const { return client_; }

    private:
        Sftp& be_;
        size_t& busy_;
        sftp::SftpClient& client_;
    };
    // mu_ held (shared).
    Lease lease();
    // A listing read ahead: `done` is set once `entries` or `error` is.
    struct Ahead {
        sftp::SftpClient* client = nullptr;
        std::atomic<bool> done{false};
        bool stale = false;  // under ahead_mu_
        std::exception_ptr error;
        std::vector<sftp::NameEntry> entries;
    };
    // The listing of the directory read ahead, taken out; null (and all
    // that is ahead dropped) when there is none.
    std::shared_ptr<Ahead> take_ahead(const std::string& path);
    // Reads the subdirectories of `parent` ahead, in this order.
    void read_ahead(const std::string& parent, std::vector<std::string> dirs);
    // Reads the next subdirectory of `parent` ahead, if any.
    void read_next_ahead(const std::string& parent);
    // One of the listings read ahead of `parent`'s subdirectories was
    // taken: more are read ahead, up to twice as many as were taken.
    void took_ahead(const std::string& parent);
    // What is in or below the server path, or its parents, may have changed.
    void listings_changed(const std::string& path);
    // Says so when it goes out of scope (the change made, or failed).
    struct ListingsChange {
        Sftp& be;
        std::string path;
        ~ListingsChange() { be.listings_changed(path); }
    };
    // What list() yields of a directory's entries (links followed on `c`).
    std::vector<ItemInfo> items_of(sftp::SftpClient& c, const std::string& path,
                                   std::vector<sftp::NameEntry> entries);
    std::unique_ptr<sftp::SftpClient> connect() const;
    void require_open() const;
    void require_closed() const;
    std::string path_of(const std::string& name) const;
    // Makes a directory with its parents; one that exists (by a stat) is fine.
    void make_dirs(sftp::SftpClient& c, const std::string& path);
    // The directory and its parents below the base are known to exist.
    void dirs_exist(const std::string& path);
    // The directory and its parents below the base not known to exist,
    // outermost first.
    std::vector<std::string> dirs_not_known(const std::string& path);
    // Forgets the directory and what is below it.
    void forget_dirs(const std::string& path);
    // What a write of the item under a new temporary name needs.
    struct ItemWrite {
        std::string dir_path, tmp;
        sftp::WriteOptions how;
    };
    ItemWrite item_write(const std::string& name);
    // store's work: the write, and should the item's directory be missing,
    // the directory made the slow way and the write again.
    void write_item(sftp::SftpClient& c, const std::string& name, std::string_view value);
    // The stores of store_async that wait for the slow way.
    void retry_stores(sftp::SftpClient& c);
    // Raises (once) the failure of a store_async.
    void raise_store_failure();
    void remove_tree(sftp::SftpClient& c, const std::string& path) const;
    // The walk of remove_stale_temporaries; `lock` holds mu_ except while
    // each_directory runs.
    uint64_t remove_temporaries_in(std::shared_lock<std::shared_mutex>& lock, const std::string& path, int64_t cutoff_s,
                                   int depth, const std::function<void()>& each_directory);

    std::string hostname_;
    int port_;
    std::optional<std::string> username_;
    std::string base_path_;
    SftpSettings settings_;
    // Item operations hold it shared (the client takes calls from several
    // threads); open, close, create and destroy alone.
    mutable std::shared_mutex mu_;
    std::unique_ptr<sftp::SftpClient> client_;
    // The further sessions, and what is lent of each (client_'s calls lent
    // in primary_busy_). Sessions are added while open, under mu_ shared and
    // sessions_mu_, and removed by close() alone.
    struct Session {
        std::unique_ptr<sftp::SftpClient> client;
        size_t busy = 0;
    };
    mutable std::mutex sessions_mu_;
    size_t primary_busy_ = 0;
    std::vector<std::unique_ptr<Session>> sessions_;
    size_t connecting_ = 0;
    bool no_more_sessions_ = false;
    // Listings read ahead, by server path, and what is left to read ahead
    // of each parent's subdirectories. Never held while a client is called
    // (the ends of reads ahead run with a client's lock held).
    struct Window {
        std::vector<std::string> dirs;
        size_t next = 0, taken = 0;
    };
    std::mutex ahead_mu_;
    std::unordered_map<std::string, std::shared_ptr<Ahead>> ahead_;
    std::unordered_map<std::string, Window> windows_;
    // How far ahead the walk got to read: where the next directory starts.
    size_t ahead_reached_ = 0;
    // Server paths of directories known to exist while open.
    std::mutex dirs_mu_;
    std::unordered_set<std::string> known_dirs_;
    // Of store_async: what waits for the slow way, and the first failure
    // not raised yet.
    struct Retry {
        std::string name, value;
    };
    std::mutex async_mu_;
    std::deque<Retry> retries_;
    std::exception_ptr store_failure_;
};

// An Sftp for "sftp://" [user "@"] host [":" port] "/" path with a non-empty
// path; nothing for any other URL (a bracketed IPv6 host included).
std::unique_ptr<Sftp> get_sftp_backend(std::string_view url);

}  // namespace vesk::store
