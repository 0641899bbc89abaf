// The client cache of a repository and the security records that guard it.
//
// Cache directory (the per-user cache directory joined with the repository's
// hex id, or a path the caller gives):
//   README         "This is a Vesk Backup cache." and a pointer to the docs
//   config         INI: [cache] version = 1, repository, manifest,
//                  ignored_features, mandatory_features; [integrity] manifest
//                  and one integrity record per files cache file
//   files.<suffix> the files cache of one archive series (vesk/files_cache.h)
//
// Security directory (per user, per repository id): "location", "key-type"
// and "manifest-timestamp", each a single line without line end, replaced
// atomically. They make a repository "known", and let later runs refuse a
// repository whose key type changed, whose manifest is older than one seen
// before (a replay), or that moved without the user agreeing.
//
// The cache object (`AdHocWithFilesCache`, made by `Cache::open`) also
// carries the chunk-store calls through which everything that writes
// archives stores or reuses chunks, with the chunk index built from the
// index pieces in the repository (vesk/hashindex.h), and the files cache.
//
//   ManifestCacheView view(manifest);
//   auto cache = Cache::open(view, opts);
//   cache->add_chunk(id, {}, data, stats);
//   ...
//   cache->close();      // the success path: records, files cache, piece, config
//   // leaving without close() (an error) commits nothing
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/compress.h"
#include "vesk/constants.h"
#include "vesk/files_cache.h"
#include "vesk/hashindex.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/ini.h"
#include "vesk/helpers/yes_no.h"
#include "vesk/item.h"

namespace vesk {

class RepositoryBase;
class KeyBase;
class RepoObj;
class Manifest;

// What the cache needs of the loaded manifest; ManifestCacheView below
// provides it for a Manifest, tests give their own.
class CacheManifest {
public:
    virtual ~CacheManifest() = default;
    virtual RepositoryBase& repository() const = 0;
    virtual KeyBase& key() const = 0;
    // The object formatter of the run.
    virtual RepoObj& repo_objs() const = 0;
    // The manifest's id in hex, as loaded or as last written.
    virtual std::string id_str() const = 0;
    // The ISO 8601 time of the last manifest write; nothing for a manifest
    // that was never written.
    virtual std::optional<std::string> timestamp() const = 0;
    // Operation category ("read", "check", "write", "delete") to the feature
    // names that category requires.
    virtual std::map<std::string, std::set<std::string>> get_all_mandatory_features() const = 0;
    // The optional repository features this version supports.
    virtual std::set<std::string> supported_repo_features() const { return {}; }
};

// The loaded manifest (vesk/manifest.h) as the cache and the security checks
// see it. It only refers to the manifest, which must outlive it.
class ManifestCacheView : public CacheManifest {
public:
    explicit ManifestCacheView(Manifest& manifest) : manifest_(manifest) {}
    RepositoryBase& repository() const override;
    KeyBase& key() const override;
    RepoObj& repo_objs() const override;
    std::string id_str() const override;
    std::optional<std::string> timestamp() const override;
    std::map<std::string, std::set<std::string>> get_all_mandatory_features() const override;
    std::set<std::string> supported_repo_features() const override;

private:
    Manifest& manifest_;
};

// What the chunk-store calls count into: the run's statistics.
class ChunkStatsSink {
public:
    virtual ~ChunkStatsSink() = default;
    // Adds size to the original size, and to the deduplicated size when unique.
    virtual void update(uint64_t size, bool unique) = 0;
};

// Where the security questions are asked and answered; the defaults are
// standard error and the terminal input of `yes`.
struct PromptIO {
    LineReader input;
    TextWriter output;
};

// ---------------------------------------------------------------- security records

class SecurityManager {
public:
    explicit SecurityManager(RepositoryBase& repository, PromptIO io = {});

    // Removes a repository's security directory (repo-delete).
    static void destroy(RepositoryBase& repository, const std::optional<std::string>& path = std::nullopt);

    const std::string& dir() const { return dir_; }
    // All three records exist.
    bool known() const;
    // Known, and "key-type" holds the key's type number.
    bool key_matches(const KeyBase& key) const;
    // Replaces "location", "key-type" and "manifest-timestamp".
    void save(const CacheManifest& manifest, const KeyBase& key);

