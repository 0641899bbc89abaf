/*
 * Serves archives as a read-only FUSE filesystem and runs the loop that answers the kernel. A
 * mount parses its options, builds the default directory and filesystem tree, then hands a table
 * of C callbacks to the binding, which calls back into the FuseOperations object through a context
 * pointer. Each fallible callback passes through a guard that turns exceptions into errno values.
 * The serving loop waits on the session descriptor and a wake pipe, while signal handlers only set
 * process-wide flags and write to that pipe. Options must be parsed before the default directory
 * is made, since it uses the forced ids and umask.
 */
#include "vesk/fuse_operations.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "vesk/archive_extract.h"
#include "vesk/constants.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"
#include "vesk/repository.h"
#include "vesk/workerpool.h"
#include "vesk/xattr.h"

namespace vesk {

namespace {

auto fuse_operations_logger = create_logger("vesk.fuse");

// What the signal handlers of a serving loop leave for it. One mount serves
// per process, so these are process-wide.
volatile sig_atomic_t fuse_ops_stop_signal = 0;
volatile sig_atomic_t fuse_ops_report_wanted = 0;
// Write end of the loop's wake pipe, or -1 while no loop has one open, in which case waking does
// nothing.
volatile sig_atomic_t fuse_ops_wake_fd = -1;

// Runs inside signal handlers, so it sticks to write(), which POSIX allows there, and restores
// errno for the code that was interrupted. The pipe is non-blocking: if it is full the byte is
// dropped, which loses nothing because unread bytes already wake poll().
void fuse_ops_wake() {
    const int fd = fuse_ops_wake_fd;
    if (fd >= 0) {
        const int saved = errno;
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
        errno = saved;
    }
}

void fuse_ops_on_stop(int sig) {
    // The first stop signal wins: a SIGTERM that follows a SIGINT still wakes the loop but does
    // not change how the mount is reported to have ended.
    if (!fuse_ops_stop_signal) fuse_ops_stop_signal = sig;
    fuse_ops_wake();
}

void fuse_ops_on_report(int) {
    fuse_ops_report_wanted = 1;
    fuse_ops_wake();
}

// An option written without a value counts as switched on. Case is ignored, so "versions=No" gives
// false, while a value outside the two lists throws instead of falling back to a default.
bool fuse_ops_flag_value(const std::string& option, const std::optional<std::string>& value) {
    if (!value) return true;
    std::string v = *value;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (v == "y" || v == "yes" || v == "true" || v == "1") return true;
    if (v == "n" || v == "no" || v == "false" || v == "0") return false;
    throw ValueError("unsupported value in option: " + option);
}

// An integer as written in an option: decimal, or with a 0x, 0o or 0b
// prefix; with base 8, octal with or without 0o. Within [0, limit].
int64_t fuse_ops_int_value(const std::string& option, std::string_view v, int base, int64_t limit) {
    // This never returns normally; the int64_t result type only lets callers write "return bad()".
    auto bad = [&]() -> int64_t { throw ValueError("unsupported value in option: " + option); };
    // One leading plus is dropped if something follows it. A lone "+" is kept and then fails as a
    // digit.
    if (v.size() > 1 && v[0] == '+') v.remove_prefix(1);
    // A prefix counts only with at least one character after it, so a bare "0x" ends up refused as
    // a malformed decimal. "0x1F" selects base 16 and leaves "1F", giving 1 * 16 + 15 = 31.
    if (v.size() > 2 && v[0] == '0' && std::isalpha(static_cast<unsigned char>(v[1]))) {
        const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(v[1])));
        const int prefixed = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
        // A caller that fixed the base accepts only the matching prefix: with base 8, "0o22"
        // passes and "0x12" is refused.
        if (prefixed == 0 || (base != 0 && base != prefixed)) return bad();
        base = prefixed;
        v.remove_prefix(2);
    } else if (base == 0) {
        base = 10;
        // Decimal has no leading zeros (they would read as octal elsewhere).
        if (v.size() > 1 && v[0] == '0' && v.find_first_not_of('0') != std::string_view::npos) return bad();
    }
    if (v.empty()) return bad();
    int64_t out = 0;
    for (char c : v) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return bad();
        // Letters are decoded as hex digits whatever the base, so this check is what refuses "9"
        // in octal or "a" in decimal.
        if (d >= base) return bad();
        out = out * base + d;
        // Checking after every digit keeps the running value at or below the limit, so with the
        // 32-bit and 12-bit limits used here the next multiplication cannot overflow int64_t.
        if (out > limit) return bad();
    }
    return out;
}

