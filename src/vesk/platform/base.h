// The common platform layer: durable and atomic file writing (SyncFile,
// SaveFile), directory syncing, kernel hints, the identity of this host and
// process, and cached user and group name look-ups.
//
// The Linux natives (extended attributes, ACLs, inode flags) are in
// platform/linux.h, the POSIX natives (process liveness, terminal width) in
// platform/posix.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

// Interface version of the common part; the start-up check compares it.
inline constexpr std::string_view API_VERSION = "1.2_05";

// The error number of a missing extended attribute.
#ifndef ENOATTR
inline constexpr int ENOATTR = ENODATA;
#endif

// Which system this build runs on.
inline constexpr bool is_linux =
#ifdef __linux__
    true;
#else
    false;
#endif
inline constexpr bool is_freebsd = false, is_netbsd = false, is_openbsd = false, is_darwin = false,
                      is_cygwin = false, is_haiku = false, is_win32 = false;

// A byte-string path or an open descriptor, as the native calls accept them.
class PathOrFd {
public:
    PathOrFd(int fd) : fd_(fd) {}
    PathOrFd(std::string path) : path_(std::move(path)) {}
    PathOrFd(std::string_view path) : path_(path) {}
    PathOrFd(const char* path) : path_(path) {}
    bool is_fd() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The path, or "<FD n>" for a descriptor: the file name of OS errors.
    std::string display() const;

private:
    int fd_ = -1;
    std::string path_;
};

// ---------------------------------------------------------------- file-system calls

// The system calls that SyncFile and SaveFile make, and those by which the
// store's file back end puts a file in place and makes stored files durable.
// Each returns what the system
// call returns and leaves errno set on failure. Tests derive from it to fail
// (or stop) at a chosen call; the default forwards to the system.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual int fdatasync(int fd);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
    virtual int syncfs(int fd);
};
FileOps& default_file_ops();

// Makes a directory's entries durable: open, fsync, close. A file system that
// cannot sync directories (EINVAL) is fine; other failures raise OSError.
void sync_dir(const std::string& path, FileOps* ops = nullptr);
// Flushes a file's data (fdatasync); raises OSError.
void fdatasync(int fd);
// posix_fadvise by advice name ("NORMAL", "SEQUENTIAL", "RANDOM", "NOREUSE",
// "WILLNEED", "DONTNEED"); every failure and unknown name is ignored.
void safe_fadvise(int fd, int64_t offset, int64_t length, std::string_view advice);

// A new file written durably. The file is created exclusively (an existing
// path raises OSError EEXIST) without following a symbolic link, close-on-exec,
// with `mode` before the umask; or an already open descriptor is taken over.
//
// close() flushes, fdatasyncs, drops the written pages from the page cache,
// closes and syncs the parent directory; the file is closed and the directory
// synced even when the flush fails, and the first failure is raised afterwards.
// Call close() on the success path: the destructor closes too, but can only
// log a failure.
class SyncFile {
public:
    explicit SyncFile(std::string path, mode_t mode = 0666, FileOps* ops = nullptr);
    SyncFile(std::string path, int fd, FileOps* ops = nullptr);
    SyncFile(const SyncFile&) = delete;
    SyncFile& operator=(const SyncFile&) = delete;
    ~SyncFile();

    void write(std::string_view data);
    void write(const void* data, size_t size) { write(std::string_view(static_cast<const char*>(data), size)); }
    // Flush buffered data, fdatasync, and advise the kernel that the written
    // pages are not needed. Everything written before is durable before
    // anything written after.
    void sync();
    // Writes the buffered data to the file without syncing it: whoever reads
    // the file afterwards sees everything written so far.
    void flush();
    void close();
    // Closes the descriptor without syncing (error paths); never throws.
    void abandon() noexcept;
    bool closed() const { return fd_ < 0; }
    int fileno() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    FileOps* ops_;
    std::string buf_;
};

