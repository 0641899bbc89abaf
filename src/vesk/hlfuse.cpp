/*
 * Serves the contents of archives as a read-only filesystem. mount() fixes the settings and builds
 * the root; an archive's item stream is read when a lookup first reaches its directory, except in
 * versions mode, where the archives are merged into one tree at once. Items become tree nodes plus
 * packed records held by inode number, and an operation resolves its path or handle to a node,
 * then unpacks that node's record. File data is read through a handle from open(), with chunk and
 * position caches beside it. Scratch buffers and caches are shared without a lock, so operations
 * must run one at a time.
 */
#include "vesk/hlfuse.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "vesk/archive_extract.h"
#include "vesk/constants.h"
#include "vesk/crypto/low_level.h"
#include "vesk/fuse_operations.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/signals.h"
#include "vesk/item_cache.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"
#include "vesk/workerpool.h"

namespace vesk::hlfuse {

namespace {

auto hlfuse_logger = create_logger("vesk.hlfuse");

// Records are appended to blocks of this size (larger ones get their own).
constexpr size_t HLFUSE_RECORD_BLOCK = 1 << 20;
// Directories up to this size are searched linearly; larger ones hashed.
constexpr size_t HLFUSE_LINEAR_CHILDREN = 16;

// Calls f for each element of an absolute or relative path, empty ones left
// out; stops when f returns false.
template <class F>
void hlfuse_walk(std::string_view path, F&& f) {
    // For "/a//b/" f sees "a" and "b". The final slash leaves pos equal to the size, which gives
    // one more empty element, and pos then passes the size and ends the loop.
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view seg = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (!seg.empty() && !f(seg)) return;
    }
}

// The operations answer with an errno instead of an exception: whatever the
// repository holds must not end the serving loop. Signals pass through so
// that it ends at once.
template <class F>
auto hlfuse_guarded(const char* op, std::string_view path, F&& f) -> decltype(f()) {
    // The handlers for the two signal types must stay ahead of the catch-all, which would
    // otherwise turn a signal into -EIO and keep the loop running.
    try {
        return f();
    } catch (const SignalException&) {
        throw;
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (const std::bad_alloc&) {
        // The text is fixed here: fetching the exception's own text could need memory that has
        // just run out.
        hlfuse_logger.error("fuse: %s %s: out of memory", op, path);
        return -ENOMEM;
    } catch (...) {
        hlfuse_logger.error("fuse: %s %s failed: %s", op, path, exception_text(std::current_exception()));
        return -EIO;
    }
}

msgpack::UnpackOptions hlfuse_unpack_options() {
    msgpack::UnpackOptions o;
    // This limit is what makes feed() throw BufferFull, so one oversized item ends the read
    // instead of growing the buffer without bound.
    o.max_buffer_size = ItemCache::MAX_ITEM_SIZE;
    return o;
}

[[noreturn]] void hlfuse_malformed(const std::string& archive, const std::string& detail) {
    throw IntegrityError("Archive " + archive + ": malformed item in the item stream: " + detail);
}

// The items of one archive's item stream, those the filter accepts: the
// stream chunks come from one pipelined fetch, whatever object type they
// carry, and feed one bounded streaming unpacker.
class HlfuseItemReader {
public:
    HlfuseItemReader(FetchedChunks chunks, ItemCache::Filter filter, std::string archive)
        : chunks_(std::move(chunks)), filter_(std::move(filter)), archive_(std::move(archive)) {}

    // Hands out the next accepted item, or nullopt at a clean end of the stream. Items do not line
    // up with chunks: one chunk may hold many items and one item may span several chunks. So the
    // unpacker is drained first, and another chunk is fed when it has no complete item left.
    std::optional<Item> next() {
        while (true) {
            std::optional<std::string_view> raw;
            try {
                raw = unpacker_.next_raw();
            } catch (const msgpack::UnpackException& e) {
                hlfuse_malformed(archive_, e.detail());
            }
            if (raw) {
                Item item;
                try {
                    item = Item::unpack(*raw);
                } catch (const msgpack::UnpackException& e) {
                    hlfuse_malformed(archive_, e.detail());
                }
                // A rejected item goes back to the unpacker, not to the fetch, since the current
                // chunk may hold more items.
                if (filter_ && !filter_(item)) continue;
                return item;
            }
            std::optional<FetchedChunk> c = chunks_.next();
            if (!c) {
                // Bytes left over after the last chunk are the start of an item whose rest does
                // not exist, so the end is reported as damage, not as a normal end.
                if (unpacker_.buffered() > 0) hlfuse_malformed(archive_, "the stream ends inside an item");
                return std::nullopt;
            }
            // A gap in the item stream cannot be skipped: the following bytes would be unpacked
            // from the middle of an item.
            if (c->missing)
                throw IntegrityError("Archive " + archive_ + ": item-stream chunk " + id_hex(c->id) + " is missing");
            try {
                unpacker_.feed(c->data);
            } catch (const msgpack::BufferFull&) {
                hlfuse_malformed(archive_, "an item larger than " + std::to_string(ItemCache::MAX_ITEM_SIZE) + " bytes");
            }
        }
    }

private:
    FetchedChunks chunks_;
    ItemCache::Filter filter_;
    std::string archive_;
    msgpack::Unpacker unpacker_{hlfuse_unpack_options()};
};

size_t hlfuse_cache_entries() {
    if (const char* env = std::getenv("VESK_MOUNT_DATA_CACHE_ENTRIES"); env && *env) {
        char* end = nullptr;
        // strtoll reports overflow through errno but does not clear it on success, so a stale
        // value would reject a good number.
        errno = 0;
        const long long v = std::strtoll(env, &end, 10);
        // "8" is accepted; "8x" stops before the end, "0" is not positive and an overflowing
        // number sets errno, so these three fall through to the warning.
        if (errno == 0 && end && *end == '\0' && v > 0) return static_cast<size_t>(v);
        hlfuse_logger.warning("VESK_MOUNT_DATA_CACHE_ENTRIES=%s is not a positive integer; using the default", env);
    }
    // The maximum keeps the cache at one entry or more even if no CPU is reported.
    return std::max<size_t>(1, usable_cpu_count());
}

}  // namespace

// ---------------------------------------------------------------- the C table

// The path-based table of vesk/fuse_impl.h over the operations: positive
// errnos instead of negative ones, and no exception into the binding.
struct HlfuseCTable {
    // The cast relies on ctx being the FuseBackend pointer that table() stored.
    static FuseBackend& of(void* ctx) { return *static_cast<FuseBackend*>(ctx); }

