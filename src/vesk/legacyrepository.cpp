/*
 * Stores objects in a local directory as a log of numbered segment files, with index, hints and
 * integrity files named after the transaction they describe. Opening takes the lock, reads the
 * config and creates io_, which operations require. Reads load the index on demand, once
 * check_transaction() has compared it with the log and replayed the log where they differ. The
 * first put or delete starts a transaction on index_, segments_, compact_ and shadow_index_;
 * commit() appends a commit entry, optionally compacts and rewrites those files, whereas a
 * rollback drops the index in memory. check() reuses these steps through CheckTarget.
 */
#include "vesk/legacyrepository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "vesk/constants.h"
#include "vesk/crypto/file_integrity.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/legacycheck.h"
#include "vesk/legacycompact.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"

namespace vesk {

namespace fs = std::filesystem;
using msgpack::Value;
namespace sl = segmentlog;

static auto legacyrepository_logger = create_logger("vesk.legacyrepository");

namespace {

// Bounds for the small files read from the directory.
constexpr size_t LEGACY_INTEGRITY_MAX = 1 << 20;
// A marker text counts only if it lies wholly within this many leading bytes of README.
constexpr size_t LEGACY_README_PROBE = 100;

// Avoids a doubled slash when the directory already ends with one, which is the case for the root:
// "/" and "README" give "/README".
std::string legacy_join(const std::string& dir, std::string_view name) {
    if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

// Trims white space at both ends; text of white space only becomes an empty string. The cast to
// unsigned char is needed because std::isspace is undefined for negative values.
std::string legacy_strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Decimal digits only, fitting 64 bits.
std::optional<uint64_t> legacy_parse_number(std::string_view s) {
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the loop below
    // can't overflow. Longer text is refused even if leading zeros would make it fit.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        // Signs, spaces and suffixes all fail here, so the tail of "index.12.tmp" is not taken for
        // transaction 12.
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

bool legacy_exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
    // existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes earlier renames in the directory durable: syncing a file's own content does not cover the
// directory entry that names it.
void legacy_sync_dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_os_error(path);
    int rc = ::fsync(fd);
    // errno is saved before close(), which may overwrite it.
    int err = errno;
    ::close(fd);
    // EINVAL is accepted because some file systems don't support fsync on a directory; other
    // failures are raised.
    if (rc != 0 && err != EINVAL) throw_os_error(err, path);
}

void legacy_fsync(int fd, const std::string& path) {
    if (::fsync(fd) != 0) throw_os_error(path);
}

// rename replaces an existing target atomically, so a reader sees either the old file or the new
// one. The error names both paths.
void legacy_rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw OSError(errno, from, to);
}

// Turns an id given as raw bytes into hex for the message; an argument of another kind, such as an
// id that is hex text already, passes unchanged.
FmtArg legacy_shown_id(const FmtArg& id) {
    if (id.kind == FmtArg::Kind::Bytes) return FmtArg(bin_to_hex(id.s));
    return id;
}

// A hints or integrity file of the wrong shape: treated like an unreadable one.
struct LegacyHintsShapeError : msgpack::UnpackException {
    using msgpack::UnpackException::UnpackException;
};

int64_t legacy_int(const Value& v, const char* what) {
    if (!v.is_int()) throw LegacyHintsShapeError(std::string(what) + " is not an integer");
    // An unsigned value above INT64_MAX would become negative when read as int64_t, so it is
    // refused as a malformed file.
    if (v.type() == Value::Type::UInt && v.as_uint() > static_cast<uint64_t>(INT64_MAX))
        throw LegacyHintsShapeError(std::string(what) + " is out of range");
    return v.as_int();
}

// Bounds the number at both ends before it is used as a segment number; the negative test comes
// first because the cast would turn -1 into a huge value.
uint64_t legacy_segment_number(const Value& v) {
    int64_t n = legacy_int(v, "segment number");
    if (n < 0 || static_cast<uint64_t>(n) > sl::MAX_SEGMENT) throw LegacyHintsShapeError("segment number out of range");
    return static_cast<uint64_t>(n);
}

// An absent entry gives an empty map, while one of the wrong type raises. If a key occurs twice,
// the later value wins.
std::map<uint64_t, int64_t> legacy_segment_map(const Value* v, const char* what) {
    std::map<uint64_t, int64_t> out;
    if (!v) return out;
    if (!v->is_map()) throw LegacyHintsShapeError(std::string(what) + " is not a map");
    for (const auto& [k, val] : v->as_map()) out[legacy_segment_number(k)] = legacy_int(val, what);
    return out;
}

std::string legacy_value_text(const Value& v) {
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_str()) return "'" + v.as_str() + "'";
    return std::string(v.type_name());
}

// Looks into a stored exception by rethrowing it. The pointer must not be null, since rethrowing a
// null one is undefined; leave() calls this only when it has an error.
bool legacy_is_os_enospc(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const OSError& os) {
        return os.errno_() == ENOSPC;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- errors

LegacyRepository::ObjectNotFound::ObjectNotFound(const FmtArg& id, const FmtArg& repository)
    : ErrorWithTraceback(legacy_shown_id(id), repository) {}

// ---------------------------------------------------------------- construction and scope

LegacyRepository::LegacyRepository(std::string path, const OpenOptions& open, LogCallback send_log_cb)
    : do_create_(open.create),
      exclusive_(open.exclusive),
      lock_wait_(open.lock_wait),
      do_lock_(open.lock),
      send_log_cb_(std::move(send_log_cb)) {
    // An empty path means the current directory. The result is absolute and normalized by text
    // alone, without resolving symbolic links: with /srv as current directory, "repo/../r2/"
    // becomes "/srv/r2". A later change of directory therefore doesn't affect this object.
    fs::path p = path.empty() ? fs::path(current_dir()) : fs::path(path);
    if (p.is_relative()) p = fs::path(current_dir()) / p;
    path_ = p.lexically_normal().string();
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    location_ = Location("file://" + path_);
}

LegacyRepository::~LegacyRepository() {
    // Either member still set means that close() was not called: close() empties both, and a
    // failed opening calls it too.
    if (!lock_ && !io_) return;
    try {
        write_all(STDERR_FILENO, "programming error: " + repr() + " was not closed before it was destroyed\n");
    } catch (...) {
        // A destructor: the note about the missing close is best effort.
    }
    // A destructor: closing what the holder left open is best effort.
    quietly([&] { close(); });
}

std::string LegacyRepository::repr() const { return "<LegacyRepository " + path_ + ">"; }

void LegacyRepository::enter() {
    // Creation happens once per object. On a later enter() do_create_ is false, so the existing
    // repository is just opened. created_ stays set and is consulted by check_free_space().
    if (do_create_ && !created_) {
        create_at(path_);
        created_ = true;
        do_create_ = false;
    }
    open_with(exclusive_, lock_wait_, do_lock_);
}

// Ends the scope. Without an error only close() runs, and it commits nothing, so changes not
// committed before are dropped. With an error the rollback comes first, because it needs io_ and
// close() takes that away.
void LegacyRepository::leave(std::exception_ptr error) {
    if (!error) {
        close();
        return;
    }
    try {
        // After a full disk the segments written since the last commit are deleted as well, to
        // give their space back. After other errors they stay until the next write transaction
        // cleans them up.
        bool cleanup = transaction_active_ && io_ && legacy_is_os_enospc(error);
        if (cleanup)
            legacyrepository_logger.warning("No space left on device, cleaning up partial transaction to free space.");
        if (io_) rollback_txn(cleanup);
    } catch (...) {
        // Leaving after an error: the original error is what the caller reports.
    }
    // Leaving after an error: the original error is what the caller reports.
    quietly([&] { close(); });
}

// io_ is the mark of an open repository: open_with() sets it as its last step and close() takes it
// away.
void LegacyRepository::require_open() const {
    if (!io_) throw ProgrammingError("the repository " + path_ + " is not open");
}

void LegacyRepository::send_log() const {
    if (send_log_cb_) send_log_cb_();
}

// ---------------------------------------------------------------- creating

bool LegacyRepository::is_repository(const std::string& path) {
    // A README that can't be opened, for whatever reason, means "not a repository" here; no error
    // is raised.
    int fd = ::open(legacy_join(path, "README").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[LEGACY_README_PROBE];
    size_t got = 0;
    // read() may return less than asked for or be interrupted, so the loop goes on until the
    // buffer is full, the file ends or a real error occurs. What was read up to then is still
    // searched.
    while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    std::string_view head(buf, got);
    return head.find("Vesk Backup repository") != std::string_view::npos ||
           head.find("Vesk repository") != std::string_view::npos;
}

// Refuses a path that is a repository, a file or a directory with content, and one below an
// existing repository. A missing path or an empty directory passes.
void LegacyRepository::check_can_create_repository(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == EACCES) throw PathPermissionDenied(path);
    } else {
        // Tested before the directory scan, so that an existing repository is reported as such and
        // not merely as a path in use.
        if (is_repository(path)) throw AlreadyExists(path);
        if (!S_ISDIR(st.st_mode)) throw PathAlreadyExists(path);
        DIR* d = ::opendir(path.c_str());
        if (!d) {
            if (errno == EACCES) throw PathPermissionDenied(path);
            throw_os_error(path);
        }
        bool empty = true;
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            // Every directory lists "." and "..", so only other names, hidden ones included, make
            // it non-empty.
            if (n != "." && n != "..") {
                empty = false;
                break;
            }
        }
        ::closedir(d);
        if (!empty) throw PathAlreadyExists(path);
    }
    // Never a repository inside another one.
    fs::path p = fs::path(path).lexically_normal();
    // Walks up to the root. For /srv/backup/new it probes /srv/backup, /srv and / in turn; parents
    // that don't exist simply fail the probe.
    while (p.has_relative_path()) {
        fs::path parent = p.parent_path();
        if (parent == p) break;
        p = parent;
        std::string s = p.string();
        if (s.size() > 1 && s.back() == '/') s.pop_back();
        if (is_repository(s)) throw AlreadyExists(s);
    }
}