// Fills a C attribute record, or answers the operation's errno.
template <class F>
int fuse_ops_guard(const char* op, F&& f) noexcept {
    try {
        f();
        return 0;
    } catch (const FuseErrno& e) {
        return e.err();
    } catch (...) {
        // A signal met inside an operation ends the loop as the signal
        // itself would; anything else is this operation's failure only.
        if (stop_serving_for_signal()) return EINTR;
        try {
            fuse_operations_logger.error("fuse: %s failed: %s", op, exception_text(std::current_exception()));
        } catch (...) {
            // The operation's answer to the kernel stands even if its failure cannot be logged.
        }
        return EIO;
    }
}

FuseOperations& fuse_ops_of(void* ctx) { return *static_cast<FuseOperations*>(ctx); }

int fuse_ops_c_getattr(void* ctx, uint64_t ino, vesk_fuse_attr* out) {
    // The record is assigned only after getattr() has returned, so a failing call leaves the
    // caller's output untouched.
    return fuse_ops_guard("getattr", [&] { *out = fuse_ops_of(ctx).getattr(ino); });
}

int fuse_ops_c_lookup(void* ctx, uint64_t parent, const char* name, vesk_fuse_attr* out) {
    return fuse_ops_guard("lookup", [&] {
        auto a = fuse_ops_of(ctx).lookup_entry(parent, name);
        if (!a) throw FuseErrno(ENOENT);
        *out = *a;
    });
}

int fuse_ops_c_opendir(void* ctx, uint64_t ino, uint64_t* fh) {
    return fuse_ops_guard("opendir", [&] {
        // Done before the handle is given out, so a failure here fails opendir itself. The handle
        // is simply the inode number, which readdir then receives as its directory.
        fuse_ops_of(ctx).check_pending_archive(ino);
        *fh = ino;
    });
}

int fuse_ops_c_readdir(void* ctx, uint64_t fh, int64_t offset, vesk_fuse_dirfill fill, void* sink) {
    return fuse_ops_guard("readdir", [&] {
        fuse_ops_of(ctx).readdir(fh, offset, [&](std::string_view name, const vesk_fuse_attr& a, int64_t next) {
            // The sink answers 0 when it took the entry; a nonzero answer becomes false and stops
            // the listing.
            return fill(sink, name.data(), name.size(), &a, next) == 0;
        });
    });
}

// The handle is the inode number and no state is kept per open file, which is why read can pass
// its handle on as an inode.
int fuse_ops_c_open(void*, uint64_t ino, int, uint64_t* fh) {
    *fh = ino;
    return 0;
}

int fuse_ops_c_read(void* ctx, uint64_t fh, int64_t offset, size_t size, char* buf, size_t* got) {
    return fuse_ops_guard("read", [&] { *got = fuse_ops_of(ctx).read(fh, offset, size, buf); });
}

int fuse_ops_c_readlink(void* ctx, uint64_t ino, const char** target, size_t* len) {
    return fuse_ops_guard("readlink", [&] {
        // Valid until the next call, as the table promises.
        static thread_local std::string link;
        // The string has to outlive this call because only a pointer and a length are handed out.
        // The next readlink on the same thread overwrites it.
        link = fuse_ops_of(ctx).readlink(ino);
        *target = link.data();
        *len = link.size();
    });
}

int fuse_ops_c_listxattr(void* ctx, uint64_t ino, char* buf, size_t size, size_t* needed) {
    return fuse_ops_guard("listxattr", [&] {
        std::string all;
        // Names are packed one after another, each ended by a NUL: "user.a" and "user.b" need 7 +
        // 7 = 14 bytes.
        for (const auto& n : fuse_ops_of(ctx).listxattr(ino)) {
            all += n;
            all += '\0';
        }
        *needed = all.size();
        // Size 0 is a query for the needed length, which has already been stored. A buffer that is
        // too small gets ERANGE rather than a truncated list.
        if (size == 0) return;
        if (size < all.size()) throw FuseErrno(ERANGE);
        std::memcpy(buf, all.data(), all.size());
    });
}

int fuse_ops_c_getxattr(void* ctx, uint64_t ino, const char* name, char* buf, size_t size, size_t* needed) {
    return fuse_ops_guard("getxattr", [&] {
        auto v = fuse_ops_of(ctx).getxattr(ino, name);
        // A missing attribute has its own errno, which differs between platforms, so that it is
        // not mistaken for a missing file.
        if (!v) throw FuseErrno(platform::ENOATTR);
        *needed = v->size();
        if (size == 0) return;
        if (size < v->size()) throw FuseErrno(ERANGE);
        std::memcpy(buf, v->data(), v->size());
    });
}

int fuse_ops_c_statfs(void*, uint64_t, struct statvfs* out) {
    *out = FuseOperations::statfs();
    return 0;
}

// The key holds the raw id bytes, not hex. The explicit length matters because an id may contain
// zero bytes.
std::string fuse_ops_id_key(const ChunkId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

}  // namespace