    // f answers 0 (or a count) or a negative errno. The operations let only
    // signal exceptions through: they end the loop as their signal would.
    template <class F>
    static int call(const char* op, const char* path, F&& f) noexcept {
        try {
            // An answer of -ENOENT becomes ENOENT, and 0 or a count becomes 0. A caller that needs
            // the count must therefore store it itself inside f, as read() does.
            const int64_t r = f();
            return r < 0 ? static_cast<int>(-r) : 0;
        } catch (...) {
            // This is asked first, so that a signal ends the loop with EINTR and is not logged as
            // a failed operation.
            if (stop_serving_for_signal()) return EINTR;
            try {
                hlfuse_logger.error("fuse: %s %s failed: %s", op, path ? path : "",
                                    exception_text(std::current_exception()));
            } catch (...) {
                // The operation's answer to the kernel stands even if its failure cannot be logged.
            }
            return EIO;
        }
    }

    static vesk_fuse_attr attr(const Stat& st) {
        vesk_fuse_attr a{};
        a.ino = st.ino;
        a.mode = st.mode;
        // The 64-bit count is capped before narrowing; a plain cast would let 2^32 links show as
        // 0.
        a.nlink = static_cast<uint32_t>(std::min<uint64_t>(st.nlink, std::numeric_limits<uint32_t>::max()));
        a.uid = static_cast<uint32_t>(st.uid);
        a.gid = static_cast<uint32_t>(st.gid);
        a.rdev = st.rdev;
        // A negative value would turn into a huge unsigned size, so it is raised to 0.
        a.size = static_cast<uint64_t>(std::max<int64_t>(0, st.size));
        a.blocks = static_cast<uint64_t>(std::max<int64_t>(0, st.blocks));
        a.atime_ns = st.atime_ns;
        a.mtime_ns = st.mtime_ns;
        a.ctime_ns = st.ctime_ns;
        return a;
    }

    // The size negotiation of listxattr and getxattr.
    static int64_t copy_out(const std::string& v, char* buf, size_t size, size_t* needed) {
        *needed = v.size();
        // A size of 0 is a query: the caller learns the length from needed and asks again with a
        // buffer. That is why needed is set before either early return, also for -ERANGE.
        if (size == 0) return 0;
        if (size < v.size()) return -ERANGE;
        std::memcpy(buf, v.data(), v.size());
        return 0;
    }

    static int getattr(void* ctx, const char* path, int has_fh, uint64_t fh, vesk_fuse_attr* out) {
        return call("getattr", path, [&]() -> int64_t {
            Stat st;
            const int rc = of(ctx).getattr(path, st, has_fh ? std::optional<uint64_t>(fh) : std::nullopt);
            // The attributes are written on success only; after an error out is left as the caller
            // had it.
            if (rc == 0) *out = attr(st);
            return rc;
        });
    }
    static int readdir(void* ctx, const char* path, vesk_fuse_dirfill fill, void* sink) {
        return call("readdir", path, [&]() -> int64_t {
            return of(ctx).readdir(path, [&](std::string_view name, const Stat& st, int64_t offset) {
                const vesk_fuse_attr a = attr(st);
                // The two conventions are opposite: the C callback answers 0 to go on, while the
                // operation's filler answers true to go on.
                return fill(sink, name.data(), name.size(), &a, offset) == 0;
            });
        });
    }
    static int open(void* ctx, const char* path, int flags, uint64_t* fh) {
        return call("open", path, [&]() -> int64_t { return of(ctx).open(path, flags, *fh); });
    }
    static int release(void* ctx, const char* path, uint64_t fh) {
        // The path may be null here, and a string_view must not be built from a null pointer. The
        // handle alone identifies the file.
        return call("release", path, [&]() -> int64_t { return of(ctx).release(path ? path : "", fh); });
    }
    static int create(void* ctx, const char* path, uint32_t mode, uint64_t* fh) {
        return call("create", path, [&]() -> int64_t { return of(ctx).create(path, static_cast<mode_t>(mode), *fh); });
    }
    static int read(void* ctx, const char* path, uint64_t fh, int64_t offset, size_t size, char* buf, size_t* got) {
        return call("read", path, [&]() -> int64_t {
            const int64_t n = of(ctx).read(path ? path : "", std::span<char>(buf, size), offset, fh);
            // The byte count travels through got, because call() reduces a non-negative answer to
            // 0.
            if (n >= 0) *got = static_cast<size_t>(n);
            return n;
        });
    }
    static int readlink(void* ctx, const char* path, const char** target, size_t* len) {
        return call("readlink", path, [&]() -> int64_t {
            FuseBackend& fs = of(ctx);
            // The text is kept in the backend because the caller receives a pointer to it after
            // this function has returned. The pointer is good until the next readlink on the same
            // backend overwrites the buffer.
            const int rc = fs.readlink(path, fs.c_link_);
            *target = fs.c_link_.data();
            *len = fs.c_link_.size();
            return rc;
        });
    }
    static int listxattr(void* ctx, const char* path, char* buf, size_t size, size_t* needed) {
        return call("listxattr", path, [&]() -> int64_t {
            std::string names;
            const int rc = of(ctx).listxattr(path, names);
            return rc ? rc : copy_out(names, buf, size, needed);
        });
    }
    static int getxattr(void* ctx, const char* path, const char* name, char* buf, size_t size, size_t* needed) {
        return call("getxattr", path, [&]() -> int64_t {
            std::string value;
            const int rc = of(ctx).getxattr(path, name, value);
            return rc ? rc : copy_out(value, buf, size, needed);
        });
    }
    static int statfs(void* ctx, const char* path, struct statvfs* out) {
        return call("statfs", path, [&]() -> int64_t {
            StatFs st;
            const int rc = of(ctx).statfs(path ? path : "/", st);
            // The platform's struct has more fields than are set below, so clearing it keeps stray
            // bytes from reaching the caller.
            std::memset(out, 0, sizeof *out);
            out->f_bsize = st.bsize;
            out->f_frsize = st.frsize;
            out->f_blocks = st.blocks;
            out->f_bfree = st.bfree;
            out->f_bavail = st.bavail;
            out->f_files = st.files;
            out->f_ffree = st.ffree;
            out->f_favail = st.favail;
            out->f_namemax = st.namemax;
            return rc;
        });
    }

