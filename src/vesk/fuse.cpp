/*
 * Turns archive items into an in-memory directory tree that maps names to inodes, inodes to
 * parents and inodes to item records. `_create_filesystem` sets up the root and then either reads
 * all archives straight into it (versions mode) or enters one directory per archive, whose items
 * are read when `check_pending_archive` is called with its inode. Reading splits each item path,
 * makes missing parent directories through `_process_inner` and places the last element through
 * `_process_leaf`. Directories made here get small counted inodes, while items keep the inode the
 * item cache gave them, so `get_item` can decode their records on demand. Records that differ from
 * the stored item are held in `items_` and take precedence over decoding.
 */
#include "vesk/fuse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "vesk/crypto/low_level.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"

namespace vesk {

namespace {

auto fuse_logger = create_logger("vesk.fuse");

// Every entry of an item is 9 bytes from the next, so this divides item
// inodes into distinct dense indexes.
constexpr uint64_t FUSE_ENTRY_SPACING = 9;
// Kept in the top bit of a stored parent number, so one 64-bit word holds both the parent and the
// kind of the inode. Inode numbers must therefore stay below 2^63.
constexpr uint64_t FUSE_DIR_FLAG = uint64_t{1} << 63;
constexpr size_t FUSE_PARENT_PAGE = 65536;
constexpr size_t FUSE_NAME_BLOCK = 65536;
// Directories up to this size are searched linearly; larger ones hashed.
constexpr size_t FUSE_LINEAR_ENTRIES = 16;

// The "/"-separated segments, empty ones left out.
template <class F>
bool fuse_for_each_segment(std::string_view path, F&& f) {
    // For "a//b" the callback sees "a" and "b": the second slash is found at its own start
    // position, so `slash > pos` fails and the empty segment is passed over. An empty path makes
    // no call and returns true; false means the callback stopped the walk.
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > pos && !f(path.substr(pos, slash - pos))) return false;
        pos = slash + 1;
    }
    return true;
}

}  // namespace

// An archive without an item list gives an empty result. Each id is checked for 32 bytes before
// conversion, so a malformed one ends in an IntegrityError that names the archive.
std::vector<ChunkId> fuse_item_stream_ids(const Archive& archive) {
    std::vector<ChunkId> ids;
    if (!archive.metadata().items) return ids;
    ids.reserve(archive.metadata().items->size());
    for (const std::string& id : *archive.metadata().items) {
        if (id.size() != 32) throw IntegrityError("Archive " + archive.name() + ": an item-stream id of bad length");
        ids.push_back(to_chunk_id(id));
    }
    return ids;
}

