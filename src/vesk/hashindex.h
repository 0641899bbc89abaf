// The chunk index: every chunk id of the repository mapped to a small entry
// (flags and plaintext size), with a new-entry mark per entry, slot numbers
// that stay valid while the index is in memory, and a deterministic binary
// serialisation.
//
// And the chunk index pieces in the repository store ("cache/chunks." + the
// 16 hex digits of the XXH64 digest, seed 3, of the piece's bytes): copies of
// the index (ids only) that spare later runs a listing of every object. The
// piece functions reach the repository through ChunkIndexRepository, a small
// interface of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/constants.h"
#include "vesk/helpers/errors.h"
#include "veskhash/hashtable.h"

namespace vesk {

// A serialised index that cannot be read.
VESK_ERROR_CLASS(ChunkIndexFormatError, Error, "Invalid chunk index: {}", 2, false);

struct ChunkIndexEntry {
    uint32_t flags = 0;
    uint32_t size = 0;  // plaintext size; 0: not recorded

    // Packed as two little-endian 32-bit words.
    static constexpr size_t packed_size = 8;
    static void pack(const ChunkIndexEntry& e, uint8_t* out);
    static ChunkIndexEntry unpack(const uint8_t* in);
    bool operator==(const ChunkIndexEntry&) const = default;
};

class ChunkIndex {
public:
    static constexpr std::string_view API_VERSION = "1.2_01";
    static constexpr size_t KEY_SIZE = 32;

    static constexpr uint32_t F_NONE = 0;
    static constexpr uint32_t F_USED = 1u << 0;      // the object is (assumed) in use
    static constexpr uint32_t F_COMPRESS = 1u << 1;  // selected for recompression

    // A lookup of an id that is not in the index.
    struct KeyError : vesk::KeyError {
        using vesk::KeyError::KeyError;
    };

    explicit ChunkIndex(size_t capacity = 0);
    ChunkIndex(ChunkIndex&&) noexcept;
    ChunkIndex& operator=(ChunkIndex&&) noexcept;

    // Ids are 32 bytes; any other length raises ValueError.

    // Inserts or replaces the entry and marks it new.
    void set(std::string_view id, ChunkIndexEntry entry);
    // The entry; KeyError when the id is missing.
    ChunkIndexEntry at(std::string_view id) const;
    std::optional<ChunkIndexEntry> get(std::string_view id) const;
    bool contains(std::string_view id) const;
    // Removes the entry; KeyError when the id is missing.
    void remove(std::string_view id);
    // Removes the entry if present; whether it was.
    bool discard(std::string_view id);
    size_t size() const { return table_.size(); }
    bool empty() const { return size() == 0; }
    // A chunk just stored: inserts it (or replaces its size, keeping its
    // flags) and marks it new.
    void add(std::string_view id, uint32_t size);
    void clear();
    // Drops every new mark, keeping the entries.
    void clear_new();
    bool is_new(std::string_view id) const;
    size_t new_count() const { return new_count_; }

    // The entry's slot: valid while the index is in memory and the entry is
    // not removed. KeyError when missing.
    uint32_t k_to_idx(std::string_view id) const;
    // The id at a slot (a view valid while the entry stays); std::out_of_range
    // for a slot that holds no entry.
    std::string_view idx_to_k(uint32_t slot) const;
    ChunkIndexEntry entry_at(uint32_t slot) const;

    // Whether the id is known, recording a size on the way: an entry without
    // a size takes the given one. When the entry already has a different size,
    // the cached entry cannot be trusted (an id determines its content): it
    // is discarded in favour of the given size, marked new, and the chunk is
    // reported as unknown so the caller stores it again.
    bool seen_chunk(std::string_view id, std::optional<uint32_t> size = std::nullopt);

    // Lazy iteration over (id, entry), in slot order. Entries may be changed
    // and added while iterating; a removed entry is skipped.
    class Items {
    public:
        std::optional<std::pair<std::string_view, ChunkIndexEntry>> next();

    private:
        friend class ChunkIndex;
        Items(const ChunkIndex* index, bool only_new) : index_(index), only_new_(only_new) {}
        const ChunkIndex* index_;
        bool only_new_;
        uint32_t slot_ = 0;
    };
    Items iteritems(bool only_new = false) const { return Items(this, only_new); }
    std::vector<std::pair<std::string, ChunkIndexEntry>> items() const;

    // Statistics for the log: "count", "new", "buckets", "load_factor",
    // "memory".
    std::map<std::string, double> stats() const;
    size_t memory_usage() const;

