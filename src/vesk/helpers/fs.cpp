#include "vesk/helpers/fs.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <openssl/sha.h>

#include "vesk/constants.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/signals.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"

namespace vesk {

static auto logger = create_logger("vesk.helpers.fs");

namespace {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// os.path.join of two parts: an absolute second part replaces the first.
std::string join(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    if (a.empty()) return std::string(b);
    std::string r(a);
    if (r.back() != '/') r += '/';
    r += b;
    return r;
}

// HOME when set and not empty, else the home directory of USER (or of the
// current user) from the user database.
std::string home_dir() {
    if (auto h = env_var("HOME"); h && !h->empty()) return *h;
    auto user = env_var("USER");
    if (auto h = platform::user_home(user)) return *h;
    if (user) {
        if (auto h = platform::user_home()) return *h;
    }
    return "/";
}

// An XDG base directory: the variable when it holds an absolute path (the
// convention says relative ones are ignored), else home/default.
std::string xdg_dir(const char* var, std::string_view home_relative) {
    if (auto v = env_var(var); v && !v->empty() && v->front() == '/') return *v;
    return join(home_dir(), home_relative);
}

std::string maybe_create(std::string path, bool create) {
    if (create) ensure_dir(path);
    return path;
}

std::string legacy_config_dir() {
    if (auto v = env_var("VESK_CONFIG_DIR")) return *v;
    if (auto b = env_var("VESK_BASE_DIR"); b && !b->empty()) return join(*b, ".config/vesk");
    if (auto x = env_var("XDG_CONFIG_HOME")) return join(*x, "vesk");
    return join(home_dir(), ".config/vesk");
}

}  // namespace

// ---------------------------------------------------------------- per-user directories

void ensure_dir(const std::string& path, mode_t mode, bool pretty_deadly) {
    try {
        if (path.empty()) return;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return;
            throw OSError(EEXIST, path);
        }
        // Create the parents first, then this one; a concurrent creator is fine.
        std::string parent = path;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        auto slash = parent.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            std::string up = parent.substr(0, slash);
            // Only a missing parent is created; whatever else is in the way
            // makes the mkdir below fail with the system's own reason.
            if (::stat(up.c_str(), &st) != 0 && errno == ENOENT) ensure_dir(up, mode, false);
        }
        if (::mkdir(path.c_str(), mode) != 0) {
            int err = errno;
            if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
            throw OSError(err, path);
        }
    } catch (const OSError& e) {
        if (pretty_deadly) throw Error(std::string(e.what()));
        throw;
    }
}

std::optional<std::string> get_base_dir(bool legacy) {
    if (!legacy) return env_var("VESK_BASE_DIR");
    if (auto b = env_var("VESK_BASE_DIR"); b && !b->empty()) return b;
    return home_dir();
}

std::string get_config_dir(bool legacy, bool create) {
    if (legacy) return maybe_create(legacy_config_dir(), create);
    if (auto v = env_var("VESK_CONFIG_DIR")) return maybe_create(*v, create);
    if (auto b = env_var("VESK_BASE_DIR")) return maybe_create(join(*b, ".config/vesk"), create);
    return maybe_create(join(xdg_dir("XDG_CONFIG_HOME", ".config"), "vesk"), create);
}

std::string cache_tag_file_contents() {
    std::string s(CACHE_TAG_CONTENTS);
    s += "\n"
         "# This file is a cache directory tag created by Vesk.\n"
         "# For information about cache directory tags, see:\n"
         "#       https://bford.info/cachedir/\n";
    return s;
}

std::string get_cache_dir(bool create) {
    std::string dir;
    if (auto v = env_var("VESK_CACHE_DIR"))
        dir = *v;
    else if (auto b = env_var("VESK_BASE_DIR"))
        dir = join(*b, ".cache/vesk");
    else
        dir = join(xdg_dir("XDG_CACHE_HOME", ".cache"), "vesk");
    if (!create) return dir;
    ensure_dir(dir);
    std::string tag = join(dir, CACHE_TAG_NAME);
    struct stat st;
    if (::lstat(tag.c_str(), &st) != 0 && errno == ENOENT) {
        try {
            platform::save_file(tag, cache_tag_file_contents());
        } catch (const OSError& e) {
            throw Error(std::string(e.what()));
        }
    }
    return dir;
}

std::string get_data_dir(bool create) {
    if (auto v = env_var("VESK_DATA_DIR")) return maybe_create(*v, create);
    if (auto b = env_var("VESK_BASE_DIR")) return maybe_create(join(*b, ".local/share/vesk"), create);
    return maybe_create(join(xdg_dir("XDG_DATA_HOME", ".local/share"), "vesk"), create);
}

