// The file system of the path-based mount (the libfuse 3 high-level
// interface, where every call names a path and open files are handles), in
// plain C++: no FUSE type, no kernel. A thin glue hands each kernel call to
// the operation of the same name and copies the result out.
//
//   hlfuse::FuseBackend fs(manifest, {.list_archives = ..., .make_filter = ...}, repository);
//   fs.default_dir = ...; fs.umask = ...;   // mount settings first
//   fs._create_filesystem();                // root + one pending directory per archive
//   hlfuse::Stat st;
//   int rc = fs.getattr("/daily/etc/hosts", st);        // 0 or -errno
//   uint64_t fh; fs.open("/daily/etc/hosts", O_RDONLY, fh);
//   int64_t n = fs.read("/daily/etc/hosts", buf, 0, fh); // bytes or -errno
//
// Glue contract. Every operation returns 0 (read: the byte count, >= 0) or a
// negative errno, and never throws for what the repository holds: damaged or
// missing data, a malformed item stream or a failing read of a pending
// archive become -EIO (logged), and the tree keeps what was read before the
// fault. Only signal exceptions (SignalException, KeyboardInterrupt) pass
// through, so the loop that serves can end at once; the glue must catch them.
// The glue
//   - converts Stat/StatFs to struct stat/statvfs (times with to_timespec),
//   - passes readdir's filler results on with the offset 0 and the attributes
//     (the whole listing is taken in one call),
//   - copies readlink's target (truncated, NUL-terminated) and answers the
//     size negotiation of listxattr/getxattr itself (size 0: the length;
//     too small: -ERANGE),
//   - passes fi->fh as the handle, and no handle where libfuse gives none.
// Names are bytes end to end: what the archive holds is what the kernel gets.
//
// Tree. One node (DirEntry) per entry; inode numbers come from one counter in
// creation order: the root is 1, then archive directories, missing
// directories and items as they are made. A later member of a hard-link group
// gives up its own number for the first member's, whose link count rises.
// Records live packed (MessagePack, without "path") and are decoded afresh on
// every access: memory is about the packed size per item.
//
// Untrusted input: item streams are read with a bounded streaming unpacker;
// a path holding a ".." element or a NUL byte is left out with a warning
// (empty and "." elements are dropped); chunk data whose size differs from
// the recorded one, and recorded sizes beyond the largest chunk, are EIO.
//
// Mounting. mount() parses the options and makes default_dir as the
// inode-based mount does, builds the tree and hands the C table of
// vesk/fuse_impl.h (c_ops(), over the operations below) to the shared
// serving sequence of vesk/fuse_operations.h: mounted first, then in the
// background unless in the foreground, served from one thread. Whatever
// ends the loop (an outside unmount, SIGINT, SIGTERM, SIGHUP), closing
// unmounts: this binding makes no unmount decision of its own.
//
// Not thread-safe: the mount serves its calls from one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk/archive.h"
#include "vesk/fuse.h"
#include "vesk/fuse_impl.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/item.h"
#include "vesk/repository.h"

namespace vesk::hlfuse {

// One node of the tree. Children keep their insertion order; looking one up
// is hashed in large directories.
class DirEntry {
public:
    DirEntry(uint64_t ino_, DirEntry* parent_ = nullptr);
    ~DirEntry();
    DirEntry(const DirEntry&) = delete;
    DirEntry& operator=(const DirEntry&) = delete;

    uint64_t ino;
    DirEntry* parent;  // none for the root

    // Sets the entry, replacing one of the same name.
    void add_child(std::string_view name, DirEntry* child);
    DirEntry* get_child(std::string_view name) const;
    bool has_child(std::string_view name) const { return get_child(name) != nullptr; }
    size_t child_count() const;

    class Children;
    // (name, node) in insertion order; the names are valid until the next
    // add_child of this node.
    class ChildRange {
    public:
        struct iterator {
            const Children* c;
            size_t i;
            std::pair<std::string_view, DirEntry*> operator*() const;
            iterator& operator++() {
                ++i;
                return *this;
            }
            bool operator!=(const iterator& o) const { return i != o.i; }
        };
        iterator begin() const { return {c_, 0}; }
        iterator end() const;

    private:
        friend class DirEntry;
        explicit ChildRange(const Children* c) : c_(c) {}
        const Children* c_;
    };
    ChildRange iter_children() const { return ChildRange(children.get()); }

