/*
 * Exercises a lock kept in the file system: a directory ending in ".exclusive" that holds one file
 * named after its owner, and a JSON file ending in ".roster" that lists shared and exclusive
 * holders. The early tests take the parts singly: owner file names, the timeout timer and the
 * roster. Scenarios for ExclusiveLock and Lock mostly run in an Env, where a fake clock makes
 * waiting instant and countable and log lines are captured. The last tests use real processes and
 * real time, to check mutual exclusion and the clean-up after a killed holder.
 */
#include "vesk/fslocking.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "support/child.h"
#include "support/nobody.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/paths.h"
#include "vesk/logsetup.h"
#include "vesk/storelocking.h"

using namespace vesk::fslocking;
using vesk::FakeClock;
using vesk::ScopedClock;
using vesk::testsupport::Child;
using vesk::testsupport::error_of;
using vesk::testsupport::LogCapture;
using vesk::testsupport::read_file;
using vesk::testsupport::receive;
using vesk::testsupport::send;
using vesk::testsupport::TempDir;
using vesk::testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// Looked up once and kept, so the expected file names, roster entries and log lines are all built
// from the same text.
const std::string& my_host() {
    static const std::string host = vesk::platform::get_process_id().host;
    return host;
}

// getpid() is read at each call, so a call made in a forked child names that child and not the
// test process.
ProcessId me() { return ProcessId{my_host(), getpid(), 0}; }
// A holder on another host: always taken as alive.
ProcessId elsewhere(int64_t pid = 1) { return ProcessId{"otherhost@1", pid, 0}; }

// A process id of this host that is gone: a child that has exited and been
// reaped.
int64_t dead_pid() {
    pid_t pid = fork();
    // _exit skips the exit handlers and stdio buffers copied from the test process, which must not
    // run or be flushed twice.
    if (pid == 0) _exit(0);
    // Without reaping, the child would stay a zombie and its pid would still count as existing.
    waitpid(pid, nullptr, 0);
    return pid;
}
ProcessId dead() { return ProcessId{my_host(), dead_pid(), 0}; }

// Fakes a held lock without going through the lock classes. The files can be empty because the
// holder is told by the file name alone.
void make_lock_dir(const std::string& path, const std::vector<std::string>& owners) {
    fs::create_directories(path);
    for (const auto& o : owners) write_file(path + "/" + o, "");
}

// A lock in a scratch directory, with a clock that only moves when something
// sleeps on it.
struct Env {
    // Order matters: use installs clock and must be destroyed before it, and the paths are derived
    // from dir, whose destruction comes last.
    TempDir dir{"fslock"};
    FakeClock clock{1'700'000'000'000'000LL};
    ScopedClock use{clock};
    LogCapture logs;
    std::string base = dir / "lock";
    std::string excl = base + ".exclusive";
    std::string roster = base + ".roster";
    // Counts the sleeps since this Env was made; 0 after an acquire proves that the lock was
    // obtained or refused without waiting.
    size_t sleeps() const { return clock.sleeps().size(); }
};

}  // namespace

