// The repository: objects addressed by 32-byte ids, the manifest and the
// repository key, kept in a key-value store (a local directory, SFTP, rclone,
// S3/B2) under a lock that lives in the store itself.
//
// Store layout:
//   config/readme, config/version ("3"), config/id (64 hex digits),
//   config/manifest, config/space-reserve.N          unnested
//   keys/repokey                                      unnested
//   data/<64 hex digits>                              nested VESK_STORE_DATA_LEVELS deep (default 2:
//                                                     data/01/23/0123...)
//   archives/, locks/, cache/                         unnested
//
// `RepositoryBase` is the set of operations every repository offers (this
// local one, and the remote client that forwards them to a server), so the
// layers above take a `RepositoryBase&`. `Repository` implements it on a
// `Store`. The items the layers above keep beside the objects (archives
// directory, chunk-index pieces, space reservations) are reached through a
// view of their own, `StoreAccess`, that every repository hands out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/hashindex.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/location.h"
#include "vesk/storelocking.h"
#include "veskstore/store.h"

namespace vesk {

// A repository without "config/manifest" (exit code 26); raised by every
// repository's get_manifest and reused by the manifest layer.
VESK_ERROR_CLASS(NoManifestError, Error, "Repository has no manifest.", 26, false);

// One listed object: its id and the size of the stored object in bytes.
struct ObjectListEntry {
    ChunkId id{};
    uint64_t size = 0;
    bool operator==(const ObjectListEntry&) const = default;
};

// One result of get_many: the id asked for and the object, or nothing when
// it is missing and missing objects were not to raise.
struct FetchedObject {
    ChunkId id{};
    std::optional<std::string> data;
};

// What get() reads of an object, and what a missing one gives.
struct GetOptions {
    // Without: only the object's 24-byte header and its encrypted meta.
    bool read_data = true;
    // Without: a missing object gives nothing instead of raising
    // Repository::ObjectNotFound.
    bool raise_missing = true;
};

// The same for get_many(), whose ids may have been announced ahead.
struct GetManyOptions {
    bool read_data = true;
    // The ids were announced through preload() first.
    bool is_preloaded = false;
    bool raise_missing = true;
    GetOptions each() const { return {read_data, raise_missing}; }
};

// What StoreAccess::move does with a store item. Build one with rename(),
// soft_delete() or undelete().
struct StoreMove {
    enum class Kind { Rename, SoftDelete, Undelete };
    Kind kind = Kind::Rename;
    // Rename only: the new name, and whether both names are those of
    // soft-deleted items.
    std::string new_name;
    bool deleted = false;

    static StoreMove rename(std::string new_name, bool deleted = false) {
        return {Kind::Rename, std::move(new_name), deleted};
    }
    static StoreMove soft_delete() { return {Kind::SoftDelete, {}, false}; }
    static StoreMove undelete() { return {Kind::Undelete, {}, false}; }
};

// The raw store below the objects, for the layers above that keep items of
// their own there: the archives directory (vesk/manifest.h), the chunk-index
// pieces under "cache/" (through ChunkIndexAccess) and the space reservations
// under "config/". Names are store paths ("archives/<64 hex digits>").
// Every repository hands one out (RepositoryBase::store_access()), valid as
// long as the repository. A remote repository sends each operation as the
// request "store_<operation>" (store_list, store_load, store_store,
// store_delete, store_move) with the same arguments, which the server passes
// to its own repository's view. A repository of the older format has no such
// store: each operation raises ProgrammingError. Like the data operations,
// each refreshes the lock.
class StoreAccess {
public:
    StoreAccess() = default;
    StoreAccess(const StoreAccess&) = delete;
    StoreAccess& operator=(const StoreAccess&) = delete;
    virtual ~StoreAccess() = default;