    // Asks before using a repository found at another location than before
    // (VESK_RELOCATED_REPO_ACCESS_IS_OK answers instead); declined:
    // Cache::RepositoryAccessAborted.
    void assert_location_matches();
    // Cache::EncryptionMethodMismatch when a known repository's key type
    // changed.
    void assert_key_type(const KeyBase& key);
    // Cache::RepositoryReplay (Cache::RepositoryIDNotUnique for a plaintext
    // key) when the manifest is older than the newest one seen.
    void assert_no_manifest_replay(const CacheManifest& manifest, const KeyBase& key);
    // For an unknown repository that is not encrypted: asks when
    // warn_if_unencrypted (VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK answers
    // instead), then remembers it; declined: Cache::CacheInitAbortedError.
    void assert_access_unknown(bool warn_if_unencrypted, const CacheManifest& manifest, const KeyBase& key);
    // All of the above, in order; remembers a repository seen the first time.
    void assert_secure(const CacheManifest& manifest, const KeyBase& key, bool warn_if_unencrypted = true);

    // The location as the records keep it (canonical, secrets redacted).
    const std::string& current_location() const { return location_; }

private:
    bool ask(const std::string& question, const char* env_var) const;
    std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }

    RepositoryBase& repository_;
    PromptIO io_;
    std::string dir_;
    std::string location_;
};

// Runs every security check of the manifest's repository with its key.
void assert_secure(const CacheManifest& manifest, PromptIO io = {});

// The text form in which manifest timestamps are compared: the instant in
// UTC with microseconds and "+00:00"; a text that is no timestamp stays as
// it is.
std::string normalized_timestamp(std::string_view text);

// ---------------------------------------------------------------- cache config

class CacheConfig {
public:
    // cache_path: the cache directory (default: the per-user one for the
    // repository).
    explicit CacheConfig(RepositoryBase& repository, const std::optional<std::string>& cache_path = std::nullopt);

    const std::string& path() const { return config_path_; }
    bool exists() const;
    // Writes a new config; ProgrammingError when one exists.
    void create();
    void open() { load(); }
    // Reads the config. Error for a file that is not a cache config, or of
    // another version.
    void load();
    // Records the manifest (when given) and the integrity records, then
    // writes the file atomically.
    void save(const CacheManifest* manifest = nullptr);
    void close() {}
    // Forgets the recorded manifest (a wiped cache).
    void reset_manifest();

    std::string id;           // the repository id in hex
    std::string manifest_id;  // bytes; empty when not recorded
    std::set<std::string> ignored_features, mandatory_features;
    // Files cache file name to its integrity record.
    std::map<std::string, std::string> integrity;

private:
    RepositoryBase& repository_;
    std::string config_path_;
    IniFile ini_;  // the file as loaded: options this version does not know are kept
};

// ---------------------------------------------------------------- the cache object

class AdHocWithFilesCache;

struct CacheOptions {
    std::optional<std::string> path;  // another cache directory
    bool sync = true;                 // accepted; no effect
    bool warn_if_unencrypted = true;
    bool progress = false;            // accepted; progress goes to the progress logger anyway
    std::string cache_mode = std::string(FILES_CACHE_MODE_DISABLED);
    bool iec = false;                 // accepted; no effect
    std::optional<std::string> archive_name;
    std::optional<int64_t> start_backup;  // ns since the epoch
    // The archives, for building a missing files cache from the newest
    // archive of the series.
    FilesCacheArchiveSource* archive_source = nullptr;
    PromptIO prompts;
};

class Cache {
public:
    VESK_ERROR_CLASS_ID(CacheInitAbortedError, Error, "Cache.CacheInitAbortedError", "Cache initialization aborted",
                        60, false);
    VESK_ERROR_CLASS_ID(EncryptionMethodMismatch, Error, "Cache.EncryptionMethodMismatch",
                        "Repository encryption method changed since last access, refusing to continue", 61, false);
    VESK_ERROR_CLASS_ID(RepositoryAccessAborted, Error, "Cache.RepositoryAccessAborted", "Repository access aborted",
                        62, false);
    VESK_ERROR_CLASS_ID(RepositoryIDNotUnique, Error, "Cache.RepositoryIDNotUnique",
                        "Cache is newer than repository - do you have multiple, independently updated repos with "
                        "same ID?",
                        63, false);
    VESK_ERROR_CLASS_ID(RepositoryReplay, Error, "Cache.RepositoryReplay",
                        "Cache, or information obtained from the security directory is newer than repository - "
                        "this is either an attack or unsafe (multiple repos with same ID)",
                        64, false);

    // The cache object of the manifest's repository, opened (created when
    // missing) and checked.
    static std::unique_ptr<AdHocWithFilesCache> open(const CacheManifest& manifest, CacheOptions options = {});
    // Removes the repository's cache directory, only when it holds a
    // "config" file.
    static void destroy(RepositoryBase& repository, const std::optional<std::string>& path = std::nullopt);
    // The cache has no lock of its own: nothing to do.
    static void break_lock(RepositoryBase& repository, const std::optional<std::string>& path = std::nullopt);
    // The given path, or the per-user cache directory joined with the
    // repository's hex id.
    static std::string cache_dir(RepositoryBase& repository, const std::optional<std::string>& path = std::nullopt);
};

