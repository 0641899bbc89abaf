#include "vesk/walkahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/nobody.h"
#include "support/scratch.h"

using namespace vesk;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

FdGuard open_dir(const std::string& path) {
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    return fd;
}

// A tree of `dirs` directories below `root`, `fanout` to a directory (so
// several levels), each with two files; `wide` also holds more entries than
// a worker lists, some of them directories.
void make_tree(const std::string& root, int dirs, int fanout) {
    std::vector<std::string> made = {root};
    for (int i = 1; i < dirs; ++i) {
        const std::string dir = made[static_cast<size_t>((i - 1) / fanout)] + "/d" + std::to_string(i);
        fs::create_directory(dir);
        made.push_back(dir);
    }
    for (const auto& dir : made) {
        write_file(dir + "/a", "a");
        write_file(dir + "/b", "bb");
    }
    const std::string wide = root + "/wide";
    fs::create_directory(wide);
    for (size_t i = 0; i < TreeReadAhead::ENTRIES_MAX + 20; ++i) write_file(wide + "/f" + std::to_string(i), "");
    for (int i = 0; i < 3; ++i) {
        fs::create_directory(wide + "/sub" + std::to_string(i));
        write_file(wide + "/sub" + std::to_string(i) + "/x", "x");
    }
}

// The backup's walk, depth first in listing order, taking the directories
// read ahead where it can: a line per entry with what it found of it.
struct Walker {
    TreeReadAhead* ahead = nullptr;  // none: the walk alone
    // The walk does not descend into these (by path), nor list these.
    std::set<std::string> not_opened, not_listed;
    size_t stop_after = SIZE_MAX;  // directories
    std::vector<std::string> lines;
    std::atomic<size_t> asked{0};  // directories asked for (before asking)
    size_t taken = 0;              // of them, had read ahead
    std::vector<std::string> opened_here;
    size_t dirs = 0;

    void walk(const std::string& root) {
        FdGuard fd = open_dir(root);
        dir(root, fd.get(), nullptr, nullptr, 0);
    }

    void dir(const std::string& path, int fd, DirAhead* pre, const SubdirsAhead* parent, size_t index) {
        ++dirs;
        if (not_listed.count(path)) return;
        const bool had = pre && pre->listed;
        std::vector<ScanEntry> listed;
        if (!had) listed = scandir_inorder(path, fd);
        const std::vector<ScanEntry>& entries = had ? pre->entries : listed;
        std::unique_ptr<SubdirsAhead> own;
        SubdirsAhead* subdirs = had ? pre->subdirs.get() : nullptr;
        if (!had && ahead) {
            own = ahead->subdirs(parent, index, fd, path, entries);
            subdirs = own.get();
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (dirs >= stop_after) return;
            const std::string child = path + "/" + entries[i].name;
            struct stat st {};
            if (::fstatat(fd, entries[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                lines.push_back(child + " status " + std::to_string(errno));
                continue;
            }
            if (had) {
                // What was read ahead is what the walk finds now.
                EXPECT_EQ(pre->ahead[i].err, 0) << child;
                EXPECT_EQ(pre->ahead[i].status.st.st_ino, st.st_ino) << child;
                EXPECT_EQ(pre->ahead[i].status.st.st_mode, st.st_mode) << child;
            }
            lines.push_back(child + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size));
            if (!S_ISDIR(st.st_mode) || not_opened.count(child)) continue;
            ++asked;
            std::unique_ptr<DirAhead> d = subdirs ? subdirs->take(i) : nullptr;
            if (d && d->self.err) d.reset();
            FdGuard opened;
            if (d) {
                ++taken;
                EXPECT_EQ(d->self.status.st.st_ino, st.st_ino) << child;
            } else {
                opened_here.push_back(child);
                opened.reset(::openat(fd, entries[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!opened) {
                    lines.push_back(child + " open " + std::to_string(errno));
                    continue;
                }
            }
            dir(child, d ? d->fd.get() : opened.get(), d.get(), subdirs, i);
        }
    }
};

// Counts the directories the workers list, and lets a test wait for a
// number of them.
struct ListWatch {
    std::mutex mu;
    std::condition_variable cv;
    std::set<ino_t> inodes;
    size_t calls = 0;

    WalkChoices choices(std::function<bool(const struct stat&)> lists = {}) {
        WalkChoices c;
        c.lists = [this, lists](int, const struct stat& st) {
            std::lock_guard lk(mu);
            ++calls;
            inodes.insert(st.st_ino);
            cv.notify_all();
            return !lists || lists(st);
        };
        return c;
    }
    void wait_for(size_t n) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return calls >= n; });
    }
};

// Waits until every job posted before is done.
void drain(WorkerPool& pool) {
    for (size_t i = 0; i < pool.threads(); ++i) {
        std::promise<void> done;
        pool.post([&] { done.set_value(); });
        done.get_future().wait();
    }
}

}  // namespace