    static vesk_fuse_path_ops table(FuseBackend* fs) {
        // Value initialisation leaves entries that are not assigned below null.
        vesk_fuse_path_ops t{};
        t.ctx = fs;
        t.getattr = getattr;
        t.readdir = readdir;
        t.open = open;
        t.release = release;
        t.create = create;
        t.read = read;
        t.readlink = readlink;
        t.listxattr = listxattr;
        t.getxattr = getxattr;
        t.statfs = statfs;
        return t;
    }
};

// Splits nanoseconds so that the second part lies in 0 to 999999999, also before the epoch. C++
// division rounds towards zero: -1 gives sec 0 and rem -1, which is corrected to sec -1 and rem
// 999999999.
TimeSpec to_timespec(int64_t ns) {
    int64_t sec = ns / 1000000000, rem = ns % 1000000000;
    if (rem < 0) {
        rem += 1000000000;
        --sec;
    }
    return {sec, rem};
}

// ---------------------------------------------------------------- DirEntry

class DirEntry::Children {
public:
    // A slot refers to its name by offset, not by pointer, because names may move when it grows.
    // The node is not owned here; nodes_ holds it.
    struct Slot {
        uint32_t offset, length;
        DirEntry* node;
    };
    std::string names;
    std::vector<Slot> slots;

    // The view points into names, so it is invalid after the next add() or shrink().
    std::string_view name(size_t i) const { return {names.data() + slots[i].offset, slots[i].length}; }

    std::optional<size_t> find(std::string_view name) const {
        // The index stays empty until the directory outgrows the linear limit, so its emptiness
        // tells which search applies.
        if (index_.empty()) {
            for (size_t i = 0; i < slots.size(); ++i)
                if (this->name(i) == name) return i;
            return std::nullopt;
        }
        // The index size is a power of two, so the mask replaces a modulo and lets the probe wrap
        // round to the start.
        const size_t mask = index_.size() - 1;
        for (size_t h = std::hash<std::string_view>{}(name) & mask;; h = (h + 1) & mask) {
            const uint32_t v = index_[h];
            // A free cell ends the probe. One is sure to come, since add() keeps at least half of
            // the index free, and entries are not removed, so no gap can hide a later name.
            if (v == 0) return std::nullopt;
            if (this->name(v - 1) == name) return v - 1;
        }
    }

    // The name must not be present.
    void add(std::string_view name, DirEntry* node) {
        // Offsets and positions are stored in 32 bits, and the index stores position + 1, hence
        // the margin on the slot count. The test precedes any change, so a refusal leaves the
        // directory intact.
        if (names.size() + name.size() > std::numeric_limits<uint32_t>::max() ||
            slots.size() >= std::numeric_limits<uint32_t>::max() - 1)
            throw RTError("a directory of the mount holds more names than it can index");
        slots.push_back({static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size()), node});
        names.append(name);
        if (slots.size() <= HLFUSE_LINEAR_CHILDREN) return;
        // The 17th name makes the first index: 34 is more than 0, so cap is 64. At the 33rd name
        // 66 exceeds 64 and cap becomes 128.
        if (slots.size() * 2 > index_.size()) {
            size_t cap = 64;
            while (cap < slots.size() * 2) cap *= 2;
            index_.assign(cap, 0);
            // Rebuilding enters every slot, the one just added included. It also brings in the
            // first names, which were not indexed while the search was linear.
            for (size_t i = 0; i < slots.size(); ++i) insert(i);
        } else {
            insert(slots.size() - 1);
        }
    }

    // Gives back what growing left unused, once a directory is complete.
    void shrink() {
        names.shrink_to_fit();
        slots.shrink_to_fit();
    }

private:
    // Enters an existing slot in the first free cell from its hash onwards. It compares no names,
    // so it relies on add() being given a new one.
    void insert(size_t pos) {
        const size_t mask = index_.size() - 1;
        size_t h = std::hash<std::string_view>{}(name(pos)) & mask;
        while (index_[h] != 0) h = (h + 1) & mask;
        index_[h] = static_cast<uint32_t>(pos + 1);
    }
    std::vector<uint32_t> index_;  // 0: free; else position + 1
};

DirEntry::DirEntry(uint64_t ino_, DirEntry* parent_) : ino(ino_), parent(parent_) {}
// Defined here because destroying the unique_ptr to Children needs the complete type, which is
// declared above in this source.
DirEntry::~DirEntry() = default;

// Adds a child or, if the name is taken, points the existing slot at the new node. The replaced
// node is not freed and its record is untouched; a caller that wants the record gone clears it
// beforehand.
void DirEntry::add_child(std::string_view name, DirEntry* child) {
    if (!children) children = std::make_unique<Children>();
    if (auto pos = children->find(name)) {
        children->slots[*pos].node = child;
        return;
    }
    children->add(name, child);
}

DirEntry* DirEntry::get_child(std::string_view name) const {
    if (!children) return nullptr;
    auto pos = children->find(name);
    return pos ? children->slots[*pos].node : nullptr;
}

