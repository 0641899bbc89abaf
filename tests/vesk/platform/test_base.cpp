/*
 * Exercises the file-saving, host identity and user lookup functions of the platform layer against
 * the real system. The saving tests work in scratch directories and compare the target's content
 * and often the directory listing, which exposes leftover temporaries. Failures are injected
 * through FileOps subclasses handed to SaveFile or SyncFile, so one chosen system call fails or
 * stops while the others really run. Host identity and user lookups are remembered between calls,
 * so their tests reset them before relying on a fresh result. Guards restore the environment and
 * the umask, which belong to the whole process.
 */
#include "vesk/platform/base.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::platform;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;

namespace {

// A scratch directory whose entries can be listed by name.
struct ListedDir : vesk::testsupport::TempDir {
    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(path())) names.insert(e.path().filename().string());
        return names;
    }
};

class EnvGuard {
public:
    // Keeps an unset variable apart from an empty one, so that the destructor can restore either
    // state.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    void set(const char* value) {
        if (value)
            ::setenv(name_.c_str(), value, 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

class UmaskGuard {
public:
    // umask() returns the previous mask as it sets the new one, which gives the destructor its
    // value.
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

// Fails the n-th call (1-based) of one operation with a chosen errno; every
// other call goes to the system.
class FailingOps : public FileOps {
public:
    enum class Op { Write, Fdatasync, Fsync, Close, Rename };
    FailingOps(Op op, int nth, int err) : op_(op), nth_(nth), err_(err) {}

    ssize_t write(int fd, const void* data, size_t size) override {
        if (hit(Op::Write)) return -1;
        return FileOps::write(fd, data, size);
    }
    int fdatasync(int fd) override { return hit(Op::Fdatasync) ? -1 : FileOps::fdatasync(fd); }
    int fsync(int fd) override { return hit(Op::Fsync) ? -1 : FileOps::fsync(fd); }
    int close(int fd) override {
        if (hit(Op::Close)) {
            // The descriptor is gone after a failed close, as on Linux.
            FileOps::close(fd);
            // hit() has already set errno, but the real close in between may have changed it.
            errno = err_;
            return -1;
        }
        return FileOps::close(fd);
    }
    int rename(const char* from, const char* to) override {
        return hit(Op::Rename) ? -1 : FileOps::rename(from, to);
    }

private:
    // Counts only calls of the chosen operation and fails exactly one of them: with Fsync and 2,
    // the first fsync runs, the second fails and a third would run again. Writes in between do not
    // count.
    bool hit(Op op) {
        if (op != op_) return false;
        if (++calls_ != nth_) return false;
        errno = err_;
        return true;
    }
    Op op_;
    int nth_, err_, calls_ = 0;
};

class PlatformBase : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vesk::setup_logging(); }
};

}  // namespace

// ---------------------------------------------------------------- SaveFile

TEST_F(PlatformBase, SaveFileReplacesTargetAndLeavesNoTemporary) {
    ListedDir d;
    std::string target = d / "config";
    write_file(target, "old");
    std::string big(200000, 'x');  // larger than the write buffer
    {
        SaveFile f(target);
        f.write("new ");
        f.write(big);
        f.commit();
    }
    EXPECT_EQ(read_file(target), "new " + big);
    EXPECT_EQ(d.listing(), std::set<std::string>{"config"});

    save_file(target, "third");
    EXPECT_EQ(read_file(target), "third");
    EXPECT_EQ(d.listing(), std::set<std::string>{"config"});
}

TEST_F(PlatformBase, SaveFileTemporaryIsNamedAfterTargetInItsDirectory) {
    ListedDir d;
    // The temporary exists from construction on. f is never committed here, so the checks see the
    // file before the destructor removes it.
    SaveFile f(d / "key");
    std::string tmp = f.tmp_path();
    EXPECT_EQ(tmp.rfind(d.path() + "/key-", 0), 0u) << tmp;
    EXPECT_EQ(tmp.substr(tmp.size() - 4), ".tmp");
    EXPECT_TRUE(fs::exists(tmp));
}