TEST(TreeReadAhead, AWorkerReadsADirectoryAsTheWalkDoes) {
    TempDir d;
    fs::create_directory(d / "dir");
    write_file(d / "dir/f", "x");
    fs::create_directory(d / "dir/sub");
    fs::create_symlink("f", d / "dir/link");
    fs::create_directory(d / "attributed");
    const bool xattrs = ::setxattr((d / "attributed").c_str(), "user.note", "v", 1, 0) == 0;
    fs::create_directory(d / "large");
    for (size_t i = 0; i <= TreeReadAhead::ENTRIES_MAX; ++i) write_file(d / ("large/f" + std::to_string(i)), "");
    write_file(d / "file", "");
    FdGuard parent = open_dir(d.path());
    struct Case {
        const char* name;
        int err;
        bool listed;
        bool lists;  // what the walk's choice says
    };
    const Case cases[] = {
        {"dir", 0, true, true},        {"attributed", 0, true, true}, {"large", 0, false, true},
        {"dir", 0, false, false},      {"gone", ENOENT, false, true}, {"file", ENOTDIR, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.lists ? "" : ", not listed by the walk"));
        std::unique_ptr<DirAhead> r = TreeReadAhead::read_dir(
            parent.get(), d / c.name, c.name, true, [&](int, const struct stat&) { return c.lists; });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->self.err, c.err);
        EXPECT_EQ(r->listed, c.listed);
        EXPECT_FALSE(r->subdirs);
        if (c.err) continue;
        ASSERT_TRUE(r->fd);
        struct stat st = lstat_of(d / c.name);
        EXPECT_EQ(r->self.status.st.st_ino, st.st_ino);
        EXPECT_EQ(r->self.status.st.st_mode, st.st_mode);
        // Plain only where its flags are known and it has no attributes.
        EXPECT_EQ(r->self.plain, r->self.status.bsdflags && !(c.name == std::string("attributed") && xattrs));
        if (!c.listed) {
            EXPECT_TRUE(r->entries.empty());
            continue;
        }
        // The listing in the walk's order, each entry's status with it.
        std::vector<ScanEntry> expected = scandir_inorder(d / c.name);
        ASSERT_EQ(r->entries.size(), expected.size());
        ASSERT_EQ(r->ahead.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(r->entries[i].name, expected[i].name);
            EXPECT_EQ(r->entries[i].type, expected[i].type);
            EXPECT_EQ(r->ahead[i].err, 0);
            EXPECT_EQ(r->ahead[i].status.st.st_ino, lstat_of(d / c.name + "/" + expected[i].name).st_ino);
        }
    }
}

