// The file-system object processors: they turn what the create command's walk
// finds (directories, regular files, symbolic links, hard links, devices,
// FIFOs, and streams such as standard input) into item records of the archive
// being created.
//
// Every object is opened relative to its parent directory's descriptor,
// without following a symbolic link and without updating its access time, and
// checked to be still the object the walk saw (same type, same inode). Its
// metadata is read through that descriptor. Every operating-system failure of
// one object becomes a backup error (BackupOSError and its kinds) that stays
// local to that object: the caller reports it as a warning and goes on.
//
// File content is cut by the content chunker and stored through the cache's
// chunk-store calls. Id hashing and compression of the chunks run on a pool
// of worker threads; results are taken back in the order of the chunks, so
// the archive and the repository are exactly what a serial run would make.
// A file that the files cache knows as unchanged, and whose chunks are all
// still in the repository, is neither read nor hashed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/archive_stats.h"
#include "vesk/cache.h"
#include "vesk/chunk_store.h"
#include "vesk/chunkers/factory.h"
#include "vesk/compress.h"
#include "vesk/crypto/key.h"
#include "vesk/files_cache.h"
#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/helpers/tar.h"
#include "vesk/item.h"
#include "vesk/platform/linux.h"
#include "vesk/repoobj.h"
#include "vesk/workerpool.h"

namespace vesk {

// ---------------------------------------------------------------- backup errors

// The backup error for an OS error met during operation `op`: EPERM, EISDIR,
// EACCES, EBUSY -> BackupPermissionError; ENOENT -> BackupFileNotFoundError;
// EIO -> BackupIOError; any other -> BackupOSError. Its text is "op: " and
// the OS error's text (the OS error's text alone when op is empty).
[[noreturn]] void raise_backup_error(std::string_view op, const OSError& err);

// Runs f; an OSError it raises is re-raised as the backup error of `op`.
template <class F>
decltype(auto) backup_io(std::string_view op, F&& f) {
    try {
        return f();
    } catch (const OSError& e) {
        raise_backup_error(op, e);
    }
}

// A chunk sequence whose every advance runs inside backup_io("read").
class BackupIOChunks : public chunkers::ChunkSequence {
public:
    explicit BackupIOChunks(std::unique_ptr<chunkers::ChunkSequence> inner) : inner_(std::move(inner)) {}
    std::optional<chunkers::Chunk> next() override;

private:
    std::unique_ptr<chunkers::ChunkSequence> inner_;
};

// st_curr, unless the file type or the inode number differ from st_old:
// then BackupRaceConditionError ("file type changed (race condition),
// skipping file", "file inode changed (race condition), skipping file").
struct stat stat_update_check(const struct stat& st_old, const struct stat& st_curr);

// Block and character devices and FIFOs.
bool is_special(mode_t mode);

// A descriptor opened with os_open (relative to parent_fd by name when given;
// never through a final symbolic link when the flags say O_NOFOLLOW; with
// noatime, O_NOATIME dropped where it is refused) inside backup_io(op), and
// closed when the scope ends.
class OsOpen {
public:
    OsOpen(int flags, std::string_view path = {}, int parent_fd = -1, std::string_view name = {},
           bool noatime = false, std::string_view op = "open");
    int fd() const { return fd_.get(); }
    explicit operator bool() const { return bool(fd_); }

private:
    FdGuard fd_;
};

// ---------------------------------------------------------------- metadata

// Collects the metadata of a file-system object into an item.
//
// Simple attributes: "mode", "uid", "gid", "mtime" (always), "atime" (unless
// noatime), "ctime" (unless noctime), "birthtime" (where the platform has
// one, unless nobirthtime), "user"/"group" (unless numeric_ids, and only for
// names the user database knows), "inode" (when above 0); times are integer
// nanoseconds clamped to the storable range.
//
// Extended attributes: "bsdflags" (unless noflags, also when 0), "xattrs"
// (unless noxattrs, also when empty), ACLs (unless noacls; a file system
// without ACL support gives none). None of them is read through a symbolic
// link. Each runs in its backup_io scope: "extended stat (flags)",
// "extended stat (xattrs)", "extended stat (ACLs)".
struct MetadataOptions {
    bool noatime = false, noctime = false, nobirthtime = false, numeric_ids = false;
    bool noflags = false, noacls = false, noxattrs = false;
};

class MetadataCollector {
public:
    MetadataCollector(MetadataOptions options = {}) : options_(options) {}

