/*
 * Checks the store-based lock: the exact bytes, key and time format of a lock object, and how Lock
 * objects with different owners wait for, expel and refresh each other. A Lock works on a Store
 * passed in by reference, and the fixture gives each test an empty one in a temporary directory.
 * Tests compare what a Lock reports with the objects really present under "locks", read back
 * through lock_keys. Tests about age install a fake clock, so 1800 seconds pass at once, while the
 * last three tests run child processes on the same directory in real time and keep in step with
 * them through single-letter messages.
 */
#include "vesk/storelocking.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "vesk/helpers/clock.h"
#include "support/child.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/platform/base.h"
#include "veskstore/store.h"

using namespace vesk::storelocking;
using vesk::FakeClock;
using vesk::testsupport::Child;
using vesk::testsupport::receive;
using vesk::testsupport::send;
using vesk::ScopedClock;
using vesk::store::Levels;
using vesk::store::Store;
namespace fs = std::filesystem;

namespace {

// The child processes open their own Store with this same table, so that they and the fixture
// agree on where an object lies.
const Levels LEVELS = {{"locks/", {0}}, {"data/", {2}}};

// Goes through milliseconds to microseconds: 1740832496 s and 789 ms become 1740832496789000 us.
TimePoint time_at(int64_t seconds, int64_t ms = 0) {
    return TimePoint(std::chrono::microseconds((seconds * 1000 + ms) * 1000));
}

// 2025-03-01T12:34:56.789+00:00
const TimePoint LOCK_T0 = time_at(1740832496, 789);

// Short delays, so that contention resolves in a fraction of a second.
LockTiming quick() {
    LockTiming t;
    // The timeouts that are meant to expire are 0.1 to 0.3 s, so every delay here has to stay well
    // below them for a retry to take place at all.
    t.race_recheck = 0.01;
    t.other_locks_go_away = 0.02;
    t.retry_min = 0.02;
    t.retry_max = 0.05;
    return t;
}

// A clock that only moves when told (or when the lock sleeps), in use while
// the object lives.
struct FakeTime {
    FakeClock clock{LOCK_T0.time_since_epoch().count()};
    // Declared after clock because it refers to it. Members are destroyed in reverse order, so the
    // fake clock is out of use before it goes away.
    ScopedClock use{clock};
    void advance(double s) { clock.advance(s); }
};

// An owner on a host that is not this one. Its made-up pid is not checked against the processes
// running here, so only age can make its locks stale.
OwnerId other(int64_t pid) { return OwnerId{"otherhost@1", pid, 0}; }

// The members depend on their order: dir_ is read from tmp_, and the directory outlives store_,
// which TearDown closes first.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::setup_logging();
        store_ = open_store();
    }
    void TearDown() override { store_.reset(); }
    std::unique_ptr<Store> open_store() {
        auto s = std::make_unique<Store>("file://" + dir_, LEVELS);
        s->open();
        return s;
    }
    // Reads the store directly, without a Lock, so looking never removes a stale object. A store
    // that has no "locks" yet counts as having none. The order is the store's own, which is why
    // tests compare whole lists only when they hold a single key.
    std::vector<std::string> lock_keys() {
        std::vector<std::string> keys;
        try {
            auto seq = store_->list("locks");
            while (auto i = seq->next()) keys.push_back(i->name);
        } catch (const vesk::store::ObjectNotFound&) {
        }
        return keys;
    }
    // Plants a lock object without going through acquire, so a test can choose its owner and age
    // freely. The key is still the hash of the text, as for a real lock.
    void put_lock(bool exclusive, const OwnerId& owner, TimePoint t) {
        std::string json = lock_json(exclusive, owner, format_lock_time(t));
        store_->store("locks/" + lock_key(json), json);
    }
    vesk::testsupport::TempDir tmp_{"lock"};
    std::string dir_ = tmp_.path();
    std::unique_ptr<Store> store_;
};

}  // namespace