// Returns false for a path that must not enter the tree; `out` may then hold the segments before
// the bad one. The views in `out` point into the caller's path string and are valid as long as
// that string is unchanged.
bool fuse_split_item_path(std::string_view path, int64_t strip, std::vector<std::string_view>& out) {
    // Stripping works on the raw text before empty and "." segments are dropped, so a leading
    // slash uses up one step: with strip 1, "/a/b" becomes "a/b" and "a/b" becomes "b". A path
    // with too few elements ends up empty, which still returns true with an empty `out`.
    for (int64_t i = 0; i < strip && !path.empty(); ++i) {
        const size_t slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    out.clear();
    return fuse_for_each_segment(path, [&](std::string_view seg) {
        if (seg == ".") return true;
        if (seg == ".." || seg.find('\0') != std::string_view::npos) return false;
        out.push_back(seg);
        return true;
    });
}

std::string fuse_join_path(const std::vector<std::string_view>& elements) {
    size_t size = 0;
    for (std::string_view s : elements) size += s.size() + 1;
    std::string joined;
    joined.reserve(size);
    for (std::string_view s : elements) {
        if (!joined.empty()) joined += '/';
        joined += s;
    }
    return joined;
}

// ---------------------------------------------------------------- versions

FuseVersionsIndex::Version FuseVersionsIndex::get(std::string_view key, Version default_value) const {
    // The default comes back for an unknown key without being stored; a caller that wants it kept
    // must call `set`.
    auto it = map_.find(std::string(key));
    return it == map_.end() ? std::move(default_value) : it->second;
}

void FuseVersionsIndex::set(std::string_view key, Version value) { map_.insert_or_assign(std::string(key), std::move(value)); }

// Puts the version before the extension of the last path element, padded to at least five digits:
// "f.txt" with version 3 becomes "f.00003.txt". With `add_dir` the file name is first repeated as
// a directory level, so "d/f.txt" becomes "d/f.txt/f.00003.txt", the place where `_process_leaf`
// enters a versioned file.
std::string make_versioned_name(std::string_view name, int64_t version, bool add_dir) {
    std::string full(name);
    if (add_dir) {
        const size_t slash = name.rfind('/');
        full += '/';
        full += slash == std::string_view::npos ? name : name.substr(slash + 1);
    }
    // Dots in directory names must not count as extensions, so the search is limited to the text
    // after the last slash.
    const size_t elem = full.rfind('/') == std::string::npos ? 0 : full.rfind('/') + 1;
    const std::string_view last = std::string_view(full).substr(elem);
    // A leading run of dots is part of the stem (".bashrc" has no extension).
    size_t ext = last.rfind('.');
    if (ext != std::string_view::npos && last.substr(0, ext).find_first_not_of('.') == std::string_view::npos)
        ext = std::string_view::npos;
    std::string digits = std::to_string(version);
    if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
    // `ext` is relative to the last element, so `elem` is added to get a position in the whole
    // string. Without an extension the version goes at the end, as in ".bashrc.00001".
    const size_t cut = ext == std::string_view::npos ? full.size() : elem + ext;
    return full.substr(0, cut) + "." + digits + full.substr(cut);
}

// ---------------------------------------------------------------- tree storage

class FuseBackend::Directory {
public:
    // Kept in insertion order, with names that are views into storage owned by the backend.
    // Positions are recorded in `index_`, so entries may change their inode in place but must not
    // be removed, reordered or renamed.
    std::vector<DirEntry> entries;

    std::optional<size_t> find(std::string_view name) const {
        if (index_.empty()) {
            for (size_t i = 0; i < entries.size(); ++i)
                if (entries[i].name == name) return i;
            return std::nullopt;
        }
        // The table size is a power of two, so the mask replaces a modulo. Probing ends at a free
        // slot, which exists because `add` keeps the table at most half full.
        const size_t mask = index_.size() - 1;
        for (size_t h = std::hash<std::string_view>{}(name) & mask;; h = (h + 1) & mask) {
            const uint32_t v = index_[h];
            if (v == 0) return std::nullopt;
            if (entries[v - 1].name == name) return v - 1;
        }
    }

    // The name must not be present.
    void add(std::string_view name, uint64_t inode) {
        entries.push_back({name, inode});
        if (entries.size() <= FUSE_LINEAR_ENTRIES) return;
        // The 17th entry builds the first table: 17 * 4 = 68 exceeds 64, so it gets 128 slots.
        // That lasts through 64 entries; the 65th triggers a rebuild with 512. A rebuild inserts
        // all entries afresh, including the one just added, because slots depend on the mask.
        if (entries.size() * 2 > index_.size()) {
            size_t cap = 64;
            while (cap < entries.size() * 4) cap *= 2;
            index_.assign(cap, 0);
            for (size_t i = 0; i < entries.size(); ++i) insert(i);
        } else {
            insert(entries.size() - 1);
        }
    }

private:
    void insert(size_t pos) {
        const size_t mask = index_.size() - 1;
        size_t h = std::hash<std::string_view>{}(entries[pos].name) & mask;
        while (index_[h] != 0) h = (h + 1) & mask;
        // Stored one higher than the position so that entry 0 differs from a free slot.
        index_[h] = static_cast<uint32_t>(pos + 1);
    }
    std::vector<uint32_t> index_;  // 0: free; else position + 1
};

// inode -> parent inode (with FUSE_DIR_FLAG for directories); 0: none.
class FuseBackend::ParentTable {
public:
    // Small inodes index a flat vector; item inodes are made dense first. An inode 9 * 65537 above
    // `INODE_BASE` has index 65537, which is slot 1 of page 1. Anything outside the allocated
    // storage reads as 0, no parent.
    uint64_t get(uint64_t inode) const {
        if (inode < ItemCache::INODE_BASE) return inode < synthetic_.size() ? synthetic_[inode] : 0;
        const uint64_t idx = (inode - ItemCache::INODE_BASE) / FUSE_ENTRY_SPACING;
        const uint64_t page = idx / FUSE_PARENT_PAGE;
        if (page >= pages_.size() || !pages_[page]) return 0;
        return pages_[page][idx % FUSE_PARENT_PAGE];
    }
    // True when the inode had no parent before.
    bool set(uint64_t inode, uint64_t value) {
        uint64_t* slot;
        if (inode < ItemCache::INODE_BASE) {
            if (inode >= synthetic_.size()) synthetic_.resize(inode + 1, 0);
            slot = &synthetic_[inode];
        } else {
            const uint64_t idx = (inode - ItemCache::INODE_BASE) / FUSE_ENTRY_SPACING;
            const uint64_t page = idx / FUSE_PARENT_PAGE;
            if (page >= pages_.size()) pages_.resize(page + 1);
            // `make_unique` zero-fills the array, which marks the slots of a new page as having no
            // parent. Pages are allocated on first use, so gaps in the item inode range cost one
            // null pointer per page.
            if (!pages_[page]) pages_[page] = std::make_unique<uint64_t[]>(FUSE_PARENT_PAGE);
            slot = &pages_[page][idx % FUSE_PARENT_PAGE];
        }
        const bool fresh = *slot == 0;
        *slot = value;
        return fresh;
    }

private:
    std::vector<uint64_t> synthetic_;
    std::vector<std::unique_ptr<uint64_t[]>> pages_;
};

// ---------------------------------------------------------------- FuseBackend

FuseBackend::FuseBackend(ArchiveManifest& manifest, FuseBackendArgs args, RepositoryNoCache& decrypted_repository)
    : manifest_(manifest), args_(std::move(args)), cache_(decrypted_repository),
      parents_(std::make_unique<ParentTable>()) {
    default_uid = static_cast<int64_t>(::getuid());
    default_gid = static_cast<int64_t>(::getgid());
    // The template for directories that have no item of their own: owned by the user running the
    // process and dated to the construction of this object. `_create_filesystem` copies it, so
    // later changes to it do not reach the shared record made there.
    default_dir.mode = S_IFDIR | 0755;
    default_dir.mtime = current_clock().wall_ns();
    default_dir.uid = default_uid;
    default_dir.gid = default_gid;
}

// Defined here because destroying the `unique_ptr` members needs the complete `Directory` and
// `ParentTable` types.
FuseBackend::~FuseBackend() = default;

// Copies a name into a block whose address stays fixed, so the returned view outlives the caller's
// string. Growing `name_blocks_` moves the pointers, not the characters.
std::string_view FuseBackend::store_name(std::string_view name) {
    if (name.size() > name_block_size_ - name_block_used_) {
        // A name that does not fit leaves the rest of the old block unused. One longer than the
        // usual block size gets a block of exactly its own length.
        name_block_size_ = std::max(FUSE_NAME_BLOCK, name.size());
        name_blocks_.push_back(std::make_unique<char[]>(name_block_size_));
        name_block_used_ = 0;
    }
    char* p = name_blocks_.back().get() + name_block_used_;
    if (!name.empty()) std::memcpy(p, name.data(), name.size());
    name_block_used_ += name.size();
    return {p, name.size()};
}

uint64_t FuseBackend::new_synthetic(uint64_t parent) {
    // Besides the configured limit, this keeps the counter below `INODE_BASE`. Reaching it would
    // let a made-up directory share a number with an archive item, and `ParentTable` picks its
    // storage by that boundary.
    if (inode_count_ >= synthetic_inode_limit || inode_count_ + 1 >= ItemCache::INODE_BASE)
        throw RTError("the mount needs more than " + std::to_string(synthetic_inode_limit) +
                      " directories that no archive item provides");
    const uint64_t ino = ++inode_count_;
    set_parent(ino, parent, true);
    return ino;
}

void FuseBackend::set_parent(uint64_t inode, uint64_t parent, bool is_dir) {
    // `edges_` grows when an inode gets its first parent, not when an existing one is replaced. A
    // hard-linked inode is set once per link, so it counts once and reports the parent of the link
    // placed last.
    if (parents_->set(inode, parent | (is_dir ? FUSE_DIR_FLAG : 0))) ++edges_;
}

uint64_t FuseBackend::parent(uint64_t inode) const { return parents_->get(inode) & ~FUSE_DIR_FLAG; }

bool FuseBackend::is_directory(uint64_t inode) const { return (parents_->get(inode) & FUSE_DIR_FLAG) != 0; }

// Creates the directory's entry list on first use. If the name is taken, the later inode replaces
// the earlier one at the same position, so names stay unique and the name text is not stored
// again.
void FuseBackend::enter(uint64_t dir, std::string_view name, uint64_t inode) {
    std::unique_ptr<Directory>& d = dirs_[dir];
    if (!d) d = std::make_unique<Directory>();
    if (auto pos = d->find(name)) {
        d->entries[*pos].inode = inode;
        return;
    }
    d->add(store_name(name), inode);
}

std::optional<uint64_t> FuseBackend::lookup(uint64_t dir, std::string_view name) const {
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) return std::nullopt;
    auto pos = it->second->find(name);
    if (!pos) return std::nullopt;
    return it->second->entries[*pos].inode;
}