void LegacyRepository::create() { create_at(path_); }

// The config is written last. An interrupted creation leaves a directory that open_with() rejects
// as invalid, rather than one that opens with missing parts.
void LegacyRepository::create_at(const std::string& path) {
    check_can_create_repository(path);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw OSError(ec.value(), path);
    platform::save_file(legacy_join(path, "README"), REPOSITORY_README);
    // An existing data directory is accepted. The mode is reduced by the process umask.
    if (::mkdir(legacy_join(path, "data").c_str(), 0777) != 0 && errno != EEXIST)
        throw_os_error(legacy_join(path, "data"));
    IniFile config(IniFile::OptionCase::Fold);
    config.add_section("repository");
    config.set("repository", "version", "2");
    config.set("repository", "segments_per_dir", std::to_string(DEFAULT_SEGMENTS_PER_DIR));
    config.set("repository", "max_segment_size", std::to_string(DEFAULT_MAX_SEGMENT_SIZE));
    config.set("repository", "additional_free_space", "0");
    // 32 random bytes give 64 hex digits, the exact form open_with() demands of an id.
    config.set("repository", "id", bin_to_hex(random_bytes(32)));
    save_config(path, config);
}

// Replaces the config and then erases the previous content, which may hold a key. A second hard
// link, config.old, keeps that content reachable: once the new file has taken the name "config",
// the old data could not be overwritten through it any more.
void LegacyRepository::save_config(const std::string& path, const IniFile& config) {
    const std::string config_path = legacy_join(path, "config");
    const std::string old_config_path = legacy_join(path, "config.old");
    // Left over from an update that was interrupted before its erase. It must go first, because
    // link() fails with EEXIST if the target name is taken.
    if (legacy_exists(old_config_path)) {
        legacyrepository_logger.warning("Old config file not securely erased on previous config update");
        secure_erase(old_config_path, true);
    }
    if (legacy_exists(config_path)) {
        if (::link(config_path.c_str(), old_config_path.c_str()) != 0) {
            int err = errno;
            // These errors say that the file system or its permissions don't allow the link. The
            // update then goes on without the secure erase, with a warning; any other error stops
            // it before the config is touched.
            if (err == EMLINK || err == ENOSYS || err == EPERM || err == EACCES || err == ENOTSUP || err == EIO)
                legacyrepository_logger.warning(
                    "Failed to erase old repository config file securely (hard links not supported). Old repokey "
                    "data, if any, might persist on physical storage.");
            else
                throw OSError(err, config_path, old_config_path);
        }
    }
    try {
        platform::SaveFile f(config_path);
        f.write(config.to_string());
        f.commit();
    } catch (const OSError& e) {
        // Only a repository opened without a lock may fail to write here and go on with a warning.
        // With locking on, the same error is raised.
        if ((e.errno_() == EACCES || e.errno_() == EPERM || e.errno_() == EROFS) && !do_lock_)
            legacyrepository_logger.warning(
                "%s: Failed writing to '%s'. This is expected when working on read-only repositories.", e.strerror(),
                config_path);
        else
            throw;
    }
    // The file is absent if there was no earlier config or the link could not be made.
    if (legacy_exists(old_config_path)) secure_erase(old_config_path, true);
}

// ---------------------------------------------------------------- opening and closing

void LegacyRepository::open(bool exclusive, double lock_wait, bool lock) { open_with(exclusive, lock_wait, lock); }