size_t DirEntry::child_count() const { return children ? children->slots.size() : 0; }

// The name is a view into the directory's storage, so no child may be added to the directory while
// a range over it is in use.
std::pair<std::string_view, DirEntry*> DirEntry::ChildRange::iterator::operator*() const {
    return {c->name(i), c->slots[i].node};
}

// A node without a child table gives the position 0 as its end, which makes the range empty
// without touching the null pointer.
DirEntry::ChildRange::iterator DirEntry::ChildRange::end() const { return {c_, c_ ? c_->slots.size() : 0}; }

// ---------------------------------------------------------------- FuseBackend

size_t FuseBackend::ChunkIdHash::operator()(const ChunkId& id) const noexcept {
    // Ids are hashes already: their first bytes spread well.
    size_t h;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
}

// A cache size of 0 counts as not given and falls back to the environment or the CPU count. The
// capacity must be at least 1, because read_chunks() looks up a chunk directly after storing it.
FuseBackend::FuseBackend(ArchiveManifest& manifest, FuseBackendArgs args, RepositoryBase& repository,
                         std::optional<size_t> data_cache_entries)
    : manifest_(manifest), args_(std::move(args)), repository_(repository),
      data_cache_(std::max<size_t>(1, data_cache_entries.value_or(0) ? *data_cache_entries : hlfuse_cache_entries())) {
    // These defaults hold until mount() replaces them with those derived from the mount options.
    default_uid = static_cast<int64_t>(::getuid());
    default_gid = static_cast<int64_t>(::getgid());
    default_dir.mode = S_IFDIR | 0755;
    default_dir.mtime = current_clock().wall_ns();
    default_dir.uid = default_uid;
    default_dir.gid = default_gid;
    hlfuse_logger.debug("mount data cache capacity: %d chunks", data_cache_.capacity());
    // The table stores this object's address as its context, so the backend must stay where it is
    // for as long as the table is used.
    c_ops_ = HlfuseCTable::table(this);
}

FuseBackend::~FuseBackend() = default;

// ---- records

void FuseBackend::store_record(uint64_t ino, std::string_view packed) {
    // Numbers index the vector directly. Skipped ones get an empty slot, which get_inode() reports
    // as having no record.
    if (ino >= inodes_.size()) inodes_.resize(ino + 1);
    RecordSlot& slot = inodes_[ino];
    // record_bytes_ counts live bytes: the old length leaves here and the new one is added at the
    // end, so a rewritten record is not counted twice.
    record_bytes_ -= slot.length;
    if (packed.size() > slot.capacity) {
        // A record that grew (a link count past a size step) moves; the old
        // bytes stay unused, which only happens a few times per record.
        if (packed.size() > block_size_ - block_used_) {
            // With 100 bytes left in the block, a 300-byte record opens a new one and the 100
            // bytes stay unused. A 3 MiB record gets a block of just its size, so the record after
            // it opens another.
            block_size_ = std::max(HLFUSE_RECORD_BLOCK, packed.size());
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
            block_used_ = 0;
        }
        // New space comes from the last block only, so the block number is the last index.
        slot.block = static_cast<uint32_t>(blocks_.size() - 1);
        slot.offset = static_cast<uint32_t>(block_used_);
        slot.capacity = static_cast<uint32_t>(packed.size());
        block_used_ += packed.size();
    }
    std::memcpy(blocks_[slot.block].get() + slot.offset, packed.data(), packed.size());
    slot.length = static_cast<uint32_t>(packed.size());
    record_bytes_ += packed.size();
}

// Replaces the record of an inode, or drops it when item is null. Raising the generation makes
// read_record() discard the unpacked copies it holds for open handles.
void FuseBackend::set_inode(uint64_t ino, const Item* item) {
    ++generation_;
    if (!item) {
        if (ino < inodes_.size()) {
            record_bytes_ -= inodes_[ino].length;
            // Length 0 marks the record as absent. The capacity stays, so a later record for this
            // number can use the same bytes.
            inodes_[ino].length = 0;
        }
        return;
    }
    packer_.clear();
    // The tree already holds the path as names, so it is not stored again in the record. The item
    // is const, which is why a copy is made to remove it.
    if (item->path) {
        Item copy = *item;
        copy.path.reset();
        copy.pack(packer_);
    } else {
        item->pack(packer_);
    }
    store_record(ino, packer_.buffer());
}

std::optional<Item> FuseBackend::get_inode(uint64_t ino) const {
    if (ino >= inodes_.size() || inodes_[ino].length == 0) return std::nullopt;
    const RecordSlot& slot = inodes_[ino];
    return Item::unpack(std::string_view(blocks_[slot.block].get() + slot.offset, slot.length));
}

// ---- the tree

DirEntry* FuseBackend::_create_node(const Item* item, DirEntry* parent) {
    // Parents, handles and pending_archives_ keep plain pointers to nodes, so nodes_ must be a
    // container that does not move its elements as it grows.
    DirEntry& node = nodes_.emplace_back(++current_ino_, parent);
    if (item) set_inode(node.ino, item);
    return &node;
}

// Finds a directory or makes one with the default record. An item for that directory may come
// later; _process_item() then puts the real record under the same inode number.
DirEntry* FuseBackend::child_dir(DirEntry* parent, std::string_view name) {
    if (DirEntry* existing = parent->get_child(name)) return existing;
    DirEntry* node = _create_node(&default_dir, parent);
    parent->add_child(name, node);
    return node;
}

