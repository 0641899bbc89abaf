// Per-user directories (configuration, keys, cache, security records, runtime
// files), the cache directory tag, and the small file-system routines that the
// archive engine and the repositories share: archive path sanitising,
// hard-link bookkeeping, descriptor-relative open and stat that neither follow
// symbolic links nor update access times, inode-ordered listing, secure erase,
// unlinking on a full disk, "-" as standard input or output, temporary files
// with a chosen mode, and unmounting.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk {

// ---------------------------------------------------------------- per-user directories

// Creates a directory and its parents (existing is fine). With pretty_deadly a
// failure becomes Error carrying the OS error's text, else OSError propagates.
void ensure_dir(const std::string& path, mode_t mode = 0777, bool pretty_deadly = true);

// VESK_BASE_DIR when set (even empty). With legacy: VESK_BASE_DIR when set and
// not empty, else HOME when set and not empty, else the home directory of USER
// (or of the current user) from the user database.
std::optional<std::string> get_base_dir(bool legacy = false);

// Each routine computes its directory from the environment (VESK_*_DIR, then
// VESK_BASE_DIR, then the XDG base directories) and creates it (mode 0777
// before the umask) unless create is false.
std::string get_config_dir(bool legacy = false, bool create = true);
// Also writes a "CACHEDIR.TAG" into the cache directory when it has none.
std::string get_cache_dir(bool create = true);
std::string get_data_dir(bool create = true);
// Without VESK_RUNTIME_DIR, VESK_BASE_DIR or XDG_RUNTIME_DIR: /run/user/UID/vesk
// when that per-user directory exists and is private, else the cache location;
// never a shared directory such as /tmp.
std::string get_runtime_dir(bool create = true);
std::string get_keys_dir(bool legacy = false, bool create = true);
// With a repository id (hex), the directory of that repository's records.
// VESK_SECURITY_DIR first; then (legacy) the legacy configuration
// directory/security, or the data directory/security.
std::string get_security_dir(std::string_view repository_id = {}, bool legacy = false, bool create = true);
// The repository server's default socket: runtime directory/"vesk.sock".
std::string get_socket_filename();

// The contents written into a new cache directory's tag file.
std::string cache_tag_file_contents();

// True when dir holds a file "CACHEDIR.TAG" (links followed) that is a regular
// file beginning with the signature. Never blocks on a FIFO; any failure gives
// false.
bool dir_is_cachedir(const std::string& path);
bool dir_is_cachedir(int dir_fd);
// The tag names found: "CACHEDIR.TAG" (with exclude_caches, for a tagged cache),
// then each name of exclude_if_present that exists in the directory (links
// followed), in the given order.
std::vector<std::string> dir_is_tagged(const std::string& path, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present);
std::vector<std::string> dir_is_tagged(int dir_fd, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present);

// ---------------------------------------------------------------- archive paths

// Thrown by make_path_safe for a path that would leave its destination.
class UnsafePathError : public ValueError {
public:
    using ValueError::ValueError;
};

// The archive form of a path: every leading "/" removed, then refused
// (UnsafePathError "unexpected '..' element in path 'P'") when any element is
// "..", or ("unexpected NUL byte in path 'P'") when it holds a NUL byte; else
// normalised (repeated "/" collapsed, "." elements and a trailing "/" removed;
// empty gives ".").
std::string make_path_safe(std::string_view path);
// Leading "/" and leading "../" elements removed; "" and ".." give ".". The
// path is normalised lexically first, so no ".." element survives.
std::string remove_dotdot_prefixes(std::string_view path);
// When "/./" occurs after the first character: the part before it, normalised,
// with "/" appended; else nullopt.
std::optional<std::string> get_strip_prefix(std::string_view path);
// POSIX lexical normalisation ("a//b/../c" -> "a/c"; "" -> "."; a leading "//"
// is kept, three or more become one).
std::string normpath(std::string_view path);
// The current working directory, however long; OSError when it cannot be
// read (removed, or not searchable).
std::string current_dir();

// ---------------------------------------------------------------- hard links

// 32-byte ids of hard-link groups: SHA-256 of the path's bytes, or of the text
// "INODE/DEVICE".
std::string hardlink_id_from_path(std::string_view path);
std::string hardlink_id_from_inode(uint64_t ino, uint64_t dev);

// Remembers what was stored for the first member of each hard-link group.
template <class Id, class Info>
class HardLinkManager {
public:
    void remember(const Id& id, Info info) { map_.insert_or_assign(id, std::move(info)); }
    // The remembered information, or nullptr when the id was not seen.
    const Info* retrieve(const Id& id) const {
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : &it->second;
    }
    bool contains(const Id& id) const { return map_.count(id) != 0; }
    size_t size() const { return map_.size(); }

private:
    std::map<Id, Info> map_;
};

// Old-format hard links: regular files, devices and FIFOs can be hard-linked;
// a master has "hardlink_master" true and no "source"; a slave has "source".
bool vesk1_hardlinkable(uint32_t mode);
bool vesk1_hardlink_master(std::optional<bool> hardlink_master, bool has_source, uint32_t mode);
bool vesk1_hardlink_slave(bool has_source, uint32_t mode);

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
// "retry_erofs"). Raises OSError.
int os_open(int flags, std::string_view path = {}, int parent_fd = -1, std::string_view name = {},
            bool noatime = false);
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
// The entries of a directory (read through fd when given, which is not
// consumed) sorted by inode; entries whose inode cannot be read come last,
// sorted by name. Raises OSError when the directory cannot be read.
std::vector<ScanEntry> scandir_inorder(const std::string& path, int fd = -1);

// ---------------------------------------------------------------- removing files

// Overwrites a regular file with random bytes (unless it has other links and
// avoid_collateral_damage is set), syncs it and unlinks it. Never follows a
// symbolic link. Raises OSError.
void secure_erase(const std::string& path, bool avoid_collateral_damage);
// unlink; on ENOSPC a regular file with exactly one link is truncated to 0 and
// unlinked again. Never follows a symbolic link. Raises OSError.
void safe_unlink(const std::string& path);

// ---------------------------------------------------------------- streams and temporary files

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

// Runs "fusermount -u MOUNTPOINT" (then "fusermount3 -u", then "umount" when
// the program does not exist) with the system environment of child processes,
// and passes its exit status to set_ec; returns it.
int umount(const std::string& mountpoint);

}  // namespace vesk