// The span refers to the live entry vector, so adding a name to this directory may invalidate it.
// A directory without an entry list gives an empty span.
std::span<const FuseBackend::DirEntry> FuseBackend::contents(uint64_t dir) const {
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) return {};
    return it->second->entries;
}

// Dereferencing `cur` in the callback is valid because the walk stops at the first segment that is
// not found. An empty path returns `base` itself.
std::optional<uint64_t> FuseBackend::find_from(uint64_t base, std::string_view path) const {
    std::optional<uint64_t> cur = base;
    fuse_for_each_segment(path, [&](std::string_view seg) {
        cur = lookup(*cur, seg);
        return cur.has_value();
    });
    return cur;
}

std::optional<uint64_t> FuseBackend::find_inode(std::string_view path, std::string_view prefix) const {
    std::optional<uint64_t> base = find_from(ROOT_INODE, prefix);
    if (!base) return std::nullopt;
    return find_from(*base, path);
}

void FuseBackend::set_record(uint64_t inode, std::shared_ptr<const Item> record) {
    items_.insert_or_assign(inode, std::move(record));
    // The decoded copy of the item cache would now read back stale.
    inode_cache_.pop(inode);
}

std::shared_ptr<const Item> FuseBackend::get_item(uint64_t inode) {
    // The returned pointer shares ownership, so a record in use survives its removal from this
    // cache or its replacement in `items_`.
    if (auto* hit = inode_cache_.find(inode)) return *hit;
    if (auto it = items_.find(inode); it != items_.end()) return it->second;
    // Directories made here have no stored item to decode, so a small inode without a record in
    // `items_` is a caller's error.
    if (inode < ItemCache::INODE_BASE) throw ProgrammingError("FuseBackend.get_item() called with an unknown inode number");
    auto rec = std::make_shared<const Item>(cache_.get(inode));
    inode_cache_.set(inode, rec);
    return rec;
}