TEST(LockFormat, ObjectTextKeyAndTime) {
    EXPECT_EQ(format_lock_time(LOCK_T0), "2025-03-01T12:34:56.789+00:00");
    EXPECT_EQ(format_lock_time(time_at(0)), "1970-01-01T00:00:00.000+00:00");
    // Key order, the spaces after colons and commas, and the three digits of milliseconds all
    // matter, because the object's key is a hash of this text.
    std::string json = lock_json(true, OwnerId{"h@1", 42, 0}, format_lock_time(LOCK_T0));
    EXPECT_EQ(json,
              R"({"exclusive": true, "hostid": "h@1", "processid": 42, "threadid": 0, "time": "2025-03-01T12:34:56.789+00:00"})");
    // XXH64 (seed 0) of exactly these bytes.
    EXPECT_EQ(lock_key(json), "8c0657cf4407ba94");
    // Only the exclusive flag differs from the text above, and that alone gives another key.
    EXPECT_EQ(lock_key(lock_json(false, OwnerId{"h@1", 42, 0}, format_lock_time(LOCK_T0))), "932ab28c26635990");
    EXPECT_EQ(lock_json(false, OwnerId{"h\xc3\xb6st", 1, 0}, "t"),
              R"({"exclusive": false, "hostid": "h\u00f6st", "processid": 1, "threadid": 0, "time": "t"})");
}

TEST(LockFormat, ParsingTimes) {
    struct Case {
        const char* text;
        // Empty where the text must be refused. A missing offset means UTC, 14:34 at +02:00 is
        // 12:34 UTC, the fraction .78912 is 789120 us and so 120 us past LOCK_T0, and leaving out
        // the seconds gives 1740832496 - 56 = 1740832440. February 29 is accepted for 2024 but not
        // for 2025, and text after a valid time spoils it.
        std::optional<TimePoint> expected;
    } cases[] = {
        {"2025-03-01T12:34:56.789+00:00", LOCK_T0},
        {"2025-03-01T14:34:56.789+02:00", LOCK_T0},
        {"2025-03-01T12:34:56.789Z", LOCK_T0},
        {"2025-03-01T12:34:56.789", LOCK_T0},
        {"2025-03-01 12:34:56.789000+00:00", LOCK_T0},
        {"2025-03-01T12:34:56.78912+00:00", LOCK_T0 + std::chrono::microseconds(120)},
        {"2025-03-01T12:34+00:00", time_at(1740832440)},
        {"2024-02-29T00:00:00+00:00", time_at(1709164800)},
        {"2025-02-29T00:00:00+00:00", std::nullopt},
        {"2025-13-01T00:00:00+00:00", std::nullopt},
        {"2025-03-01T25:00:00+00:00", std::nullopt},
        {"2025-03-01", std::nullopt},
        {"yesterday", std::nullopt},
        {"2025-03-01T12:34:56.789+00:00 trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_lock_time(c.text), c.expected) << c.text;
}

TEST_F(LockTest, SharedLocksCoexistAndExclusiveTimesOut) {
    Lock a(*store_, false, 1.0, 1800, other(1), quick());
    Lock b(*store_, false, 1.0, 1800, other(2), quick());
    a.acquire();
    b.acquire();
    EXPECT_EQ(lock_keys().size(), 2u);
    // Two shared holders are in the way, so this attempt has to run out its 0.2 s and then take
    // back whatever it wrote.
    Lock x(*store_, true, 0.2, 1800, other(3), quick());
    EXPECT_TRUE(vesk::testsupport::throws<LockTimeout>(
        [&] { x.acquire(); },
        [&](const LockTimeout& e) {
            EXPECT_EQ(e.get_message(), "Failed to create/acquire the lock " + store_->repr() + " (timeout).");
            EXPECT_EQ(e.exit_code(), 73);
        }));
    EXPECT_EQ(lock_keys().size(), 2u);  // nothing of x is left
    a.release();
    b.release();
    EXPECT_TRUE(lock_keys().empty());
    // The same Lock object can be used again after a timeout, now that both shared locks are gone.
    x.acquire();
    EXPECT_TRUE(x.got_exclusive_lock());
    // An exclusive holder keeps shared ones out too.
    Lock c(*store_, false, 0.1, 1800, other(4), quick());
    EXPECT_THROW(c.acquire(), LockTimeout);
    x.release();
}

TEST_F(LockTest, ReleaseOfAMissingLock) {
    Lock a(*store_, false, 1.0, 1800, other(1), quick());
    EXPECT_TRUE(vesk::testsupport::throws<NotLocked>(
        [&] { a.release(); },
        [&](const NotLocked& e) {
            EXPECT_EQ(e.get_message(), "Failed to release the lock " + store_->repr() + " (was not locked).");
            EXPECT_EQ(e.exit_code(), 74);
        }));
    // With true, a lock that is not there is accepted quietly, for cleanup paths that cannot know
    // whether it is still held.
    EXPECT_NO_THROW(a.release(true));
    {
        // The guard acquires on construction and releases at the end of the block. It also shows
        // that the failed release left the Lock usable.
        LockGuard g(a);
        EXPECT_EQ(lock_keys().size(), 1u);
    }
    EXPECT_TRUE(lock_keys().empty());
}

TEST_F(LockTest, ZeroTimeoutStillTakesAFreeLock) {
    // A timeout of 0 still allows one full attempt. The second lock fails on its first conflict
    // and leaves no object behind, hence the single key at the end.
    Lock a(*store_, true, 0, 1800, other(1), quick());
    EXPECT_NO_THROW(a.acquire());
    Lock b(*store_, true, 0, 1800, other(2), quick());
    EXPECT_THROW(b.acquire(), LockTimeout);
    EXPECT_EQ(lock_keys().size(), 1u);
}

TEST_F(LockTest, StaleLocksAreRemoved) {
    // Freezes the time at LOCK_T0, so the ages below are exact: 1801 s is past the limit of 1800
    // and 1799 s is not.
    FakeTime t;
    // Too old: written 1801 s ago by a process on another host.
    put_lock(true, other(7), LOCK_T0 - std::chrono::seconds(1801));
    // Recent, but its process is known to be dead: a child that has exited.
    pid_t dead = fork();
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process.
    if (dead == 0) _exit(0);
    // Until it is reaped, an exited child still occupies its pid and would look alive.
    waitpid(dead, nullptr, 0);
    OwnerId me = vesk::platform::get_process_id();
    // Uses this machine's real host id, since a pid can only be judged dead on the host it belongs
    // to.
    put_lock(true, OwnerId{me.host, dead, 0}, LOCK_T0);
    // Recent and on another host: kept whatever its pid.
    put_lock(false, other(dead), LOCK_T0 - std::chrono::seconds(1799));
    ASSERT_EQ(lock_keys().size(), 3u);

    Lock reader(*store_, false, 1.0, 1800, std::nullopt, quick());
    // Reading the locks also deletes the stale ones from the store, as the key count below
    // confirms.
    auto locks = reader.get_locks();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].owner(), other(dead));
    EXPECT_EQ(lock_keys().size(), 1u);
    reader.acquire();  // the shared lock left does not stand in the way
    EXPECT_EQ(lock_keys().size(), 2u);
}