// A failure at any step before the rename keeps the old content and removes
// the temporary file; nothing half-written is ever visible under the name.
TEST_F(PlatformBase, SaveFileFailureKeepsOldContent) {
    struct Case {
        const char* what;
        FailingOps::Op op;
        int nth;
        int err;
    };
    const Case cases[] = {
        {"first write", FailingOps::Op::Write, 1, EIO},
        {"second write", FailingOps::Op::Write, 2, ENOSPC},
        {"data sync", FailingOps::Op::Fdatasync, 1, EIO},
        {"close", FailingOps::Op::Close, 1, EIO},
        {"directory sync before rename", FailingOps::Op::Fsync, 1, EIO},
        {"rename", FailingOps::Op::Rename, 1, EXDEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListedDir d;
        std::string target = d / "security-id";
        write_file(target, "old content");
        FailingOps ops(c.op, c.nth, c.err);
        // The SaveFile lives inside the lambda, so its destructor has run by the time the
        // directory is listed below.
        EXPECT_TRUE(testsupport::throws<OSError>(
            [&] {
                SaveFile f(target, 0666, &ops);
                f.write(std::string(100000, 'a'));  // goes to the file directly
                f.write(std::string(100000, 'b'));
                f.commit();
            },
            [&](const OSError& e) { EXPECT_EQ(e.errno_(), c.err); })) << "no error raised";
        EXPECT_EQ(read_file(target), "old content");
        EXPECT_EQ(d.listing(), std::set<std::string>{"security-id"});
    }
}

TEST_F(PlatformBase, SaveFileDirectorySyncAfterRenameIsReported) {
    ListedDir d;
    std::string target = d / "f";
    write_file(target, "old");
    // The first fsync is the directory sync before the rename, so the second is the one after it.
    FailingOps ops(FailingOps::Op::Fsync, 2, EIO);
    EXPECT_THROW(save_file(target, "new", 0666, &ops), OSError);
    // The rename happened: the new content is complete, only its durability
    // could not be confirmed.
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(d.listing(), std::set<std::string>{"f"});
}

TEST_F(PlatformBase, SaveFileScopeLeftWithoutCommitKeepsTarget) {
    ListedDir d;
    std::string target = d / "f";
    write_file(target, "old");
    try {
        SaveFile f(target);
        f.write("partial");
        // Unwinding destroys f without a commit(), which must drop the temporary and leave the
        // target alone.
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(d.listing(), std::set<std::string>{"f"});
}

TEST_F(PlatformBase, SaveFileRenameOntoDirectoryFails) {
    ListedDir d;
    // rename() refuses to put a regular file in place of a directory. The entry inside lets the
    // test see that the directory was not emptied or swapped either.
    std::string target = d / "target";
    fs::create_directory(target);
    write_file(target + "/inside", "x");
    EXPECT_THROW(save_file(target, "data"), OSError);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(target + "/inside"), "x");
    EXPECT_EQ(d.listing(), std::set<std::string>{"target"});
}

TEST_F(PlatformBase, SaveFileModeIsAppliedBeforeUmask) {
    ListedDir d;
    {
        // With umask 0 nothing but the mode argument can take bits away, so 0600 must come from
        // the save itself.
        UmaskGuard u(0);
        save_file(d / "secret", "k", 0600);
    }
    {
        UmaskGuard u(022);
        save_file(d / "plain", "p");
    }
    struct stat st;
    ASSERT_EQ(::stat((d / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((d / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Stops a SaveFile at its rename: tells the parent 'R' and waits there until
// it is killed.
class StopAtRenameOps : public FileOps {
public:
    StopAtRenameOps(int up, int down) : up_(up), down_(down) {}
    int rename(const char*, const char*) override {
        vesk::testsupport::send(up_, 'R');
        // Blocks until the parent kills the child. Should it return, _exit() ends the process
        // without running destructors, so the SaveFile still cannot remove its temporary.
        vesk::testsupport::receive(down_);
        ::_exit(3);
    }

private:
    int up_, down_;
};

TEST_F(PlatformBase, SaveFileKilledAtTheRenameLeavesATemporaryThatTheSweepRemovesOnceOld) {
    ListedDir d;
    const std::string target = d / "location";
    write_file(target, "old");
    {
        vesk::testsupport::Child writer([&](int up, int down) {
            StopAtRenameOps stop(up, down);
            save_file(target, "new", 0600, &stop);
            return 0;
        });
        // Once 'R' arrives the child stands in rename(), with the new content already in the
        // temporary. Killing it earlier could leave a partial file or none.
        ASSERT_EQ(writer.wait_for(), "R");
        writer.kill();
    }
    std::set<std::string> left = d.listing();
    left.erase("location");
    ASSERT_EQ(left.size(), 1u);
    const std::string tmp = d / *left.begin();
    EXPECT_TRUE(is_save_temporary(*left.begin(), "location")) << tmp;
    EXPECT_EQ(read_file(tmp), "new");
    EXPECT_EQ(read_file(target), "old");

    const std::vector<std::string> own = {"location", "key-type"};
    EXPECT_EQ(remove_stale_save_temporaries(d.path(), own, 3600), 0u);  // a writer may be about to rename it
    EXPECT_TRUE(fs::exists(tmp));

    // Old, but not a temporary of these targets: kept.
    const std::vector<std::string> kept_old = {"location",           "other-abcd1234.tmp",    "location-abcd123.tmp",
                                               "location-ABCD1234.tmp", "location-abcd1234.tm", "locationabcd12345.tmp",
                                               "location-abcd1234.tmp.x"};
    // Apart from the target itself, these names miss the pattern: a foreign target, seven
    // characters instead of eight, capitals, a cut or extended ending, a missing dash. All are
    // aged by 7200 seconds, so age cannot be what saves them.
    for (const auto& n : kept_old) {
        if (n != "location") write_file(d / n, "keep");
        vesk::testsupport::make_older(d / n, 7200);
    }
    // This link and the directory below have fitting names, with eight characters before .tmp, and
    // are aged as well, so their file type must keep them. The fresh file fits in name and type
    // and is kept by age alone.
    fs::create_symlink(target, d / "key-type-link0000.tmp");
    vesk::testsupport::make_older(d / "key-type-link0000.tmp", 7200);
    fs::create_directory(d / "key-type-dir_0000.tmp");
    vesk::testsupport::make_older(d / "key-type-dir_0000.tmp", 7200);
    write_file(d / "key-type-fresh_00.tmp", "fresh");
    // Old temporaries of these targets: removed.
    write_file(d / "key-type-a1b2_c3d.tmp", "stale");
    vesk::testsupport::make_older(d / "key-type-a1b2_c3d.tmp", 7200);
    vesk::testsupport::make_older(tmp, 7200);

    // The two are the killed writer's temporary and key-type-a1b2_c3d.tmp, whose middle part shows
    // that digits and underscores are accepted.
    EXPECT_EQ(remove_stale_save_temporaries(d.path(), own, 3600), 2u);
    std::set<std::string> expected(kept_old.begin(), kept_old.end());
    expected.insert({"key-type-link0000.tmp", "key-type-dir_0000.tmp", "key-type-fresh_00.tmp"});
    EXPECT_EQ(d.listing(), expected);
    EXPECT_EQ(read_file(target), "old");
    // A directory that does not exist counts as nothing to remove, not as an error.
    EXPECT_EQ(remove_stale_save_temporaries(d / "missing", own, 3600), 0u);
}

// ---------------------------------------------------------------- SyncFile

TEST_F(PlatformBase, SyncFileCreatesExclusively) {
    ListedDir d;
    std::string p = d / "segment";
    {
        SyncFile f(p);
        f.write("abc");
        // Syncing midway must not end the file: the 70000 bytes written afterwards join the first
        // 3, giving the 70003 checked below.
        f.sync();
        f.write(std::string(70000, 'z'));
        f.close();
        EXPECT_TRUE(f.closed());
    }
    EXPECT_EQ(read_file(p), "abc" + std::string(70000, 'z'));
    try {
        SyncFile again(p);
        FAIL() << "existing file was opened";
    } catch (const OSError& e) {
        EXPECT_EQ(e.errno_(), EEXIST);
    }
    EXPECT_EQ(read_file(p).size(), 70003u);
}

TEST_F(PlatformBase, SyncFileDoesNotFollowSymlink) {
    ListedDir d;
    write_file(d / "victim", "keep");
    fs::create_symlink(d / "victim", d / "link");
    // Writing through the link would change a file under another name, so the constructor must
    // fail and victim keep its content.
    EXPECT_THROW(SyncFile(d / "link"), OSError);
    EXPECT_EQ(read_file(d / "victim"), "keep");
}

TEST_F(PlatformBase, SyncFileCloseReportsSyncFailureAfterClosing) {
    ListedDir d;
    FailingOps ops(FailingOps::Op::Fdatasync, 1, EIO);
    SyncFile f(d / "x", 0666, &ops);
    f.write("data");
    // Taken before close(), since the number is needed afterwards to ask the kernel whether it is
    // still open; F_GETFD fails on a closed descriptor.
    int fd = f.fileno();
    EXPECT_THROW(f.close(), OSError);
    EXPECT_TRUE(f.closed());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the descriptor was released
}

TEST_F(PlatformBase, SyncDirRaisesForMissingDirectory) {
    ListedDir d;
    EXPECT_NO_THROW(sync_dir(d.path()));
    try {
        sync_dir(d / "missing");
        FAIL();
    } catch (const OSError& e) {
        EXPECT_EQ(e.errno_(), ENOENT);
    }
}

// ---------------------------------------------------------------- identity

TEST_F(PlatformBase, HostIdFromEnvironment) {
    EnvGuard g("VESK_HOST_ID");
    g.set("backup-host@42");
    reset_host_identity();
    EXPECT_EQ(hostid(), "backup-host@42");
    EXPECT_EQ(get_process_id(), (ProcessId{"backup-host@42", static_cast<int64_t>(getpid()), 0}));

    // An empty value counts as not set: the id is then built from fqdn(), "@" and a decimal
    // number.
    g.set("");
    reset_host_identity();
    std::string id = hostid();
    std::string prefix = fqdn() + "@";
    ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
    std::string node = id.substr(prefix.size());
    EXPECT_FALSE(node.empty());
    EXPECT_TRUE(std::all_of(node.begin(), node.end(), ::isdigit)) << id;
    EXPECT_LT(std::stoull(node), 1ULL << 48);

    // Computed again, the id is the same: locks of this host stay ours.
    reset_host_identity();
    EXPECT_EQ(hostid(), id);
    // Drops the id computed here, because the guard is about to restore the variable and later
    // callers must see that state.
    reset_host_identity();
}

TEST_F(PlatformBase, ShortHostname) {
    EXPECT_EQ(short_hostname("web1.example.org"), "web1");
    EXPECT_EQ(short_hostname("plain"), "plain");
    EXPECT_EQ(hostname().find('.'), std::string::npos);
}

TEST_F(PlatformBase, NodeIdChoice) {
    struct Case {
        std::vector<std::string> macs;
        std::optional<uint64_t> expected;
    };
    // The two low bits of the first byte decide: 0x01 marks multicast and 0x02 a locally
    // administered address. 52 and 0a have 0x02 set and are passed over, while 00:16:3e:00:00:01
    // is read as one number, first byte highest: 0x00163e000001.
    const Case cases[] = {
        {{"52:54:00:12:34:56\n", "00:16:3e:00:00:01"}, 0x00163e000001ULL},  // smallest universal one
        {{"02:42:ac:11:00:02", "00:00:00:00:00:00"}, std::nullopt},         // local and zero only
        {{"01:00:5e:00:00:01", "ff:ff:ff:ff:ff:ff"}, std::nullopt},         // multicast, broadcast
        {{"garbage", "00:16:3e:00:00", "00:16:3e:00:00:0g"}, std::nullopt},  // malformed
        {{"0a:00:00:00:00:01", "00:25:90:aa:bb:cc"}, 0x002590aabbccULL},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_node_id(c.macs), c.expected);
}

// ---------------------------------------------------------------- users and groups

TEST_F(PlatformBase, UserAndGroupLookups) {
    // Earlier lookups may have been remembered; starting from empty caches makes the first miss
    // below a real one.
    clear_user_group_caches();
    const uint32_t unused = 3999999999u;
    EXPECT_EQ(uid2user(0), "root");
    EXPECT_EQ(gid2group(0), "root");
    EXPECT_EQ(uid2user(unused), std::nullopt);
    EXPECT_EQ(uid2user(unused, "fallback"), "fallback");
    EXPECT_EQ(gid2group(unused, "g"), "g");
    EXPECT_EQ(user2uid("root"), 0u);
    EXPECT_EQ(group2gid("root"), 0u);
    EXPECT_EQ(user2uid("", 7), 7u);
    EXPECT_EQ(group2gid("", 8), 8u);
    EXPECT_EQ(user2uid("no-such-user-vesk", 9), 9u);
    EXPECT_EQ(group2gid("no-such-group-vesk"), std::nullopt);
    // The explicit length keeps the NUL inside the name. Passed on as a C string it would be cut
    // to "ro", so such a name must yield the default.
    EXPECT_EQ(user2uid(std::string("ro\0ot", 5), 5), 5u);
    // A remembered miss still takes each call's own default.
    EXPECT_EQ(uid2user(unused, "other"), "other");
}

TEST_F(PlatformBase, HomeDirectoriesFromTheUserDatabase) {
    EXPECT_EQ(user_home("root"), "/root");
    EXPECT_EQ(user_home("no-such-user-vesk"), std::nullopt);
    // Without an argument the home of the current user is returned, which the test knows in
    // advance only for root.
    if (::getuid() == 0) {
        EXPECT_EQ(user_home(), "/root");
    }
}