// Names that occur once stay as they are; repeated ones get a dash and the start of the archive id
// in hex. Two archives named "home" might become "home-1a2b3c4d" and "home-99887766".
std::vector<std::string> fuse_archive_dir_names(const std::vector<ArchiveInfo>& archives) {
    std::map<std::string_view, size_t> name_count;
    for (const ArchiveInfo& a : archives) ++name_count[a.name];
    std::vector<std::string> names(archives.size());
    // Starts at 8 hex digits and adds 8 per round while any two results clash, which can also
    // happen when an archive's plain name equals another's suffixed one. `taken` is rebuilt each
    // round because its views refer to strings that the next round overwrites.
    for (size_t digits = 8;; digits += 8) {
        std::set<std::string_view> taken;
        bool unique = true;
        for (size_t i = 0; i < archives.size(); ++i) {
            names[i] = archives[i].name;
            // GCC 12 takes the insertion of "-" before the temporary hex string for an
            // overlapping copy inside std::string's inlined code (-Wrestrict); it is
            // none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
            if (name_count[archives[i].name] > 1) names[i] += "-" + bin_to_hex(archives[i].id).substr(0, digits);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            // The insertion stands first so that it runs even after a clash has been found.
            unique = taken.insert(names[i]).second && unique;
        }
        // An id of n bytes has 2n hex digits, so more rounds could not change the names after
        // that. An empty list counts as unique and returns before `front()` is evaluated.
        if (unique || digits >= 2 * archives.front().id.size()) return names;
    }
}