TEST(TreeReadAhead, WhatTheFileSystemRefusesIsLeftForTheWalkToFindAgain) {
    if (!testsupport::can_become_nobody()) GTEST_SKIP() << "needs root";
    TempDir d("walkahead", 0755);
    fs::create_directory(d / "locked");
    fs::create_directory(d / "unsearchable");
    write_file(d / "unsearchable/f", "");
    ASSERT_EQ(::chmod((d / "locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod((d / "unsearchable").c_str(), 0444), 0);
    const std::string report = testsupport::report_as_nobody([&] {
        std::string out;
        FdGuard parent(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::unique_ptr<DirAhead> locked = TreeReadAhead::read_dir(parent.get(), d / "locked", "locked");
        out += "locked " + std::to_string(locked->self.err) + " " + std::to_string(locked->listed) + "\n";
        std::unique_ptr<DirAhead> u = TreeReadAhead::read_dir(parent.get(), d / "unsearchable", "unsearchable");
        out += "unsearchable " + std::to_string(u->self.err) + " " + std::to_string(u->listed);
        for (const EntryAhead& e : u->ahead) out += " " + std::to_string(e.err);
        return out;
    });
    // Opened but not listed (a listing needs to look the directory up in
    // itself): the walk lists it, and fails, itself.
    EXPECT_EQ(report, "locked " + std::to_string(EACCES) + " 0\nunsearchable 0 0");
}

TEST(TreeReadAhead, AWalkFindsWhatItFindsAloneAndNoMoreIsReadAheadThanTheBound) {
    TempDir d;
    const size_t dirs = 3 * TreeReadAhead::DIRS_AHEAD;
    make_tree(d.path(), static_cast<int>(dirs), 4);
    Walker alone;
    alone.walk(d.path());
    ASSERT_GT(alone.lines.size(), dirs * 2);

    for (const size_t threads : {2u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " workers");
        WorkerPool pool(threads);
        Walker w;
        std::atomic<bool> over_bound{false};
        ListWatch watch;
        // Directories read ahead and not yet taken: never more than the bound.
        TreeReadAhead ahead(pool, true, watch.choices([&](const struct stat&) {
            if (watch.calls > w.asked.load() + TreeReadAhead::DIRS_AHEAD) over_bound = true;
            return true;
        }));
        w.ahead = &ahead;
        w.walk(d.path());
        EXPECT_EQ(w.lines, alone.lines);
        EXPECT_FALSE(over_bound);
        drain(pool);
    }
}

TEST(TreeReadAhead, ATreeWithinTheBoundIsReadWholeBeforeTheWalkComesToIt) {
    TempDir d;
    // Its directories (wide's own among them) are fewer than the bound.
    const int dirs = static_cast<int>(TreeReadAhead::DIRS_AHEAD) * 5 / 8;
    make_tree(d.path(), dirs, 3);
    Walker alone;
    alone.walk(d.path());
    WorkerPool pool(3);
    ListWatch watch;
    TreeReadAhead ahead(pool, true, watch.choices());
    Walker w;
    w.ahead = &ahead;
    // The walk lists the top itself; then waits until the workers have
    // started on every directory below it (dirs - 1, wide and its 3, of
    // which wide is too large to list).
    FdGuard top = open_dir(d.path());
    std::vector<ScanEntry> entries = scandir_inorder(d.path(), top.get());
    std::unique_ptr<SubdirsAhead> subdirs = ahead.subdirs(nullptr, 0, top.get(), d.path(), entries);
    watch.wait_for(static_cast<size_t>(dirs) - 1 + 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type != DT_DIR) continue;
        std::unique_ptr<DirAhead> taken = subdirs->take(i);
        ASSERT_TRUE(taken) << entries[i].name;
        EXPECT_EQ(taken->self.err, 0);
        EXPECT_EQ(taken->listed, entries[i].name != "wide") << entries[i].name;
        const std::string path = d / entries[i].name;
        w.dir(path, taken->fd.get(), taken.get(), subdirs.get(), i);
    }
    // Every directory of the tree came read ahead, but perhaps those of
    // `wide` (which the walk listed itself, just before it needed them).
    EXPECT_GE(w.taken, static_cast<size_t>(dirs) - 4u);
    for (const auto& path : w.opened_here) EXPECT_EQ(path.rfind(d / "wide/sub", 0), 0u) << path;
    subdirs.reset();
    drain(pool);
}

TEST(TreeReadAhead, WhatTheWalkDoesNotOpenOrListIsNotRead) {
    TempDir d;
    make_tree(d.path(), 30, 3);
    for (const char* dir : {"excluded", "excluded/below", "unlisted", "unlisted/below"}) fs::create_directory(d / dir);
    WorkerPool pool(4);
    ListWatch watch;
    const ino_t unlisted = lstat_of(d / "unlisted").st_ino;
    WalkChoices choices = watch.choices([&](const struct stat& st) { return st.st_ino != unlisted; });
    std::atomic<int> asked_excluded{0};
    choices.opens = [&](const std::string& path) {
        if (path == d / "excluded") {
            ++asked_excluded;
            return false;
        }
        return true;
    };
    Walker w;
    w.not_opened = {d / "excluded"};
    w.not_listed = {d / "unlisted"};
    {
        TreeReadAhead ahead(pool, true, std::move(choices));
        w.ahead = &ahead;
        w.walk(d.path());
        drain(pool);
    }
    Walker alone;
    alone.not_opened = w.not_opened;
    alone.not_listed = w.not_listed;
    alone.walk(d.path());
    EXPECT_EQ(w.lines, alone.lines);
    EXPECT_EQ(watch.inodes.count(lstat_of(d / "excluded").st_ino), 0u);
    EXPECT_EQ(watch.inodes.count(lstat_of(d / "excluded/below").st_ino), 0u);
    EXPECT_EQ(watch.inodes.count(lstat_of(d / "unlisted/below").st_ino), 0u);
    EXPECT_LE(asked_excluded.load(), 1);
}

TEST(TreeReadAhead, BusyWorkersOrAWalkThatStopsEarlyLeaveNothingWaiting) {
    TempDir d;
    make_tree(d.path(), 100, 4);
    Walker alone;
    alone.walk(d.path());
    struct Case {
        const char* what;
        size_t queue_limit;
        size_t fillers;  // jobs queued behind the busy worker
        size_t stop_after;
    };
    const Case cases[] = {
        {"the queue has room", 64, 0, SIZE_MAX},
        {"the queue is full", 2, 2, SIZE_MAX},
        {"the walk stops early", 64, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerPool pool(1, c.queue_limit);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        const bool busy = c.stop_after == SIZE_MAX;
        if (busy) pool.post([released] { released.wait(); });
        for (size_t i = 0; i < c.fillers; ++i) pool.post([] {});
        Walker w;
        w.stop_after = c.stop_after;
        {
            TreeReadAhead ahead(pool, true);
            w.ahead = &ahead;
            w.walk(d.path());
        }
        if (busy) {
            // The worker never got to a directory: the walk read them all.
            EXPECT_EQ(w.taken, 0u);
            EXPECT_EQ(w.lines, alone.lines);
            release.set_value();
        } else {
            EXPECT_LT(w.lines.size(), alone.lines.size());
            EXPECT_EQ(w.lines, std::vector<std::string>(alone.lines.begin(), alone.lines.begin() + w.lines.size()));
        }
        // Jobs that run after the read-ahead ended find nothing to do.
        drain(pool);
    }
}