    // Every item below a namespace (the soft-deleted ones with `deleted`),
    // each record named by its key; a namespace never written gives an
    // empty list.
    virtual std::vector<store::ItemInfo> list(const std::string& name, bool deleted = false) = 0;
    // The item's value. A missing item raises the store's ObjectNotFound
    // (through a remote repository: Repository::ObjectNotFound).
    virtual std::string load(const std::string& name) = 0;
    // Creates or replaces the item.
    virtual void store(const std::string& name, std::string_view value) = 0;
    // Removes the item (the soft-deleted one with `deleted`) for good; a
    // missing one raises as load() does.
    virtual void delete_(const std::string& name, bool deleted = false) = 0;
    // A rename, a soft delete or an undelete of the item.
    virtual void move(const std::string& name, const StoreMove& how) = 0;
};

// The view of a repository with no store below its objects (one of the
// older format): each operation raises ProgrammingError with the text
// `message` makes of the operation's request name ("store_list",
// "store_load", "store_store", "store_delete", "store_move"). Stateless, so
// one serves every repository and thread.
class RefusingStoreAccess : public StoreAccess {
public:
    using Message = std::string (*)(std::string_view op);
    explicit RefusingStoreAccess(Message message) : message_(message) {}
    std::vector<store::ItemInfo> list(const std::string& name, bool deleted = false) override;
    std::string load(const std::string& name) override;
    void store(const std::string& name, std::string_view value) override;
    void delete_(const std::string& name, bool deleted = false) override;
    void move(const std::string& name, const StoreMove& how) override;

private:
    [[noreturn]] void refuse(std::string_view op) const;
    Message message_;
};

// A lazy sequence of get results, in the order of the ids asked for; an error
// for one id is raised by the next() that reaches it.
class ObjectSeq {
public:
    virtual ~ObjectSeq() = default;
    virtual std::optional<FetchedObject> next() = 0;
};

// What info() reports.
struct RepositoryInfo {
    std::string id;  // 32 bytes
    int version = 0;
};

// How a repository is to be opened: what its constructor remembers for
// enter(). Every kind of repository takes the same options; the fields a kind
// has no use for are ignored by it.
struct OpenOptions {
    // enter() makes the repository first, then opens it.
    bool create = false;
    // The lock: exclusive, or shared. Nothing (the older format only): shared,
    // upgraded to exclusive when the first transaction starts; the current
    // format takes it as shared.
    std::optional<bool> exclusive = false;
    // Seconds to wait for the lock. Nothing: the kind's own default, 1 s for
    // the current format, no limit for the older one and its server.
    std::optional<double> lock_wait = std::nullopt;
    // Without: no lock is taken at all.
    bool lock = true;
    // A local store's permission mode ("all", "no-delete", "write-only",
    // "read-only"). Nothing: VESK_REPO_PERMISSIONS, else "all".
    std::optional<std::string> permissions = std::nullopt;

    bool exclusive_or_shared() const { return exclusive.value_or(false); }
    double lock_wait_or(double fallback) const { return lock_wait.value_or(fallback); }
};

// What a repository is, for the callers whose behaviour depends on it: they
// ask these instead of the repository's class.
struct RepositoryTraits {
    // Reached through a server: every object read crosses a connection (worth
    // a local cache of what was fetched), and the lock is the server's, so it
    // stays where it is when this process goes on in another one.
    bool remote = false;
    // Of the older format, whose archive list lives in the manifest whatever
    // the object layout.
    bool legacy_format = false;
    // get and get_many (and their sequences) may be used from two threads at
    // once, so that a reader may fetch on a thread of its own.
    bool concurrent_reads = false;
    // get_many loads the objects ahead on its own, many at once (a back end
    // whose loads mostly wait for replies): a caller gains nothing by
    // spreading single gets over threads, and loses the pipelining.
    bool reads_ahead = false;
    bool operator==(const RepositoryTraits&) const = default;
};

// The operations of every repository. Argument names follow the remote
// protocol, which sends them by name. Data operations refresh the lock.
class RepositoryBase {
public:
    virtual ~RepositoryBase() = default;

