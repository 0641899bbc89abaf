// The lock of a repository directory of the older format, kept entirely in
// the file system beside the data it guards, so that it works on a local disk
// and on a file system that several hosts share, without any server. Any
// number of shared holders, or one exclusive holder.
//
// Two objects make it up, both named after a base path B:
//
//   B.exclusive/            a directory holding exactly one owner file
//       host.pid-tid        while someone holds it; it is also the mutex
//                           under which the roster is read and changed
//   B.roster                JSON: {"shared": [[host, pid, tid], ...],
//                                  "exclusive": [[host, pid, tid]]}
//
// Mutual exclusion rests on one atomic operation: a fully prepared temporary
// directory (with the owner file already inside) is renamed onto B.exclusive.
// rename(2) replaces an empty directory but never a non-empty one, so of
// several processes racing, exactly one succeeds. There is no moment at which
// the lock directory exists without its owner file, so a reader never
// mistakes a half-made lock for a free one.
//
// Holders that died are recognised by the platform's process_alive() (a
// process of this host that no longer exists) and removed by whoever meets
// them: owner files by ExclusiveLock::kill_stale_lock(), roster entries when
// the roster is loaded. Holders on other hosts are always taken as alive.
//
//   fslocking::Lock lock(repo + "/lock", /*exclusive=*/false, {}, /*timeout=*/10.0);
//   {
//       fslocking::Held held(lock);  // acquires shared
//       lock.upgrade();              // waits until the other readers left
//       ...
//   }                                // released, roster gone when we were last
//
// Waiting uses the program's clock (current_clock()) on its monotonic scale,
// so a step of the wall clock neither ends a wait early nor stretches it, and
// tests drive the waits with a FakeClock. Signals end a wait through
// check_signals().
//
// Thread safety: none; one lock object belongs to one thread. Holders are
// told apart by (host id, process id, thread id), the thread id always 0.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "vesk/helpers/errors.h"
#include "vesk/platform/base.h"

namespace vesk::fslocking {

// The lock errors; the argument is the lock's path. They mirror the store
// lock's family (same names, templates and exit codes) but are classes of
// their own: a handler of one family never catches the other.
VESK_ERROR_CLASS(LockError, Error, "Failed to acquire the lock {}.", 70, false);
VESK_ERROR_CLASS(LockErrorT, ErrorWithTraceback, "Failed to acquire the lock {}.", 71, true);
VESK_ERROR_CLASS(LockFailed, LockErrorT, "Failed to create/acquire the lock {} ({}).", 72, true);
VESK_ERROR_CLASS(LockTimeout, LockError, "Failed to create/acquire the lock {} (timeout).", 73, false);
VESK_ERROR_CLASS(NotLocked, LockErrorT, "Failed to release the lock {} (was not locked).", 74, true);
VESK_ERROR_CLASS(NotMyLock, LockErrorT, "Failed to release the lock {} (was/is locked, but not by me).", 75, true);

using ProcessId = vesk::platform::ProcessId;

// "host.4242-0": the owner file name of an identity (thread id in hex).
std::string owner_file_name(const ProcessId& id);
// The identity an owner file name stands for, read from the right (host ids
// may hold "." and "-"); nothing when the name does not parse.
std::optional<ProcessId> parse_owner_file_name(std::string_view name);

// ---------------------------------------------------------------- TimeoutTimer

// A deadline and a polling interval for waits.
//
// timeout: seconds, or nothing for "never"; negative is a ValueError
// "timeout must be >= 0". sleep: seconds between polls; negative means no
// pause at all; nothing means automatic: 1.0 without a timeout, else
// min(60, timeout / 10).
class TimeoutTimer {
public:
    explicit TimeoutTimer(std::optional<double> timeout = std::nullopt, std::optional<double> sleep = std::nullopt);

    // Starts the wait now; returns the timer.
    TimeoutTimer& start();
    // Pauses one polling interval (nothing when it is negative).
    void sleep() const;
    // Whether a deadline exists and has been reached.
    bool timed_out() const;
    // True when timed out; else pauses once and returns false.
    bool timed_out_or_sleep();