TEST_F(LockTest, InvalidLockObjectsAreSkippedWithAWarning) {
    // Four kinds of damage: broken syntax, missing fields, an object over the size limit, and a
    // time that cannot be parsed.
    store_->store("locks/0000000000000001", "{not json");
    store_->store("locks/0000000000000002", R"({"exclusive": true, "hostid": "h"})");
    store_->store("locks/0000000000000003", std::string(100000, '{'));
    store_->store("locks/0000000000000004", R"({"exclusive": true, "hostid": "h", "processid": 1, "threadid": 0, "time": "soon"})");
    auto capture = std::make_shared<vesk::CaptureHandler>();
    capture->set_formatter(std::make_shared<vesk::PlainFormatter>());
    auto& l = vesk::get_logger("vesk.storelocking");
    l.add_handler(capture);
    Lock a(*store_, true, 0.2, 1800, other(1), quick());
    // Two of the damaged objects say "exclusive": true, yet they do not block, because an object
    // that cannot be read as a lock counts for nothing.
    EXPECT_NO_THROW(a.acquire());
    l.remove_handlers();
    ASSERT_FALSE(capture->lines.empty());
    EXPECT_EQ(capture->lines[0], "Ignoring lock object locks/0000000000000001 that is not a valid lock: not valid JSON.");
    bool saw_large = false, saw_time = false;
    for (const auto& line : capture->lines) {
        saw_large |= line.find("0000000000000003 that is not a valid lock: too large") != std::string::npos;
        saw_time |= line.find("0000000000000004 that is not a valid lock: invalid time 'soon'") != std::string::npos;
    }
    EXPECT_TRUE(saw_large);
    EXPECT_TRUE(saw_time);
    a.break_lock();  // removes every object, the unreadable ones too
    EXPECT_TRUE(lock_keys().empty());
}

