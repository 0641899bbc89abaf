// The repository of the older on-disk format (configuration versions 1 and
// 2): a directory holding the segment log (vesk/segmentlog.h), an index from
// object id to the place of the object's current entry (vesk/legacyindex.h),
// and hints and integrity files that save the next transaction a scan of the
// log, all under the file-system lock of vesk/fslocking.h.
//
// Directory layout:
//   README            "Vesk Backup repository" text; marks a repository
//   config            INI, section "repository" (option names case-insensitive)
//   config.old        a hard link of the previous config while it is replaced
//   data/             the segment log
//   index.N hints.N integrity.N   state as of transaction N (the newest only)
//   lock.exclusive/ lock.roster   the lock
//
// Transactions: the first put or delete starts one on top of the newest
// committed transaction (removing segments written after it by a transaction
// that never committed). commit() appends a COMMIT, compacts sparse segments,
// writes index, hints and integrity files (integrity first, each through a
// temporary name and a rename) and ends the transaction. Until a commit
// completes, the newest committed segment and the newest index describe the
// previous state; an index that lags behind the log is brought up to date by
// replaying the segments after it, at the next read. Compaction is
// vesk/legacycompact.h, the consistency check vesk/legacycheck.h.
//
//   LegacyRepository repo("/srv/repo", {.create = true, .exclusive = true});
//   repo.enter();                      // creates, opens, locks
//   repo.put(id, stored_object);
//   repo.commit();
//   repo.leave(nullptr);               // or leave(std::current_exception())
//
// Everything read from the directory is untrusted: the configuration's
// numbers are range-checked before they are used, the hints, integrity and
// index files are unpacked with bounds and checked for their shape, and a
// file that fails any of it is treated as damaged (rebuilt from the log at
// the start of a transaction) rather than trusted.
//
// The raw store of RepositoryBase::store_access() belongs to the current
// format; here each of its operations is a programming error.
//
// Thread safety: none; one object belongs to one thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/fslocking.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/ini.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/legacycompact.h"
#include "vesk/legacyindex.h"
#include "vesk/repository.h"
#include "vesk/segmentlog.h"

namespace vesk {

// ---------------------------------------------------------------- the repository

class LegacyRepository : public RepositoryBase {
public:
    // Their message ids are "LegacyRepository.<name>": code that must handle
    // either repository's catches both families.
    VESK_ERROR_CLASS_ID(AlreadyExists, Error, "LegacyRepository.AlreadyExists", "A repository already exists at {}.",
                        10, false);
    // Inconsistency detected. Please run "vesk check PATH".
    VESK_ERROR_CLASS_ID(CheckNeeded, ErrorWithTraceback, "LegacyRepository.CheckNeeded",
                        "Inconsistency detected. Please run \"vesk check {}\".", 12, true);
    VESK_ERROR_CLASS_ID(DoesNotExist, Error, "LegacyRepository.DoesNotExist", "Repository {} does not exist.", 13,
                        false);
    VESK_ERROR_CLASS_ID(InsufficientFreeSpaceError, Error, "LegacyRepository.InsufficientFreeSpaceError",
                        "Insufficient free space to complete transaction (required: {}, available: {}).", 14, false);
    VESK_ERROR_CLASS_ID(InvalidRepository, Error, "LegacyRepository.InvalidRepository",
                        "{} is not a valid repository. Check repo config.", 15, false);
    VESK_ERROR_CLASS_ID(InvalidRepositoryConfig, Error, "LegacyRepository.InvalidRepositoryConfig",
                        "{} does not have a valid configuration. Check repo config [{}].", 16, false);
    // ObjectNotFound(id, path); an id given as bytes shows as hex.
    class ObjectNotFound : public ErrorWithTraceback {
    public:
        ObjectNotFound(const FmtArg& id, const FmtArg& repository);
        std::string_view message_template() const override {
            return "Object with key {} not found in repository {}.";
        }
        int exit_mcode() const override { return 17; }
        bool traceback() const override { return true; }
        std::string_view msgid() const override { return "LegacyRepository.ObjectNotFound"; }
    };
    // Never raised here: the remote client of this format rebuilds it from a
    // server's reply.
    VESK_ERROR_CLASS_ID(ParentPathDoesNotExist, Error, "LegacyRepository.ParentPathDoesNotExist",
                        "The parent path of the repo directory [{}] does not exist.", 18, false);
    VESK_ERROR_CLASS_ID(PathAlreadyExists, Error, "LegacyRepository.PathAlreadyExists",
                        "There is already something at {}.", 19, false);
    VESK_ERROR_CLASS_ID(PathPermissionDenied, Error, "LegacyRepository.PathPermissionDenied",
                        "Permission denied to {}.", 21, false);