    // None until the first child is added.
    std::unique_ptr<Children> children;
};

// What getattr reports (the glue's struct stat). Times in nanoseconds.
struct Stat {
    uint64_t ino = 0;
    uint32_t mode = 0;
    uint64_t nlink = 1;
    int64_t uid = 0, gid = 0;
    uint64_t rdev = 0;
    int64_t size = 0;
    int64_t blocks = 0;  // 512-byte units
    int64_t atime_ns = 0, mtime_ns = 0, ctime_ns = 0;
};

// What statfs reports (the glue's struct statvfs).
struct StatFs {
    uint64_t bsize = 512, frsize = 512;
    uint64_t blocks = 0, bfree = 0, bavail = 0;
    uint64_t files = 0, ffree = 0, favail = 0;
    uint64_t namemax = 255;
};

// Nanoseconds as seconds and nanoseconds (0..999999999), also before 1970.
struct TimeSpec {
    int64_t sec = 0, nsec = 0;
};
TimeSpec to_timespec(int64_t ns);

// readdir hands every entry to this; false stops the listing.
using DirFiller = std::function<bool(std::string_view name, const Stat& st, int64_t offset)>;

class FuseBackend : public FuseTreeSettings, public MountHooks {
public:
    static constexpr uint64_t BLOCK_SIZE = 512;
    // Read positions remembered, one per handle.
    static constexpr size_t FILES = 4;

    // The data cache holds `data_cache_entries` chunks (none: the integer in
    // VESK_MOUNT_DATA_CACHE_ENTRIES, else the number of processors).
    FuseBackend(ArchiveManifest& manifest, FuseBackendArgs args, RepositoryBase& repository,
                std::optional<size_t> data_cache_entries = std::nullopt);
    ~FuseBackend();
    FuseBackend(const FuseBackend&) = delete;
    FuseBackend& operator=(const FuseBackend&) = delete;


    // The root and the archive directories; with `versions` every archive is
    // read now (errors propagate). Called once.
    void _create_filesystem();

    // ---- operations (see the glue contract above)
    int statfs(std::string_view path, StatFs& out);
    int getattr(std::string_view path, Stat& out, std::optional<uint64_t> fh = std::nullopt);
    // The names, each followed by a NUL byte (as listxattr(2) gives them).
    int listxattr(std::string_view path, std::string& out);
    int getxattr(std::string_view path, std::string_view name, std::string& value, uint32_t position = 0);
    // Opening for writing is EROFS.
    int open(std::string_view path, int flags, uint64_t& fh);
    int release(std::string_view path, uint64_t fh);
    int create(std::string_view path, mode_t mode, uint64_t& fh);
    int64_t read(std::string_view path, std::span<char> buf, int64_t offset, uint64_t fh);
    int readdir(std::string_view path, const DirFiller& fill);
    int readlink(std::string_view path, std::string& target);

    // ---- mounting
    // Parses the options into the settings above (ValueError "unsupported
    // value in option: %s"), makes default_dir, builds the tree, mounts
    // through `binding` (the process's choice unless set) and serves until
    // the file system is unmounted or a signal ends the loop; unmounts in
    // every case. A binding that fails to mount: RTError "FUSE mount
    // failed". Ended by a signal: that signal's exception (KeyboardInterrupt,
    // SigTerm, SigHup).
    void mount(const std::string& mountpoint, const std::optional<std::string>& options, bool foreground = false,
               bool show_rc = false);
    // The C table over this object: 0 or a positive errno, never an
    // exception; an operation that meets a signal's exception ends the loop
    // as that signal would.
    const vesk_fuse_path_ops& c_ops() const { return c_ops_; }

    // ---- the tree
    // The node of an absolute path ("/" or "" is the root); pending archives
    // on the way and at the end are read first (errors propagate). Nothing
    // when a segment is missing.
    DirEntry* _find_node(std::string_view path);
    // From `root`, without reading pending archives; "" or "." is root.
    DirEntry* _find_node_from_root(DirEntry* root, std::string_view path) const;
    // Reads the archive of a pending archive node into it (once).
    void check_pending_archive(DirEntry* node);
    // The node's attributes; nothing when its record is gone.
    std::optional<Stat> _make_stat_dict(const DirEntry& node) const;