    // Scoped use: enter() creates the repository first when its constructor
    // asked for that, then opens it with the constructor's lock choices; if
    // anything fails it closes again and re-raises. Leaving calls close()
    // (see RepositoryGuard).
    virtual void enter() = 0;

    // Makes the storage and writes a new configuration. Takes no lock. A
    // failure other than AlreadyExists leaves no partial repository behind
    // (an empty directory it was given stays, emptied), so a retry works.
    virtual void create() = 0;
    // Opens the storage, checks its configuration and takes the lock.
    virtual void open(bool exclusive, double lock_wait, bool lock = true) = 0;
    // Releases the lock (NotLocked when it disappeared meanwhile) and closes.
    virtual void close() = 0;
    // Closes, then removes the whole storage.
    virtual void destroy() = 0;

    virtual RepositoryInfo info() = 0;
    // Key-less consistency check of every object; true when no errors were
    // found or repair was asked. max_duration > 0 is a partial check that
    // stops after that many seconds and continues there next time. A full
    // check of the current format leaves the chunk index of the sound objects
    // as the only piece (a damaged object kept without repair is not in it).
    virtual bool check(bool repair = false, double max_duration = 0) = 0;
    // Up to `limit` objects (all without one) following the id `marker` (from
    // the first without one), ascending by id. An unknown marker gives none.
    virtual std::vector<ObjectListEntry> list(std::optional<size_t> limit = std::nullopt,
                                              const std::optional<ChunkId>& marker = std::nullopt) = 0;
    // The stored object, or what of it the options ask for. A missing object
    // raises Repository::ObjectNotFound, or gives nothing (see GetOptions).
    virtual std::optional<std::string> get(const ChunkId& id, GetOptions options = {}) = 0;
    virtual std::unique_ptr<ObjectSeq> get_many(std::vector<ChunkId> ids, GetManyOptions options = {}) = 0;
    // Stores (creates or replaces) an object; IntegrityError when it is larger
    // than MAX_DATA_SIZE. With !wait a remote repository may report a failure
    // later, through async_response.
    virtual void put(const ChunkId& id, std::string_view data, bool wait = true) = 0;
    // The same for an object the caller no longer needs: a repository that
    // writes in the background keeps it instead of a copy.
    virtual void put_owned(const ChunkId& id, std::string&& data, bool wait = true) { put(id, data, wait); }
    // Where this repository writes objects on threads of its own: stores the
    // object in the background and calls `done` on the writing thread with
    // the outcome (nullptr once written), which `done` alone is told: a
    // failed write does not fail later calls. A failed flush of the store
    // fails them as well, since objects written before it may be lost.
    // False, with nothing done, where writes are not threaded: put() then.
    using WriteDone = std::function<void(std::exception_ptr)>;
    virtual bool put_reporting(const ChunkId& /*id*/, std::string_view /*data*/, WriteDone /*done*/) { return false; }
    // Removes an object; Repository::ObjectNotFound when it is missing.
    virtual void delete_(const ChunkId& id, bool wait = true) = 0;
    // Collects the outcome of one earlier request sent without waiting:
    // raises its error, returns true when one was collected, false when
    // nothing is outstanding. Callers loop until false.
    virtual bool async_response(bool wait = true) = 0;
    // Announces ids that a later get_many with is_preloaded fetches.
    virtual void preload(const std::vector<ChunkId>& ids) = 0;
    // Deletes every lock object of the repository, ours or not.
    virtual void break_lock() = 0;
    // Hands the held lock (if any) to a new owner identity.
    virtual void migrate_lock(const storelocking::OwnerId& old_id, const storelocking::OwnerId& new_id) = 0;

    // "config/manifest"; NoManifestError when it is missing.
    virtual std::string get_manifest() = 0;
    virtual void put_manifest(std::string_view data) = 0;
    // "keys/repokey". load_key of a repository without one raises the
    // store's ObjectNotFound (the key layer handles it).
    virtual void save_key(std::string_view keydata) = 0;
    virtual std::string load_key() = 0;

    // The raw store for the layers above (see StoreAccess).
    virtual StoreAccess& store_access() = 0;

