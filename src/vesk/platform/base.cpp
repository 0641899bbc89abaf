/*
 * Writes files durably, names this host and process, and translates between user or group names
 * and numbers. SaveFile sends its data through a SyncFile on a temporary name beside the target;
 * commit closes that file, which flushes and syncs it, and then renames it over the target and
 * syncs the directory. A null FileOps pointer stands for one shared default object, so a caller
 * can put its own calls in place of the real ones. Host identity and account look-ups are kept in
 * two process-wide caches, each behind its own mutex, until their reset functions empty them.
 */
#include "vesk/platform/base.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <openssl/sha.h>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/logger.h"

namespace vesk::platform {

static auto base_logger = create_logger("vesk.platform");

// A descriptor has no path to show, so error texts name it by number, such as "<FD 7>".
std::string PathOrFd::display() const {
    if (is_fd()) return "<FD " + std::to_string(fd_) + ">";
    return path_;
}

// ---------------------------------------------------------------- file-system calls

ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::fdatasync(int fd) { return ::fdatasync(fd); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat(from_dir, from, to_dir, to);
}
int FileOps::syncfs(int fd) { return ::syncfs(fd); }

// The function-local static is built on first use, in a thread-safe way, so this also works during
// static initialisation elsewhere.
FileOps& default_file_ops() {
    static FileOps ops;
    return ops;
}

namespace {

FileOps& ops_or_default(FileOps* ops) { return ops ? *ops : default_file_ops(); }

// The result is never empty and can be opened as it is: "a/b" gives "a", "b" gives "." and "/b"
// gives "/".
std::string dirname_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Logging may not be set up yet where a destructor reports a failure.
template <class... A>
void log_quietly(int level, const char* msg, A&&... a) noexcept {
    // Logging may not be set up yet; the caller has nothing better to do with the failure.
    quietly([&] { base_logger.log(level, msg, FmtArgs{FmtArg(std::forward<A>(a))...}); });
}

}  // namespace

// Makes a created, renamed or removed directory entry durable; syncing the file itself does not
// guarantee that its name survives a crash.
void sync_dir(const std::string& path, FileOps* ops) {
    FileOps& o = ops_or_default(ops);
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(path);
    int rc = o.fsync(fd);
    // Saved at once, because the close below may overwrite errno.
    int err = errno;
    ::close(fd);
    // EINVAL is how a file system says that it cannot sync a directory; that is accepted, other
    // errors are thrown.
    if (rc != 0 && err != EINVAL) throw OSError(err, path);
}

// Goes to the system call directly, not through a FileOps. The "::" is needed: without it the
// function would call itself.
void fdatasync(int fd) {
    int rc;
    do rc = ::fdatasync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) throw_os_error(PathOrFd(fd).display());
}

// The advice is only a hint to the kernel, so an unknown name is ignored and the result of the
// call is dropped.
void safe_fadvise(int fd, int64_t offset, int64_t length, std::string_view advice) {
    static const std::map<std::string_view, int> names = {
        {"NORMAL", POSIX_FADV_NORMAL},     {"SEQUENTIAL", POSIX_FADV_SEQUENTIAL},
        {"RANDOM", POSIX_FADV_RANDOM},     {"NOREUSE", POSIX_FADV_NOREUSE},
        {"WILLNEED", POSIX_FADV_WILLNEED}, {"DONTNEED", POSIX_FADV_DONTNEED},
    };
    auto it = names.find(advice);
    if (it == names.end()) return;
    (void)::posix_fadvise(fd, offset, length, it->second);
}

// ---------------------------------------------------------------- SyncFile

namespace {
// Upper limit of the bytes SyncFile holds back, and the size from which a write bypasses the
// buffer.
constexpr size_t SYNCFILE_BUFSIZE = 64 * 1024;
}

// O_EXCL makes an existing path an error, so a SyncFile opened by name never overwrites or appends
// to a file that was there before.
SyncFile::SyncFile(std::string path, mode_t mode, FileOps* ops) : path_(std::move(path)), ops_(ops) {
    int fd;
    do fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(path_);
    fd_ = fd;
}

// Takes over a descriptor that is already open: close, abandon or the destructor will close it.
// The path serves error texts and tells close which directory to sync.
SyncFile::SyncFile(std::string path, int fd, FileOps* ops) : path_(std::move(path)), fd_(fd), ops_(ops) {}

