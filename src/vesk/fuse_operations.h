// The read-only file system of an inode-based FUSE binding: the tree of
// FuseBackend answered by inode through the C operations table of
// vesk/fuse_impl.h, and the mount's whole life (options, tree, mount,
// background, serving, closing). The option parsing, the synthetic
// directory and the serving sequence are shared with the path-based file
// system (vesk/hlfuse.h).
//
//   FuseOperations ops(manifest, tree_args, *decrypted);   // over cache_if_remote(..., decrypted_cache)
//   ops.mount("/mnt/x", "versions,uid=1000", /*foreground=*/true, /*show_rc=*/false);
//
// Serving runs on the calling thread only, one request at a time, from a
// poll loop of our own: the binding's descriptor, a self-pipe that the
// signal handlers write to, and a timer. While serving, SIGINT, SIGTERM and
// SIGHUP end the loop at once and SIGUSR1 asks for the statistics report;
// these handlers are installed whatever disposition was inherited (a mount
// started in the background of a shell stops on SIGINT) and only set flags.
// The loop calls the repository's info() at least every REFRESH_INTERVAL
// seconds, so that an idle mount keeps its lock fresh.
//
// Reading walks the chunk list of the file from the position where that
// file's last read began (four files are remembered), fetching chunks
// straight from the repository; a chunk stays decoded in the data cache only
// while a read has stopped inside it.
//
// No exception reaches the binding: every operation answers an errno (EIO
// for anything unexpected, with the failure logged).
#pragma once

#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/fuse.h"
#include "vesk/fuse_impl.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/datastruct.h"
#include "vesk/item.h"
#include "vesk/repository.h"

namespace vesk {

// An operation's answer other than success.
class FuseErrno : public PlainException {
public:
    explicit FuseErrno(int err) : err_(err) {}
    int err() const { return err_; }
    const char* what() const noexcept override { return "FuseErrno"; }

private:
    int err_;
};

// ---------------------------------------------------------------- shared by both kinds of mount

// The mount settings taken out of the option list, and the rest of it.
struct MountSettings {
    bool allow_damaged_files = false;
    bool versions = false;
    std::optional<int64_t> uid_forced, gid_forced;
    uint32_t umask = 0;
    // For the binding: "fsname=veskfs", "ro", "default_permissions" (unless
    // ignore_permissions), then what -o gave and no setting took.
    std::vector<std::string> binding_options;
};
// Builds the option list ("fsname=veskfs", "ro", "default_permissions",
// then the comma-separated `options`) and takes out volname,
// ignore_permissions, allow_damaged_files, versions, uid, gid and umask
// (their first occurrence each). A value that does not fit: ValueError
// "unsupported value in option: %s" with the whole option.
MountSettings parse_mount_options(const std::string& mountpoint, const std::optional<std::string>& options);

// The record of every directory no item provides, and the ids shown where
// an item has none.
struct MountDefaultDir {
    Item dir;
    int64_t uid = 0, gid = 0;
};
// 0o40755 less umask, now, the forced or the process's ids and their names.
MountDefaultDir make_mount_default_dir(std::optional<int64_t> uid_forced, std::optional<int64_t> gid_forced,
                                       uint32_t umask);

// What a file system hands the shared mount sequence.
struct MountServing : MountHooks {
    uint32_t kind = VESK_FUSE_INODE;
    // The C table of that kind.
    const void* ops = nullptr;
    // Its lock: refreshed from the loop, moved to the background process.
    RepositoryBase* repository = nullptr;
    // The statistics report (SIGUSR1, SIGINFO), from the loop.
    std::function<void()> report;
    // Whether closing always unmounts (the path-based binding); else only
    // after an outside unmount or SIGINT in the foreground.
    bool always_unmount = false;
};
// Mounts through the binding (on the absolute mount point), then goes to
// the background unless `foreground` (a local repository's lock moves
// along) and serves from this thread until the file system is unmounted
// from outside or a signal ends the loop; closes the binding whatever way
// the loop ended. A refused mount: RTError "FUSE mount failed", before any
// process was started. Ended by a signal: that signal's exception
// (KeyboardInterrupt, SigTerm, SigHup) after closing.
void mount_and_serve(const MountServing& how, const std::string& mountpoint,
                     const std::vector<std::string>& binding_options, bool foreground, bool show_rc);
// From inside an operation of a serving loop: end the loop as the signal
// `sig` would (an operation that met a signal's exception).
void stop_serving(int sig);
// Inside a catch handler of an operation: when the exception being handled
// is a signal's (KeyboardInterrupt, SigHup, SigTerm or another
// SignalException), ends the loop as that signal would and returns true.
bool stop_serving_for_signal() noexcept;

// ---------------------------------------------------------------- the inode-based file system

class FuseOperations : public FuseBackend, public MountHooks {
public:
    // Seconds the kernel may keep entries and attributes.
    static constexpr double ATTR_VALIDITY = 300;
    // Files whose last read position is remembered.
    static constexpr size_t POSITIONS = 4;