    std::optional<double> timeout() const { return timeout_; }
    double sleep_interval() const { return sleep_; }
    // On the clock's monotonic scale; nothing before start() (end: nor
    // without a timeout).
    std::optional<double> start_time() const { return start_; }
    std::optional<double> end_time() const { return end_; }
    // "<TimeoutTimer: start=... end=... timeout=... sleep=...>"
    std::string repr() const;

private:
    std::optional<double> timeout_;
    double sleep_;
    std::optional<double> start_, end_;
};

// ---------------------------------------------------------------- ExclusiveLock

// The lock directory on its own: a mutex between processes.
class ExclusiveLock {
public:
    // `path` is made absolute; timeout and sleep are acquire()'s defaults;
    // the identity defaults to get_process_id().
    explicit ExclusiveLock(std::string path, std::optional<double> timeout = std::nullopt,
                           std::optional<double> sleep = std::nullopt, std::optional<ProcessId> id = std::nullopt);

    // Takes the directory, polling (and removing stale owners) until the
    // timeout; held already by this identity returns at once. Absent
    // arguments take the defaults. LockFailed when the temporary directory
    // or its owner file cannot be made, LockTimeout(path) on timeout. One
    // attempt is always made, even with a timeout of 0.
    ExclusiveLock& acquire(std::optional<double> timeout = std::nullopt, std::optional<double> sleep = std::nullopt);
    // NotLocked when the directory is absent, NotMyLock when our owner file
    // is not in it. A directory that another owner file has meanwhile
    // entered stays.
    void release();
    bool is_locked() const;
    bool by_me() const;
    // Removes the directory when every owner file in it belongs to a dead
    // process of this host; true when the directory was removed. Logs what it
    // finds; a malformed owner file name, a live owner or a file that cannot
    // be deleted keeps the directory.
    bool kill_stale_lock();
    // Removes the directory and everything in it, whoever holds it.
    void break_lock();
    // Hands the lock from old_id (which must be ours: ProgrammingError) to
    // new_id; when held, the new owner file exists before the old one goes.
    void migrate_lock(const ProcessId& old_id, const ProcessId& new_id);

    const std::string& path() const { return path_; }
    const std::string& unique_name() const { return unique_name_; }
    const ProcessId& id() const { return id_; }
    // "<ExclusiveLock: '/repo/lock.exclusive/host.1-0'>"
    std::string repr() const;

private:
    std::string path_;
    std::optional<double> timeout_, sleep_;
    ProcessId id_;
    std::string unique_name_;
    bool stale_warning_printed_ = false;
};

// ---------------------------------------------------------------- LockRoster

// One holder in the roster: (host id, process id, thread id).
using Holder = std::tuple<std::string, int64_t, int64_t>;
using Holders = std::set<Holder>;
// Member name ("shared", "exclusive") to its holders.
using Roster = std::map<std::string, Holders>;

inline constexpr std::string_view SHARED = "shared";
inline constexpr std::string_view EXCLUSIVE = "exclusive";

enum class RosterOp {
    Add,           // add our identity
    Remove,        // remove our identity if it is there
    RemoveOrFail,  // remove our identity; NotMyLock(roster path) when it is not there
};

// The roster file. Every change must happen while the lock directory is held.
class LockRoster {
public:
    explicit LockRoster(std::string path, std::optional<ProcessId> id = std::nullopt);

    // The roster; empty when the file is missing, is not JSON or does not
    // have the roster's shape (anything that came from outside is checked
    // before use). With pruning on, holders found dead are dropped with a
    // warning; loading never writes.
    Roster load();
    // Writes the roster: to a temporary file that is synced and renamed over
    // the old one, so that a process killed while writing leaves the old
    // roster, never an empty or half-written one.
    void save(const Roster& roster);
    // Deletes the file; a missing one is fine.
    void remove();
    Holders get(std::string_view key);
    // Whether every named member is without holders.
    bool empty(std::initializer_list<std::string_view> keys);
    // Load, apply `op` to our identity in member `key`, save.
    void modify(std::string_view key, RosterOp op);
    // Moves our entry in `key` from old_id (which must be ours) to new_id,
    // with pruning off meanwhile; without an entry only the identity changes.
    void migrate_lock(std::string_view key, const ProcessId& old_id, const ProcessId& new_id);