    // Removes the temporaries that writes cut short by a crash left in the
    // store, those older than STALE_TEMPORARY_AGE (a younger one may belong
    // to a writer still running): how many were removed, or nothing where
    // the repository cannot do this (one of the older format, which writes
    // no such temporaries; a remote one whose server is of an earlier
    // version).
    virtual std::optional<uint64_t> remove_stale_temporaries() { return std::nullopt; }

    // Around a fork after which the new process goes on with the open
    // repository (a mount going to the background): before_fork ends what
    // the new process could not use (threads, helper processes tied to this
    // process), after_fork starts it again in whichever process goes on (a
    // second call does nothing). The defaults keep everything: a remote
    // repository goes on through the connection it has.
    virtual void before_fork() {}
    virtual void after_fork() {}

    // The location the repository was built with.
    virtual const Location& location() const = 0;
    // The 32-byte repository id (empty until opened).
    virtual const std::string& id() const = 0;
    // The id as 64 lower-case hex digits.
    std::string id_str() const;
    // The repository format version (0 until opened).
    virtual int version() const = 0;
    // The kind of repository this is; the defaults: a local one of the
    // current format that reads on one thread at a time.
    virtual RepositoryTraits traits() const { return {}; }
    // "<Repository proto='file', ...>".
    virtual std::string repr() const = 0;
    // Bytes received from and sent to a server (0 for a local repository).
    virtual uint64_t rx_bytes() const { return 0; }
    virtual uint64_t tx_bytes() const { return 0; }
};

// Closes a repository at scope exit. enter() runs in the constructor;
// close() on the success path may raise (a lost lock: NotLocked); leaving
// the scope without close() closes quietly, tolerating a lock that is gone.
class RepositoryGuard {
public:
    explicit RepositoryGuard(RepositoryBase& repo) : repo_(repo) { repo_.enter(); }
    ~RepositoryGuard();
    RepositoryGuard(const RepositoryGuard&) = delete;
    RepositoryGuard& operator=(const RepositoryGuard&) = delete;
    void close();
    RepositoryBase& repository() { return repo_; }

private:
    RepositoryBase& repo_;
    bool closed_ = false;
};

// get() of each id in order, for repositories that fetch one at a time.
class SequentialObjectSeq : public ObjectSeq {
public:
    SequentialObjectSeq(RepositoryBase& repo, std::vector<ChunkId> ids, GetOptions options)
        : repo_(repo), ids_(std::move(ids)), options_(options) {}
    std::optional<FetchedObject> next() override;

private:
    RepositoryBase& repo_;
    std::vector<ChunkId> ids_;
    size_t pos_ = 0;
    GetOptions options_;
};

// Every (id, stored size) of a repository, local or remote: pages of
// list(limit, marker), each page starting after the last id of the one
// before. Callers use LIST_SCAN_LIMIT as the limit.
class RepoLister {
public:
    explicit RepoLister(RepositoryBase& repo, std::optional<size_t> limit = std::nullopt);
    std::optional<ObjectListEntry> next();

private:
    RepositoryBase& repo_;
    std::optional<size_t> limit_;
    std::vector<ObjectListEntry> page_;
    size_t pos_ = 0;
    std::optional<ChunkId> marker_;
    bool last_page_ = false;
};
inline RepoLister repo_lister(RepositoryBase& repo, std::optional<size_t> limit = std::nullopt) {
    return RepoLister(repo, limit);
}

// The chunk index pieces' view of a repository (vesk/hashindex.h): the
// "cache/" items, the object listing and the confirmation of stores sent
// without waiting.
class ChunkIndexAccess : public ChunkIndexRepository {
public:
    explicit ChunkIndexAccess(RepositoryBase& repo) : repo_(repo) {}
    std::vector<std::string> store_list(std::string_view ns) override;
    std::optional<std::string> store_load(std::string_view name) override;
    void store_store(std::string_view name, std::string_view value) override;
    bool store_delete(std::string_view name) override;
    void wait_stored() override;
    std::vector<std::string> list_ids(size_t limit, const std::optional<std::string>& marker) override;

private:
    RepositoryBase& repo_;
};

// The permission modes of VESK_REPO_PERMISSIONS as maps for the file back
// end: "all" gives none (everything allowed); "no-delete", "write-only",
// "read-only" their maps. Error "Invalid VESK_REPO_PERMISSIONS value: ..."
// for any other mode.
std::optional<store::Permissions> repository_permissions(std::string_view mode);

// The repository of the current format (version 3) on a Store. Safe to call
// from a second thread (with-lock's refresher calls info()): every operation
// holds the repository's mutex.
class Repository : public RepositoryBase {
public:
    // The repository errors; their message ids are "Repository.<name>". The
    // remote client rebuilds a server's errors as these.
    VESK_ERROR_CLASS_ID(AlreadyExists, Error, "Repository.AlreadyExists", "A repository already exists at {}.", 10,
                        false);
    VESK_ERROR_CLASS_ID(CheckNeeded, ErrorWithTraceback, "Repository.CheckNeeded",
                        "Inconsistency detected. Please run \"vesk check {}\".", 12, true);
    VESK_ERROR_CLASS_ID(DoesNotExist, Error, "Repository.DoesNotExist", "Repository {} does not exist.", 13, false);
    VESK_ERROR_CLASS_ID(InsufficientFreeSpaceError, Error, "Repository.InsufficientFreeSpaceError",
                        "Insufficient free space to complete the transaction (required: {}, available: {}).", 14,
                        false);
    VESK_ERROR_CLASS_ID(InvalidRepository, Error, "Repository.InvalidRepository",
                        "{} is not a valid repository. Check the repository config.", 15, false);
    VESK_ERROR_CLASS_ID(InvalidRepositoryConfig, Error, "Repository.InvalidRepositoryConfig",
                        "{} does not have a valid config. Check the repository config [{}].", 16, false);
    VESK_ERROR_CLASS_ID(ParentPathDoesNotExist, Error, "Repository.ParentPathDoesNotExist",
                        "The parent path of the repository directory [{}] does not exist.", 18, false);
    VESK_ERROR_CLASS_ID(PathAlreadyExists, Error, "Repository.PathAlreadyExists", "There is already something at {}.",
                        19, false);
    VESK_ERROR_CLASS_ID(PathPermissionDenied, Error, "Repository.PathPermissionDenied", "Permission denied to {}.", 21,
                        false);
    // ObjectNotFound(id, repository text); an id given as bytes shows as hex.
    class ObjectNotFound : public ErrorWithTraceback {
    public:
        ObjectNotFound(const FmtArg& id, const FmtArg& repository);
        ObjectNotFound(const ChunkId& id, const FmtArg& repository);
        std::string_view message_template() const override {
            return "Object with key {} not found in repository {}.";
        }
        int exit_mcode() const override { return 17; }
        bool traceback() const override { return true; }
        std::string_view msgid() const override { return "Repository.ObjectNotFound"; }
    };

