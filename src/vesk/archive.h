// Archives: the object that creates one archive or reads (and renames, tags,
// deletes) an existing one, the run statistics with the progress line, the
// item-stream writer and the reader of item streams and content chunks.
//
// An archive is stored as three kinds of object besides the file content:
//   "S" item stream   the packed maps of all items, in the order they were
//                     added, cut by the items chunker; an item may span a
//                     chunk boundary;
//   "C" item pointers MessagePack arrays of up to IDS_PER_CHUNK item-stream
//                     chunk ids, in stream order;
//   "A" metadata      one map with sorted keys (an ArchiveItem) whose id hash
//                     is the archive id; "item_ptrs" lists the pointer objects.
// Any change of metadata gives a new archive id. An archive becomes visible
// (an entry under "archives/" and a new manifest) only once every one of its
// objects was stored and confirmed.
//
// Everything read from the repository is untrusted: metadata, pointer and
// stream objects are unpacked with bounds, and anything malformed is an
// IntegrityError, never a crash.
//
// Extraction, attribute restoration and archive comparison (extract_item,
// extract_helper, restore_attrs, compare_archives_iter) are a module of their
// own over this one: ArchiveExtractor in vesk/archive_extract.h. Whatever reads
// content chunks reports a missing one through report_missing_object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vesk/cache.h"
#include "vesk/chunkers/factory.h"
#include "vesk/compress.h"
#include "vesk/constants.h"
#include "vesk/crypto/key.h"
#include "vesk/files_cache.h"
#include "vesk/helpers/chunkstream.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/time.h"
#include "vesk/item.h"
#include "vesk/manifest.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk {

// ---------------------------------------------------------------- statistics

// The statistics map of a run or an archive (JSON: "original_size" as a
// plain number).
struct StatsSummary {
    FileSize original_size;
    int64_t nfiles = 0;
    double hashing_time = 0;
    double chunking_time = 0;
    std::map<std::string, int64_t> files_stats;
    Json to_json() const;
};

// Sizes, file counts and timings of a run (or of one archive).
class Statistics : public ChunkStatsSink {
public:
    explicit Statistics(bool output_json = false, bool iec = false) : output_json(output_json), iec(iec) {}

    uint64_t osize = 0;  // bytes of all chunks stored or reused
    uint64_t usize = 0;  // bytes of the chunks newly stored
    int64_t nfiles = 0;
    // Count per file status letter ("A", "U", "M", "E", "C", ...).
    std::map<std::string, int64_t> files_stats;
    double chunking_time = 0;
    double hashing_time = 0;
    uint64_t rx_bytes = 0, tx_bytes = 0;
    bool output_json = false;
    bool iec = false;
    // Monotonic seconds of the last progress line (0: none yet).
    double last_progress = 0;

    // Counts a chunk stored (unique) or reused.
    void update(uint64_t size, bool unique) override;
    // Adds another run's sizes, file count, times and letter counts (not its
    // byte counters, output settings or progress time).
    Statistics& operator+=(const Statistics& other);

    StatsSummary as_dict() const;
    std::string osize_fmt() const;
    std::string usize_fmt() const;
    // The twelve-line text form of --stats, each line ending in "\n".
    std::string str() const;

    // Where a progress line goes and how it is shaped.
    struct ProgressTarget {
        bool is_terminal = false;
        int columns = 80;
    };
    // The text of one progress line, line end included: a JSON record
    // (output_json; `now` is its "time", seconds since the epoch), a plain
    // line, or a line fitted to a terminal's width ending in "\r".
    std::string progress_line(const Item* item, bool final, const ProgressTarget& target, double now) const;
    // Writes the progress line to `stream` (default: standard error) and
    // flushes it. With dt, nothing happens unless more than dt seconds passed
    // since the last line.
    void show_progress(const Item* item = nullptr, bool final = false, ErrorIgnoringTextIOWrapper* stream = nullptr,
                       std::optional<double> dt = std::nullopt);
};

// ---------------------------------------------------------------- chunk store