    const std::string& path() const { return path_; }
    const ProcessId& id() const { return id_; }
    bool kill_stale_locks() const { return kill_stale_locks_; }

private:
    std::string path_;
    ProcessId id_;
    bool kill_stale_locks_ = true;
};

// The roster's JSON form (members in the order "shared", "exclusive", then
// others; holders sorted) and its parse; nothing for text that is not a
// roster. Exposed for tests and the fuzz target.
std::string roster_json(const Roster& roster);
std::optional<Roster> parse_roster(std::string_view text);

// ---------------------------------------------------------------- Lock

// Shared or exclusive, built from the lock directory B.exclusive and the
// roster B.roster.
class Lock {
public:
    // `path` is the base B, kept as given. `sleep` is the readers' wait's
    // polling interval (default 0.2 s); `timeout` bounds every wait (nothing:
    // forever).
    explicit Lock(std::string path, bool exclusive = false, std::optional<double> sleep = std::nullopt,
                  std::optional<double> timeout = std::nullopt, std::optional<ProcessId> id = std::nullopt);

    // Takes the lock in the given mode (default: the current one). `remove`
    // names a roster member from which our identity is taken in the same step
    // (upgrade and downgrade). LockTimeout(B) when shared holders stay until
    // the timeout of an exclusive acquisition; LockTimeout(B.exclusive) when
    // the directory cannot be had in time; LockFailed.
    Lock& acquire(std::optional<bool> exclusive = std::nullopt, std::optional<std::string_view> remove = std::nullopt,
                  std::optional<double> sleep = std::nullopt);
    // Gives the lock up; the last holder deletes the roster file.
    void release();
    // Shared to exclusive; a timeout leaves the lock held shared.
    Lock& upgrade();
    // Exclusive to shared; the lock directory is free afterwards.
    Lock& downgrade();
    // Held exclusive, with our owner file in the lock directory.
    bool got_exclusive_lock() const;
    // Removes roster and lock directory, whoever holds them.
    void break_lock();
    // Hands a held lock to a new identity of this process (after the
    // process id changed); old_id must be ours (ProgrammingError).
    void migrate_lock(const ProcessId& old_id, const ProcessId& new_id);

    bool is_exclusive() const { return is_exclusive_; }
    const std::string& path() const { return path_; }
    const ProcessId& id() const { return id_; }
    LockRoster& roster() { return roster_; }
    ExclusiveLock& lock_dir() { return lock_; }
    // "<Lock(id=('host', 1, 0))>"
    std::string repr() const;

private:
    void wait_for_readers_finishing(std::optional<std::string_view> remove, double sleep);

    std::string path_;
    bool is_exclusive_;
    std::optional<double> sleep_, timeout_;
    ProcessId id_;
    LockRoster roster_;
    ExclusiveLock lock_;
};

// ---------------------------------------------------------------- scoped use

// Acquires on construction and releases when the scope ends. release() ends
// it early and reports its failure; the destructor can only log one.
template <class L>
class Held {
public:
    explicit Held(L& lock) : lock_(lock) { lock_.acquire(); }
    ~Held() {
        if (!released_) quiet_release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void release() {
        released_ = true;
        lock_.release();
    }

private:
    void quiet_release() noexcept;
    L& lock_;
    bool released_ = false;
};

// Logs a failed release at the end of a scope.
void log_release_failure(std::string_view what, std::string_view error) noexcept;

template <class L>
void Held<L>::quiet_release() noexcept {
    released_ = true;
    try {
        lock_.release();
    } catch (const std::exception& e) {
        log_release_failure(lock_.repr(), e.what());
    }
}

}  // namespace vesk::fslocking