void LegacyRepository::open_with(std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock) {
    // Opening twice would overwrite lock_ and io_ while they are still in use, so it needs a
    // close() in between.
    if (io_) throw ProgrammingError("the repository " + path_ + " is open already");
    exclusive_ = exclusive;
    lock_wait_ = lock_wait;
    do_lock_ = lock;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw DoesNotExist(path_);
        throw_os_error(path_);
    }
    if (!S_ISDIR(st.st_mode)) throw InvalidRepository(path_);
    if (lock) {
        // An `exclusive` of nothing takes a shared lock at first, which prepare_txn() or
        // require_exclusive() upgrades when writing starts. An explicit false also takes a shared
        // one but forbids that upgrade.
        lock_ = std::make_unique<fslocking::Lock>(legacy_join(path_, "lock"), exclusive.value_or(false), std::nullopt,
                                                  lock_wait);
        try {
            lock_->acquire();
        } catch (...) {
            // The lock was not obtained, so the object is dropped; otherwise close() would release
            // a lock that this repository never held.
            lock_.reset();
            throw;
        }
    }
    try {
        const std::string config_path = legacy_join(path_, "config");
        // A repository of the current format has a directory of that name.
        struct stat cst {};
        if (::stat(config_path.c_str(), &cst) != 0 || !S_ISREG(cst.st_mode)) throw InvalidRepository(path_);
        config_ = IniFile::read_file(config_path, IniFile::OptionCase::Fold);
        if (!config_.has_section("repository"))
            throw InvalidRepositoryConfig(path_, "no repository section found");
        // Raises an error naming the option if it is absent. It is called before each get_int()
        // below, whose result is dereferenced without a test of its own.
        auto required = [&](const char* name) {
            std::optional<std::string> v = config_.get("repository", name);
            if (!v) throw IniError(config_path + ": no option " + name + " in section repository");
            return *v;
        };
        required("version");
        int64_t version = *config_.get_int("repository", "version");
        if (version != 1 && version != 2)
            throw InvalidRepositoryConfig(
                path_, format("repository version {} is not supported by this vesk version", {FmtArg(version)}));
        int64_t max_segment_size = parse_file_size(required("max_segment_size"));
        // The sign is tested before the cast, which would turn a negative size into a very large
        // one.
        if (max_segment_size < 0 || static_cast<uint64_t>(max_segment_size) >= MAX_SEGMENT_SIZE_LIMIT)
            throw InvalidRepositoryConfig(
                path_, max_segment_size < 0 ? std::string("max_segment_size < 0")
                                            : "max_segment_size >= " + std::to_string(MAX_SEGMENT_SIZE_LIMIT));
        required("segments_per_dir");
        int64_t per_dir = *config_.get_int("repository", "segments_per_dir");
        // The data directory of a segment is its number divided by this.
        if (per_dir < 1) throw InvalidRepositoryConfig(path_, "segments_per_dir < 1");
        // The value is stored in 32 bits below; a larger one would be cut silently and lead to the
        // wrong data directories.
        if (per_dir > UINT32_MAX) throw InvalidRepositoryConfig(path_, "segments_per_dir > 4294967295");
        int64_t additional = parse_file_size(config_.get_or("repository", "additional_free_space", "0"));
        std::string id_text = legacy_strip(required("id"));
        std::string id;
        try {
            id = hex_to_bin(id_text, 32);
        } catch (const std::exception&) {
            throw InvalidRepositoryConfig(path_, "id is not 64 hex digits");
        }
        if (id.size() != 32) throw InvalidRepositoryConfig(path_, "id is not 64 hex digits");
        // The members are set only after the whole config has been accepted, so a rejected config
        // leaves the earlier values as they were.
        version_ = static_cast<int>(version);
        max_segment_size_ = static_cast<uint64_t>(max_segment_size);
        segments_per_dir_ = static_cast<uint32_t>(per_dir);
        additional_free_space_ = additional;
        id_ = std::move(id);
        // Comes last because a non-null io_ is what marks the repository as open.
        io_ = std::make_unique<sl::LoggedIO>(path_, max_segment_size_, segments_per_dir_);
    } catch (...) {
        // The failure that stopped the opening is the one reported.
        quietly([&] { close(); });
        throw;
    }
}

// Moves both members out before closing anything, so the object already counts as closed if a step
// below throws. A second call finds them null and does nothing.
void LegacyRepository::close() {
    std::unique_ptr<sl::LoggedIO> io = std::move(io_);
    std::unique_ptr<fslocking::Lock> lock = std::move(lock_);
    index_.reset();
    transaction_active_ = false;
    // The log is closed while the lock is still held, so no other process can get the lock while
    // this one still has segment files open.
    if (io) io->close();
    if (lock) lock->release();
}

void LegacyRepository::destroy() {
    close();
    const std::string config_path = legacy_join(path_, "config");
    // The config goes first: if the removal below is interrupted, what remains can no longer be
    // opened as a repository.
    if (::unlink(config_path.c_str()) != 0) throw_os_error(config_path);
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) throw OSError(ec.value(), path_);
}

// Works on a temporary lock object that was never acquired, so the repository need not be open.
void LegacyRepository::break_lock() { fslocking::Lock(legacy_join(path_, "lock")).break_lock(); }

void LegacyRepository::migrate_lock(const storelocking::OwnerId& old_id, const storelocking::OwnerId& new_id) {
    // Without a held lock, as after an open with locking off, there is nothing to migrate.
    if (lock_) lock_->migrate_lock(old_id, new_id);
}

void LegacyRepository::save_key(std::string_view keydata) {
    require_open();
    config_.set("repository", "key", std::string(keydata));
    save_config(path_, config_);
}

std::string LegacyRepository::load_key() {
    require_open();
    // A config without a key gives an empty string, not an error.
    return legacy_strip(config_.get_or("repository", "key", ""));
}

RepositoryInfo LegacyRepository::info() {
    require_open();
    RepositoryInfo info{id_, version_};
    // This is more than a lookup: get_transaction_id() may replay the log and write index files if
    // they are behind.
    std::optional<uint64_t> tid = get_transaction_id();
    if (tid) {
        // The shadow index of the hints, as far as they can be read: the
        // answer does not depend on it.
        try {
            Value hints = unpack_hints(*tid);
            shadow_index_.clear();
            if (const Value* si = hints.is_map() ? hints.find("shadow_index") : nullptr; si && si->is_map())
                for (const auto& [k, v] : si->as_map()) {
                    // Unlike load_hints(), which rejects a malformed entry, this skips it and
                    // keeps the rest, as nothing here writes the result back.
                    if (!k.is_bytes_or_str() || !v.is_array()) continue;
                    std::vector<uint64_t> segs;
                    for (const Value& s : v.as_array())
                        if (s.is_int() && s.as_int() >= 0) segs.push_back(static_cast<uint64_t>(s.as_int()));
                    shadow_index_[k.as_bytes()] = std::move(segs);
                }
        } catch (const std::exception& e) {
            legacyrepository_logger.debug("info: hints.%d not read: %s", *tid, std::string(e.what()));
        }
    }
    return info;
}