void FuseBackend::_create_filesystem() {
    default_dir_record_ = std::make_shared<const Item>(default_dir);
    inode_count_ = ROOT_INODE;
    // The root is its own parent, which also gives it a non-zero table value with the directory
    // flag.
    set_parent(ROOT_INODE, ROOT_INODE, true);
    items_[ROOT_INODE] = default_dir_record_;
    versions_index_ = FuseVersionsIndex();

    std::vector<ArchiveInfo> archives;
    if (args_.list_archives) archives = args_.list_archives();
    const std::vector<std::string> dir_names = fuse_archive_dir_names(archives);
    for (size_t i = 0; i < archives.size(); ++i) {
        const ArchiveInfo& a = archives[i];
        const std::string& name = dir_names[i];
        archive_root_dir_[a.id] = name;
        // In versions mode all archives merge into the root, and they must be read in list order
        // because version numbers are counted up as their files arrive. `versions_index_` carries
        // that count from one archive to the next.
        if (versions) {
            _process_archive(a, {});
            continue;
        }
        Item rec = default_dir;
        rec.mtime = a.ts.ns();
        const uint64_t ino = new_synthetic(ROOT_INODE);
        items_[ino] = std::make_shared<const Item>(std::move(rec));
        enter(ROOT_INODE, name, ino);
        // The directory is visible at once with the archive's timestamp, but its items are not
        // read until `check_pending_archive` finds this inode.
        pending_archives_.emplace(ino, a);
    }
}

void FuseBackend::check_pending_archive(uint64_t inode) {
    auto it = pending_archives_.find(inode);
    if (it == pending_archives_.end()) return;
    const ArchiveInfo archive = std::move(it->second);
    // Removed before reading, so a later call for the same inode returns at once and does not read
    // the archive again. The info is moved out first because erasing destroys the map's element.
    pending_archives_.erase(it);
    // Into the very directory entered, whatever its name holds.
    read_archive(archive, inode);
}

void FuseBackend::_process_archive(const ArchiveInfo& info, std::string_view prefix) {
    uint64_t base = ROOT_INODE;
    if (!prefix.empty()) {
        auto d = _process_inner(prefix, ROOT_INODE);
        if (!d) throw ProgrammingError("FuseBackend: the archive's directory is not a directory");
        base = *d;
    }
    read_archive(info, base);
}

void FuseBackend::read_archive(const ArchiveInfo& info, uint64_t base) {
    const double t0 = current_clock().monotonic();
    // Versions noted here serve to find hard link targets within one archive, so they start empty
    // for each, as does `hlm`. Paths remembered from another archive could resolve to the wrong
    // file.
    file_versions_.clear();
    Archive archive(manifest_, to_chunk_id(info.id));
    std::vector<ChunkId> ids = fuse_item_stream_ids(archive);
    ItemCache::Filter filter = args_.make_filter ? args_.make_filter() : ItemCache::Filter{};
    HardLinks hlm;

    const int64_t strip = std::max<int64_t>(0, args_.strip_components);
    auto items = cache_.iter_archive_items(std::move(ids), std::move(filter));
    std::vector<std::string_view> segs;
    while (auto entry = items.next()) {
        Item& item = entry->item;
        if (!item.path) continue;
        if (!fuse_split_item_path(*item.path, strip, segs)) {
            fuse_logger.warning("Skipping %s: the path has a \"..\" element or a NUL byte", *item.path);
            continue;
        }
        // Nothing is left to name when the path was fully stripped or held only "." elements; the
        // item is left out without a warning.
        if (segs.empty()) continue;
        const std::string shown = fuse_join_path(segs);
        const bool is_dir = item.mode && S_ISDIR(static_cast<mode_t>(*item.mode));
        if (is_dir) {
            // Children may arrive before their directory's own item: "a/b" first creates "a" with
            // the default record, and a later item for "a" supplies the real one. Keeping the
            // existing inode keeps the children already entered under it; the item's own inode is
            // then not used in the tree.
            if (auto existing = find_from(base, shown)) {
                if (is_directory(*existing)) {
                    // A directory item for a directory made before: its record,
                    // under the inode the tree already shows.
                    item.path.reset();
                    set_record(*existing, std::make_shared<const Item>(std::move(item)));
                } else {
                    fuse_logger.warning("Skipping %s: the path is taken by an entry that is not a directory", shown);
                }
                continue;
            }
        }
        uint64_t parent = base;
        bool placed = true;
        // Walks all elements but the last. A failure leaves no half-made path behind: once a
        // missing element has been created, nothing exists beneath it that could be a
        // non-directory.
        for (size_t i = 0; i + 1 < segs.size(); ++i) {
            auto d = _process_inner(segs[i], parent);
            if (!d) {
                placed = false;
                break;
            }
            parent = *d;
        }
        if (!placed) {
            fuse_logger.warning("Skipping %s: a parent path element is not a directory", shown);
            continue;
        }
        // The segments are views into the item's path, which is about to be moved and reset, so
        // the last one is copied first.
        const std::string leaf(segs.back());
        _process_leaf(leaf, shown, std::move(item), parent, is_dir, entry->inode, hlm, base);
    }
    fuse_logger.debug("fuse: _process_archive completed in %.1f s for archive %s", current_clock().monotonic() - t0,
                      archive.name());
}