    FuseOperations(ArchiveManifest& manifest, FuseBackendArgs args, RepositoryNoCache& decrypted_repository);
    ~FuseOperations() override;

    // ---- mounting

    // parse_mount_options into the mount settings; the rest, for the binding.
    std::vector<std::string> parse_options(const std::string& mountpoint, const std::optional<std::string>& options);
    // The synthetic directory record from the settings
    // (make_mount_default_dir).
    void make_default_dir();

    // Parses the options, builds the tree, then mount_and_serve through
    // `binding` (the process's choice unless set); unmounts only after an
    // outside unmount or for SIGINT in the foreground.
    void mount(const std::string& mountpoint, const std::optional<std::string>& options, bool foreground = false,
               bool show_rc = false);

    // ---- the operations (what the C table calls; they may throw)

    vesk_fuse_attr getattr(uint64_t inode);
    // Nothing when there is no such name.
    std::optional<vesk_fuse_attr> lookup_entry(uint64_t parent, std::string_view name);
    // ".", "..", then the entries, from position `offset` on; fill returns
    // false when it takes no more.
    void readdir(uint64_t dir, int64_t offset,
                 const std::function<bool(std::string_view name, const vesk_fuse_attr& attr, int64_t next)>& fill);
    // Up to `size` bytes at `offset` into out; the count. FuseErrno(EIO) for
    // a missing chunk without allow_damaged_files.
    size_t read(uint64_t inode, int64_t offset, size_t size, char* out);
    std::string readlink(uint64_t inode);
    std::vector<std::string> listxattr(uint64_t inode);
    // Nothing (ENOATTR) when the record has no such attribute.
    std::optional<std::string> getxattr(uint64_t inode, std::string_view name);
    static struct statvfs statfs();

    // The C table over this object.
    const vesk_fuse_inode_ops& c_ops() const { return c_ops_; }

    // ---- statistics

    // The report's lines (SIGUSR1), the fetched-object cache's own line
    // aside.
    std::vector<std::string> statistics_lines() const;
    void log_statistics();
    size_t data_cache_capacity() const { return data_cache_.capacity(); }
    size_t data_cache_entries() const { return data_cache_.size(); }
    // Chunks fetched from the repository by reads (tests).
    uint64_t chunk_fetches = 0;
    // Where the inode's last read began (chunk index, file offset of that
    // chunk), without changing which file was read last.
    std::optional<std::pair<size_t, uint64_t>> remembered_position(uint64_t inode) const;

private:
    struct Position {
        size_t chunk = 0;
        uint64_t start = 0;  // file offset where that chunk begins
    };
    // The decoded chunk, fetched or zeros.
    std::shared_ptr<const std::string> fetch_chunk(const ChunkListEntry& chunk);

    RepositoryNoCache& decrypted_;
    LRUCache<std::string, std::shared_ptr<const std::string>> data_cache_;
    LRUCache<uint64_t, Position> last_pos_{POSITIONS};
    vesk_fuse_inode_ops c_ops_{};
};

// The data cache's capacity: VESK_MOUNT_DATA_CACHE_ENTRIES, else the CPU
// count. A value that is not a positive integer is an Error naming it.
size_t mount_data_cache_entries();

}  // namespace vesk
