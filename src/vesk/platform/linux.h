// The Linux natives of the platform layer: POSIX ACLs (through libacl) and
// inode flags (FS_IOC_GETFLAGS / FS_IOC_SETFLAGS) mapped to and from BSD
// file-flag bits. Extended attributes are vesk/xattr.h's.
//
// None of these follows a symbolic link unless asked: ACLs and flags are never
// read or set through one, and flags are only touched on regular files and
// directories (an ioctl on a device would go to its driver).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/platform/base.h"

namespace vesk::platform {

// Interface version of the Linux part; the start-up check compares it.
inline constexpr std::string_view OS_API_VERSION = "1.2_05";

// ---------------------------------------------------------------- ACLs

// The ACL fields of an item, as byte strings in POSIX.1e text form: one entry
// per line, "tag:qualifier:perms", where user and group entries with a
// qualifier carry the numeric id as a fourth field ("user:alice:rw-:1000"; with
// numeric ids "user:1000:rw-:1000").
struct AclFields {
    std::optional<std::string> acl_access, acl_default, acl_extended, acl_nfs4;
    bool empty() const { return !acl_access && !acl_default && !acl_extended && !acl_nfs4; }
};

// Reads the access ACL (when it says more than the mode bits) and, for
// directories, the default ACL (when it has entries). Symbolic links have none.
// Uses fd when given (st must describe the same file). A file system without
// ACL support raises OSError ENOTSUP, which callers ignore.
AclFields acl_get(const std::string& path, const struct stat& st, bool numeric_ids = false, int fd = -1);
// Restores the ACLs of the fields: names are mapped to local ids (falling back
// to the stored id for names unknown here) unless numeric_ids holds. Never acts
// through a symbolic link. OSError on failure (ENOTSUP where unsupported,
// EINVAL for a malformed ACL text).
void acl_set(const std::string& path, const AclFields& acls, bool numeric_ids = false, int fd = -1);

// Translates a stored ACL text into entries with numeric qualifiers
// ("user:1000:rw-"), mapping names as acl_set does. Exposed for tests.
std::string acl_text_numeric(std::string_view text, bool numeric_ids);

// ---------------------------------------------------------------- file flags

// BSD file-flag bits (values of the stat module's UF_ and SF_ constants).
inline constexpr uint32_t UF_NODUMP = 0x00000001;
inline constexpr uint32_t UF_IMMUTABLE = 0x00000002;
inline constexpr uint32_t UF_APPEND = 0x00000004;
inline constexpr uint32_t UF_OPAQUE = 0x00000008;
inline constexpr uint32_t UF_NOUNLINK = 0x00000010;
inline constexpr uint32_t UF_COMPRESSED = 0x00000020;
inline constexpr uint32_t UF_HIDDEN = 0x00008000;
inline constexpr uint32_t SF_ARCHIVED = 0x00010000;
inline constexpr uint32_t SF_IMMUTABLE = 0x00020000;
inline constexpr uint32_t SF_APPEND = 0x00040000;
inline constexpr uint32_t SF_NOUNLINK = 0x00100000;
inline constexpr uint32_t SF_SNAPSHOT = 0x00200000;

// Linux inode flags <-> BSD flags: no-dump, immutable and append-only.
uint32_t linux_to_bsd_flags(uint32_t linux_flags);
uint32_t bsd_to_linux_flags(uint32_t bsd_flags);

// The file's flags as BSD bits; 0 for anything but regular files and
// directories and where the file system has no inode flags. Uses fd when given.
// OSError on failure (a per-file backup error for callers).
uint32_t get_flags(const std::string& path, const struct stat& st, int fd = -1);

// The status of a file as fstatat(dir_fd, name, at_flags) gives it (an empty
// name with AT_EMPTY_PATH: the descriptor's own), with the file's flags as
// BSD bits where the file system reports all three mapped ones in the status
// (then they are what get_flags reads, without a descriptor or an ioctl);
// nothing else. 0 on success, else an errno value.
struct StatusAndFlags {
    struct stat st {};
    std::optional<uint32_t> bsdflags;
};
int stat_and_flags(int dir_fd, const char* name, int at_flags, StatusAndFlags& out);

// Sets the mapped flags read-modify-write, keeping the inode flags that have no
// BSD counterpart. Does nothing for anything but regular files and directories.
// OSError on failure (callers ignore it). file_or_dir: fd is known to be a
// regular file or a directory (one call less).
void set_flags(const std::string& path, uint32_t bsd_flags, int fd = -1, bool file_or_dir = false);

}  // namespace vesk::platform
