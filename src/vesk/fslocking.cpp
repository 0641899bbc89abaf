/*
 * Coordinates shared and exclusive holders, identified by host, pid and thread, through a lock
 * directory and a JSON roster beside it. ExclusiveLock is the mutex: it prepares a directory with
 * an owner file inside and renames it onto the lock path. LockRoster rewrites the whole list of
 * holders on each change and does no locking itself, so Lock acquires and releases with the
 * directory held around roster changes. A shared Lock holds the directory just for that update,
 * while an exclusive one keeps it until release. Waiting is polling, paced and limited by
 * TimeoutTimer.
 */
#include "vesk/fslocking.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/platform/posix.h"

namespace vesk::fslocking {

static auto fslocking_logger = vesk::create_logger("vesk.fslocking");

namespace {

// A roster is a handful of holders; anything much larger is not one and is
// not read whole.
constexpr size_t MAX_ROSTER_SIZE = 1 << 20;
// Used while waiting for readers when neither acquire nor the constructor gives an interval. The
// wait for the directory does not use it: that one derives its pause from the timeout.
constexpr double DEFAULT_READERS_POLL = 0.2;
// rmdir of a lock directory can fail with EACCES for a moment on some
// network file systems; it is retried at once this many times.
constexpr int RMDIR_TRIES = 42;

// Deadlines are built on monotonic time, so setting the wall clock neither shortens nor extends a
// wait.
double now() { return current_clock().monotonic(); }

// Resolved once, when the lock object is built, so a later change of the current directory does
// not redirect it to another lock.
std::string abspath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return normpath(path);
    return normpath(current_dir() + "/" + path);
}

// "/a/lock" gives "/a", "/lock" gives "/" and a bare "lock" gives ".", so the result can be joined
// with a new name in each case.
std::string dirname_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string os_error_text(int err, const std::string& filename) { return OSError(err, filename).what(); }

// The names in a directory, in the order the file system lists them.
// nullopt when the directory is missing or cannot be read for lack of
// permission; other failures raise OSError.
std::optional<std::vector<std::string>> list_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
        if (errno == ENOENT || errno == EACCES || errno == EPERM) return std::nullopt;
        throw_os_error(path);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared before each call, since storing a name may have changed it.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    // Saved first because closedir may overwrite errno.
    int err = errno;
    ::closedir(d);
    if (err) throw_os_error(err, path);
    return names;
}

// lstat does not follow links, so a dangling symlink counts as existing. A failure of any kind
// counts as absent, not just ENOENT.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// O_NOFOLLOW makes the open fail when the last path component is a symlink, so nothing outside the
// lock directory is created or truncated through it.
void touch_new(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_os_error(path);
    ::close(fd);
}

std::string opt_repr(const std::optional<double>& v) { return v ? float_repr(*v) : "None"; }

Holder holder_of(const ProcessId& id) { return Holder{id.host, id.pid, id.thread}; }

// A JSON integer that fits in int64.
std::optional<int64_t> json_int(const Json& j) {
    if (const int64_t* i = j.as_int()) return *i;
    return std::nullopt;
}

}  // namespace

// Host "box", pid 1234 and thread 255 give "box.1234-ff": the pid is decimal, the thread
// hexadecimal. parse_owner_file_name relies on this layout, so both change together.
std::string owner_file_name(const ProcessId& id) {
    char tid[32];
    std::snprintf(tid, sizeof tid, "%llx", static_cast<unsigned long long>(id.thread));
    return id.host + "." + std::to_string(id.pid) + "-" + tid;
}

// Splits from the right because a host name may itself contain dots and dashes:
// "my-host.lan.1234-ff" is cut at the last dash, then at the last dot before it, giving host
// "my-host.lan", pid 1234 and thread 255. Anything that does not fit the layout gives nullopt.
std::optional<ProcessId> parse_owner_file_name(std::string_view name) {
    size_t dash = name.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view host_pid = name.substr(0, dash), tid = name.substr(dash + 1);
    size_t dot = host_pid.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view host = host_pid.substr(0, dot), pid = host_pid.substr(dot + 1);
    auto parse = [](std::string_view s, int base) -> std::optional<int64_t> {
        bool neg = false;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            neg = s[0] == '-';
            s.remove_prefix(1);
        }
        // Eighteen decimal digits fit an int64, but eighteen hex digits need not, which is why the
        // loop also checks for overflow.
        if (s.empty() || s.size() > 18) return std::nullopt;
        int64_t v = 0;
        for (char c : s) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return std::nullopt;
            // Tested before multiplying, as signed overflow is undefined. In base 16 a value of
            // 0x800000000000000 is already above INT64_MAX / 16, so one more digit is refused.
            if (v > (INT64_MAX - d) / base) return std::nullopt;
            v = v * base + d;
        }
        return neg ? -v : v;
    };
    auto p = parse(pid, 10);
    auto t = parse(tid, 16);
    if (!p || !t) return std::nullopt;
    return ProcessId{std::string(host), *p, *t};
}