// An exception leaving a destructor would end the program, so a failure is only logged here. A
// caller that must know whether the data reached the disk has to call close itself.
SyncFile::~SyncFile() {
    if (closed()) return;
    try {
        close();
    } catch (const std::exception& e) {
        log_quietly(loglevel::ERROR, "closing %s failed: %s", path_, std::string(e.what()));
    }
}

// The kernel may take fewer bytes than offered, so the loop continues after the part taken: with
// 10 bytes buffered and 4 written, the next call offers the 6 bytes from offset 4.
void SyncFile::flush() {
    FileOps& o = ops_or_default(ops_);
    size_t done = 0;
    while (done < buf_.size()) {
        ssize_t n = o.write(fd_, buf_.data() + done, buf_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            // What was not written cannot be written later in order: drop it so
            // that close() does not try again and report a second failure.
            buf_.clear();
            throw OSError(err, path_);
        }
        done += static_cast<size_t>(n);
    }
    buf_.clear();
}

// Small pieces are gathered into fewer system calls. With 60 KiB buffered, 2 KiB more just joins
// them; 10 KiB would exceed the limit, so the buffer is flushed and the 10 KiB start a new one; 64
// KiB are flushed past and written directly.
void SyncFile::write(std::string_view data) {
    if (closed()) throw ProgrammingError("write to a closed SyncFile");
    if (buf_.size() + data.size() <= SYNCFILE_BUFSIZE) {
        // Reserving the full size once spares the later appends from growing the string step by
        // step.
        if (buf_.capacity() < SYNCFILE_BUFSIZE) buf_.reserve(SYNCFILE_BUFSIZE);
        buf_.append(data);
        return;
    }
    // The older bytes must reach the file before the new ones, whichever branch below takes those.
    flush();
    if (data.size() < SYNCFILE_BUFSIZE) {
        buf_.append(data);
        return;
    }
    // Large writes go straight to the file.
    FileOps& o = ops_or_default(ops_);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = o.write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(path_);
        }
        done += static_cast<size_t>(n);
    }
}

// Returns only after the buffered bytes are written and the kernel has reported the file's data as
// stored.
void SyncFile::sync() {
    if (closed()) throw ProgrammingError("sync of a closed SyncFile");
    flush();
    FileOps& o = ops_or_default(ops_);
    int rc;
    do rc = o.fdatasync(fd_);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) throw_os_error(path_);
    // Offset 0 and length 0 mean the whole file. This comes after the sync because the kernel can
    // drop only pages that are already written back.
    safe_fadvise(fd_, 0, 0, "DONTNEED");
}

