/*
 * Implements shared and exclusive locks as small JSON objects under locks/ in a store, each named
 * by a hash of its own content. Listings go through read_locks(), which parses the objects,
 * deletes those that are too old or whose owner is dead, and filters the rest; acquiring,
 * refreshing, releasing and migrating build on it. Taking a lock is optimistic: write our object,
 * wait, list again, and withdraw if a conflict shows. last_refresh_dt_ links the calls: creating a
 * lock sets it, and while it is empty refresh() does nothing. A holder must call refresh() often
 * enough that its lock does not reach the stale age.
 */
#include "vesk/storelocking.h"

#include <unistd.h>
#include <xxhash.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/platform/posix.h"

namespace vesk::storelocking {

static auto storelocking_logger = vesk::create_logger("vesk.storelocking");

namespace {

// Lock objects are a few hundred bytes; anything much larger is not one of
// ours and is not read whole.
constexpr uint64_t MAX_LOCK_OBJECT_SIZE = 64 * 1024;

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Whole numbers print without a fraction, so 1800.0 becomes "1800", while 0.5 goes to float_repr.
// The 1e15 bound keeps the cast to int64 in range and sends infinity to float_repr too.
std::string seconds_text(double s) {
    if (std::floor(s) == s && std::fabs(s) < 1e15) return std::to_string(static_cast<int64_t>(s));
    return float_repr(s);
}

// Fills with zeros on the left, so pad(7, 3) gives "007"; a number already wider than the width is
// not cut.
std::string pad(int64_t v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
    return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the end of its year. 1970-01-01 therefore starts as y = 1969.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The adjustment by 399 makes the division round down for
    // negative years, which keeps yoe within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1. For January 1 this is (153 * 10 + 2) / 5 + 0 = 306.
    // For months after February the -3 wraps in unsigned arithmetic, and the sum wraps back to the
    // right value.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves day 0 to 1970-01-01: era 4 gives 584388 and doe is 135080, together
    // 719468, so the result for that date is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Surrogate escapes (\udc80..\udcff) stand for bytes that are not UTF-8; the
// JSON parser refuses lone surrogates, so they travel through it as private
// use code points U+F780..U+F7FF and are turned back into bytes afterwards.
std::string shield_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            // The bound asks for all four hex digits to be present; a cut-off escape falls through
            // and is copied for the JSON parser to judge.
            if (text[i + 1] == 'u' && i + 5 < text.size()) {
                std::string hex(text.substr(i + 2, 4));
                for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (hex.starts_with("dc") && std::string_view("89abcdef").find(hex[2]) != std::string_view::npos &&
                    std::isxdigit(static_cast<unsigned char>(hex[3]))) {
                    out += "\\uf7";
                    out += hex.substr(2);
                    // Together with the loop's own step this passes the six characters of the
                    // escape.
                    i += 5;
                    continue;
                }
            }
            // Any other escape (an escaped backslash included) stays as it is.
            out.append(text.substr(i, 2));
            // Both characters of the pair are consumed at once. Otherwise the second backslash of
            // an escaped backslash followed by "udc80" would look like the start of a surrogate
            // escape.
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The reverse of shield_surrogates(), applied to strings after parsing, when the escapes have
// become three-byte UTF-8 sequences. The result may hold bytes that are not valid UTF-8.
std::string unshield_surrogates(const std::string& text) {
    // U+F780..U+F7BF are EF 9E 80..BF, U+F7C0..U+F7FF are EF 9F 80..BF.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        if (b(i) == 0xEF && i + 2 < text.size() && (b(i + 1) == 0x9E || b(i + 1) == 0x9F) && (b(i + 2) & 0xC0) == 0x80) {
            // Rebuilds the code point from the low bits of the second and third byte. EF 9E 80
            // gives 0xF000 | 0x780 | 0 = 0xF780, and subtracting 0xF700 leaves the byte 0x80.
            unsigned cp = 0xF000 | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
            out += static_cast<char>(cp - 0xF700);
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// A lock object from its stored bytes, or the reason why it is not one.
std::optional<LockInfo> parse_lock(std::string_view value, std::string* why) {
    Json j;
    try {
        // Shielding must come before parsing, because the parser would refuse the whole object
        // over one lone surrogate in the host name.
        j = parse_json(shield_surrogates(value));
    } catch (const ValueError&) {
        *why = "not valid JSON";
        return std::nullopt;
    }
    if (!j.is_object()) {
        *why = "not a JSON object";
        return std::nullopt;
    }
    const Json *ex = j.find("exclusive"), *host = j.find("hostid"), *pid = j.find("processid"),
               *tid = j.find("threadid"), *time = j.find("time");
    auto is_integer = [](const Json* v) { return v->as_int() || v->as_uint(); };
    // Presence and type are tested together here, so the dereferences further down need no checks
    // of their own. Members beyond these five are ignored.
    if (!ex || !ex->as_bool() || !host || !host->as_string() || !pid || !is_integer(pid) || !tid ||
        !is_integer(tid) || !time || !time->as_string()) {
        *why = "members missing or of the wrong type";
        return std::nullopt;
    }
    // Integers that do not fit int64 are the unsigned ones.
    if (pid->as_uint() || tid->as_uint()) {
        *why = "process or thread id out of range";
        return std::nullopt;
    }
    LockInfo lock;
    lock.exclusive = *ex->as_bool();
    lock.hostid = unshield_surrogates(*host->as_string());
    lock.processid = *pid->as_int();
    lock.threadid = *tid->as_int();
    lock.time = unshield_surrogates(*time->as_string());
    // The time is kept twice: as the stored text for messages, and as dt for age comparisons. The
    // key is not part of the object, so read_locks() fills it in from the item name.
    auto dt = parse_lock_time(lock.time);
    if (!dt) {
        *why = "invalid time " + repr_text(lock.time);
        return std::nullopt;
    }
    lock.dt = *dt;
    return lock;
}

// One step of the SplitMix64 generator. It advances the state in place, so successive calls on the
// same state give different values.
uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Rounds to the nearest microsecond instead of truncating, so a fraction that a double holds
// slightly too low does not lose a microsecond.
std::chrono::microseconds seconds_us(double s) {
    return std::chrono::microseconds(static_cast<int64_t>(std::llround(s * 1e6)));
}

}  // namespace

// ---------------------------------------------------------------- identity

std::string owner_repr(const OwnerId& id) {
    return "(" + repr_text(id.host) + ", " + std::to_string(id.pid) + ", " + std::to_string(id.thread) + ")";
}

// For log messages, in the form of a Python dict. The key is included although it is not stored in
// the object itself.
std::string LockInfo::repr() const {
    return "{'exclusive': " + std::string(py_bool(exclusive)) + ", 'hostid': " + repr_text(hostid) +
           ", 'processid': " + std::to_string(processid) + ", 'threadid': " + std::to_string(threadid) +
           ", 'time': " + repr_text(time) + ", 'key': " + repr_text(key) + "}";
}

// ---------------------------------------------------------------- format

std::string lock_json(bool exclusive, const OwnerId& owner, const std::string& time) {
    Json j = Json::obj({{"exclusive", Json(exclusive)},
                        {"hostid", Json(owner.host)},
                        {"processid", Json(static_cast<long long>(owner.pid))},
                        {"threadid", Json(static_cast<long long>(owner.thread))},
                        {"time", Json(time)}});
    return j.dump();
}

// Names a lock object by the XXH64 (seed 0) of its JSON text, as 16 lowercase hex digits. Digits
// are filled in from the right, so small hashes keep their leading zeros. Equal JSON gives an
// equal key, which is why refresh() compares the keys before it deletes the old object.
std::string lock_key(std::string_view json) {
    static const char* hex = "0123456789abcdef";
    uint64_t h = XXH64(json.data(), json.size(), 0);
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) s[static_cast<size_t>(i)] = hex[h & 15];
    return s;
}

std::string format_lock_time(TimePoint t) {
    int64_t us = t.time_since_epoch().count();
    // Rounds towards the past so that the millisecond part cannot be negative. For us = -1 this
    // gives secs = -1 and then ms = 999, that is 23:59:59.999 on the last day of 1969.
    int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    int64_t ms = (us - secs * 1000000) / 1000;
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    return pad(tm.tm_year + 1900, 4) + "-" + pad(tm.tm_mon + 1, 2) + "-" + pad(tm.tm_mday, 2) + "T" +
           pad(tm.tm_hour, 2) + ":" + pad(tm.tm_min, 2) + ":" + pad(tm.tm_sec, 2) + "." + pad(ms, 3) + "+00:00";
}

// Accepts a date and time separated by T or a space, with optional seconds, fraction and zone, and
// returns nothing unless the whole text matches and names a real date. Text without a zone is
// taken as UTC. Fields are read first and range-checked at the end.
std::optional<TimePoint> parse_lock_time(std::string_view s) {
    size_t pos = 0;
    // Reads exactly n decimal digits at pos. The position moves only on success, and signs or
    // spaces are refused, which a library number parser might let through.
    auto digits = [&](size_t n, int64_t& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        pos += n;
        return true;
    };
    auto lit = [&](char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    int64_t y, mo, d, h, mi, sec = 0, frac_us = 0;
    if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return std::nullopt;
    if (!(lit('T') || lit(' '))) return std::nullopt;
    if (!digits(2, h) || !lit(':') || !digits(2, mi)) return std::nullopt;
    if (lit(':')) {
        if (!digits(2, sec)) return std::nullopt;
        if (lit('.')) {
            size_t start = pos;
            int64_t scale = 100000;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                // The first digit counts 100000 microseconds, so ".123" adds up to 123000. After
                // six digits scale is 0 and further digits are read but dropped.
                if (scale > 0) frac_us += (s[pos] - '0') * scale;
                scale /= 10;
                ++pos;
            }
            if (pos == start) return std::nullopt;
        }
    }
    int64_t offset_s = 0;
    if (pos < s.size()) {
        // The test itself consumes the Z; the offset stays 0, so there is nothing to do in the
        // branch.
        if (lit('Z')) {
        } else if (s[pos] == '+' || s[pos] == '-') {
            int sign = s[pos] == '-' ? -1 : 1;
            ++pos;
            int64_t oh, om = 0;
            if (!digits(2, oh)) return std::nullopt;
            // The zone may be written +02:00, +0200 or +02; in the last form the minutes stay 0.
            if (lit(':')) {
                if (!digits(2, om)) return std::nullopt;
            } else if (pos < s.size() && !digits(2, om)) {
                return std::nullopt;
            }
            if (oh > 23 || om > 59) return std::nullopt;
            offset_s = sign * (oh * 3600 + om * 60);
        } else {
            return std::nullopt;
        }
    }
    // Anything left over after the zone makes the text invalid.
    if (pos != s.size()) return std::nullopt;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before the next line uses it as an index into mdays.
    if (y < 1 || mo < 1 || mo > 12 || d < 1) return std::nullopt;
    int dim = mdays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
    // A second of 60 is refused, so leap seconds are not representable here.
    if (d > dim || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The offset is subtracted to get UTC: 12:00 with +02:00 is 10:00 UTC, since offset_s is 7200.
    int64_t total = days * 86400 + h * 3600 + mi * 60 + sec - offset_s;
    return TimePoint(std::chrono::microseconds(total * 1000000 + frac_us));
}

// ---------------------------------------------------------------- Lock

Lock::Lock(store::Store& store, bool exclusive, double timeout, double stale, std::optional<OwnerId> id,
           LockTiming timing)
    : store_(store),
      is_exclusive_(exclusive),
      timeout_(timeout),
      stale_(stale),
      refresh_interval_(std::floor(stale / 2)),
      id_(id ? std::move(*id) : platform::get_process_id()),
      timing_(std::move(timing)) {
    // Each object seeds its generator with a random value, so that clients competing for the same
    // store do not retry in step. The refresh interval set above is half the stale time in whole
    // seconds: 1801 gives 900, which leaves time for a late refresh before the lock expires.
    rng_state_ = random_u64();
    storelocking_logger.debug("LOCK-INIT: initializing. store: %s, stale: %ss, refresh: %ss.", store_.repr(), seconds_text(stale_),
                 seconds_text(refresh_interval_));
}

std::string Lock::repr() const { return "<Lock: " + owner_repr(id_) + ">"; }

double Lock::monotonic() const { return current_clock().monotonic(); }

TimePoint Lock::utc_now() const { return TimePoint(std::chrono::microseconds(current_clock().wall_us())); }

// Waiting for a lock can take as long as --lock-wait says: a Ctrl-C or
// SIGTERM must end the wait (acquire() removes a lock object of ours on the
// way out), not only the command after it. The signal may have gone to
// another thread and left our sleep alone, so the flags are looked at every
// tenth of a second of the pause.
void Lock::sleep(double seconds) const {
    constexpr double slice = 0.1;
    // Looked at before the loop too, so that even a pause of zero seconds notices a pending
    // signal.
    check_signals();
    while (seconds > 0) {
        double part = std::min(seconds, slice);
        current_clock().sleep(part, check_signals);
        check_signals();
        seconds -= part;
    }
}

// A uniform function given in timing_ replaces the built-in generator. Otherwise the top 53 bits
// of a random value, divided by 2^53, give a number from 0 up to but excluding 1, which is scaled
// to the range.
double Lock::uniform(double lo, double hi) {
    if (timing_.uniform) return timing_.uniform(lo, hi);
    double u = static_cast<double>(splitmix64(rng_state_) >> 11) / 9007199254740992.0;
    return lo + (hi - lo) * u;
}

bool Lock::owner_alive(const OwnerId& owner) const {
    if (timing_.owner_alive) return timing_.owner_alive(owner);
    return platform::process_alive(owner.host, owner.pid, owner.thread);
}

std::vector<LockInfo> Lock::get_locks(bool only_exclusive, bool only_mine) {
    return read_locks(only_exclusive, only_mine, nullptr);
}

// Lists the valid locks and cleans up on the way: stale objects are deleted whatever the filters
// say, so a caller asking only for exclusive locks also removes dead shared ones. If all_keys is
// given, it receives the name of each listed object, including those skipped or deleted below.
std::vector<LockInfo> Lock::read_locks(bool only_exclusive, bool only_mine, std::vector<std::string>* all_keys) {
    std::vector<LockInfo> result;
    std::vector<store::ItemInfo> items;
    try {
        auto seq = store_.list("locks");
        // The listing is collected completely before the loop, which may delete objects from the
        // same directory.
        items = store::collect(*seq);
    } catch (const store::ObjectNotFound&) {
        // No locks directory means that there are no locks.
        return result;
    }
    // A single time for the whole pass, so that all objects are judged by the same clock reading.
    const TimePoint now = utc_now();
    for (const auto& item : items) {
        // Recorded before loading, since break_lock() must also reach objects that cannot be
        // parsed.
        if (all_keys) all_keys->push_back(item.name);
        std::string value;
        std::string why;
        std::optional<LockInfo> lock;
        try {
            // Asks for one byte more than the limit: getting it shows that the object is too
            // large, while an object of exactly 65536 bytes still passes.
            value = store_.load("locks/" + item.name, MAX_LOCK_OBJECT_SIZE + 1);
            if (value.size() > MAX_LOCK_OBJECT_SIZE)
                why = "too large";
            else
                lock = parse_lock(value, &why);
        } catch (const store::ObjectNotFound&) {
            continue;  // deleted meanwhile
        } catch (const std::invalid_argument& e) {
            why = e.what();
        }
        if (!lock) {
            // insert() reports whether the name is new, so each bad object is warned about once
            // per Lock and not at every poll. It is left in the store and does not count as a
            // lock.
            if (warned_.insert(item.name).second)
                storelocking_logger.warning("Ignoring lock object locks/%s that is not a valid lock: %s.", item.name, why);
            continue;
        }
        lock->key = item.name;
        bool stale = false;
        // An age of exactly stale_ is still valid. A time in the future never counts as too old
        // here, so such a lock goes only when its owner is found dead.
        if (now > lock->dt + seconds_us(stale_)) {
            storelocking_logger.debug("LOCK-STALE: lock is too old, it was not refreshed. lock: %s.", lock->repr());
            stale = true;
        } else if (!owner_alive(lock->owner())) {
            storelocking_logger.debug("LOCK-STALE: we KNOW that the lock-owning process is dead. lock: %s.", lock->repr());
            stale = true;
        }
        if (stale) {
            // Another client may have removed the same stale object first, hence not found is
            // ignored. If the lock was our own, the refresh time is cleared with it.
            delete_lock(lock->key, true, lock->owner() == id_);
            continue;
        }
        if (only_exclusive && !lock->exclusive) continue;
        if (only_mine && !(lock->owner() == id_)) continue;
        result.push_back(std::move(*lock));
    }
    return result;
}

// Stores a lock object for id_ as of now and returns its key. The refresh time is set after the
// store call, so a failed write does not leave us believing in a fresh lock.
std::string Lock::create_lock(bool exclusive, bool update_last_refresh) {
    // The stored time has milliseconds; the refresh time is the stored one.
    TimePoint now = std::chrono::time_point_cast<std::chrono::milliseconds>(utc_now());
    std::string time = format_lock_time(now);
    std::string json = lock_json(exclusive, id_, time);
    std::string key = lock_key(json);
    storelocking_logger.debug("LOCK-CREATE: creating lock in store. key: %s, lock: %s.", key, json);
    store_.store("locks/" + key, json);
    if (update_last_refresh) last_refresh_dt_ = now;
    return key;
}

// Here update_last_refresh means forgetting the refresh time. That happens before the deletion, so
// the time is cleared even when the store call throws.
void Lock::delete_lock(const std::string& key, bool ignore_not_found, bool update_last_refresh) {
    storelocking_logger.debug("LOCK-DELETE: deleting lock from store. key: %s.", key);
    if (update_last_refresh) last_refresh_dt_.reset();
    try {
        store_.delete_("locks/" + key);
    } catch (const store::ObjectNotFound&) {
        if (!ignore_not_found) throw;
    }
}

// Returns with our lock object in the store, or throws LockTimeout after removing it. A shared
// lock needs no exclusive lock beside it; an exclusive one must be the only lock left. The timeout
// is measured on the monotonic clock, so changes of the wall clock do not affect it.
Lock& Lock::acquire() {
    storelocking_logger.debug("LOCK-ACQUIRE: trying to acquire a lock. exclusive: %s.", py_bool(is_exclusive_));
    const double start = monotonic();
    auto elapsed = [&] { return monotonic() - start; };
    // One attempt is made even when the timeout is 0, so that a lock nobody
    // else holds can always be taken.
    do {
        if (get_locks(true).empty()) {
            std::string key = create_lock(is_exclusive_, true);
            try {
                // Another client may have passed the same check before our object was visible.
                // Both write first and look again after this pause, so at least one of them sees
                // the other.
                sleep(timing_.race_recheck);
                auto exclusive_locks = get_locks(true);
                if (!is_exclusive_) {
                    if (exclusive_locks.empty()) {
                        storelocking_logger.debug("LOCK-ACQUIRE: success! no exclusive locks detected.");
                        return *this;
                    }
                    storelocking_logger.debug("LOCK-ACQUIRE: exclusive locks detected, deleting our shared lock.");
                    delete_lock(key, true, true);
                } else if (exclusive_locks.size() == 1 && exclusive_locks[0].owner() == id_) {
                    storelocking_logger.debug("LOCK-ACQUIRE: we are the only exclusive lock!");
                    // Shared locks taken earlier may still be in use, so wait for them to go. Our
                    // exclusive object stays in the store meanwhile and keeps new shared locks
                    // from being granted, so the number of holders can only shrink.
                    while (true) {
                        auto locks = get_locks();
                        if (locks.size() == 1 && locks[0].owner() == id_) {
                            storelocking_logger.debug("LOCK-ACQUIRE: success! no non-exclusive locks are left!");
                            return *this;
                        }
                        if (elapsed() >= timeout_) break;
                        sleep(timing_.other_locks_go_away);
                    }
                    storelocking_logger.debug("LOCK-ACQUIRE: timeout while waiting for non-exclusive locks to go away.");
                    delete_lock(key, true, true);
                    // Leaves the outer loop, since the time is used up, and ends in the
                    // LockTimeout below.
                    break;
                } else {
                    storelocking_logger.debug("LOCK-ACQUIRE: someone else also created an exclusive lock, deleting ours.");
                    // Each contender that sees the other withdraws; the random pause below makes
                    // it likely that one of them comes back first and wins.
                    delete_lock(key, true, true);
                }
            } catch (...) {
                // Whatever failed, leave no object of ours behind to block others.
                // The failure that got here is the one reported; a lock left behind expires by itself.
                quietly([&] { delete_lock(key, true, true); });
                throw;
            }
        }
        // Back off; sleeping past the deadline would only delay the failure.
        double remaining = timeout_ - elapsed();
        if (remaining <= 0) break;
        sleep(std::min(uniform(timing_.retry_min, timing_.retry_max), remaining));
    } while (elapsed() < timeout_);
    storelocking_logger.debug("LOCK-ACQUIRE: timeout while trying to acquire a lock.");
    throw LockTimeout(store_.repr());
}

// Finds our locks by owner id and not by a remembered key, because refresh() replaces the object
// under a new key. A lock that has meanwhile expired or been broken is not found, which is
// NotLocked unless the caller accepts that.
void Lock::release(bool ignore_not_found) {
    last_refresh_dt_.reset();
    auto locks = get_locks(false, true);
    if (locks.empty()) {
        if (ignore_not_found) {
            storelocking_logger.debug("LOCK-RELEASE: trying to release the lock, but none was found.");
            return;
        }
        throw NotLocked(store_.repr());
    }
    // Normally exactly one; should a failed refresh have left a second one,
    // it goes too rather than blocking others until it is stale.
    for (const auto& lock : locks) {
        storelocking_logger.debug("LOCK-RELEASE: releasing lock: %s.", lock.repr());
        delete_lock(lock.key, true, false);
    }
}

void Lock::refresh() {
    // Two cheap exits come before any store access: no lock held, or the last refresh is recent.
    // This lets callers invoke refresh() often.
    if (!last_refresh_dt_) return;
    const TimePoint now = utc_now();
    if (!(now > *last_refresh_dt_ + seconds_us(refresh_interval_))) return;
    auto locks = get_locks(false, true);
    // Our object is gone, because someone broke it or because the listing just deleted it as too
    // old. Others may already hold the lock, so creating a new one here would hide a conflict.
    if (locks.empty()) {
        storelocking_logger.debug("LOCK-REFRESH: our lock was killed, there is no safe way to continue.");
        throw LockTimeout(store_.repr());
    }
    const LockInfo& old_lock = locks.front();
    if (now > old_lock.dt + seconds_us(refresh_interval_)) {
        storelocking_logger.debug("LOCK-REFRESH: lock needs a refresh. lock: %s.", old_lock.repr());
        // The new object is written before the old one is deleted, so there is no moment without a
        // lock of ours. It keeps the kind of the stored lock.
        std::string new_key = create_lock(old_lock.exclusive, true);
        // The stored time has millisecond precision. With a stale time of 1 second the interval is
        // 0, and a refresh within the same millisecond gives the same key; deleting it would
        // remove the lock just written.
        if (new_key != old_lock.key) delete_lock(old_lock.key, true, false);
    }
}

void Lock::break_lock() {
    storelocking_logger.debug("LOCK-BREAK: break_lock() was called - deleting ALL locks!");
    std::vector<std::string> keys;
    // Called for the keys alone. Some may already be deleted as stale during this pass, which the
    // deletion below tolerates.
    read_locks(false, false, &keys);
    for (const auto& key : keys) delete_lock(key, true, false);
    last_refresh_dt_.reset();
}

// Hands the lock to another owner id, for example when another process continues the work. Exactly
// one lock must exist under the old id, which has to be the current one.
void Lock::migrate_lock(const OwnerId& old_id, const OwnerId& new_id) {
    storelocking_logger.debug("LOCK-MIGRATE: %s -> %s.", owner_repr(old_id), owner_repr(new_id));
    if (!(old_id == id_)) throw ProgrammingError("migrate_lock: " + owner_repr(old_id) + " is not our id " + owner_repr(id_));
    auto locks = get_locks(false, true);
    if (locks.size() != 1)
        throw ProgrammingError("migrate_lock: expected exactly one lock of ours, found " + std::to_string(locks.size()));
    // create_lock() writes id_ into the object, so the id changes first. The lookup above had to
    // run before this, while id_ still matched the stored owner. As in refresh(), the new object
    // precedes the deletion of the old.
    id_ = new_id;
    create_lock(locks.front().exclusive, true);
    delete_lock(locks.front().key, true, false);
}

// Asks the store instead of trusting local state, so it turns false once the lock has been broken
// or has expired. Like any listing, it also deletes stale locks.
bool Lock::got_exclusive_lock() { return get_locks(true, true).size() == 1; }

LockGuard::~LockGuard() {
    if (released_) return;
    // A destructor: a lock that cannot be released now expires by itself.
    quietly([&] { lock_.release(true); });
}

void LockGuard::release() {
    // Set before the call, so that if releasing throws, the destructor does not try a second time
    // and the caller sees the error.
    released_ = true;
    lock_.release();
}

}  // namespace vesk::storelocking