// ---------------------------------------------------------------- current transaction

std::optional<uint64_t> LegacyRepository::get_index_transaction_id() const {
    DIR* d = ::opendir(path_.c_str());
    if (!d) throw_os_error(path_);
    std::optional<uint64_t> best;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (!n.starts_with("index.")) continue;
        std::optional<uint64_t> num = legacy_parse_number(n.substr(6));
        if (!num) continue;
        struct stat st {};
        // An empty index file is ignored, so the transaction it names counts as not indexed and
        // the log is replayed.
        if (::stat(legacy_join(path_, n).c_str(), &st) != 0 || st.st_size == 0) continue;
        if (!best || *num > *best) best = num;
    }
    ::closedir(d);
    return best;
}

// Brings the index files up to the last commit in the log. Afterwards both name the same
// transaction, or neither exists.
void LegacyRepository::check_transaction() {
    require_open();
    std::optional<uint64_t> index_tid = get_index_transaction_id();
    std::optional<uint64_t> segments_tid = io_->get_segments_transaction_id();
    // An index without any commit in the log means that the segments it describes are gone, and a
    // replay could not bring them back.
    if (index_tid && !segments_tid)
        throw CheckNeeded(path_ + "\" - although likely this is \"beyond repair");
    // Also holds when both are absent, as in a repository that has just been created.
    if (index_tid == segments_tid) return;
    std::optional<uint64_t> replay_from;
    // With an index at 8 and the log at 12, the replay starts from index 8 and adds the segments
    // after it. An index at 15 is ahead of the log and can't be trusted, so replay_from stays
    // empty and everything up to 12 is replayed.
    if (index_tid && *index_tid <= *segments_tid) replay_from = index_tid;
    replay_segments(replay_from, segments_tid);
}

std::optional<uint64_t> LegacyRepository::get_transaction_id() {
    check_transaction();
    return get_index_transaction_id();
}

// Nothing means that there is no record to verify with, because the file is absent or of an
// unknown version; the caller then opens its file without one. A file that is present but
// unreadable as a record raises FileIntegrityError instead.
std::optional<std::string> LegacyRepository::read_integrity(uint64_t transaction_id, std::string_view which) {
    const std::string path = legacy_join(path_, "integrity." + std::to_string(transaction_id));
    std::string data;
    try {
        data = read_whole_file(path, LEGACY_INTEGRITY_MAX);
    } catch (const OSError& e) {
        if (e.errno_() == ENOENT) return std::nullopt;
        // A file above the size bound can't be a valid record, so it is treated as damage and not
        // as an I/O failure.
        if (e.errno_() == EFBIG) throw FileIntegrityError(path);
        throw;
    }
    Value v;
    try {
        msgpack::UnpackOptions opts;
        opts.max_buffer_size = LEGACY_INTEGRITY_MAX;
        v = msgpack::unpackb(data, opts);
    } catch (const msgpack::UnpackException&) {
        throw FileIntegrityError(path);
    }
    if (!v.is_map()) throw FileIntegrityError(path);
    const Value* version = v.find("version");
    if (!version || !version->is_int() || version->as_int() != 2) {
        legacyrepository_logger.warning("Unknown integrity data version %r in %s",
                                        version ? legacy_value_text(*version) : std::string("None"), path);
        return std::nullopt;
    }
    const Value* record = v.find(which);
    if (!record || !record->is_bytes_or_str()) throw FileIntegrityError(path);
    return record->as_bytes();
}

NSIndex1 LegacyRepository::open_index(std::optional<uint64_t> transaction_id) {
    // No transaction means an empty repository, hence an empty index and no file access.
    if (!transaction_id) return NSIndex1();
    const std::string name = "index." + std::to_string(*transaction_id);
    std::optional<std::string> record = read_integrity(*transaction_id, "index");
    // The plain file name is passed beside the path. write_index() passes the same name when it
    // creates the record, although it writes to a temporary path.
    IntegrityCheckedFile f(legacy_join(path_, name), false, name, record);
    NSIndex1 index = NSIndex1::read(f);
    f.close();
    return index;
}

Value LegacyRepository::unpack_hints(uint64_t transaction_id) {
    const std::string name = "hints." + std::to_string(transaction_id);
    std::optional<std::string> record = read_integrity(transaction_id, "hints");
    IntegrityCheckedFile f(legacy_join(path_, name), false, name, record);
    // Hints grow with the segments and the shadow index; a GiB is far beyond
    // what any repository writes.
    std::string data = read_checked_whole(f, size_t{1} << 30);
    f.close();
    return msgpack::unpackb(data);
}

// Loads the index for reading if none is in memory. During a transaction index_ is set already, so
// reads see the uncommitted changes; after a commit or rollback it is loaded again from disk.
void LegacyRepository::ensure_index() {
    require_open();
    if (!index_) {
        std::optional<uint64_t> tid = get_transaction_id();
        index_ = std::make_unique<NSIndex1>(open_index(tid));
    }
}

// ---------------------------------------------------------------- reads

std::optional<std::string> LegacyRepository::get(const ChunkId& id, GetOptions options) {
    ensure_index();
    std::string_view key = id_bytes(id);
    std::optional<NSIndex1Entry> e = index_->get(key);
    if (!e) {
        if (!options.raise_missing) return std::nullopt;
        throw ObjectNotFound(FmtArg(bin_to_hex(key)), FmtArg(path_));
    }
    return io_->read(e->segment, e->offset, key, options.read_data);
}

std::unique_ptr<ObjectSeq> LegacyRepository::get_many(std::vector<ChunkId> ids, GetManyOptions options) {
    return std::make_unique<SequentialObjectSeq>(*this, std::move(ids), options.each());
}

std::vector<std::string> LegacyRepository::list_ids(std::optional<size_t> limit,
                                                    const std::optional<std::string>& marker) {
    ensure_index();
    std::vector<std::string> out;
    // Tested after ensure_index(), so a limit of 0 still fails on a repository that isn't open.
    if (limit && *limit == 0) return out;
    NSIndex1::Items items = index_->iteritems(marker);
    while (auto item = items.next()) {
        out.push_back(std::move(item->first));
        if (limit && out.size() >= *limit) break;
    }
    return out;
}