// Atomic replacement of a file. The content goes to a temporary file in the
// target's directory (base name, "-", a random part, ".tmp"); commit() syncs
// and closes it, renames it over the target and syncs the directory. Readers
// see either the old or the complete new file.
//
// Any failure before the rename, or leaving the scope without commit(), removes
// the temporary file and keeps the old target. `mode` applies before the umask:
// 0666 for ordinary files, 0600 for files that hold secrets.
class SaveFile {
public:
    explicit SaveFile(std::string path, mode_t mode = 0666, FileOps* ops = nullptr);
    SaveFile(const SaveFile&) = delete;
    SaveFile& operator=(const SaveFile&) = delete;
    ~SaveFile();

    SyncFile& file() { return *file_; }
    void write(std::string_view data) { file_->write(data); }
    void commit();
    const std::string& tmp_path() const { return tmp_path_; }
    const std::string& path() const { return path_; }

private:
    void discard() noexcept;
    std::string path_, tmp_path_;
    FileOps* ops_;
    std::optional<SyncFile> file_;
    bool done_ = false;
};

// Writes `data` atomically over `path` (SaveFile).
void save_file(const std::string& path, std::string_view data, mode_t mode = 0666, FileOps* ops = nullptr);

// Removes the temporaries that SaveFile left in `dir` when its process died
// before the rename: regular files named after one of `base_names` as SaveFile
// names them (base name, "-", 8 characters of [a-z0-9_], ".tmp") and last
// modified more than `max_age` seconds ago. A younger one may belong to a
// writer that is still running and stays, as does everything else. Returns
// how many were removed; a directory that cannot be read, or a file that
// cannot be removed, is logged at debug level and skipped, since what calls
// this is about to write there and reports a real failure itself.
size_t remove_stale_save_temporaries(const std::string& dir, const std::vector<std::string>& base_names,
                                     double max_age);
// Whether `filename` is a temporary SaveFile makes for a target of that base name.
bool is_save_temporary(std::string_view filename, std::string_view base_name);

// ---------------------------------------------------------------- identity

// The host name as the system reports it, cut at the first ".".
std::string hostname();
// The fully qualified host name (resolver's canonical name of the host name,
// else the host name); looked up on first use.
std::string fqdn();
// VESK_HOST_ID when set and not empty; else fqdn, "@" and a 48-bit node id as a
// decimal number. The node id is the smallest universally administered
// hardware address of this machine's network interfaces, else a value derived
// from the machine id, so it stays the same across runs.
std::string hostid();

// The owner identity of locks: (host id, process id, thread id 0).
struct ProcessId {
    std::string host;
    int64_t pid = 0;
    int64_t thread = 0;
    bool operator==(const ProcessId&) const = default;
};
// The process id is read at each call (it changes after detaching).
ProcessId get_process_id();

// Tests only: forget the host identity so that it is computed again.
void reset_host_identity();

// Helpers of the identity, exposed for tests.
std::string short_hostname(std::string_view name);
// The node id chosen from "aa:bb:cc:dd:ee:ff" addresses (nullopt: none usable).
std::optional<uint64_t> choose_node_id(const std::vector<std::string>& mac_addresses);

// ---------------------------------------------------------------- users and groups

// Names and ids from the user and group database. Every answer (and every
// miss) is remembered for the rest of the process.
std::optional<std::string> uid2user(uint32_t uid, std::optional<std::string> dflt = std::nullopt);
std::optional<std::string> gid2group(uint32_t gid, std::optional<std::string> dflt = std::nullopt);
// The empty name gives the default without a look-up.
std::optional<uint32_t> user2uid(std::string_view name, std::optional<uint32_t> dflt = std::nullopt);
std::optional<uint32_t> group2gid(std::string_view name, std::optional<uint32_t> dflt = std::nullopt);
// Tests only.
void clear_user_group_caches();
// The home directory of the named user, or of the process's real user, from
// the user database (not remembered); nothing when the user is unknown.
std::optional<std::string> user_home(const std::optional<std::string>& name = std::nullopt);

// The creation time in ns when the stat result carries one (never on Linux).
std::optional<int64_t> get_birthtime_ns(const struct stat& st, std::string_view path = {}, int fd = -1);

}  // namespace vesk::platform
