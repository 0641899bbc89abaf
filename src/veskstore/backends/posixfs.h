// The store back end for a local directory: every item is one file below an
// absolute base path, every namespace and nesting level one directory.
//
// Items are written under a temporary name ending in ".tmp" in the target's
// directory and renamed over the target, so a reader sees the old or the new
// value, never a part; such temporaries are never listed. An optional
// permission map restricts what may be listed, read, written, overwritten and
// deleted (the repository's permission modes).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vesk/platform/base.h"
#include "veskstore/backend.h"

namespace vesk::store {

class PosixFS : public BackendBase {
public:
    // `path` must be absolute (else BackendError "path must be an absolute
    // path"). With do_fsync, stored files are synced before the rename.
    explicit PosixFS(std::string path, bool do_fsync = false, std::optional<Permissions> permissions = std::nullopt);
    ~PosixFS() override;
    PosixFS(const PosixFS&) = delete;
    PosixFS& operator=(const PosixFS&) = delete;

    const std::string& base_path() const { return base_path_; }
    // The local path (the base path), parallel writes, durable directories
    // and permissions.
    BackendCapabilities capabilities() const override;
    // Empty: everything is allowed.
    void set_permissions(Permissions permissions) override { permissions_ = std::move(permissions); }
    const Permissions& permissions() const { return permissions_; }
    // Items below these directories are made durable whatever do_fsync says:
    // the file is synced before the rename, its directory after it, and
    // directories made for it together with their parents up to the base.
    void set_durable_dirs(std::vector<std::string> dirs) override { durable_dirs_ = std::move(dirs); }
    // Every item stored since the last sync made durable. After a few stores
    // (at most SYNC_EACH_MAX, and no move or mkdir), each of those files is
    // synced, then the directories their names and new directories went
    // into and those removed names left (a removal is durable only then
    // too): a syncfs would also wait for everything else the file system has
    // to write (other programs' files too), which costs a run that stored a
    // handful of objects far more. After more, one syncfs of the file system
    // the storage is on: cheaper than syncing each file and its directory,
    // since it waits once for all of it.
    void sync() override;
    static constexpr size_t SYNC_EACH_MAX = 32;
    const std::vector<std::string>& durable_dirs() const { return durable_dirs_; }

    void create() override;
    void destroy() override;
    void open() override;
    void close() override;
    bool is_open() const override { return dirfd_ >= 0; }

    void mkdir(const std::string& name) override;
    void rmdir(const std::string& name) override;
    ItemInfo info(const std::string& name) override;
    std::string load(const std::string& name, std::optional<uint64_t> size = std::nullopt,
                     uint64_t offset = 0) override;
    void store(const std::string& name, std::string_view value) override;
    void delete_(const std::string& name) override;
    void move(const std::string& curr_name, const std::string& new_name) override;
    std::unique_ptr<ItemInfoSeq> list(const std::string& name) override;
    // Both namings of temporaries (this back end's and the SFTP one's, for a
    // storage reached both ways), regular files only, never through a
    // symbolic link; "D" is needed at the temporary's path.
    uint64_t remove_stale_temporaries(const std::string& name, double max_age,
                                      const std::function<void()>& each_directory = {}) override;

    // Seam for tests: the calls that put a stored file in place go through
    // `ops` (nullptr: the system's), for example to stop a writer there.
    void set_file_ops(platform::FileOps* ops) { file_ops_ = ops; }

private:
    // PermissionDenied unless one of `required` is granted at the name or a
    // directory above it.
    void check_permission(const std::string& name, std::string_view required) const;
    void require_open() const;
    void require_closed() const;
    std::string full_path(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Makes a directory (relative to the base) with its parents.
    void makedirs(const std::string& rel) const;
    // Makes a directory (relative to the base) with its parents unless it
    // is known to exist; whether anything was made. Directories are learnt
    // a parent at a time (one listing), and remembered while the storage is
    // open, so that a writer neither probes nor fails an open per item.
    bool ensure_dir(const std::string& dir);
    // Lists a directory's subdirectories into the known ones (making the
    // directory when it is missing); whether anything was made.
    bool learn_subdirs(const std::string& dir);
    // A directory no longer known to exist (removed, or found missing).
    void forget_dir(const std::string& dir);
    void forget_dirs();
    bool is_durable(const std::string& name) const;
    // fsync of a directory relative to the base ("" is the base itself).
    void sync_dir(const std::string& rel) const;
    // remove_stale_temporaries in the open directory `fd` (the store name
    // `name`) and below.
    uint64_t remove_temporaries_at(int fd, const std::string& name, int64_t cutoff_ns, int depth,
                                   const std::function<void()>& each_directory);

    std::string base_path_;
    bool do_fsync_;
    Permissions permissions_;
    std::vector<std::string> durable_dirs_;
    int dirfd_ = -1;  // the base directory while open
    platform::FileOps* file_ops_ = nullptr;
    // Directories below the base known to exist, and those whose every
    // subdirectory is among them (writers on several threads share them).
    std::mutex dirs_mu_;
    std::unordered_set<std::string> known_dirs_, listed_dirs_;
    // What the next sync must make durable: the names stored since the last
    // one and the directories whose entries they (or removals) changed, relative to the
    // base; `unsynced_all_` when that is more than a few (then a syncfs).
    std::mutex unsynced_mu_;
    std::vector<std::string> unsynced_files_, unsynced_dirs_;
    bool unsynced_all_ = false;
    // One sync at a time: a second one, which finds nothing left to take,
    // must not return while the first still makes durable what it took.
    std::mutex sync_mu_;
    // Records a store (its directory, and whether directories were made for it).
    void note_stored(const std::string& name, const std::string& dir, bool made_dirs);
    // Records a removal from the directory.
    void note_deleted(const std::string& dir);
    // Every later sync becomes a syncfs until the next one.
    void note_unsynced_all();
};

// A PosixFS for "file://" plus an absolute path; nothing for any other URL
// (file://host/x is not a file URL).
std::unique_ptr<PosixFS> get_file_backend(std::string_view url);

}  // namespace vesk::store