void FuseBackend::_create_filesystem() {
    versions_index_ = FuseVersionsIndex();
    // The root must exist first, since the archives are hung below it or merged into it.
    root_ = _create_node(&default_dir, nullptr);

    std::vector<ArchiveInfo> archives;
    if (args_.list_archives) archives = args_.list_archives();
    const std::vector<std::string> dir_names = fuse_archive_dir_names(archives);
    for (size_t i = 0; i < archives.size(); ++i) {
        const ArchiveInfo& a = archives[i];
        const std::string& name = dir_names[i];
        // dir_names runs parallel to archives, so the same index fits both.
        archive_root_dir_[a.id] = name;
        if (versions) {
            // Versions are numbered by comparing an archive with those before it, so here every
            // archive is read now, in list order.
            _process_archive(a, root_);
            continue;
        }
        Item rec = default_dir;
        rec.mtime = a.ts.ns();
        DirEntry* node = _create_node(&rec, root_);
        root_->add_child(name, node);
        // The node is the key: the first lookup that reaches it loads the archive, so mounting
        // costs one node per archive instead of its whole item stream.
        pending_archives_.insert_or_assign(node, a);
    }
}

// Loads an archive into its directory node the first time the node is reached, and does nothing
// for other nodes.
void FuseBackend::check_pending_archive(DirEntry* node) {
    auto it = pending_archives_.find(node);
    if (it == pending_archives_.end()) return;
    // Moved out because erasing destroys the entry. As the entry goes before processing starts, an
    // archive is processed at most once.
    const ArchiveInfo archive = std::move(it->second);
    pending_archives_.erase(it);
    _process_archive(archive, node);
}

void FuseBackend::_process_archive(const ArchiveInfo& info, DirEntry* root_node) {
    const double t0 = current_clock().monotonic();
    // Paths from one archive must not answer for another's hard links, so this map starts empty.
    // versions_index_ is kept, as it compares contents across archives.
    file_versions_.clear();
    Archive archive(manifest_, to_chunk_id(info.id));
    std::vector<ChunkId> ids = fuse_item_stream_ids(archive);
    HardLinks hlm;
    DownloadPipeline pipeline(repository_, manifest_.repo_objs());
    HlfuseItemReader items(pipeline.fetch_many(std::move(ids), false, ROBJ_DONTCARE, false),
                           args_.make_filter ? args_.make_filter() : ItemCache::Filter{}, archive.name());
    // Nodes made from here on belong to this archive. The root node is older than this mark, hence
    // its own shrink() below.
    const size_t first_node = nodes_.size();
    while (auto item = items.next()) _process_item(std::move(*item), root_node, hlm);
    for (size_t i = first_node; i < nodes_.size(); ++i)
        if (nodes_[i].children) nodes_[i].children->shrink();
    if (root_node->children) root_node->children->shrink();
    hlfuse_logger.debug("fuse: _process_archive completed in %.1f s for archive %s", current_clock().monotonic() - t0,
                        archive.name());
}

void FuseBackend::_process_item(Item item, DirEntry* root_node, HardLinks& hlm) {
    if (!item.path) return;
    // The segments are views into this string, so it must live until the end of the method.
    const std::string full = std::move(*item.path);
    item.path.reset();
    std::vector<std::string_view>& segs = segs_scratch_;
    if (!fuse_split_item_path(full, args_.strip_components, segs)) {
        hlfuse_logger.warning("Skipping %s: the path has a \"..\" element or a NUL byte", full);
        return;
    }
    // Without an element there is no name to add, so the item is left out and root_node keeps the
    // record it has.
    if (segs.empty()) return;
    // The path as the tree has it, which hard-link members and versions
    // are remembered by.
    const std::string shown = item.hlid || versions ? fuse_join_path(segs) : std::string();
    const bool is_dir = item.mode && S_ISDIR(static_cast<mode_t>(*item.mode));
    // Directories of several archives merge under one name even in versions mode; other items get
    // a directory with one entry per version.
    if (versions && !is_dir) {
        _process_leaf_versioned(segs, shown, item, root_node, hlm);
        return;
    }
    DirEntry* parent = root_node;
    // Missing parents are created on the way, so an item may come before the directory that
    // contains it.
    for (size_t i = 0; i + 1 < segs.size(); ++i) parent = child_dir(parent, segs[i]);
    DirEntry* node = parent->get_child(segs.back());
    bool fresh = false;
    if (node) {
        // An entry met again (a directory item after its contents, or a
        // repeated path) takes the later record, keeping its number.
        set_inode(node->ino, &item);
    } else {
        node = _create_node(&item, parent);
        parent->add_child(segs.back(), node);
        fresh = true;
    }
    if (!item.hlid) return;
    if (const std::string* target = hlm.retrieve(*item.hlid)) {
        DirEntry* t = _find_node_from_root(root_node, *target);
        if (!t) {
            hlfuse_logger.warning("Hardlink target not found: %s", *target);
            return;
        }
        // Happens when a member's path is repeated: the name already shares the number, and
        // counting it again would make the link count too high.
        if (t->ino == node->ino) return;
        const uint64_t own = node->ino;
        // Hard links are names with one inode number. If a/x has number 7 and a/y was just made as
        // 8, a/y becomes 7, the link count of 7 goes from 1 to 2, and record 8 is dropped.
        node->ino = t->ino;
        raise_link_count(t->ino);
        // A node made just now leaves its record unreachable; one met again
        // may share its number with other members, whose record it is.
        if (fresh) set_inode(own, nullptr);
    } else {
        // The first member met becomes the target that later members of this archive are linked
        // to.
        hlm.remember(*item.hlid, shown);
    }
}