// Finds or makes one directory level. No value means that the name is taken by something other
// than a directory, and the tree is left unchanged.
std::optional<uint64_t> FuseBackend::_process_inner(std::string_view name, uint64_t parent) {
    if (name.empty()) return new_synthetic(parent);
    if (auto existing = lookup(parent, name)) {
        if (!is_directory(*existing)) return std::nullopt;
        return existing;
    }
    const uint64_t ino = new_synthetic(parent);
    // Made directories share one immutable record. When a real item turns up, `set_record`
    // replaces this inode's pointer and leaves the other directories alone.
    items_[ino] = default_dir_record_;
    enter(parent, name, ino);
    return ino;
}

// Places one item under `parent`, either with its own inode or, for a further member of a hard
// link group, with the inode of the first. `path` is relative to `base`, which is why link targets
// are looked up from there.
void FuseBackend::_process_leaf(std::string_view name, const std::string& path, Item item, uint64_t parent,
                                bool is_dir, uint64_t item_inode, HardLinks& hlm, uint64_t base) {
    item.path.reset();
    uint64_t inode = item_inode;
    if (item.hlid) {
        if (const std::string* remembered = hlm.retrieve(*item.hlid)) {
            std::optional<std::string> target = *remembered;
            if (versions) {
                // In versions mode the remembered path names a directory of versions, not the
                // file. For "d/f.txt" at version 2 the entry to share is "d/f.txt/f.00002.txt".
                auto v = file_versions_.find(*target);
                // A first member without a version (a FIFO or a device) has
                // no versioned entry to share: this one stands on its own.
                target = v == file_versions_.end() ? std::nullopt
                                                   : std::optional(make_versioned_name(*target, v->second, true));
            }
            if (target) {
                std::optional<uint64_t> t = find_from(base, *target);
                if (!t) {
                    fuse_logger.warning("Skipping broken hard link: %s -> %s", path, *target);
                    return;
                }
                Item rec = *get_item(*t);
                // A missing count stands for one link, so the second member raises it to 2 and the
                // third to 3. The record is copied because the shared one is const and may be in
                // use elsewhere.
                rec.nlink = rec.nlink.value_or(1) + 1;
                set_record(*t, std::make_shared<const Item>(std::move(rec)));
                inode = *t;
            }
        } else {
            // The first member's record is stored under its own inode, and its path is remembered
            // so that later members with the same `hlid` can find it.
            set_record(item_inode, std::make_shared<const Item>(item));
            hlm.remember(*item.hlid, path);
        }
    }
    std::string entry_name(name);
    if (versions && !is_dir) {
        // The file's name becomes a directory that holds its versions, so the same path from
        // several archives meets in one place. An item without chunks, such as a symlink, keeps
        // its plain name inside that directory.
        auto d = _process_inner(name, parent);
        if (!d) {
            fuse_logger.warning("Skipping %s: the path is taken by an entry that is not a directory", path);
            return;
        }
        parent = *d;
        if (item.chunks) {
            const int64_t version = file_version(item, path);
            entry_name = make_versioned_name(name, version);
            file_versions_[path] = version;
        }
    }
    set_parent(inode, parent, is_dir);
    // When a file is unchanged since the previous archive, its versioned name is the same too, so
    // the entry now points to the newer item's inode.
    if (!entry_name.empty()) enter(parent, entry_name, inode);
}

// Requires `item.chunks` to be set. Contents are compared through a hash of the chunk ids in
// order, so no file data is read.
int64_t FuseBackend::file_version(const Item& item, std::string_view path) {
    const std::string file_id = low_level::blake2b_128(path);
    FuseVersionsIndex::Version v = versions_index_.get(file_id, {0, std::nullopt});
    std::string ids;
    ids.reserve(item.chunks->size() * 32);
    for (const ChunkListEntry& c : *item.chunks) ids += c.id_view();
    std::string contents_id = low_level::blake2b_128(ids);
    // Only the latest contents are remembered per path: contents A, A, B, A give versions 1, 1, 2,
    // 3. A path seen for the first time has no contents id, which differs from any hash and turns
    // the default 0 into 1.
    if (v.contents_id != contents_id) {
        ++v.version;
        versions_index_.set(file_id, {v.version, std::move(contents_id)});
    }
    return v.version;
}

}  // namespace vesk
