// Extended attributes of files as items store them: a name-ordered map from
// attribute name to value (byte strings), read with get_all and restored with
// set_all; and the buffer discipline of the native calls: one process-wide
// Buffer that starts at 4096 bytes and doubles up to 16 MiB.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/errors.h"
#include "vesk/platform/base.h"

namespace vesk::xattr {

inline constexpr size_t BUFFER_INITIAL_SIZE = 4096;
inline constexpr size_t BUFFER_LIMIT = 16777216;

// Attribute name -> value, in bytewise name order.
using XattrMap = std::map<std::string, std::string>;

// A read that would need a buffer above the limit. An OSError, so handlers of
// OS errors catch it; its text is "Requested buffer size N is above the limit of M.".
class BufferLimitExceeded : public OSError {
public:
    BufferLimitExceeded(size_t requested, size_t limit);
    size_t requested() const { return requested_; }
    size_t limit() const { return limit_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    size_t requested_, limit_;
    std::string text_;
};

// The names of a file's extended attributes (OSError on failure: ENOTSUP /
// EOPNOTSUPP where the file system has none, ...).
std::vector<std::string> listxattr(const platform::PathOrFd& path, bool follow_symlinks = false);
// One attribute's value (OSError ENOATTR when it does not exist).
std::string getxattr(const platform::PathOrFd& path, std::string_view name, bool follow_symlinks = false);
void setxattr(const platform::PathOrFd& path, std::string_view name, std::string_view value, bool follow_symlinks = false);

// The attribute map of a file (descriptor or path; links are not followed
// unless asked). A file system without extended attributes (or one that
// refuses them) gives an empty map; other listing failures raise OSError. An
// attribute that vanished meanwhile is skipped; one that cannot be read is
// left out with a warning that counts towards the exit code. ACLs (the
// system.posix_acl_* names) are left to the ACL calls and not included; with
// `acl_listed`, whether the listing named an ACL, access or default (true
// also when no listing was had: then nothing is known).
XattrMap get_all(const platform::PathOrFd& path, bool follow_symlinks = false, bool* acl_listed = nullptr);

// Writes every attribute of the map in name order. Each failure is logged as a
// warning and the others are still written; returns true when any failed.
bool set_all(const platform::PathOrFd& path, const XattrMap& attributes, bool follow_symlinks = false);

// Whether the file system holding directory `dir` stores user attributes
// (probed on a temporary file).
bool is_enabled(const std::string& dir);

// The routines the native calls are built on: they pick the descriptor call
// for a descriptor, else the following or non-following path call, retry with
// a doubled buffer while it is too small, and raise OSError (with the path, or
// "<FD n>") on failure.
std::string list_routine(const platform::PathOrFd& path, bool follow_symlinks);
std::string get_routine(const platform::PathOrFd& path, std::string_view name, bool follow_symlinks);
void set_routine(const platform::PathOrFd& path, std::string_view name, std::string_view value,
                 bool follow_symlinks);

// The item form of an attribute map (byte-string keys and values), and back
// (values that are neither bytes nor text are skipped).
StableDict to_stable_dict(const XattrMap& attributes);
XattrMap from_stable_dict(const StableDict& attributes);

// The shared buffer's current length; tests may reset it to the initial size.
size_t buffer_size();
void reset_buffer();

}  // namespace vesk::xattr
