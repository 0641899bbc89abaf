// Archives: the object that creates one archive or reads (and renames, tags,
// deletes) an existing one.
//
// An archive is stored as three kinds of object besides the file content:
//   "S" item stream   the packed maps of all items (vesk/item_stream_writer.h);
//   "C" item pointers lists of item-stream chunk ids (vesk/item_pointers.h);
//   "A" metadata      one map with sorted keys (an ArchiveItem) whose id hash
//                     is the archive id; "item_ptrs" lists the pointer objects.
// Any change of metadata gives a new archive id. An archive becomes visible
// (an entry under "archives/" and a new manifest) only once every one of its
// objects was stored and confirmed.
//
// Metadata read from the repository is untrusted: it is unpacked with bounds,
// and anything malformed is an IntegrityError, never a crash.
//
// Extraction, attribute restoration and archive comparison are a module of
// their own over this one (vesk/archive_extract.h); reading item streams and
// content chunks is vesk/archive_reader.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/archive_reader.h"
#include "vesk/archive_stats.h"
#include "vesk/cache.h"
#include "vesk/chunk_store.h"
#include "vesk/chunkers/factory.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/time.h"
#include "vesk/item.h"
#include "vesk/item_stream_writer.h"
#include "vesk/manifest.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk {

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
    // The formatter of new objects (current layout only).
    virtual const RepoObj& repo_objs() = 0;
    // The parser of stored objects, of either layout.
    virtual const ObjParser& obj_parser() { return repo_objs(); }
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
    // Makes the soft-deleted entry of the id live again; false when there is
    // none.
    virtual bool undelete_archive(const ChunkId& id) = 0;
    // Stores the manifest with a new timestamp.
    virtual void write() = 0;
};

// The ArchiveManifest of a loaded Manifest.
class ManifestArchiveAccess : public ArchiveManifest {
public:
    explicit ManifestArchiveAccess(Manifest& manifest) : manifest_(manifest) {}
    KeyBase& key() override { return manifest_.key(); }
    const RepoObj& repo_objs() override { return manifest_.repo_objs(); }
    const ObjParser& obj_parser() override { return manifest_.obj_parser(); }
    RepositoryBase& repository() override { return manifest_.repository(); }
    std::optional<ChunkId> archive_id(std::string_view name) override;
    bool archive_exists(const ChunkId& id, bool deleted) override;
    void create_archive(std::string_view name, const ChunkId& id, const DateTime& ts, bool overwrite) override;
    void delete_archive(const ChunkId& id) override;
    bool undelete_archive(const ChunkId& id) override;
    void write() override { manifest_.write(); }
    Manifest& manifest() { return manifest_; }

private:
    Manifest& manifest_;
};

// An archive given by name (text) or by id.
using ArchiveRef = std::variant<std::string, ChunkId>;

// What an archive is built with and keeps unchanged: which metadata
// extraction restores, the progress and output form of its statistics, and
// the content chunker recorded in a new archive's metadata. (What a backup
// reads of each file is the metadata collector's business.)
struct ArchiveSettings {
    bool numeric_ids = false, noflags = false, noacls = false, noxattrs = false;
    bool progress = false, log_json = false, iec = false;
    chunkers::ChunkerParams chunker_params = chunkers::CHUNKER_PARAMS;
};

struct ArchiveOptions : ArchiveSettings {
    bool create = false;
    // Look the id up among the soft-deleted archives.
    bool deleted = false;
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
    // str() and the run's statistics, one record per line, to the
    // "vesk.output.stats" logger (what --stats shows after a save).
    void log_summary() const;
    ArchiveInfoRecord info();
    Statistics calc_stats() const;

    // The items in stream order, those for which the filter holds.
    // Unknown keys are dropped for the items of an archive of the older
    // formats (version 1 metadata or objects), which may carry keys this
    // version never writes.
    ItemStream iter_items(ItemStream::Filter filter = {});
    bool preload_item_chunks(const Item& item, bool optimize_hardlinks = false) {
        return pipeline_.preload_item_chunks(item, optimize_hardlinks);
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

    const ChunkId& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& comment() const { return comment_; }
    const std::set<std::string>& tags() const { return tags_; }
    // The loaded metadata; its "items" holds the full item-stream id list.
    const ArchiveItem& metadata() const { return metadata_; }
    // The run's statistics (a new archive), which the processors add to.
    Statistics& stats() { return stats_; }
    const Statistics& stats() const { return stats_; }
    DownloadPipeline& pipeline() { return pipeline_; }
    ArchiveManifest& manifest() const { return manifest_; }
    KeyBase& key() const { return key_; }
    // The formatter of the current layout (ProgrammingError for an archive
    // of a version 1 repository, whose objects have the older one).
    const RepoObj& repo_objs() const;
    // The parser of this archive's objects, of either layout.
    const ObjParser& obj_parser() const { return repo_objs_; }
    RepositoryBase& repository() const { return repository_; }
    // The chunk store of a new or changed archive; null for reading only.
    ChunkStore* cache() const { return cache_; }
    const ArchiveSettings& settings() const { return settings_; }
    // The working directory when this object was built (extraction's
    // destination).
    const std::string& cwd() const { return cwd_; }
    // Built to create a new archive.
    bool created() const { return created_; }

private:
    Archive(std::unique_ptr<ArchiveManifest> owned, std::unique_ptr<ChunkStore> owned_cache, ArchiveRef name,
            ChunkStore* cache, ArchiveOptions opts);
    ArchiveItem load_stored_meta(const ChunkId& id);
    ArchiveItem load_meta(const ChunkId& id);
    // Makes the metadata this archive's: its name, comment and tags.
    void adopt(const ChunkId& id, ArchiveItem metadata);
    ChunkStore& require_cache(std::string_view what) const;

    // The views an archive built over a Manifest and a cache object works
    // through.
    std::unique_ptr<ArchiveManifest> owned_manifest_;
    std::unique_ptr<ChunkStore> owned_cache_;

    const ArchiveSettings settings_;
    ChunkId id_{};
    std::string name_;
    std::string comment_;
    std::set<std::string> tags_;
    ArchiveItem metadata_;
    Statistics stats_;
    DownloadPipeline pipeline_;
    ArchiveManifest& manifest_;
    KeyBase& key_;
    const ObjParser& repo_objs_;
    RepositoryBase& repository_;
    ChunkStore* cache_;
    DateTime start_, end_;
    double start_monotonic_ = 0;
    const std::string cwd_;
    const bool created_;
    std::vector<std::string> command_line_;
    std::unique_ptr<CacheChunkBuffer> items_buffer_;
};

}  // namespace vesk
