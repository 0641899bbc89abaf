/*
 * Keeps items as files below base_path_, reached through the descriptor dirfd_ that open() sets
 * and close() resets to -1. Item operations check the name, then that the storage is open, then
 * the permissions, before they touch the item. store() writes a temporary beside its target and
 * renames it into place; what stores, removals, moves and new directories leave to be made durable
 * is noted under unsynced_mu_ and worked off by sync(). A second shared state, known_dirs_ and
 * listed_dirs_ under dirs_mu_, spares stores needless directory calls.
 */
#include "veskstore/backends/posixfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "veskstore/utils.h"

namespace vesk::store {

namespace {

// Closes a descriptor at scope exit.
struct Fd {
    // A negative value means that nothing is held, and the destructor then closes nothing.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Hands the descriptor to the caller, who must close it. store() uses this to see the result
    // of the close, which the destructor would drop.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The path relative to the base directory descriptor ("." for the root).
const char* rel_path(const std::string& name) { return name.empty() ? "." : name.c_str(); }

// The entries of an open directory (without "." and "..") with the file type
// the listing gives (DT_UNKNOWN where it gives none); `fd`, opened for this
// and not read yet, stays open.
std::vector<std::pair<std::string, unsigned char>> read_typed_names(int fd, const std::string& path) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    read_dir_entries(fd, path, [&](ScanEntry&& e) {
        entries.emplace_back(std::move(e.name), e.type);
        return true;
    });
    return entries;
}

// The entry names of an open directory (without "." and ".."); `fd` stays open.
std::vector<std::string> read_names(int fd, const std::string& path) {
    std::vector<std::string> names;
    for (auto& [name, type] : read_typed_names(fd, path)) names.push_back(std::move(name));
    return names;
}

// Sorts entries by their names' code points. UTF-8 byte order is code-point
// order; names with bytes that are not UTF-8 sort by their surrogate escapes,
// as text would.
template <class T, class Name>
void sort_by_name(std::vector<T>& entries, Name name_of) {
    // One name that is not UTF-8 puts the whole listing on the slower path, because the two orders
    // can differ: the stray byte 0xFF escapes to U+DCFF and sorts before U+FB00, although the
    // UTF-8 form of U+FB00 begins with the smaller byte 0xEF.
    bool plain = std::all_of(entries.begin(), entries.end(), [&](const T& e) { return is_valid_utf8(name_of(e)); });
    if (plain) {
        std::sort(entries.begin(), entries.end(), [&](const T& a, const T& b) { return name_of(a) < name_of(b); });
        return;
    }
    std::vector<std::pair<std::u32string, T>> keyed;
    keyed.reserve(entries.size());
    for (auto& e : entries) {
        // Each name is decoded once here, so that the comparisons of the sort need not decode it
        // again and again.
        std::u32string key = decode_surrogateescape(name_of(e));
        keyed.emplace_back(std::move(key), std::move(e));
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.clear();
    for (auto& [k, e] : keyed) entries.push_back(std::move(e));
}

// Seconds and nanoseconds in one number, so that times compare as integers: 5 s and 7 ns give
// 5000000007.
int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Store names are at most MAX_NAME_LENGTH characters, so no item sits deeper
// than this below the base; the walk for temporaries goes no further.
constexpr int MAX_STORE_DEPTH = static_cast<int>(MAX_NAME_LENGTH / 2) + 1;

// Removes a directory tree below `parent` without following symbolic links.
void remove_tree_at(int parent, const std::string& name, const std::string& path) {
    // With O_NOFOLLOW the open fails when the name is a symbolic link, so the walk does not enter
    // what a link points to. The entries are addressed relative to this descriptor, and one
    // descriptor for each level stays open during the recursion.
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, path);
    Fd dir(fd);
    // The names are read completely before the first removal, so that removing entries does not
    // disturb the reading.
    for (const auto& entry : read_names(fd, path)) {
        struct stat st;
        std::string sub = path + "/" + entry;
        if (fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Someone else removed the entry first, which is what was wanted; the unlink below
            // treats ENOENT the same way.
            if (errno == ENOENT) continue;
            throw_os_error(errno, sub);
        }
        if (S_ISDIR(st.st_mode)) {
            remove_tree_at(fd, entry, sub);
        } else if (unlinkat(fd, entry.c_str(), 0) != 0 && errno != ENOENT) {
            throw_os_error(errno, sub);
        }
    }
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) throw_os_error(errno, path);
}

}  // namespace

