// The files cache: per archive series, what a regular file looked like when
// it was last backed up (size, inode, ctime, mtime) and the chunks its
// content was stored as, so that an unchanged file is never read again.
//
// Entries are keyed by the path hash, the repository key's id hash of the
// archived path's bytes. In memory an entry is a fixed-size record whose
// chunk list is kept as chunk index slots (4 bytes per chunk instead of a
// 32-byte id and a size); it is valid only while that chunk index is in
// memory.
//
// On disk, in the cache directory, one file per series: "files." followed by
// VESK_FILES_CACHE_SUFFIX when it is set and not empty, else the 16 hex
// digits of XXH64 (seed 0) of the archive name. The file is a sequence of
// MessagePack values, each
//   [path hash (bin 32), [age, inode, size, ctime, mtime, [[id (bin 32), size], ...]]]
// with the times as timestamp extensions. It is written through an
// integrity-checked file whose record the cache config keeps; a file that is
// missing, unreadable, malformed or fails its check is discarded (debug log
// only) and the cache is rebuilt from the series' newest archive, or starts
// empty.
//
// Modes are strings of letters: c (ctime), m (mtime), s (size), i (inode)
// compare those fields; r (rechunk) reads every file but still records it;
// d (disabled) neither reads, consults, updates nor writes the cache. A mode
// names c or m (not both) or d.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/hashindex.h"
#include "vesk/item.h"

namespace vesk {

class KeyBase;

inline constexpr std::string_view FILES_CACHE_MODE_DEFAULT = "cis";
// The default number of backups an entry survives unseen (VESK_FILES_CACHE_TTL).
inline constexpr int FILES_CACHE_TTL_DEFAULT = 2;

// Why a files cache mode cannot be used, or nothing when it can. The
// argument type of --files-cache calls it, so that a mode the cache cannot
// work with ("s" alone) is refused while the command line is parsed.
std::optional<std::string> files_cache_mode_problem(std::string_view mode);
// ValueError with that text for a mode that cannot be used.
void check_files_cache_mode(std::string_view mode);

// "files." + VESK_FILES_CACHE_SUFFIX (when set and not empty), else
// "files." + the hex XXH64 digest of the archive name. A suffix of other
// characters than letters, digits, ".", "_" and "-" is an Error.
std::string files_cache_name(std::string_view archive_name, std::string_view files_cache_name = "files");
// The names of the files in `path` that begin with files_cache_name + ".",
// sorted; an unreadable or missing directory gives none.
std::vector<std::string> discover_files_cache_names(const std::string& path,
                                                    std::string_view files_cache_name = "files");

// VESK_FILES_CACHE_TTL, or the default (with a warning) when it is not an
// integer.
int files_cache_ttl();

// One entry with its chunk list spelled out.
struct FileCacheEntry {
    uint32_t age = 0;  // backups since the file was last seen; 0: seen in this run
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t ctime = 0;  // nanoseconds
    int64_t mtime = 0;
    std::vector<ChunkListEntry> chunks;
};

// The in-memory files cache: fixed-size records in blocks (no reallocation
// as it grows), an open-addressing table of record numbers with a hash byte
// per place, and one shared array for chunk lists longer than one chunk.
class FilesCacheMap {
public:
    static constexpr size_t KEY_SIZE = 32;

    // Packed to 76 bytes: read its fields by value (no references to them).
#pragma pack(push, 4)
    struct Record {
        uint8_t key[KEY_SIZE];
        uint64_t inode;
        uint64_t size;
        int64_t ctime;
        int64_t mtime;
        uint32_t chunk;    // one chunk: its slot; more: where the list starts in the chunk array
        uint32_t nchunks;
        uint16_t age;
        uint16_t live;     // 0: removed
    };
#pragma pack(pop)

    FilesCacheMap();
    FilesCacheMap(FilesCacheMap&&) noexcept;
    FilesCacheMap& operator=(FilesCacheMap&&) noexcept;
    ~FilesCacheMap();

    // The live record of a path hash (32 bytes), or nullptr.
    Record* find(std::string_view key);
    const Record* find(std::string_view key) const;
    // Inserts or replaces the record of a path hash; `slots` are the chunk
    // index slots of its chunks.
    Record& put(std::string_view key, uint16_t age, uint64_t inode, uint64_t size, int64_t ctime, int64_t mtime,
                std::span<const uint32_t> slots);
    // Removes a path hash's record (if any).
    void remove(std::string_view key);
    // The chunk index slots of a record.
    std::span<const uint32_t> slots(const Record& r) const;

    size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Bytes held (records, table and chunk array).
    size_t memory_usage() const;
    // Prepares for about n records.
    void reserve(size_t n);

    // Every live record, in insertion order.
    template <class F>
    void for_each(F&& f) const {
        for (uint32_t i = 0; i < count_; ++i) {
            const Record& r = at(i);
            if (r.live) f(r);
        }
    }

private:
    static constexpr uint32_t BLOCK_BITS = 13;
    static constexpr uint32_t BLOCK = 1u << BLOCK_BITS;
    Record& at(uint32_t i) { return blocks_[i >> BLOCK_BITS][i & (BLOCK - 1)]; }
    const Record& at(uint32_t i) const { return blocks_[i >> BLOCK_BITS][i & (BLOCK - 1)]; }
    uint64_t hash(std::string_view key) const;
    // The table position holding key, or of the empty place where it would go.
    size_t probe(std::string_view key) const;
    void grow();
    void set_slots(Record& r, std::span<const uint32_t> slots);