std::string get_runtime_dir(bool create) {
    if (auto v = env_var("VESK_RUNTIME_DIR")) return maybe_create(*v, create);
    if (auto b = env_var("VESK_BASE_DIR")) return maybe_create(join(*b, ".cache/vesk"), create);
    if (auto x = env_var("XDG_RUNTIME_DIR"); x && !x->empty() && x->front() == '/')
        return maybe_create(join(*x, "vesk"), create);
    // The per-user runtime directory that a login manager makes, if it is there
    // and private; otherwise a place inside the user's own home.
    std::string run_user = "/run/user/" + std::to_string(getuid());
    struct stat st;
    if (::stat(run_user.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 077) == 0)
        return maybe_create(join(run_user, "vesk"), create);
    return maybe_create(join(xdg_dir("XDG_CACHE_HOME", ".cache"), "vesk"), create);
}

std::string get_keys_dir(bool legacy, bool create) {
    if (auto v = env_var("VESK_KEYS_DIR")) return maybe_create(*v, create);
    return maybe_create(join(get_config_dir(legacy, create), "keys"), create);
}

std::string get_security_dir(std::string_view repository_id, bool legacy, bool create) {
    std::string dir;
    if (auto v = env_var("VESK_SECURITY_DIR"))
        dir = *v;
    else if (legacy)
        dir = join(get_config_dir(true, create), "security");
    else
        dir = join(get_data_dir(create), "security");
    if (!repository_id.empty()) dir = join(dir, repository_id);
    return maybe_create(dir, create);
}

std::string get_socket_filename() { return join(get_runtime_dir(), "vesk.sock"); }

// ---------------------------------------------------------------- tags

namespace {

bool tag_file_matches(int dir_fd, const char* dir_path) {
    int fd;
    const char* name = "CACHEDIR.TAG";
    std::string full;
    if (dir_fd >= 0) {
        do fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    } else {
        full = join(dir_path, name);
        do fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return false;
    FdGuard g(fd);
    struct stat st;
    // A FIFO or device of that name is not a tag (and must not be read).
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[64];
    const size_t want = CACHE_TAG_CONTENTS.size();
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return std::string_view(buf, got) == CACHE_TAG_CONTENTS;
}

bool entry_exists(int dir_fd, const std::string& dir_path, const std::string& name) {
    struct stat st;
    if (dir_fd >= 0) return ::fstatat(dir_fd, name.c_str(), &st, 0) == 0;
    return ::stat(join(dir_path, name).c_str(), &st) == 0;
}

std::vector<std::string> tagged(int dir_fd, const std::string& path, bool exclude_caches,
                                const std::vector<std::string>& exclude_if_present) {
    std::vector<std::string> found;
    if (exclude_caches && tag_file_matches(dir_fd, path.c_str())) found.emplace_back(CACHE_TAG_NAME);
    for (const auto& name : exclude_if_present)
        if (!name.empty() && entry_exists(dir_fd, path, name)) found.push_back(name);
    return found;
}

}  // namespace

bool dir_is_cachedir(const std::string& path) { return tag_file_matches(-1, path.c_str()); }
bool dir_is_cachedir(int dir_fd) { return dir_fd >= 0 && tag_file_matches(dir_fd, nullptr); }

std::vector<std::string> dir_is_tagged(const std::string& path, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present) {
    return tagged(-1, path, exclude_caches, exclude_if_present);
}
std::vector<std::string> dir_is_tagged(int dir_fd, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present) {
    if (dir_fd < 0) return {};
    return tagged(dir_fd, {}, exclude_caches, exclude_if_present);
}

// ---------------------------------------------------------------- archive paths

namespace {
std::vector<std::string_view> split_slash(std::string_view p) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t s = p.find('/', start);
        parts.push_back(p.substr(start, s == std::string_view::npos ? std::string_view::npos : s - start));
        if (s == std::string_view::npos) break;
        start = s + 1;
    }
    return parts;
}
}  // namespace

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    int initial = 0;
    if (path.front() == '/') {
        initial = 1;
        if (path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) initial = 2;
    }
    std::vector<std::string_view> out;
    for (auto comp : split_slash(path)) {
        if (comp.empty() || comp == ".") continue;
        if (comp != ".." || (!initial && out.empty()) || (!out.empty() && out.back() == ".."))
            out.push_back(comp);
        else if (!out.empty())
            out.pop_back();
    }
    std::string r(static_cast<size_t>(initial), '/');
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) r += '/';
        r += out[i];
    }
    return r.empty() ? "." : r;
}

std::string current_dir() {
    std::string buf(4096, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE || buf.size() > (1u << 20)) throw_os_error(errno, ".");
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

std::string make_path_safe(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.find('\0') != std::string_view::npos)
        throw UnsafePathError("unexpected NUL byte in path '" + std::string(path) + "'");
    std::string out;
    for (auto comp : split_slash(path)) {
        if (comp == "..") throw UnsafePathError("unexpected '..' element in path '" + std::string(path) + "'");
        if (comp.empty() || comp == ".") continue;
        if (!out.empty()) out += '/';
        out += comp;
    }
    return out.empty() ? "." : out;
}