// Without a map of permissions everything is allowed. Trailing slashes go, so that full_path() can
// join with exactly one: "/srv/store//" becomes "/srv/store", while "/" stays. Nothing is opened
// here.
PosixFS::PosixFS(std::string path, bool do_fsync, std::optional<Permissions> permissions)
    : base_path_(std::move(path)), do_fsync_(do_fsync), permissions_(permissions ? std::move(*permissions) : Permissions{}) {
    if (!base_path_.starts_with('/')) throw BackendError("path must be an absolute path");
    while (base_path_.size() > 1 && base_path_.back() == '/') base_path_.pop_back();
}

BackendCapabilities PosixFS::capabilities() const {
    BackendCapabilities caps;
    caps.local_path = base_path_;
    // Threads share dirfd_ and read at explicit offsets; what stores remember about directories
    // and unsynced items is changed under dirs_mu_ and unsynced_mu_.
    caps.parallel_writes = true;
    caps.parallel_reads = true;
    caps.durable_dirs = true;
    caps.permissions = true;
    return caps;
}

PosixFS::~PosixFS() {
    // Neither this nor close() syncs: a caller that needs its items durable calls sync() while the
    // storage is open.
    if (dirfd_ >= 0) ::close(dirfd_);
}

void PosixFS::require_open() const {
    if (dirfd_ < 0) throw BackendMustBeOpen();
}

void PosixFS::require_closed() const {
    if (dirfd_ >= 0) throw BackendMustNotBeOpen();
}

// Gives the absolute path, as errors report it. The item calls themselves go through dirfd_ with
// relative paths and so keep reaching the same directory if the base path is renamed. A base of
// "/" is joined apart, or the result would begin with two slashes.
std::string PosixFS::full_path(const std::string& name) const {
    if (name.empty()) return base_path_;
    return base_path_ == "/" ? "/" + name : base_path_ + "/" + name;
}

// One of the letters in `required` is enough. With "lr" at the root and "w" at "data", storing a
// new "data/00/x" asks for "wW": the item and "data/00" have no entry, and "data" grants it.
// Deleting it asks for "D", finds it neither at "data" nor at the root, and is refused. A deeper
// entry adds to what its parents grant and cannot take anything away.
void PosixFS::check_permission(const std::string& name, std::string_view required) const {
    if (permissions_.empty()) return;
    // The deepest path is asked first; a grant at a directory covers
    // everything below it.
    std::string path = name;
    while (true) {
        auto it = permissions_.find(path);
        if (it != permissions_.end())
            for (char c : required)
                if (it->second.find(c) != std::string::npos) return;
        if (path.empty()) break;
        path = parent_of(path);
    }
    throw PermissionDenied("One of permissions '" + std::string(required) + "' required for '" + name + "'");
}

// Only ENOENT counts as missing; another failure is thrown. Symbolic links are followed, so a
// dangling link does not exist.
bool PosixFS::exists(const std::string& name) const {
    struct stat st;
    if (fstatat(dirfd_, rel_path(name), &st, 0) == 0) return true;
    if (errno == ENOENT) return false;
    throw_os_error(errno, full_path(name));
}