    void stat_simple_attrs(Item& item, const struct stat& st, const std::string& path, int fd = -1) const;
    // `known_flags`: the flags as the status already gave them (not read again).
    void stat_ext_attrs(Item& item, const struct stat& st, const std::string& path, int fd = -1,
                        std::optional<uint32_t> known_flags = std::nullopt) const;
    // stat_ext_attrs of a regular file or directory that has no extended
    // attributes (so no ACL either), with these flags.
    void plain_file_ext_attrs(Item& item, uint32_t bsdflags) const;
    // Both.
    void stat_attrs(Item& item, const struct stat& st, const std::string& path, int fd = -1) const;

    const MetadataOptions& options() const { return options_; }

private:
    MetadataOptions options_;
};

// ---------------------------------------------------------------- chunk ids

// The ids of all-zero chunks by size, for one key: a hole or a run of zeros
// is hashed once per size (at most 10 sizes are remembered).
class ZeroChunkIds {
public:
    static constexpr size_t CAPACITY = 10;
    explicit ZeroChunkIds(const KeyBase& key) : key_(key), cache_(CAPACITY) {}
    ChunkId get(size_t size);

private:
    const KeyBase& key_;
    LRUCache<size_t, ChunkId> cache_;
};

// The id and data of a chunk: a data chunk is hashed as it is; a hole or
// zero run becomes that many zero bytes (at most MAX_DATA_SIZE; more is
// std::length_error) with its id from `zeros`. The data view is valid as
// long as the chunk's.
std::pair<ChunkId, std::string_view> cached_hash(const chunkers::Chunk& chunk, const KeyBase& key,
                                                 ZeroChunkIds& zeros);

// ---------------------------------------------------------------- exclusion

// Raises BackupItemExcluded when the item's own attributes ask not to be
// backed up: the xattr "com.apple.metadata:com_apple_backup_excludeItem"
// (any value), the xattr "user.xdg.robots.backup" with the value "true", or
// the no-dump flag (UF_NODUMP) in "bsdflags".
void maybe_exclude_by_attr(const Item& item);

// ---------------------------------------------------------------- the cache

// What the processors need of the client cache: its chunk-store calls and
// its files cache.
class ProcessorCache : public ChunkStore {
public:
    // Whether the id is in the chunk index (recording the size where it has
    // none yet).
    virtual bool seen_chunk(const ChunkId& id, std::optional<uint64_t> size = std::nullopt) = 0;
    // A chunk that is already stored, counted in stats as not unique.
    virtual ChunkListEntry reuse_chunk(const ChunkId& id, uint64_t size, Statistics& stats) = 0;
    // The object add_chunk would store for a chunk, made of data the caller
    // already compressed: `meta` is what the compressor set (ctype, clevel,
    // csize, size, ...), `size` the plaintext length. Safe to call from
    // several threads at once (the pool formats new chunks in parallel).
    virtual std::string format_compressed(const ChunkId& id, const ObjectMeta& meta, std::string_view cdata,
                                          uint64_t size, std::string_view ro_type = ROBJ_FILE_STREAM) const = 0;
    // Stores an object made by format_compressed unless the id is known by
    // now (then it only counts as reused). The object is handed over: it is
    // the repository's (or dropped) afterwards.
    virtual ChunkListEntry add_formatted_chunk(const ChunkId& id, uint64_t size, std::string&& object,
                                               Statistics& stats, bool wait = true) = 0;
    // The compressor that add_chunk formats new chunks with.
    virtual CompressorPtr compressor() const = 0;
    // The files cache.
    virtual FileCacheLookup file_known_and_unchanged(std::string_view hashed_path, std::string_view path_hash,
                                                     const struct stat& st) = 0;
    virtual void memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct stat& st,
                               const std::vector<ChunkListEntry>& chunks) = 0;
};