// The chunk-store calls of the client cache, as the archive engine writes
// through them: store a chunk unless it is known (counting it in `stats`),
// and the repository the cache writes to.
class ChunkStore {
public:
    virtual ~ChunkStore() = default;
    // Stores data (plaintext) under id unless the id is known; counts it in
    // stats as unique when stored, else as reused. With !wait a remote
    // repository may confirm the store later (RepositoryBase::async_response).
    virtual ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data,
                                     Statistics& stats, bool wait = true,
                                     std::string_view ro_type = ROBJ_FILE_STREAM) = 0;
    virtual RepositoryBase& repository() = 0;
};

// The chunk-store calls of the client cache object.
class AdHocChunkStore : public ChunkStore {
public:
    explicit AdHocChunkStore(AdHocWithFilesCache& cache) : cache_(cache) {}
    ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data, Statistics& stats,
                             bool wait = true, std::string_view ro_type = ROBJ_FILE_STREAM) override;
    RepositoryBase& repository() override { return cache_.repository(); }

private:
    AdHocWithFilesCache& cache_;
};

// ---------------------------------------------------------------- item stream writer

// Collects packed items and cuts them into item-stream chunks with the items
// chunker (keyed by the key's chunk seed). `write_chunk` stores one chunk
// and returns its id; `chunks` lists the ids written so far, in order.
class ChunkBuffer {
public:
    // Flush once more than this many bytes of packed items are buffered.
    static constexpr size_t BUFFER_SIZE = 8 * 1024 * 1024;

    explicit ChunkBuffer(const KeyBase& key,
                         const chunkers::ChunkerParams& chunker_params = chunkers::ITEMS_CHUNKER_PARAMS);
    virtual ~ChunkBuffer();
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;

    // Packs the item into the buffer; flushes when it is full.
    void add(const Item& item);
    // The same for an item already packed (kept byte for byte).
    void add_packed(std::string_view packed_item);
    // Cuts the buffer and stores its chunks. Without `flush` the last chunk
    // stays buffered (it is cut again with what comes after it) unless the cut
    // gave a single chunk.
    void flush(bool flush = false);
    bool is_full() const { return packer_.size() > BUFFER_SIZE; }
    // Bytes of packed items waiting in the buffer.
    size_t buffered() const { return packer_.size(); }

    std::vector<ChunkId> chunks;

protected:
    virtual ChunkId write_chunk(std::string_view chunk) = 0;
    const KeyBase& key() const { return *key_; }

private:
    const KeyBase* key_;
    msgpack::Packer packer_;
    std::unique_ptr<chunkers::ChunkerBase> chunker_;
};

// The item-stream writer of a new archive: each chunk goes through the chunk
// store as type "S" without waiting for the repository, and finished replies
// are collected as it goes (raising an earlier failed store).
class CacheChunkBuffer : public ChunkBuffer {
public:
    CacheChunkBuffer(ChunkStore& cache, const KeyBase& key, Statistics& stats,
                     const chunkers::ChunkerParams& chunker_params = chunkers::ITEMS_CHUNKER_PARAMS);

protected:
    ChunkId write_chunk(std::string_view chunk) override;

private:
    ChunkStore& cache_;
    Statistics& stats_;
};

// ---------------------------------------------------------------- item pointers

// What the archive checker records instead of storing: (id, plaintext size,
// formatted object).
using AddReference = std::function<void(const ChunkId& id, size_t size, std::string_view object)>;

// Stores the item pointer objects for an item-stream id list (slices of
// `ids_per_chunk` ids each) and returns their ids: through the chunk store
// (counted in stats), or, without one, by formatting each object and handing
// it to add_reference.
std::vector<ChunkId> archive_put_items(const std::vector<ChunkId>& chunk_ids, const RepoObj& repo_objs,
                                       ChunkStore* cache = nullptr, Statistics* stats = nullptr,
                                       const AddReference& add_reference = {},
                                       size_t ids_per_chunk = IDS_PER_CHUNK);

// The item-stream id list of archive metadata: from its "item_ptrs" (each
// pointer object fetched, parsed as type "C" and unpacked, in order), or from
// a version-1 "items" list. A malformed object or id is an IntegrityError; a
// missing pointer object the repository's ObjectNotFound.
std::vector<ChunkId> archive_get_items(const ArchiveItem& metadata, const RepoObj& repo_objs,
                                       RepositoryBase& repository);