std::string remove_dotdot_prefixes(std::string_view path) {
    std::string p = normpath(path);
    std::string_view v = p;
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);
    while (v.substr(0, 3) == "../") v.remove_prefix(3);
    if (v.empty() || v == "..") return ".";
    return std::string(v);
}

std::optional<std::string> get_strip_prefix(std::string_view path) {
    size_t pos = path.find("/./");
    if (pos == std::string_view::npos || pos == 0) return std::nullopt;
    std::string p = normpath(path.substr(0, pos));
    if (p.back() != '/') p += '/';
    return p;
}

// ---------------------------------------------------------------- hard links

static std::string sha256(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string hardlink_id_from_path(std::string_view path) { return sha256(path); }

std::string hardlink_id_from_inode(uint64_t ino, uint64_t dev) {
    return sha256(std::to_string(ino) + "/" + std::to_string(dev));
}

bool vesk1_hardlinkable(uint32_t mode) {
    return S_ISREG(mode) || S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode);
}
bool vesk1_hardlink_master(std::optional<bool> hardlink_master, bool has_source, uint32_t mode) {
    return hardlink_master.value_or(false) && !has_source && vesk1_hardlinkable(mode);
}
bool vesk1_hardlink_slave(bool has_source, uint32_t mode) { return has_source && vesk1_hardlinkable(mode); }

// ---------------------------------------------------------------- open and stat

FdGuard& FdGuard::operator=(FdGuard&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void FdGuard::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int os_open(int flags, std::string_view path, int parent_fd, std::string_view name, bool noatime) {
    bool relative = parent_fd >= 0 && !name.empty();
    std::string fname(relative ? name : path);
    int dir = relative ? parent_fd : AT_FDCWD;
    // Opening a FIFO (--read-special) blocks until a writer comes: a signal
    // interrupts the wait and is acted on here, so Ctrl-C ends it.
    auto attempt = [&](int f) { return eintr_retry([&] { return ::openat(dir, fname.c_str(), f | O_CLOEXEC); }); };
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

std::vector<ScanEntry> scandir_inorder(const std::string& path, int fd) {
    int dfd;
    // A fresh open file description: reading it does not move the caller's
    // descriptor's position.
    if (fd >= 0)
        dfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    else
        dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) throw_os_error(path);
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        int err = errno;
        ::close(dfd);
        throw OSError(err, path);
    }
    std::vector<ScanEntry> entries;
    std::vector<bool> readable;
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                int err = errno;
                ::closedir(d);
                throw OSError(err, path);
            }
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        ScanEntry se{std::string(name), static_cast<uint64_t>(e->d_ino), e->d_type};
        if (se.inode == 0) {
            struct stat st;
            if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                se.inode = static_cast<uint64_t>(st.st_ino);
            } else {
                int err = errno;
                logger.debug("scandir_inorder: Unable to stat %s: %s", join(path, name),
                             std::string(OSError(err, join(path, name)).what()));
            }
        }
        entries.push_back(std::move(se));
    }
    ::closedir(d);
    std::stable_sort(entries.begin(), entries.end(), [](const ScanEntry& a, const ScanEntry& b) {
        bool ua = a.inode == 0, ub = b.inode == 0;
        if (ua != ub) return ub;
        if (!ua) return a.inode < b.inode;
        return a.name < b.name;
    });
    return entries;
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
        base = join(current_dir(), base);
    }
    base = normpath(base);
    for (int i = 0; i < TMP_MAX; ++i) {
        std::string name = join(base, std::string(prefix) + random_name_part(8) + std::string(suffix));
        int fd;
        do fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) return {fd, name};
        if (errno != EEXIST) throw_os_error(name);
    }
    throw OSError(EEXIST, "No usable temporary file name found", "", "");
}

// ---------------------------------------------------------------- unmounting

namespace {

// Runs a system program with the system child environment and waits for it;
// nullopt when it does not exist.
std::optional<int> run_and_wait(const std::vector<std::string>& argv) {
    std::optional<ChildProcess> child;
    try {
        child = ChildProcess::spawn(argv);
    } catch (const OSError& e) {
        if (e.errno_() == ENOENT) return std::nullopt;
        throw;
    }
    int rc = child->wait();
    return rc < 0 ? 128 - rc : rc;  // -N: ended by signal N
}

}  // namespace

int umount(const std::string& mountpoint) {
    std::optional<int> rc = run_and_wait({"fusermount", "-u", mountpoint});
    if (!rc) rc = run_and_wait({"fusermount3", "-u", mountpoint});
    if (!rc) rc = run_and_wait({"umount", mountpoint});
    if (!rc) throw OSError(ENOENT, "umount");
    set_ec(*rc);
    return *rc;
}

}  // namespace vesk