// Each step runs even when an earlier one failed, so the descriptor is released in any case; the
// first error is kept and thrown at the end. Closing again does nothing.
void SyncFile::close() {
    if (closed()) return;
    std::exception_ptr first;
    try {
        sync();
    } catch (...) {
        first = std::current_exception();
    }
    FileOps& o = ops_or_default(ops_);
    // The member is cleared before the call, so no later call can close the same number again,
    // which by then may belong to another file.
    int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR.
    if (o.close(fd) != 0 && errno != EINTR && !first) first = std::make_exception_ptr(OSError(errno, path_));
    try {
        // The file may be new, and its name is durable only once the directory is synced too.
        sync_dir(dirname_of(path_), ops_);
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    buf_.clear();
    if (first) std::rethrow_exception(first);
}

// Gives up the file without flushing or syncing: buffered bytes are lost and a close error is
// ignored. Meant for content that nobody will keep.
void SyncFile::abandon() noexcept {
    if (closed()) return;
    ::close(std::exchange(fd_, -1));
    buf_.clear();
}

// ---------------------------------------------------------------- SaveFile

SaveFile::SaveFile(std::string path, mode_t mode, FileOps* ops) : path_(std::move(path)), ops_(ops) {
    // The temporary file lies in the target's directory because rename works only within one file
    // system. For the target "config" the name is "config-", a random part and ".tmp", the form
    // is_save_temporary recognises.
    auto [fd, tmp] = mkstemp_mode(".tmp", basename_of(path_) + "-", dirname_of(path_), mode);
    tmp_path_ = std::move(tmp);
    // From here file_ owns the descriptor.
    file_.emplace(tmp_path_, fd, ops_);
}

// Leaving the scope without a commit, for instance through an exception, removes the temporary
// file and leaves the target as it was.
SaveFile::~SaveFile() {
    if (!done_) discard();
}

void SaveFile::discard() noexcept {
    // Set first, so that neither the destructor nor a later commit works on the removed file.
    done_ = true;
    // After a failed close in commit the descriptor is already gone, and this call returns at
    // once.
    if (file_) file_->abandon();
    try {
        safe_unlink(tmp_path_);
    } catch (const std::exception& e) {
        log_quietly(loglevel::WARNING, "could not remove temporary file %s: %s", tmp_path_, std::string(e.what()));
    }
    // Discarding a temporary file: nothing of the target changed, so syncing is best effort.
    quietly([&] { sync_dir(dirname_of(path_), ops_); });
}

// The order matters: the data is synced before the rename, since otherwise a crash could leave the
// target's name on a file with missing content. A SaveFile can be committed once; after success or
// failure a further call throws.
void SaveFile::commit() {
    if (done_) throw ProgrammingError("SaveFile committed twice or after a failure");
    try {
        file_->close();
    } catch (...) {
        discard();
        throw;
    }
    FileOps& o = ops_or_default(ops_);
    // The rename replaces the target atomically: another process opening the path gets the old
    // content or the new, never a mixture.
    if (o.rename(tmp_path_.c_str(), path_.c_str()) != 0) {
        // Built before discard, whose own system calls may change errno.
        OSError err(errno, tmp_path_, path_);
        discard();
        throw err;
    }
    // Set before the directory sync because the temporary name no longer exists. If that sync
    // throws, the target already has the new content, but the rename may not survive a crash.
    done_ = true;
    sync_dir(dirname_of(path_), ops_);
}

// If the write throws, the destructor of f removes the temporary file.
void save_file(const std::string& path, std::string_view data, mode_t mode, FileOps* ops) {
    SaveFile f(path, mode, ops);
    f.write(data);
    f.commit();
}

// Tests the exact form, since a match may be deleted. For the base "config" the length must be 6 +
// 1 + 8 + 4 = 19, as in "config-ab12_z9k.tmp"; "config-old-ab12_z9k.tmp" is too long and is left
// alone.
bool is_save_temporary(std::string_view filename, std::string_view base_name) {
    constexpr size_t random_length = 8;
    constexpr std::string_view suffix = ".tmp";
    // Equal lengths also guarantee that the index and the substring below stay within the name.
    if (filename.size() != base_name.size() + 1 + random_length + suffix.size()) return false;
    if (!filename.starts_with(base_name) || filename[base_name.size()] != '-' || !filename.ends_with(suffix))
        return false;
    std::string_view random = filename.substr(base_name.size() + 1, random_length);
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Removes temporaries left behind by interrupted saves and returns how many went. It never throws
// for a directory it cannot read: a missing one gives 0 silently, another error gives 0 and a
// debug message.
size_t remove_stale_save_temporaries(const std::string& dir, const std::vector<std::string>& base_names,
                                     double max_age) {
    // The directory is where the caller writes: a link to it is followed as
    // SaveFile follows it.
    int fd;
    do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno != ENOENT)
            log_quietly(loglevel::DEBUG, "stale temporaries: cannot read %s: %s", dir,
                        std::string(std::strerror(errno)));
        return 0;
    }
    // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    // Times compared with the file system's are real ones, also in a test
    // that set the program's clock.
    const int64_t cutoff_ns = real_clock().wall_ns() - static_cast<int64_t>(max_age * 1e9);
    // Names are collected first and removed after the scan, so that the deletions cannot affect
    // what readdir returns.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!std::any_of(base_names.begin(), base_names.end(),
                         [&](const std::string& base) { return is_save_temporary(name, base); }))
            continue;
        struct stat st;
        // Links are not followed and only regular files count, so a link or directory with a
        // fitting name stays.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        // A recent file may belong to a save still running. With max_age 3600, a file changed 3601
        // seconds ago is removed and one changed 3599 seconds ago is kept.
        if (mtime_ns < cutoff_ns) stale.emplace_back(name);
    }
    size_t removed = 0;
    for (const std::string& name : stale) {
        // Resolved against the open directory, so it is the scanned one even if the path has been
        // renamed meanwhile. ENOENT means that someone else removed the file first; it is neither
        // counted nor logged.
        if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) {
            ++removed;
            log_quietly(loglevel::DEBUG, "removed stale temporary file %s/%s", dir, name);
        } else if (errno != ENOENT) {
            log_quietly(loglevel::DEBUG, "could not remove stale temporary file %s/%s: %s", dir, name,
                        std::string(std::strerror(errno)));
        }
    }
    ::closedir(d);
    return removed;
}