// Options of add_chunk beyond its main arguments.
struct AddChunkOptions {
    // false: a remote repository may store asynchronously; the caller
    // collects the replies with the repository's async_response.
    bool wait = true;
    // false: data is already compressed with ctype and clevel, and size is
    // the plaintext size.
    bool compress = true;
    std::optional<uint64_t> size;
    std::optional<int> ctype, clevel;
    std::string_view ro_type = ROBJ_FILE_STREAM;
};

class AdHocWithFilesCache {
public:
    // Seconds between lock refreshes of a run that only reuses chunks, and
    // between incremental index pieces.
    static constexpr double LOCK_REFRESH_INTERVAL = 60;
    static constexpr double PIECE_INTERVAL = 600;

    // Opens as Cache::open describes.
    AdHocWithFilesCache(const CacheManifest& manifest, CacheOptions options);
    // Leaving without close(): nothing is committed (no records, no files
    // cache, no index piece, no config); the memory is released.
    ~AdHocWithFilesCache();
    AdHocWithFilesCache(const AdHocWithFilesCache&) = delete;
    AdHocWithFilesCache& operator=(const AdHocWithFilesCache&) = delete;

    // The successful end of a run: waits for every outstanding store, then
    // saves the security records, the files cache (when loaded), a final
    // index piece (when the index was built) and the config.
    void close();
    // The error path: drops everything in memory, commits nothing.
    void abort() noexcept;

    const std::string& path() const { return path_; }
    CacheConfig& cache_config() { return config_; }
    SecurityManager& security_manager() { return security_; }
    RepositoryBase& repository() const { return repository_; }
    KeyBase& key() const { return *key_; }
    // Takes over the manifest's new key (a key location change): the
    // security records then store its type when the cache closes. The old
    // key may go once this returns.
    void set_key(KeyBase& key);

    // ---- compatibility with the manifest's mandatory features
    bool check_cache_compatibility() const;
    void wipe_cache();
    void update_compatibility();

    // ---- chunk store
    // The chunk index, built on first use from the repository's index pieces
    // (or a listing, stored at once as the only piece).
    ChunkIndex& chunks();
    bool chunks_built() const { return chunks_ != nullptr; }
    // Whether the id is known; records the size for an entry without one.
    bool seen_chunk(const ChunkId& id, std::optional<uint64_t> size = std::nullopt);
    // A chunk already stored: counted as original, not unique.
    ChunkListEntry reuse_chunk(const ChunkId& id, uint64_t size, ChunkStatsSink& stats);
    // Stores the chunk unless it is known; returns its entry.
    ChunkListEntry add_chunk(const ChunkId& id, ObjectMeta meta, std::string_view data, ChunkStatsSink& stats,
                             const AddChunkOptions& options = {});
    // The same for an object formatted already (by a pipeline that formats
    // in parallel): stored unless the id is known by now.
    // The object is handed to the repository (no copy of it is made).
    ChunkListEntry add_formatted_chunk(const ChunkId& id, uint64_t size, std::string&& object,
                                       ChunkStatsSink& stats, bool wait = true);
    // Keeps the repository lock alive (an info call) when the last refresh
    // is more than a minute ago.
    void refresh_lock(double now);
    // An incremental index piece when forced or due.
    void maybe_write_chunks(double now, bool force = false, bool clear = false);

    // ---- files cache
    FilesCache& files_cache() { return *files_cache_; }
    FileCacheLookup file_known_and_unchanged(std::string_view hashed_path, std::string_view path_hash,
                                             const struct stat& st) {
        return files_cache_->file_known_and_unchanged(hashed_path, path_hash, st);
    }
    void memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct stat& st,
                       const std::vector<ChunkListEntry>& chunks) {
        files_cache_->memorize_file(hashed_path, path_hash, st, chunks);
    }
    std::string files_cache_name() const { return files_cache_->name(); }
    std::vector<std::string> discover_files_cache_names() const;

private:
    // Stores a new chunk's object and records it as present and unique.
    ChunkListEntry store_new_chunk(const ChunkId& id, uint64_t size, std::string&& object, ChunkStatsSink& stats,
                                   bool wait, double now);
    void create();
    void open();
    double now() const;

    const CacheManifest& manifest_;
    RepositoryBase& repository_;
    KeyBase* key_;
    RepoObj& repo_objs_;
    CacheOptions options_;
    std::string path_;
    SecurityManager security_;
    CacheConfig config_;
    std::unique_ptr<FilesCache> files_cache_;
    std::unique_ptr<ChunkIndex> chunks_;
    double last_refresh_ = 0, last_piece_ = 0;
    bool closed_ = false;
};

}  // namespace vesk