// ---------------------------------------------------------------- TimeoutTimer

TimeoutTimer::TimeoutTimer(std::optional<double> timeout, std::optional<double> sleep) : timeout_(timeout) {
    if (timeout && *timeout < 0) throw ValueError("timeout must be >= 0");
    // Without an explicit pause a tenth of the timeout is used, capped at a minute: 5 s gives 0.5
    // s and 900 s gives 60 s rather than 90 s. With no timeout at all it is 1 s.
    if (sleep)
        sleep_ = *sleep;
    else
        sleep_ = timeout ? std::min(60.0, *timeout / 10.0) : 1.0;
}

// Without a timeout end_ stays unset, and timed_out then remains false however long the wait
// lasts.
TimeoutTimer& TimeoutTimer::start() {
    start_ = now();
    if (timeout_) end_ = *start_ + *timeout_;
    return *this;
}

void TimeoutTimer::sleep() const {
    // A negative pause turns sleeping off, so the caller's loop polls without a break.
    // check_signals is handed to the clock so that a long pause can still react to signals.
    if (sleep_ >= 0) current_clock().sleep(sleep_, check_signals);
}

bool TimeoutTimer::timed_out() const { return end_ && now() >= *end_; }

// The deadline is checked before the pause, so a timeout of 0 ends the wait after the first failed
// try without sleeping.
bool TimeoutTimer::timed_out_or_sleep() {
    if (timed_out()) return true;
    sleep();
    return false;
}

std::string TimeoutTimer::repr() const {
    return "<TimeoutTimer: start=" + opt_repr(start_) + " end=" + opt_repr(end_) + " timeout=" + opt_repr(timeout_) +
           " sleep=" + float_repr(sleep_) + ">";
}

// ---------------------------------------------------------------- ExclusiveLock

ExclusiveLock::ExclusiveLock(std::string path, std::optional<double> timeout, std::optional<double> sleep,
                             std::optional<ProcessId> id)
    : path_(abspath(path)),
      timeout_(timeout),
      sleep_(sleep),
      id_(id ? std::move(*id) : platform::get_process_id()),
      unique_name_(path_ + "/" + owner_file_name(id_)) {}

bool ExclusiveLock::is_locked() const { return exists(path_); }
// Asks the file system, not a flag in the object: another ExclusiveLock with the same path and
// identity makes this true as well, and a lock broken from outside makes it false.
bool ExclusiveLock::by_me() const { return exists(unique_name_); }

// Polls until the prepared directory can be renamed onto the lock path. rename replaces an empty
// directory but fails on one with content, so a held lock cannot be overwritten, whereas a
// directory left empty by a release is taken over directly. Acquiring again under the same
// identity succeeds at once and is not counted: a single release gives the lock up.
ExclusiveLock& ExclusiveLock::acquire(std::optional<double> timeout, std::optional<double> sleep) {
    if (!timeout) timeout = timeout_;
    if (!sleep) sleep = sleep_;
    const std::string parent = dirname_of(path_), base = basename_of(path_);
    const std::string owner = owner_file_name(id_);

    // The temporary directory, with our owner file already inside: once
    // renamed onto the lock path the lock is complete in one step.
    std::string temp;
    // A name that is already taken is retried with another random part, at most 100 times; any
    // other mkdir error ends the attempt at once.
    for (int attempt = 0; temp.empty(); ++attempt) {
        std::string candidate = parent + "/" + base + "." + random_name_part(8) + ".tmp";
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            temp = std::move(candidate);
        } else if (errno != EEXIST || attempt >= 100) {
            throw LockFailed(path_, os_error_text(errno, candidate));
        }
    }
    const std::string temp_owner = temp + "/" + owner;
    // Removes the temporary directory on every way out that did not turn it into the lock: a
    // timeout, an error, or finding that the lock is ours already. The owner file goes first,
    // since rmdir needs an empty directory.
    struct Cleanup {
        std::string dir, file;
        ~Cleanup() {
            if (dir.empty()) return;
            ::unlink(file.c_str());
            ::rmdir(dir.c_str());
        }
    } cleanup{temp, temp_owner};
    try {
        touch_new(temp_owner);
    } catch (const OSError& e) {
        throw LockFailed(path_, std::string(e.what()));
    }

    TimeoutTimer timer(timeout, sleep);
    timer.start();
    while (true) {
        if (::rename(temp.c_str(), path_.c_str()) == 0) {
            cleanup.dir.clear();  // it is the lock directory now
            return *this;
        }
        if (by_me()) return *this;
        // A stale directory that was removed is retried at once: the poll
        // that found it is the one that takes the lock.
        const bool killed = kill_stale_lock();
        // Checked only after a rename was tried, so even a timeout of 0 gets one real attempt.
        if (timer.timed_out()) throw LockTimeout(path_);
        if (!killed) timer.sleep();
    }
}