// The client cache object (vesk/cache.h) as the processors use it; `repo_objs`
// is the object formatter whose compressor the cache formats new chunks with.
class AdHocProcessorCache : public ProcessorCache {
public:
    AdHocProcessorCache(AdHocWithFilesCache& cache, const RepoObj& repo_objs) : cache_(cache), repo_objs_(repo_objs) {}

    ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data, Statistics& stats,
                             bool wait = true, std::string_view ro_type = ROBJ_FILE_STREAM) override;
    RepositoryBase& repository() override { return cache_.repository(); }
    bool seen_chunk(const ChunkId& id, std::optional<uint64_t> size = std::nullopt) override {
        return cache_.seen_chunk(id, size);
    }
    ChunkListEntry reuse_chunk(const ChunkId& id, uint64_t size, Statistics& stats) override;
    std::string format_compressed(const ChunkId& id, const ObjectMeta& meta, std::string_view cdata, uint64_t size,
                                  std::string_view ro_type = ROBJ_FILE_STREAM) const override;
    ChunkListEntry add_formatted_chunk(const ChunkId& id, uint64_t size, std::string&& object, Statistics& stats,
                                       bool wait = true) override {
        return cache_.add_formatted_chunk(id, size, std::move(object), stats, wait);
    }
    CompressorPtr compressor() const override { return repo_objs_.compressor; }
    FileCacheLookup file_known_and_unchanged(std::string_view hashed_path, std::string_view path_hash,
                                             const struct stat& st) override {
        return cache_.file_known_and_unchanged(hashed_path, path_hash, st);
    }
    void memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct stat& st,
                       const std::vector<ChunkListEntry>& chunks) override {
        cache_.memorize_file(hashed_path, path_hash, st, chunks);
    }

private:
    AdHocWithFilesCache& cache_;
    const RepoObj& repo_objs_;
};

// ---------------------------------------------------------------- chunk processing

// Stores the chunks of one input for an item.
class ChunksProcessor {
public:
    // Custom handling of one chunk (recreation): returns its list entry.
    using ChunkProcessor = std::function<ChunkListEntry(const chunkers::Chunk& chunk)>;

    // With a pool, hashing and compression of new chunks run on it; without
    // one everything runs on the calling thread. Either way the results are
    // identical.
    ChunksProcessor(const KeyBase& key, ProcessorCache& cache, WorkerPool* pool = nullptr);
    ~ChunksProcessor();
    ChunksProcessor(const ChunksProcessor&) = delete;
    ChunksProcessor& operator=(const ChunksProcessor&) = delete;

    // Sets item.chunks to the chunks of `chunks`, each hashed and stored
    // through the cache unless known (counted in stats; hashing time added to
    // stats.hashing_time). With show_progress, shows the progress line for
    // the item (at most every 0.2 s). Finished asynchronous repository replies
    // are collected along the way without waiting. Everything queued before
    // (below) is finished first.
    void process_file_chunks(Item& item, Statistics& stats, bool show_progress, chunkers::ChunkSequence& chunks,
                             const ChunkProcessor& chunk_processor = {});

    // Many inputs in a row, each one's chunks in flight while the next one
    // is read. queue_chunks() reads an input to its end and queues its
    // chunks: item.chunks fills in as they are stored, so `item` and `stats`
    // must stay in place until the completion queued next by then() has
    // run. then() queues a completion that runs once everything queued
    // before it is stored (at once when nothing is in flight). Chunks are
    // stored and completions run in the order they were queued, on the
    // calling thread, from within later calls of these functions; what they
    // throw comes out of the call that ran them. drop_open() forgets the
    // chunks queued since the last completion (their input failed; chunks
    // already stored stay). finish() stores everything and runs every
    // completion.
    void queue_chunks(Item& item, Statistics& stats, bool show_progress, chunkers::ChunkSequence& chunks);
    void then(std::function<void()> done);
    void drop_open() noexcept;
    void finish();
    // Nothing in flight.
    bool idle() const;

