/*
 * Reads and writes POSIX ACLs and inode flags on Linux and translates both between the kernel's
 * form and a stored form. ACLs are resolved to a descriptor first, then pass through libacl and
 * become text lines with names and ids, or are parsed from such lines and validated before they
 * are applied. Inode flags are mapped through one table between BSD and Linux bits, and writing
 * them keeps the Linux bits outside that table. Symbolic links are left alone in both halves. Most
 * failures raise OSError, while the combined status call returns an errno value instead.
 */
#include "vesk/platform/linux.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"

namespace vesk::platform {

// ---------------------------------------------------------------- ACLs

namespace {

// Owns one libacl object and frees it at scope end, so the throwing paths below do not leak it.
// Copying is deleted because two owners would free the same object twice.
struct AclHandle {
    acl_t acl = nullptr;
    AclHandle() = default;
    explicit AclHandle(acl_t a) : acl(a) {}
    AclHandle(const AclHandle&) = delete;
    AclHandle& operator=(const AclHandle&) = delete;
    ~AclHandle() {
        if (acl) acl_free(acl);
    }
};

// Opening this name reaches the inode behind the descriptor, even if the original path has since
// been renamed or replaced. It gives the path-only libacl calls something that stays tied to the
// opened file.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The file to work on: the caller's descriptor, or one opened with O_PATH
// without following a link (which opens no device and reads nothing).
struct Target {
    std::string path;
    // Set only when open_target opened the file itself. It stays empty for a caller's descriptor,
    // which is therefore not closed here, and read_acl and write_acl test it to choose their
    // route.
    FdGuard owned;
    int fd = -1;
    struct stat st {};
    bool is_link = false;
};

// Settles which inode is meant before any ACL call. A given descriptor wins and `path` then serves
// mainly for error messages; otherwise the path is opened and a missing file raises OSError.
Target open_target(const std::string& path, int fd) {
    Target t;
    t.path = path;
    if (fd >= 0) {
        t.fd = fd;
    } else {
        int f;
        do f = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        while (f < 0 && errno == EINTR);
        if (f < 0) throw_os_error(path);
        t.owned.reset(f);
        t.fd = f;
    }
    // The type comes from the open descriptor, not from an earlier status of the path, so it
    // describes the very inode that the ACL calls will touch.
    if (::fstat(t.fd, &t.st) != 0) throw_os_error(path);
    t.is_link = S_ISLNK(t.st.st_mode);
    return t;
}

// Without /proc (a bare chroot), the path itself: it was just found not to be
// a symbolic link.
bool proc_missing() { return ::access("/proc/self/fd", X_OK) != 0; }

// The descriptor call handles only access ACLs and cannot work on an O_PATH descriptor. Default
// ACLs and files opened here therefore go through /proc. The caller owns the result; null means
// failure, with errno set.
acl_t read_acl(const Target& t, acl_type_t type) {
    if (type == ACL_TYPE_ACCESS && !t.owned) {
        acl_t a = acl_get_fd(t.fd);
        if (a || errno != EBADF) return a;  // EBADF: an O_PATH descriptor
    }
    acl_t a = acl_get_file(proc_fd_path(t.fd).c_str(), type);
    // ENOENT alone is not enough to fall back to the path: /proc must really be missing, since
    // reopening by name gives up the tie to the opened inode.
    if (!a && errno == ENOENT && proc_missing()) a = acl_get_file(t.path.c_str(), type);
    return a;
}

// Follows the same route as read_acl and returns libacl's result, with errno set on failure. `acl`
// stays owned by the caller.
int write_acl(const Target& t, acl_type_t type, acl_t acl) {
    if (type == ACL_TYPE_ACCESS && !t.owned) {
        int rc = acl_set_fd(t.fd, acl);
        if (rc == 0 || errno != EBADF) return rc;
    }
    int rc = acl_set_file(proc_fd_path(t.fd).c_str(), type, acl);
    if (rc != 0 && errno == ENOENT && proc_missing()) rc = acl_set_file(t.path.c_str(), type, acl);
    return rc;
}

std::string perms_text(acl_entry_t e) {
    acl_permset_t ps;
    if (acl_get_permset(e, &ps) != 0) return "---";
    std::string p = "---";
    if (acl_get_perm(ps, ACL_READ) == 1) p[0] = 'r';
    if (acl_get_perm(ps, ACL_WRITE) == 1) p[1] = 'w';
    if (acl_get_perm(ps, ACL_EXECUTE) == 1) p[2] = 'x';
    return p;
}

// Writes one line per entry, with the numeric id as a fourth field for named users and groups. Id
// 1000 called "ann" with read and write gives "user:ann:rw-:1000"; with numeric_ids, or when no
// name is found, it gives "user:1000:rw-:1000".
std::string acl_to_item_text(acl_t acl, bool numeric_ids) {
    std::string out;
    acl_entry_t e;
    for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
        acl_tag_t tag;
        if (acl_get_tag_type(e, &tag) != 0) continue;
        std::string perms = perms_text(e);
        switch (tag) {
            case ACL_USER_OBJ: out += "user::" + perms; break;
            case ACL_GROUP_OBJ: out += "group::" + perms; break;
            case ACL_MASK: out += "mask::" + perms; break;
            case ACL_OTHER: out += "other::" + perms; break;
            case ACL_USER:
            case ACL_GROUP: {
                void* q = acl_get_qualifier(e);
                // This `continue` belongs to the for loop, so the entry is dropped without leaving
                // an empty line. The same holds for the default case below.
                if (!q) continue;
                uint32_t id = tag == ACL_USER ? static_cast<uint32_t>(*static_cast<uid_t*>(q))
                                              : static_cast<uint32_t>(*static_cast<gid_t*>(q));
                acl_free(q);
                std::string ids = std::to_string(id);
                std::optional<std::string> name;
                if (!numeric_ids) name = tag == ACL_USER ? uid2user(id) : gid2group(id);
                out += (tag == ACL_USER ? "user:" : "group:") + name.value_or(ids) + ":" + perms + ":" + ids;
                break;
            }
            default: continue;
        }
        out += "\n";
    }
    return out;
}

struct AclEntry {
    acl_tag_t tag;
    uint32_t id = 0;
    bool read = false, write = false, execute = false;
};

// Accepts only a complete decimal number that fits 32 bits: "1000" parses, while "", "-1", "12a"
// and "4294967296" give nullopt.
std::optional<uint32_t> parse_id(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trim_acl_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

[[noreturn]] void bad_acl(std::string_view line) {
    throw OSError(EINVAL, "Invalid ACL entry", std::string(line), "");
}

// Parses the stored text (also the plain POSIX.1e long and short forms, with
// "," or newlines between entries and "#" comments) into entries with ids.
std::vector<AclEntry> parse_acl_text(std::string_view text, bool numeric_ids) {
    std::vector<AclEntry> entries;
    size_t pos = 0;
    // The `<=` lets an empty last piece through, which is skipped as blank. The loop still ends,
    // because `pos` becomes size + 1 after the final piece.
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\n,", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim_acl_blanks(line);
        if (line.empty()) continue;
        // The prefix is only dropped, not recorded: whether the entries form an access or a
        // default ACL is decided by the field the caller took the text from.
        if (line.rfind("default:", 0) == 0) line.remove_prefix(8);
        std::vector<std::string_view> f;
        size_t s = 0;
        while (true) {
            size_t c = line.find(':', s);
            f.push_back(trim_acl_blanks(line.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s)));
            if (c == std::string_view::npos) break;
            s = c + 1;
        }
        // mask and other may omit the empty qualifier ("other:r--").
        if (f.size() == 2 && (f[0] == "mask" || f[0] == "m" || f[0] == "other" || f[0] == "o"))
            f.insert(f.begin() + 1, std::string_view{});
        // Three fields are the standard form; the fourth is the numeric id that acl_to_item_text
        // appends.
        if (f.size() < 3 || f.size() > 4) bad_acl(line);
        AclEntry e;
        std::string_view tag = f[0], qual = f[1], perms = f[2];
        bool user = tag == "user" || tag == "u";
        bool group = tag == "group" || tag == "g";
        if (user || group) {
            if (qual.empty()) {
                e.tag = user ? ACL_USER_OBJ : ACL_GROUP_OBJ;
            } else {
                e.tag = user ? ACL_USER : ACL_GROUP;
                // The local account of that name comes first, then the stored id, then the
                // qualifier read as a number. For "user:ann:rw-:1000" on a host where ann is 1005
                // the result is 1005; with numeric_ids, or if ann is unknown, it is 1000. A
                // malformed fourth field counts as absent.
                std::optional<uint32_t> stored = f.size() == 4 ? parse_id(f[3]) : std::nullopt;
                std::optional<uint32_t> id;
                if (!numeric_ids) id = user ? user2uid(qual) : group2gid(qual);
                if (!id) id = stored;
                if (!id) id = parse_id(qual);
                if (!id) bad_acl(line);
                e.id = *id;
            }
        } else if (tag == "mask" || tag == "m") {
            e.tag = ACL_MASK;
        } else if (tag == "other" || tag == "o") {
            e.tag = ACL_OTHER;
        } else {
            bad_acl(line);
        }
        if ((e.tag == ACL_MASK || e.tag == ACL_OTHER) && !qual.empty()) bad_acl(line);
        // Letters count wherever they stand, so "rx", "r-x" and "xr" mean the same, and an empty
        // field grants nothing.
        for (char c : perms) {
            switch (c) {
                case 'r': e.read = true; break;
                case 'w': e.write = true; break;
                case 'x': e.execute = true; break;
                case '-': break;
                default: bad_acl(line);
            }
        }
        entries.push_back(e);
    }
    return entries;
}