// The two checks tell a lock that nobody holds from one held by another identity. Only our own
// owner file is unlinked, so a foreign owner's file stays in place.
void ExclusiveLock::release() {
    if (!is_locked()) throw NotLocked(path_);
    if (!by_me()) throw NotMyLock(path_);
    if (::unlink(unique_name_.c_str()) != 0 && errno != ENOENT) throw_os_error(unique_name_);
    // Once the owner file is gone another process may rename its own directory onto the empty one,
    // and rmdir then finds it filled and must leave it alone. If all tries fail with EACCES the
    // loop just ends: the empty directory left behind does not block the next rename.
    for (int i = 0; i < RMDIR_TRIES; ++i) {
        if (::rmdir(path_.c_str()) == 0) return;
        if (errno == EACCES) continue;
        // Another owner file is inside, or the directory is gone already.
        if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return;
        throw_os_error(path_);
    }
}

// True only when this call removed the directory, which lets acquire retry without a pause. The
// first malformed name or live owner ends the scan with false, though stale files listed before it
// are deleted by then. An empty directory has no owner to check and goes straight to rmdir.
bool ExclusiveLock::kill_stale_lock() {
    auto names = list_dir(path_);
    if (!names) return false;
    for (const std::string& name : *names) {
        auto owner = parse_owner_file_name(name);
        if (!owner) {
            fslocking_logger.error("Found malformed lock %s in %s. Please check/fix manually.", name, path_);
            return false;
        }
        if (platform::process_alive(owner->host, owner->pid, owner->thread)) return false;
        const std::string file = path_ + "/" + name;
        if (::unlink(file.c_str()) != 0) {
            int err = errno;
            // acquire calls this on each poll, so the flag limits the message to one per lock
            // object.
            if (!stale_warning_printed_) {
                fslocking_logger.error("Found stale lock %s, but cannot delete due to %s", name, os_error_text(err, file));
                stale_warning_printed_ = true;
            }
            return false;
        }
        fslocking_logger.warning("Killed stale lock %s.", name);
    }
    // Failing because the directory is filled or gone is normal here, as another process was
    // faster. Just the other errors are logged.
    if (::rmdir(path_.c_str()) != 0) {
        int err = errno;
        if (err != ENOTEMPTY && err != EEXIST && err != ENOENT)
            fslocking_logger.error("Failed to remove lock dir: %s", os_error_text(err, path_));
        return false;
    }
    return true;
}

// Removes every owner file, whoever it belongs to and whether its name parses or not. No check is
// made that the owners are dead, so the caller must know that nobody relies on the lock.
void ExclusiveLock::break_lock() {
    if (!is_locked()) return;
    auto names = list_dir(path_);
    // list_dir reports missing and unreadable alike, without an errno. The directory existed a
    // moment ago, so lack of permission is the error given.
    if (!names) throw_os_error(EACCES, path_);
    for (const std::string& name : *names) {
        const std::string file = path_ + "/" + name;
        if (::unlink(file.c_str()) != 0) throw_os_error(file);
    }
    if (::rmdir(path_.c_str()) != 0) throw_os_error(path_);
}

