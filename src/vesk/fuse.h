// The tree a mount shows, in plain C++ (no FUSE types): the mount's
// operations ask it by inode number, and tests drive it directly.
//
//   FuseBackend tree(manifest, {.list_archives = ..., .make_filter = ...}, *decrypted);
//   tree.default_dir = ...;  tree.versions = false;   // mount settings first
//   tree._create_filesystem();                        // root + one pending directory per archive
//   tree.check_pending_archive(ino);                  // before looking into a directory
//   auto child = tree.lookup(ino, "etc");
//   std::shared_ptr<const Item> rec = tree.get_item(*child);
//
// Inode numbers come from two spaces: synthetic ones counting up from 1 (the
// root) for the root, the archive directories and every directory the tree
// needs that no item provides; and item inodes (ItemCache::INODE_BASE and
// above) that the item cache gives the items. Synthetic numbers never reach
// the item space: reading an archive that would need more fails with an
// error instead.
//
// A whole-repository mount names one directory per archive (archives sharing
// a name get "-" and the first 8 hex digits of their id) and reads an archive
// only when its directory is first entered. With `versions`, every archive is
// read at once into one tree where each file becomes a directory named like
// it, holding one entry per distinct content (notes.00001.txt, ...).
//
// Hard links of an archive share the first member's inode, whose link count
// rises with every further member. Records that differ from those in the
// item cache (synthetic directories, first members of hard-link groups,
// raised link counts, directory items that took over a synthetic directory)
// are kept in memory; the rest are decoded again by inode, at most FILES of
// them held at a time.
//
// Memory per item: one parent number in a paged array and its name with one
// directory entry; directory look-ups are hashed. Not thread-safe: the mount
// serves requests from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/archive.h"
#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/item.h"
#include "vesk/item_cache.h"
#include "vesk/manifest.h"
#include "vesk/repository_cache.h"

namespace vesk {

// File versions of the versions view: 16-byte file ids to (version number,
// 16-byte contents id). Entries are never removed.
class FuseVersionsIndex {
public:
    struct Version {
        int64_t version = 0;
        std::optional<std::string> contents_id;
        bool operator==(const Version&) const = default;
    };
    // The stored pair, or the default.
    Version get(std::string_view key, Version default_value) const;
    // Replaces any earlier pair.
    void set(std::string_view key, Version value);
    size_t size() const { return map_.size(); }

private:
    std::unordered_map<std::string, Version> map_;
};

// The name of a version: the version (at least five digits) goes between the
// stem and the extension of the last path element, where the extension runs
// from the last "." that has a character other than "." before it:
// notes.txt -> notes.00003.txt, README -> README.00003, .bashrc ->
// .bashrc.00003, a.tar.gz -> a.tar.00003.gz. With add_dir the name first gets
// "/" and its last element appended (a/b.txt -> a/b.txt/b.00003.txt), the
// entry's place in the versions view.
std::string make_versioned_name(std::string_view name, int64_t version, bool add_dir = false);

// What the mount command hands the tree: the archives its filters select, in
// their order, and a fresh item filter per archive (none: every item; the
// filter also drops items with no more path elements than are stripped).
struct FuseBackendArgs {
    std::function<std::vector<ArchiveInfo>()> list_archives;
    std::function<ItemCache::Filter()> make_filter;
    int64_t strip_components = 0;
    bool numeric_ids = false;
};

// The directory name of each archive of a mount, in their order: the
// archive's name, and for a name that several archives share, "-" and the
// first 8 hex digits of its id; more digits where 8 would still give two
// directories one name.
std::vector<std::string> fuse_archive_dir_names(const std::vector<ArchiveInfo>& archives);

// The ids of an archive's item-stream chunks; an id of the wrong length is
// an IntegrityError naming the archive.
std::vector<ChunkId> fuse_item_stream_ids(const Archive& archive);

// An item's path as a mount shows it: `path` without its first `strip`
// elements (--strip-components), split at "/" into `out` without empty and
// "." elements. False (and `out` left incomplete) for a path with a ".."
// element or a NUL byte, which must never become a name the kernel sees.
bool fuse_split_item_path(std::string_view path, int64_t strip, std::vector<std::string_view>& out);
// The elements joined with "/": the path the tree has an item under.
std::string fuse_join_path(const std::vector<std::string_view>& elements);

// The mount settings either kind of tree takes before it is built.
// default_dir is the record of every directory no item provides (each tree
// makes one as mode 0o40755, now, the process's ids; the mount sets its own
// from the options).
struct FuseTreeSettings {
    bool allow_damaged_files = false;
    bool versions = false;
    std::optional<int64_t> uid_forced, gid_forced;
    uint32_t umask = 0;
    int64_t default_uid = 0, default_gid = 0;
    Item default_dir;
};

class FuseBackend : public FuseTreeSettings {
public:
    static constexpr uint64_t ROOT_INODE = 1;
    // Records loaded from the item cache that stay decoded.
    static constexpr size_t FILES = 4;