std::vector<ObjectListEntry> LegacyRepository::list(std::optional<size_t> limit,
                                                    const std::optional<ChunkId>& marker) {
    std::optional<std::string> m;
    // The marker is handed on as raw bytes, the form in which the index holds its keys.
    if (marker) m = std::string(id_bytes(*marker));
    std::vector<ObjectListEntry> out;
    for (const std::string& id : list_ids(limit, m)) out.push_back(ObjectListEntry{to_chunk_id(id), 0});
    return out;
}

size_t LegacyRepository::length() {
    ensure_index();
    return index_->count();
}

bool LegacyRepository::contains(const ChunkId& id) {
    ensure_index();
    return index_->contains(id_bytes(id));
}

std::string LegacyRepository::get_manifest() {
    // The manifest is the object of the all-zero id.
    std::optional<std::string> m = get(ChunkId{}, GetOptions{true, false});
    if (!m) throw NoManifestError();
    return *m;
}

void LegacyRepository::put_manifest(std::string_view data) { put(ChunkId{}, data); }

namespace {

// The older format has no store below the objects.
std::string no_store(std::string_view op) {
    return std::string(op) + " is not available on repositories of the older format";
}

}  // namespace

StoreAccess& LegacyRepository::store_access() {
    // One object serves every repository; it holds only the function that words the refusal.
    static RefusingStoreAccess none(no_store);
    return none;
}

// ---------------------------------------------------------------- transactions

void LegacyRepository::prepare_txn(std::optional<uint64_t> transaction_id, bool do_cleanup) {
    require_open();
    transaction_active_ = true;
    if (do_lock_ && lock_ && !lock_->got_exclusive_lock()) {
        // Only an explicit false is a programming error; nothing allows the upgrade below.
        // replay_segments() clears exclusive_ for this reason.
        if (exclusive_ && !*exclusive_) {
            transaction_active_ = false;
            throw ProgrammingError("bug in code, exclusive lock should exist here");
        }
        try {
            lock_->upgrade();
        } catch (const fslocking::LockError&) {
            // Without the exclusive lock no transaction exists, so the flag is taken back;
            // otherwise the next put would skip begin_write_txn() and write under a shared lock.
            transaction_active_ = false;
            throw;
        } catch (const fslocking::LockErrorT&) {
            transaction_active_ = false;
            throw;
        }
    }
    // An index that a read has loaded is kept. With no transaction a fresh empty one is made in
    // any case, so nothing from earlier work carries over.
    if (!index_ || !transaction_id) {
        try {
            index_ = std::make_unique<NSIndex1>(open_index(transaction_id));
        } catch (const std::exception& e) {
            // A damaged index, or one that cannot be read, is rebuilt from the log.
            bool recoverable = means_damage(e) || dynamic_cast<const OSError*>(&e);
            if (!recoverable) throw;
            legacyrepository_logger.warning("Checking repository transaction due to previous error: %s",
                                            std::string(e.what()));
            // A damaged index of the newest transaction would only be read
            // again: without it the log is replayed into a new one.
            if (transaction_id && !dynamic_cast<const OSError*>(&e))
                remove_file_if_present("index." + std::to_string(*transaction_id));
            // With index.12 removed, the index files no longer match the log at 12, so this
            // replays and writes index.12 anew. After a mere read error the file is kept, and if
            // it still can't be read the second open_index() raises.
            check_transaction();
            index_ = std::make_unique<NSIndex1>(open_index(transaction_id));
        }
    }
    if (!transaction_id) {
        segments_.clear();
        compact_.clear();
        shadow_index_.clear();
        transaction_active_ = true;
        return;
    }
    // Removes the segments after this transaction, which were never committed. A replay passes
    // false, because there the later segments are the very ones it is about to read.
    if (do_cleanup) io_->cleanup(transaction_id);
    load_hints(*transaction_id);
    // A recovery above may have ended a nested transaction.
    transaction_active_ = true;
}

void LegacyRepository::load_hints(uint64_t transaction_id) {
    const std::string hints_name = "hints." + std::to_string(transaction_id);
    Value hints;
    // Everything is parsed into locals first, so a file that turns out malformed halfway leaves
    // the members unchanged.
    std::map<uint64_t, int64_t> segments, compact;
    std::map<std::string, std::vector<uint64_t>> shadow;
    int64_t version = 0;
    std::vector<uint64_t> v1_sparse;
    try {
        hints = unpack_hints(transaction_id);
        if (!hints.is_map()) throw LegacyHintsShapeError("hints are not a map");
        const Value* v = hints.find("version");
        if (!v) throw LegacyHintsShapeError("hints without version");
        version = legacy_int(*v, "version");
        if (version == 1 || version == 2) segments = legacy_segment_map(hints.find("segments"), "segments");
        // Version 1 only names the sparse segments, as an array or as the keys of a map; their
        // freeable bytes are computed further down. Version 2 stores the byte counts and the
        // shadow index.
        if (version == 1) {
            if (const Value* c = hints.find("compact")) {
                if (c->is_array()) {
                    for (const Value& s : c->as_array()) v1_sparse.push_back(legacy_segment_number(s));
                } else if (c->is_map()) {
                    for (const auto& [k, val] : c->as_map()) v1_sparse.push_back(legacy_segment_number(k));
                } else {
                    throw LegacyHintsShapeError("compact is neither array nor map");
                }
            }
        } else if (version == 2) {
            compact = legacy_segment_map(hints.find("compact"), "compact");
            if (const Value* si = hints.find("shadow_index")) {
                if (!si->is_map()) throw LegacyHintsShapeError("shadow_index is not a map");
                for (const auto& [k, val] : si->as_map()) {
                    if (!k.is_bytes_or_str() || k.as_bytes().size() != 32)
                        throw LegacyHintsShapeError("shadow_index key is not an id");
                    if (!val.is_array()) throw LegacyHintsShapeError("shadow_index value is not an array");
                    std::vector<uint64_t> segs;
                    for (const Value& s : val.as_array()) segs.push_back(legacy_segment_number(s));
                    shadow[k.as_bytes()] = std::move(segs);
                }
            }
        }
    } catch (const std::exception& e) {
        bool missing = false, recoverable = false;
        if (auto* os = dynamic_cast<const OSError*>(&e)) {
            // A missing file is repaired like a damaged one. Other I/O errors, such as a refused
            // permission, are raised, since deleting and rebuilding would not cure them.
            missing = os->errno_() == ENOENT;
            recoverable = missing;
        }
        recoverable = recoverable || means_damage(e);
        if (!recoverable) throw;
        // One recovery replays the whole log and writes fresh files; a second
        // failure in a row means it cannot help.
        if (hints_recoveries_ > 0) throw;
        legacyrepository_logger.warning("Repository hints file missing or corrupted, trying to recover: %s",
                                        std::string(e.what()));
        if (!missing) remove_file_if_present(hints_name);
        // Removing the index forces check_transaction() to see a difference and replay. Hints are
        // written only together with an index, so deleting the hints alone would change nothing.
        remove_file_if_present("index." + std::to_string(transaction_id));
        ++hints_recoveries_;
        // Lowers the counter however the recovery ends, so a later and unrelated failure gets its
        // own attempt.
        struct Done {
            int& n;
            ~Done() { --n; }
        } done{hints_recoveries_};
        check_transaction();
        // Starts over with the rebuilt files. This nested call fills the maps, so the locals
        // parsed above are abandoned.
        prepare_txn(transaction_id);
        return;
    }
    if (version == 1) {
        legacyrepository_logger.debug("Upgrading from v1 hints.%d", transaction_id);
        // Must be set before the loop below, because rebuild_sparse() looks up the counts in
        // segments_.
        segments_ = std::move(segments);
        compact_.clear();
        shadow_index_.clear();
        // Duplicates must go, since rebuild_sparse() adds to compact_ and would count a segment
        // twice: 7, 3, 7 becomes 3, 7.
        std::sort(v1_sparse.begin(), v1_sparse.end());
        v1_sparse.erase(std::unique(v1_sparse.begin(), v1_sparse.end()), v1_sparse.end());
        for (uint64_t s : v1_sparse) {
            legacyrepository_logger.debug("Rebuilding sparse info for segment %d", s);
            rebuild_sparse(s);
        }
        legacyrepository_logger.debug("Upgrade to v2 hints complete");
    } else if (version == 2) {
        segments_ = std::move(segments);
        compact_ = std::move(compact);
        shadow_index_ = std::move(shadow);
    } else {
        throw Error(format("Unknown hints file version: {}", {FmtArg(version)}));
    }
    // Segments after the transaction were just deleted.
    for (auto& [key, segs] : shadow_index_)
        std::erase_if(segs, [&](uint64_t s) { return s > transaction_id; });
}

