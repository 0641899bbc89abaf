// Extraction of archive items into a destination directory, restoration of
// their metadata, owner resolution, and the item-by-item comparison of two
// archives.
//
// Writing is confined to the destination: every file-system call is made
// relative to a descriptor of the destination directory (or of a directory
// below it that was reached without following a symbolic link), so an item
// path with "..", an absolute path, or a parent that an earlier item made a
// symbolic link can never write outside it. Paths that are not in their
// sanitised archive form are refused. New files are created exclusively
// without following a link, after whatever stood at the path was removed.
// Metadata is applied through the object's own descriptor, or with calls that
// do not follow a final symbolic link: restoring a link's attributes never
// changes what it points to.
//
// Content chunks are fetched in order and decrypted in place (no buffer
// besides the fetched object and, for compressed chunks, one plaintext
// buffer per thread). With sparse output, all-zero chunks become holes, and
// a chunk already seen to be all zeros is neither decrypted nor decompressed
// again.
//
// With writers (set_writers), regular files are restored asynchronously: the
// calling thread hands each file on; its chunks are fetched
// ahead (on a fetch thread of their own where the repository serves two
// threads at once, else on the calling thread), at most a fixed number of
// bytes in flight, and handed in batches to the worker pool, where each
// chunk is decrypted, checked and written at its offset (the chunks of one
// file by one worker at a time, which writes those the others made ready
// meanwhile), and the worker that writes a file's last chunk also gives it
// its length and metadata and closes it: a file of one chunk is one
// worker's job from start to end, its creation included (what stood at its
// name is moved aside beside it, and removed only at the item's turn: put
// back should the restore end before).
// Everything else that changes names in the destination (directories,
// links, removals) stays on the calling thread, in archive order, and items
// retire in that order: an item that touches a path at or above or below a
// file still being written first waits for it, and a file that cannot be
// made fails with that before anything of its content counts, so the tree,
// the attributes, the hard links and the messages are exactly those of a
// serial run. A dry run with writers reads and checks its files the same
// way, writing nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/archive.h"
#include "vesk/helpers/activity.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/helpers/progress.h"
#include "vesk/item.h"
#include "vesk/logger.h"
#include "vesk/patterns.h"

namespace vesk {

class WorkerPool;

// A per-item extraction failure whose text says what went wrong (a refused
// path, a size inconsistency). Reported like every backup error: as a
// warning for the item's path, message id "BackupError", exit code 102.
class ExtractItemError : public BackupError {
public:
    explicit ExtractItemError(std::string text) : BackupError(text), text_(std::move(text)) {}
    std::string_view message_template() const override { return "{}: {}"; }
    std::string_view msgid() const override { return "BackupError"; }
    std::string get_message() const override { return text_; }

private:
    std::string text_;
};

// The owner to give an item's file: a forced id wins; unless `numeric`, the
// local id of the item's user (group) name when the name is known here; else
// the item's numeric id; when still none, or negative, the default.
// Extraction uses defaults of -1 (leave unchanged).
std::pair<int64_t, int64_t> get_item_uid_gid(const Item& item, bool numeric,
                                             std::optional<int64_t> uid_forced = std::nullopt,
                                             std::optional<int64_t> gid_forced = std::nullopt,
                                             int64_t uid_default = 0, int64_t gid_default = 0);

// The encoding file names are written in. Names are handed to the system as
// the bytes the archive holds, whatever the locale, so this is always
// "utf-8" (undecodable bytes pass through unchanged).
std::string filesystem_encoding();

// Hard-link id (bytes) -> the path written first for the group ("" in dry
// runs and with output to standard output).
using ExtractHardLinks = HardLinkManager<std::string, std::string>;

struct ExtractOptions {
    // Apply the item's metadata (the extract command restores a directory's
    // only after its content).
    bool restore_attrs = true;
    // Fetch, verify, decrypt and decompress, but write nothing.
    bool dry_run = false;
    // Write file contents to the stdout writer; nothing goes to disk.
    bool stdout_ = false;
    // All-zero chunks become holes.
    bool sparse = false;
    // A regular file already present with the item's mode, size and
    // modification time is left as it is.
    bool continue_extraction = false;
    // The caller announced the item's chunks (preload_item_chunks returned
    // true): they are fetched as preloaded, and fetched even when the item
    // ends up not needing them, so that a remote repository does not keep
    // them.
    bool preloaded = false;
    ExtractHardLinks* hlm = nullptr;
    // Advanced by the bytes of each chunk, with the item's path as its info.
    ProgressIndicatorPercent* pi = nullptr;
};

// Writes items of one archive below a destination directory.
class ArchiveExtractor {
public:
    // The destination defaults to the archive's working directory (the one
    // recorded when the Archive was built). It is opened on the first item
    // that writes; nothing is opened for dry runs or output to stdout.
    explicit ArchiveExtractor(Archive& archive, std::optional<std::string> destination = std::nullopt);
    ~ArchiveExtractor();
    ArchiveExtractor(const ArchiveExtractor&) = delete;
    ArchiveExtractor& operator=(const ArchiveExtractor&) = delete;

