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
// Content chunks are fetched in order and decrypted and decompressed on a
// pool of worker threads ahead of writing. With sparse output, all-zero
// chunks become holes, and a chunk already seen to be all zeros is neither
// decrypted nor decompressed again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
    void extract_dry(const Item& item, const ExtractOptions& opts);
    void extract_regular(const Item& item, const std::string& path, const Parent& parent, const std::string& name,
                         const ExtractOptions& opts, activity::Scope& activity_scope);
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
    // Chunk buffers for reuse.
    std::vector<std::unique_ptr<ParsedChunk>> spare_;
    // The directories of the path last worked on, from the top (see
    // open_parent); a level far from both ends may have no descriptor.
    struct DirLevel {
        std::string name;
        std::shared_ptr<FdGuard> fd;
    };
    std::vector<DirLevel> dir_stack_;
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