    static constexpr int64_t DEFAULT_SEGMENTS_PER_DIR = 1000;
    static constexpr int64_t DEFAULT_MAX_SEGMENT_SIZE = 524288000;
    // Bytes a put supersedes (the old PUT2's header), a DELETE and a COMMIT
    // add to a segment's freeable estimate.
    static constexpr int64_t SUPERSEDED_PUT_SIZE = 49;
    static constexpr int64_t DELETE_SIZE = 41;
    static constexpr int64_t COMMIT_SIZE = LegacyCompactor::COMMIT_SIZE;

    using LogCallback = std::function<void()>;

    // `exclusive`: true takes the lock exclusive; false takes it shared and
    // the repository must not be written (a write or check is then a
    // programming error); nothing takes it shared and upgrades it when the
    // first transaction starts. `lock_wait`: seconds (nothing: forever).
    // The permission mode is not one of this format's. `send_log_cb` is
    // called during long operations (once per segment). Nothing on disk is
    // touched before enter() or open().
    explicit LegacyRepository(std::string path, const OpenOptions& open = {}, LogCallback send_log_cb = {});
    // Closes a repository that is still open; that is a programming error
    // of the caller and is reported on standard error.
    ~LegacyRepository() override;
    LegacyRepository(const LegacyRepository&) = delete;
    LegacyRepository& operator=(const LegacyRepository&) = delete;

    // ------------------------------------------------ scope

    // Creates (once, when constructed to), then opens with the constructor's
    // lock choices (an open mode counts as shared).
    void enter() override;
    // The end of the scope: after an error (error != nullptr) the transaction
    // is rolled back first, and its segments are removed only when the error
    // was ENOSPC while a transaction was active; then, in every case, closes.
    // Never throws after an error; without one, close() may.
    void leave(std::exception_ptr error);

    // ------------------------------------------------ files and opening

    // The README test: "Vesk Backup repository" or "Vesk repository" in its
    // first 100 bytes; any error reading it gives false.
    static bool is_repository(const std::string& path);
    // PathPermissionDenied, AlreadyExists (also for a repository among the
    // parents) or PathAlreadyExists when no repository may be made there.
    static void check_can_create_repository(const std::string& path);
    // Makes the repository at the constructor's path.
    void create() override;
    void create_at(const std::string& path);
    // Replaces the configuration so that an old repository key does not
    // survive on disk (config.old as a hard link, securely erased after).
    void save_config(const std::string& path, const IniFile& config);

    // RepositoryBase's open: an explicit lock mode.
    void open(bool exclusive, double lock_wait, bool lock = true) override;
    void open_with(std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock);
    // Closes the segment log and releases the lock; harmless when closed.
    void close() override;
    // Closes, removes "config", then the whole directory.
    void destroy() override;
    void break_lock() override;
    void migrate_lock(const storelocking::OwnerId& old_id, const storelocking::OwnerId& new_id) override;
    void save_key(std::string_view keydata) override;
    std::string load_key() override;
    RepositoryInfo info() override;

    // ------------------------------------------------ transactions

    // The newest N of a non-empty index.N.
    std::optional<uint64_t> get_index_transaction_id() const;
    // Brings the index up to date with the log (a replay) when they differ;
    // CheckNeeded when an index exists but no committed segment does.
    void check_transaction();
    // check_transaction(), then the index's transaction.
    std::optional<uint64_t> get_transaction_id();

    void prepare_txn(std::optional<uint64_t> transaction_id, bool do_cleanup = true);
    void commit(bool compact = true, double threshold = 0.1);
    void rollback();
    // The consistency check of vesk/legacycheck.h, after its preconditions:
    // open, no transaction active, not both repair and max_duration, and the
    // lock made exclusive as for a transaction.
    bool check(bool repair = false, double max_duration = 0) override;

    // ------------------------------------------------ objects