// The thread is written in hexadecimal, so 31 becomes 1f. Reading back, the last dash cuts off the
// thread and the last dot before it the pid, so a host may itself hold dots and dashes:
// "host.example.com@123.-5-0" gives thread 0, then pid -5, then the rest as host. Empty or
// non-numeric parts and a pid too large for 64 bits give no result.
TEST(FsLockNames, OwnerFileNamesReadFromTheRight) {
    EXPECT_EQ(owner_file_name(ProcessId{"h", 4242, 0}), "h.4242-0");
    EXPECT_EQ(owner_file_name(ProcessId{"a.b-c@7", 1, 31}), "a.b-c@7.1-1f");
    struct Case {
        std::string name;
        std::optional<ProcessId> expected;
    } cases[] = {
        {"h.4242-0", ProcessId{"h", 4242, 0}},
        {"a.b-c@7.1-1f", ProcessId{"a.b-c@7", 1, 31}},
        {"host.example.com@123.-5-0", ProcessId{"host.example.com@123", -5, 0}},
        {"h.1-", std::nullopt},
        {"h.-0", std::nullopt},
        {"nodash", std::nullopt},
        {"nodot-0", std::nullopt},
        {"h.x1-0", std::nullopt},
        {"h.1-zz", std::nullopt},
        {"h.99999999999999999999-0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_owner_file_name(c.name);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

// Without a sleep argument the expected intervals fit a tenth of the timeout, at most 60 s: 5
// gives 0.5, and 1000 would give 100 but is cut to 60. No timeout means 1 s, and an explicit sleep
// is kept as given, even a negative one.
TEST(FsLockTimer, IntervalsDeadlinesAndText) {
    struct Case {
        std::optional<double> timeout, sleep;
        double interval;
    } cases[] = {
        {std::nullopt, std::nullopt, 1.0}, {5.0, std::nullopt, 0.5}, {1000.0, std::nullopt, 60.0},
        {0.0, std::nullopt, 0.0},          {5.0, 2.0, 2.0},          {std::nullopt, -1.0, -1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(TimeoutTimer(c.timeout, c.sleep).sleep_interval(), c.interval);
    EXPECT_EQ(error_of([] { TimeoutTimer(-0.5); }), "other: timeout must be >= 0");

    FakeClock clock(0, 100.0);
    ScopedClock use(clock);

    TimeoutTimer t(5.0);
    t.start();
    EXPECT_EQ(t.repr(), "<TimeoutTimer: start=100.0 end=105.0 timeout=5.0 sleep=0.5>");
    // Ten sleeps of 0.5 s carry the clock from 100 to 105. The eleventh call finds the deadline
    // reached and returns true without sleeping, which is why exactly ten sleeps are recorded.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(t.timed_out_or_sleep());
    EXPECT_TRUE(t.timed_out_or_sleep());  // at the deadline exactly
    EXPECT_EQ(clock.sleeps(), std::vector<double>(10, 0.5));

    // A negative interval turns sleep() into a no-op: the count stays at the ten sleeps of the
    // timer above.
    TimeoutTimer nosleep(std::nullopt, -1.0);
    nosleep.start();
    nosleep.sleep();
    EXPECT_EQ(clock.sleeps().size(), 10u);

    // Without a timeout there is no end time, so no advance of the clock can make the timer
    // expire.
    TimeoutTimer never;
    EXPECT_EQ(never.repr(), "<TimeoutTimer: start=None end=None timeout=None sleep=1.0>");
    never.start();
    clock.advance(1e9);
    EXPECT_FALSE(never.timed_out());
}

// The situations the lock must get right, each with its own set-up and
// checks, in one table.
TEST(FsLockEdgeCases, Table) {
    struct Case {
        const char* name;
        std::function<void(Env&)> run;
    };
    const Case cases[] = {
        {"own owner file present: re-acquired at once",
         [](Env& e) {
             // The directory already names this very process, so acquire has nothing to wait for
             // and takes the lock as its own.
             make_lock_dir(e.excl, {owner_file_name(me())});
             ExclusiveLock lock(e.excl, 10.0, std::nullopt, me());
             lock.acquire();
             EXPECT_EQ(e.sleeps(), 0u);
             EXPECT_TRUE(lock.by_me());
         }},
        {"dead owner of this host: removed, acquired in the same poll",
         [](Env& e) {
             // Kept in a variable because each call of dead() forks anew and would name a
             // different process from the one in the directory.
             ProcessId d = dead();
             make_lock_dir(e.excl, {owner_file_name(d)});
             ExclusiveLock lock(e.excl, 10.0, std::nullopt, me());
             lock.acquire();
             EXPECT_EQ(e.sleeps(), 0u);
             EXPECT_TRUE(lock.by_me());
             EXPECT_TRUE(e.logs.has_line("Killed stale lock " + owner_file_name(d) + "."));
         }},
        {"malformed owner file: never removed, logged at every poll, timeout",
         [](Env& e) {
             make_lock_dir(e.excl, {"garbage"});
             // A timeout of 1 s means polls every 0.1 s: ten sleeps, and a check before each and
             // after the last, so eleven log lines. A name that cannot be parsed says nothing
             // about whether its owner is alive, so the file stays and blocks the lock.
             ExclusiveLock lock(e.excl, 1.0, std::nullopt, me());
             EXPECT_EQ(error_of([&] { lock.acquire(); }),
                       "Failed to create/acquire the lock " + e.excl + " (timeout).");
             const std::string msg = "Found malformed lock garbage in " + e.excl + ". Please check/fix manually.";
             EXPECT_EQ(e.logs.count_containing(msg), e.sleeps() + 1);
             EXPECT_EQ(e.sleeps(), 10u);
             EXPECT_TRUE(fs::exists(e.excl + "/garbage"));
         }},
        {"live owner elsewhere: poll intervals follow the timeout",
         [](Env& e) {
             make_lock_dir(e.excl, {owner_file_name(elsewhere())});
             // The holder's host is not this one, so its process cannot be judged dead and the
             // directory must be waited for: 5 s in steps of 0.5 s is ten sleeps.
             EXPECT_THROW(ExclusiveLock(e.excl, 5.0, std::nullopt, me()).acquire(), LockTimeout);
             EXPECT_EQ(e.clock.sleeps(), std::vector<double>(10, 0.5));
             ExclusiveLock slow(e.excl, 1000.0, std::nullopt, me());
             EXPECT_THROW(slow.acquire(), LockTimeout);
             EXPECT_EQ(e.clock.sleeps().back(), 60.0);
             // Without a timeout it would poll forever, once a second.
             EXPECT_EQ(TimeoutTimer().sleep_interval(), 1.0);
         }},
        {"timeout 0: one attempt; a stale directory is removed, still a timeout",
         [](Env& e) {
             make_lock_dir(e.excl, {owner_file_name(dead())});
             ExclusiveLock lock(e.excl, 0.0, std::nullopt, me());
             // The deadline has passed as soon as the first attempt is over, so the stale
             // directory is cleared but the lock is not taken. With the 10 s timeout of the
             // earlier case the same clean-up led straight to the lock.
             EXPECT_THROW(lock.acquire(), LockTimeout);
             EXPECT_EQ(e.sleeps(), 0u);
             EXPECT_FALSE(fs::exists(e.excl));
             EXPECT_TRUE(e.logs.contains("Killed stale lock"));
         }},
        {"readers' wait polls every 0.2 s unless told",
         [](Env& e) {
             // Only the roster is filled, so the lock directory is free and the wait that follows
             // is for the shared holder to leave. The holder is on another host and is therefore
             // not pruned.
             LockRoster(e.roster, elsewhere(7)).save({{"shared", {{"otherhost@1", 7, 0}}}});
             Lock lock(e.base, true, std::nullopt, 1.0, me());
             // The message names the base path and not the lock directory, which tells this
             // timeout from one of ExclusiveLock. The wait takes 1 s in steps of 0.2 s, hence five
             // sleeps.
             EXPECT_EQ(error_of([&] { lock.acquire(); }),
                       "Failed to create/acquire the lock " + e.base + " (timeout).");
             EXPECT_EQ(e.clock.sleeps(), std::vector<double>(5, 0.2));
             // An acquirer that gives up on the readers must also give back the lock directory, or
             // it would shut out everyone else.
             EXPECT_FALSE(fs::exists(e.excl));
             Lock told(e.base, true, 0.25, 1.0, me());
             EXPECT_THROW(told.acquire(), LockTimeout);
             EXPECT_EQ(e.clock.sleeps().back(), 0.25);
         }},
        {"dead shared holder: dropped with a warning, the exclusive acquirer proceeds",
         [](Env& e) {
             ProcessId d = dead();
             // The entry is saved under the dead process's own id, as if that process had taken
             // the shared lock and vanished.
             LockRoster(e.roster, d).save({{"shared", {{d.host, d.pid, 0}}}});
             Lock lock(e.base, true, std::nullopt, 1.0, me());
             lock.acquire();
             EXPECT_TRUE(lock.got_exclusive_lock());
             EXPECT_TRUE(e.logs.has_line("Removed stale shared roster lock for host " + d.host + " pid " +
                                         std::to_string(d.pid) + " thread 0."));
             // The stale entry is gone from the file as well, not just from the view in memory.
             // The member stays as an empty set because the roster still exists for the exclusive
             // holder.
             EXPECT_EQ(parse_roster(read_file(e.roster))->at("shared"), Holders{});
             lock.release();
         }},
        {"last release deletes the roster; no lock directory outlives an exclusive holder",
         [](Env& e) {
             // Two ids within one process stand for two holders; the roster tells them apart by
             // host, pid and thread, not by Lock object.
             Lock a(e.base, false, std::nullopt, 1.0, me());
             Lock b(e.base, false, std::nullopt, 1.0, elsewhere(5));
             a.acquire();
             b.acquire();
             EXPECT_EQ(LockRoster(e.roster, me()).get(SHARED).size(), 2u);
             EXPECT_FALSE(fs::exists(e.excl));
             a.release();
             // One shared holder is still listed, so the file has to survive the first release.
             EXPECT_TRUE(fs::exists(e.roster));
             b.release();
             EXPECT_FALSE(fs::exists(e.roster));
             // The argument overrides the shared mode given to the constructor, so the same object
             // now holds the lock directory.
             a.acquire(true);
             EXPECT_TRUE(fs::exists(e.excl));
             a.release();
             EXPECT_FALSE(fs::exists(e.excl));
             EXPECT_FALSE(fs::exists(e.roster));
         }},
        {"release of another's lock is NotMyLock, of no lock NotLocked",
         [](Env& e) {
             ExclusiveLock lock(e.excl, 1.0, std::nullopt, me());
             EXPECT_EQ(error_of([&] { lock.release(); }),
                       "Failed to release the lock " + e.excl + " (was not locked).");
             // The same lock object now meets a directory owned by someone else, so the error
             // changes from not locked to not mine. The check at the end shows that the refused
             // release left the owner's file alone.
             make_lock_dir(e.excl, {owner_file_name(elsewhere())});
             EXPECT_EQ(error_of([&] { lock.release(); }),
                       "Failed to release the lock " + e.excl + " (was/is locked, but not by me).");
             EXPECT_THROW(lock.release(), NotMyLock);
             EXPECT_TRUE(fs::exists(e.excl + "/" + owner_file_name(elsewhere())));
         }},
        {"roster of invalid JSON: empty, overwritten by the next change",
         [](Env& e) {
             write_file(e.roster, "{not json");
             LockRoster r(e.roster, me());
             EXPECT_TRUE(r.load().empty());
             Lock lock(e.base, false, std::nullopt, 1.0, me());
             lock.acquire();
             // The exact text shows that nothing of the broken content survives and that a member
             // that was never used is not written.
             EXPECT_EQ(read_file(e.roster), R"({"shared": [[")" + my_host() + R"(", )" +
                                                std::to_string(getpid()) + R"(, 0]]})");
             lock.release();
         }},
        {"an upgrade that times out leaves the lock held shared",
         [](Env& e) {
             // The other holder is on another host, so its shared entry cannot be pruned and must
             // block the upgrade until it is released.
             Lock other(e.base, false, std::nullopt, 1.0, elsewhere(9));
             other.acquire();
             Lock lock(e.base, false, std::nullopt, 1.0, me());
             lock.acquire();
             EXPECT_THROW(lock.upgrade(), LockTimeout);
             // A failed upgrade has to undo its part: the lock directory is gone again and this
             // process is still listed as shared, so its read access was not lost on the way.
             EXPECT_FALSE(lock.is_exclusive());
             EXPECT_FALSE(fs::exists(e.excl));
             EXPECT_EQ(LockRoster(e.roster, me()).get(SHARED).count(Holder{my_host(), getpid(), 0}), 1u);
             other.release();
             lock.upgrade();
             EXPECT_TRUE(lock.got_exclusive_lock());
             // Upgrading moves the entry from shared to exclusive and downgrading moves it back. A
             // holder left under both would block itself or others later.
             EXPECT_EQ(LockRoster(e.roster, me()).get(SHARED), Holders{});
             lock.downgrade();
             EXPECT_FALSE(lock.is_exclusive());
             EXPECT_FALSE(fs::exists(e.excl));
             EXPECT_EQ(LockRoster(e.roster, me()).get(EXCLUSIVE), Holders{});
             EXPECT_EQ(LockRoster(e.roster, me()).get(SHARED).size(), 1u);
             lock.release();
             EXPECT_FALSE(fs::exists(e.roster));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Env for each case gives it an empty directory, a reset clock and an empty log, so
        // the sleep counts and file checks cannot see an earlier case.
        Env env;
        c.run(env);
    }
}

TEST(FsLockRoster, ShapesThatAreNotARosterReadAsEmpty) {
    TempDir dir("roster");
    LockRoster r(dir / "lock.roster", me());
    EXPECT_TRUE(r.load().empty());  // missing
    // One malformed entry voids the whole roster: each must be a list of exactly a string and two
    // integers. The large pid is 2^64 - 1, beyond a signed 64-bit integer, and the last text has
    // an object where a list is needed.
    for (const char* text : {"", "[]", "42", R"({"shared": 5})", R"({"shared": [["h", 1]]})",
                             R"({"shared": [["h", 1, 0, 4]]})", R"({"shared": [[1, 1, 0]]})",
                             R"({"shared": [["h", "1", 0]]})", R"({"shared": [["h", 1.5, 0]]})",
                             R"({"exclusive": [["h", 18446744073709551615, 0]]})", R"({"shared": {}})"}) {
        SCOPED_TRACE(text);
        write_file(dir / "lock.roster", text);
        EXPECT_TRUE(r.load().empty());
        EXPECT_FALSE(parse_roster(text).has_value());
    }
    // A roster too large to be one is not read whole.
    write_file(dir / "lock.roster", std::string(2 << 20, ' '));
    EXPECT_TRUE(r.load().empty());
    // Members are sets; other members are not kept; the text is the usual JSON.
    auto parsed = parse_roster(R"({"exclusive": [], "other": 1, "shared": [["b", 2, 0], ["a", 1, 0], ["a", 1, 0]]})");
    ASSERT_TRUE(parsed);
    // Only shared and exclusive are counted; the member "other" is dropped.
    EXPECT_EQ(parsed->size(), 2u);
    // The doubled ["a", 1, 0] collapses into one entry, the entries come out sorted, and shared is
    // written before exclusive whatever the input order.
    EXPECT_EQ(roster_json(*parsed), R"({"shared": [["a", 1, 0], ["b", 2, 0]], "exclusive": []})");
    // Loading does not write, even when it prunes.
    ProcessId d = dead();
    const std::string text = roster_json({{"shared", {{d.host, d.pid, 0}}}});
    write_file(dir / "lock.roster", text);
    LogCapture logs;
    EXPECT_EQ(r.get(SHARED), Holders{});
    // Reading needs no lock, so it must not rewrite the file: the dead holder is hidden from the
    // result while its entry stays in the file, byte for byte.
    EXPECT_EQ(read_file(dir / "lock.roster"), text);
    // Counts only live holders, so the roster is empty although the file still lists the dead one.
    EXPECT_TRUE(r.empty({SHARED, EXCLUSIVE}));
    // Every change goes through an atomic replacement: no temporary file stays.
    r.modify(EXCLUSIVE, RosterOp::Add);
    r.modify(EXCLUSIVE, RosterOp::Remove);
    // The entry is already gone: Remove accepts that silently, while RemoveOrFail below reports it
    // as NotMyLock.
    r.modify(EXCLUSIVE, RosterOp::Remove);
    EXPECT_THROW(r.modify(EXCLUSIVE, RosterOp::RemoveOrFail), NotMyLock);
    EXPECT_EQ(error_of([&] { r.modify(SHARED, static_cast<RosterOp>(17)); }), "other: Unknown LockRoster op 17");
    // The byte 0xff never occurs in valid UTF-8, so this host cannot be written as JSON text and
    // the change is refused.
    LockRoster odd(dir / "lock.roster", ProcessId{"host\xff", 1, 0});
    EXPECT_EQ(error_of([&] { odd.modify(SHARED, RosterOp::Add); }),
              "Failed to create/acquire the lock " + dir / "lock.roster" + " (the host id is not valid UTF-8).");
    size_t files = 0;
    // Counted after the failed changes too, so neither a successful nor a refused one may leave a
    // file beside the roster.
    for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
    r.remove();
    // Removing a roster that is already gone is not an error.
    r.remove();
    EXPECT_FALSE(fs::exists(dir / "lock.roster"));
}

TEST(FsLockErrors, AFamilyOfItsOwn) {
    // Same names, templates and codes as the store lock's, different classes.
    auto check = [](const vesk::ErrorBase& mine, const vesk::ErrorBase& store) {
        // Both arguments are taken as the common base class, so the unrelated classes can be
        // compared by what a user would see of them.
        EXPECT_EQ(mine.msgid(), store.msgid());
        EXPECT_EQ(mine.message_template(), store.message_template());
        EXPECT_EQ(mine.exit_mcode(), store.exit_mcode());
        EXPECT_EQ(mine.traceback(), store.traceback());
    };
    namespace sl = vesk::storelocking;
    check(LockError("p"), sl::LockError("p"));
    check(LockErrorT("p"), sl::LockErrorT("p"));
    check(LockFailed("p", "e"), sl::LockFailed("p", "e"));
    check(LockTimeout("p"), sl::LockTimeout("p"));
    check(NotLocked("p"), sl::NotLocked("p"));
    check(NotMyLock("p"), sl::NotMyLock("p"));
    EXPECT_EQ(LockTimeout("p").exit_mcode(), 73);

    auto caught_by_store = [](auto thrower) {
        try {
            // The store's handlers sit in the inner block and get the first chance. If an fs error
            // were derived from a store class, it would be caught there and never reach the outer
            // handlers. "none" is returned only if nothing was thrown.
            try {
                thrower();
            } catch (const sl::LockError&) {
                return std::string("store LockError");
            } catch (const sl::LockErrorT&) {
                return std::string("store LockErrorT");
            }
        } catch (const LockError&) {
            return std::string("fs LockError");
        } catch (const LockErrorT&) {
            return std::string("fs LockErrorT");
        }
        return std::string("none");
    };
    EXPECT_EQ(caught_by_store([] { throw LockTimeout("p"); }), "fs LockError");
    EXPECT_EQ(caught_by_store([] { throw NotMyLock("p"); }), "fs LockErrorT");
    EXPECT_EQ(caught_by_store([] { throw sl::LockTimeout("p"); }), "store LockError");
    EXPECT_EQ(caught_by_store([] { throw sl::NotLocked("p"); }), "store LockErrorT");
}

TEST(FsLockLock, MigrateBreakAndScopes) {
    Env e;
    ProcessId old_id = me(), new_id{my_host(), getpid(), 0};
    // Only the host differs, so the two ids share a pid but have different owner files and roster
    // entries.
    new_id.host = my_host() + "-new";
    {
        Lock lock(e.base, true, std::nullopt, 1.0, old_id);
        // Held takes the lock when constructed and releases it at the end of the block, which the
        // checks after each block rely on.
        Held held(lock);
        EXPECT_TRUE(lock.got_exclusive_lock());
        // The first argument must be the id the lock has now; with the two swapped the call is
        // refused before the real migration below.
        EXPECT_THROW(lock.migrate_lock(new_id, old_id), vesk::ProgrammingError);
        lock.migrate_lock(old_id, new_id);
        EXPECT_TRUE(fs::exists(e.excl + "/" + owner_file_name(new_id)));
        EXPECT_FALSE(fs::exists(e.excl + "/" + owner_file_name(old_id)));
        EXPECT_EQ(LockRoster(e.roster, me()).get(EXCLUSIVE), (Holders{{new_id.host, new_id.pid, 0}}));
        // The lock object has to take on the new id as well, or the release at the end of the
        // block would look for the old owner file and roster entry.
        EXPECT_TRUE(lock.got_exclusive_lock());
    }
    EXPECT_FALSE(fs::exists(e.excl));
    EXPECT_FALSE(fs::exists(e.roster));
    {
        Lock lock(e.base, false, std::nullopt, 1.0, old_id);
        Held held(lock);
        lock.migrate_lock(old_id, new_id);
        EXPECT_EQ(LockRoster(e.roster, me()).get(SHARED), (Holders{{new_id.host, new_id.pid, 0}}));
        // A shared holder owns no lock directory, so migration only has to change the roster
        // entry.
        EXPECT_FALSE(fs::exists(e.excl));
    }
    EXPECT_FALSE(fs::exists(e.roster));

    // break_lock removes both, whoever holds them.
    Lock other(e.base, true, std::nullopt, 1.0, elsewhere());
    other.acquire();
    // This object never acquired anything and has a different id, yet it may clear both the
    // directory and the roster.
    Lock(e.base, false, std::nullopt, 1.0, elsewhere(2)).break_lock();
    EXPECT_FALSE(fs::exists(e.excl));
    EXPECT_FALSE(fs::exists(e.roster));
    ExclusiveLock(e.excl).break_lock();  // nothing there: fine

    // The texts for debugging.
    EXPECT_EQ(Lock(e.base, false, std::nullopt, std::nullopt, ProcessId{"h", 1, 0}).repr(), "<Lock(id=('h', 1, 0))>");
    // The text is the lock directory's path with the owner file name appended, that is, the file
    // that exists while this id holds the lock.
    EXPECT_EQ(ExclusiveLock("/r/lock.exclusive", std::nullopt, std::nullopt, ProcessId{"h", 1, 0}).repr(),
              "<ExclusiveLock: '/r/lock.exclusive/h.1-0'>");
    // The lock directory's path is made absolute, the base path kept.
    EXPECT_EQ(ExclusiveLock("rel/./x").path(), vesk::current_dir() + "/rel/x");
    EXPECT_EQ(Lock("rel/x").path(), "rel/x");
}

TEST(FsLockLock, TemporaryDirectoryFailuresAreLockFailed) {
    vesk::setup_logging();
    TempDir dir("fslock");
    // The parent of the lock directory does not exist.
    ExclusiveLock lock(dir / "missing/lock.exclusive", 0.0);
    std::string msg = error_of([&] { lock.acquire(); });
    EXPECT_TRUE(msg.starts_with("Failed to create/acquire the lock " + dir.path() + "/missing/lock.exclusive ("))
        << msg;
    // With timeout 0 a plain timeout would end in "(timeout)."; the system's error text shows that
    // creating the directory failed instead.
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
    // No temporary directory is left behind by any acquisition.
    Env e;
    // First a refused acquisition, then a successful one. The lock directory is removed after
    // each, so the empty scratch directory at the end proves that nothing else was left beside it.
    make_lock_dir(e.excl, {owner_file_name(elsewhere())});
    EXPECT_THROW(ExclusiveLock(e.excl, 0.5).acquire(), LockTimeout);
    ExclusiveLock(e.excl).break_lock();
    ExclusiveLock mine(e.excl);
    mine.acquire();
    mine.release();
    EXPECT_TRUE(fs::is_empty(e.dir.path()));
}

TEST(FsLockStale, UndeletableStaleOwnerIsReportedOnce) {
    // Root ignores directory permissions and could delete the file, so the attempt has to be made
    // as another user, and only root can switch to one.
    if (!vesk::testsupport::can_become_nobody()) GTEST_SKIP() << "needs root";
    // The mode lets the unprivileged user enter and list the directory.
    TempDir dir("fslock", 0755);
    const std::string excl = dir / "lock.exclusive";
    ProcessId d = dead();
    make_lock_dir(excl, {owner_file_name(d)});
    ::chmod(excl.c_str(), 0755);  // nobody may not delete inside
    std::string report = vesk::testsupport::report_as_nobody([&] {
        LogCapture logs;
        ExclusiveLock lock(excl, std::nullopt, std::nullopt, me());
        // The second call is made only if the first returned false. Both use the same lock object,
        // so the one logged line in "kept 1" shows that the repeated failure is not reported
        // again.
        bool removed = lock.kill_stale_lock() || lock.kill_stale_lock();
        return std::string(removed ? "removed " : "kept ") +
               std::to_string(logs.count_containing("Found stale lock " + owner_file_name(d) +
                                                    ", but cannot delete due to [Errno 13] Permission denied"));
    });
    EXPECT_EQ(report, "kept 1");
    EXPECT_TRUE(fs::exists(excl + "/" + owner_file_name(d)));
}

// Processes that take the lock shared and exclusive at random never hold it
// in a way the lock forbids: an exclusive holder is alone, shared holders
// only meet each other.
TEST(FsLockProcesses, SharedAndExclusiveHoldersNeverOverlap) {
    vesk::setup_logging();
    TempDir dir("fslock");
    const std::string base = dir / "lock";
    // Lives in memory shared by all the children. Ordinary variables would be copied into each
    // process, and no child would see the others' counts.
    struct Shared {
        std::atomic<int> readers, writers, violations, exclusive_holds, shared_holds, max_readers;
    };
    // Must be mapped before the children start, so that they inherit the same pages.
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // Builds the counters in place, all starting at zero. They need no destructor, so unmapping at
    // the end is enough.
    auto* s = new (mem) Shared{};
    constexpr int PROCESSES = 5, ROUNDS = 8;
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < PROCESSES; ++p) {
        children.push_back(std::make_unique<Child>([&, p](int, int) {
            // A failing lock must fail the test, not hang it: every wait ends
            // at a deadline (status 3).
            const double deadline = vesk::real_clock().monotonic() + 120;
            // Repeats a step until it succeeds or, after a timed-out attempt, the deadline has
            // passed. Only LockTimeout is caught; any other error leaves the loop and is not taken
            // for contention.
            auto retry = [&](auto&& step) {
                while (true) {
                    try {
                        step();
                        return true;
                    } catch (const LockTimeout&) {
                        // Short timeouts keep the lock directory's polls short;
                        // a timed-out attempt is simply made again.
                        if (vesk::real_clock().monotonic() > deadline) return false;
                    }
                }
            };
            for (int round = 0; round < ROUNDS; ++round) {
                // The mix follows from p and round: process 0 goes exclusive in rounds 0, 3 and 6,
                // process 1 in rounds 2 and 5. Over all five processes that makes 13 exclusive and
                // 27 shared holds.
                const bool exclusive = (p + round) % 3 == 0;
                Lock lock(base, exclusive, 0.005, 0.2);
                if (!retry([&] { lock.acquire(); })) return 3;
                if (exclusive) {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // that another writer is inside.
                    if (s->writers.fetch_add(1) != 0 || s->readers.load() != 0) s->violations++;
                    s->exclusive_holds++;
                    usleep(3000);
                    // Checked again after the pause, to catch a reader that got in while the lock
                    // was held.
                    if (s->readers.load() != 0) s->violations++;
                    // Must drop before the lock is released, or the next holder could still see
                    // this writer and count a false violation. The readers' count below follows
                    // the same rule.
                    s->writers--;
                } else {
                    int r = s->readers.fetch_add(1) + 1;
                    if (s->writers.load() != 0) s->violations++;
                    int m = s->max_readers.load();
                    // Raises the maximum to r without losing another process's update: a failed
                    // exchange reloads m, and the loop ends once the stored value is at least r.
                    while (r > m && !s->max_readers.compare_exchange_weak(m, r)) {
                    }
                    s->shared_holds++;
                    usleep(3000);
                    if (s->writers.load() != 0) s->violations++;
                    s->readers--;
                }
                // Giving up a shared lock needs the lock directory too.
                if (!retry([&] { lock.release(); })) return 3;
            }
            return 0;
        }));
    }
    // Joining comes before the counters are read, so they are final. Status 3 from a child means
    // that a lock step ran past its deadline.
    for (auto& c : children) EXPECT_EQ(c->join(), 0);
    EXPECT_EQ(s->violations.load(), 0);
    // 5 processes of 8 rounds make 40 holds; fewer would mean that some round ended without having
    // held the lock.
    EXPECT_EQ(s->exclusive_holds.load() + s->shared_holds.load(), PROCESSES * ROUNDS);
    EXPECT_GT(s->exclusive_holds.load(), 0);
    EXPECT_FALSE(fs::exists(base + ".exclusive"));
    EXPECT_FALSE(fs::exists(base + ".roster"));
    munmap(mem, sizeof(Shared));
}

// A holder killed with SIGKILL leaves its roster entry and lock directory
// behind; the next process of this host removes both.
TEST(FsLockProcesses, KilledHoldersArePruned) {
    TempDir dir("fslock");
    const std::string base = dir / "lock";
    LogCapture logs;
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        Child holder([&](int up, int down) {
            Lock lock(base, exclusive);
            lock.acquire();
            // Sent only once the lock is held, so the parent cannot kill the child too early. The
            // child then blocks in receive and is killed there, which keeps the release from
            // running.
            send(up, 'H');
            receive(down);
            return 0;
        });
        ASSERT_EQ(holder.wait_for(), "H");
        // Read before the kill, because the expected log lines name this pid.
        const pid_t pid = holder.pid();
        holder.kill();
        // Only an exclusive holder leaves the lock directory behind; a shared one leaves just its
        // roster entry.
        EXPECT_EQ(fs::exists(base + ".exclusive"), exclusive);
        // Asks for the exclusive lock in both rounds, since that is blocked by a leftover of
        // either kind. The clock is real here, hence the short poll and a timeout that ends the
        // test if nothing gets pruned.
        Lock lock(base, true, 0.01, 5.0);
        lock.acquire();
        EXPECT_TRUE(lock.got_exclusive_lock());
        const std::string member = exclusive ? "exclusive" : "shared";
        EXPECT_TRUE(logs.has_line("Removed stale " + member + " roster lock for host " + my_host() + " pid " +
                                  std::to_string(pid) + " thread 0."))
            << logs.all();
        // An exclusive holder leaves two traces, so a second message is expected, for the owner
        // file in the lock directory.
        if (exclusive) {
            EXPECT_TRUE(logs.contains("Killed stale lock " + my_host() + "." + std::to_string(pid) + "-0."));
        }
        lock.release();
        // The base path is used again in the next round, which must start without a roster.
        EXPECT_FALSE(fs::exists(base + ".roster"));
    }
}