// ---------------------------------------------------------------- identity

namespace {

// Values determined once per process; an empty optional means not determined yet. mu guards all
// three.
struct Identity {
    std::mutex mu;
    std::optional<std::string> hostname, fqdn, hostid;
};
Identity& identity() {
    static Identity id;
    return id;
}

std::string system_hostname() {
    char buf[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed buffer is offered, so the text is terminated even if the name
    // is cut off.
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

// Asks the resolver for the canonical name and falls back to the plain host name when it fails or
// has none. This may wait for the network.
std::string lookup_fqdn() {
    std::string host = system_hostname();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type avoids a result entry for every type of each address.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return host;
    std::string answer = host;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_canonname && *ai->ai_canonname) {
            answer = ai->ai_canonname;
            break;
        }
    }
    freeaddrinfo(res);
    return answer;
}

// Accepts exactly six two-digit octets separated by ":", then only newlines or spaces, as the
// kernel's address files end in a newline. "02:00:00:00:00:01" gives 0x020000000001.
std::optional<uint64_t> parse_mac(std::string_view text) {
    uint64_t v = 0;
    int octets = 0;
    size_t i = 0;
    while (i < text.size() && octets < 6) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (i + 1 >= text.size()) return std::nullopt;
        int h = hex(text[i]), l = hex(text[i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        // The octet read first ends up in bits 40 to 47, which is where the flag tests elsewhere
        // look for it.
        v = (v << 8) | static_cast<uint64_t>(h * 16 + l);
        ++octets;
        i += 2;
        if (octets < 6) {
            if (i >= text.size() || text[i] != ':') return std::nullopt;
            ++i;
        }
    }
    while (i < text.size() && (text[i] == '\n' || text[i] == ' ')) ++i;
    // A longer address, as some network types have, leaves text over here and is rejected, not cut
    // to six octets.
    if (octets != 6 || i != text.size()) return std::nullopt;
    return v;
}

// Reads at most 256 bytes; a file that cannot be opened gives an empty text, just as an empty file
// does.
std::string read_small_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::string s(256, '\0');
    f.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<size_t>(f.gcount()));
    return s;
}

// The order is that of readdir and thus arbitrary, which is why the users of this list pick the
// smallest value and not the first.
std::vector<std::string> interface_addresses() {
    std::vector<std::string> out;
    DIR* d = opendir("/sys/class/net");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "lo") continue;
        std::string addr = read_small_file("/sys/class/net/" + name + "/address");
        if (!addr.empty()) out.push_back(addr);
    }
    closedir(d);
    return out;
}

// A 48-bit value derived from the machine id, with the multicast bit set so it
// can never equal a real hardware address.
std::optional<uint64_t> machine_id_node() {
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id = read_small_file(p);
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        // An empty or absent file passes the turn to the next path.
        if (id.empty()) continue;
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), md);
        uint64_t v = 0;
        for (int i = 0; i < 6; ++i) v = (v << 8) | md[i];
        // Bit 40 is the lowest bit of the first octet: a first octet of 0x4a becomes 0x4b.
        return v | (uint64_t{1} << 40);
    }
    return std::nullopt;
}

// Tries the most lasting source first: a global hardware address, then the machine id, then a
// locally administered address, and 0 when there is nothing at all.
uint64_t node_id() {
    auto addrs = interface_addresses();
    if (auto v = choose_node_id(addrs)) return *v;
    if (auto v = machine_id_node()) return *v;
    // Only locally administered addresses (virtual interfaces) are left.
    std::vector<uint64_t> local;
    for (const auto& a : addrs)
        if (auto v = parse_mac(a); v && *v != 0 && *v != 0xFFFFFFFFFFFFULL && !(*v & (uint64_t{1} << 40)))
            local.push_back(*v);
    if (!local.empty()) return *std::min_element(local.begin(), local.end());
    return 0;
}

}  // namespace