void FuseBackend::_process_leaf_versioned(const std::vector<std::string_view>& segments, const std::string& path,
                                          const Item& item, DirEntry* root_node, HardLinks& hlm) {
    std::optional<std::string> target;
    // After this block target is set for a later member of a link group and empty for a first
    // member or an item without hlid.
    if (item.hlid) {
        if (const std::string* remembered = hlm.retrieve(*item.hlid))
            target = *remembered;
        else
            hlm.remember(*item.hlid, path);
    }
    std::optional<int64_t> version;
    if (target) {
        // A later member takes the version number of its target instead of having its own contents
        // compared. If the target had no version, neither has this one.
        if (auto v = file_versions_.find(*target); v != file_versions_.end()) version = v->second;
    } else {
        version = _file_version(item, path);
    }
    // Later members of a link group look the number up here by the first member's path.
    if (version) file_versions_[path] = *version;

    DirEntry* parent = root_node;
    for (size_t i = 0; i + 1 < segments.size(); ++i) parent = child_dir(parent, segments[i]);
    DirEntry* dir = child_dir(parent, segments.back());
    // Without a version (no chunk list: links, devices, FIFOs) only the
    // directory named like the item shows.
    if (!version) return;
    const std::string name = make_versioned_name(segments.back(), *version);
    if (target) {
        DirEntry* t = root_node;
        std::string_view last;
        // Walks to the directory that stands for the target file and keeps its last element, from
        // which the versioned entry's name is built.
        hlfuse_walk(*target, [&](std::string_view seg) {
            last = seg;
            t = t->get_child(seg);
            return t != nullptr;
        });
        if (DirEntry* entry = t ? t->get_child(make_versioned_name(last, *version)) : nullptr) {
            // This node takes the target's inode number, so it bypasses _create_node(), which
            // would use up a new number and store a second record. If the target's entry is not
            // found, the item gets an entry of its own below.
            DirEntry& node = nodes_.emplace_back(entry->ino, dir);
            raise_link_count(entry->ino);
            dir->add_child(name, &node);
            return;
        }
    }
    // The same contents in a later archive replace the earlier entry; its
    // record goes with it unless hard-link members share it.
    if (DirEntry* old = dir->get_child(name); old && !shared_inos_.count(old->ino)) set_inode(old->ino, nullptr);
    dir->add_child(name, _create_node(&item, dir));
}

// Gives the version number of a path: it rises when the contents differ from those last seen for
// that path. Contents A, A, B, A in successive archives give 1, 1, 2, 3, because only the latest
// contents are remembered. An empty chunk list still counts as contents and gets a number.
std::optional<int64_t> FuseBackend::_file_version(const Item& item, std::string_view path) {
    if (!item.chunks) return std::nullopt;
    const std::string file_id = low_level::sha256(path).substr(0, 16);
    // A path not seen before starts at version 0 without a contents id, so it differs from any
    // contents and becomes version 1.
    FuseVersionsIndex::Version v = versions_index_.get(file_id, {0, std::nullopt});
    ids_scratch_.clear();
    // The ordered chunk ids stand for the contents, so versions are compared without reading file
    // data.
    for (const ChunkListEntry& c : *item.chunks) ids_scratch_ += c.id_view();
    std::string contents_id = low_level::sha256(ids_scratch_).substr(0, 16);
    if (v.contents_id != contents_id) {
        ++v.version;
        versions_index_.set(file_id, {v.version, std::move(contents_id)});
    }
    return v.version;
}

// Counts one more name for an inode. It must run after the target's record is stored; without a
// record it does nothing.
void FuseBackend::raise_link_count(uint64_t ino) {
    std::optional<Item> rec = get_inode(ino);
    if (!rec) return;
    const int64_t n = rec->nlink.value_or(1);
    // A missing count is read as 1, so the second name gives 2. At the largest value the count
    // stays put, since overflow of a signed number is undefined.
    rec->nlink = n < std::numeric_limits<int64_t>::max() ? n + 1 : n;
    set_inode(ino, &*rec);
    // Marks the record as shared, which keeps _process_leaf_versioned() from dropping it when just
    // one of its names is replaced.
    shared_inos_.insert(ino);
}

// Resolves a path as the operations need it, loading pending archives on the way. It may therefore
// add nodes, raise the generation and throw on a damaged archive.
DirEntry* FuseBackend::_find_node(std::string_view path) {
    if (!root_) return nullptr;
    DirEntry* node = root_;
    hlfuse_walk(path, [&](std::string_view seg) {
        // The node is loaded before its children are searched; otherwise every path inside a
        // pending archive would look absent.
        check_pending_archive(node);
        node = node->get_child(seg);
        return node != nullptr;
    });
    // The last node is loaded too, so that listing an archive's own directory shows its contents.
    if (node) check_pending_archive(node);
    return node;
}

// Looks below root without loading anything. _process_item() calls it while an archive is being
// read, to find a hard-link target already in the tree.
DirEntry* FuseBackend::_find_node_from_root(DirEntry* root, std::string_view path) const {
    DirEntry* node = root;
    hlfuse_walk(path, [&](std::string_view seg) {
        if (seg == ".") return true;
        node = node->get_child(seg);
        return node != nullptr;
    });
    return node;
}

// Builds the attributes from a node's record, or gives nullopt if the record was dropped. Values
// out of range are replaced so that the reply stays usable.
std::optional<Stat> FuseBackend::_make_stat_dict(const DirEntry& node) const {
    std::optional<Item> rec = get_inode(node.ino);
    if (!rec) return std::nullopt;
    Stat st;
    st.ino = node.ino;
    st.mode = static_cast<uint32_t>(rec->mode.value_or(0)) & ~umask;
    st.nlink = rec->nlink && *rec->nlink > 0 ? static_cast<uint64_t>(*rec->nlink) : 1;
    // A directory shows at least two links, its own name and its ".", whatever the record says.
    if (S_ISDIR(st.mode)) st.nlink = std::max<uint64_t>(st.nlink, 2);
    std::tie(st.uid, st.gid) = get_item_uid_gid(*rec, args_.numeric_ids, uid_forced, gid_forced, default_uid, default_gid);
    st.rdev = rec->rdev && *rec->rdev > 0 ? static_cast<uint64_t>(*rec->rdev) : 0;
    st.size = std::max<int64_t>(0, rec->get_size());
    // Rounds up: a remainder of one byte adds a block, and size 0 gives 0 blocks. Adding after the
    // division avoids overflow near the largest size.
    st.blocks = st.size / static_cast<int64_t>(BLOCK_SIZE) + (st.size % static_cast<int64_t>(BLOCK_SIZE) != 0);
    st.mtime_ns = rec->mtime.value_or(0);
    // Access and change times that were not recorded show the modification time instead of the
    // epoch.
    st.atime_ns = rec->atime.value_or(st.mtime_ns);
    st.ctime_ns = rec->ctime.value_or(st.mtime_ns);
    return st;
}

