/*
 * Reads and writes the extended attributes of a file given by path or descriptor, and converts
 * attribute maps to and from StableDict. Reads go through one process-wide buffer under a mutex,
 * which is held for a single list or get and released once the result has been copied out. The
 * whole-file functions are built on these single calls: they turn the failure of one attribute
 * into a warning and carry on with the rest. POSIX ACL attributes are left out when a file's
 * attributes are collected.
 */
#include "vesk/xattr.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "vesk/helpers/datastruct.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk::xattr {

static auto xattr_logger = create_logger("vesk.xattr");

// Being an OSError with ENOMEM, this is not among the errors get_all tolerates when listing, so
// there it propagates; for a single value it becomes a warning.
BufferLimitExceeded::BufferLimitExceeded(size_t requested, size_t limit)
    : OSError(ENOMEM, "Requested buffer size above the limit", "", ""),
      requested_(requested),
      limit_(limit),
      text_("Requested buffer size " + std::to_string(requested) + " is above the limit of " +
            std::to_string(limit) + ".") {}

namespace {

// The process-wide buffer. It only grows; its contents are not kept across a
// growth. The mutex serialises the routines that use it.
std::mutex g_mu;
// Call only with g_mu held, and copy out what is needed before releasing it: the next routine
// overwrites the same memory.
Buffer& shared_buffer() {
    static Buffer b(BUFFER_INITIAL_SIZE, BUFFER_LIMIT);
    return b;
}

char* buffer_of_size(size_t size) {
    try {
        return reinterpret_cast<char*>(shared_buffer().get(size).data());
    } catch (const Buffer::MemoryLimitExceeded&) {
        // Raised as an OS error so that the callers' handlers of OS errors
        // (per-file errors, warnings) deal with it.
        throw BufferLimitExceeded(size, BUFFER_LIMIT);
    }
}

[[noreturn]] void raise_for(int err, const platform::PathOrFd& path) {
    const char* text = std::strerror(err);
    throw OSError(err, text ? text : "", path.display(), "");
}

// Calls `call(buffer, size)` with a growing buffer until the result fits.
template <class Call>
std::string with_retry(const platform::PathOrFd& path, Call&& call) {
    // Starts from the size the buffer has already reached, so growth paid for by an earlier large
    // value is not repeated.
    size_t size = shared_buffer().size();
    while (true) {
        char* buf = buffer_of_size(size);
        ssize_t n = call(buf, size);
        if (n < 0) {
            int err = errno;
            // ERANGE means the buffer was too small and leads to another round; other errors end
            // the loop.
            if (err != ERANGE) raise_for(err, path);
        } else if (static_cast<size_t>(n) < size) {
            // Strictly smaller: a result that exactly fills the buffer is treated as possibly cut
            // off. With size 65536, n = 65536 is read again with 131072.
            return std::string(buf, static_cast<size_t>(n));
        }
        // The doubling ends at the latest when buffer_of_size refuses the size and throws
        // BufferLimitExceeded.
        size *= 2;
    }
}

// The name as text for messages: UTF-8 with undecodable bytes replaced.
std::string name_for_display(std::string_view name) {
    std::u32string cps = decode_surrogateescape(name);
    // Surrogateescape decoding maps an undecodable byte 0x80 to 0xFF to U+DC80 to U+DCFF.
    // Replacing these with U+FFFD makes the encoded result valid text, but no longer the real
    // name, so use it for messages only.
    for (auto& c : cps)
        if (c >= 0xDC80 && c <= 0xDCFF) c = 0xFFFD;
    return encode_surrogateescape(cps);
}

bool is_acl_name(std::string_view name) {
    return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

}  // namespace

std::string list_routine(const platform::PathOrFd& path, bool follow_symlinks) {
    std::lock_guard<std::mutex> g(g_mu);
    return with_retry(path, [&](char* buf, size_t size) -> ssize_t {
        if (path.is_fd()) return ::flistxattr(path.fd(), buf, size);
        if (follow_symlinks) return ::listxattr(path.path().c_str(), buf, size);
        return ::llistxattr(path.path().c_str(), buf, size);
    });
}

std::string get_routine(const platform::PathOrFd& path, std::string_view name, bool follow_symlinks) {
    // The system calls need a zero-terminated name, which a string_view does not promise.
    std::string n(name);
    std::lock_guard<std::mutex> g(g_mu);
    return with_retry(path, [&](char* buf, size_t size) -> ssize_t {
        if (path.is_fd()) return ::fgetxattr(path.fd(), n.c_str(), buf, size);
        if (follow_symlinks) return ::getxattr(path.path().c_str(), n.c_str(), buf, size);
        return ::lgetxattr(path.path().c_str(), n.c_str(), buf, size);
    });
}

// Takes no lock because the value goes to the kernel straight from the caller's memory, not
// through the shared buffer. Flags 0 creates the attribute or replaces an existing one.
void set_routine(const platform::PathOrFd& path, std::string_view name, std::string_view value,
                 bool follow_symlinks) {
    std::string n(name);
    int rc;
    if (path.is_fd())
        rc = ::fsetxattr(path.fd(), n.c_str(), value.data(), value.size(), 0);
    else if (follow_symlinks)
        rc = ::setxattr(path.path().c_str(), n.c_str(), value.data(), value.size(), 0);
    else
        rc = ::lsetxattr(path.path().c_str(), n.c_str(), value.data(), value.size(), 0);
    if (rc < 0) raise_for(errno, path);
}

size_t buffer_size() {
    std::lock_guard<std::mutex> g(g_mu);
    return shared_buffer().size();
}

// Later reads start from the initial size again, as with_retry takes its first size from the
// buffer.
void reset_buffer() {
    std::lock_guard<std::mutex> g(g_mu);
    shared_buffer().resize(BUFFER_INITIAL_SIZE, true);
}

StableDict to_stable_dict(const XattrMap& attributes) {
    StableDict d(StableDict::KeyKind::Bytes);
    for (const auto& [name, value] : attributes) d.set(name, msgpack::Value::bin(value));
    return d;
}

// Entries whose value is neither bytes nor a string are skipped without an error.
XattrMap from_stable_dict(const StableDict& attributes) {
    XattrMap m;
    for (const auto& [name, value] : attributes) {
        if (value.is_bytes_or_str()) m.emplace(name, value.as_bytes());
    }
    return m;
}

// Splits the kernel's list, in which a zero byte ends each name: for "user.a", zero, "user.b",
// zero (14 bytes) the cuts are at 6 and 13, and start = 14 ends the loop.
std::vector<std::string> listxattr(const platform::PathOrFd& path, bool follow_symlinks) {
    std::string buf = list_routine(path, follow_symlinks);
    std::vector<std::string> names;
    if (buf.empty()) return names;
    size_t start = 0;
    while (true) {
        size_t z = buf.find('\0', start);
        if (z == std::string::npos) {
            // The piece after the last zero byte is empty for a well-formed
            // list; a truncated last name is still a name.
            if (start < buf.size()) names.push_back(buf.substr(start));
            break;
        }
        names.push_back(buf.substr(start, z - start));
        start = z + 1;
        if (start == buf.size()) break;
    }
    return names;
}

std::string getxattr(const platform::PathOrFd& path, std::string_view name, bool follow_symlinks) {
    return get_routine(path, name, follow_symlinks);
}

void setxattr(const platform::PathOrFd& path, std::string_view name, std::string_view value, bool follow_symlinks) {
    set_routine(path, name, value, follow_symlinks);
}

// Listing and reading are separate steps with the lock released in between, so the set of
// attributes may change meanwhile. The result holds what could be read; acl_listed, if given,
// tells whether an ACL name was in the list.
XattrMap get_all(const platform::PathOrFd& path, bool follow_symlinks, bool* acl_listed) {
    XattrMap result;
    std::vector<std::string> names;
    // Stays true when the listing fails, so a caller cannot mistake an unknown state for the
    // absence of ACLs.
    if (acl_listed) *acl_listed = true;
    try {
        names = listxattr(path, follow_symlinks);
    } catch (const OSError& e) {
        // No attribute support, or no permission to list, gives an empty map without a warning.
        if (e.errno_() == ENOTSUP || e.errno_() == EOPNOTSUPP || e.errno_() == EPERM) return result;
        throw;
    }
    if (acl_listed)
        *acl_listed = std::any_of(names.begin(), names.end(), [](const std::string& n) {
            return n == "system.posix_acl_access" || n == "system.posix_acl_default";
        });
    for (const auto& name : names) {
        if (is_acl_name(name)) continue;
        try {
            result.emplace(name, getxattr(path, name, follow_symlinks));
        } catch (const OSError& e) {
            // The attribute was removed after it was listed, so it is treated as if it had never
            // been there.
            if (e.errno_() == platform::ENOATTR) continue;
            std::string shown = name_for_display(name);
            // The text names the file: shown with its control characters escaped.
            std::string text = escape_control_chars(e.what());
            xattr_logger.warning("When getting extended attribute %s: %s", shown, text);
            add_warning("When getting extended attribute %s: %s", {FmtArg(shown), FmtArg(text)}, EXIT_WARNING);
        }
    }
    return result;
}

// Tries each attribute even after a failure and returns true if at least one could not be set.
// Attributes the file has but the map lacks are left in place. Failures are only logged here, so
// the caller has to act on the result.
bool set_all(const platform::PathOrFd& path, const XattrMap& attributes, bool follow_symlinks) {
    bool warning = false;
    for (const auto& [name, value] : attributes) {
        try {
            setxattr(path, name, value, follow_symlinks);
        } catch (const OSError& e) {
            warning = true;
            std::string text = escape_control_chars(e.what());
            std::string msg;
            // These two errors can come from the size of the value, so the message says so.
            if (e.errno_() == E2BIG)
                msg = percent_format("too big for this filesystem (%s)", {FmtArg(text)});
            else if (e.errno_() == ENOSPC)
                msg = percent_format("fs full or xattr too big? [xattr len = %d] (%s)",
                                     {FmtArg(value.size()), FmtArg(text)});
            else
                msg = text;
            xattr_logger.warning("When setting extended attribute %s: %s", name_for_display(name), msg);
        }
    }
    return warning;
}

// Finds out by trying: sets an attribute on a temporary file in dir and reads it back. False also
// when the file cannot be created there.
bool is_enabled(const std::string& dir) {
    int fd;
    std::string name;
    try {
        std::tie(fd, name) = mkstemp_mode(".tmp", ".vesk-xattr-probe-", dir, 0600);
    } catch (const OSError&) {
        return false;
    }
    bool ok = false;
    try {
        set_routine(fd, "user.vesk.probe", "1", false);
        // Comparing the value, not just the return code, also catches a file system that accepts
        // the call without storing the data.
        ok = get_routine(fd, "user.vesk.probe", false) == "1";
    } catch (const OSError&) {
        ok = false;
    }
    ::close(fd);
    ::unlink(name.c_str());
    return ok;
}

}  // namespace vesk::xattr
