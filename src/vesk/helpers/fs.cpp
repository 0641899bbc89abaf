#include "vesk/helpers/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/signals.h"
#include "vesk/logger.h"

namespace vesk {

static auto fs_logger = create_logger("vesk.helpers.fs");

// ---------------------------------------------------------------- open and stat

FdGuard& FdGuard::operator=(FdGuard&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void FdGuard::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int os_open(int flags, std::string_view path, int parent_fd, std::string_view name, bool noatime, mode_t create_mode) {
    bool relative = parent_fd >= 0 && !name.empty();
    std::string fname(relative ? name : path);
    int dir = relative ? parent_fd : AT_FDCWD;
    // Opening a FIFO (--read-special) blocks until a writer comes: a signal
    // interrupts the wait and is acted on here, so Ctrl-C ends it.
    auto attempt = [&](int f) { return eintr_retry([&] { return ::openat(dir, fname.c_str(), f | O_CLOEXEC, create_mode); }); };
    if (!noatime) {
        int fd = attempt(flags);
        if (fd < 0) throw_os_error(fname);
        return fd;
    }
    int fd = attempt(flags | O_NOATIME);
    if (fd >= 0) return fd;
    int err = errno;
    // O_NOATIME is only allowed for the file's owner (or a privileged user).
    bool retry = ((err == EPERM || err == EACCES) && !(flags & O_NOATIME)) ||
                 (err == EROFS && has_workaround("retry_erofs"));
    if (!retry) throw OSError(err, fname);
    fd = attempt(flags);
    if (fd < 0) throw_os_error(fname);
    return fd;
}

struct stat os_stat(std::string_view path, int parent_fd, std::string_view name, bool follow_symlinks) {
    bool relative = parent_fd >= 0 && !name.empty();
    std::string fname(relative ? name : path);
    struct stat st;
    if (::fstatat(relative ? parent_fd : AT_FDCWD, fname.c_str(), &st, follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW) !=
        0)
        throw_os_error(fname);
    return st;
}

// ---------------------------------------------------------------- listing

void read_dir_entries(int fd, const std::string& path, const std::function<bool(ScanEntry&&)>& each) {
    thread_local std::vector<char> buf(32 * 1024);
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(path);
        }
        if (n == 0) return;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + off);
            off += e->d_reclen;
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (!each(ScanEntry{std::string(name), static_cast<uint64_t>(e->d_ino), e->d_type})) return;
        }
    }
}

std::optional<std::vector<ScanEntry>> scandir_inorder(const std::string& path, int fd, size_t max_entries) {
    int dfd;
    // A fresh open file description: reading it does not move the caller's
    // descriptor's position.
    if (fd >= 0)
        dfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    else
        dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) throw_os_error(path);
    FdGuard dir(dfd);
    std::vector<ScanEntry> entries;
    bool too_many = false;
    read_dir_entries(dfd, path, [&](ScanEntry&& se) {
        if (entries.size() == max_entries) {
            too_many = true;
            return false;
        }
        if (se.inode == 0) {
            struct stat st;
            if (::fstatat(dfd, se.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                se.inode = static_cast<uint64_t>(st.st_ino);
            } else {
                int err = errno;
                fs_logger.debug("scandir_inorder: Unable to stat %s: %s", path_join(path, se.name),
                                std::string(OSError(err, path_join(path, se.name)).what()));
            }
        }
        entries.push_back(std::move(se));
        return true;
    });
    if (too_many) return std::nullopt;
    std::stable_sort(entries.begin(), entries.end(), [](const ScanEntry& a, const ScanEntry& b) {
        bool ua = a.inode == 0, ub = b.inode == 0;
        if (ua != ub) return ub;
        if (!ua) return a.inode < b.inode;
        return a.name < b.name;
    });
    return entries;
}

std::vector<ScanEntry> scandir_inorder(const std::string& path, int fd) {
    return *scandir_inorder(path, fd, SIZE_MAX);
}

// ---------------------------------------------------------------- removing files

