// Item records by inode number, for the mounted file system: while an
// archive's item stream is read once, every accepted item gets an inode
// number that says where its bytes can be found again, so a mount of many
// archives answers by inode without keeping their records in memory.
//
//   ItemCache cache(decrypted);                    // over cache_if_remote(..., decrypted_cache)
//   auto items = cache.iter_archive_items(archive.metadata().items ids, filter);
//   while (auto e = items.next()) tree.add(e->inode, e->item);
//   Item again = cache.get(inode);                 // decoded anew from its chunk
//
// Layout. The meta array is a sequence of records written back to back, with
// no header and no count:
// - a chunk-id slot of 32 bytes (the item-stream chunk's id) for every chunk
//   read, before anything derived from it, also for a chunk in which no item
//   ends;
// - one 9-byte entry per accepted item; its inode number is INODE_BASE plus
//   the entry's offset in the array:
//   "I" + back distance to its chunk's slot (u32, host order) + offset of the
//   item in that chunk's plaintext (u32, host order), for an item that lies
//   inside one chunk;
//   "S" + offset of its bytes in the spool file (u64, little-endian), for an
//   item whose bytes span chunks.
// The first item of an empty cache thus has the inode 1000032; rejected items
// take no entry; a later archive's records follow an earlier one's. The
// spool file (in the temporary directory, removed from it at once, mode 0600)
// holds the exact bytes of spanning items, appended, never rewritten. Both
// are read only by this process and live as long as the cache.
//
// Memory: 9 bytes per item and 32 per chunk in one anonymous mapping that
// grows by GROW_META_BY bytes with mremap (no copy as it grows; offsets stay
// valid because they are offsets), plus at most CHUNK_CACHE decoded chunks.
//
// Untrusted input: the item stream is bounded (MAX_ITEM_SIZE per item) and
// validated; a malformed or truncated stream ends the read with
// IntegrityError, after the entries of the items before the fault. Not
// thread-safe: one mount serves its requests from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/item.h"
#include "vesk/repository_cache.h"

namespace vesk {

class ItemCache {
public:
    static constexpr uint64_t INODE_BASE = 1000000;
    static constexpr size_t GROW_META_BY = 2097152;
    static constexpr size_t CHUNK_CACHE = 10;
    // Bytes of one item's encoding beyond which the stream counts as broken.
    static constexpr size_t MAX_ITEM_SIZE = 256 * 1024 * 1024;
    // The step in which a spooled item is read back.
    static constexpr size_t SPOOL_READ_STEP = 1024;

    using Filter = std::function<bool(const Item&)>;

    struct Entry {
        uint64_t inode = 0;
        Item item;
    };

    // The items of one archive, in stream order. Meant to be run to its end;
    // the archive's entries are final then. It refers to its cache, which
    // must outlive it.
    class ArchiveItems {
    public:
        ArchiveItems(ArchiveItems&&) noexcept;
        ~ArchiveItems();
        // The next accepted item with its inode; nothing at the end.
        // IntegrityError for a malformed or truncated stream.
        std::optional<Entry> next();

    private:
        friend class ItemCache;
        struct State;
        explicit ArchiveItems(std::unique_ptr<State> state);
        std::unique_ptr<State> state_;
    };

    // The spool file is made now (OSError when it cannot be).
    explicit ItemCache(RepositoryNoCache& decrypted_repository);
    ~ItemCache();
    ItemCache(const ItemCache&) = delete;
    ItemCache& operator=(const ItemCache&) = delete;

    // The chunks are fetched with one (pipelined) get_many; the filter (none:
    // every item) decides which items get an entry.
    ArchiveItems iter_archive_items(std::vector<ChunkId> archive_item_ids, Filter filter = {});

    // The record of an inode this cache gave out. Below INODE_BASE, or not an
    // entry written: ProgrammingError "ItemCache.get() called with an invalid
    // inode number"; an entry of an unknown kind: InternalError; a stored
    // record that no longer decodes: IntegrityError.
    Item get(uint64_t inode);

    // Spooled and in-chunk entries.
    uint64_t direct_items = 0, indirect_items = 0;
    // The meta array's length (a multiple of GROW_META_BY) and used bytes.
    size_t meta_size() const { return meta_len_; }
    size_t write_offset() const { return write_offset_; }
    // Bytes in the spool file.
    uint64_t spool_size() const { return spool_size_; }

private:
    void grow_meta();
    void ensure_free(size_t n);
    // The slot's offset.
    size_t write_slot(const ChunkId& id);
    // The entry of one accepted item; `slot` is the offset of its chunk's slot.
    uint64_t write_entry(std::string_view raw, bool spanning, uint64_t in_chunk_offset, size_t slot);
    std::shared_ptr<const std::string> chunk_data(const ChunkId& id);
    Item read_spooled(uint64_t file_offset);

    RepositoryNoCache& repo_;
    uint8_t* meta_ = nullptr;
    size_t meta_len_ = 0;
    size_t write_offset_ = 0;
    int fd_ = -1;
    uint64_t spool_size_ = 0;
    // Keyed by the id bytes.
    LRUCache<std::string, std::shared_ptr<const std::string>> chunks_{CHUNK_CACHE};
};

}  // namespace vesk