// ---------------------------------------------------------------- reading

// Records that a repository object that was to be read is missing: the error
// line "repository object <hex> missing, returning <size> zero bytes." (or,
// without a replacement, "repository object <hex> missing, nothing returned.")
// and a warning, so that the command ends with the warning exit code.
void report_missing_object(const ChunkId& id, std::optional<uint64_t> replaced_size);

// One fetched chunk: its plaintext (valid until the next call of next()), or,
// for a missing object without replacement, `missing` and no data.
struct FetchedChunk {
    ChunkId id{};
    std::string_view data;
    bool missing = false;
};

// The chunks of a fetch_many, in the order asked for.
class FetchedChunks {
public:
    std::optional<FetchedChunk> next();

private:
    friend class DownloadPipeline;
    FetchedChunks(RepositoryBase& repository, const RepoObj& repo_objs, std::vector<ChunkId> ids,
                 std::vector<uint64_t> sizes, bool is_preloaded, std::string_view ro_type, bool replacement_chunk);

    const RepoObj* repo_objs_;
    std::vector<ChunkId> ids_;
    std::vector<uint64_t> sizes_;  // empty: sizes unknown
    std::string ro_type_;
    bool replacement_;
    size_t pos_ = 0;
    std::unique_ptr<ObjectSeq> seq_;
    std::optional<std::string> object_;
    std::string buf_;
};

// The items of an item stream, in stream order.
class ItemStream {
public:
    using Filter = std::function<bool(const Item&)>;
    ItemStream(ItemStream&&) noexcept;
    ItemStream& operator=(ItemStream&&) noexcept;
    ~ItemStream();
    std::optional<Item> next();

private:
    friend class DownloadPipeline;
    ItemStream(FetchedChunks fetcher, Filter filter);
    struct Resync;

    bool take_item(Item& out);
    bool feed_next_chunk();

    FetchedChunks fetcher_;
    Filter filter_;
    msgpack::Unpacker unpacker_;
    std::unique_ptr<Resync> resync_;
    bool done_ = false;
};

// Reads item streams and content chunks of one repository.
class DownloadPipeline {
public:
    DownloadPipeline(RepositoryBase& repository, const RepoObj& repo_objs)
        : repository_(&repository), repo_objs_(&repo_objs) {}

    // The items of the stream chunks `ids`, those for which the filter holds.
    // A missing stream chunk is reported and skipped; the items cut by the gap
    // are lost and reading resumes at the next complete item.
    ItemStream unpack_many(std::vector<ChunkId> ids, ItemStream::Filter filter = {});
    // Announces the item's content chunks to the repository (a remote one
    // fetches them ahead); true when it did. With optimize_hardlinks, a
    // hard-link group already preloaded in this stream is not preloaded again
    // (false). Every preloaded chunk must later be fetched.
    bool preload_item_chunks(const Item& item, bool optimize_hardlinks = false);
    // Chunk contents in order. With sizes (chunk list entries), a missing
    // object becomes that many zero bytes (with replacement_chunk) and every
    // plaintext must have its recorded size; plain ids give `missing` chunks.
    FetchedChunks fetch_many(const std::vector<ChunkListEntry>& chunks, bool is_preloaded = false,
                            std::string_view ro_type = ROBJ_FILE_STREAM, bool replacement_chunk = true);
    FetchedChunks fetch_many(std::vector<ChunkId> ids, bool is_preloaded = false,
                            std::string_view ro_type = ROBJ_FILE_STREAM, bool replacement_chunk = true);

    // The content reader that open_item (vesk/item.h) and other chunk
    // iterator users take: fetch_many with replacement chunks.
    ChunkFetcher content_fetcher(bool is_preloaded = false);

    RepositoryBase& repository() const { return *repository_; }
    const RepoObj& repo_objs() const { return *repo_objs_; }

private:
    RepositoryBase* repository_;
    const RepoObj* repo_objs_;
    std::set<std::string> hlids_preloaded_;
};

// ---------------------------------------------------------------- archive

// The chunker parameters as archive metadata stores them: a list whose first
// element names the algorithm ("buzhash", 19, 23, 21, 4095).
msgpack::Value chunker_params_value(const chunkers::ChunkerParams& params);