DirEntry* FuseBackend::handle_node(uint64_t fh) const {
    auto it = handles_.find(fh);
    return it == handles_.end() ? nullptr : it->second;
}

// This is the last number handed out, so it includes numbers whose records were dropped after hard
// links were joined.
void FuseBackend::log_stats() const { hlfuse_logger.debug("fuse: %d inodes", current_ino_); }

// ---------------------------------------------------------------- operations

int FuseBackend::statfs(std::string_view, StatFs& out) {
    out = StatFs{};
    return 0;
}

int FuseBackend::getattr(std::string_view path, Stat& out, std::optional<uint64_t> fh) {
    return hlfuse_guarded("getattr", path, [&]() -> int {
        DirEntry* node = nullptr;
        // With a handle the path is not looked up, and an unknown handle gives -EBADF instead of
        // -ENOENT.
        if (fh) {
            node = handle_node(*fh);
            if (!node) return -EBADF;
        } else {
            node = _find_node(path);
            if (!node) return -ENOENT;
        }
        std::optional<Stat> st = _make_stat_dict(*node);
        if (!st) return -EIO;
        out = *st;
        return 0;
    });
}

int FuseBackend::listxattr(std::string_view path, std::string& out) {
    return hlfuse_guarded("listxattr", path, [&]() -> int {
        out.clear();
        DirEntry* node = _find_node(path);
        if (!node) return -ENOENT;
        std::optional<Item> rec = get_inode(node->ino);
        if (!rec) return -EIO;
        if (rec->xattrs)
            for (const auto& [name, value] : *rec->xattrs) {
                // Each name ends with a NUL, the last one too, which is the list format listxattr
                // callers expect. No attributes gives an empty list and success.
                out += name;
                out += '\0';
            }
        return 0;
    });
}

int FuseBackend::getxattr(std::string_view path, std::string_view name, std::string& value, uint32_t) {
    return hlfuse_guarded("getxattr", path, [&]() -> int {
        value.clear();
        DirEntry* node = _find_node(path);
        if (!node) return -ENOENT;
        std::optional<Item> rec = get_inode(node->ino);
        if (!rec) return -EIO;
        const msgpack::Value* v = rec->xattrs ? rec->xattrs->find(name) : nullptr;
        if (!v) return -platform::ENOATTR;
        // A nil value is an attribute that exists but is empty: it succeeds with length 0, unlike
        // a missing one.
        if (!v->is_nil()) value = v->as_bytes();
        return 0;
    });
}

int FuseBackend::open(std::string_view path, int flags, uint64_t& fh) {
    return hlfuse_guarded("open", path, [&]() -> int {
        DirEntry* node = _find_node(path);
        if (!node) return -ENOENT;
        // Tested after the lookup, so opening a missing file for writing gives -ENOENT, not
        // -EROFS.
        if ((flags & O_ACCMODE) != O_RDONLY) return -EROFS;
        // Numbers are not reused after release, so a late call with an old handle cannot reach
        // another file.
        fh = ++handle_count_;
        handles_[fh] = node;
        return 0;
    });
}

int FuseBackend::release(std::string_view, uint64_t fh) {
    handles_.erase(fh);
    // The position and the unpacked record are kept per handle and have to go with it.
    _last_pos.pop(fh);
    read_records_.pop(fh);
    return 0;
}

int FuseBackend::create(std::string_view, mode_t, uint64_t&) { return -EROFS; }

int64_t FuseBackend::read(std::string_view path, std::span<char> buf, int64_t offset, uint64_t fh) {
    return hlfuse_guarded("read", path, [&]() -> int64_t {
        DirEntry* node = handle_node(fh);
        if (!node) return -EBADF;
        if (offset < 0) return -EINVAL;
        std::shared_ptr<const Item> rec = read_record(fh, *node);
        if (!rec) return -EIO;
        return read_chunks(*rec, buf, offset, fh);
    });
}

// Keeps the unpacked item per handle, so that a file with a long chunk list is not unpacked for
// every read. The shared pointer keeps the item alive for the caller even if the cache drops it.
std::shared_ptr<const Item> FuseBackend::read_record(uint64_t fh, const DirEntry& node) {
    if (ReadRecord* hit = read_records_.find(fh)) {
        // Any set_inode() makes the copy stale, even one for another inode, such as when a lookup
        // loads a further archive. The cost is one more unpacking.
        if (hit->generation == generation_) return hit->item;
        read_records_.pop(fh);
    }
    std::optional<Item> rec = get_inode(node.ino);
    if (!rec) return nullptr;
    auto item = std::make_shared<const Item>(std::move(*rec));
    read_records_.set(fh, {generation_, item});
    return item;
}