// When the lock is not held no file is touched and just the identity changes. Otherwise the owner
// file is exchanged first, so a failure to create the new one leaves the object under its old
// identity.
void ExclusiveLock::migrate_lock(const ProcessId& old_id, const ProcessId& new_id) {
    if (!(id_ == old_id)) throw ProgrammingError("migrate_lock: the lock is not held by the old identity");
    const std::string new_unique = path_ + "/" + owner_file_name(new_id);
    if (is_locked() && by_me()) {
        // The new owner file first: the directory must never be empty, or
        // another process could take it over in between.
        touch_new(new_unique);
        if (::unlink(unique_name_.c_str()) != 0) throw_os_error(unique_name_);
    }
    id_ = new_id;
    unique_name_ = new_unique;
}

std::string ExclusiveLock::repr() const { return "<ExclusiveLock: " + repr_text(unique_name_) + ">"; }

// ---------------------------------------------------------------- roster JSON

std::string roster_json(const Roster& roster) {
    Json obj = Json::object();
    auto member = [&](const std::string& key, const Holders& holders) {
        Json arr = Json::array();
        for (const auto& [host, pid, tid] : holders) arr.push_back(Json(Json::Array{Json(host), Json(pid), Json(tid)}));
        obj.set(key, std::move(arr));
    };
    // These two members come first, in a fixed order, then any others. A key missing from the
    // roster is left out, while one with no holders is written as an empty array.
    for (std::string_view key : {SHARED, EXCLUSIVE}) {
        auto it = roster.find(std::string(key));
        if (it != roster.end()) member(it->first, it->second);
    }
    for (const auto& [key, holders] : roster)
        if (key != SHARED && key != EXCLUSIVE) member(key, holders);
    return obj.dump();
}