// The manifest's side of an archive: the key and object formatter, the
// repository, the archives directory ("archives/" entries) and writing the
// manifest.
class ArchiveManifest {
public:
    virtual ~ArchiveManifest() = default;
    virtual KeyBase& key() = 0;
    virtual const RepoObj& repo_objs() = 0;
    virtual RepositoryBase& repository() = 0;
    // The id of the first existing archive of exactly that name.
    virtual std::optional<ChunkId> archive_id(std::string_view name) = 0;
    // Whether the id is listed (among the soft-deleted entries with
    // `deleted`) and its metadata exists.
    virtual bool archive_exists(const ChunkId& id, bool deleted) = 0;
    // The empty entry "archives/" + hex id.
    virtual void create_archive(std::string_view name, const ChunkId& id, const DateTime& ts, bool overwrite) = 0;
    // Soft-deletes the entry.
    virtual void delete_archive(const ChunkId& id) = 0;
    // Stores the manifest with a new timestamp.
    virtual void write() = 0;
};

// The ArchiveManifest of a loaded Manifest.
class ManifestArchiveAccess : public ArchiveManifest {
public:
    explicit ManifestArchiveAccess(Manifest& manifest) : manifest_(manifest) {}
    KeyBase& key() override { return manifest_.key(); }
    const RepoObj& repo_objs() override { return manifest_.repo_objs(); }
    RepositoryBase& repository() override { return manifest_.repository(); }
    std::optional<ChunkId> archive_id(std::string_view name) override;
    bool archive_exists(const ChunkId& id, bool deleted) override;
    void create_archive(std::string_view name, const ChunkId& id, const DateTime& ts, bool overwrite) override;
    void delete_archive(const ChunkId& id) override;
    void write() override { manifest_.write(); }
    Manifest& manifest() { return manifest_; }

private:
    Manifest& manifest_;
};

// An archive given by name (text) or by id.
using ArchiveRef = std::variant<std::string, ChunkId>;

struct ArchiveOptions {
    bool create = false;
    bool numeric_ids = false, noatime = false, noctime = false, noflags = false, noacls = false, noxattrs = false;
    bool progress = false, log_json = false, iec = false;
    // Look the id up among the soft-deleted archives.
    bool deleted = false;
    chunkers::ChunkerParams chunker_params = chunkers::CHUNKER_PARAMS;
    // Given together or not at all (then both are now).
    std::optional<DateTime> start;
    std::optional<double> start_monotonic;
    std::optional<DateTime> end;
    // The command line recorded in new metadata; default: this process's.
    // Secrets of repository URLs in it are stored as REDACTED.
    std::optional<std::vector<std::string>> command_line;
};

// What info() reports of an archive (JSON: the map of that name).
struct ArchiveInfoRecord {
    std::string name;
    std::string id;  // hex
    OutputTimestamp start{DateTime()}, end{DateTime()};
    double duration = 0;  // seconds
    StatsSummary stats;
    std::string command_line;
    // Stored archives only.
    bool stored = false;
    std::string cwd, hostname, username, comment;
    std::vector<std::string> tags;
    msgpack::Value chunker_params;  // "" when absent
    Json to_json() const;
};

// One archive being created, or an existing one being read or changed.
class Archive {
    // The views an archive built over a Manifest and a cache object works
    // through.
    std::unique_ptr<ArchiveManifest> owned_manifest_;
    std::unique_ptr<ChunkStore> owned_cache_;

public:
    // Errors; their message ids are "Archive.<name>".
    VESK_ERROR_CLASS_ID(AlreadyExists, Error, "Archive.AlreadyExists", "Archive {} already exists", 30, false);
    VESK_ERROR_CLASS_ID(DoesNotExist, Error, "Archive.DoesNotExist", "Archive {} does not exist", 31, false);
    VESK_ERROR_CLASS_ID(IncompatibleFilesystemEncodingError, Error, "Archive.IncompatibleFilesystemEncodingError",
                        "Failed to encode filename \"{}\" into file system encoding \"{}\". Consider configuring "
                        "the LANG environment variable.",
                        32, false);