void LegacyRepository::remove_file_if_present(const std::string& name) {
    const std::string p = legacy_join(path_, name);
    // A file that is gone already is fine, which makes a recovery that was interrupted repeatable.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw_os_error(p);
}

// Makes sure that the lock is exclusive without starting a transaction. A repository opened
// without locking passes, so the caller is then responsible for excluding others.
void LegacyRepository::require_exclusive() {
    if (!do_lock_ || !lock_ || lock_->got_exclusive_lock()) return;
    if (exclusive_ && !*exclusive_) throw ProgrammingError("bug in code, exclusive lock should exist here");
    lock_->upgrade();
}

void LegacyRepository::begin_write_txn() {
    std::optional<uint64_t> tid = get_transaction_id();
    // Segment files without any commit: writing after them and committing
    // would commit whatever they hold.
    if (!tid && io_->get_latest_segment()) throw CheckNeeded(path_);
    prepare_txn(tid);
}

// Books an object's old copy as garbage and logs a delete for it. Both put() and delete_() use it,
// so an overwrite is a delete followed by a put in the log, and a replay repeats the steps in that
// order.
void LegacyRepository::supersede(const std::string& id, uint64_t segment) {
    // Remembers which segments hold outdated copies of the id. Compaction receives this map
    // together with the counts.
    shadow_index_[id].push_back(segment);
    segments_[segment] -= 1;
    compact_[segment] += SUPERSEDED_PUT_SIZE;
    auto [seg, size] = io_->write_delete(id);
    // The delete entry takes space but holds no object, so its full size counts as freeable in the
    // segment where it landed.
    compact_[seg] += static_cast<int64_t>(size);
    // Lists the segment even if it has no live object yet; an existing count is not changed.
    segments_.try_emplace(seg, 0);
}

void LegacyRepository::put(const ChunkId& chunk_id, std::string_view data, bool) {
    require_open();
    if (!transaction_active_) begin_write_txn();
    std::string id(id_bytes(chunk_id));
    // If the id lives in segment 4 and writing goes to segment 9, the count of 4 drops by one, the
    // delete is logged in 9, and the put then raises the count of 9.
    if (std::optional<NSIndex1Entry> old = index_->get(id)) supersede(id, old->segment);
    auto [segment, offset] = io_->write_put(id, data);
    segments_[segment] += 1;
    index_->set(id, NSIndex1Entry{static_cast<uint32_t>(segment), static_cast<uint32_t>(offset)});
}

void LegacyRepository::delete_(const ChunkId& chunk_id, bool) {
    require_open();
    if (!transaction_active_) begin_write_txn();
    std::string id(id_bytes(chunk_id));
    // The entry is removed before the log is written. If the id isn't there, nothing has been
    // logged yet and the transaction stays usable.
    std::optional<NSIndex1Entry> old = index_->pop(id);
    if (!old) throw ObjectNotFound(FmtArg(bin_to_hex(id)), FmtArg(path_));
    supersede(id, old->segment);
}

void LegacyRepository::commit(bool compact, double threshold) {
    require_open();
    // Nothing was changed: there is nothing to make durable.
    if (!transaction_active_) return;
    // Comes before the commit entry: once that is in the log the transaction counts as committed,
    // and a shortage could no longer be answered by discarding it.
    check_free_space();
    uint64_t segment = io_->write_commit();
    // Records the segment of the commit entry with no live objects, so that the hints list it, and
    // counts the entry itself as freeable.
    segments_.try_emplace(segment, 0);
    compact_[segment] += COMMIT_SIZE;
    step("commit");
    if (compact)
        LegacyCompactor({.io = *io_,
                         .index = *index_,
                         .segments = segments_,
                         .compact = compact_,
                         .shadow_index = shadow_index_,
                         .index_transaction_id = [this] { return get_index_transaction_id(); },
                         .send_log = [this] { send_log(); }})
            .run(threshold);
    step("compacted");
    // Takes its transaction number from the log and not from `segment`, so it also fits if
    // compaction has appended to the log.
    write_index();
    // Only ends the transaction in memory: the files are written by now, and without cleanup
    // nothing on disk is undone.
    rollback();
}