    // The repository format version this class reads and writes.
    static constexpr int VERSION = 3;
    // Lock objects older than this many seconds are stale.
    static constexpr double LOCK_STALE = 1800;
    // The check stores its resume key this often (seconds).
    static constexpr double CHECKPOINT_INTERVAL = 300;

    // A location: protocol "file" gives the URL "file://" + its path, any
    // other its processed text. The data depth comes from
    // VESK_STORE_DATA_LEVELS, the permission mode from `permissions`, else
    // VESK_REPO_PERMISSIONS, else "all". A store that cannot be built (an
    // invalid or unsupported URL) is an Error with the back end's text.
    explicit Repository(const Location& location, OpenOptions options = {});
    // A plain path (as the repository server passes it), made absolute.
    explicit Repository(const std::string& path, OpenOptions options = {});
    // A repository on a back end given directly (the in-memory one of tests,
    // benchmarks and fuzz targets) instead of one found from the location,
    // which only names the repository in messages and records.
    Repository(const Location& location, std::unique_ptr<store::BackendBase> backend, OpenOptions options = {});
    // Closes quietly when still open.
    ~Repository() override;
    Repository(const Repository&) = delete;
    Repository& operator=(const Repository&) = delete;

    void enter() override;
    void create() override;
    void open(bool exclusive, double lock_wait, bool lock = true) override;
    void close() override;
    void destroy() override;
    RepositoryInfo info() override;
    bool check(bool repair = false, double max_duration = 0) override;
    std::vector<ObjectListEntry> list(std::optional<size_t> limit = std::nullopt,
                                      const std::optional<ChunkId>& marker = std::nullopt) override;
    std::optional<std::string> get(const ChunkId& id, GetOptions options = {}) override;
    std::unique_ptr<ObjectSeq> get_many(std::vector<ChunkId> ids, GetManyOptions options = {}) override;
    void put(const ChunkId& id, std::string_view data, bool wait = true) override;
    void put_owned(const ChunkId& id, std::string&& data, bool wait = true) override;
    bool put_reporting(const ChunkId& id, std::string_view data, WriteDone done) override;
    void delete_(const ChunkId& id, bool wait = true) override;
    // put(..., wait=false) on a local store returns before the object is
    // written; this raises the failure of such a write once it is known
    // (with wait, after waiting for all of them). Every other operation
    // waits for them first, so the store is never seen without an object
    // put before. No reply is ever handed back: always false.
    bool async_response(bool wait = true) override;
    // On a back end that takes many loads at once (a remote one), the
    // announced objects are loaded ahead, within a budget, and a get_many
    // with is_preloaded takes them over (each id's earliest announcement
    // first); elsewhere this does nothing.
    void preload(const std::vector<ChunkId>& ids) override;
    // Reads concurrently: every call takes the repository's mutex. Reads
    // ahead on a back end of asynchronous loads, once open.
    RepositoryTraits traits() const override;
    void break_lock() override;
    void migrate_lock(const storelocking::OwnerId& old_id, const storelocking::OwnerId& new_id) override;
    std::string get_manifest() override;
    void put_manifest(std::string_view data) override;
    void save_key(std::string_view keydata) override;
    std::string load_key() override;
    // Each of its operations holds the repository's mutex, waits for the
    // writes of put(..., wait=false) first (a failed one raises) and
    // refreshes the lock. Storing an archive entry or a chunk-index piece
    // makes the objects put before it durable first.
    StoreAccess& store_access() override { return store_view_; }
    // Over the whole store. A failure of the back end passes up.
    std::optional<uint64_t> remove_stale_temporaries() override;
    // The writes of put(..., wait=false) are finished (a failed one raises)
    // and their threads ended; the store's back end does the rest.
    void before_fork() override;
    void after_fork() override;

