// File-system access that the archive engine and the repositories share:
// descriptor-relative open and stat that neither follow symbolic links nor
// update access times, owned descriptors, inode-ordered listing, secure
// erase, unlinking on a full disk, whole small files, "-" as standard input
// or output, temporary files with a chosen mode, and unmounting.
//
// Per-user directories are in userdirs.h, directory tags in dirtags.h, path
// text in paths.h and hard links in hardlinks.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// ---------------------------------------------------------------- open and stat

inline constexpr int flags_base = O_NOCTTY | O_RDONLY;
inline constexpr int flags_normal = flags_base | O_NONBLOCK | O_NOFOLLOW;
inline constexpr int flags_noatime = flags_normal | O_NOATIME;
inline constexpr int flags_special = flags_base | O_NOFOLLOW;
inline constexpr int flags_special_follow = flags_base;
inline constexpr int flags_dir = O_DIRECTORY | O_RDONLY | O_NOFOLLOW;

// Opens relative to parent_fd by name when parent_fd >= 0 and name is not
// empty, else path; always close-on-exec. With noatime, O_NOATIME is tried
// first and dropped on a permission error (and on EROFS with the workaround
// "retry_erofs"). A file that O_CREAT creates gets create_mode less the
// umask (the default is the usual mode of an output file). Raises OSError.
int os_open(int flags, std::string_view path = {}, int parent_fd = -1, std::string_view name = {},
            bool noatime = false, mode_t create_mode = 0666);
// stat relative to parent_fd by name, else of path; links followed only when
// asked. Raises OSError.
struct stat os_stat(std::string_view path = {}, int parent_fd = -1, std::string_view name = {},
                    bool follow_symlinks = false);

// An owned descriptor, closed when it goes out of scope.
class FdGuard {
public:
    FdGuard() = default;
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(FdGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FdGuard& operator=(FdGuard&& o) noexcept;
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------- listing

struct ScanEntry {
    std::string name;
    uint64_t inode = 0;      // 0 when it could not be read
    unsigned char type = 0;  // DT_* of the listing (DT_UNKNOWN when not given)
};
// Calls `each` with every entry of the open directory `fd` but "." and "..",
// as the kernel lists them from the descriptor's position on, until `each`
// returns false. Straight from the kernel: a directory stream would check the
// descriptor and its flags first, three more calls per directory. Raises
// OSError naming `path` when the listing fails.
void read_dir_entries(int fd, const std::string& path, const std::function<bool(ScanEntry&&)>& each);
// The entries of a directory (read through fd when given, which is not
// consumed) sorted by inode; entries whose inode cannot be read come last,
// sorted by name. Raises OSError when the directory cannot be read.
std::vector<ScanEntry> scandir_inorder(const std::string& path, int fd = -1);
// The same, or nothing for a directory of more than max_entries entries (of
// which no more than that are read).
std::optional<std::vector<ScanEntry>> scandir_inorder(const std::string& path, int fd, size_t max_entries);

// ---------------------------------------------------------------- removing files

// Overwrites a regular file with random bytes (unless it has other links and
// avoid_collateral_damage is set), syncs it and unlinks it. Never follows a
// symbolic link. Raises OSError.
void secure_erase(const std::string& path, bool avoid_collateral_damage);
// unlink; on ENOSPC a regular file with exactly one link is truncated to 0 and
// unlinked again. Never follows a symbolic link. Raises OSError.
void safe_unlink(const std::string& path);

// ---------------------------------------------------------------- streams and temporary files

// What a path names, following symbolic links; false when it cannot be
// examined. path_exists sees a dangling link as present unless told to
// follow links.
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);
bool path_exists(const std::string& path, bool follow_symlinks = false);

// The whole content of a file, read in blocks. OSError when it cannot be
// opened or read, and EFBIG as soon as it holds more than `limit` bytes (for
// files that are small by nature, so that something else put in their place
// cannot fill the memory).
std::string read_whole_file(const std::string& path, size_t limit = SIZE_MAX);

// "-" as standard input (modes with "r") or output (others), which close()
// leaves open; any other path opened with the mode ("r", "w", "a", "x",
// optionally with "b"; new files 0666 before the umask). A mode with "+" is a
// programming error (ProgrammingError). Raises OSError.
class DashFile {
public:
    DashFile(const std::string& path, std::string_view mode);
    DashFile(const DashFile&) = delete;
    DashFile& operator=(const DashFile&) = delete;
    ~DashFile();
    int fd() const { return fd_; }
    bool is_std_stream() const { return !owned_; }
    // Closes an opened file (raising OSError on failure); a standard stream is
    // left open.
    void close();

private:
    int fd_ = -1;
    bool owned_ = false;
};

// (descriptor, absolute name) of a new file in dir named prefix + random +
// suffix, created exclusively, without following a link, close-on-exec, with
// mode before the umask. After TMP_MAX collisions: OSError EEXIST "No usable
// temporary file name found".
std::pair<int, std::string> mkstemp_mode(std::string_view suffix, std::string_view prefix, const std::string& dir,
                                         mode_t mode = 0600);
// `n` random characters from [a-z0-9_].
std::string random_name_part(size_t n = 8);

}  // namespace vesk