// Turns parsed entries into a libacl object that the caller must free. `path` is used only in
// error messages.
acl_t build_acl(const std::vector<AclEntry>& entries, const std::string& path) {
    AclHandle acl(acl_init(static_cast<int>(entries.size())));
    if (!acl.acl) throw_os_error(path);
    bool named = false, mask = false;
    for (const auto& en : entries) {
        acl_entry_t e;
        // Takes the address of the handle because libacl may move the ACL when it adds an entry; a
        // copy of the old pointer could then dangle.
        if (acl_create_entry(&acl.acl, &e) != 0) throw_os_error(path);
        if (acl_set_tag_type(e, en.tag) != 0) throw_os_error(path);
        if (en.tag == ACL_USER || en.tag == ACL_GROUP) {
            named = true;
            if (en.tag == ACL_USER) {
                uid_t id = en.id;
                if (acl_set_qualifier(e, &id) != 0) throw_os_error(path);
            } else {
                gid_t id = en.id;
                if (acl_set_qualifier(e, &id) != 0) throw_os_error(path);
            }
        }
        if (en.tag == ACL_MASK) mask = true;
        acl_permset_t ps;
        if (acl_get_permset(e, &ps) != 0) throw_os_error(path);
        acl_clear_perms(ps);
        if (en.read) acl_add_perm(ps, ACL_READ);
        if (en.write) acl_add_perm(ps, ACL_WRITE);
        if (en.execute) acl_add_perm(ps, ACL_EXECUTE);
        if (acl_set_permset(e, ps) != 0) throw_os_error(path);
    }
    // Named users or groups require a mask entry. If the text has none, it is computed as the
    // union of the group-class permissions: user ann "rw-" and group "r-x" give mask "rwx". A mask
    // present in the text is kept as it is.
    if (named && !mask && acl_calc_mask(&acl.acl) != 0) throw_os_error(path);
    if (acl_valid(acl.acl) != 0) throw OSError(EINVAL, "Invalid ACL", path, "");
    // Clears the handle while handing out the pointer, so the destructor does not free what the
    // caller now owns.
    return std::exchange(acl.acl, nullptr);
}

}  // namespace