TEST_F(LockTest, RefreshReplacesTheObjectOnlyWhenDue) {
    FakeTime t;
    Lock holder(*store_, true, 1.0, 1800, other(1), quick());
    // Half of the stale time: 1800 / 2 = 900.
    EXPECT_EQ(holder.refresh_interval(), 900);
    holder.acquire();
    auto first = lock_keys();
    ASSERT_EQ(first.size(), 1u);

    // The counters show store traffic that a comparison of keys would miss.
    auto calls_before = store_->stats();
    t.advance(899);
    holder.refresh();  // not due: no store access at all
    auto calls_after = store_->stats();
    for (const char* op : {"list_calls", "load_calls", "store_calls", "delete_calls"})
        EXPECT_EQ(calls_after.at(op), calls_before.at(op)) << op;
    EXPECT_EQ(lock_keys(), first);

    // 899 + 2 = 901 s since acquire, now past the interval of 900.
    t.advance(2);
    holder.refresh();
    auto second = lock_keys();
    ASSERT_EQ(second.size(), 1u);
    // The new object carries a new time, so its text and therefore its key differ. The old one has
    // been deleted, or there would be two.
    EXPECT_NE(second, first);
    EXPECT_TRUE(holder.got_exclusive_lock());

    // 1801 s after the first object: a reader finds the refreshed one fresh.
    t.advance(900);
    Lock reader(*store_, false, 0.1, 1800, other(2), quick());
    ASSERT_EQ(reader.get_locks().size(), 1u);
    // The reader's waiting passes on the fake clock, which its own sleeps move forward.
    EXPECT_THROW(reader.acquire(), LockTimeout);
    holder.release();
}

TEST_F(LockTest, BrokenLockIsNoticedAtTheNextRefresh) {
    FakeTime t;
    Lock holder(*store_, false, 1.0, 1800, other(1), quick());
    holder.acquire();
    Lock breaker(*store_, false, 1.0, 1800, other(2), quick());
    breaker.break_lock();
    EXPECT_TRUE(lock_keys().empty());
    holder.refresh();  // not due yet: nothing is looked at
    t.advance(901);
    // Once due, refresh finds its own object gone and throws instead of quietly writing a new one,
    // so the holder learns that others may have taken the lock since.
    EXPECT_THROW(holder.refresh(), LockTimeout);
    EXPECT_THROW(holder.release(), NotLocked);
    EXPECT_NO_THROW(holder.release(true));
}

TEST_F(LockTest, MigrateToANewOwner) {
    FakeTime t;
    Lock lock(*store_, true, 1.0, 1800, other(1), quick());
    lock.acquire();
    auto before = lock_keys();
    t.advance(0.5);
    lock.migrate_lock(other(1), other(2));
    EXPECT_EQ(lock.id(), other(2));
    auto locks = lock.get_locks(true, true);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].processid, 2);
    // The owner is part of the hashed text, so a migration has to write a new object and delete
    // the old one.
    EXPECT_NE(lock_keys(), before);
    EXPECT_EQ(lock_keys().size(), 1u);
    // The first argument must be the present owner, which is other(2) by now.
    EXPECT_THROW(lock.migrate_lock(other(1), other(3)), std::logic_error);
}

TEST_F(LockTest, OwnHostIdThatIsNotUtf8) {
    // The bytes ff and fe never occur in valid UTF-8. They must come back from the JSON text
    // unchanged for the lock to recognize its own object.
    OwnerId odd{"host-\xff\xfe", 5, 0};
    Lock lock(*store_, true, 1.0, 1800, odd, quick());
    lock.acquire();
    EXPECT_TRUE(lock.got_exclusive_lock());
    auto locks = lock.get_locks();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].hostid, odd.host);
    lock.release();
    EXPECT_TRUE(lock_keys().empty());
}