std::string short_hostname(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

// Picks the smallest usable address, so the answer does not depend on the order of the list. From
// "02:00:00:00:00:01" and "04:00:00:00:00:05" it takes the second: the first is smaller, but its
// octet 0x02 marks it as locally administered.
std::optional<uint64_t> choose_node_id(const std::vector<std::string>& mac_addresses) {
    std::optional<uint64_t> best;
    for (const auto& a : mac_addresses) {
        auto v = parse_mac(a);
        if (!v || *v == 0 || *v == 0xFFFFFFFFFFFFULL) continue;
        uint64_t first_octet = *v >> 40;
        if (first_octet & 0x01) continue;  // multicast
        if (first_octet & 0x02) continue;  // locally administered: virtual, often random
        if (!best || *v < *best) best = *v;
    }
    return best;
}

// A host renamed while the program runs keeps its old name here until reset_host_identity.
std::string hostname() {
    auto& id = identity();
    std::lock_guard<std::mutex> g(id.mu);
    if (!id.hostname) id.hostname = short_hostname(system_hostname());
    return *id.hostname;
}

// The mutex is held during the look-up, so other threads asking for identity values wait for the
// resolver as well.
std::string fqdn() {
    auto& id = identity();
    std::lock_guard<std::mutex> g(id.mu);
    if (!id.fqdn) id.fqdn = lookup_fqdn();
    return *id.fqdn;
}

// A non-empty VESK_HOST_ID is taken as it is; otherwise the id is the full name, "@" and the node
// number in decimal, such as "box.lan@5".
std::string hostid() {
    auto& id = identity();
    {
        std::lock_guard<std::mutex> g(id.mu);
        if (id.hostid) return *id.hostid;
        const char* env = std::getenv("VESK_HOST_ID");
        if (env && *env) {
            id.hostid = env;
            return *id.hostid;
        }
    }
    // Computed with the mutex released, because fqdn locks the same one and a std::mutex must not
    // be locked twice by one thread.
    std::string value = fqdn() + "@" + std::to_string(node_id());
    std::lock_guard<std::mutex> g(id.mu);
    // Another thread may have stored an id in the meantime; the stored one is kept so that all
    // callers get the same.
    if (!id.hostid) id.hostid = std::move(value);
    return *id.hostid;
}

// The process number is asked for on each call, so a forked child reports its own, while the host
// part comes from the cache.
ProcessId get_process_id() { return ProcessId{hostid(), static_cast<int64_t>(getpid()), 0}; }

// The next calls determine the values afresh, including the environment variable.
void reset_host_identity() {
    auto& id = identity();
    std::lock_guard<std::mutex> g(id.mu);
    id.hostname.reset();
    id.fqdn.reset();
    id.hostid.reset();
}

// ---------------------------------------------------------------- users and groups

namespace {

// A missing key means never asked; a key with an empty optional means asked and not found, so
// unknown names and numbers are not looked up again either. The transparent comparison lets the
// name maps be searched with a string_view.
struct NameCaches {
    std::mutex mu;
    std::map<uint32_t, std::optional<std::string>> users, groups;
    std::map<std::string, std::optional<uint32_t>, std::less<>> uids, gids;
};
NameCaches& caches() {
    static NameCaches c;
    return c;
}

// Calls a getpw*_r / getgr*_r function with a buffer that grows on ERANGE and
// extracts what the caller needs while the buffer still lives.
template <class Rec, class Call, class Extract>
auto db_get(int sc_name, Call&& call, Extract&& extract) -> decltype(extract(std::declval<Rec&>())) {
    long hint = sysconf(sc_name);
    // sysconf may return -1 for no fixed limit; the size is only a first guess anyway.
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
    while (true) {
        std::vector<char> buf(size);
        Rec rec{};
        Rec* res = nullptr;
        int rc = call(&rec, buf.data(), buf.size(), &res);
        // Doubling ends at 16 MiB: from 16384 bytes that is ten steps, after which ERANGE counts
        // as a failure.
        if (rc == ERANGE && size < (size_t{1} << 24)) {
            size *= 2;
            continue;
        }
        // A return of 0 with no record means that the entry does not exist. Errors give the same
        // empty result, so callers cannot tell the two apart.
        if (rc != 0 || res == nullptr) return std::nullopt;
        // The record's strings point into buf, so extract has to return copies and not pointers.
        return extract(*res);
    }
}

std::optional<std::string> lookup_user(uint32_t uid) {
    return db_get<passwd>(
        _SC_GETPW_R_SIZE_MAX, [&](passwd* r, char* b, size_t n, passwd** o) { return getpwuid_r(uid, r, b, n, o); },
        [](passwd& p) -> std::optional<std::string> { return p.pw_name ? std::optional<std::string>(p.pw_name) : std::nullopt; });
}

std::optional<std::string> lookup_group(uint32_t gid) {
    return db_get<group>(
        _SC_GETGR_R_SIZE_MAX, [&](group* r, char* b, size_t n, group** o) { return getgrgid_r(gid, r, b, n, o); },
        [](group& g) -> std::optional<std::string> { return g.gr_name ? std::optional<std::string>(g.gr_name) : std::nullopt; });
}

std::optional<uint32_t> lookup_uid(const std::string& name) {
    return db_get<passwd>(
        _SC_GETPW_R_SIZE_MAX,
        [&](passwd* r, char* b, size_t n, passwd** o) { return getpwnam_r(name.c_str(), r, b, n, o); },
        [](passwd& p) -> std::optional<uint32_t> { return static_cast<uint32_t>(p.pw_uid); });
}

std::optional<uint32_t> lookup_gid(const std::string& name) {
    return db_get<group>(
        _SC_GETGR_R_SIZE_MAX,
        [&](group* r, char* b, size_t n, group** o) { return getgrnam_r(name.c_str(), r, b, n, o); },
        [](group& g) -> std::optional<uint32_t> { return static_cast<uint32_t>(g.gr_gid); });
}

}  // namespace

// Without a name, the user is the real one of the process, not the effective one. The answer comes
// from the account database, not from HOME, and is not cached.
std::optional<std::string> user_home(const std::optional<std::string>& name) {
    return db_get<passwd>(
        _SC_GETPW_R_SIZE_MAX,
        [&](passwd* r, char* b, size_t n, passwd** o) {
            return name ? getpwnam_r(name->c_str(), r, b, n, o) : getpwuid_r(getuid(), r, b, n, o);
        },
        [](passwd& p) -> std::optional<std::string> { return p.pw_dir ? std::optional<std::string>(p.pw_dir) : std::nullopt; });
}

// The cache keeps the result of the look-up and not dflt, so each caller gets its own default for
// an unknown number. The mutex stays locked during a look-up, which holds up the three sibling
// functions too.
std::optional<std::string> uid2user(uint32_t uid, std::optional<std::string> dflt) {
    auto& c = caches();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.users.find(uid);
    if (it == c.users.end()) it = c.users.emplace(uid, lookup_user(uid)).first;
    return it->second ? it->second : dflt;
}

std::optional<std::string> gid2group(uint32_t gid, std::optional<std::string> dflt) {
    auto& c = caches();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.groups.find(gid);
    if (it == c.groups.end()) it = c.groups.emplace(gid, lookup_group(gid)).first;
    return it->second ? it->second : dflt;
}

std::optional<uint32_t> user2uid(std::string_view name, std::optional<uint32_t> dflt) {
    // A NUL byte cannot be part of a name in the database.
    if (name.empty() || name.find('\0') != std::string_view::npos) return dflt;
    auto& c = caches();
    std::lock_guard<std::mutex> g(c.mu);
    // Searches with the view; a string is built only when the name is new.
    auto it = c.uids.find(name);
    if (it == c.uids.end()) it = c.uids.emplace(std::string(name), lookup_uid(std::string(name))).first;
    return it->second ? it->second : dflt;
}

std::optional<uint32_t> group2gid(std::string_view name, std::optional<uint32_t> dflt) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return dflt;
    auto& c = caches();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.gids.find(name);
    if (it == c.gids.end()) it = c.gids.emplace(std::string(name), lookup_gid(std::string(name))).first;
    return it->second ? it->second : dflt;
}

// Needed for changes in the account database to be seen, including a user added after a look-up
// had failed.
void clear_user_group_caches() {
    auto& c = caches();
    std::lock_guard<std::mutex> g(c.mu);
    c.users.clear();
    c.groups.clear();
    c.uids.clear();
    c.gids.clear();
}

// The answer here is always "unknown", whatever the arguments.
std::optional<int64_t> get_birthtime_ns(const struct stat&, std::string_view, int) { return std::nullopt; }

}  // namespace vesk::platform