// Rewrites ACL text with ids in place of names, in the input order and without the fourth field:
// "user:ann:rw:1000" with numeric_ids becomes "user:1000:rw-". The numeric_ids argument affects
// only how ids are resolved, not the output form.
std::string acl_text_numeric(std::string_view text, bool numeric_ids) {
    std::string out;
    for (const auto& e : parse_acl_text(text, numeric_ids)) {
        switch (e.tag) {
            case ACL_USER_OBJ: out += "user::"; break;
            case ACL_USER: out += "user:" + std::to_string(e.id) + ":"; break;
            case ACL_GROUP_OBJ: out += "group::"; break;
            case ACL_GROUP: out += "group:" + std::to_string(e.id) + ":"; break;
            case ACL_MASK: out += "mask::"; break;
            default: out += "other::"; break;
        }
        out += e.read ? 'r' : '-';
        out += e.write ? 'w' : '-';
        out += e.execute ? 'x' : '-';
        out += '\n';
    }
    return out;
}

// Leaves a field unset when there is nothing to store. `st` serves for the cheap early exits;
// after opening, the type is taken from the target itself, as the path may name another file by
// then.
AclFields acl_get(const std::string& path, const struct stat& st, bool numeric_ids, int fd) {
    AclFields fields;
    if (S_ISLNK(st.st_mode)) return fields;
    if (fd >= 0 && S_ISREG(st.st_mode)) {
        // Most files have no ACL attribute, and its absence alone says that
        // the access ACL is the one the mode bits make (never stored): one
        // call instead of libacl's read and the status calls around it. A
        // regular file has no default ACL.
        if (::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 && errno == ENODATA) return fields;
    }
    Target t = open_target(path, fd);
    if (t.is_link) return fields;
    {
        AclHandle a(read_acl(t, ACL_TYPE_ACCESS));
        if (!a.acl) throw_os_error(path);
        // An ACL that only repeats the mode bits says nothing the mode does not.
        if (acl_equiv_mode(a.acl, nullptr) != 0) fields.acl_access = acl_to_item_text(a.acl, numeric_ids);
    }
    if (S_ISDIR(t.st.st_mode)) {
        AclHandle d(read_acl(t, ACL_TYPE_DEFAULT));
        if (!d.acl) throw_os_error(path);
        // A directory without a default ACL yields an ACL with no entries, not an error, so the
        // count decides whether there is text to store.
        if (acl_entries(d.acl) > 0) fields.acl_default = acl_to_item_text(d.acl, numeric_ids);
    }
    return fields;
}