    // Replaces the id and writes it to "config/id" (only while open).
    void _set_id(std::string_view id);

    const Location& location() const override { return location_; }
    const std::string& id() const override { return id_; }
    int version() const override { return version_; }
    std::string repr() const override;
    const std::string& url() const { return url_; }
    store::Store& store() { return *store_; }
    bool is_open() const { return opened_; }
    // The nesting depth of "data/" this repository was built with.
    int data_levels() const { return data_levels_; }

    // Seam for tests: the lock's delays.
    void set_lock_timing(storelocking::LockTiming timing) { lock_timing_ = std::move(timing); }
    // Seam for tests: bytes (and number) of new objects written between the
    // flushes the writers start during a run (before the first write that
    // does not wait).
    void set_write_flush_bytes(size_t bytes, size_t writes = size_t{4096}) {
        write_flush_bytes_ = bytes;
        write_flush_writes_ = writes;
    }
    // Seam for tests: the store over another back end (before open; no
    // permission map), such as one that fails chosen calls.
    void replace_backend(std::unique_ptr<store::BackendBase> backend);

private:
    // The view store_access() hands out.
    class StoreView : public StoreAccess {
    public:
        explicit StoreView(Repository& repo) : repo_(repo) {}
        std::vector<store::ItemInfo> list(const std::string& name, bool deleted = false) override;
        std::string load(const std::string& name) override;
        void store(const std::string& name, std::string_view value) override;
        void delete_(const std::string& name, bool deleted = false) override;
        void move(const std::string& name, const StoreMove& how) override;