void LegacyRepository::check_free_space() {
    // An upper estimate for the new files plus the configured reserve. An index size of 1000 with
    // 5 entries in segments_ and 3 in compact_ gives 4000 + 50 + 30 + 4096 = 8176 bytes before the
    // reserve.
    int64_t required = 4 * static_cast<int64_t>(index_ ? index_->size() : 0) +
                       (10 * static_cast<int64_t>(segments_.size()) + 10 * static_cast<int64_t>(compact_.size()) +
                        4096) +
                       additional_free_space_;
    const int64_t full_segment = static_cast<int64_t>(max_segment_size_ + MAX_OBJECT_SIZE);
    // With few sparse segments the space that compaction needs is worked out from what they still
    // hold; with ten or more a full segment is required instead.
    if (compact_.size() < 10) {
        int64_t working = 0;
        for (const auto& [segment, freeable] : compact_) {
            if (!io_->segment_exists(segment)) continue;
            // What remains live must be copied before the old segment can go: 1000 bytes with 400
            // freeable need 600.
            working += static_cast<int64_t>(io_->segment_size(segment)) - freeable;
        }
        legacyrepository_logger.debug("check_free_space: Few segments, not requiring a full free segment");
        working = std::min(working, full_segment);
        legacyrepository_logger.debug("check_free_space: Calculated working space for compact as %d bytes", working);
        required += working;
    } else {
        required += full_segment;
    }
    int64_t free_space = 0;
    if (free_space_probe_) {
        free_space = static_cast<int64_t>(std::min<uint64_t>(free_space_probe_(), INT64_MAX));
    } else {
        struct statvfs st {};
        if (::statvfs(path_.c_str(), &st) != 0) {
            legacyrepository_logger.warning("Failed to check free space before committing: %s",
                                            std::string(OSError(errno, path_).what()));
            // Not being able to ask for the free space doesn't stop the commit.
            return;
        }
        // What unprivileged users may still write, not the root reserve.
        unsigned __int128 avail = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
        free_space = avail > INT64_MAX ? INT64_MAX : static_cast<int64_t>(avail);
    }
    legacyrepository_logger.debug("%s", "check_free_space: Required bytes " + std::to_string(required) +
                                            ", free bytes " + std::to_string(free_space));
    if (free_space < required) {
        if (created_) {
            legacyrepository_logger.error("Not enough free space to initialize repository at this location.");
            // Deletes the whole directory, including the log, and leaves this object closed.
            destroy();
        } else {
            // The cleanup deletes the segments written since the last commit, so the failed
            // transaction doesn't keep the disk full.
            rollback_txn(true);
        }
        throw InsufficientFreeSpaceError(format_file_size(static_cast<double>(required)),
                                         format_file_size(static_cast<double>(free_space)));
    }
}

// Writes hints, index and integrity record under temporary names and then renames them, the index
// last. The current transaction is found by its index file, so a crash before that last rename
// leaves the commit without one and the next access replays the log.
void LegacyRepository::write_index() {
    std::optional<uint64_t> tid = io_->get_segments_transaction_id();
    if (!tid) throw ProgrammingError("write_index without a committed segment");
    const std::string n = std::to_string(*tid);
    const std::string hints_name = "hints." + n, index_name = "index." + n, integrity_name = "integrity." + n;

    msgpack::Packer p;
    // The header announces four entries and each inner header its own count; what is packed below
    // must match, or the file can't be read back.
    p.pack_map_header(4);
    p.pack_str("version").pack_int(2);
    p.pack_str("segments").pack_map_header(segments_.size());
    for (const auto& [s, c] : segments_) p.pack_uint(s).pack_int(c);
    p.pack_str("compact").pack_map_header(compact_.size());
    for (const auto& [s, c] : compact_) p.pack_uint(s).pack_int(c);
    p.pack_str("shadow_index").pack_map_header(shadow_index_.size());
    for (const auto& [k, segs] : shadow_index_) {
        p.pack_bin(k).pack_array_header(segs.size());
        for (uint64_t s : segs) p.pack_uint(s);
    }
    std::string hints_record, index_record;
    {
        IntegrityCheckedFile f(legacy_join(path_, hints_name + ".tmp"), true, hints_name);
        f.write(p.buffer());
        f.flush();
        // The content must be on disk before the rename, or a crash could leave the final name
        // pointing at incomplete data.
        legacy_fsync(f.fileno(), f.path());
        f.close();
        hints_record = f.integrity_data().value_or("");
    }
    step("hints");
    {
        IntegrityCheckedFile f(legacy_join(path_, index_name + ".tmp"), true, index_name);
        index_->write(f);
        f.flush();
        legacy_fsync(f.fileno(), f.path());
        f.close();
        index_record = f.integrity_data().value_or("");
    }
    step("index");
    {
        msgpack::Packer ip;
        ip.pack_map_header(3);
        ip.pack_str("version").pack_int(2);
        ip.pack_str("hints").pack_str(hints_record);
        ip.pack_str("index").pack_str(index_record);
        const std::string tmp = legacy_join(path_, integrity_name + ".tmp");
        FdGuard fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (fd.get() < 0) throw_os_error(tmp);
        write_all(fd.get(), ip.buffer(), {.name = tmp});
        legacy_fsync(fd.get(), tmp);
    }
    step("integrity");
    // Integrity first: an index or hints file is never there without the
    // record that verifies it.
    legacy_rename(legacy_join(path_, integrity_name + ".tmp"), legacy_join(path_, integrity_name));
    // Fixes the order on disk as well: without this sync a crash could keep a later rename and
    // lose that of the integrity file.
    legacy_sync_dir(path_);
    step("integrity renamed");
    legacy_rename(legacy_join(path_, hints_name + ".tmp"), legacy_join(path_, hints_name));
    step("hints renamed");
    legacy_rename(legacy_join(path_, index_name + ".tmp"), legacy_join(path_, index_name));
    legacy_sync_dir(path_);
    step("index renamed");
    const std::string suffix = "." + n;
    DIR* d = ::opendir(path_.c_str());
    if (!d) throw_os_error(path_);
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Matches with the leading dot, so for transaction 12 a file index.112 is stale too.
        // Temporary files left by an interrupted run also end differently and are removed.
        if ((name.starts_with("index.") || name.starts_with("hints.") || name.starts_with("integrity.")) &&
            !name.ends_with(suffix))
            stale.emplace_back(name);
    }
    ::closedir(d);
    // Deletion waits until the listing is finished, since changing a directory while reading it
    // can make entries appear or not.
    for (const std::string& name : stale) remove_file_if_present(name);
    index_.reset();
}

void LegacyRepository::rollback_txn(bool cleanup) {
    // Deletes the segments after the last commit. Without cleanup they stay on disk, outside any
    // transaction, until prepare_txn() removes them.
    if (cleanup && io_) io_->cleanup(io_->get_segments_transaction_id());
    // The index in memory holds the uncommitted changes, so it is dropped; the next use loads the
    // committed one.
    index_.reset();
    transaction_active_ = false;
}

void LegacyRepository::rollback() { rollback_txn(false); }

// ---------------------------------------------------------------- replay