// Copies file data from offset into buf and gives the number of bytes copied, which is less than
// asked for at the end of the file.
int64_t FuseBackend::read_chunks(const Item& item, std::span<char> buf, int64_t offset, uint64_t fh) {
    if (!item.chunks || buf.empty()) return 0;
    const std::vector<ChunkListEntry>& chunks = *item.chunks;
    // idx is the chunk to start from and start its offset in the file. With three chunks of 100
    // bytes, a read at 250 skips two, so idx is 2, start is 200 and rel is 50.
    auto [idx, start] = _last_pos.get(fh, {size_t{0}, uint64_t{0}});
    const uint64_t want_from = static_cast<uint64_t>(offset);
    // A read from before the remembered chunk has to search from the beginning, as chunks are
    // skipped forwards only.
    if (start > want_from || idx > chunks.size()) idx = 0, start = 0;
    uint64_t rel = want_from - start;
    size_t done = 0;
    for (size_t i = idx; i < chunks.size(); ++i) {
        const ChunkListEntry& c = chunks[i];
        if (c.size <= rel) {
            rel -= c.size;
            start += c.size;
            idx = i + 1;
            continue;
        }
        // The recorded size comes from the archive's metadata, so it is bounded before it is used
        // as a length below.
        if (c.size > MAX_DATA_SIZE)
            throw IntegrityError("Chunk " + id_hex(c.id) + ": recorded size " + std::to_string(c.size) + " is out of range");
        // The copy stops at whichever comes first, the end of the buffer or the end of the chunk.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() - done, c.size - rel));
        // A 1000-byte chunk read 400 bytes at a time is fetched at 0 and cached, found at 400, and
        // at 800 its last 200 bytes reach the end, so it leaves the cache. A sequential reader
        // thus fetches it once and leaves room for other chunks.
        const bool to_end = rel + n == c.size;
        std::string_view data;
        std::optional<std::string> taken, obj;
        if (std::string* hit = data_cache_.find(c.id)) {
            if (to_end) {
                // The popped string is held in taken because data is a view that must last until
                // the copy below.
                taken = data_cache_.pop(c.id);
                data = *taken;
            } else {
                data = *hit;
            }
        } else {
            obj = repository_.get(c.id, GetOptions{true, false});
            if (obj) {
                data = manifest_.repo_objs().parse_view(id_bytes(c.id), *obj, ROBJ_FILE_STREAM, parse_buf_).data;
                // The copy below trusts c.size for its length, so shorter data would make it read
                // past the end.
                if (data.size() != c.size)
                    throw IntegrityError("Chunk " + id_hex(c.id) + ": size " + std::to_string(data.size()) +
                                         " differs from the recorded size " + std::to_string(c.size));
            } else {
                if (!allow_damaged_files) {
                    hlfuse_logger.error("fuse: chunk %s of a file is missing", id_hex(c.id));
                    return -EIO;
                }
                hlfuse_logger.warning("fuse: chunk %s of a file is missing, reading %d zero bytes", id_hex(c.id),
                                      c.size);
                // Zeros of the recorded length keep the data after a missing chunk at its right
                // offset.
                data = std::string_view(reinterpret_cast<const char*>(zeros()), c.size);
            }
            // A chunk read up to its end is not cached, since a sequential reader will not ask for
            // it again.
            if (!to_end) {
                data_cache_.set(c.id, std::string(data));
                data = *data_cache_.find(c.id);
            }
        }
        std::memcpy(buf.data() + done, data.data() + rel, n);
        done += n;
        // Later chunks are read from their first byte; only the first one can start in the middle.
        rel = 0;
        if (done == buf.size()) {
            // The position is stored once the buffer is full, for the next read of this handle. A
            // read cut short by the end of the file leaves the earlier position in place.
            if (_last_pos.find(fh))
                _last_pos.replace(fh, {idx, start});
            else
                _last_pos.set(fh, {idx, start});
            break;
        }
    }
    return static_cast<int64_t>(done);
}

int FuseBackend::readdir(std::string_view path, const DirFiller& fill) {
    return hlfuse_guarded("readdir", path, [&]() -> int {
        DirEntry* node = _find_node(path);
        if (!node) return -ENOENT;
        // The lookup above has loaded a pending archive by now, so the children are complete.
        std::optional<Stat> self = _make_stat_dict(*node);
        if (!self) return -EIO;
        if (!S_ISDIR(self->mode)) return -ENOTDIR;
        // The root has no parent and stands for its own "..".
        std::optional<Stat> up = _make_stat_dict(node->parent ? *node->parent : *node);
        if (!up) return -EIO;
        // A filler that answers false has no room left; this is a normal end, so the result is 0.
        if (!fill(".", *self, 0) || !fill("..", *up, 0)) return 0;
        for (auto [name, child] : node->iter_children()) {
            // Children are not loaded here, so listing the root does not read the item streams of
            // the archives in it.
            std::optional<Stat> st = _make_stat_dict(*child);
            if (!st) continue;
            if (!fill(name, *st, 0)) break;
        }
        return 0;
    });
}

int FuseBackend::readlink(std::string_view path, std::string& target) {
    return hlfuse_guarded("readlink", path, [&]() -> int {
        DirEntry* node = _find_node(path);
        if (!node) return -ENOENT;
        std::optional<Item> rec = get_inode(node->ino);
        if (!rec) return -EIO;
        // Items without a link target are not symbolic links, for which readlink answers EINVAL.
        if (!rec->target) return -EINVAL;
        target = *rec->target;
        return 0;
    });
}

// ---------------------------------------------------------------- mounting

void FuseBackend::mount(const std::string& mountpoint, const std::optional<std::string>& options, bool foreground,
                        bool show_rc) {
    // The settings must be in place before _create_filesystem(), which reads versions and
    // default_dir while it makes the first nodes.
    MountSettings settings = parse_mount_options(mountpoint, options);
    allow_damaged_files = settings.allow_damaged_files;
    versions = settings.versions;
    uid_forced = settings.uid_forced;
    gid_forced = settings.gid_forced;
    umask = settings.umask;
    MountDefaultDir dir = make_mount_default_dir(uid_forced, gid_forced, umask);
    default_uid = dir.uid;
    default_gid = dir.gid;
    default_dir = std::move(dir.dir);
    _create_filesystem();

    MountServing how;
    // Copies just the MountHooks part of this backend; the remaining fields are filled in below.
    static_cast<MountHooks&>(how) = *this;
    // A binding already set in the hooks takes precedence over the default one.
    if (!how.binding) how.binding = fuse_impl().binding;
    how.kind = VESK_FUSE_PATH;
    // ops and the report callback point into this object, so it has to outlive the serving loop.
    how.ops = &c_ops_;
    how.repository = &repository_;
    how.report = [this] { log_stats(); };
    how.always_unmount = true;
    mount_and_serve(how, mountpoint, settings.binding_options, foreground, show_rc);
}

}  // namespace vesk::hlfuse