    // Bounds of the chunks in flight on the pool (defaults fit the pool).
    size_t max_inflight_chunks = 0;
    size_t max_inflight_bytes = 0;

private:
    struct Pipeline;
    ChunkListEntry store_serial(const chunkers::Chunk& chunk, Statistics& stats);
    // queue_chunks; with inline_first, a small first chunk with nothing in
    // flight is stored on this thread.
    void queue(Item& item, Statistics& stats, bool show_progress, chunkers::ChunkSequence& chunks, bool inline_first);
    void collect_replies();
    // Hands the batch being filled to the pool.
    void submit_batch();
    // Looks up the chunk queued at `index` (its hash waited for) and starts
    // compressing it when it is new.
    void decide(size_t index);
    // Stores the oldest chunk or runs the oldest completion.
    void commit_front();
    // Moves entries along as far as they are ready; with `block`, the
    // oldest one is finished whatever it takes.
    void advance(bool block);

    const KeyBase& key_;
    ProcessorCache& cache_;
    WorkerPool* pool_;
    ZeroChunkIds zeros_;
    std::unique_ptr<Pipeline> pipeline_;
};

// ---------------------------------------------------------------- read-ahead

// What a worker found out about a directory entry ahead of the walk.
struct EntryAhead {
    // 0: `status` holds the entry's status (fstatat without following a
    // link), with its flags where the file system reports them there; else
    // the errno value of that call (the walk looks again itself).
    int err = 0;
    platform::StatusAndFlags status;
    // A regular file whose flags are known and which has no extended
    // attributes (so no ACL either), the listing taken between the status
    // and a second one that agrees with it (inode, device, type, size,
    // change and modification times): everything the archive keeps of it
    // but its content describes one object, and a file the files cache
    // knows as unchanged is taken without opening it.
    bool plain = false;
};

// The statuses of a directory's entries, read on the pool's workers in
// batches a little ahead of the walk, which takes them in order. A batch that
// no worker has started by the time the walk needs it (the workers are busy
// with chunks) is read by the walk itself, so the walk never waits behind
// other work. The directory's descriptor must stay open while the object
// lives; its destruction waits only for batches being read at that moment.
class DirReadAhead {
public:
    static constexpr size_t BATCH = 48;
    static constexpr size_t BATCHES_AHEAD = 8;
    // Fewer entries than this are not worth handing out.
    static constexpr size_t MIN_ENTRIES = 16;

    // `dir_path` names the directory for the path-based calls (extended
    // attributes), `names` its entries in the order of the walk. Without
    // `check_plain` only the statuses are read: where no files cache can
    // take a file unopened (a first backup), its listing would be wasted.
    DirReadAhead(WorkerPool& pool, int dir_fd, std::string dir_path, std::vector<std::string> names,
                 bool check_plain = true);
    ~DirReadAhead();
    DirReadAhead(const DirReadAhead&) = delete;
    DirReadAhead& operator=(const DirReadAhead&) = delete;

    // Entry i's result, waiting for it; valid while the object lives.
    const EntryAhead& get(size_t i);

    // Reads one entry (what a worker does for each).
    static void read_entry(int dir_fd, const std::string& path, const std::string& name, EntryAhead& out,
                           bool check_plain = true);

private:
    struct Shared;
    void submit_upto(size_t batch);

    WorkerPool& pool_;
    // Shared with the jobs, which may run after this object is gone (then
    // they find their batch taken and do nothing).
    std::shared_ptr<Shared> shared_;
    size_t submitted_ = 0;
};

// ---------------------------------------------------------------- processors

// How a file that changed while it was read is detected.
enum class FilesChanged { Ctime, Mtime, Disabled };
// "ctime", "mtime", "disabled"; ValueError otherwise.
FilesChanged parse_files_changed(std::string_view mode);

// Whether a file changed while it was read from start_ns to end_ns (wall
// clock): the watched time (ctime or mtime) differs between the status
// before and after reading, or the new one lies strictly within 20 ms before
// the start and 20 ms after the end.
bool changed_while_read(FilesChanged mode, const struct stat& before, const struct stat& after, int64_t start_ns,
                        int64_t end_ns);