    private:
        // What each operation does first, under the repository's mutex.
        void prepare();
        Repository& repo_;
    };

    // With no back end, the store finds one from url_.
    void init(OpenOptions options, std::unique_ptr<store::BackendBase> backend = nullptr);
    void require_store_open() const;
    void refresh_lock();
    // What every put checks first, under the mutex: the store is open, the
    // lock fresh, the object no larger than allowed.
    void before_put(size_t size);
    // Sets up the writes without waiting, where the back end takes them
    // (see writes_).
    void start_writes();
    // put and put_owned; `owned`, when given, holds `data` and may be moved from.
    void put_impl(const ChunkId& id, std::string_view data, std::string* owned, bool wait);
    std::string object_name(const ChunkId& id) const;
    [[noreturn]] void throw_object_not_found(const ChunkId& id) const;
    // What every read does first: the writes before it end, the lock stays
    // fresh.
    void before_read();
    // A whole object as loaded, checked as get() checks it.
    std::string checked_object(const ChunkId& id, std::string obj) const;
    // The header and meta of a loaded object (what get() without read_data
    // gives), checked likewise.
    std::string object_meta(const ChunkId& id, std::string obj) const;
    // remove_stale_temporaries below one directory of the store; a failure
    // of the storage is logged as a warning and counts as none removed, for
    // callers whose own work must not fail over what is only a clean-up.
    uint64_t remove_stale_temporaries_quietly(const std::string& dir);
    // Fails when the data objects sit at another depth than data_levels_.
    void check_data_levels();
    void close_store_quietly() noexcept;
    // Waits for the writes still running on behalf of put(..., wait=false)
    // and raises the first of them that failed (again at every later call).
    void sync_writes();
    // Waits for them without raising; the failure nobody was told of yet.
    std::exception_ptr finish_writes() noexcept;
    // Before an item that names objects is stored (an archive, the manifest,
    // a chunk-index piece): the objects put since the last time are made
    // durable (Store::sync), so that a power loss cannot keep the item and
    // lose what it names. Nothing to do when no object was put since.
    void make_objects_durable();

    mutable std::recursive_mutex mutex_;
    // Object writes of put(..., wait=false) on a store that takes parallel
    // writes run on a few threads of their own, on one that takes
    // asynchronous stores go to it as such (set up on the first such put).
    class PendingWrites;
    std::unique_ptr<PendingWrites> writes_;
    // Loads started ahead of their use, on a back end with asynchronous
    // loads (made at open); shared with the sequences that take them and
    // with the loads still running.
    class Loads;
    class LoadSeq;
    std::shared_ptr<Loads> loads_;
    // The back end loads beside other calls: a get lets go of the mutex
    // while it waits for its object.
    bool loads_beside_ = false;
    // Objects were put since the store was last made durable.
    bool objects_unsynced_ = false;
    // The permission mode lets objects be added but not overwritten: one
    // put again is kept (see store_object in the source).
    bool objects_added_only_ = false;
    Location location_;
    std::string url_;
    std::unique_ptr<store::Store> store_;
    int data_levels_ = 2;
    int version_ = 0;
    std::string id_;
    bool opened_ = false;
    std::unique_ptr<storelocking::Lock> lock_;
    storelocking::LockTiming lock_timing_;
    size_t write_flush_bytes_ = size_t{64} << 20, write_flush_writes_ = 4096;
    // The constructor's choices, used by enter().
    bool do_create_ = false;
    bool exclusive_ = false;
    double lock_wait_ = 1.0;
    bool do_lock_ = true;
    StoreView store_view_{*this};
};

}  // namespace vesk
