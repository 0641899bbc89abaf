// The repository lock kept in the store itself, so that it works on every
// back end: shared (any number of readers) or exclusive (one holder, no
// shared holders). Each holder writes one small JSON object under "locks/"
// and sees the others by listing that namespace.
//
// The store has no atomic test-and-set, so acquisition creates its own object
// first, waits a moment, looks whether it is alone enough, and withdraws and
// backs off at random when it is not. Lock objects that are too old, or whose
// owner is known to be dead, are removed by whoever meets them. A holder
// refreshes its object from time to time (refresh()); a holder whose object
// was removed learns it at its next refresh, which fails with LockTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/helpers/errors.h"
#include "vesk/platform/base.h"
#include "veskstore/store.h"

namespace vesk::storelocking {

// The lock errors; the argument is the store's text form.
VESK_ERROR_CLASS(LockError, Error, "Failed to acquire the lock {}.", 70, false);
VESK_ERROR_CLASS(LockErrorT, ErrorWithTraceback, "Failed to acquire the lock {}.", 71, true);
VESK_ERROR_CLASS(LockFailed, LockErrorT, "Failed to create/acquire the lock {} ({}).", 72, true);
VESK_ERROR_CLASS(LockTimeout, LockError, "Failed to create/acquire the lock {} (timeout).", 73, false);
VESK_ERROR_CLASS(NotLocked, LockErrorT, "Failed to release the lock {} (was not locked).", 74, true);
VESK_ERROR_CLASS(NotMyLock, LockErrorT, "Failed to release the lock {} (was/is locked, but not by me).", 75, true);

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The owner of a lock: (host id, process id, thread id 0).
using OwnerId = vesk::platform::ProcessId;
// ('host', 123, 0)
std::string owner_repr(const OwnerId& id);

// One lock object as read back from the store.
struct LockInfo {
    bool exclusive = false;
    std::string hostid;
    int64_t processid = 0;
    int64_t threadid = 0;
    std::string time;  // as stored
    std::string key;   // 16 hex digits: the XXH64 of the stored JSON
    TimePoint dt;      // `time` parsed
    OwnerId owner() const { return OwnerId{hostid, processid, threadid}; }
    std::string repr() const;
};

// The JSON text of a lock object and its key.
std::string lock_json(bool exclusive, const OwnerId& owner, const std::string& time);
std::string lock_key(std::string_view json);
// "2025-03-01T12:34:56.789+00:00": UTC with milliseconds.
std::string format_lock_time(TimePoint t);
// ISO 8601 date and time with optional fraction and offset (none: UTC);
// nothing for anything else.
std::optional<TimePoint> parse_lock_time(std::string_view text);

// The lock's delays; tests make them short. The lock reads the time and
// sleeps through vesk::clock().
struct LockTiming {
    double race_recheck = 0.01;        // between creating our object and looking again
    double other_locks_go_away = 0.1;  // poll while an exclusive holder waits for shared ones
    double retry_min = 1.0;            // random back-off after a failed attempt
    double retry_max = 5.0;
    std::function<double(double, double)> uniform;  // default a seeded generator
    // Whether the owner may still be running; default the platform's test
    // (false only for a dead process of this host).
    std::function<bool(const OwnerId&)> owner_alive;
};

class Lock {
public:
    // `timeout` bounds acquire(); objects older than `stale` seconds are
    // removed; the holder replaces its object after stale // 2 seconds.
    explicit Lock(store::Store& store, bool exclusive = false, double timeout = 1.0, double stale = 1800,
                  std::optional<OwnerId> id = std::nullopt, LockTiming timing = {});

    // Takes the lock or fails with LockTimeout, leaving no object of ours.
    // One attempt is always made, even with a timeout of 0.
    Lock& acquire();
    // Deletes our lock object; NotLocked when there is none, unless
    // ignore_not_found.
    void release(bool ignore_not_found = false);
    // Cheap unless the refresh interval has passed; then replaces our object
    // by a new one (the new one exists before the old one goes). LockTimeout
    // when our object has disappeared.
    void refresh();
    // Deletes every lock object, ours or not (also ones that cannot be read).
    void break_lock();
    // Moves our lock to a new owner identity (after detaching into the
    // background changed the process id).
    void migrate_lock(const OwnerId& old_id, const OwnerId& new_id);
    // Whether exactly one exclusive lock of ours exists.
    bool got_exclusive_lock();

    // The valid, non-stale lock objects (stale ones are deleted on the way).
    std::vector<LockInfo> get_locks(bool only_exclusive = false, bool only_mine = false);

    bool is_exclusive() const { return is_exclusive_; }
    const OwnerId& id() const { return id_; }
    double refresh_interval() const { return refresh_interval_; }
    // "<Lock: ('host', 123, 0)>"
    std::string repr() const;

private:
    std::vector<LockInfo> read_locks(bool only_exclusive, bool only_mine, std::vector<std::string>* all_keys);
    std::string create_lock(bool exclusive, bool update_last_refresh);
    void delete_lock(const std::string& key, bool ignore_not_found, bool update_last_refresh);
    double monotonic() const;
    TimePoint utc_now() const;
    void sleep(double seconds) const;
    double uniform(double lo, double hi);
    bool owner_alive(const OwnerId& owner) const;

    store::Store& store_;
    bool is_exclusive_;
    double timeout_;
    double stale_;
    double refresh_interval_;
    OwnerId id_;
    LockTiming timing_;
    std::optional<TimePoint> last_refresh_dt_;
    uint64_t rng_state_;
    std::set<std::string> warned_;  // invalid objects already reported
};

// Scoped use: acquires on construction; release() on the success path may
// fail with NotLocked. Leaving the scope without release() releases quietly,
// tolerating a lock that has gone (the error path).
class LockGuard {
public:
    explicit LockGuard(Lock& lock) : lock_(lock) { lock_.acquire(); }
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    void release();

private:
    Lock& lock_;
    bool released_ = false;
};

}  // namespace vesk::storelocking