// How the file-system processors read and report.
struct ProcessorOptions {
    // Show the progress line while files are read.
    bool show_progress = false;
    // Find holes in the input (the fixed chunker only).
    bool sparse = false;
    // The form of the progress line: JSON, sizes in binary units.
    bool log_json = false, iec = false;
    FilesChanged files_changed = FilesChanged::Ctime;
};

class FilesystemObjectProcessors {
public:
    using AddItem = std::function<void(Item& item, Statistics& stats)>;
    using FileStatusPrinter = std::function<void(std::optional<char> status, std::string_view path)>;

    FilesystemObjectProcessors(const MetadataCollector& metadata_collector, ProcessorCache& cache, const KeyBase& key,
                               AddItem add_item, ChunksProcessor& chunks_processor,
                               const chunkers::ChunkerParams& chunker_params, ProcessorOptions options = {},
                               FileStatusPrinter file_status_printer = {});
    ~FilesystemObjectProcessors();
    FilesystemObjectProcessors(const FilesystemObjectProcessors&) = delete;
    FilesystemObjectProcessors& operator=(const FilesystemObjectProcessors&) = delete;

    // Each processor returns the status letter for the caller to print and
    // count, or nothing when it printed the status itself. strip_prefix is a
    // directory path ending in "/" whose levels are not stored.
    // With `ahead` (the directory's status through `fd`, `st`, with its
    // flags where the status gave them, and whether it has no extended
    // attributes), what it tells is not read again.
    std::optional<char> process_dir_with_fd(const std::string& path, int fd, const struct stat& st,
                                            const std::optional<std::string>& strip_prefix = std::nullopt,
                                            const EntryAhead* ahead = nullptr);
    std::optional<char> process_dir(const std::string& path, int parent_fd, const std::string& name,
                                    const struct stat& st,
                                    const std::optional<std::string>& strip_prefix = std::nullopt);
    std::optional<char> process_fifo(const std::string& path, int parent_fd, const std::string& name,
                                     const struct stat& st,
                                     const std::optional<std::string>& strip_prefix = std::nullopt);
    // dev_type 'b' or 'c'.
    std::optional<char> process_dev(const std::string& path, int parent_fd, const std::string& name,
                                    const struct stat& st, char dev_type,
                                    const std::optional<std::string>& strip_prefix = std::nullopt);
    std::optional<char> process_symlink(const std::string& path, int parent_fd, const std::string& name,
                                        const struct stat& st,
                                        const std::optional<std::string>& strip_prefix = std::nullopt);
    // A stream (standard input, a command's output) stored as one regular
    // file at `path` (already a safe archive path). Prints "i" first. An
    // unknown user or group name is Error "no such user: %s" / "no such
    // group: %s".
    std::optional<char> process_pipe(const std::string& path, int fd, uint32_t mode,
                                     const std::optional<std::string>& user = std::nullopt,
                                     const std::optional<std::string>& group = std::nullopt);
    // A regular file (or, with the special-file flags, a device or FIFO read
    // as one). On the last try a file that changed while it was read is
    // stored as read with status 'C'; before, it raises BackupError "file
    // changed while we read it!" so that the caller tries again.
    // With `ahead` (what was read of it ahead of the walk, its status being
    // `st`), a plain file that the files cache knows as unchanged is taken
    // without being opened.
    std::optional<char> process_file(const std::string& path, int parent_fd, const std::string& name,
                                     const struct stat& st, int flags = flags_normal, bool last_try = false,
                                     const std::optional<std::string>& strip_prefix = std::nullopt,
                                     const EntryAhead* ahead = nullptr);

    // With pipelining, a regular file's processor returns once the file is
    // read, while its chunks are still on their way to the repository; its
    // item is added later, in the order of the processors' calls, from
    // within a later call or from finish(). Without (the default), every
    // processor has added its item when it returns.
    void set_pipelined(bool on) { pipelined_ = on; }
    // Stores everything in flight and adds the items still waiting; call it
    // before the archive is saved. What their storing throws comes out here.
    void finish();

    Statistics& stats() { return stats_; }
    const Statistics& stats() const { return stats_; }