    std::vector<std::unique_ptr<Record[]>> blocks_;
    std::vector<uint32_t> table_;  // record number + 1; 0: empty
    std::vector<uint8_t> tags_;    // a byte of each place's key hash
    std::vector<uint32_t> chunk_array_;
    uint32_t count_ = 0;  // records made (live or removed)
    size_t live_ = 0;
    uint64_t seed_;
};

// What building the files cache from the series' newest archive needs. The
// archive layer implements it; without one the cache starts empty when no
// usable file exists.
class FilesCacheArchiveSource {
public:
    virtual ~FilesCacheArchiveSource() = default;
    struct ArchiveRef {
        std::string name;
        std::string start;  // the archive's start time as text
        std::string id_hex;
    };
    // The newest archive (by start time) whose name is exactly `name`; nothing
    // when there is none or listing the archives is not permitted.
    virtual std::optional<ArchiveRef> newest_archive(std::string_view name) = 0;
    // Hands every item of that archive to fn, in order.
    virtual void for_each_item(const ArchiveRef& archive, const std::function<void(const Item&)>& fn) = 0;
};

// What file_known_and_unchanged tells.
struct FileCacheLookup {
    bool known = false;  // the cache had an entry for the path
    std::optional<std::vector<ChunkListEntry>> chunks;  // the entry's chunks when the file is unchanged
};

// The files cache of one cache object: its mode, series, backup start time,
// the map (loaded on first use) and the newest file time seen in this run.
class FilesCache {
public:
    struct Context {
        // The chunk index, built on first use.
        std::function<ChunkIndex&()> chunks;
        // The repository key (path hashes of the archive build).
        const KeyBase* key = nullptr;
        std::string cache_dir;
        // The integrity record the cache config keeps for a file name.
        std::function<std::optional<std::string>(const std::string& name)> integrity_record;
        // Optional: the series' archives, for the rebuild.
        FilesCacheArchiveSource* archives = nullptr;
    };

    // ValueError for a mode that cannot be used. start_backup:
    // nanoseconds since the epoch.
    FilesCache(Context ctx, std::string mode, std::optional<std::string> archive_name,
               std::optional<int64_t> start_backup);

    const std::string& mode() const { return mode_; }
    // The key that takes the place of the context's (a key location change).
    void set_key(const KeyBase& key) { ctx_.key = &key; }
    bool disabled() const { return disabled_; }
    // The series' file name ("files.<suffix>"); empty when the cache is
    // disabled.
    const std::string& name() const { return name_; }

    // The map, loaded on first use: from the cache directory, else built
    // from the series' newest archive, else empty.
    FilesCacheMap& files();
    bool loaded() const { return files_ != nullptr; }

    // (known, chunks) for a file found on disk; `path_hash` is the id hash of
    // `hashed_path`, the archived path. An unchanged file's entry takes the
    // file's current inode and times and age 0.
    FileCacheLookup file_known_and_unchanged(std::string_view hashed_path, std::string_view path_hash,
                                             const struct stat& st);
    // Records a file whose content was stored as `chunks`. A chunk size that
    // contradicts the chunk index is ProgrammingError.
    void memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct stat& st,
                       const std::vector<ChunkListEntry>& chunks);

    // Writes the map to the cache directory, dropping entries too old and
    // those whose file changed too recently to be trusted; returns the
    // file's integrity record. Only when loaded().
    std::string write();
    // Forgets the map (it is tied to the chunk index in memory).
    void discard();

    // The entry of a path hash with its chunks spelled out (tests, debugging).
    std::optional<FileCacheEntry> entry(std::string_view path_hash);
    // The newest ctime/mtime memorised or seen in the archive build.
    std::optional<int64_t> newest_time() const { return newest_cmtime_; }

private:
    // nothing when the file is missing or unusable (reason logged at debug)
    std::unique_ptr<FilesCacheMap> read_from_dir();
    std::unique_ptr<FilesCacheMap> build_from_archive();
    // Chunk index slots of a chunk list, recording sizes in the index; false
    // when a chunk is unknown or its size contradicts the index.
    bool compress_chunks(const std::vector<ChunkListEntry>& chunks, std::vector<uint32_t>& slots);
    std::vector<ChunkListEntry> decompress_chunks(const FilesCacheMap::Record& r);
    void raise_newest(int64_t t);

    Context ctx_;
    std::string mode_;
    bool disabled_ = false, rechunk_ = false;
    bool cmp_ctime_ = false, cmp_mtime_ = false, cmp_size_ = false, cmp_inode_ = false;
    std::optional<std::string> archive_name_;
    std::optional<int64_t> start_backup_;
    std::string name_;
    std::unique_ptr<FilesCacheMap> files_;
    std::optional<int64_t> newest_cmtime_;
    std::vector<uint32_t> slot_buf_;
};

}  // namespace vesk