    // The serialisation of the whole index (ids and entries, sorted by id;
    // new marks are not part of it).
    void write(const HashTable::Sink& sink) const;
    std::string write() const;
    // The serialisation of an index holding only the ids (all of them, or the
    // new ones), every entry with flags F_NONE and size 0.
    std::string write_ids(bool only_new) const;
    // An index read from a serialisation (no entry marked new);
    // ChunkIndexFormatError when the bytes are not one.
    static ChunkIndex read(std::span<const uint8_t> data);
    static ChunkIndex read(std::string_view data);
    // Checks a serialisation without reading it; ChunkIndexFormatError.
    static void validate(std::span<const uint8_t> data);
    // Stores every id of a validated serialisation with flags F_NONE and size
    // 0 (each marked new); the values it carries are ignored.
    void merge_ids(std::span<const uint8_t> data);

private:
    void mark_new(uint32_t slot);
    void unmark_new(uint32_t slot);
    bool new_bit(uint32_t slot) const;

    HashTableNT<ChunkIndexEntry> table_;
    std::vector<uint64_t> new_;
    size_t new_count_ = 0;
};

// ---------------------------------------------------------------- pieces in the repository

// What the piece functions need from a repository: the store's "cache/"
// namespace, the object listing, and the confirmation of asynchronous stores.
class ChunkIndexRepository {
public:
    virtual ~ChunkIndexRepository() = default;
    // The names in the store namespace `ns` ("cache"), without the namespace.
    virtual std::vector<std::string> store_list(std::string_view ns) = 0;
    // The value of a store name ("cache/chunks.0123..."), or nothing when it
    // is missing.
    virtual std::optional<std::string> store_load(std::string_view name) = 0;
    virtual void store_store(std::string_view name, std::string_view value) = 0;
    // Deletes a store name; false when it was already gone.
    virtual bool store_delete(std::string_view name) = 0;
    // Returns once every object stored so far, asynchronous stores included,
    // is confirmed by the repository; throws when one failed. A piece is
    // written only after this returned, so it never lists an object whose
    // store was not confirmed.
    virtual void wait_stored() = 0;
    // One page of the repository's object ids, ascending: at most `limit`
    // ids after `marker` (from the start without one).
    virtual std::vector<std::string> list_ids(size_t limit, const std::optional<std::string>& marker) = 0;
    // Whether the listing includes the manifest's id (the older repository
    // format keeps the manifest among the objects).
    virtual bool lists_manifest_id() const { return false; }
};

// Ids per listing page.
inline constexpr size_t CHUNKINDEX_LIST_LIMIT = 100000;

// The hex digest that names a piece with these bytes.
std::string chunkindex_digest(std::string_view data);

// The sorted digests of the pieces present.
std::vector<std::string> list_chunkindex_hashes(ChunkIndexRepository& repo);

// Deletes every piece present (one that vanished meanwhile is ignored).
void delete_chunkindex_cache(ChunkIndexRepository& repo);

struct PieceWriteOptions {
    bool incremental = true;  // only the entries marked new
    bool clear = false;       // empty the index after serialising it
    bool force_write = false;  // store even when a piece of these bytes exists
    bool delete_other = false;  // then delete every other piece
    std::optional<std::vector<std::string>> delete_these;  // else delete these digests (not the new one)
};

// Stores the ids of `chunks` as one piece and returns its digest. Waits for
// every outstanding store first (ChunkIndexRepository::wait_stored). When a
// piece of the same bytes exists and writing is not forced, nothing is stored
// or deleted and the new marks stay; otherwise the new marks are dropped once
// the piece is stored.
std::string write_chunkindex_to_repo_cache(ChunkIndexRepository& repo, ChunkIndex& chunks,
                                           const PieceWriteOptions& options = {});

// The index of one piece (no entry marked new), or nothing when the piece is
// missing, its bytes do not match its name, or they are not an index.
std::optional<ChunkIndex> read_chunkindex_from_repo_cache(ChunkIndexRepository& repo, std::string_view hash);

// The chunk index of the repository: the union of the valid pieces (invalid
// pieces are deleted; with more than one valid piece and cache_immediately,
// they are consolidated into one), or, when no piece is valid (or with
// disable_caches), every listed object with flags F_USED, stored at once as
// the only piece with cache_immediately.
ChunkIndex build_chunkindex_from_repo(ChunkIndexRepository& repo, bool disable_caches = false,
                                      bool cache_immediately = false);

}  // namespace vesk