    // With opts.create a new archive named `name` (a name, not an id), which
    // needs the cache; otherwise the archive is looked up (by id, or the
    // first existing one of that name) and loaded: DoesNotExist when there
    // is none.
    Archive(ArchiveManifest& manifest, ArchiveRef name, ChunkStore* cache = nullptr, ArchiveOptions opts = {});
    Archive(Manifest& manifest, ArchiveRef name, ChunkStore* cache = nullptr, ArchiveOptions opts = {});
    Archive(Manifest& manifest, ArchiveRef name, AdHocWithFilesCache& cache, ArchiveOptions opts = {});
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Reads the metadata of `id` and makes it this archive's.
    void load(const ChunkId& id);

    // The start time stored in "time"; the end time of "time_end", else
    // "time" (stored archives).
    DateTime ts() const;
    DateTime ts_end() const;
    // The id in hex.
    std::string fpr() const;
    // The run's end minus start (stored archives: ts_end - ts) as text.
    std::string duration() const;
    std::string str() const;
    ArchiveInfoRecord info();
    Statistics calc_stats() const;

    // The items in stream order, those for which the filter holds.
    ItemStream iter_items(ItemStream::Filter filter = {});
    bool preload_item_chunks(const Item& item, bool optimize_hardlinks = false) {
        return pipeline.preload_item_chunks(item, optimize_hardlinks);
    }
    // Shows the progress line (when progress is on and show_progress) at most
    // every 0.2 s, from stats (default: the archive's), then appends the item
    // to the item stream.
    void add_item(const Item& item, bool show_progress = true, Statistics* stats = nullptr);

    // Stores the rest of the item stream, the item pointers and the metadata,
    // waits until the repository confirmed every store, then creates the
    // archives-directory entry and writes the manifest. Returns the metadata.
    ArchiveItem save(std::optional<std::string> name = std::nullopt, std::optional<std::string> comment = std::nullopt,
                     std::optional<DateTime> timestamp = std::nullopt, const Statistics* stats = nullptr,
                     const StableDict* additional_metadata = nullptr);

    // Stores a copy of the metadata with one key changed, creates the entry of
    // the new id (the old one is left to the caller) and makes the new id this
    // archive's.
    void set_meta(std::string_view key, msgpack::Value value);
    // set_meta of the name; soft-deletes the old entry when the id changed.
    void rename(const std::string& name);
    // Soft-deletes this archive's entry (delete).
    void delete_();

    // Fields read by other modules.
    ChunkId id{};
    std::string name;
    std::string comment;
    std::set<std::string> tags;
    // The loaded metadata; its "items" holds the full item-stream id list.
    ArchiveItem metadata;
    Statistics stats;
    DownloadPipeline pipeline;
    ArchiveManifest& manifest;
    KeyBase& key;
    const RepoObj& repo_objs;
    RepositoryBase& repository;
    ChunkStore* cache;
    DateTime start, end;
    double start_monotonic = 0;
    bool numeric_ids, noatime, noctime, noflags, noacls, noxattrs;
    bool progress, log_json, iec;
    chunkers::ChunkerParams chunker_params;
    // The working directory when this object was built (extraction's
    // destination).
    std::string cwd;
    bool created;

private:
    Archive(std::unique_ptr<ArchiveManifest> owned, std::unique_ptr<ChunkStore> owned_cache, ArchiveRef name,
            ChunkStore* cache, ArchiveOptions opts);
    ArchiveItem load_stored_meta(const ChunkId& id);
    ArchiveItem load_meta(const ChunkId& id);
    ChunkStore& require_cache(std::string_view what) const;

    std::vector<std::string> command_line_;
    std::unique_ptr<CacheChunkBuffer> items_buffer_;
};

// The archives of a repository as the files cache rebuilds itself from them:
// the newest archive (by start time) of exactly a name, and its items.
class ArchivesFilesCacheSource : public FilesCacheArchiveSource {
public:
    explicit ArchivesFilesCacheSource(Manifest& manifest) : manifest_(manifest) {}
    std::optional<ArchiveRef> newest_archive(std::string_view name) override;
    void for_each_item(const ArchiveRef& archive, const std::function<void(const Item&)>& fn) override;

private:
    Manifest& manifest_;
};

}  // namespace vesk
