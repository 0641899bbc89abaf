/*
 * Gives each accepted item of an archive's item stream an inode number and finds the item again
 * from that number alone. On the way in, next() pulls chunks from the repository sequence, records
 * each chunk's id with write_slot, feeds the bytes to an unpacker and calls write_entry for the
 * items that pass the filter. On the way out, get() turns the number into an offset in the meta
 * array and decodes the item either from its chunk, through chunk_data, or from the spool file,
 * through read_spooled. Both directions share the meta array, its write offset and the spool size.
 */
#include "vesk/item_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"

namespace vesk {

namespace {

constexpr size_t ITEMCACHE_SLOT_SIZE = 32;
// One kind byte plus eight payload bytes: two u32 values for an in-chunk entry, or one u64 for a
// spooled one.
constexpr size_t ITEMCACHE_ENTRY_SIZE = 9;
constexpr uint8_t ITEMCACHE_IN_CHUNK = 'I';
constexpr uint8_t ITEMCACHE_SPOOLED = 'S';
constexpr const char* ITEMCACHE_INVALID_INODE = "ItemCache.get() called with an invalid inode number";

// The stream reader and read_spooled use the same limit, so an item that was accepted from the
// stream also fits when it is read back.
msgpack::UnpackOptions itemcache_unpack_options() {
    msgpack::UnpackOptions o;
    o.max_buffer_size = ItemCache::MAX_ITEM_SIZE;
    return o;
}

[[noreturn]] void itemcache_malformed(const std::string& detail) {
    throw IntegrityError("Malformed item in the archive's item stream: " + detail);
}

Item itemcache_decode(std::string_view raw) {
    try {
        return Item::unpack(raw);
    } catch (const msgpack::UnpackException& e) {
        itemcache_malformed(e.detail());
    }
}

void itemcache_put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t itemcache_get_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// ---------------------------------------------------------------- reading a stream

struct ItemCache::ArchiveItems::State {
    ItemCache* cache = nullptr;
    std::unique_ptr<CachedObjectSeq> seq;
    Filter filter;
    // Carries the bytes of an unfinished item over from one chunk to the next, which is how
    // spanning items come out whole.
    msgpack::Unpacker unpacker{itemcache_unpack_options()};
    // Stream offsets: where the next item begins, and where the current
    // chunk begins; the current chunk's length and its slot.
    uint64_t stream_pos = 0, chunk_begin = 0, chunk_len = 0;
    size_t slot = 0;
    // have_chunk keeps next() from asking the unpacker before the first feed. done is set at the
    // end and on the failures next() detects itself, so a further call returns nothing instead of
    // resuming in a broken stream.
    bool have_chunk = false, done = false;
};

ItemCache::ArchiveItems::ArchiveItems(std::unique_ptr<State> state) : state_(std::move(state)) {}
ItemCache::ArchiveItems::ArchiveItems(ArchiveItems&&) noexcept = default;
ItemCache::ArchiveItems::~ArchiveItems() = default;

std::optional<ItemCache::Entry> ItemCache::ArchiveItems::next() {
    State& s = *state_;
    while (!s.done) {
        if (s.have_chunk) {
            std::optional<std::string_view> raw;
            try {
                raw = s.unpacker.next_raw();
            } catch (const msgpack::UnpackException& e) {
                s.done = true;
                itemcache_malformed(e.detail());
            }
            if (raw) {
                // The position moves on before the filter is asked, because rejected items occupy
                // stream bytes too. Example with chunks of 100 and 60 bytes: an item of 30 bytes
                // at position 90 completes while chunk_begin is 100, so it is spanning; the next
                // one begins at 120 and gets the in-chunk offset 20.
                const uint64_t begin = s.stream_pos;
                s.stream_pos += raw->size();
                Item item;
                try {
                    item = itemcache_decode(*raw);
                } catch (...) {
                    s.done = true;
                    throw;
                }
                if (s.filter && !s.filter(item)) continue;
                // Items that began in an earlier chunk are kept whole in the
                // spool; the others are found again in their chunk.
                const bool spanning = begin < s.chunk_begin;
                const uint64_t inode = s.cache->write_entry(*raw, spanning, spanning ? 0 : begin - s.chunk_begin, s.slot);
                return Entry{inode, std::move(item)};
            }
        }
        std::optional<CachedObject> obj = s.seq->next();
        if (!obj) {
            s.done = true;
            // Bytes left in the unpacker once the chunks run out belong to an item whose end never
            // came.
            if (s.unpacker.buffered() > 0) itemcache_malformed("the stream ends inside an item");
            return std::nullopt;
        }
        if (!obj->value) {
            s.done = true;
            throw InternalError("ItemCache: an item-stream chunk came back without data");
        }
        const std::string& data = obj->value->data;
        // An in-chunk entry stores its offset as a u32, so a longer chunk could hold items that no
        // entry can address.
        if (data.size() > std::numeric_limits<uint32_t>::max()) {
            s.done = true;
            itemcache_malformed("an item-stream chunk of more than 4 GiB");
        }
        // Adds the length of the previous chunk, so this must run before chunk_len is overwritten.
        // For the first chunk it adds 0.
        s.chunk_begin += s.chunk_len;
        s.chunk_len = data.size();
        // The slot has to exist before any item of this chunk is written, since entries store
        // their distance back to it.
        s.slot = s.cache->write_slot(obj->id);
        try {
            s.unpacker.feed(data);
        } catch (const msgpack::BufferFull&) {
            s.done = true;
            itemcache_malformed("an item larger than " + std::to_string(MAX_ITEM_SIZE) + " bytes");
        }
        s.have_chunk = true;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- the cache

ItemCache::ItemCache(RepositoryNoCache& decrypted_repository) : repo_(decrypted_repository) {
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec || tmp.empty()) tmp = "/tmp";
    auto [fd, name] = mkstemp_mode("", "vesk-tmp", tmp, 0600);
    fd_ = fd;
    // Gone from the directory at once: the spool disappears with the process,
    // however it ends.
    if (::unlink(name.c_str()) != 0) {
        // errno is saved first because close may change it. The descriptor is closed by hand here,
        // as a constructor that throws does not get its destructor run.
        const int err = errno;
        ::close(fd_);
        throw_os_error(err, name);
    }
}

ItemCache::~ItemCache() {
    if (meta_) ::munmap(meta_, meta_len_);
    if (fd_ >= 0) ::close(fd_);
}

ItemCache::ArchiveItems ItemCache::iter_archive_items(std::vector<ChunkId> archive_item_ids, Filter filter) {
    auto state = std::make_unique<ArchiveItems::State>();
    state->cache = this;
    state->filter = std::move(filter);
    state->seq = repo_.get_many(std::move(archive_item_ids));
    return ArchiveItems(std::move(state));
}

void ItemCache::grow_meta() {
    // A mapping that grows in place or moves by remapping its pages: growing
    // never copies the array.
    const size_t new_len = meta_len_ + GROW_META_BY;
    // The first call has nothing to remap and creates the mapping. Later calls may move it, so a
    // pointer into meta_ does not survive a growth; only offsets do. If either call fails, the
    // members are unchanged and still describe the old mapping.
    void* p = meta_ ? ::mremap(meta_, meta_len_, new_len, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, new_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw_os_error(errno, "item cache meta array");
    meta_ = static_cast<uint8_t*>(p);
    meta_len_ = new_len;
}

void ItemCache::ensure_free(size_t n) {
    // One growth step is enough because the callers ask for 32 or 9 bytes. An exact fit also
    // grows: at offset 2097120 of 2097152, a 32-byte slot triggers the next step.
    if (write_offset_ + n >= meta_len_) grow_meta();
}

size_t ItemCache::write_slot(const ChunkId& id) {
    ensure_free(ITEMCACHE_SLOT_SIZE);
    const size_t slot = write_offset_;
    std::memcpy(meta_ + slot, id.data(), ITEMCACHE_SLOT_SIZE);
    write_offset_ += ITEMCACHE_SLOT_SIZE;
    return slot;
}

uint64_t ItemCache::write_entry(std::string_view raw, bool spanning, uint64_t in_chunk_offset, size_t slot) {
    // Must come before the entry pointer is taken, because growing can move the array.
    ensure_free(ITEMCACHE_ENTRY_SIZE);
    const size_t offset = write_offset_;
    uint8_t* e = meta_ + offset;
    if (spanning) {
        // spool_size_ advances only after the whole record is written. If a write fails midway,
        // the next spooled item starts at the same place and overwrites the fragment.
        const uint64_t at = spool_size_;
        size_t done = 0;
        while (done < raw.size()) {
            // pwrite may accept fewer bytes than asked, so the loop goes on from what has been
            // written.
            const ssize_t n = ::pwrite(fd_, raw.data() + done, raw.size() - done, static_cast<off_t>(at + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno, "item cache spool file");
            }
            done += static_cast<size_t>(n);
        }
        spool_size_ += raw.size();
        e[0] = ITEMCACHE_SPOOLED;
        itemcache_put_le64(e + 1, at);
        ++direct_items;
    } else {
        // With a slot at offset 0, the first entry is at 32 and stores 32, and the second is at 41
        // and stores 41.
        const uint64_t back = offset - slot;
        if (back > std::numeric_limits<uint32_t>::max() || in_chunk_offset > std::numeric_limits<uint32_t>::max())
            itemcache_malformed("too many items in one item-stream chunk");
        const uint32_t back32 = static_cast<uint32_t>(back), off32 = static_cast<uint32_t>(in_chunk_offset);
        e[0] = ITEMCACHE_IN_CHUNK;
        std::memcpy(e + 1, &back32, 4);
        std::memcpy(e + 5, &off32, 4);
        ++indirect_items;
    }
    // Advanced last, so an exception above leaves no entry behind and the next record reuses the
    // space.
    write_offset_ += ITEMCACHE_ENTRY_SIZE;
    return INODE_BASE + offset;
}

// Returns shared ownership, so the caller's data stays valid even if the LRU cache drops the chunk
// meanwhile.
std::shared_ptr<const std::string> ItemCache::chunk_data(const ChunkId& id) {
    const std::string key(id_bytes(id));
    if (auto* hit = chunks_.find(key)) return *hit;
    std::optional<CachedValue> v = repo_.get(id);
    if (!v) throw InternalError("ItemCache: an item-stream chunk came back without data");
    auto data = std::make_shared<const std::string>(std::move(v->data));
    chunks_.set(key, data);
    return data;
}

// The entry holds no length, so the unpacker decides where the item ends. A 1500-byte item needs
// at least two reads of up to 1024 bytes; whatever was read beyond its end belongs to later
// records and is dropped with the local unpacker.
Item ItemCache::read_spooled(uint64_t file_offset) {
    msgpack::Unpacker unpacker(itemcache_unpack_options());
    char buf[SPOOL_READ_STEP];
    uint64_t pos = file_offset;
    while (true) {
        if (pos >= spool_size_) throw InternalError("ItemCache: a spooled item runs past the end of the spool file");
        const size_t want = static_cast<size_t>(std::min<uint64_t>(SPOOL_READ_STEP, spool_size_ - pos));
        const ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "item cache spool file");
        }
        if (n == 0) throw InternalError("ItemCache: a spooled item runs past the end of the spool file");
        pos += static_cast<uint64_t>(n);
        try {
            unpacker.feed(std::string_view(buf, static_cast<size_t>(n)));
            if (auto raw = unpacker.next_raw()) return Item::unpack(*raw);
        } catch (const msgpack::UnpackException& e) {
            throw IntegrityError("ItemCache: a spooled item does not decode: " + e.detail());
        } catch (const msgpack::BufferFull&) {
            throw IntegrityError("ItemCache: a spooled item does not decode: too large");
        }
    }
}

Item ItemCache::get(uint64_t inode) {
    if (inode < INODE_BASE) throw ProgrammingError(ITEMCACHE_INVALID_INODE);
    const uint64_t offset = inode - INODE_BASE;
    // The sum cannot wrap: INODE_BASE has already been subtracted, which leaves far more than 9
    // below the u64 maximum.
    if (offset + ITEMCACHE_ENTRY_SIZE > write_offset_) throw ProgrammingError(ITEMCACHE_INVALID_INODE);
    const uint8_t* e = meta_ + offset;
    if (e[0] == ITEMCACHE_IN_CHUNK) {
        uint32_t back = 0, in_chunk = 0;
        std::memcpy(&back, e + 1, 4);
        std::memcpy(&in_chunk, e + 5, 4);
        // The slot lies wholly before its entry, so the distance is at least 32, and it cannot
        // reach back past the start of the array.
        if (back < ITEMCACHE_SLOT_SIZE || back > offset) throw ProgrammingError(ITEMCACHE_INVALID_INODE);
        ChunkId id;
        std::memcpy(id.data(), meta_ + (offset - back), id.size());
        std::shared_ptr<const std::string> data = chunk_data(id);
        if (in_chunk >= data->size()) throw ProgrammingError(ITEMCACHE_INVALID_INODE);
        try {
            // The reader starts at the item's first byte and takes one item; the rest of the chunk
            // is not looked at.
            msgpack::Reader r(std::string_view(*data).substr(in_chunk), MAX_ITEM_SIZE);
            return Item::read(r);
        } catch (const msgpack::UnpackException& ex) {
            throw IntegrityError("ItemCache: an item does not decode from its chunk: " + ex.detail());
        }
    }
    if (e[0] == ITEMCACHE_SPOOLED) return read_spooled(itemcache_get_le64(e + 1));
    throw InternalError("ItemCache.get(): an entry of unknown kind " + std::to_string(e[0]));
}

}  // namespace vesk