// Without the environment variable the capacity follows the usable CPU count. A set value must be
// 1 to 9 decimal digits, so the largest is 999999999 and the sum cannot overflow; an empty value,
// zero, a sign or a space throws rather than being ignored.
size_t mount_data_cache_entries() {
    const char* v = std::getenv("VESK_MOUNT_DATA_CACHE_ENTRIES");
    if (!v) return usable_cpu_count();
    const std::string s(v);
    size_t n = 0;
    bool ok = !s.empty() && s.size() <= 9;
    for (char c : s) {
        if (c < '0' || c > '9') ok = false;
        if (ok) n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (!ok || n == 0)
        throw Error("VESK_MOUNT_DATA_CACHE_ENTRIES must be a positive integer, not '" + s + "'.");
    return n;
}

// The callback table stores this object's address as its context, so the object must stay where it
// is for as long as a session uses the table. The cache capacity is read from the environment
// once, here.
FuseOperations::FuseOperations(ArchiveManifest& manifest, FuseBackendArgs args, RepositoryNoCache& decrypted_repository)
    : FuseBackend(manifest, std::move(args), decrypted_repository),
      decrypted_(decrypted_repository),
      data_cache_(mount_data_cache_entries()) {
    fuse_operations_logger.debug("mount data cache capacity: %d chunks", data_cache_.capacity());
    c_ops_.ctx = this;
    c_ops_.getattr = fuse_ops_c_getattr;
    c_ops_.lookup = fuse_ops_c_lookup;
    c_ops_.opendir = fuse_ops_c_opendir;
    c_ops_.readdir = fuse_ops_c_readdir;
    c_ops_.open = fuse_ops_c_open;
    c_ops_.read = fuse_ops_c_read;
    c_ops_.readlink = fuse_ops_c_readlink;
    c_ops_.listxattr = fuse_ops_c_listxattr;
    c_ops_.getxattr = fuse_ops_c_getxattr;
    c_ops_.statfs = fuse_ops_c_statfs;
}

FuseOperations::~FuseOperations() = default;

// ---------------------------------------------------------------- options

MountSettings parse_mount_options(const std::string& mountpoint, const std::optional<std::string>& options) {
    MountSettings out;
    std::vector<std::string>& list = out.binding_options;
    // Defaults come first and the user's elements are appended. The calls to take() below then
    // pull out the options handled here, and whatever remains is passed to the binding.
    list = {"fsname=veskfs", "ro", "default_permissions"};
    if (options) {
        std::string_view rest = *options;
        while (true) {
            const size_t comma = rest.find(',');
            // At the last element comma is npos, and substr() then takes the rest of the string.
            // An empty element between two commas is kept for now and dropped at the end.
            list.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // (found, whole option, value): the first element that is the name or
    // starts with name=, removed.
    struct Taken {
        bool found = false;
        std::string option;
        std::optional<std::string> value;
    };
    auto take = [&list](std::string_view name) {
        Taken t;
        for (auto it = list.begin(); it != list.end(); ++it) {
            const std::string& o = *it;
            // The character after the name must be "=", so "uid=1000" matches "uid" but "uidmap=1"
            // does not. A bare "uid" matches with no value, while "uid=" has an empty one.
            if (o == name || (o.size() > name.size() && o.compare(0, name.size(), name) == 0 && o[name.size()] == '=')) {
                t.found = true;
                t.option = o;
                if (o.size() > name.size()) t.value = o.substr(name.size() + 1);
                // Erasing invalidates the iterator and the reference o, so the option is copied
                // out first and the loop ends right away.
                list.erase(it);
                break;
            }
        }
        return t;
    };

    // Taken out on every platform so that the binding does not see it; only the macOS branch puts
    // a volume name back.
    Taken volname = take("volname");
#ifdef __APPLE__
    {
        std::string v = volname.value.value_or("");
        if (!volname.found || !volname.value) {
            // Trailing slashes are cut before the last component is taken: "/mnt/arch/" becomes
            // "/mnt/arch", then "arch", and the volume is named "arch (veskfs)".
            const size_t slash = mountpoint.find_last_not_of('/');
            std::string base = slash == std::string::npos ? mountpoint : mountpoint.substr(0, slash + 1);
            base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
            v = base + " (veskfs)";
        }
        list.push_back("volname=" + v);
    }
#else
    (void)volname;
    (void)mountpoint;
#endif
    Taken ignore = take("ignore_permissions");
    if (ignore.found && fuse_ops_flag_value(ignore.option, ignore.value)) {
        // With default_permissions the kernel checks access against the reported modes and owners.
        // Removing it from the list turns that check off for this mount.
        auto it = std::find(list.begin(), list.end(), "default_permissions");
        if (it != list.end()) list.erase(it);
    }
    Taken damaged = take("allow_damaged_files");
    out.allow_damaged_files = damaged.found && fuse_ops_flag_value(damaged.option, damaged.value);
    Taken vers = take("versions");
    out.versions = vers.found && fuse_ops_flag_value(vers.option, vers.value);
    // Ids are later narrowed to 32 bits for the attribute record, so larger numbers are refused
    // here instead of being cut off there.
    constexpr int64_t max_id = 0xFFFFFFFFLL;
    Taken uid = take("uid");
    // A bare "uid" is consumed but forces nothing. Base 0 lets the prefix decide: "0x3e8" and
    // "1000" both give 1000, whereas "010" is refused as ambiguous.
    out.uid_forced = uid.found && uid.value
                         ? std::optional<int64_t>(fuse_ops_int_value(uid.option, *uid.value, 0, max_id))
                         : std::nullopt;
    Taken gid = take("gid");
    out.gid_forced = gid.found && gid.value
                         ? std::optional<int64_t>(fuse_ops_int_value(gid.option, *gid.value, 0, max_id))
                         : std::nullopt;
    Taken um = take("umask");
    // Read as octal with or without a prefix: "022" gives 2 * 8 + 2 = 18, which is 022 again as a
    // mode mask. The limit 07777 keeps the mask off the file type bits, which getattr relies on
    // when it applies the mask to the whole mode.
    out.umask = um.found && um.value ? static_cast<uint32_t>(fuse_ops_int_value(um.option, *um.value, 8, 07777)) : 0;

    // Empty elements ("a,,b") name nothing; libfuse would refuse them.
    list.erase(std::remove(list.begin(), list.end(), std::string()), list.end());
    return out;
}

MountDefaultDir make_mount_default_dir(std::optional<int64_t> uid_forced, std::optional<int64_t> gid_forced,
                                       uint32_t umask) {
    MountDefaultDir out;
    out.uid = uid_forced.value_or(static_cast<int64_t>(::getuid()));
    out.gid = gid_forced.value_or(static_cast<int64_t>(::getgid()));
    Item& d = out.dir;
    // With umask 077 the directory mode becomes 0700. The directory type bit survives because
    // parsed masks do not reach above 07777.
    d.mode = static_cast<int64_t>((S_IFDIR | 0755) & ~umask);
    d.mtime = current_clock().wall_ns();
    d.uid = out.uid;
    d.gid = out.gid;
    // An id without a name in the user or group database shows its number.
    d.user = platform::uid2user(static_cast<uint32_t>(out.uid), std::to_string(out.uid));
    d.group = platform::gid2group(static_cast<uint32_t>(out.gid), std::to_string(out.gid));
    return out;
}

std::vector<std::string> FuseOperations::parse_options(const std::string& mountpoint,
                                                        const std::optional<std::string>& options) {
    // Everything is parsed into a local first, so an option that throws leaves the members
    // unchanged.
    MountSettings m = parse_mount_options(mountpoint, options);
    allow_damaged_files = m.allow_damaged_files;
    versions = m.versions;
    uid_forced = m.uid_forced;
    gid_forced = m.gid_forced;
    umask = m.umask;
    return std::move(m.binding_options);
}

void FuseOperations::make_default_dir() {
    // Depends on the forced ids and umask that parse_options() stores, so it has to run after it.
    MountDefaultDir d = make_mount_default_dir(uid_forced, gid_forced, umask);
    default_uid = d.uid;
    default_gid = d.gid;
    default_dir = std::move(d.dir);
}

// ---------------------------------------------------------------- operations

vesk_fuse_attr FuseOperations::getattr(uint64_t inode) {
    std::shared_ptr<const Item> item = get_item(inode);
    // Zero-initialized, so a field that is not filled below reaches the binding as 0 rather than
    // as stack garbage.
    vesk_fuse_attr a{};
    a.ino = inode;
    a.mode = static_cast<uint32_t>(item->mode.value_or(0)) & ~umask;
    a.nlink = static_cast<uint32_t>(item->nlink.value_or(1));
    auto [uid, gid] = get_item_uid_gid(*item, args().numeric_ids, uid_forced, gid_forced, default_uid, default_gid);
    a.uid = static_cast<uint32_t>(uid);
    a.gid = static_cast<uint32_t>(gid);
    a.rdev = static_cast<uint64_t>(item->rdev.value_or(0));
    const int64_t size = std::max<int64_t>(0, item->get_size());
    a.size = static_cast<uint64_t>(size);
    a.blksize = 512;
    // Rounds up to whole 512-byte blocks: 513 bytes give (513 + 511) / 512 = 2, and an empty file
    // gives 0.
    a.blocks = (a.size + 511) / 512;
    a.mtime_ns = item->mtime.value_or(0);
    // Archives need not hold all three times: a missing atime or ctime shows the mtime, which
    // itself falls back to 0.
    a.atime_ns = item->atime.value_or(a.mtime_ns);
    a.ctime_ns = item->ctime.value_or(a.mtime_ns);
    a.timeout = ATTR_VALIDITY;
    return a;
}

std::optional<vesk_fuse_attr> FuseOperations::lookup_entry(uint64_t parent_inode, std::string_view name) {
    check_pending_archive(parent_inode);
    std::optional<uint64_t> inode;
    if (name == ".")
        inode = parent_inode;
    else if (name == "..")
        inode = parent(parent_inode);
    else
        inode = lookup(parent_inode, name);
    // Inode 0 is treated like no result, so the caller answers ENOENT in both cases.
    if (!inode || *inode == 0) return std::nullopt;
    return getattr(*inode);
}

void FuseOperations::readdir(
    uint64_t dir, int64_t offset,
    const std::function<bool(std::string_view name, const vesk_fuse_attr& attr, int64_t next)>& fill) {
    if (offset < 0) throw FuseErrno(EINVAL);
    check_pending_archive(dir);
    const auto entries = contents(dir);
    // Positions 0 and 1 are "." and "..", and real entries start at 2. For a directory of 3
    // entries the total is 5, and an offset at or past it yields nothing, which ends the listing.
    const size_t total = entries.size() + 2;
    for (size_t pos = static_cast<size_t>(offset); pos < total; ++pos) {
        std::string_view name;
        uint64_t inode;
        if (pos == 0) {
            name = ".";
            inode = dir;
        } else if (pos == 1) {
            name = "..";
            inode = parent(dir);
        } else {
            name = entries[pos - 2].name;
            inode = entries[pos - 2].inode;
        }
        // The offset passed along is that of the following entry, so a listing resumes right after
        // the last one accepted. If entry 4 is refused, the last accepted one carried next = 4,
        // and the next call offers entry 4 again.
        if (!fill(name, getattr(inode), static_cast<int64_t>(pos + 1))) break;
    }
}

std::shared_ptr<const std::string> FuseOperations::fetch_chunk(const ChunkListEntry& chunk) {
    // Counted before the repository is asked, so failed fetches and zero-filled replacements are
    // included.
    ++chunk_fetches;
    std::optional<std::string> obj;
    try {
        obj = decrypted_.repository().get(chunk.id);
    } catch (const Repository::ObjectNotFound&) {
        obj.reset();
    }
    if (!obj) {
        // The replacement has exactly the listed size, so the data after the hole keeps its
        // offsets. Without the option a missing chunk fails the read with EIO.
        if (allow_damaged_files) return std::make_shared<const std::string>(chunk.size, '\0');
        fuse_operations_logger.error("fuse: file chunk %s is missing", bin_to_hex(chunk.id));
        throw FuseErrno(EIO);
    }
    const std::string_view idv(reinterpret_cast<const char*>(chunk.id.data()), chunk.id.size());
    auto parsed = manifest().repo_objs().parse(idv, *obj, ROBJ_FILE_STREAM);
    // read() copies from the result using the listed size, so this check also keeps it from
    // reading past the end of the data.
    if (parsed.second.size() != chunk.size) {
        // The chunk list says otherwise: offsets past this chunk would be wrong.
        fuse_operations_logger.error("fuse: file chunk %s has %d bytes, the chunk list says %d", bin_to_hex(chunk.id),
                                     parsed.second.size(), chunk.size);
        throw FuseErrno(EIO);
    }
    return std::make_shared<const std::string>(std::move(parsed.second));
}

// Walks the chunk list to the one holding the offset, then copies piece by piece until the request
// is filled or the chunks run out. With chunks of 100 and 50 bytes, a read of 20 at offset 120
// skips the first, copies bytes 20 to 39 of the second and remembers chunk 1 starting at 100. The
// next read of 20 at 140 starts from there and returns the 10 bytes left.
size_t FuseOperations::read(uint64_t inode, int64_t offset, size_t size, char* out) {
    if (offset < 0) throw FuseErrno(EINVAL);
    std::shared_ptr<const Item> item = get_item(inode);
    if (!item->chunks || size == 0) return 0;
    const std::vector<ChunkListEntry>& chunks = *item->chunks;
    Position pos;
    if (const Position* p = last_pos_.find(inode)) pos = *p;
    // The remembered start only helps for reads at or after it. An earlier offset, or an index
    // beyond the list, starts again from the first chunk.
    if (pos.start > static_cast<uint64_t>(offset) || pos.chunk > chunks.size()) pos = Position{};
    uint64_t rel = static_cast<uint64_t>(offset) - pos.start;
    size_t got = 0;
    bool started = false;
    for (size_t i = pos.chunk; i < chunks.size(); ++i) {
        const ChunkListEntry& c = chunks[i];
        // Chunks that end at or before the offset are skipped without being fetched. Subtracting
        // from rel and adding to pos.start keeps their sum equal to the offset. Once copying has
        // begun pos stays put, so it names the chunk where this read started, not where it ended.
        if (!started && c.size <= rel) {
            rel -= c.size;
            pos.start += c.size;
            pos.chunk = i + 1;
            continue;
        }
        started = true;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - got, c.size - rel));
        const std::string key = fuse_ops_id_key(c.id);
        std::shared_ptr<const std::string> data;
        if (auto* cached = data_cache_.find(key)) {
            data = *cached;
            // Reading up to a chunk's end suggests a sequential reader that is done with it, so
            // its slot is freed. The local shared_ptr keeps the bytes alive for the copy below.
            if (rel + n >= c.size) data_cache_.erase(key);
        } else {
            data = fetch_chunk(c);
            // Only a chunk left partly read is cached, as the next sequential read will want its
            // remainder. In the 50-byte chunk above, stopping at byte 40 stores it.
            if (rel + n < c.size) data_cache_.set(key, data);
        }
        std::memcpy(out + got, data->data() + rel, n);
        got += n;
        // Only the first copied chunk can start in the middle; the ones after it are read from
        // their first byte.
        rel = 0;
        // The position is stored only for a completely filled request. A short read means the end
        // of the file was reached, where a resume point has little use.
        if (got == size) {
            if (Position* p = last_pos_.find(inode))
                *p = pos;
            else
                last_pos_.set(inode, pos);
            break;
        }
    }
    return got;
}

std::optional<std::pair<size_t, uint64_t>> FuseOperations::remembered_position(uint64_t inode) const {
    // A linear search that returns the chunk index and the byte offset at which that chunk starts.
    for (const auto& [key, pos] : last_pos_)
        if (key == inode) return std::pair<size_t, uint64_t>{pos.chunk, pos.start};
    return std::nullopt;
}

std::string FuseOperations::readlink(uint64_t inode) {
    std::shared_ptr<const Item> item = get_item(inode);
    return item->target.value_or("");
}

std::vector<std::string> FuseOperations::listxattr(uint64_t inode) {
    std::shared_ptr<const Item> item = get_item(inode);
    std::vector<std::string> out;
    if (!item->xattrs) return out;
    for (const auto& [name, value] : xattr::from_stable_dict(*item->xattrs)) out.push_back(name);
    return out;
}

std::optional<std::string> FuseOperations::getxattr(uint64_t inode, std::string_view name) {
    std::shared_ptr<const Item> item = get_item(inode);
    // An item without attributes and an item lacking this name give the same empty result, which
    // the C callback turns into ENOATTR.
    if (!item->xattrs) return std::nullopt;
    const xattr::XattrMap attrs = xattr::from_stable_dict(*item->xattrs);
    auto it = attrs.find(std::string(name));
    if (it == attrs.end()) return std::nullopt;
    return it->second;
}

struct statvfs FuseOperations::statfs() {
    struct statvfs st;
    // Block and inode counts stay 0, so tools such as df see no capacity and no free space.
    std::memset(&st, 0, sizeof st);
    st.f_bsize = 512;
    st.f_frsize = 512;
    st.f_namemax = 255;
    return st;
}

// ---------------------------------------------------------------- statistics

std::vector<std::string> FuseOperations::statistics_lines() const {
    auto* self = const_cast<FuseOperations*>(this);
    ItemCache& ic = self->cache();
    uint64_t data_bytes = 0;
    for (const auto& [key, data] : data_cache_) data_bytes += data->size();
    // The parent map holds one number per node with a parent.
    const double parent_bytes = static_cast<double>(edge_count() * sizeof(uint64_t));
    return {
        percent_format("fuse: %d synth inodes, %d edges (%s)",
                       {inode_count(), edge_count(), format_file_size(parent_bytes)}),
        percent_format("fuse: %d pending archives", {pending_archive_count()}),
        percent_format("fuse: ItemCache %d entries (%d direct, %d indirect), meta-array size %s, direct items size %s",
                       {ic.direct_items + ic.indirect_items, ic.direct_items, ic.indirect_items,
                        format_file_size(static_cast<double>(ic.meta_size())),
                        format_file_size(static_cast<double>(ic.spool_size()))}),
        percent_format("fuse: data cache: %d/%d entries, %s",
                       {data_cache_.size(), data_cache_.capacity(), format_file_size(static_cast<double>(data_bytes))}),
    };
}

void FuseOperations::log_statistics() {
    for (const auto& line : statistics_lines()) fuse_operations_logger.debug("%s", line);
    decrypted_.log_instrumentation();
}

// ---------------------------------------------------------------- mounting

namespace {

// The info() result is dropped: the call is made for its effect on the lock. A failure is only a
// warning, so serving goes on and the refresh is tried again after the next interval.
void fuse_ops_refresh_lock(RepositoryBase& repository) {
    try {
        repository.info();
    } catch (const std::exception& e) {
        fuse_operations_logger.warning("fuse: refreshing the repository lock failed: %s", e.what());
    }
}

// The loop; nothing: unmounted from outside, else the signal (-1: failure).
std::optional<int> fuse_ops_serve(const MountServing& how, void* session) {
    const vesk_fuse_binding& b = *how.binding;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(errno, "pipe");
    // Flags left by an earlier loop in this process would otherwise end this one at once. They are
    // cleared before the handlers are installed, so that nothing the handlers record is wiped.
    fuse_ops_stop_signal = 0;
    fuse_ops_report_wanted = 0;
    fuse_ops_wake_fd = wake[1];
    std::optional<int> result;
    {
        // Installed whatever was inherited (SIG_IGN included): a mount
        // started in the background of a shell still stops on SIGINT.
        signal_handler on_int(SIGINT, fuse_ops_on_stop);
        signal_handler on_term(SIGTERM, fuse_ops_on_stop);
        signal_handler on_hup(SIGHUP, fuse_ops_on_stop);
        signal_handler on_usr1(SIGUSR1, fuse_ops_on_report);
        // Passed by name rather than as a constant because SIGINFO is a BSD and macOS signal that
        // Linux generally does not define.
        signal_handler on_info("SIGINFO", fuse_ops_on_report);
        // A signal that came since the mount (before these handlers) was
        // only marked pending by the program's own: it ends serving as one
        // that comes now would, instead of being lost.
        try {
            check_signals();
        } catch (...) {
            // A pending signal is recorded in the stop flag here, and the loop then ends on its
            // first turn. Other exceptions go on to the caller.
            if (!stop_serving_for_signal()) throw;
        }
        double next_refresh = real_clock().monotonic() + how.refresh_interval;
        const int fd = b.fd(session);
        while (true) {
            if (fuse_ops_stop_signal) {
                result = static_cast<int>(fuse_ops_stop_signal);
                break;
            }
            if (fuse_ops_report_wanted) {
                fuse_ops_report_wanted = 0;
                if (how.report) how.report();
            }
            double now = real_clock().monotonic();
            if (now >= next_refresh) {
                fuse_ops_refresh_lock(*how.repository);
                // The refresh may take a while, so the clock is read again and the next interval
                // counts from its end.
                now = real_clock().monotonic();
                next_refresh = now + how.refresh_interval;
            }
            // Rounded up because poll() takes whole milliseconds: with 0.4 ms left, truncation
            // would give a timeout of 0 and the loop would spin until the deadline.
            const double wait_ms = std::ceil((next_refresh - now) * 1000);
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            // A negative timeout would make poll() wait forever, hence the lower bound. The upper
            // bound of one hour keeps the value within int; a longer interval just takes several
            // turns.
            const int rc = ::poll(fds, 2, static_cast<int>(std::clamp(wait_ms, 0.0, 3600000.0)));
            if (rc < 0) {
                // Interrupted by a signal: the next turn looks at the flags its handler set.
                if (errno == EINTR) continue;
                fuse_operations_logger.error("fuse: poll failed: %s", std::strerror(errno));
                result = -1;
                break;
            }
            if (fds[1].revents) {
                char drain[64];
                // Emptied completely, since any leftover byte would make the next poll() return
                // immediately. The read end is non-blocking, so the loop stops once nothing is
                // left.
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            // Once a stop is recorded no further request is taken on, and the next turn leaves the
            // loop.
            if (fds[0].revents && !fuse_ops_stop_signal) {
                const int r = b.process(session);
                // A 1 means the mount went away from outside. Leaving result empty tells the
                // caller that this is a normal end.
                if (r == 1) break;
                if (r < 0) {
                    fuse_operations_logger.error("fuse: serving failed: %s", std::strerror(-r));
                    result = -1;
                    break;
                }
            }
        }
    }
    // Cleared before the pipe is closed, so a later stop_serving() does not write to a descriptor
    // number that may have been reused. The handlers have already gone out of scope.
    fuse_ops_wake_fd = -1;
    ::close(wake[0]);
    ::close(wake[1]);
    return result;
}

}  // namespace

void stop_serving(int sig) { fuse_ops_on_stop(sig); }

// Must be called from within a catch block, because the bare throw rethrows the exception being
// handled and would terminate the program if there were none. It records the matching stop signal
// and returns true, or returns false for exceptions that do not stand for a signal.
bool stop_serving_for_signal() noexcept {
    try {
        throw;
    } catch (const KeyboardInterrupt&) {
        stop_serving(SIGINT);
    } catch (const SigHup&) {
        // The specific types come first; any other SignalException is treated as SIGTERM.
        stop_serving(SIGHUP);
    } catch (const SignalException&) {
        stop_serving(SIGTERM);
    } catch (...) {
        return false;
    }
    return true;
}

void mount_and_serve(const MountServing& how, const std::string& mountpoint,
                     const std::vector<std::string>& binding_options, bool foreground, bool show_rc) {
    // The kind must match because ops is passed on as an untyped table, whose layout the binding
    // takes for granted.
    if (!how.binding || how.binding->kind != how.kind || !how.ops || !how.repository)
        throw RTError("FUSE mount failed");
    // The session unmounts by this path, also from the background, whose
    // working directory is "/": a relative mount point must not be read
    // from there.
    std::string where;
    if (char* real = ::realpath(mountpoint.c_str(), nullptr)) {
        where = real;
        std::free(real);
    } else {
        // The binding will say what is wrong with it.
        std::error_code ec;
        where = std::filesystem::absolute(mountpoint, ec).string();
        if (ec) where = mountpoint;
    }
    std::vector<const char*> argv;
    // These pointers refer into the caller's strings, which stay unchanged throughout this call.
    for (const auto& o : binding_options) argv.push_back(o.c_str());
    char why[512] = {0};
    void* session = how.binding->mount(where.c_str(), argv.data(), argv.size(), how.ops, why, sizeof why);
    if (!session) {
        fuse_operations_logger.debug("fuse: %s", why);
        throw RTError("FUSE mount failed");
    }

    std::optional<int> ended;
    try {
        // Mounted first, so that a refused mount fails in the foreground; the
        // session's descriptor goes along into the background.
        if (!foreground) {
            RepositoryBase& repository = *how.repository;
            // Threads are not forked, and the foreground exits: what the
            // repository runs on threads of its own or in helper processes
            // tied to this one (an rclone daemon) is ended before the fork
            // and started again in the background, which then owns it.
            repository.before_fork();
            try {
                // Both branches fork and restart the repository's helpers in the background. Only
                // a local repository also moves its lock from the old process id to the new one.
                if (repository.traits().remote) {
                    daemonize();
                    repository.after_fork();
                } else {
                    daemonizing(
                        [&repository](const platform::ProcessId& old_id, const platform::ProcessId& new_id) {
                            // The repository must be working again before it is asked to migrate
                            // its lock.
                            repository.after_fork();
                            fuse_operations_logger.debug(
                                "fuse: mount local repo, going to background: migrating lock.");
                            repository.migrate_lock(old_id, new_id);
                        },
                        5, show_rc ? how.foreground_exit : std::function<void(int)>{});
                }
            } catch (...) {
                // When the fork itself failed, the foreground takes up
                // again what it let go of, so that closing works as ever;
                // in a background whose start failed this does nothing.
                // The failure to start the background is the one reported.
                quietly([&] { repository.after_fork(); });
                throw;
            }
            if (how.on_background) how.on_background();
        }
        ended = fuse_ops_serve(how, session);
    } catch (...) {
        // Nothing is served from it: take the mount down again.
        how.binding->close(session, 1);
        throw;
    }
    // The mount is taken down after an outside unmount, after Ctrl-C in the foreground, or when
    // the caller asks for it always. For SIGTERM, SIGHUP or a loop failure without that setting,
    // the session is closed without requesting an unmount.
    const bool unmount = how.always_unmount || !ended || (*ended == SIGINT && foreground);
    how.binding->close(session, unmount ? 1 : 0);
    if (!ended) return;
    // Thrown only after the session is closed, so the caller sees the signal as if it had arrived
    // in ordinary code. The loop's -1 matches no signal and ends up in the default case.
    switch (*ended) {
        case SIGINT:
            throw KeyboardInterrupt();
        case SIGTERM:
            throw SigTerm();
        case SIGHUP:
            throw SigHup();
        default:
            throw RTError("FUSE main loop failed");
    }
}

void FuseOperations::mount(const std::string& mountpoint, const std::optional<std::string>& options, bool foreground,
                           bool show_rc) {
    // The order matters: parsing sets the forced ids and umask, the default directory is built
    // from them, and the filesystem is created after both, before anything is mounted.
    const std::vector<std::string> binding_options = parse_options(mountpoint, options);
    make_default_dir();
    _create_filesystem();

    MountServing how;
    // Copies just the hooks part of this object into the settings. The fields assigned below come
    // after it so that the copy cannot overwrite them.
    static_cast<MountHooks&>(how) = *this;
    // A binding supplied through the hooks takes precedence over the one the process would use by
    // default.
    if (!how.binding) how.binding = fuse_impl().binding;
    how.kind = VESK_FUSE_INODE;
    how.ops = &c_ops_;
    how.repository = &manifest().repository();
    // Called from the serving loop between requests, not from the signal handler, so it is free to
    // allocate and log.
    how.report = [this] { log_statistics(); };
    mount_and_serve(how, mountpoint, binding_options, foreground, show_rc);
}

}  // namespace vesk