    // Writes one item at its archived path (or, dry run and stdout, only
    // reads its content). Per-item failures are BackupError (an OS error as
    // the backup error of its operation: "open", "write", "link", "attrs",
    // "truncate_and_attrs", ...; a refused path or a size inconsistency as
    // ExtractItemError); IncompatibleFilesystemEncodingError ends the
    // command; repository errors (IntegrityError, ...) propagate. A file
    // whose content could not be completely written is removed.
    void extract_item(const Item& item, const ExtractOptions& opts = {});

    // Whether a regular file with the item's mode, size and modification
    // time is already at the item's path (what continue_extraction skips).
    bool already_extracted(const Item& item);

    // The writers a restore uses by default: none on one CPU (the calling
    // thread writes), else one per usable CPU.
    static size_t default_writers();
    // Restores regular files asynchronously (see above) on a worker pool of
    // `threads` threads (0: none, the calling thread writes). With
    // fetch_thread false, chunks are fetched on the calling thread even where
    // the repository would allow a thread of their own. Once, before the
    // first item.
    void set_writers(size_t threads, bool fetch_thread = true);
    size_t writers() const { return async_ ? writer_count_ : 0; }

    // An item's outcome: nullptr, or the exception extract_item would throw.
    using Done = std::function<void(std::exception_ptr)>;
    // Extracts the item as extract_item(item, opts) does, with its outcome
    // handed to `done` instead of thrown. With writers, a regular file's
    // content may still be written after this returns. Items retire in the
    // order they were given: `done` runs on this thread once the item and
    // every earlier one are complete, and what this thread logged since the
    // previous item (that item's output included) is held back until then,
    // so that output comes in the order of a serial run. A failure that is
    // not a BackupError retires every earlier item at once and then the
    // item itself, so a `done` that rethrows it ends the restore where a
    // serial one ends. Exceptions thrown by `done` leave through this call
    // or through finish().
    void extract_item(const Item& item, const ExtractOptions& opts, Done done);
    // Retires every item given (waiting for their writers) and writes out
    // what was logged since the last one. Call before reading results; an
    // extractor destroyed before removes the files of items not retired.
    void finish();

    // Where file contents go with stdout_ (default: write_stdout_data, so a
    // failure, such as a reader that went away, is an OSError).
    std::function<void(std::string_view)> stdout_writer;

