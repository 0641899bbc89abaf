// The key-value store: named byte values ("items") in one storage location
// reached through a back end (a local directory, SFTP, S3/B2, rclone).
//
// `Store` adds to a back end's plain file-like operations what every back end
// shares: the choice of back end from a URL, nesting of names into
// intermediate directories, lookup across nesting levels, soft deletion and
// undeletion, a recursive sorted listing, call statistics and an optional
// emulation of a slow link (VESKSTORE_LATENCY, VESKSTORE_BANDWIDTH).
//
// Item names are text of the form namespace "/" key ("data/" plus 64 hex
// digits, "config/manifest", "locks/" plus 16 hex digits). Every name a back
// end receives passes `validate_name` first, so a name from outside can never
// reach a path outside the storage.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veskstore/backend.h"

namespace vesk::store {

// ---------------------------------------------------------------- store

// Namespace (with trailing "/") and its nesting depths; the last depth is
// where new items go.
using Levels = std::vector<std::pair<std::string, std::vector<int>>>;

// Which of the move forms to run (at most one flag; none is a rename to
// new_name).
struct MoveArgs {
    std::optional<std::string> new_name;
    bool delete_ = false;       // soft delete: append ".del"
    bool undelete = false;      // undo a soft delete
    bool change_level = false;  // move to the last configured depth
    bool deleted = false;       // the source is the soft-deleted item
};

class Store {
public:
    // Either a back end or a URL (whose back end get_backend of
    // veskstore/registry.h makes). The permissions go to a back end that
    // enforces them (the permissions capability); the others ignore them.
    // Latency and bandwidth come from VESKSTORE_LATENCY (microseconds) and
    // VESKSTORE_BANDWIDTH (bits/s).
    Store(std::optional<std::string> url, std::unique_ptr<BackendBase> backend, std::optional<Levels> levels,
          std::optional<Permissions> permissions = std::nullopt);
    Store(const std::string& url, Levels levels, std::optional<Permissions> permissions = std::nullopt);
    Store(std::unique_ptr<BackendBase> backend, Levels levels);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Sorts the configuration by namespace length (longest first, stable);
    // with `create` also makes the nesting directories.
    void set_levels(std::optional<Levels> levels, bool create = false);
    // Opens the store, makes every directory of every namespace's deepest
    // level, closes it again.
    void create_levels();

    void create();
    void destroy();
    void open();
    void close();
    bool is_open() const { return backend_->is_open(); }

    // The nested back-end name of an item: where it exists (first configured
    // depth that has it), else where a new one goes (the last depth).
    std::string find(const std::string& name, bool deleted = false);

    ItemInfo info(const std::string& name, bool deleted = false);
    std::string load(const std::string& name, std::optional<uint64_t> size = std::nullopt, uint64_t offset = 0,
                     bool deleted = false);
    void store(const std::string& name, std::string_view value);
    // BackendBase::load_async and wait_loads. While a slow link is emulated,
    // a load_async is a load (the delay is per load).
    void load_async(const std::string& name, std::optional<uint64_t> size, uint64_t offset, LoadDone done,
                    std::string head = {});
    void wait_loads(const std::function<bool()>& until);
    // BackendBase::store_async and wait_stores. While a slow link is
    // emulated, a store_async is a store (the delay is per store).
    void store_async(const std::string& name, std::string value);
    void wait_stores(bool wait = true);
    // BackendBase::sync: every item stored so far made durable.
    void sync();
    // BackendBase::remove_stale_temporaries below the directory `name` (""
    // is the whole storage): how many were removed.
    uint64_t remove_stale_temporaries(const std::string& name, double max_age,
                                      const std::function<void()>& each_directory = {});
    // Deletes at once (no soft delete).
    void delete_(const std::string& name, bool deleted = false);
    void move(const std::string& name, const MoveArgs& args);
    void soft_delete(const std::string& name);
    void undelete(const std::string& name);
    void rename(const std::string& name, const std::string& new_name, bool deleted = false);

    // All leaf items below the directory `name`, recursively, in back-end order
    // (sorted by key when all items sit at one depth). With `deleted` only the
    // soft-deleted ones, named without ".del". The record's name is the key.
    //
    // With a marker the listing resumes after the item of that key: nesting
    // directories that sort before the marker are not read at all, and a
    // marker that is not in the listing gives nothing (as a walk from the
    // start that waits for the marker would).
    //
    // ObjectNotFound (from this call) when the directory does not exist. The
    // sequence must not outlive the store.
    std::unique_ptr<ItemInfoSeq> list(const std::string& name, bool deleted = false,
                                      std::optional<std::string> marker = std::nullopt);

    // Calls, seconds and volumes per operation, with throughput for load and
    // store.
    std::map<std::string, double> stats() const;

    // "<Store(url='file:///tmp/repo', levels=[('data/', [2]), ...])>".
    std::string repr() const;

    const std::optional<std::string>& url() const { return url_; }
    BackendBase& backend() { return *backend_; }
    const Levels& levels() const { return levels_; }
    double latency() const { return latency_; }
    double bandwidth() const { return bandwidth_; }

private:
    friend class StoreListing;
    const std::vector<int>& get_levels(const std::string& name) const;
    // Through vesk::current_clock(), which tests replace.
    int64_t now_ns() const;
    void sleep(double seconds) const;
    // Delay and account one finished operation.
    void finish_op(int op, int64_t start_ns, int64_t volume, const std::string& what);

    std::optional<std::string> url_;
    std::unique_ptr<BackendBase> backend_;
    Levels levels_;
    struct OpCounter {
        int64_t calls = 0, time_ns = 0, volume = 0;
    };
    // info, load, store, delete, move, list. Operations other than listing
    // may run on several threads at once (the repository's object writes):
    // finish_op() and stats() take counters_mu_.
    OpCounter counters_[6];
    mutable std::mutex counters_mu_;
    double latency_ = 0;    // seconds
    double bandwidth_ = 0;  // bytes per second, 0: none
};

}  // namespace vesk::store
