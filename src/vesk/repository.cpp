#include "vesk/repository.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/threads.h"
#include "vesk/logger.h"
#include "vesk/repoobj.h"
#include "vesk/workerpool.h"
#include "veskstore/utils.h"

namespace vesk {

static auto repository_logger = vesk::create_logger("vesk.repository");

namespace {

constexpr std::string_view LAST_KEY_CHECKED = "cache/last-key-checked";
constexpr std::string_view DATA_NS = "data";
constexpr std::string_view KEYS_NS = "keys";
// The metadata-only read fetches this much first: the header and a meta of up
// to 1000 bytes come in one request.
constexpr uint64_t META_READ_SIZE = 1024;
// Upper bounds for the small configuration items: anything larger is not
// one of ours and is not read whole.
constexpr uint64_t MAX_VERSION_SIZE = 64;
constexpr uint64_t MAX_ID_SIZE = 256;
constexpr uint64_t MAX_RESUME_KEY_SIZE = 256;
// Listings the data depth probe may make before it gives up undecided.
constexpr int DEPTH_PROBE_LISTINGS = 8;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The id of a data item's key: exactly 64 lower-case hex digits.
bool parse_object_key(std::string_view key, ChunkId& id) {
    if (key.size() != 2 * id.size()) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        int hi = hex_value(key[2 * i]), lo = hex_value(key[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        id[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string object_key(const ChunkId& id) { return id_hex(id); }

std::string strip_ascii_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// "config/version": a decimal integer (blanks around it are tolerated).
int parse_repository_version(std::string_view text) {
    std::string t = strip_ascii_space(text);
    bool ok = !t.empty() && t.size() <= 9;
    for (char c : t) ok = ok && c >= '0' && c <= '9';
    if (!ok) throw ValueError("invalid repository version in config/version: " + repr_text(std::string(text)));
    return std::stoi(t);
}

// "config/id": 64 hex digits.
std::string parse_repository_id(std::string_view text) {
    std::string t = strip_ascii_space(text);
    std::string id;
    try {
        id = hex_to_bin(t);
    } catch (const ValueError&) {
        id.clear();
    }
    if (id.size() != 32) throw ValueError("invalid repository id in config/id: " + repr_text(std::string(text)));
    return id;
}

int data_levels_from_env() {
    const char* v = std::getenv("VESK_STORE_DATA_LEVELS");
    if (v == nullptr) return 2;
    std::string t = strip_ascii_space(v);
    // Two hex digits of the 64-digit key per level.
    bool ok = !t.empty() && t.size() <= 2;
    for (char c : t) ok = ok && c >= '0' && c <= '9';
    if (ok && std::stoi(t) <= 32) return std::stoi(t);
    throw Error(format("Invalid VESK_STORE_DATA_LEVELS value: {}, should be a number from 0 to 32.", {std::string(v)}));
}

// The complaints about a stored object, from its header alone (no key
// needed); none when it is sound. `obj` is read with at most one byte more
// than the largest object put accepts.
std::vector<std::string_view> object_complaints(std::string_view obj) {
    std::vector<std::string_view> out;
    if (obj.size() > MAX_DATA_SIZE) {
        out.push_back("too large.");
        return out;
    }
    if (obj.size() < OBJ_HEADER_SIZE) {
        out.push_back("too small.");
        return out;
    }
    ObjHeader h = ObjHeader::unpack(obj);
    std::string_view rest = obj.substr(OBJ_HEADER_SIZE);
    std::string_view after_meta;
    if (rest.size() < h.meta_size) {
        out.push_back("metadata size incorrect.");
    } else {
        if (xxh64(rest.substr(0, h.meta_size)) != h.meta_hash) out.push_back("metadata does not match checksum.");
        after_meta = rest.substr(h.meta_size);
    }
    if (after_meta.size() < h.data_size)
        out.push_back("data size incorrect.");
    else if (xxh64(after_meta.substr(0, h.data_size)) != h.data_hash)
        out.push_back("data does not match checksum.");
    return out;
}

// Stores an object under `name`. Where the permission mode lets objects be
// added but not overwritten (`adds_only`: no-delete, write-only), a refusal
// means the object is there already: a backup that was interrupted stored
// it and no chunk index learned of it, so every later backup that meets the
// chunk would fail on it. Its id names its contents, so a sound one holds
// what this one would and is kept. One that is damaged cannot be replaced in
// this mode, which is an error naming it; where objects may not be read
// (write-only) it is kept as it is, each having been written whole or not
// at all.
void store_object(store::Store& store, const std::string& name, std::string_view data, bool adds_only) {
    try {
        store.store(name, data);
    } catch (const store::PermissionDenied&) {
        if (!adds_only) throw;
        std::exception_ptr refused = std::current_exception();
        std::string existing;
        try {
            existing = store.load(name, MAX_DATA_SIZE + 1);
        } catch (const store::PermissionDenied&) {
            return;
        } catch (const store::ObjectNotFound&) {
            std::rethrow_exception(refused);
        }
        std::vector<std::string_view> complaints = object_complaints(existing);
        if (complaints.empty()) return;
        throw IntegrityError(format("Object {} is stored already and damaged ({}); the repository's permission mode "
                                    "does not allow replacing it.",
                                    {name, std::string(complaints.front())}));
    }
}

// One listed name of the data namespace, as the repository check's loaders
// found it: whether it was loaded, and the complaints about the object.
struct CheckedEntry {
    std::string name;
    bool found = false;
    std::vector<std::string_view> complaints;
    std::exception_ptr error;  // a failure that ends the check here
};

// A group of listed names, loaded and checked by one job in listing order;
// an error ends the group (and the check) at its entry.
struct CheckedGroup {
    std::vector<CheckedEntry> entries;
    std::exception_ptr error;
};

// Names per job of parallel loads: loading one small object is over in
// microseconds.
constexpr size_t CHECK_GROUP_SIZE = 32;

// Whether the check loads the listed name (`key` in the store): not before
// its resume point, nor what is no object id (the id goes into `id`).
bool check_loads(const std::string& name, const std::string& key, const std::string& skip_upto, ChunkId& id) {
    return (skip_upto.empty() || key > skip_upto) && parse_object_key(name, id);
}

// Loads and checks the objects of a group. Names the check skips are not
// loaded. Runs on any thread: the
// store takes loads on several threads at once.
CheckedGroup check_group(store::Store& store, const std::string& data_prefix, const std::string& skip_upto,
                         std::vector<CheckedEntry>& group) {
    CheckedGroup out;
    for (CheckedEntry& e : group) {
        const std::string key = data_prefix + e.name;
        ChunkId id;
        if (check_loads(e.name, key, skip_upto, id)) {
            try {
                const std::string obj = store.load(key, MAX_DATA_SIZE + 1);
                e.found = true;
                e.complaints = object_complaints(obj);
            } catch (const store::ObjectNotFound&) {
                // vanished meanwhile
            } catch (...) {
                out.error = std::current_exception();
                break;
            }
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

bool is_object_dir_name(std::string_view name) {
    return name.size() == 2 && hex_value(name[0]) >= 0 && hex_value(name[1]) >= 0;
}

// Walks the data namespace of the back end in sorted order down to the first
// data object and returns the depth it sits at. Only names that are object
// keys, in the directories their key names, count, so stray files do not
// mislead it. Nothing when no object was met within the listing budget.
std::optional<int> probe_data_depth(store::BackendBase& backend, const std::string& dir, int depth, int& budget) {
    if (budget-- <= 0) return std::nullopt;
    std::unique_ptr<store::ItemInfoSeq> seq;
    try {
        seq = backend.list(dir);
    } catch (const store::BackendError&) {
        return std::nullopt;  // missing or not listable: nothing to say
    }
    ChunkId id;
    while (auto entry = seq->next()) {
        if (entry->directory) {
            if (!is_object_dir_name(entry->name)) continue;
            if (auto d = probe_data_depth(backend, dir + "/" + entry->name, depth + 1, budget)) return d;
            if (budget <= 0) return std::nullopt;
            continue;
        }
        std::string_view key = entry->name;
        if (key.ends_with(store::DEL_SUFFIX)) key.remove_suffix(store::DEL_SUFFIX.size());
        if (!parse_object_key(key, id)) continue;
        if (store::nest(std::string(DATA_NS) + "/" + std::string(key), depth).starts_with(dir + "/")) return depth;
    }
    return std::nullopt;
}

store::Levels repository_levels(int data_levels) {
    return store::Levels{
        {"config/", {0}}, {"data/", {data_levels}}, {"archives/", {0}},
        {"keys/", {0}},   {"locks/", {0}},          {"cache/", {0}},
    };
}

}  // namespace

// ---------------------------------------------------------------- no store

std::vector<store::ItemInfo> RefusingStoreAccess::list(const std::string&, bool) { refuse("store_list"); }
std::string RefusingStoreAccess::load(const std::string&) { refuse("store_load"); }
void RefusingStoreAccess::store(const std::string&, std::string_view) { refuse("store_store"); }
void RefusingStoreAccess::delete_(const std::string&, bool) { refuse("store_delete"); }
void RefusingStoreAccess::move(const std::string&, const StoreMove&) { refuse("store_move"); }
void RefusingStoreAccess::refuse(std::string_view op) const { throw ProgrammingError(message_(op)); }

// ---------------------------------------------------------------- permissions

std::optional<store::Permissions> repository_permissions(std::string_view mode) {
    if (mode == "all") return std::nullopt;
    if (mode == "no-delete")
        return store::Permissions{{"", "lr"},     {"archives", "lrw"}, {"cache", "lrwWD"}, {"config", "lrW"},
                                  {"data", "lrw"}, {"keys", "lr"},      {"locks", "lrwD"}};
    if (mode == "write-only")
        return store::Permissions{{"", "l"},      {"archives", "lw"}, {"cache", "lrwWD"}, {"config", "lrW"},
                                  {"data", "lw"}, {"keys", "lr"},     {"locks", "lrwD"}};
    if (mode == "read-only") return store::Permissions{{"", "lr"}, {"locks", "lrwD"}};
    throw Error(format(
        "Invalid VESK_REPO_PERMISSIONS value: {}, should be one of: all, no-delete, write-only, read-only.",
        {std::string(mode)}));
}

// ---------------------------------------------------------------- base helpers

std::string RepositoryBase::id_str() const { return bin_to_hex(id()); }

RepositoryGuard::~RepositoryGuard() {
    if (closed_) return;
    try {
        repo_.close();
    } catch (...) {
        // The error path: a lock that went away meanwhile is no news.
    }
}

void RepositoryGuard::close() {
    closed_ = true;
    repo_.close();
}

std::optional<FetchedObject> SequentialObjectSeq::next() {
    if (pos_ >= ids_.size()) return std::nullopt;
    const ChunkId& id = ids_[pos_++];
    return FetchedObject{id, repo_.get(id, options_)};
}

RepoLister::RepoLister(RepositoryBase& repo, std::optional<size_t> limit) : repo_(repo), limit_(limit) {}

std::optional<ObjectListEntry> RepoLister::next() {
    while (pos_ >= page_.size()) {
        if (last_page_) return std::nullopt;
        page_ = repo_.list(limit_, marker_);
        pos_ = 0;
        // Without a limit the first page holds everything; the next, asked
        // after its last id, comes back empty.
        if (page_.empty() || (limit_ && page_.size() < *limit_)) last_page_ = true;
        if (!page_.empty()) marker_ = page_.back().id;
    }
    return page_[pos_++];
}

std::vector<std::string> ChunkIndexAccess::store_list(std::string_view ns) {
    std::vector<std::string> names;
    for (auto& info : repo_.store_access().list(std::string(ns))) names.push_back(std::move(info.name));
    return names;
}

std::optional<std::string> ChunkIndexAccess::store_load(std::string_view name) {
    try {
        return repo_.store_access().load(std::string(name));
    } catch (const store::ObjectNotFound&) {
        return std::nullopt;
    } catch (const Repository::ObjectNotFound&) {
        return std::nullopt;
    }
}

void ChunkIndexAccess::store_store(std::string_view name, std::string_view value) {
    repo_.store_access().store(std::string(name), value);
}

bool ChunkIndexAccess::store_delete(std::string_view name) {
    try {
        repo_.store_access().delete_(std::string(name));
        return true;
    } catch (const store::ObjectNotFound&) {
        return false;
    } catch (const Repository::ObjectNotFound&) {
        return false;
    }
}

void ChunkIndexAccess::wait_stored() {
    while (repo_.async_response(true)) {
    }
}

std::vector<std::string> ChunkIndexAccess::list_ids(size_t limit, const std::optional<std::string>& marker) {
    std::optional<ChunkId> m;
    if (marker) m = to_chunk_id(*marker);
    std::vector<std::string> ids;
    for (const auto& e : repo_.list(limit, m)) ids.emplace_back(id_bytes(e.id));
    return ids;
}

// ---------------------------------------------------------------- errors

namespace {
FmtArg shown_id(const FmtArg& id) {
    if (id.kind == FmtArg::Kind::Bytes) return FmtArg(bin_to_hex(id.s));
    return id;
}
}  // namespace

Repository::ObjectNotFound::ObjectNotFound(const FmtArg& id, const FmtArg& repository)
    : ErrorWithTraceback(shown_id(id), repository) {}

Repository::ObjectNotFound::ObjectNotFound(const ChunkId& id, const FmtArg& repository)
    : ErrorWithTraceback(FmtArg(object_key(id)), repository) {}

// ---------------------------------------------------------------- Repository

Repository::Repository(const Location& location, OpenOptions options) : location_(location) {
    url_ = location_.proto && *location_.proto == "file" ? "file://" + location_.path : location_.processed;
    init(std::move(options));
}

Repository::Repository(const std::string& path, OpenOptions options) {
    std::string abs = path;
    if (!abs.starts_with('/')) {
        std::string cwd = current_dir();
        abs = abs.empty() ? cwd : (cwd == "/" ? "/" : cwd + "/") + abs;
    }
    location_ = Location("file://" + abs);
    url_ = "file://" + location_.path;
    init(std::move(options));
}

Repository::Repository(const Location& location, std::unique_ptr<store::BackendBase> backend, OpenOptions options)
    : location_(location) {
    // Without it the store would go by the URL and reach a real storage.
    if (!backend) throw ValueError("a repository on a given back end needs one");
    url_ = location_.proto && *location_.proto == "file" ? "file://" + location_.path : location_.processed;
    init(std::move(options), std::move(backend));
}

void Repository::init(OpenOptions options, std::unique_ptr<store::BackendBase> backend) {
    do_create_ = options.create;
    exclusive_ = options.exclusive_or_shared();
    lock_wait_ = options.lock_wait_or(1.0);
    do_lock_ = options.lock;
    data_levels_ = data_levels_from_env();
    std::string mode = "all";
    if (options.permissions) {
        mode = *options.permissions;
    } else if (const char* env = std::getenv("VESK_REPO_PERMISSIONS")) {
        mode = env;
    }
    std::optional<store::Permissions> perms = repository_permissions(mode);
    if (perms) {
        auto data = perms->find(std::string(DATA_NS));
        objects_added_only_ = data != perms->end() && data->second.find('w') != std::string::npos &&
                              data->second.find('W') == std::string::npos;
    }
    try {
        // A back end given directly keeps the URL only for the store's text.
        store_ = std::make_unique<store::Store>(url_, std::move(backend), repository_levels(data_levels_),
                                                std::move(perms));
    } catch (const store::BackendError& e) {
        throw Error(e.message());
    } catch (const std::invalid_argument& e) {
        throw Error(std::string(e.what()));
    }
    // The configuration and the key must survive a crash even where stored
    // objects are not synced: losing them loses the repository.
    store::BackendBase& used = store_->backend();
    if (used.capabilities().durable_dirs) used.set_durable_dirs({"config", "keys"});
}

void Repository::replace_backend(std::unique_ptr<store::BackendBase> backend) {
    if (opened_) throw ProgrammingError("replace_backend on an open repository");
    store_ = std::make_unique<store::Store>(url_, std::move(backend), repository_levels(data_levels_));
}

// ---------------------------------------------------------------- pending writes

// Writes of new objects to a store that takes parallel writes (a local one:
// creating, writing and renaming a file per object is mostly system-call
// time), which several threads overlap while the caller goes on formatting
// the next objects. The objects waiting
// are bounded in number and bytes; a full queue makes the caller wait.
//
// With no threads, the back end's own asynchronous stores (a remote one,
// whose stores mostly wait for replies, keeps many going on one connection
// and bounds them itself); the rules for failures are the same.
class Repository::PendingWrites {
public:
    static constexpr size_t MAX_BYTES = size_t{32} << 20;
    static constexpr size_t MAX_WRITES = 256;
    static constexpr size_t WAKE_WRITES = 16;
    static constexpr size_t WAKE_BYTES = size_t{1} << 20;

    // Every flush_bytes or flush_writes written, the writer that wrote the
    // last of them flushes the store (the local one: a syncfs) while the
    // others go on, so that the flush before the objects are referred to
    // waits only for what came after the last one instead of for everything
    // the run wrote. (Small objects cost a flush their files and
    // directories, not their bytes: 100,000 of 200 bytes took a final syncfs
    // of 1.7 s.)
    PendingWrites(store::Store& store, size_t threads, size_t flush_bytes, size_t flush_writes, bool adds_only)
        : store_(store),
          async_(threads == 0),
          adds_only_(adds_only),
          flush_bytes_(flush_bytes),
          flush_writes_(flush_writes) {
        try {
            for (size_t i = 0; i < threads; ++i) threads_.push_back(spawn_thread([this] { run(); }));
        } catch (...) {
            stop();
            throw;
        }
    }
    // Writes not yet started are dropped; running ones finish.
    ~PendingWrites() { stop(); }
    PendingWrites(const PendingWrites&) = delete;
    PendingWrites& operator=(const PendingWrites&) = delete;

    // Writes on threads of this class (not the back end's own asynchronous
    // stores).
    bool threaded() const { return !async_; }

    // With `done`, the write's outcome goes to it alone (see
    // RepositoryBase::put_reporting); only threaded writes take one.
    void submit(std::string name, std::string data, WriteDone done = {}) {
        if (async_) {
            on_store([&] { store_.store_async(name, std::move(data)); });
            return;
        }
        std::unique_lock lk(mu_);
        auto room = [&] {
            return failure_ || (pending_ < MAX_WRITES && (bytes_ + data.size() <= MAX_BYTES || pending_ == 0));
        };
        if (!room()) {
            wake_all();
            space_cv_.wait(lk, room);
        }
        raise_failure();
        bytes_ += data.size();
        ++pending_;
        queue_.push_back(Job{std::move(name), std::move(data), std::move(done)});
        // A wake-up costs this thread a system call and the writer a sleep
        // after a few small writes: writers are woken for a batch of writes
        // (or of bytes) each, one more whenever the writers at work have a
        // batch each still waiting. A woken writer writes until nothing
        // waits; what waits below a batch is written by the next wake-up, at
        // the latest by sync(), finish() or a full queue. A write whose
        // outcome someone waits to be told may be the last for a while (a
        // server's client may wait for the reply before it sends more): it
        // is taken at once, by a writer at work or by one woken for it.
        const size_t busy = threads_.size() - idle_;
        const bool told = static_cast<bool>(queue_.back().done);
        bool wake = idle_ > 0 && ((told && busy == 0) || queue_.size() >= (busy + 1) * WAKE_WRITES ||
                                  bytes_ >= (busy + 1) * WAKE_BYTES);
        lk.unlock();
        if (wake) work_cv_.notify_one();
    }

    void check() {
        if (async_) {
            on_store([&] { store_.wait_stores(false); });
            return;
        }
        std::lock_guard lk(mu_);
        raise_failure();
    }

    void sync() {
        if (async_) {
            on_store([&] { store_.wait_stores(); });
            return;
        }
        std::unique_lock lk(mu_);
        wake_all();
        done_cv_.wait(lk, [&] { return pending_ == 0; });
        raise_failure();
    }

    std::exception_ptr finish() noexcept {
        if (async_) {
            try {
                if (!failure_) store_.wait_stores();
            } catch (...) {
                failure_ = std::current_exception();
            }
            return reported_ ? nullptr : failure_;
        }
        std::unique_lock lk(mu_);
        wake_all();
        done_cv_.wait(lk, [&] { return pending_ == 0; });
        return reported_ ? nullptr : failure_;
    }

private:
    // A call on the back end's asynchronous stores: after a failure nothing
    // more is written, and the failure is raised again.
    template <class F>
    void on_store(F&& call) {
        std::unique_lock lk(mu_);
        raise_failure();
        lk.unlock();
        try {
            call();
        } catch (...) {
            lk.lock();
            failure_ = std::current_exception();
            raise_failure();
        }
    }

    struct Job {
        std::string name, data;
        WriteDone done;
    };

    // With mu_ held: every sleeping writer helps with what waits.
    void wake_all() {
        if (idle_ > 0 && !queue_.empty()) work_cv_.notify_all();
    }

    void raise_failure() {
        if (!failure_) return;
        reported_ = true;
        std::rethrow_exception(failure_);
    }

    void run() {
        for (;;) {
            Job job;
            bool skip;
            {
                std::unique_lock lk(mu_);
                if (!stopping_ && queue_.empty()) {
                    ++idle_;
                    work_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
                    --idle_;
                }
                if (stopping_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
                // After a failure the run is lost: nothing more is written.
                skip = static_cast<bool>(failure_);
            }
            std::exception_ptr err, flush_err;
            bool flush = false;
            if (skip) {
                std::lock_guard lk(mu_);
                err = failure_;
            } else {
                try {
                    store_object(store_, job.name, job.data, adds_only_);
                } catch (...) {
                    err = std::current_exception();
                }
                if (!err) {
                    std::lock_guard lk(mu_);
                    unflushed_ += job.data.size();
                    ++unflushed_writes_;
                    flush = !flushing_ && (unflushed_ >= flush_bytes_ || unflushed_writes_ >= flush_writes_);
                    if (flush) {
                        flushing_ = true;
                        unflushed_ = 0;
                        unflushed_writes_ = 0;
                    }
                }
            }
            if (flush) {
                // The write stays pending until its flush ended: sync() and
                // finish() wait for it, and a flush that failed fails the
                // run (a file system reports a write-back error to one flush
                // only, so the flush after it would not).
                try {
                    store_.sync();
                } catch (...) {
                    flush_err = std::current_exception();
                }
            }
            if (job.done) {
                // Told before the write stops being pending, so that what
                // waits for the writes finds every outcome told. A flush's
                // failure is the run's as well.
                try {
                    job.done(err ? err : flush_err);
                } catch (...) {
                    // Whoever is told has nobody to pass its own failure to
                    // on this thread; the write's outcome stands.
                }
                err = flush_err;
            } else if (!err) {
                err = flush_err;
            }
            {
                std::lock_guard lk(mu_);
                if (flush) flushing_ = false;
                bytes_ -= job.data.size();
                --pending_;
                if (err && !failure_) failure_ = err;
            }
            space_cv_.notify_all();
            done_cv_.notify_all();
        }
    }

    void stop() noexcept {
        if (async_) {
            // The stores going on end; what failed nobody asks for now.
            try {
                if (!failure_) store_.wait_stores();
            } catch (...) {
                // See above: on this path nobody is left to tell.
            }
            return;
        }
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            pending_ -= queue_.size();
            queue_.clear();
        }
        work_cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    store::Store& store_;
    const bool async_;
    const bool adds_only_;  // see store_object
    std::mutex mu_;
    std::condition_variable work_cv_, space_cv_, done_cv_;
    std::deque<Job> queue_;
    size_t pending_ = 0;  // queued or being written
    size_t idle_ = 0;     // writers waiting for a write
    size_t bytes_ = 0;
    const size_t flush_bytes_, flush_writes_;
    size_t unflushed_ = 0;         // bytes written since the last flush began
    size_t unflushed_writes_ = 0;  // and writes
    bool flushing_ = false;
    std::exception_ptr failure_;
    bool reported_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Loads that go on while the caller works, on a back end that takes many at
// once (async_loads: a remote one, whose loads mostly wait for replies): the
// ids announced by preload() and those of a get_many are started ahead and
// handed out in the order the caller asks for them, so that a small object
// costs no round trip of its own.
//
// What is ahead is bounded by bytes held (BUDGET_BYTES) and by loads
// running (MAX_RUNNING). An object's size is not known before it is read,
// so a load first reads HEAD_BYTES (all of most objects), which its header
// tells the rest of; the rest is read once the budget has room for it. A
// load the caller waits for goes on whatever the budget says. What is read
// is what get() reads (up to MAX_DATA_SIZE + 1 bytes, whatever the header
// claims), and every object is checked when it is taken, as get() checks it.
//
// The back end runs a load's ending with its own lock held, and that takes
// mu_: so no call into the store is made with mu_ held.
class Repository::Loads : public std::enable_shared_from_this<Loads> {
public:
    static constexpr uint64_t BUDGET_BYTES = uint64_t{32} << 20;
    static constexpr size_t MAX_RUNNING = 128;
    static constexpr uint64_t HEAD_BYTES = uint64_t{128} << 10;
    static constexpr size_t START_GROUP = 32;

    struct Load {
        ChunkId id{};
        std::string name;
        enum class State {
            Queued,   // not started
            Running,  // a read is on its way
            Head,     // the first HEAD_BYTES are in, the rest waits for room
            Done,
        } state = State::Queued;
        bool rest_read = false;  // the read on its way is that of the rest
        // Handed out (or dropped): the announcement queue passes over it.
        bool taken = false;
        // Nobody takes its outcome any more: dropped when it ends.
        bool abandoned = false;
        uint64_t charged = 0;  // bytes counted in the budget
        uint64_t rest = 0;     // bytes the header claims beyond the head
        std::string data;
        std::exception_ptr error;
    };
    using LoadPtr = std::shared_ptr<Load>;

    explicit Loads(store::Store& store) : store_(store) {}

    static LoadPtr make(const ChunkId& id, std::string name) {
        auto l = std::make_shared<Load>();
        l->id = id;
        l->name = std::move(name);
        return l;
    }

    // Queues announced loads behind those announced before, and starts what
    // the budget takes.
    void announce(std::vector<LoadPtr> loads) {
        {
            std::lock_guard g(mu_);
            for (LoadPtr& l : loads) {
                by_id_[l->id].push_back(l);
                announced_.push_back(std::move(l));
            }
        }
        start_more();
    }

    // The earliest announced load of the id not taken yet, now taken; null
    // when there is none.
    LoadPtr take_announced(const ChunkId& id) {
        std::lock_guard g(mu_);
        auto it = by_id_.find(id);
        if (it == by_id_.end()) return nullptr;
        LoadPtr l = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) by_id_.erase(it);
        l->taken = true;
        while (!announced_.empty() && announced_.front()->taken) {
            announced_.pop_front();
            if (next_announced_ > 0) --next_announced_;
        }
        return l;
    }

    // Starts the load (or the read of its rest) when the budget has room;
    // false when it must wait for room.
    bool try_start(const LoadPtr& l) {
        bool rest;
        {
            std::lock_guard g(mu_);
            if (l->state != Load::State::Queued && l->state != Load::State::Head) return true;
            if (!room_for(*l)) return false;
            rest = mark_running(*l);
        }
        launch(l, rest);
        return true;
    }

    // Starts announced loads in their order, and the rests of those whose
    // head is in, while the budget has room. Loads start in groups of at
    // least START_GROUP (unless few run), so that their requests go out
    // together instead of one whenever another ended.
    void start_more() {
        {
            std::lock_guard g(mu_);
            if (running_ + START_GROUP > MAX_RUNNING) return;
        }
        while (true) {
            LoadPtr l;
            bool rest = false;
            {
                std::lock_guard g(mu_);
                while (!heads_.empty() && heads_.front()->state != Load::State::Head) heads_.pop_front();
                if (!heads_.empty()) {
                    if (!room_for(*heads_.front())) return;
                    l = std::move(heads_.front());
                    heads_.pop_front();
                } else {
                    while (next_announced_ < announced_.size() &&
                           (announced_[next_announced_]->taken ||
                            announced_[next_announced_]->state != Load::State::Queued))
                        ++next_announced_;
                    if (next_announced_ >= announced_.size()) return;
                    if (!room_for(*announced_[next_announced_])) return;
                    l = announced_[next_announced_++];
                }
                rest = mark_running(*l);
            }
            launch(l, rest);
        }
    }

    // Waits for the load to end (starting it, or the read of its rest,
    // whatever the budget says) and gives its bytes or throws its failure;
    // its share of the budget is free again.
    std::string finish(const LoadPtr& l) {
        auto waiting = [this, l] {
            std::lock_guard g(mu_);
            return l->state == Load::State::Running;
        };
        while (true) {
            bool start = false, rest = false;
            {
                std::lock_guard g(mu_);
                if (l->state == Load::State::Done) break;
                if (l->state != Load::State::Running) {
                    rest = mark_running(*l);
                    start = true;
                }
            }
            if (start)
                launch(l, rest);
            else
                store_.wait_loads([&] { return !waiting(); });
        }
        std::string data;
        std::exception_ptr error;
        {
            std::lock_guard g(mu_);
            uncharge(*l);
            data = std::move(l->data);
            error = std::exchange(l->error, nullptr);
        }
        if (error) std::rethrow_exception(error);
        return data;
    }

    // Nobody will take the load's outcome: a queued one never starts, a
    // running one is dropped when it ends.
    void abandon(const LoadPtr& l) {
        std::lock_guard g(mu_);
        l->taken = true;
        l->abandoned = true;
        if (l->state != Load::State::Running) {
            l->state = Load::State::Done;
            uncharge(*l);
            l->data = std::string();
            l->error = nullptr;
        }
    }

    // Drops every announced load not taken yet (the repository closes).
    void abandon_announced() {
        std::vector<LoadPtr> all;
        {
            std::lock_guard g(mu_);
            all.assign(announced_.begin(), announced_.end());
            announced_.clear();
            by_id_.clear();
            next_announced_ = 0;
        }
        for (const LoadPtr& l : all) abandon(l);
    }

    // Waits until no load runs (before a fork).
    void wait_idle() {
        auto idle = [this] {
            std::lock_guard g(mu_);
            return running_ == 0;
        };
        if (!idle()) store_.wait_loads(idle);
    }

private:
    // (mu_ held) Whether the load's next read fits the budget.
    bool room_for(const Load& l) const {
        if (running_ >= MAX_RUNNING) return false;
        const uint64_t need = l.state == Load::State::Head ? l.rest : HEAD_BYTES;
        return charged_ == l.charged || charged_ + need <= BUDGET_BYTES;
    }

    // (mu_ held) Counts the load's next read as running; true when it is
    // that of the rest.
    bool mark_running(Load& l) {
        const bool rest = l.state == Load::State::Head;
        const uint64_t need = rest ? l.rest : HEAD_BYTES;
        l.state = Load::State::Running;
        l.rest_read = rest;
        l.charged += need;
        charged_ += need;
        ++running_;
        return rest;
    }

    // (mu_ held)
    void uncharge(Load& l) {
        charged_ -= l.charged;
        l.charged = 0;
    }

    // (mu_ held) What the load holds now counts instead of what was
    // reserved for it.
    void recharge(Load& l) {
        charged_ -= l.charged;
        l.charged = l.data.size();
        charged_ += l.charged;
    }

    // (mu_ not held) Sends the load's next read.
    void launch(const LoadPtr& l, bool rest) {
        auto self = shared_from_this();
        auto ended = [self, l](std::exception_ptr error, std::string data) {
            std::lock_guard g(self->mu_);
            --self->running_;
            if (l->abandoned) {
                l->state = Load::State::Done;
                self->uncharge(*l);
                return;
            }
            if (error) {
                l->state = Load::State::Done;
                l->data = std::string();
                l->error = std::move(error);
                self->uncharge(*l);
                return;
            }
            l->data = std::move(data);
            if (!l->rest_read && l->data.size() >= HEAD_BYTES) {
                // There may be more: the header tells how much is due (only
                // for the budget; the read goes to the end either way).
                uint64_t claimed = HEAD_BYTES;
                try {
                    ObjHeader h = ObjHeader::unpack(l->data);
                    claimed = OBJ_HEADER_SIZE + uint64_t{h.meta_size} + h.data_size;
                } catch (const IntegrityError&) {
                }
                l->rest = std::clamp<uint64_t>(claimed, HEAD_BYTES, MAX_DATA_SIZE + 1) - HEAD_BYTES;
                l->state = Load::State::Head;
                self->recharge(*l);
                self->heads_.push_back(l);
                return;
            }
            l->state = Load::State::Done;
            self->recharge(*l);
        };
        try {
            if (rest) {
                // Read into the same buffer, behind the head.
                std::string head;
                {
                    std::lock_guard g(mu_);
                    head = std::move(l->data);
                }
                store_.load_async(l->name, MAX_DATA_SIZE + 1 - HEAD_BYTES, HEAD_BYTES, ended, std::move(head));
            } else {
                store_.load_async(l->name, HEAD_BYTES, 0, ended);
            }
        } catch (...) {
            // Not started after all: taken as the load's failure.
            ended(std::current_exception(), {});
        }
    }

    store::Store& store_;
    std::mutex mu_;
    // Announced and not taken yet, in the order announced (taken ones at
    // the front are popped; next_announced_ is where starting goes on).
    std::deque<LoadPtr> announced_;
    size_t next_announced_ = 0;
    std::map<ChunkId, std::deque<LoadPtr>> by_id_;
    // Loads whose rest is to be read, oldest first.
    std::deque<LoadPtr> heads_;
    uint64_t charged_ = 0;
    size_t running_ = 0;
};

// get_many on a back end that takes many loads at once: the objects are
// loaded ahead (those announced by preload() taken over when is_preloaded),
// within the loads' budget, and handed out in order, each checked as get()
// checks it. Loads of its own not taken when it goes are dropped.
class Repository::LoadSeq : public ObjectSeq {
public:
    LoadSeq(Repository& repo, std::shared_ptr<Loads> loads, std::vector<ChunkId> ids, GetManyOptions options)
        : repo_(repo), loads_(std::move(loads)), ids_(std::move(ids)), options_(options) {}
    ~LoadSeq() override {
        for (const Loads::LoadPtr& l : ahead_) loads_->abandon(l);
    }
    LoadSeq(const LoadSeq&) = delete;
    LoadSeq& operator=(const LoadSeq&) = delete;

    std::optional<FetchedObject> next() override {
        if (pos_ >= ids_.size()) return std::nullopt;
        const ChunkId& id = ids_[pos_++];
        repo_.before_read();
        Loads::LoadPtr l;
        if (!ahead_.empty()) {
            l = std::move(ahead_.front());
            ahead_.pop_front();
            if (started_ > 0) --started_;
        } else {
            l = own_or_announced(id);
        }
        if (options_.read_data) look_ahead();
        if (!l) return FetchedObject{id, repo_.get(id, options_.each())};
        if (!options_.read_data && l->state == Loads::Load::State::Queued) {
            // Never started: only the header and meta are read, as asked.
            loads_->abandon(l);
            return FetchedObject{id, repo_.get(id, options_.each())};
        }
        std::string obj;
        try {
            obj = loads_->finish(l);
        } catch (const store::ObjectNotFound&) {
            if (options_.raise_missing) repo_.throw_object_not_found(id);
            return FetchedObject{id, std::nullopt};
        }
        // Whatever was loaded is taken: the budget has room again.
        loads_->start_more();
        if (options_.read_data) return FetchedObject{id, repo_.checked_object(id, std::move(obj))};
        return FetchedObject{id, repo_.object_meta(id, std::move(obj))};
    }

private:
    // The announced load of the id (with is_preloaded), else one of its own
    // for full reads; null: a plain get.
    Loads::LoadPtr own_or_announced(const ChunkId& id) {
        if (options_.is_preloaded)
            if (Loads::LoadPtr l = loads_->take_announced(id)) return l;
        if (!options_.read_data) return nullptr;
        return Loads::make(id, repo_.object_name(id));
    }

    // The next ids' loads start, in order, while the budget has room.
    void look_ahead() {
        while (started_ < ahead_.size()) {
            if (!loads_->try_start(ahead_[started_])) return;
            ++started_;
        }
        while (pos_ + ahead_.size() < ids_.size() && ahead_.size() < LOOK_AHEAD) {
            Loads::LoadPtr l = own_or_announced(ids_[pos_ + ahead_.size()]);
            if (!l) return;
            ahead_.push_back(l);
            if (!loads_->try_start(l)) return;
            ++started_;
        }
    }

    static constexpr size_t LOOK_AHEAD = Loads::MAX_RUNNING;

    Repository& repo_;
    std::shared_ptr<Loads> loads_;
    std::vector<ChunkId> ids_;
    GetManyOptions options_;
    size_t pos_ = 0;
    // The loads of ids_[pos_...], taken or made ahead; the first started_
    // of them were started.
    std::deque<Loads::LoadPtr> ahead_;
    size_t started_ = 0;
};

void Repository::sync_writes() {
    if (writes_) writes_->sync();
}

std::exception_ptr Repository::finish_writes() noexcept { return writes_ ? writes_->finish() : nullptr; }

void Repository::make_objects_durable() {
    sync_writes();
    if (!objects_unsynced_) return;
    store_->sync();
    objects_unsynced_ = false;
}

namespace {

// Items that name objects: an archive's entry and a piece of the chunk index.
// (The manifest is stored by put_manifest.)
bool names_objects(std::string_view name) {
    return name.starts_with("archives/") || name.starts_with("cache/chunks.");
}

}  // namespace

Repository::~Repository() {
    writes_.reset();
    if (loads_) loads_->abandon_announced();
    loads_.reset();
    // A destructor: a lock that cannot be released now expires by itself.
    quietly([&] { if (lock_) lock_->release(true); });
    lock_.reset();
    close_store_quietly();
}

void Repository::close_store_quietly() noexcept {
    // Closing on a path that has already failed or ended: the store's state no longer matters.
    quietly([&] { if (store_ && store_->is_open()) store_->close(); });
    opened_ = false;
}

std::string Repository::repr() const { return "<Repository " + location_.str() + ">"; }

void Repository::require_store_open() const {
    if (!store_->is_open()) throw ProgrammingError("the repository is not open");
}

void Repository::refresh_lock() {
    if (lock_) lock_->refresh();
}

std::string Repository::object_name(const ChunkId& id) const { return std::string(DATA_NS) + "/" + object_key(id); }

void Repository::throw_object_not_found(const ChunkId& id) const { throw ObjectNotFound(id, location_.str()); }

void Repository::enter() {
    std::lock_guard g(mutex_);
    try {
        if (do_create_) create();
        open(exclusive_, lock_wait_, do_lock_);
    } catch (...) {
        // The failure that stopped the opening is the one reported.
        quietly([&] { close(); });
        throw;
    }
}

namespace {

// What a create found before it began, so that a failed one removes only
// what it made itself.
struct CreateStart {
    bool storage_existed = true;
    // Local storage only: the directories above it that were missing,
    // outermost first.
    std::vector<std::string> missing_parents;
};

CreateStart look_before_create(store::Store& s) {
    CreateStart start;
    if (const std::optional<std::string> local = s.backend().capabilities().local_path) {
        const std::string& base = *local;
        struct stat st;
        // Anything at all under that name (even a file) existed before us.
        start.storage_existed = ::lstat(base.c_str(), &st) == 0 || errno != ENOENT;
        if (start.storage_existed) return start;
        for (size_t pos = base.find('/', 1); pos != std::string::npos; pos = base.find('/', pos + 1)) {
            std::string parent = base.substr(0, pos);
            if (::lstat(parent.c_str(), &st) != 0 && errno == ENOENT) start.missing_parents.push_back(parent);
        }
        return start;
    }
    // Storage elsewhere: a storage it cannot open for another reason than its
    // absence counts as existing, so it is never removed.
    try {
        s.open();
    } catch (const store::BackendDoesNotExist&) {
        start.storage_existed = false;
        return start;
    } catch (...) {
        return start;
    }
    // Only probing whether the storage existed: that it did is settled.
    quietly([&] { s.close(); });
    return start;
}

// Removes directories this process made, innermost first; only those that
// are empty go (rmdir refuses any other), and above one that stays all stay.
void remove_made_dirs(const std::vector<std::string>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (::rmdir(it->c_str()) != 0 && errno != ENOENT) break;
}

// Removes everything below `dir` of an open back end. An item listed as a
// directory is first unlinked as a plain item: that removes a symbolic link
// to a directory without entering it, and fails for a real directory, which
// is then emptied and removed.
void remove_below(store::BackendBase& b, const std::string& dir) {
    auto seq = b.list(dir);
    std::vector<store::ItemInfo> items;
    while (auto item = seq->next()) items.push_back(std::move(*item));
    for (const auto& item : items) {
        std::string name = dir.empty() ? item.name : dir + "/" + item.name;
        if (item.directory) {
            try {
                b.delete_(name);
                continue;
            } catch (const std::exception&) {
            }
            remove_below(b, name);
            b.rmdir(name);
        } else {
            b.delete_(name);
        }
    }
}

// Undoes a create that failed after the storage was made: a storage that was
// not there before goes with the directories made above it; an empty one
// that was there is emptied again and stays. Best effort: what cannot be
// removed is reported, the original failure is what the caller sees.
void undo_create(store::Store& s, const CreateStart& start, const std::string& shown) {
    try {
        if (start.storage_existed) {
            s.open();
            try {
                remove_below(s.backend(), "");
            } catch (...) {
                // The failure of the removal is the one reported.
                quietly([&] { s.close(); });
                throw;
            }
            s.close();
        } else {
            s.destroy();
        }
    } catch (const std::exception& e) {
        repository_logger.warning("Could not remove the partly created repository %s: %s", shown, std::string(e.what()));
        return;
    }
    remove_made_dirs(start.missing_parents);
}

}  // namespace

void Repository::create() {
    std::lock_guard g(mutex_);
    const CreateStart start = look_before_create(*store_);
    const std::string shown = store::redact_url(url_);
    try {
        store_->create();
    } catch (const store::BackendAlreadyExists&) {
        throw AlreadyExists(shown);
    } catch (...) {
        // The storage may not have been checked for being empty: only
        // directories made by this call, and only empty ones, are removed.
        const std::optional<std::string> local = store_->backend().capabilities().local_path;
        if (local && !start.storage_existed) {
            std::vector<std::string> made = start.missing_parents;
            made.push_back(*local);
            remove_made_dirs(made);
        }
        throw;
    }
    try {
        store_->open();
        store_->store("config/readme", REPOSITORY_README);
        version_ = VERSION;
        store_->store("config/version", std::to_string(version_));
        store_->store("config/id", bin_to_hex(random_bytes(32)));
        // An empty chunk index piece: the first run reads it instead of
        // listing the (empty) repository.
        ChunkIndex empty;
        ChunkIndexAccess access(*this);
        PieceWriteOptions options;
        options.clear = true;
        options.force_write = true;
        write_chunkindex_to_repo_cache(access, empty, options);
        store_->close();
    } catch (...) {
        close_store_quietly();
        version_ = 0;
        // The storage was empty (or missing) when made, so all in it is ours.
        undo_create(*store_, start, shown);
        throw;
    }
}

void Repository::check_data_levels() {
    int budget = DEPTH_PROBE_LISTINGS;
    std::optional<int> found = probe_data_depth(store_->backend(), std::string(DATA_NS), 0, budget);
    if (found && *found != data_levels_)
        throw InvalidRepositoryConfig(
            location_.str(),
            percent_format("data objects are stored %d levels deep, but VESK_STORE_DATA_LEVELS is %d",
                           {*found, data_levels_}));
}

void Repository::open(bool exclusive, double lock_wait, bool lock) {
    std::lock_guard g(mutex_);
    if (opened_) throw ProgrammingError("the repository is already open");
    try {
        store_->open();
    } catch (const store::BackendDoesNotExist&) {
        throw DoesNotExist(location_.str());
    }
    try {
        std::string readme;
        try {
            readme = store_->load("config/readme", REPOSITORY_README.size() + 1);
        } catch (const store::ObjectNotFound&) {
            throw DoesNotExist(location_.str());
        }
        if (readme != REPOSITORY_README) throw InvalidRepository(location_.str());
        int version = parse_repository_version(store_->load("config/version", MAX_VERSION_SIZE));
        if (version != VERSION)
            throw InvalidRepositoryConfig(
                location_.str(),
                percent_format("repository version %d is not supported by this vesk version", {version}));
        std::string id = parse_repository_id(store_->load("config/id", MAX_ID_SIZE));
        check_data_levels();
        if (lock) {
            lock_ = std::make_unique<storelocking::Lock>(*store_, exclusive, lock_wait, LOCK_STALE, std::nullopt,
                                                         lock_timing_);
            lock_->acquire();
        }
        version_ = version;
        id_ = std::move(id);
        const store::BackendCapabilities caps = store_->backend().capabilities();
        if (caps.async_loads) loads_ = std::make_shared<Loads>(*store_);
        loads_beside_ = caps.async_loads || caps.parallel_reads;
        opened_ = true;
    } catch (...) {
        lock_.reset();
        close_store_quietly();
        throw;
    }
}

void Repository::close() {
    std::lock_guard g(mutex_);
    // What was announced and never taken goes with the store.
    if (loads_) loads_->abandon_announced();
    loads_.reset();
    loads_beside_ = false;
    // Every write ends before the lock is released; a failed one nobody was
    // told of yet fails the close.
    std::exception_ptr failure = finish_writes();
    writes_.reset();
    if (lock_) {
        try {
            lock_->release();
        } catch (...) {
            failure = std::current_exception();
        }
        lock_.reset();
    }
    if (store_->is_open()) {
        try {
            store_->close();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    opened_ = false;
    if (failure) std::rethrow_exception(failure);
}

void Repository::destroy() {
    std::lock_guard g(mutex_);
    // What is about to go needs no report of a write that failed.
    (void)finish_writes();
    writes_.reset();
    close();
    try {
        store_->destroy();
    } catch (const store::BackendDoesNotExist&) {
        throw DoesNotExist(location_.str());
    }
}

RepositoryInfo Repository::info() {
    std::lock_guard g(mutex_);
    if (!opened_) throw ProgrammingError("the repository is not open");
    refresh_lock();
    return RepositoryInfo{id_, version_};
}

std::vector<ObjectListEntry> Repository::list(std::optional<size_t> limit, const std::optional<ChunkId>& marker) {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    std::vector<ObjectListEntry> out;
    if (limit && *limit == 0) return out;
    std::unique_ptr<store::ItemInfoSeq> seq;
    try {
        // The store resumes after the marker without walking what lies
        // before it, so paging through a repository costs one walk in total.
        seq = store_->list(std::string(DATA_NS), false,
                           marker ? std::optional<std::string>(object_key(*marker)) : std::nullopt);
    } catch (const store::ObjectNotFound&) {
        return out;
    }
    ObjectListEntry entry;
    while (auto item = seq->next()) {
        refresh_lock();
        if (!parse_object_key(item->name, entry.id)) {
            repository_logger.warning("Ignoring %s in the data namespace: not an object id.", repr_text(item->name));
            continue;
        }
        entry.size = static_cast<uint64_t>(item->size);
        out.push_back(entry);
        if (limit && out.size() >= *limit) break;
    }
    return out;
}

void Repository::before_read() {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    refresh_lock();
}

std::string Repository::checked_object(const ChunkId& id, std::string obj) const {
    if (obj.size() > MAX_DATA_SIZE)
        throw IntegrityError(format("Object too large [id {}]: more than {} bytes", {object_key(id), MAX_DATA_SIZE}));
    return obj;
}

std::string Repository::object_meta(const ChunkId& id, std::string obj) const {
    if (obj.size() < OBJ_HEADER_SIZE)
        throw IntegrityError(format("Object too small [id {}]: expected {}, got {} bytes",
                                    {object_key(id), OBJ_HEADER_SIZE, obj.size()}));
    ObjHeader h = ObjHeader::unpack(obj);
    size_t got = obj.size() - OBJ_HEADER_SIZE;
    if (got < h.meta_size)
        throw IntegrityError(
            format("Object too small [id {}]: expected {}, got {} bytes", {object_key(id), h.meta_size, got}));
    obj.resize(OBJ_HEADER_SIZE + h.meta_size);
    return obj;
}

std::optional<std::string> Repository::get(const ChunkId& id, GetOptions options) {
    std::unique_lock g(mutex_);
    sync_writes();
    require_store_open();
    refresh_lock();
    // The load itself needs no mutex where the back end takes calls beside
    // each other: a fetch on another thread does not wait behind it.
    if (loads_beside_) g.unlock();
    const std::string name = object_name(id);
    try {
        // No object we store is larger; a larger file is not read whole.
        if (options.read_data) return checked_object(id, store_->load(name, MAX_DATA_SIZE + 1));
        std::string obj = store_->load(name, META_READ_SIZE);
        if (obj.size() >= OBJ_HEADER_SIZE && obj.size() == META_READ_SIZE) {
            ObjHeader h = ObjHeader::unpack(obj);
            if (OBJ_HEADER_SIZE + uint64_t{h.meta_size} > obj.size())
                obj = store_->load(name, OBJ_HEADER_SIZE + uint64_t{h.meta_size});
        }
        return object_meta(id, std::move(obj));
    } catch (const store::ObjectNotFound&) {
        if (options.raise_missing) throw_object_not_found(id);
        return std::nullopt;
    }
}

RepositoryTraits Repository::traits() const {
    std::lock_guard g(mutex_);
    return {.concurrent_reads = true, .reads_ahead = loads_ != nullptr};
}

std::unique_ptr<ObjectSeq> Repository::get_many(std::vector<ChunkId> ids, GetManyOptions options) {
    std::shared_ptr<Loads> loads;
    {
        std::lock_guard g(mutex_);
        loads = loads_;
    }
    if (loads) return std::make_unique<LoadSeq>(*this, std::move(loads), std::move(ids), options);
    return std::make_unique<SequentialObjectSeq>(*this, std::move(ids), options.each());
}

void Repository::put(const ChunkId& id, std::string_view data, bool wait) { put_impl(id, data, nullptr, wait); }

void Repository::put_owned(const ChunkId& id, std::string&& data, bool wait) { put_impl(id, data, &data, wait); }

void Repository::before_put(size_t size) {
    require_store_open();
    refresh_lock();
    if (size > MAX_DATA_SIZE) throw IntegrityError(format("More than allowed put data [{} > {}]", {size, MAX_DATA_SIZE}));
}

void Repository::put_impl(const ChunkId& id, std::string_view data, std::string* owned, bool wait) {
    std::lock_guard g(mutex_);
    before_put(data.size());
    if (!wait) start_writes();
    objects_unsynced_ = true;
    if (!wait && writes_) {
        // A new chunk's object is large: moved to the writer when the caller
        // gave it up, copied otherwise.
        writes_->submit(object_name(id), owned ? std::move(*owned) : std::string(data));
        return;
    }
    sync_writes();
    store_object(*store_, object_name(id), data, objects_added_only_);
}

bool Repository::put_reporting(const ChunkId& id, std::string_view data, WriteDone done) {
    std::lock_guard g(mutex_);
    before_put(data.size());
    start_writes();
    if (!writes_ || !writes_->threaded()) return false;
    objects_unsynced_ = true;
    writes_->submit(object_name(id), std::string(data), std::move(done));
    return true;
}

void Repository::start_writes() {
    if (writes_) return;
    const store::BackendCapabilities caps = store_->backend().capabilities();
    if (caps.async_stores)
        writes_ = std::make_unique<PendingWrites>(*store_, 0, write_flush_bytes_, write_flush_writes_,
                                                  objects_added_only_);
    else if (caps.parallel_writes)
        writes_ = std::make_unique<PendingWrites>(*store_, std::clamp<size_t>(usable_cpu_count(), 2, 4),
                                                  write_flush_bytes_, write_flush_writes_, objects_added_only_);
}

void Repository::delete_(const ChunkId& id, bool /*wait*/) {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    refresh_lock();
    try {
        store_->delete_(object_name(id));
    } catch (const store::ObjectNotFound&) {
        throw_object_not_found(id);
    }
}

bool Repository::async_response(bool wait) {
    std::lock_guard g(mutex_);
    if (writes_) {
        if (wait)
            writes_->sync();
        else
            writes_->check();
    }
    return false;
}

void Repository::preload(const std::vector<ChunkId>& ids) {
    std::shared_ptr<Loads> loads;
    {
        std::lock_guard g(mutex_);
        if (!loads_ || ids.empty()) return;
        // Loaded after the writes before, as a get would be.
        sync_writes();
        require_store_open();
        loads = loads_;
    }
    std::vector<Loads::LoadPtr> announced;
    announced.reserve(ids.size());
    for (const ChunkId& id : ids) announced.push_back(Loads::make(id, object_name(id)));
    loads->announce(std::move(announced));
}

void Repository::break_lock() {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    storelocking::Lock(*store_, false, 1.0, LOCK_STALE, std::nullopt, lock_timing_).break_lock();
}

void Repository::before_fork() {
    std::lock_guard g(mutex_);
    sync_writes();
    writes_.reset();
    // No load is on its way across the fork.
    if (loads_) {
        loads_->abandon_announced();
        loads_->wait_idle();
    }
    store_->backend().before_fork();
}

void Repository::after_fork() {
    std::lock_guard g(mutex_);
    store_->backend().after_fork();
}

void Repository::migrate_lock(const storelocking::OwnerId& old_id, const storelocking::OwnerId& new_id) {
    std::lock_guard g(mutex_);
    if (lock_) lock_->migrate_lock(old_id, new_id);
}

std::string Repository::get_manifest() {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    refresh_lock();
    // Never more than its reader accepts: a larger item is not read whole.
    const size_t limit = msgpack::limited_buffer_size();
    std::string manifest;
    try {
        manifest = store_->load("config/manifest", limit + 1);
    } catch (const store::ObjectNotFound&) {
        throw NoManifestError();
    }
    if (manifest.size() > limit)
        throw IntegrityError(format("Manifest too large [config/manifest]: more than {} bytes", {limit}));
    return manifest;
}

void Repository::put_manifest(std::string_view data) {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    refresh_lock();
    make_objects_durable();
    store_->store("config/manifest", data);
}

void Repository::save_key(std::string_view keydata) {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    // A key write cut short leaves the key blob in a temporary: the next
    // one takes it away. By age only, since key commands may run side by
    // side (key import takes no lock).
    const uint64_t removed = remove_stale_temporaries_quietly(std::string(KEYS_NS));
    if (removed > 0) repository_logger.info("Removed %d stale temporary files.", static_cast<int64_t>(removed));
    store_->store("keys/repokey", keydata);
}

std::string Repository::load_key() {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    // A key is a few hundred bytes of text; the bound is that of key files.
    constexpr uint64_t limit = 1024 * 1024;
    std::string key = store_->load("keys/repokey", limit + 1);
    if (key.size() > limit)
        throw IntegrityError(format("Repository key too large [keys/repokey]: more than {} bytes", {limit}));
    return key;
}

void Repository::StoreView::prepare() {
    repo_.sync_writes();
    repo_.require_store_open();
    repo_.refresh_lock();
}

std::vector<store::ItemInfo> Repository::StoreView::list(const std::string& name, bool deleted) {
    std::lock_guard g(repo_.mutex_);
    prepare();
    std::unique_ptr<store::ItemInfoSeq> seq;
    try {
        seq = repo_.store_->list(name, deleted);
    } catch (const store::ObjectNotFound&) {
        return {};
    }
    return store::collect(*seq);
}

std::string Repository::StoreView::load(const std::string& name) {
    std::lock_guard g(repo_.mutex_);
    prepare();
    return repo_.store_->load(name);
}

void Repository::StoreView::store(const std::string& name, std::string_view value) {
    std::lock_guard g(repo_.mutex_);
    prepare();
    if (names_objects(name)) repo_.make_objects_durable();
    repo_.store_->store(name, value);
}

void Repository::StoreView::delete_(const std::string& name, bool deleted) {
    std::lock_guard g(repo_.mutex_);
    prepare();
    repo_.store_->delete_(name, deleted);
}

void Repository::StoreView::move(const std::string& name, const StoreMove& how) {
    std::lock_guard g(repo_.mutex_);
    prepare();
    store::MoveArgs args;
    switch (how.kind) {
        case StoreMove::Kind::Rename:
            args.new_name = how.new_name;
            args.deleted = how.deleted;
            break;
        case StoreMove::Kind::SoftDelete:
            args.delete_ = true;
            break;
        case StoreMove::Kind::Undelete:
            args.undelete = true;
            break;
    }
    repo_.store_->move(name, args);
}

std::optional<uint64_t> Repository::remove_stale_temporaries() {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    refresh_lock();
    // The walk reads every directory of the store: the lock is kept fresh
    // and Ctrl-C heard all along.
    return store_->remove_stale_temporaries("", STALE_TEMPORARY_AGE, [this] {
        check_signals();
        refresh_lock();
    });
}

uint64_t Repository::remove_stale_temporaries_quietly(const std::string& dir) {
    // Signals and a lost lock end the walk as they end everything else.
    try {
        return store_->remove_stale_temporaries(dir, STALE_TEMPORARY_AGE, [this] {
            check_signals();
            refresh_lock();
        });
    } catch (const store::BackendError& e) {
        repository_logger.warning("Could not remove stale temporary files: %s", std::string(e.what()));
    } catch (const OSError& e) {
        repository_logger.warning("Could not remove stale temporary files: %s", std::string(e.what()));
    }
    return 0;
}

void Repository::_set_id(std::string_view id) {
    std::lock_guard g(mutex_);
    sync_writes();
    if (!opened_) throw ProgrammingError("the repository is not open");
    if (id.size() != 32) throw ValueError("a repository id has 32 bytes");
    store_->store("config/id", bin_to_hex(id));
    id_ = std::string(id);
}

// ---------------------------------------------------------------- check

bool Repository::check(bool repair, double max_duration) {
    std::lock_guard g(mutex_);
    sync_writes();
    require_store_open();
    const bool partial = max_duration > 0;
    if (partial && repair) throw ValueError("a partial check cannot repair");
    const char* mode = partial ? "partial" : "full";
    repository_logger.info("Starting %s repository check", mode);

    // The check's own items under "cache/" are a convenience: where the
    // repository may not be written (a read-only permission mode), checking
    // goes on without them.
    bool cache_refused = false;
    auto cache_write = [&](const char* what, const std::function<void()>& write) {
        try {
            write();
        } catch (const store::ObjectNotFound&) {
        } catch (const store::PermissionDenied&) {
            if (!cache_refused) repository_logger.warning("Not allowed to write to the repository: %s skipped.", what);
            cache_refused = true;
        }
    };
    const std::string resume_name(LAST_KEY_CHECKED);
    std::string last_key_checked;
    if (partial) {
        try {
            last_key_checked = store_->load(resume_name, MAX_RESUME_KEY_SIZE);
        } catch (const store::ObjectNotFound&) {
        }
    } else {
        cache_write("removing the resume point of the check", [&] { store_->delete_(resume_name); });
    }
    if (!last_key_checked.empty())
        repository_logger.info("Skipping to keys after %s.", last_key_checked);
    else
        repository_logger.info("Starting from beginning.");

    const double t_start = current_clock().monotonic();
    double t_last_checkpoint = t_start;
    uint64_t objs_checked = 0, objs_errors = 0;
    ChunkIndex chunks;
    bool pieces_deleted = false;

    // The listing can start right after the resume key when that object is
    // still there; otherwise it walks from the start, skipping what sorts
    // before the key.
    const std::string data_prefix = std::string(DATA_NS) + "/";
    std::optional<std::string> marker;
    ChunkId id;
    if (last_key_checked.starts_with(data_prefix) &&
        parse_object_key(std::string_view(last_key_checked).substr(data_prefix.size()), id) &&
        store_->info(last_key_checked).exists)
        marker = last_key_checked.substr(data_prefix.size());

    std::unique_ptr<store::ItemInfoSeq> seq;
    try {
        seq = store_->list(std::string(DATA_NS), false, marker);
    } catch (const store::ObjectNotFound&) {
        seq = nullptr;  // no data namespace: nothing to check, nothing to record
    }
    if (seq) {
        bool stopped = false;
        // Loading and checksumming run ahead on the worker pool where the
        // back end takes loads on several threads at once; this thread takes
        // the results in listing order and does everything else (reports,
        // repair, index, resume points), so that all of it happens as in a
        // serial run, and a partial check stops after the same key.
        //
        // A back end of asynchronous loads (a connection that takes many
        // requests at once) loads ahead in listing order instead, within the
        // loads' budget, and each object is checked here at its turn: its
        // requests and replies then go in bursts, where a few threads that
        // each wait for one load at a time paid for every message on its
        // own.
        const bool ahead_loads = loads_ != nullptr;
        const bool parallel = !ahead_loads && store_->backend().capabilities().parallel_reads;
        std::unique_ptr<WorkerPool> pool;
        if (parallel) pool = std::make_unique<WorkerPool>();
        OrderedResults<CheckedGroup> results;
        // Without parallel loads, each object is loaded just before it is
        // looked at, as the check always did.
        const size_t window = parallel ? 4 * pool->threads() : 1;
        const size_t group_size = parallel ? CHECK_GROUP_SIZE : 1;
        std::vector<CheckedEntry> group;
        bool listed_all = false;
        // Hands out the listed names in groups until enough are ahead.
        auto list_ahead = [&] {
            while (!listed_all && results.size() < window) {
                while (group.size() < group_size) {
                    std::optional<store::ItemInfo> item = seq->next();
                    if (!item) {
                        listed_all = true;
                        break;
                    }
                    CheckedEntry e;
                    e.name = std::move(item->name);
                    group.push_back(std::move(e));
                }
                if (group.empty()) break;
                store::Store* st = store_.get();
                auto job = [st, g = std::move(group), &data_prefix, &last_key_checked]() mutable {
                    return check_group(*st, data_prefix, last_key_checked, g);
                };
                group = {};
                if (pool) {
                    results.push(pool->submit(std::move(job)));
                } else {
                    std::packaged_task<CheckedGroup()> task(std::move(job));
                    results.push(task.get_future());
                    task();
                }
            }
        };
        struct Ahead {
            CheckedEntry entry;
            Loads::LoadPtr load;  // null: skipped (before the resume point, not an object id)
        };
        struct AheadLoads {
            Loads* loads;
            std::deque<Ahead> entries;
            size_t started = 0;  // the entries at the front whose loads started
            ~AheadLoads() {
                for (const Ahead& a : entries)
                    if (a.load) loads->abandon(a.load);
            }
        } ahead{loads_.get(), {}, 0};
        auto next_loaded = [&]() -> std::optional<CheckedEntry> {
            while (!listed_all && ahead.entries.size() < Loads::MAX_RUNNING) {
                std::optional<store::ItemInfo> item = seq->next();
                if (!item) {
                    listed_all = true;
                    break;
                }
                Ahead a;
                a.entry.name = std::move(item->name);
                const std::string key = data_prefix + a.entry.name;
                ChunkId listed;
                if (check_loads(a.entry.name, key, last_key_checked, listed)) a.load = Loads::make(listed, key);
                ahead.entries.push_back(std::move(a));
            }
            for (; ahead.started < ahead.entries.size(); ++ahead.started) {
                const Loads::LoadPtr& l = ahead.entries[ahead.started].load;
                if (l && !loads_->try_start(l)) break;
            }
            if (ahead.entries.empty()) return std::nullopt;
            Ahead a = std::move(ahead.entries.front());
            ahead.entries.pop_front();
            if (ahead.started > 0) --ahead.started;
            if (a.load) {
                try {
                    const std::string obj = loads_->finish(a.load);
                    a.entry.found = true;
                    a.entry.complaints = object_complaints(obj);
                } catch (const store::ObjectNotFound&) {
                    // vanished meanwhile
                } catch (...) {
                    a.entry.error = std::current_exception();
                }
                // Its room in the budget is free: the rests of those whose
                // head is in may go on.
                loads_->start_more();
            }
            return std::move(a.entry);
        };
        std::deque<CheckedEntry> taken;
        auto next_checked = [&]() -> std::optional<CheckedEntry> {
            if (ahead_loads) return next_loaded();
            if (taken.empty()) {
                list_ahead();
                if (results.empty()) return std::nullopt;
                if (pool && !results.front_ready()) pool->kick();
                CheckedGroup r = results.pop();
                for (auto& e : r.entries) taken.push_back(std::move(e));
                if (r.error) {
                    // After the entries before it, as in a serial run.
                    CheckedEntry failed;
                    failed.error = r.error;
                    taken.push_back(std::move(failed));
                }
                if (taken.empty()) return std::nullopt;
            }
            CheckedEntry e = std::move(taken.front());
            taken.pop_front();
            return e;
        };
        while (auto checked = next_checked()) {
            if (checked->error) std::rethrow_exception(checked->error);
            refresh_lock();
            const std::string key = data_prefix + checked->name;
            if (!last_key_checked.empty() && key <= last_key_checked) continue;
            if (!parse_object_key(checked->name, id)) {
                repository_logger.warning("Ignoring %s in the data namespace: not an object id.", repr_text(checked->name));
                continue;
            }
            if (!checked->found) continue;  // vanished meanwhile
            ++objs_checked;
            bool still_there = true;
            const std::vector<std::string_view>& complaints = checked->complaints;
            // Only a sound object goes into the index: a damaged one that
            // stays (without repair) is then stored again by the next backup
            // of its chunk instead of being referred to.
            bool sound = complaints.empty();
            if (!complaints.empty()) {
                ++objs_errors;
                for (auto msg : complaints)
                    repository_logger.error("Repo object %s is corrupted: %s", checked->name, msg);
                if (repair) {
                    try {
                        const std::string obj = store_->load(key, MAX_DATA_SIZE + 1);
                        if (!object_complaints(obj).empty()) {
                            repository_logger.warning("reloading did not help, deleting it!");
                            if (!pieces_deleted) {
                                // A piece naming a deleted object would make later runs take it
                                // as stored, should the repair stop before its own piece is
                                // written.
                                ChunkIndexAccess access(*this);
                                delete_chunkindex_cache(access);
                                pieces_deleted = true;
                            }
                            store_->delete_(key);
                            still_there = false;
                        } else {
                            repository_logger.warning("reloading did help, inconsistent behaviour detected!");
                            sound = true;
                        }
                    } catch (const store::ObjectNotFound&) {
                        repository_logger.warning("existing object vanished.");
                        still_there = false;
                    }
                }
            }
            if (still_there && sound) chunks.set(id_bytes(id), ChunkIndexEntry{ChunkIndex::F_USED, 0});

            const double now = current_clock().monotonic();
            if (now - t_last_checkpoint > CHECKPOINT_INTERVAL) {
                repository_logger.info("Checkpointing at key %s.", key);
                cache_write("storing the resume point of the check", [&] { store_->store(resume_name, key); });
                t_last_checkpoint = now;
            }
            if (partial && now - t_start > max_duration) {
                repository_logger.info("Finished partial repository check, last key checked is %s.", key);
                cache_write("storing the resume point of the check", [&] { store_->store(resume_name, key); });
                stopped = true;
                break;
            }
        }
        if (!stopped) {
            repository_logger.info("Finished repository check.");
            cache_write("removing the resume point of the check", [&] { store_->delete_(resume_name); });
            if (!partial) {
                cache_write("writing the chunk index", [&] {
                    ChunkIndexAccess access(*this);
                    PieceWriteOptions options;
                    options.incremental = false;
                    options.clear = true;
                    options.force_write = true;
                    options.delete_other = true;
                    write_chunkindex_to_repo_cache(access, chunks, options);
                });
            }
        }
    }

    if (repair) {
        // Not objects, so not counted as errors: what writes cut short by a
        // crash left behind, too old for a running writer to rename.
        const uint64_t removed = remove_stale_temporaries_quietly("");
        repository_logger.info("Removed %d stale temporary files.", static_cast<int64_t>(removed));
    }
    repository_logger.info("Checked %d repository objects, %d errors.", objs_checked, objs_errors);
    if (objs_errors == 0)
        repository_logger.info("Finished %s repository check, no problems found.", mode);
    else if (repair)
        repository_logger.info("Finished %s repository check, errors found and repaired.", mode);
    else
        repository_logger.error("Finished %s repository check, errors found.", mode);
    return objs_errors == 0 || repair;
}

}  // namespace vesk