// Tries the deepest directory first, so that an existing parent costs one call. With only "a"
// there, "a/b/c" fails with ENOENT, the recursion makes "a/b", and the second try makes "a/b/c".
// The empty name, which is the base, ends the recursion.
void PosixFS::makedirs(const std::string& rel) const {
    if (rel.empty()) return;
    if (mkdirat(dirfd_, rel.c_str(), 0777) == 0) return;
    int err = errno;
    if (err == ENOENT) {
        makedirs(parent_of(rel));
        if (mkdirat(dirfd_, rel.c_str(), 0777) == 0) return;
        err = errno;
    }
    if (err == EEXIST) {
        // Made by someone else meanwhile, or already there: fine if a directory.
        struct stat st;
        if (fstatat(dirfd_, rel.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return;
    }
    throw_os_error(err, full_path(rel));
}

// Sees to it that the directory of an item exists and returns whether directories may have been
// made on the way, which store() needs to know for syncing. known_dirs_ holds directories that
// were seen or made; listed_dirs_ holds those whose subdirectories were already read into
// known_dirs_. For "data/3f" with nothing known, "data" is listed once; afterwards "data/40" costs
// a lookup if the listing held it, or one mkdir if not.
bool PosixFS::ensure_dir(const std::string& dir) {
    if (dir.empty()) return false;
    const std::string parent = parent_of(dir);
    bool listed;
    {
        std::lock_guard lk(dirs_mu_);
        if (known_dirs_.count(dir)) return false;
        // The base is not listed for a top-level directory: a single mkdir settles whether it
        // exists.
        listed = parent.empty() || listed_dirs_.count(parent) > 0;
    }
    bool made = false;
    if (!listed) {
        made = learn_subdirs(parent);
        // The lock is not held during file-system calls, so writers do not wait for each other's.
        // The set is looked at again because the listing may have found the directory.
        std::lock_guard lk(dirs_mu_);
        if (known_dirs_.count(dir)) return made;
    }
    if (mkdirat(dirfd_, dir.c_str(), 0777) == 0) {
        made = true;
    } else {
        int err = errno;
        struct stat st;
        if (err == ENOENT) {
            // The parent went away meanwhile.
            forget_dir(parent);
            // Makes missing parents as well. The result counts as made even if another writer was
            // faster; at worst a directory too many is synced.
            makedirs(dir);
            made = true;
        } else if (err != EEXIST || fstatat(dirfd_, dir.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
            // Made by another writer meanwhile is fine; anything else is not.
            throw_os_error(err, full_path(dir));
        }
    }
    std::lock_guard lk(dirs_mu_);
    known_dirs_.insert(dir);
    return made;
}

// Reads the subdirectories of `dir` into known_dirs_ with one listing. If `dir` is missing,
// ensure_dir() makes it and may come back here for the next parent up; each round is one level
// higher, so this ends below the base. Returns whether anything was made.
bool PosixFS::learn_subdirs(const std::string& dir) {
    int fd = eintr_retry([&] { return openat(dirfd_, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        if (errno != ENOENT) throw_os_error(errno, full_path(dir));
        bool made = ensure_dir(dir);
        // Nothing below a directory this writer found missing (or made).
        std::lock_guard lk(dirs_mu_);
        listed_dirs_.insert(dir);
        return made;
    }
    Fd d(fd);
    std::vector<std::string> subdirs;
    for (auto& [entry, type] : read_typed_names(fd, full_path(dir))) {
        struct stat st;
        bool is_dir = type == DT_DIR;
        // An entry that cannot be looked at, or is a symbolic link, is left out. That costs a
        // mkdir later, whose EEXIST ensure_dir() settles by following the link.
        if (type == DT_UNKNOWN) is_dir = fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (is_dir) subdirs.push_back(dir + "/" + entry);
    }
    std::lock_guard lk(dirs_mu_);
    for (auto& sub : subdirs) known_dirs_.insert(std::move(sub));
    known_dirs_.insert(dir);
    listed_dirs_.insert(dir);
    return false;
}

// The parent no longer counts as listed either, so the next store below `dir` reads the parent
// again instead of relying on the old listing.
void PosixFS::forget_dir(const std::string& dir) {
    std::lock_guard lk(dirs_mu_);
    known_dirs_.erase(dir);
    listed_dirs_.erase(dir);
    listed_dirs_.erase(parent_of(dir));
}

void PosixFS::forget_dirs() {
    std::lock_guard lk(dirs_mu_);
    known_dirs_.clear();
    listed_dirs_.clear();
}

bool PosixFS::is_durable(const std::string& name) const {
    // The slash must follow the directory's name: with "config" set, "config/a" is durable, while
    // "configs/a" and "config" itself are not.
    for (const auto& d : durable_dirs_)
        if (name.size() > d.size() && name.compare(0, d.size(), d) == 0 && name[d.size()] == '/') return true;
    return false;
}

void PosixFS::sync_dir(const std::string& rel) const {
    int fd = eintr_retry([&] { return openat(dirfd_, rel_path(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) throw_os_error(errno, full_path(rel));
    Fd dir(fd);
    if (::fsync(fd) != 0) throw_os_error(errno, full_path(rel));
}

void PosixFS::create() {
    require_closed();
    check_permission("", "wW");
    // Make the base path with its parents.
    std::string path;
    size_t pos = 0;
    // Each round takes the path up to the next slash: "/srv/store" gives "/srv" and then, when no
    // slash is left, the whole path. A component that exists is accepted if it is a directory,
    // also through a link.
    while (pos != std::string::npos) {
        pos = base_path_.find('/', pos + 1);
        path = base_path_.substr(0, pos);
        if (path.empty()) continue;
        if (::mkdir(path.c_str(), 0777) == 0) continue;
        int err = errno;
        struct stat st;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw_os_error(err, path);
    }
    int fd = ::open(base_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, base_path_);
    Fd dir(fd);
    // An existing directory is accepted as long as it is empty. The descriptor serves this check
    // only; the storage is not open until open() is called.
    if (!read_names(fd, base_path_).empty())
        throw BackendAlreadyExists("posixfs storage base path is not empty: " + base_path_);
}

void PosixFS::destroy() {
    require_closed();
    check_permission("", "D");
    struct stat st;
    // lstat sees a link itself instead of its target, which the link check below depends on.
    if (::lstat(base_path_.c_str(), &st) != 0) {
        if (errno == ENOENT) throw BackendDoesNotExist("posixfs storage base path does not exist: " + base_path_);
        throw_os_error(errno, base_path_);
    }
    if (base_path_ == "/") throw BackendError("posixfs storage base path is the root directory, not removed: /");
    if (S_ISLNK(st.st_mode))
        throw BackendError("posixfs storage base path is a symbolic link, not removed: " + base_path_);
    remove_tree_at(AT_FDCWD, base_path_, base_path_);
}

void PosixFS::open() {
    require_closed();
    int fd = ::open(base_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw BackendDoesNotExist("posixfs storage base path does not exist or is not a directory: " + base_path_);
        throw_os_error(errno, base_path_);
    }
    dirfd_ = fd;
    // Other processes may have added or removed directories while the storage was closed, so
    // nothing learned earlier is kept.
    forget_dirs();
}

void PosixFS::close() {
    require_open();
    ::close(dirfd_);
    dirfd_ = -1;
    forget_dirs();
}

void PosixFS::mkdir(const std::string& name) {
    validate_name(name);
    require_open();
    check_permission(name, "w");
    // makedirs() does not report which directories it made, so there is no list to sync one by
    // one.
    note_unsynced_all();
    makedirs(name);
}

void PosixFS::rmdir(const std::string& name) {
    validate_name(name);
    require_open();
    check_permission(name, "wD");
    // Forgotten even if the removal then fails: that costs another listing, while a removed
    // directory still held as known would cost the next store a failed open.
    forget_dir(name);
    if (unlinkat(dirfd_, rel_path(name), AT_REMOVEDIR) != 0) {
        if (errno == ENOENT) throw ObjectNotFound(name);
        throw_os_error(errno, full_path(name));
    }
    // Durable, as a deleted item is, once its parent is synced.
    note_deleted(parent_of(name));
}

ItemInfo PosixFS::info(const std::string& name) {
    validate_name(name);
    require_open();
    check_permission(name, "lr");
    struct stat st;
    if (fstatat(dirfd_, rel_path(name), &st, 0) != 0) {
        if (errno == ENOENT) return ItemInfo{last_component(name), false, 0, false};
        throw_os_error(errno, full_path(name));
    }
    bool dir = S_ISDIR(st.st_mode);
    return ItemInfo{last_component(name), true, dir ? 0 : static_cast<int64_t>(st.st_size), dir};
}

std::string PosixFS::load(const std::string& name, std::optional<uint64_t> size, uint64_t offset) {
    validate_name(name);
    require_open();
    check_permission(name, "r");
    int fd = eintr_retry([&] { return openat(dirfd_, rel_path(name), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ENOENT) throw ObjectNotFound(name);
        throw_os_error(errno, full_path(name));
    }
    Fd file(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) throw_os_error(errno, full_path(name));
    // Opening a directory for reading succeeds, so it has to be refused by its type.
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, full_path(name));
    uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // Of a file of 10 bytes, offset 4 and size 20 give min(6, 20) = 6 bytes. An offset of 10 or
    // more gives 0, and the subtraction, which is unsigned, cannot wrap.
    uint64_t want = offset >= file_size ? 0 : file_size - offset;
    if (size) want = std::min(want, *size);
    std::string data(want, '\0');
    size_t got = 0;
    // Items are replaced by rename, never changed in place: the size seen by
    // fstat is the size of this file.
    while (got < want) {
        ssize_t r = eintr_retry([&] { return ::pread(fd, data.data() + got, want - got, static_cast<off_t>(offset + got)); });
        if (r < 0) throw_os_error(errno, full_path(name));
        // The file ended before the expected size; the buffer is cut below to what was read.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    data.resize(got);
    return data;
}

void PosixFS::store(const std::string& name, std::string_view value) {
    validate_name(name);
    require_open();
    // Replacing an item needs "W", a new one either letter. Finding out which it is costs a call,
    // so it is done only when there are permissions to check.
    if (!permissions_.empty()) check_permission(name, exists(name) ? "W" : "wW");
    const std::string dir = parent_of(name);
    // For "data/00/ab" the temporaries begin with "data/00/ab-". They lie in the item's own
    // directory, so the rename stays within one directory and does not have to copy data.
    const std::string prefix = (dir.empty() ? std::string() : dir + "/") + last_component(name) + "-";
    std::string tmp;
    int fd = -1;
    // The directory is made before the first try where it is not known to
    // exist: no failed open per item in a new directory.
    bool made_dirs = ensure_dir(dir);
    bool retried_dirs = false;
    // Tries names until one can be created. O_EXCL turns a name already in use into EEXIST, which
    // leads to another random name for attempts 0 to 99 and to an error after that. A missing
    // directory is made once; a second ENOENT is an error.
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = prefix + random_letters(8) + std::string(TMP_SUFFIX);
        fd = eintr_retry([&] { return openat(dirfd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
        if (fd >= 0) break;
        int err = errno;
        if (err == ENOENT && !retried_dirs) {
            // Removed since it was known (by another process): made again.
            forget_dir(dir);
            makedirs(dir);
            made_dirs = retried_dirs = true;
            continue;
        }
        if (err == EEXIST && attempt < 100) continue;
        // Name the item the caller asked for, not our temporary.
        throw_os_error(err, full_path(name));
    }
    Fd file(fd);
    const bool durable = is_durable(name);
    try {
        write_all(fd, value, {.name = full_path(name)});
        // The contents must reach the disk before the rename: otherwise a crash could leave the
        // item's name on a file without its data.
        if ((do_fsync_ || durable) && ::fsync(fd) != 0) throw_os_error(errno, full_path(name));
        // Some file systems report a failed write only at close, so the result counts. Releasing
        // first keeps the destructor from closing the same number again.
        if (::close(file.release()) != 0) throw_os_error(errno, full_path(name));
        platform::FileOps& ops = file_ops_ ? *file_ops_ : platform::default_file_ops();
        // The rename swaps the item in one step: a reader opens either the old file or the new
        // one.
        if (ops.renameat(dirfd_, tmp.c_str(), dirfd_, name.c_str()) != 0) throw_os_error(errno, full_path(name));
    } catch (...) {
        if (file.fd >= 0) ::close(file.release());
        // After a failure up to and including the rename, the temporary is removed and an existing
        // item is left as it was. The exception already carries its error number, so this call may
        // change errno.
        unlinkat(dirfd_, tmp.c_str(), 0);
        throw;
    }
    if (durable) {
        // The rename is durable once the directory is; directories made for
        // the item are durable once their parents are.
        sync_dir(dir);
        // For "config/sub/x" in new directories, "config/sub" is synced above, then "config" and
        // the base here. Nothing is noted for sync(), as nothing is left to do.
        if (made_dirs)
            for (std::string d = dir; !d.empty();) {
                d = parent_of(d);
                sync_dir(d);
            }
    } else {
        // Noted even when do_fsync_ has flushed the contents, because the new name in its
        // directory is not durable yet.
        note_stored(name, dir, made_dirs);
    }
}

uint64_t PosixFS::remove_stale_temporaries(const std::string& name, double max_age,
                                          const std::function<void()>& each_directory) {
    validate_name(name);
    require_open();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = eintr_retry([&] { return openat(dirfd_, rel_path(name), flags); });
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        throw_os_error(errno, full_path(name));
    }
    Fd dir(fd);
    // File times are compared with the real clock, also where a test set
    // the program's.
    const int64_t cutoff_ns = real_clock().wall_ns() - static_cast<int64_t>(max_age * 1e9);
    return remove_temporaries_at(fd, name, cutoff_ns, 0, each_directory);
}

// Works on the open directory `fd`, whose name serves the permission checks and errors, and calls
// itself for each subdirectory with a descriptor opened relative to this one. The count of removed
// files is summed on the way back.
uint64_t PosixFS::remove_temporaries_at(int fd, const std::string& name, int64_t cutoff_ns, int depth,
                                       const std::function<void()>& each_directory) {
    auto permitted = [&](const std::string& path, std::string_view letters) {
        try {
            check_permission(path, letters);
            return true;
        } catch (const PermissionDenied&) {
            return false;
        }
    };
    // Without permission to list, the directory is passed over with everything below it, and
    // each_directory is not called for it.
    if (!permitted(name, "l")) return 0;
    if (each_directory) each_directory();
    uint64_t removed = 0;
    for (const auto& [entry, type] : read_typed_names(fd, full_path(name))) {
        const std::string sub = name.empty() ? entry : name + "/" + entry;
        struct stat st;
        if (is_store_temporary(entry)) {
            if (fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                throw_os_error(errno, full_path(sub));
            }
            // Only a regular file older than the cutoff goes. With a max_age of 60, one modified
            // 59 seconds before the call stays, and so does one exactly at the cutoff. Whatever
            // bears a temporary's name but is kept is not descended into either.
            if (!S_ISREG(st.st_mode) || mtime_ns_of(st) >= cutoff_ns || !permitted(sub, "D")) continue;
            if (unlinkat(fd, entry.c_str(), 0) != 0) {
                if (errno == ENOENT) continue;
                throw_os_error(errno, full_path(sub));
            }
            ++removed;
            continue;
        }
        bool is_directory = type == DT_DIR;
        if (type == DT_UNKNOWN) {
            if (fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                throw_os_error(errno, full_path(sub));
            }
            is_directory = S_ISDIR(st.st_mode);
        }
        // Depths 0 to 50 are read, as the limit is 100 / 2 + 1 = 51. The deepest names have
        // one-letter components: 50 of them with 49 slashes make 99 characters.
        if (!is_directory || depth + 1 >= MAX_STORE_DEPTH) continue;
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int sub_fd = eintr_retry([&] { return openat(fd, entry.c_str(), flags); });
        if (sub_fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // gone or replaced meanwhile
            throw_os_error(errno, full_path(sub));
        }
        Fd sub_dir(sub_fd);
        removed += remove_temporaries_at(sub_fd, sub, cutoff_ns, depth + 1, each_directory);
    }
    return removed;
}

void PosixFS::note_stored(const std::string& name, const std::string& dir, bool made_dirs) {
    std::lock_guard lk(unsynced_mu_);
    if (unsynced_all_) return;
    // Bounds the list and the number of single syncs: once it is full, the lists are dropped and
    // the next sync() flushes the whole file system, which covers what they named.
    if (unsynced_files_.size() >= SYNC_EACH_MAX) {
        unsynced_all_ = true;
        unsynced_files_ = {};
        unsynced_dirs_ = {};
        return;
    }
    unsynced_files_.push_back(name);
    // A new name is durable once its directory is; a directory made for it
    // once its parent is, up to the base.
    unsynced_dirs_.push_back(dir);
    // For a file in the new "a/b", the list gets "a/b", "a" and the empty name of the base.
    // Repeated entries are fine, since sync() removes them.
    if (made_dirs)
        for (std::string d = dir; !d.empty();) {
            d = parent_of(d);
            unsynced_dirs_.push_back(d);
        }
}

void PosixFS::note_deleted(const std::string& dir) {
    std::lock_guard lk(unsynced_mu_);
    if (unsynced_all_) return;
    // A removal is durable once its directory is: a chunk-index piece that
    // came back after a crash could claim objects removed for good.
    if (unsynced_dirs_.size() >= 4 * SYNC_EACH_MAX) {
        unsynced_all_ = true;
        unsynced_files_ = {};
        unsynced_dirs_ = {};
        return;
    }
    unsynced_dirs_.push_back(dir);
}

void PosixFS::note_unsynced_all() {
    std::lock_guard lk(unsynced_mu_);
    unsynced_all_ = true;
    unsynced_files_ = {};
    unsynced_dirs_ = {};
}

void PosixFS::sync() {
    require_open();
    // A second caller waits for the first. It would otherwise find the lists already taken and
    // return while the items it counts on are still being flushed.
    std::lock_guard one_at_a_time(sync_mu_);
    platform::FileOps& ops = file_ops_ ? *file_ops_ : platform::default_file_ops();
    std::vector<std::string> files, dirs;
    bool all;
    {
        // The lists are taken in one step, so stores can go on noting items during the slow part;
        // those are left to the next sync().
        std::lock_guard lk(unsynced_mu_);
        files.swap(unsynced_files_);
        dirs.swap(unsynced_dirs_);
        all = unsynced_all_;
        unsynced_all_ = false;
    }
    try {
        if (all) {
            if (eintr_retry([&] { return ops.syncfs(dirfd_); }) != 0) throw_os_error(errno, base_path_);
            return;
        }
        // A file or directory removed since is nothing to keep.
        for (const std::string& name : files) {
            int fd = eintr_retry([&] { return openat(dirfd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
            if (fd < 0) {
                if (errno == ENOENT) continue;
                throw_os_error(errno, full_path(name));
            }
            Fd file(fd);
            // fdatasync flushes the contents and what is needed to read them back, such as the
            // size, but can leave out timestamps.
            if (ops.fdatasync(fd) != 0) throw_os_error(errno, full_path(name));
        }
        // Items often share a directory; after sorting, equal names are neighbours and each
        // directory is synced once. Directories come after the files, so that a name is not made
        // durable ahead of its contents.
        std::sort(dirs.begin(), dirs.end());
        dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
        for (const std::string& dir : dirs) {
            int fd = eintr_retry(
                [&] { return openat(dirfd_, rel_path(dir), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
            if (fd < 0) {
                if (errno == ENOENT) continue;
                throw_os_error(errno, full_path(dir));
            }
            Fd d(fd);
            // A file system that cannot sync directories has nothing more to do.
            if (ops.fsync(fd) != 0 && errno != EINVAL) throw_os_error(errno, full_path(dir));
        }
    } catch (...) {
        // What this sync did not make durable the next one must: a syncfs.
        note_unsynced_all();
        throw;
    }
}

void PosixFS::delete_(const std::string& name) {
    validate_name(name);
    require_open();
    check_permission(name, "D");
    if (unlinkat(dirfd_, rel_path(name), 0) != 0) {
        if (errno == ENOENT) throw ObjectNotFound(name);
        throw_os_error(errno, full_path(name));
    }
    note_deleted(parent_of(name));
}

void PosixFS::move(const std::string& curr_name, const std::string& new_name) {
    validate_name(curr_name);
    validate_name(new_name);
    require_open();
    if (!permissions_.empty()) {
        // The old name disappears, which needs the right to delete; the new one is checked as in
        // store().
        check_permission(curr_name, "D");
        check_permission(new_name, exists(new_name) ? "W" : "wW");
    }
    // A moved item's data and both directories: the next sync is a syncfs.
    note_unsynced_all();
    if (renameat(dirfd_, rel_path(curr_name), dirfd_, rel_path(new_name)) == 0) return;
    int err = errno;
    if (err == ENOENT) {
        // A missing source is not found; only a missing target directory is
        // made (and the rename tried again).
        struct stat st;
        if (fstatat(dirfd_, rel_path(curr_name), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            throw ObjectNotFound(curr_name);
        makedirs(parent_of(new_name));
        if (renameat(dirfd_, rel_path(curr_name), dirfd_, rel_path(new_name)) == 0) return;
        err = errno;
        // The target's parents were just made, so ENOENT is now taken to mean that the source
        // vanished in between.
        if (err == ENOENT) throw ObjectNotFound(curr_name);
    }
    throw OSError(err, full_path(curr_name), full_path(new_name));
}

std::unique_ptr<ItemInfoSeq> PosixFS::list(const std::string& name) {
    validate_name(name);
    require_open();
    check_permission(name, "l");
    int fd = eintr_retry([&] { return openat(dirfd_, rel_path(name), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ENOENT) throw ObjectNotFound(name);
        throw_os_error(errno, full_path(name));
    }
    Fd dir(fd);
    std::vector<std::pair<std::string, unsigned char>> entries;
    for (auto& entry : read_typed_names(fd, full_path(name)))
        if (!entry.first.ends_with(TMP_SUFFIX)) entries.push_back(std::move(entry));
    sort_by_name(entries, [](const auto& e) -> const std::string& { return e.first; });
    std::vector<ItemInfo> items;
    items.reserve(entries.size());
    for (auto& [n, type] : entries) {
        // A directory needs no size: the listing's type says enough. Anything
        // else (a file, a link followed as before, a type not given) is looked at.
        if (type == DT_DIR) {
            items.push_back(ItemInfo{std::move(n), true, 0, true});
            continue;
        }
        struct stat st;
        // Links are followed, so a link to a directory is listed as a directory and one to a file
        // with the file's size.
        if (fstatat(fd, n.c_str(), &st, 0) != 0) {
            if (errno == ENOENT) continue;  // vanished meanwhile (or a dangling link)
            throw_os_error(errno, full_path(name.empty() ? n : name + "/" + n));
        }
        bool is_dir = S_ISDIR(st.st_mode);
        items.push_back(ItemInfo{std::move(n), true, is_dir ? 0 : static_cast<int64_t>(st.st_size), is_dir});
    }
    // The records are complete by now, so the descriptor can close on return and the sequence does
    // not touch the file system.
    return std::make_unique<VectorItemInfoSeq>(std::move(items));
}

std::unique_ptr<PosixFS> get_file_backend(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (!url.starts_with(scheme)) return nullptr;
    std::string_view path = url.substr(scheme.size());
    if (!path.starts_with('/')) return nullptr;  // a host part: not ours
    return std::make_unique<PosixFS>(std::string(path));
}

}  // namespace vesk::store