TEST_F(LockTest, TwoProcessesContend) {
    const std::string url = "file://" + dir_;
    // A child process that takes a shared lock, reports, and holds it until told.
    auto shared_holder = [&](int up, int down) {
        Store s(url, LEVELS);
        s.open();
        Lock lock(s, false, 1.0, 1800, std::nullopt, quick());
        lock.acquire();
        // Sent only after acquire, so a parent that has read 'H' knows that the lock is held.
        send(up, 'H');
        receive(down);
        lock.release();
        send(up, 'R');
        return 0;
    };
    Child a(shared_holder);
    ASSERT_EQ(a.wait_for(), "H");
    Child b(shared_holder);
    ASSERT_EQ(b.wait_for(), "H");  // shared + shared
    EXPECT_EQ(lock_keys().size(), 2u);

    Lock excl(*store_, true, 0.3, 1800, std::nullopt, quick());
    EXPECT_TRUE(vesk::testsupport::throws<LockTimeout>(
        [&] { excl.acquire(); },
        [&](const LockTimeout& e) {
            EXPECT_EQ(e.get_message(),
                      "Failed to create/acquire the lock " + store_->repr() + " (timeout).");
        }));
    EXPECT_EQ(lock_keys().size(), 2u);

    // Once the readers are gone, the exclusive lock is granted.
    a.tell('g');
    b.tell('g');
    // Waiting for 'R' makes sure that the locks are released, not just that the children were told
    // to.
    EXPECT_EQ(a.wait_for(), "R");
    EXPECT_EQ(b.wait_for(), "R");
    EXPECT_EQ(a.join(), 0);
    EXPECT_EQ(b.join(), 0);
    Lock excl2(*store_, true, 2.0, 1800, std::nullopt, quick());
    excl2.acquire();

    // Now another process waits in vain for a shared lock.
    Child c([&](int up, int) {
        Store s(url, LEVELS);
        s.open();
        Lock lock(s, false, 0.3, 1800, std::nullopt, quick());
        // The outcome travels as a letter, because a failed expectation in the child would not
        // count in the parent's test.
        try {
            lock.acquire();
            send(up, 'A');
        } catch (const LockTimeout&) {
            send(up, 'T');
        }
        return 0;
    });
    EXPECT_EQ(c.wait_for(), "T");
    EXPECT_EQ(c.join(), 0);
    EXPECT_EQ(lock_keys().size(), 1u);
    excl2.release();
}

TEST_F(LockTest, ExclusiveWaiterGetsTheLockWhenTheReaderLeaves) {
    const std::string url = "file://" + dir_;
    Child reader([&](int up, int down) {
        Store s(url, LEVELS);
        s.open();
        Lock lock(s, false, 1.0, 1800, std::nullopt, quick());
        lock.acquire();
        send(up, 'H');
        receive(down);
        // Keeps the shared lock for another 200 ms after the signal, so the parent normally meets
        // it and has to wait. Its timeout of 10 s leaves ample room.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lock.release();
        return 0;
    });
    ASSERT_EQ(reader.wait_for(), "H");
    reader.tell('g');
    Lock excl(*store_, true, 10.0, 1800, std::nullopt, quick());
    EXPECT_NO_THROW(excl.acquire());
    EXPECT_EQ(reader.join(), 0);
    EXPECT_TRUE(excl.got_exclusive_lock());
    excl.release();
}

TEST_F(LockTest, RefreshKeepsALongHolderAlive) {
    const std::string url = "file://" + dir_;
    // stale 2 s: objects are refreshed after 1 s and are stale after 2 s.
    Child holder([&](int up, int down) {
        Store s(url, LEVELS);
        s.open();
        Lock lock(s, true, 1.0, 2, std::nullopt, quick());
        lock.acquire();
        send(up, 'H');
        // Work for about 3 s, refreshing as the repository does before each
        // operation, until told to stop.
        for (int i = 0; i < 30; ++i) {
            // 30 rounds of 100 ms make about 3 s, with refreshes due about every second, so the
            // object is replaced before it reaches 2 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lock.refresh();
        }
        send(up, 'W');
        receive(down);
        lock.release();
        return 0;
    });
    ASSERT_EQ(holder.wait_for(), "H");
    auto first = lock_keys();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(holder.wait_for(), "W");
    // The object is well past 2 s old by now, unless it was refreshed.
    Lock reader(*store_, false, 0.1, 2, std::nullopt, quick());
    // Would drop a stale lock. The holder no longer refreshes after 'W', but its last object is
    // only about a second old at most, which leaves time for these checks.
    auto locks = reader.get_locks();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_TRUE(locks[0].exclusive);
    EXPECT_EQ(locks[0].processid, holder.pid());
    EXPECT_NE(lock_keys(), first);
    holder.tell('g');
    EXPECT_EQ(holder.join(), 0);
    EXPECT_TRUE(lock_keys().empty());
}