void LegacyRepository::replay_segments(std::optional<uint64_t> index_transaction_id,
                                       std::optional<uint64_t> segments_transaction_id) {
    // Replaying writes index files: a shared lock is upgraded, whatever was asked.
    const std::optional<bool> saved_exclusive = exclusive_;
    exclusive_ = std::nullopt;
    // Restores the setting and ends the transaction on success and failure alike. It rolls back
    // without cleanup, so no segment files are deleted from within a destructor.
    struct Restore {
        LegacyRepository& r;
        std::optional<bool> saved;
        ~Restore() {
            r.exclusive_ = saved;
            r.rollback_txn(false);
        }
    } restore{*this, saved_exclusive};
    prepare_txn(index_transaction_id, false);
    ProgressIndicatorPercent pi(static_cast<int64_t>(io_->count_segment_files()), 5, 0,
                                "Replaying segments %3.0f%%", "repository.replay_segments");
    sl::SegmentFiles files = io_->segment_iterator();
    while (auto f = files.next()) {
        const uint64_t segment = f->first;
        pi.show();
        send_log();
        check_signals();
        // With the index at 5 and the last commit at 9, segments 6 to 9 are applied and the loop
        // ends at 10. Stopping there relies on the segments coming in ascending order.
        if (index_transaction_id && segment <= *index_transaction_id) continue;
        if (!segments_transaction_id || segment > *segments_transaction_id) break;
        update_index(segment, io_->list_entries(segment, true), nullptr);
    }
    pi.finish();
    send_log();
    write_index();
}

// Applies the entries of one segment to the index and the maps. Segments must come in log order,
// because a later put replaces an earlier one. Without `report` an unknown tag raises; with it,
// the tag is reported and the rest is still applied.
void LegacyRepository::update_index(uint64_t segment, const std::vector<sl::ListedEntry>& entries,
                                    const Report* report) {
    // Starts from zero, so a count loaded from hints isn't added to.
    segments_[segment] = 0;
    for (const sl::ListedEntry& e : entries) {
        if (e.tag == sl::TAG_PUT2 || e.tag == sl::TAG_PUT) {
            // An earlier put of the same id is still in the index, so its segment loses a live
            // object and is noted in the shadow index.
            if (std::optional<NSIndex1Entry> old = index_->get(e.key)) {
                compact_[old->segment] += static_cast<int64_t>(sl::header_size(e.tag) + e.length);
                segments_[old->segment] -= 1;
                shadow_index_[e.key].push_back(old->segment);
            }
            index_->set(e.key, NSIndex1Entry{static_cast<uint32_t>(segment), static_cast<uint32_t>(e.offset)});
            segments_[segment] += 1;
        } else if (e.tag == sl::TAG_DELETE) {
            // A delete of an id that isn't in the index changes nothing.
            if (std::optional<NSIndex1Entry> old = index_->pop(e.key)) {
                // A segment that is gone was compacted already.
                if (io_->segment_exists(old->segment)) {
                    segments_[old->segment] -= 1;
                    compact_[old->segment] += DELETE_SIZE;
                    shadow_index_[e.key].push_back(old->segment);
                }
            }
        } else if (e.tag != sl::TAG_COMMIT) {
            std::string msg = "Unexpected tag " + std::to_string(e.tag) + " in segment " + std::to_string(segment);
            if (!report) throw IntegrityError(msg);
            (*report)(msg);
        }
    }
    // Nothing live is left, so the whole file counts as freeable. This replaces what was added up
    // above, which covers only parts of it.
    if (segments_[segment] == 0) compact_[segment] = static_cast<int64_t>(io_->segment_size(segment));
}

// Computes the freeable bytes of one segment from its entries, for hints that name sparse segments
// without sizes. It needs the index and segments_ of the same transaction to be loaded.
void LegacyRepository::rebuild_sparse(uint64_t segment) {
    if (!io_->segment_exists(segment)) {
        segments_.erase(segment);
        return;
    }
    auto it = segments_.find(segment);
    // Without live objects the whole file is freeable, so its entries need not be read.
    if (it == segments_.end() || it->second == 0) {
        compact_[segment] = static_cast<int64_t>(io_->segment_size(segment));
        return;
    }
    for (const sl::ListedEntry& e : io_->list_entries(segment, false)) {
        if (e.tag == sl::TAG_PUT2 || e.tag == sl::TAG_PUT) {
            std::optional<NSIndex1Entry> in_index = index_->get(e.key);
            // A put is live only if the index points to exactly this segment and offset. An id
            // written twice in the same segment thus has its first copy counted as freeable.
            if (!in_index || in_index->segment != segment || in_index->offset != e.offset)
                compact_[segment] += static_cast<int64_t>(sl::header_size(e.tag) + e.length);
        } else if (e.tag == sl::TAG_DELETE) {
            compact_[segment] += DELETE_SIZE;
        }
    }
}

// ---------------------------------------------------------------- check

// The check's view of the repository: nested, so that it reaches the
// transaction steps the check shares with replay without their becoming
// part of the repository's interface.
class LegacyRepository::CheckTarget final : public LegacyChecker::Target {
public:
    // Keeps a reference only, so the repository must outlive the check.
    explicit CheckTarget(LegacyRepository& r) : r_(r) {}
    sl::LoggedIO& io() override { return *r_.io_; }
    IniFile& config() override { return r_.config_; }
    void save_config() override { r_.save_config(r_.path_, r_.config_); }
    std::optional<uint64_t> transaction_id() override { return r_.get_transaction_id(); }
    std::optional<uint64_t> index_transaction_id() override { return r_.get_index_transaction_id(); }
    NSIndex1 open_index(uint64_t transaction_id) override { return r_.open_index(transaction_id); }
    // Starts with an empty index and empty maps, ready for replay() to fill them from the log. It
    // must run before index(), which dereferences the index in memory.
    void begin_empty_transaction() override { r_.prepare_txn(std::nullopt); }
    void end_transaction() override { r_.rollback_txn(false); }
    NSIndex1& index() override { return *r_.index_; }
    void replay(uint64_t segment, const std::vector<sl::ListedEntry>& entries, const Report& report) override {
        // Passing the report makes unexpected tags findings of the check instead of errors that
        // end it.
        r_.update_index(segment, entries, &report);
    }
    // Drops the index in memory after writing, so a reference obtained from index() is no longer
    // valid.
    void write_index() override { r_.write_index(); }
    void send_log() override { r_.send_log(); }

private:
    LegacyRepository& r_;
};

bool LegacyRepository::check(bool repair, double max_duration) {
    require_open();
    // The checker begins and ends transactions of its own, which would discard the caller's
    // uncommitted changes.
    if (transaction_active_) throw ProgrammingError("check: a transaction is active");
    if (repair && max_duration > 0) throw ProgrammingError("repair and max_duration can not be used together.");
    // Needed even without repair: looking up the transaction may replay the log and write index
    // files, and no other process should change the segments meanwhile.
    require_exclusive();
    CheckTarget target(*this);
    return LegacyChecker(target).run(repair, max_duration);
}

}  // namespace vesk