void secure_erase(const std::string& path, bool avoid_collateral_damage) {
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(path);
    FdGuard g(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_os_error(path);
    // Only a regular file's contents are overwritten: random bytes written into
    // a device would go to the device.
    bool overwrite = S_ISREG(st.st_mode) && !(st.st_nlink > 1 && avoid_collateral_damage);
    if (overwrite) {
        std::vector<unsigned char> buf(64 * 1024);
        off_t size = st.st_size, off = 0;
        while (off < size) {
            size_t n = static_cast<size_t>(std::min<off_t>(size - off, static_cast<off_t>(buf.size())));
            random_bytes(buf.data(), n);
            ssize_t w = ::pwrite(fd, buf.data(), n, off);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw_os_error(path);
            }
            off += w;
        }
        if (::fsync(fd) != 0) throw_os_error(path);
    }
    if (::close(g.release()) != 0 && errno != EINTR) throw_os_error(path);
    if (::unlink(path.c_str()) != 0) throw_os_error(path);
}

void safe_unlink(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return;
    int err = errno;
    if (err != ENOSPC) throw OSError(err, path);
    // A full disk may refuse to unlink (copy-on-write file systems need space
    // for the metadata change); freeing the data first makes room.
    OSError first(err, path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) throw first;
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw first;
    FdGuard g(fd);
    struct stat fst;
    if (::fstat(fd, &fst) != 0 || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev || fst.st_nlink != 1 ||
        ::ftruncate(fd, 0) != 0)
        throw first;
    g.reset();
    if (::unlink(path.c_str()) != 0) throw_os_error(path);
}

// ---------------------------------------------------------------- streams and temporary files

DashFile::DashFile(const std::string& path, std::string_view mode) {
    if (mode.find('+') != std::string_view::npos) throw ProgrammingError("dash_open: update modes are not supported");
    int flags = -1;
    for (char c : mode) {
        int f = -1;
        switch (c) {
            case 'r': f = O_RDONLY; break;
            case 'w': f = O_WRONLY | O_CREAT | O_TRUNC; break;
            case 'a': f = O_WRONLY | O_CREAT | O_APPEND; break;
            case 'x': f = O_WRONLY | O_CREAT | O_EXCL; break;
            case 'b':
            case 't': continue;
            default: throw ProgrammingError("dash_open: invalid mode '" + std::string(mode) + "'");
        }
        if (flags != -1) throw ProgrammingError("dash_open: invalid mode '" + std::string(mode) + "'");
        flags = f;
    }
    if (flags == -1) throw ProgrammingError("dash_open: invalid mode '" + std::string(mode) + "'");
    if (path == "-") {
        fd_ = flags == O_RDONLY ? STDIN_FILENO : STDOUT_FILENO;
        owned_ = false;
        return;
    }
    int fd;
    do fd = ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(path);
    fd_ = fd;
    owned_ = true;
}

DashFile::~DashFile() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void DashFile::close() {
    if (!owned_ || fd_ < 0) return;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw_os_error();
}

std::string random_name_part(size_t n) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
    // Bytes at or above the largest multiple of the alphabet's size are
    // dropped, so every character is equally likely.
    constexpr unsigned limit = 256 - 256 % alphabet.size();
    std::string out;
    out.reserve(n);
    unsigned char buf[32];
    while (out.size() < n) {
        random_bytes(buf, sizeof buf);
        for (unsigned char b : buf) {
            if (b >= limit) continue;
            out += alphabet[b % alphabet.size()];
            if (out.size() == n) break;
        }
    }
    return out;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string& path, bool follow_symlinks) {
    struct stat st {};
    return (follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

std::string read_whole_file(const std::string& path, size_t limit) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(errno, path);
    FdGuard guard(fd);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) throw_os_error(EFBIG, path);
    }
    return out;
}

std::pair<int, std::string> mkstemp_mode(std::string_view suffix, std::string_view prefix, const std::string& dir,
                                         mode_t mode) {
    std::string base = dir.empty() ? "." : dir;
    if (base.front() != '/') {
        base = path_join(current_dir(), base);
    }
    base = normpath(base);
    for (int i = 0; i < TMP_MAX; ++i) {
        std::string name = path_join(base, std::string(prefix) + random_name_part(8) + std::string(suffix));
        int fd;
        do fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) return {fd, name};
        if (errno != EEXIST) throw_os_error(name);
    }
    throw OSError(EEXIST, "No usable temporary file name found", "", "");
}

}  // namespace vesk