    struct DirEntry {
        std::string_view name;  // bytes, as in the file system
        uint64_t inode = 0;
    };

    FuseBackend(ArchiveManifest& manifest, FuseBackendArgs args, RepositoryNoCache& decrypted_repository);
    virtual ~FuseBackend();
    FuseBackend(const FuseBackend&) = delete;
    FuseBackend& operator=(const FuseBackend&) = delete;

    // The highest synthetic inode number (a seam for tests; never at or
    // above ItemCache::INODE_BASE).
    uint64_t synthetic_inode_limit = ItemCache::INODE_BASE - 1;

    // The root and the archive directories; with `versions` every archive is
    // read now. Called once.
    void _create_filesystem();
    // The record of an inode of the tree; ProgrammingError for another.
    std::shared_ptr<const Item> get_item(uint64_t inode);
    // Reads the archive of a pending archive directory into it (once); other
    // inodes are left alone. Errors of the archive's read propagate; what was
    // read before stays in the tree.
    void check_pending_archive(uint64_t inode);
    // The inode reached from the root through the prefix's and then the
    // path's "/"-separated segments; nothing when one is missing. Pending
    // archives are not read.
    std::optional<uint64_t> find_inode(std::string_view path, std::string_view prefix = {}) const;

    // The directory's entries in insertion order (none for a file or an
    // empty directory); valid until the tree changes.
    std::span<const DirEntry> contents(uint64_t dir) const;
    std::optional<uint64_t> lookup(uint64_t dir, std::string_view name) const;
    // The parent (the root's is the root); 0 for an unknown inode.
    uint64_t parent(uint64_t inode) const;
    bool is_pending(uint64_t inode) const { return pending_archives_.count(inode) != 0; }
    size_t pending_archive_count() const { return pending_archives_.size(); }
    // Synthetic inodes given out, and nodes with a parent.
    uint64_t inode_count() const { return inode_count_; }
    uint64_t edge_count() const { return edges_; }
    ItemCache& cache() { return cache_; }
    const FuseBackendArgs& args() const { return args_; }
    ArchiveManifest& manifest() { return manifest_; }
    // Archive id (bytes) -> its directory's name.
    const std::map<std::string, std::string>& archive_root_dir() const { return archive_root_dir_; }

protected:
    // Reads one archive into the tree below the directory named `prefix`
    // (the root when empty).
    void _process_archive(const ArchiveInfo& archive, std::string_view prefix);
    // The same below the directory `base`.
    void read_archive(const ArchiveInfo& archive, uint64_t base);

private:
    class Directory;
    class ParentTable;
    using HardLinks = HardLinkManager<std::string, std::string>;

    // The existing directory of that name, or a new synthetic one; nothing
    // when the name is taken by something that is not a directory.
    std::optional<uint64_t> _process_inner(std::string_view name, uint64_t parent);
    void _process_leaf(std::string_view name, const std::string& path, Item item, uint64_t parent, bool is_dir,
                       uint64_t item_inode, HardLinks& hlm, uint64_t base);
    int64_t file_version(const Item& item, std::string_view path);
    uint64_t new_synthetic(uint64_t parent);
    std::optional<uint64_t> find_from(uint64_t base, std::string_view path) const;
    bool is_directory(uint64_t inode) const;
    void set_parent(uint64_t inode, uint64_t parent, bool is_dir);
    void enter(uint64_t dir, std::string_view name, uint64_t inode);
    // A record of our own for the inode, replacing what get_item gave.
    void set_record(uint64_t inode, std::shared_ptr<const Item> record);
    std::string_view store_name(std::string_view name);

    ArchiveManifest& manifest_;
    FuseBackendArgs args_;
    ItemCache cache_;
    std::unordered_map<uint64_t, std::shared_ptr<const Item>> items_;
    LRUCache<uint64_t, std::shared_ptr<const Item>> inode_cache_{FILES};
    std::unique_ptr<ParentTable> parents_;
    std::unordered_map<uint64_t, std::unique_ptr<Directory>> dirs_;
    // Entry names, in blocks that never move.
    std::vector<std::unique_ptr<char[]>> name_blocks_;
    size_t name_block_used_ = 0, name_block_size_ = 0;
    std::shared_ptr<const Item> default_dir_record_;
    std::map<uint64_t, ArchiveInfo> pending_archives_;
    std::map<std::string, std::string> archive_root_dir_;
    FuseVersionsIndex versions_index_;
    std::unordered_map<std::string, int64_t> file_versions_;
    uint64_t inode_count_ = 0;
    uint64_t edges_ = 0;
};

}  // namespace vesk