    Archive& archive() { return archive_; }
    const std::string& destination() const { return destination_; }

private:
    struct Parent;
    struct Target;
    struct ParsedChunk;
    class ContentReader;
    struct FileJob;
    struct ChunkTask;
    struct Ticket;
    using Batch = std::vector<ChunkTask>;
    void extract_entry(const Item& item, const ExtractOptions& opts, std::shared_ptr<FileJob>* async);
    std::shared_ptr<FileJob> file_job(const Item& item, Parent parent, const std::string& name,
                                      const ExtractOptions& opts, bool removed);
    int ensure_open(FileJob& job);
    bool move_aside(const Parent& parent, const std::string& name, std::string& aside);
    void fetch_job(FileJob& job);
    void dispatch(ChunkTask&& task);
    void post_batch();
    void run_batch(Batch& batch) noexcept;
    bool write_chunk(ChunkTask& task) noexcept;
    bool write_in_turn(ChunkTask& task, std::string_view data, bool zero);
    void put_data(FileJob& job, size_t index, uint64_t offset, std::string_view data, bool zero) noexcept;
    void release_budget(uint64_t held) noexcept;
    void chunk_done(FileJob& job) noexcept;
    void finish_file(FileJob& job) noexcept;
    bool wait_for_budget(uint64_t need);
    bool wait_for_drain();
    template <class Pred>
    void wait_flow(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred);
    void note_fatal(std::exception_ptr e);
    bool large_in_flight(const ChunkId& id) const;
    void note_large(const ChunkId& id, int delta);
    void fetch_loop() noexcept;
    void hand_over(std::shared_ptr<FileJob> job);
    void wake_fetcher();
    void wait_finished(const FileJob& job);
    bool stopping() const;
    void complete_job(Ticket& t);
    bool ticket_complete(const Ticket& t) const;
    void retire_front();
    void retire_through(size_t index);
    void retire_complete();
    std::optional<size_t> last_overlap(const std::string& path, bool any = false) const;
    void note_waiting(const Ticket& t, bool add);
    void wait_for_overlaps(const std::string& path);
    static void check_written(const Item& item, uint64_t written, bool missing);

    int dest_fd();
    std::string display_path(const std::string& path) const;
    Parent open_parent(const std::string& path, bool create);
    void remove_entry(const Parent& parent, const std::string& name);
    // Applies the item's metadata to the target, never through a symbolic
    // link: owner, then mode, ACLs, extended attributes, times, flags. Owner,
    // time and flag failures are ignored; a failed extended attribute raises
    // the exit code to at least 1; others are OSError.
    void restore_attrs_at(const Target& t, const Item& item);
    bool hard_link(const Item& item, const Parent& parent, const std::string& name, const ExtractOptions& opts);
    void extract_dry(const Item& item, const ExtractOptions& opts, std::shared_ptr<FileJob>* async = nullptr);
    void extract_regular(const Item& item, const Parent& parent, const std::string& name, const ExtractOptions& opts,
                         bool& removed, activity::Scope& activity_scope, bool& content_fetched);
    void drain(const Item& item, const ExtractOptions& opts) noexcept;
    WorkerPool& pool();
    bool known_zero(const ChunkId& id, uint64_t size) const;
    void remember_zero(const ChunkId& id, uint64_t size);
    std::unique_ptr<ParsedChunk> take_spare();
    void give_spare(std::unique_ptr<ParsedChunk> p);

    Archive& archive_;
    std::string destination_;
    FdGuard dest_fd_;
    std::unique_ptr<WorkerPool> pool_;
    // Chunk ids whose plaintext was seen to be all zeros (id -> size).
    std::map<ChunkId, uint64_t> zero_chunks_;
    // Chunk buffers of the ordered reader (dry runs, stdout), for reuse.
    std::vector<std::unique_ptr<ParsedChunk>> spare_;
    // The directories of the path last worked on, from the top (see
    // open_parent); a level far from both ends may have no descriptor.
    struct DirLevel {
        std::string name;
        std::shared_ptr<FdGuard> fd;
    };
    std::vector<DirLevel> dir_stack_;