    std::optional<std::string> get(const ChunkId& id, GetOptions options = {}) override;
    std::unique_ptr<ObjectSeq> get_many(std::vector<ChunkId> ids, GetManyOptions options = {}) override;
    // Entries carry size 0: the listing of this format has ids only.
    std::vector<ObjectListEntry> list(std::optional<size_t> limit = std::nullopt,
                                      const std::optional<ChunkId>& marker = std::nullopt) override;
    std::vector<std::string> list_ids(std::optional<size_t> limit = std::nullopt,
                                      const std::optional<std::string>& marker = std::nullopt);
    size_t length();
    bool contains(const ChunkId& id);
    void put(const ChunkId& id, std::string_view data, bool wait = true) override;
    void delete_(const ChunkId& id, bool wait = true) override;
    bool async_response(bool) override { return false; }
    void preload(const std::vector<ChunkId>&) override {}
    std::string get_manifest() override;
    void put_manifest(std::string_view data) override;

    // Not of this format: ProgrammingError.
    // Every operation raises ProgrammingError.
    StoreAccess& store_access() override;

    // ------------------------------------------------ state

    const Location& location() const override { return location_; }
    const std::string& id() const override { return id_; }
    int version() const override { return version_; }
    RepositoryTraits traits() const override { return {.legacy_format = true}; }
    // "<LegacyRepository /srv/repo>"
    std::string repr() const override;
    const std::string& path() const { return path_; }
    bool is_open() const { return io_ != nullptr; }
    bool created() const { return created_; }
    bool transaction_active() const { return transaction_active_; }
    const IniFile& config() const { return config_; }
    segmentlog::LoggedIO& io() { return *io_; }
    fslocking::Lock* lock() { return lock_.get(); }

    // The transaction state (tests and the check).
    const std::map<uint64_t, int64_t>& segments() const { return segments_; }
    const std::map<uint64_t, int64_t>& compact_map() const { return compact_; }
    const std::map<std::string, std::vector<uint64_t>>& shadow_index() const { return shadow_index_; }

    // Seam for tests: the free bytes the commit's space check sees.
    void set_free_space_probe(std::function<uint64_t()> probe) { free_space_probe_ = std::move(probe); }
    // Seam for tests of crashes: called with the name of each durable step
    // of a commit as it completes ("commit", "compacted", "hints", "index",
    // "integrity", "integrity renamed", "hints renamed", "index renamed").
    void set_step_hook(std::function<void(std::string_view)> hook) { step_hook_ = std::move(hook); }

private:
    using Report = std::function<void(const std::string&)>;
    // What the check (vesk/legacycheck.h) sees of the repository.
    class CheckTarget;

    void require_open() const;
    void send_log() const;
    void ensure_index();
    NSIndex1 open_index(std::optional<uint64_t> transaction_id);
    std::optional<std::string> read_integrity(uint64_t transaction_id, std::string_view which);
    msgpack::Value unpack_hints(uint64_t transaction_id);
    void load_hints(uint64_t transaction_id);
    void begin_write_txn();
    void supersede(const std::string& id, uint64_t segment);
    void check_free_space();
    void write_index();
    void rollback_txn(bool cleanup);
    void replay_segments(std::optional<uint64_t> index_transaction_id, std::optional<uint64_t> segments_transaction_id);
    void update_index(uint64_t segment, const std::vector<segmentlog::ListedEntry>& entries, const Report* report);
    void rebuild_sparse(uint64_t segment);
    // The check writes like a transaction: the same lock rules.
    void require_exclusive();
    void remove_file_if_present(const std::string& name);

    std::string path_;
    Location location_;
    bool do_create_;
    bool created_ = false;
    std::optional<bool> exclusive_;
    std::optional<double> lock_wait_;
    bool do_lock_;
    LogCallback send_log_cb_;
    std::function<uint64_t()> free_space_probe_;
    std::function<void(std::string_view)> step_hook_;
    void step(std::string_view name) const {
        if (step_hook_) step_hook_(name);
    }

    IniFile config_{IniFile::OptionCase::Fold};
    int version_ = 0;
    std::string id_;
    uint64_t max_segment_size_ = 0;
    uint32_t segments_per_dir_ = 0;
    int64_t additional_free_space_ = 0;

    std::unique_ptr<fslocking::Lock> lock_;
    std::unique_ptr<segmentlog::LoggedIO> io_;
    std::unique_ptr<NSIndex1> index_;
    bool transaction_active_ = false;
    std::map<uint64_t, int64_t> segments_;
    std::map<uint64_t, int64_t> compact_;
    std::map<std::string, std::vector<uint64_t>> shadow_index_;
    // Nested recoveries of damaged hints (each one replays the log).
    int hints_recoveries_ = 0;
};

}  // namespace vesk