// Absent or empty text means leave that ACL alone, not remove it. A default ACL is ignored unless
// the target is a directory.
void acl_set(const std::string& path, const AclFields& acls, bool numeric_ids, int fd) {
    bool want_access = acls.acl_access && !acls.acl_access->empty();
    bool want_default = acls.acl_default && !acls.acl_default->empty();
    if (!want_access && !want_default) return;
    Target t = open_target(path, fd);
    if (t.is_link) return;
    if (want_access) {
        AclHandle a(build_acl(parse_acl_text(*acls.acl_access, numeric_ids), path));
        if (write_acl(t, ACL_TYPE_ACCESS, a.acl) != 0) throw_os_error(path);
    }
    if (want_default && S_ISDIR(t.st.st_mode)) {
        AclHandle d(build_acl(parse_acl_text(*acls.acl_default, numeric_ids), path));
        if (write_acl(t, ACL_TYPE_DEFAULT, d.acl) != 0) throw_os_error(path);
    }
}

// ---------------------------------------------------------------- file flags

namespace {

struct FlagPair {
    uint32_t bsd;
    uint32_t linux_fl;
};
// The first BSD flag of each Linux flag is the one reported when reading.
constexpr FlagPair FLAG_MAP[] = {
    {UF_NODUMP, FS_NODUMP_FL},       {UF_IMMUTABLE, FS_IMMUTABLE_FL}, {SF_IMMUTABLE, FS_IMMUTABLE_FL},
    {UF_APPEND, FS_APPEND_FL},       {SF_APPEND, FS_APPEND_FL},
};
// The Linux bits that set_flags may change. It must cover the Linux side of FLAG_MAP: a bit
// missing here could be set but not cleared again.
constexpr uint32_t MAPPED_LINUX_FLAGS = FS_NODUMP_FL | FS_IMMUTABLE_FL | FS_APPEND_FL;

// These errors mean that the file system or driver has no inode flags, as opposed to a failure to
// read them.
bool no_inode_flags(int err) { return err == ENOTTY || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

bool flaggable(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// Opens a regular file or directory for the flag ioctls; nullopt for anything
// else (a symbolic link, a device, a FIFO: nothing to do). A device is never
// opened: that alone can act on the hardware.
std::optional<FdGuard> open_for_flags(const std::string& path) {
    struct stat before;
    if (::lstat(path.c_str(), &before) != 0) throw_os_error(path);
    if (!flaggable(before.st_mode)) return std::nullopt;
    int f;
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the path since lstat, and
    // O_NOFOLLOW makes a new symbolic link fail with ELOOP, treated below as nothing to do.
    do f = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    while (f < 0 && errno == EINTR);
    if (f < 0) {
        if (errno == ELOOP) return std::nullopt;
        throw_os_error(path);
    }
    FdGuard g(f);
    struct stat st;
    if (::fstat(f, &st) != 0) throw_os_error(path);
    // The path may have been replaced between lstat and open. Unless device and inode both match,
    // the descriptor is closed and the file skipped.
    if (!flaggable(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) return std::nullopt;
    return g;
}

}  // namespace

// `seen` keeps a later pair from reporting the same Linux bit again: FS_IMMUTABLE_FL gives
// UF_IMMUTABLE alone, so SF_IMMUTABLE written by set_flags reads back as UF_IMMUTABLE.
uint32_t linux_to_bsd_flags(uint32_t linux_flags) {
    uint32_t bsd = 0, seen = 0;
    for (const auto& p : FLAG_MAP) {
        if ((linux_flags & p.linux_fl) && !(seen & p.linux_fl)) bsd |= p.bsd;
        seen |= p.linux_fl;
    }
    return bsd;
}

uint32_t bsd_to_linux_flags(uint32_t bsd_flags) {
    uint32_t lf = 0;
    for (const auto& p : FLAG_MAP)
        if (bsd_flags & p.bsd) lf |= p.linux_fl;
    return lf;
}

uint32_t get_flags(const std::string& path, const struct stat& st, int fd) {
    if (!flaggable(st.st_mode)) return 0;
    // Declared outside the block so that a descriptor opened here stays open until the ioctl is
    // done.
    std::optional<FdGuard> own;
    if (fd < 0) {
        // Before opening: a device must not be opened just to ask for flags.
        own = open_for_flags(path);
        if (!own) return 0;
        fd = own->get();
    }
    int lf = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &lf) != 0) {
        if (no_inode_flags(errno)) return 0;
        throw_os_error(path.empty() ? PathOrFd(fd).display() : path);
    }
    return linux_to_bsd_flags(static_cast<uint32_t>(lf));
}

// Returns 0 or an errno value and does not throw. An unset `bsdflags` on success means the flags
// are unknown, which differs from 0, meaning none of the mapped flags is set.
int stat_and_flags(int dir_fd, const char* name, int at_flags, StatusAndFlags& out) {
    out.bsdflags.reset();
    struct statx sx {};
    if (::statx(dir_fd, name, at_flags, STATX_BASIC_STATS, &sx) != 0) {
        // No statx (an old kernel, a filter that refuses it): the plain call.
        if (errno != ENOSYS && errno != EPERM) return errno;
        return ::fstatat(dir_fd, name, &out.st, at_flags) == 0 ? 0 : errno;
    }
    if ((sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) {
        // Some fields left out (some network file systems): the plain call
        // fills them as the rest of the program knows them.
        return ::fstatat(dir_fd, name, &out.st, at_flags) == 0 ? 0 : errno;
    }
    struct stat& st = out.st;
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
    st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
    st.st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
    constexpr uint64_t mapped = STATX_ATTR_NODUMP | STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (!flaggable(st.st_mode)) {
        out.bsdflags = 0;
    } else if ((sx.stx_attributes_mask & mapped) == mapped) {
        uint32_t lf = 0;
        if (sx.stx_attributes & STATX_ATTR_NODUMP) lf |= FS_NODUMP_FL;
        if (sx.stx_attributes & STATX_ATTR_IMMUTABLE) lf |= FS_IMMUTABLE_FL;
        if (sx.stx_attributes & STATX_ATTR_APPEND) lf |= FS_APPEND_FL;
        out.bsdflags = linux_to_bsd_flags(lf);
    }
    return 0;
}

// `file_or_dir` is the caller's word that `fd` is a regular file or directory, which saves the
// fstat. It has no effect when the path is opened here.
void set_flags(const std::string& path, uint32_t bsd_flags, int fd, bool file_or_dir) {
    std::optional<FdGuard> own;
    if (fd < 0) {
        own = open_for_flags(path);
        if (!own) return;
        fd = own->get();
    } else if (!file_or_dir) {
        struct stat st;
        if (::fstat(fd, &st) != 0) throw_os_error(path);
        if (!flaggable(st.st_mode)) return;
    }
    uint32_t want = bsd_to_linux_flags(bsd_flags);
    int cur = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &cur) != 0) {
        // A file system without flags is acceptable only when none were asked for; otherwise the
        // requested flags would be lost silently.
        if (no_inode_flags(errno) && want == 0) return;
        throw_os_error(path);
    }
    // Replaces the mapped bits and keeps the rest. With FS_NODUMP_FL and FS_NOATIME_FL set and
    // UF_APPEND requested, the result is FS_NOATIME_FL and FS_APPEND_FL.
    uint32_t next = (static_cast<uint32_t>(cur) & ~MAPPED_LINUX_FLAGS) | want;
    // Skipping an unchanged value avoids a call that can fail for lack of rights even though
    // nothing would change.
    if (next == static_cast<uint32_t>(cur)) return;
    int v = static_cast<int>(next);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &v) != 0) throw_os_error(path);
}

}  // namespace vesk::platform