    // The asynchronous restore (set_writers) and the items not yet retired,
    // oldest first.
    bool async_ = false;
    size_t writer_count_ = 0;
    std::thread::id caller_;
    std::thread fetcher_;
    std::deque<std::unique_ptr<Ticket>> tickets_;
    // The ticket of the item being extracted, while it is: it records the
    // entry made (other than a file being written) and what stood at its
    // name, so that an item never retired leaves nothing behind and takes
    // nothing away.
    Ticket* making_ = nullptr;
    void made_entry(bool dir = false);
    void make_room(const Parent& parent, const std::string& name);
    void undo_ticket(Ticket& t) noexcept;
    size_t tickets_limit_ = 0;  // items in flight before the calling thread waits for some
    uint64_t next_seq_ = 0;     // of the next ticket
    // The paths of the tickets still waiting for something (a file being
    // written, a deferred directory): the newest such ticket and how many.
    struct WaitingPath {
        uint64_t last_seq = 0;
        size_t count = 0;
    };
    using WaitingPaths = std::map<std::string, WaitingPath, std::less<>>;
    WaitingPaths waiting_paths_;
    // What this thread logged since the last item, while items are in flight.
    HeldLogs held_since_last_;
    // Guards the fetcher's queue, the bytes in flight and the batches out;
    // the two conditions are waited for with it.
    mutable std::mutex flow_mu_;
    std::condition_variable fetch_cv_;   // files to fetch, room in the budget, no chunk in flight, the end
    std::condition_variable caller_cv_;  // a file finished, a failure that ends the restore, no batch out
    std::deque<std::shared_ptr<FileJob>> fetch_queue_;
    bool fetcher_idle_ = false;     // the fetcher waits for files
    bool fetcher_blocked_ = false;  // the fetcher waits for the budget or a drain
    bool fetch_stop_ = false;
    uint64_t in_flight_ = 0;  // bytes of objects and plaintext between fetching and writing
    size_t batches_out_ = 0;  // batches posted and not yet done
    std::atomic<bool> caller_waits_{false};
    std::atomic<bool> cancelled_{false};  // the extractor goes: nothing more is written
    std::atomic<bool> fatal_{false};      // a failure that ends the restore is recorded
    std::exception_ptr fatal_error_;      // that failure (guarded by flow_mu_)
    // Of whoever fetches (one thread at a time): the chunks gathered for the
    // workers, and large chunks seen not to be zeros.
    std::vector<ChunkTask> batch_;
    uint64_t batch_bytes_ = 0;
    std::set<ChunkId> large_not_zero_;
    // The known zero chunks, the large chunks in flight and the ordered
    // reader's buffers, used by workers too.
    mutable std::mutex chunks_mu_;
    std::map<ChunkId, int> large_in_flight_;
};

// The comparisons of two archives, path by path (see compare_archives_iter).
// Both archives must outlive the sequence and the ItemDiff objects it gives.
class ArchiveComparison {
public:
    ArchiveComparison(Archive& archive1, Archive& archive2, PatternMatcher& matcher, bool can_compare_chunk_ids,
                      bool numeric_ids = false);
    ArchiveComparison(ArchiveComparison&&) noexcept;
    ~ArchiveComparison();
    std::optional<ItemDiff> next();

private:
    // Items met on one side whose path the other side has not shown yet, in
    // the order they were met.
    class Waiting {
    public:
        void put(Item item);
        std::optional<Item> take(const std::string& path);
        std::optional<Item> pop_front();
        bool empty() const { return order_.empty(); }

    private:
        std::list<Item> order_;
        std::unordered_map<std::string, std::list<Item>::iterator> by_path_;
    };

    ItemDiff compare(const Item& item1, const Item& item2);
    ItemDiff::ChunkReader reader(Archive& archive, const Item& item);

    Archive* archive1_;
    Archive* archive2_;
    bool can_compare_chunk_ids_;
    bool numeric_ids_;
    std::optional<ItemStream> items1_, items2_;
    bool done1_ = false, done2_ = false;
    Waiting waiting1_, waiting2_;
    std::deque<ItemDiff> ready_;
    bool finishing_ = false;
};

// One ItemDiff per path present in either archive among the items that the
// matcher accepts: paths in both, in stream order as they meet; then every
// path only the second archive has (added), then every path only the first
// has (deleted), each against a deleted placeholder. The diffs read content
// lazily; can_compare_chunk_ids (both archives cut with the same chunker
// parameters) lets equal chunk ids stand for equal content; numeric_ids
// compares owners by uid and gid (see ItemDiff).
ArchiveComparison compare_archives_iter(Archive& archive1, Archive& archive2, PatternMatcher& matcher,
                                        bool can_compare_chunk_ids = false, bool numeric_ids = false);

}  // namespace vesk