    // Records by inode, stored packed without "path"; nullptr removes.
    void set_inode(uint64_t ino, const Item* item);
    std::optional<Item> get_inode(uint64_t ino) const;

    DirEntry* root() const { return root_; }
    uint64_t current_ino() const { return current_ino_; }
    uint64_t handle_count() const { return handle_count_; }
    size_t open_handles() const { return handles_.size(); }
    size_t pending_archive_count() const { return pending_archives_.size(); }
    bool is_pending(const DirEntry* node) const { return pending_archives_.count(node) != 0; }
    size_t data_cache_capacity() const { return data_cache_.capacity(); }
    size_t data_cache_size() const { return data_cache_.size(); }
    // Bytes of packed records held.
    size_t record_bytes() const { return record_bytes_; }
    // Archive id (bytes) -> its directory's name.
    const std::map<std::string, std::string>& archive_root_dir() const { return archive_root_dir_; }
    // The statistics report of SIGUSR1: "fuse: %d inodes" at debug level.
    void log_stats() const;

protected:
    using HardLinks = HardLinkManager<std::string, std::string>;
    // Reads one archive into the tree below root_node (the root in the
    // versions view).
    void _process_archive(const ArchiveInfo& archive, DirEntry* root_node);
    // Places one item of an archive.
    void _process_item(Item item, DirEntry* root_node, HardLinks& hlm);

private:
    struct ChunkIdHash {
        size_t operator()(const ChunkId& id) const noexcept;
    };
    struct RecordSlot {
        uint32_t block = 0, offset = 0, length = 0, capacity = 0;
    };

    DirEntry* _create_node(const Item* item, DirEntry* parent);
    DirEntry* child_dir(DirEntry* parent, std::string_view name);
    void _process_leaf_versioned(const std::vector<std::string_view>& segments, const std::string& path,
                                 const Item& item, DirEntry* root_node, HardLinks& hlm);
    std::optional<int64_t> _file_version(const Item& item, std::string_view path);
    void raise_link_count(uint64_t ino);
    DirEntry* handle_node(uint64_t fh) const;
    int64_t read_chunks(const Item& item, std::span<char> buf, int64_t offset, uint64_t fh);
    std::shared_ptr<const Item> read_record(uint64_t fh, const DirEntry& node);
    void store_record(uint64_t ino, std::string_view packed);

    ArchiveManifest& manifest_;
    FuseBackendArgs args_;
    RepositoryBase& repository_;
    std::deque<DirEntry> nodes_;
    DirEntry* root_ = nullptr;
    uint64_t current_ino_ = 0;
    // inodes: slot per inode number (index = number), bytes in blocks that
    // never move.
    std::vector<RecordSlot> inodes_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_used_ = 0, block_size_ = 0, record_bytes_ = 0;
    msgpack::Packer packer_;
    std::unordered_map<const DirEntry*, ArchiveInfo> pending_archives_;
    std::unordered_map<uint64_t, DirEntry*> handles_;
    uint64_t handle_count_ = 0;
    LRUCache<ChunkId, std::string, ChunkIdHash> data_cache_;
    // handle -> (chunk index, offset at which that chunk begins).
    LRUCache<uint64_t, std::pair<size_t, uint64_t>> _last_pos{FILES};
    // The decoded records of the files read last, by handle, with the
    // generation of the records they were decoded from: a large file's
    // chunk list is not decoded again for every read.
    struct ReadRecord {
        uint64_t generation = 0;
        std::shared_ptr<const Item> item;
    };
    LRUCache<uint64_t, ReadRecord> read_records_{FILES};
    // Advances with every change of a record.
    uint64_t generation_ = 0;
    std::map<std::string, std::string> archive_root_dir_;
    FuseVersionsIndex versions_index_;
    std::unordered_map<std::string, int64_t> file_versions_;
    // Inodes that hard-link members share (their records must stay).
    std::unordered_set<uint64_t> shared_inos_;
    std::string ids_scratch_, parse_buf_;
    vesk_fuse_path_ops c_ops_{};
    // What the C table's readlink hands out (valid until the next call).
    std::string c_link_;
    friend struct HlfuseCTable;
    std::vector<std::string_view> segs_scratch_;
};

}  // namespace vesk::hlfuse