// One malformed holder rejects the whole text instead of being skipped. load turns that into an
// empty roster, so a partly readable file counts as having no holders.
std::optional<Roster> parse_roster(std::string_view text) {
    Json j;
    try {
        j = parse_json(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    const Json::Object* obj = j.as_object();
    if (!obj) return std::nullopt;
    Roster roster;
    for (const auto& [key, value] : *obj) {
        // Only the two members have a meaning; others are not kept.
        if (key != SHARED && key != EXCLUSIVE) continue;
        const Json::Array* arr = value.as_array();
        if (!arr) return std::nullopt;
        Holders& holders = roster[key];
        for (const Json& h : *arr) {
            const Json::Array* t = h.as_array();
            if (!t || t->size() != 3) return std::nullopt;
            const std::string* host = (*t)[0].as_string();
            auto pid = json_int((*t)[1]);
            auto tid = json_int((*t)[2]);
            if (!host || !pid || !tid) return std::nullopt;
            holders.emplace(*host, *pid, *tid);
        }
    }
    return roster;
}

// ---------------------------------------------------------------- LockRoster

LockRoster::LockRoster(std::string path, std::optional<ProcessId> id)
    : path_(std::move(path)), id_(id ? std::move(*id) : platform::get_process_id()) {}

// Each call reads the file afresh, nothing is cached between calls. Errors other than those listed
// below, such as a lack of permission, go to the caller rather than passing for an empty roster.
Roster LockRoster::load() {
    std::string text;
    try {
        text = read_whole_file(path_, MAX_ROSTER_SIZE);
    } catch (const OSError& e) {
        // Missing, or something that is not a roster (a directory, a file far
        // too large): read as empty, like text that is not one.
        if (e.errno_() == ENOENT || e.errno_() == EFBIG || e.errno_() == EISDIR) return {};
        throw;
    }
    auto parsed = parse_roster(text);
    if (!parsed) return {};
    Roster roster = std::move(*parsed);
    // The pruning affects the returned copy alone. It reaches the file when modify saves that
    // copy, so get and empty ignore dead holders without writing.
    if (kill_stale_locks_) {
        for (std::string_view key : {SHARED, EXCLUSIVE}) {
            auto it = roster.find(std::string(key));
            if (it == roster.end()) continue;
            Holders alive;
            for (const auto& h : it->second) {
                const auto& [host, pid, tid] = h;
                if (platform::process_alive(host, pid, tid))
                    alive.insert(h);
                else
                    fslocking_logger.warning("Removed stale %s roster lock for host %s pid %d thread %d.", std::string(key), host,
                                   pid, tid);
            }
            it->second = std::move(alive);
        }
    }
    return roster;
}

void LockRoster::save(const Roster& roster) { platform::save_file(path_, roster_json(roster)); }

// A roster that does not exist is already the wanted result, so ENOENT is no error.
void LockRoster::remove() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw_os_error(path_);
}

Holders LockRoster::get(std::string_view key) {
    Roster roster = load();
    auto it = roster.find(std::string(key));
    return it == roster.end() ? Holders{} : it->second;
}

bool LockRoster::empty(std::initializer_list<std::string_view> keys) {
    Roster roster = load();
    for (std::string_view key : keys) {
        auto it = roster.find(std::string(key));
        if (it != roster.end() && !it->second.empty()) return false;
    }
    return true;
}

// A read, change and write of the whole file. Two processes doing this at once would lose one of
// the changes, so the caller has to hold the lock directory. The save also stores whatever load
// pruned.
void LockRoster::modify(std::string_view key, RosterOp op) {
    Roster roster = load();
    Holders& holders = roster[std::string(key)];
    const Holder me = holder_of(id_);
    switch (op) {
        case RosterOp::Add:
            // The roster is JSON text: a host id that is not UTF-8 would make
            // the whole file unreadable to every holder, so that everyone's
            // entry (this one too) went unseen. Refused rather than hidden.
            if (!is_valid_utf8(id_.host)) throw LockFailed(path_, "the host id is not valid UTF-8");
            holders.insert(me);
            break;
        case RosterOp::Remove:
            holders.erase(me);
            break;
        case RosterOp::RemoveOrFail:
            // Throws before the save, so the file stays as it was.
            if (holders.erase(me) == 0) throw NotMyLock(path_);
            break;
        default:
            throw ValueError("Unknown LockRoster op " + std::to_string(static_cast<int>(op)));
    }
    save(roster);
}

void LockRoster::migrate_lock(std::string_view key, const ProcessId& old_id, const ProcessId& new_id) {
    if (!(id_ == old_id)) throw ProgrammingError("migrate_lock: the roster is not held by the old identity");
    // Pruning is off during the change. If the old identity's process is gone, load would
    // otherwise drop its entry first, RemoveOrFail would find nothing, and the lock would not be
    // carried over to the new identity.
    const bool prune = kill_stale_locks_;
    kill_stale_locks_ = false;
    try {
        bool had = true;
        try {
            modify(key, RosterOp::RemoveOrFail);
        } catch (const NotMyLock&) {
            // An identity that was not listed is not an error, but then the new one is not added
            // either: migration moves an entry and does not create one.
            had = false;
        }
        id_ = new_id;
        if (had) modify(key, RosterOp::Add);
    } catch (...) {
        kill_stale_locks_ = prune;
        throw;
    }
    kill_stale_locks_ = prune;
}

// ---------------------------------------------------------------- Lock

namespace {

// Runs `body` with `lock` held; when the body throws, the lock is released
// before its error goes on (a failing release then is no news: the body's
// error is the one the caller needs).
template <class F>
auto release_if_throws(ExclusiveLock& lock, F&& body) -> decltype(body()) {
    // When the body succeeds the lock stays held. The exclusive path depends on that, and other
    // callers release it themselves afterwards.
    try {
        return body();
    } catch (...) {
        try {
            lock.release();
        } catch (const std::exception&) {
        }
        throw;
    }
}

}  // namespace


Lock::Lock(std::string path, bool exclusive, std::optional<double> sleep, std::optional<double> timeout,
           std::optional<ProcessId> id)
    : path_(std::move(path)),
      is_exclusive_(exclusive),
      sleep_(sleep),
      timeout_(timeout),
      id_(id ? std::move(*id) : platform::get_process_id()),
      roster_(path_ + ".roster", id_),
      lock_(path_ + ".exclusive", timeout_, std::nullopt, id_) {}

Lock& Lock::acquire(std::optional<bool> exclusive, std::optional<std::string_view> remove,
                    std::optional<double> sleep) {
    // `remove` names the roster key that our entry leaves in the same step: upgrade passes SHARED
    // and downgrade passes EXCLUSIVE. A plain acquire leaves it unset.
    const bool want_exclusive = exclusive.value_or(is_exclusive_);
    const double poll = sleep ? *sleep : sleep_.value_or(DEFAULT_READERS_POLL);
    if (want_exclusive) {
        wait_for_readers_finishing(remove, poll);
        // Without its roster entry the lock is not held: do not keep the
        // directory either.
        release_if_throws(lock_, [&] { roster_.modify(EXCLUSIVE, RosterOp::Add); });
    } else {
        // Both roster changes fall within one hold of the directory, so no other Lock acts on the
        // state between them. On a downgrade the directory is still ours from the exclusive lock
        // and is given up here at the end.
        Held held(lock_);
        if (remove) roster_.modify(*remove, RosterOp::Remove);
        roster_.modify(SHARED, RosterOp::Add);
        held.release();
    }
    // Set only after success: an upgrade that times out leaves the object shared, with its SHARED
    // entry still in the roster, so a later release takes the right branch.
    is_exclusive_ = want_exclusive;
    return *this;
}

// Returns with the lock directory held and no shared holder in the roster. New readers need the
// directory to register, so none can appear before the caller adds its EXCLUSIVE entry.
void Lock::wait_for_readers_finishing(std::optional<std::string_view> remove, double sleep) {
    TimeoutTimer timer(timeout_, sleep);
    timer.start();
    while (true) {
        lock_.acquire();
        const bool no_readers = release_if_throws(lock_, [&] {
            // Our own shared entry must go before the test, or an upgrade would wait for itself.
            // If other readers remain it is put back before the directory is released, so that
            // others still see us as a reader meanwhile.
            if (remove) roster_.modify(*remove, RosterOp::Remove);
            if (roster_.empty({SHARED})) return true;
            if (remove) roster_.modify(*remove, RosterOp::Add);
            return false;
        });
        if (no_readers) return;  // still holding the lock directory
        // Readers need the directory to take themselves off the roster. Keeping it during the
        // pause would stop the very releases being waited for.
        lock_.release();
        if (timer.timed_out_or_sleep()) throw LockTimeout(path_);
    }
}

void Lock::release() {
    if (is_exclusive_) {
        // The directory is released even when the roster cannot be written:
        // a leftover roster entry of ours is pruned once we are gone, a
        // leftover directory would block everyone while we live.
        release_if_throws(lock_, [&] {
            roster_.modify(EXCLUSIVE, RosterOp::Remove);
            // The last holder deletes the file. Test and removal happen under the directory, so
            // nobody can register in between and lose the entry.
            if (roster_.empty({EXCLUSIVE, SHARED})) roster_.remove();
        });
        lock_.release();
    } else {
        Held held(lock_);
        roster_.modify(SHARED, RosterOp::Remove);
        if (roster_.empty({EXCLUSIVE, SHARED})) roster_.remove();
        held.release();
    }
}

Lock& Lock::upgrade() {
    if (!is_exclusive_) acquire(true, SHARED);
    return *this;
}

Lock& Lock::downgrade() {
    if (is_exclusive_) acquire(false, EXCLUSIVE);
    return *this;
}

// The flag alone proves nothing: the constructor sets it before anything is acquired, and the
// directory may have been broken by another process since. The disk is therefore asked too.
bool Lock::got_exclusive_lock() const { return is_exclusive_ && lock_.is_locked() && lock_.by_me(); }

// The roster goes first. In the opposite order another process could take the freed directory and
// add itself, only to have that new entry deleted.
void Lock::break_lock() {
    roster_.remove();
    lock_.break_lock();
}

// Moves the directory's owner file and the roster entry to the new identity together, as each part
// checks its own copy of the id. An exclusive lock holds the directory already, so the roster can
// be changed directly.
void Lock::migrate_lock(const ProcessId& old_id, const ProcessId& new_id) {
    if (!(id_ == old_id)) throw ProgrammingError("migrate_lock: the lock is not held by the old identity");
    id_ = new_id;
    if (is_exclusive_) {
        lock_.migrate_lock(old_id, new_id);
        roster_.migrate_lock(EXCLUSIVE, old_id, new_id);
    } else {
        // The directory guards the roster change; taken under the old
        // identity, it is released under the new one.
        lock_.acquire();
        try {
            lock_.migrate_lock(old_id, new_id);
            roster_.migrate_lock(SHARED, old_id, new_id);
        } catch (...) {
            // A failing release is swallowed here so that the caller gets the migration's own
            // error.
            try {
                lock_.release();
            } catch (const std::exception&) {
            }
            throw;
        }
        lock_.release();
    }
}

std::string Lock::repr() const {
    return "<Lock(id=(" + repr_text(id_.host) + ", " + std::to_string(id_.pid) + ", " + std::to_string(id_.thread) +
           "))>";
}

void log_release_failure(std::string_view what, std::string_view error) noexcept {
    // Reporting a failed release is all that is left to do; a failure of that has nowhere to go.
    quietly([&] { fslocking_logger.error("releasing %s failed: %s", std::string(what), std::string(error)); });
}

}  // namespace vesk::fslocking