    // Tests only: runs after a file's content was read and before its status
    // is taken again (to change the file at that moment).
    std::function<void(const std::string& path, int fd)> after_content_read;

private:
    struct Scope;
    using HardLinkKey = std::pair<uint64_t, uint64_t>;  // (inode, device)
    using HardLinkInfo = std::optional<std::vector<ChunkListEntry>>;
    using Body = std::function<std::optional<char>(Item& item, std::optional<char> status, bool hardlinked,
                                                   const std::vector<ChunkListEntry>* hl_chunks)>;
    // The item scope shared by all processors but the pipe.
    std::optional<char> create_helper(const std::string& path, const struct stat& st, std::optional<char> status,
                                      bool hardlinkable, const std::optional<std::string>& strip_prefix,
                                      const Body& body);
    void print_file_status(std::optional<char> status, std::string_view path);

    MetadataCollector metadata_collector_;
    ProcessorCache& cache_;
    const KeyBase& key_;
    AddItem add_item_;
    ChunksProcessor& chunks_processor_;
    bool show_progress_;
    FileStatusPrinter file_status_printer_;
    FilesChanged files_changed_;
    HardLinkManager<HardLinkKey, HardLinkInfo> hlm_;
    Statistics stats_;
    bool pipelined_ = false;
    // Work a processor leaves for when its item's chunks are all stored.
    std::function<void(Item&)> finish_item_;
    std::unique_ptr<chunkers::ChunkerBase> chunker_;
};

// ---------------------------------------------------------------- tar members

// The item a tar member becomes (before its content or link chunks), with
// `type` the file-type bits of its kind (S_IFREG for regular files and hard
// links). A plain member maps its header fields and the time and SCHILY
// records; a member with "VESK.item.version" is the item record carried in
// "VESK.item.meta" (version "1" only), whose file type is forced to `type`
// and whose chunk lists are dropped. Either way the path is made safe (a
// leading "/" removed). Error for a ".." element, an unknown version, meta
// that is not Base64 of one item record, or a time record that is not a
// finite number.
Item tar_member_to_item(const tar::TarMember& member, uint32_t type);

// Turns the members of a tar stream into items of the archive being created
// (the import-tar command). Each processor builds the member's item, adds it
// to the archive (counted in this object's statistics) and returns the
// status letter for the caller to print, except process_file, which prints
// its "A" itself before the content is read. Regular members are chunked
// like files; a hard-link member gets the chunks of the earlier member its
// link name gives (none when there was none).
class TarfileObjectProcessors {
public:
    using AddItem = FilesystemObjectProcessors::AddItem;
    using FileStatusPrinter = FilesystemObjectProcessors::FileStatusPrinter;

    TarfileObjectProcessors(const KeyBase& key, AddItem add_item, ChunksProcessor& chunks_processor,
                            const chunkers::ChunkerParams& chunker_params, ProcessorOptions options = {},
                            FileStatusPrinter file_status_printer = {});
    ~TarfileObjectProcessors();
    TarfileObjectProcessors(const TarfileObjectProcessors&) = delete;
    TarfileObjectProcessors& operator=(const TarfileObjectProcessors&) = delete;

    char process_dir(const tar::TarMember& member, char status, uint32_t type);
    char process_fifo(const tar::TarMember& member, char status, uint32_t type);
    // "rdev" from the member's device numbers.
    char process_dev(const tar::TarMember& member, char status, uint32_t type);
    // "target" from the member's link name.
    char process_symlink(const tar::TarMember& member, char status, uint32_t type);
    char process_hardlink(const tar::TarMember& member, char status, uint32_t type);
    // Reads the member's content from `tar` (the reader that returned it).
    std::optional<char> process_file(const tar::TarMember& member, char status, uint32_t type,
                                     tar::TarReader& tar);

    Statistics& stats() { return stats_; }

private:
    char add(Item& item, char status);

    AddItem add_item_;
    ChunksProcessor& chunks_processor_;
    bool show_progress_;
    FileStatusPrinter file_status_printer_;
    HardLinkManager<std::string, std::vector<ChunkListEntry>> hlm_;
    Statistics stats_;
    std::unique_ptr<chunkers::ChunkerBase> chunker_;
};

}  // namespace vesk
