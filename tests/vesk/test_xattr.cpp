/*
 * Exercises extended attributes on real files at two levels: single native calls, which throw
 * OSError on failure, and whole maps, where a failing attribute becomes a logged warning and the
 * rest carry on. Files in /proc stand for a file system without attribute support. The read buffer
 * and the warning state outlive a single call, so tests that depend on either reset it first.
 * Permission cases run a lambda as nobody and get back a number that tells which check failed.
 */
#include "vesk/xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/nobody.h"
#include "support/scratch.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/platform/linux.h"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::xattr;
using vesk::testsupport::as_nobody;

namespace {

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Runs a shell command and returns its standard output.
std::string output_of(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    // A command that could not be started looks like one that printed nothing, and the exit status
    // is dropped, so callers have to compare the text.
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
    return out;
}

// Searchable by other users: some cases run as nobody.
struct SharedDir : vesk::testsupport::TempDir {
    // The base directory picks the file system under test, as limits on attribute sizes differ
    // between them.
    explicit SharedDir(const std::string& base = "/tmp") : vesk::testsupport::TempDir("xattr", 0755, base) {}
};

// Every log record, with the run's warnings and exit code cleared before and
// after.
struct RunLogCapture : vesk::testsupport::LogCapture {
    RunLogCapture() { init_ec_warnings(); }
    ~RunLogCapture() { init_ec_warnings(); }
};

}  // namespace

// ---------------------------------------------------------------- the native calls

TEST(Xattr, NativeCallsOnPathAndDescriptor) {
    SharedDir d;
    std::string f = d / "file";
    touch(f);
    setxattr(f, "user.b", "2");
    setxattr(f, "user.empty", "");
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The length is passed because the value starts with a NUL byte: built from a plain C string
    // it would be empty.
    setxattr(fd, "user.a", std::string("\0\xff", 2));
    auto names = listxattr(fd);
    // The system lists names in no promised order, so they are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"user.a", "user.b", "user.empty"}));
    EXPECT_EQ(getxattr(f, "user.a"), std::string("\0\xff", 2));
    EXPECT_EQ(getxattr(fd, "user.empty"), "");
    ::close(fd);
    // Cross-check with the system tools.
    EXPECT_NE(output_of("getfattr -n user.b --only-values '" + f + "' 2>/dev/null"), "");
    EXPECT_EQ(output_of("getfattr -n user.b --only-values '" + f + "' 2>/dev/null"), "2");
}

TEST(Xattr, NativeCallErrors) {
    SharedDir d;
    std::string f = d / "file";
    touch(f);
    try {
        getxattr(f, "user.missing");
        FAIL();
    } catch (const OSError& e) {
        EXPECT_EQ(e.errno_(), platform::ENOATTR);
        EXPECT_EQ(e.filename(), f);
    }
    // A descriptor is named "<FD n>" in the error.
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    // A number well above the one just closed, so that most likely nothing is open there and the
    // call fails with EBADF.
    int bad = fd + 100;
    ::close(fd);
    try {
        listxattr(bad);
        FAIL();
    } catch (const OSError& e) {
        EXPECT_EQ(e.errno_(), EBADF);
        EXPECT_EQ(e.filename(), "<FD " + std::to_string(bad) + ">");
        EXPECT_NE(std::string(e.what()).find("'<FD " + std::to_string(bad) + ">'"), std::string::npos);
    }
    // A file system without extended attributes.
    try {
        setxattr("/proc/self/comm", "user.a", "b");
        FAIL();
    } catch (const OSError& e) {
        EXPECT_TRUE(e.errno_() == ENOTSUP || e.errno_() == EOPNOTSUPP) << e.what();
    }
}

TEST(Xattr, NativeCallsDoNotFollowSymlinkUnlessAsked) {
    SharedDir d;
    std::string f = d / "target", l = d / "link";
    touch(f);
    fs::create_symlink(f, l);
    setxattr(f, "user.t", "v");
    // The attribute sits on the target, so the link itself has none to list.
    EXPECT_TRUE(listxattr(l).empty());
    EXPECT_EQ(listxattr(l, true), std::vector<std::string>{"user.t"});
    // User attributes are not allowed on symbolic links themselves.
    EXPECT_THROW(setxattr(l, "user.x", "y"), OSError);
    // The refused write did not slip through the link to its target.
    EXPECT_EQ(listxattr(f), std::vector<std::string>{"user.t"});
}

// ---------------------------------------------------------------- attribute maps

TEST(Xattr, GetAllReadsSortedMapWithoutAcls) {
    RunLogCapture log;
    SharedDir d;
    std::string f = d / "file";
    touch(f);
    EXPECT_TRUE(get_all(f).empty());
    setxattr(f, "user.zeta", "z");
    setxattr(f, "user.alpha", "");
    setxattr(f, "user.bin", std::string("\x00\x01\xfe", 3));
    // The kernel shows this ACL as a system.posix_acl_access attribute, so the file now has one
    // that the map must leave out.
    ASSERT_EQ(std::system(("setfacl -m u:nobody:r '" + f + "'").c_str()), 0);
    XattrMap expected{{"user.alpha", ""}, {"user.bin", std::string("\x00\x01\xfe", 3)}, {"user.zeta", "z"}};
    // ACLs are saved by the ACL calls (with names), not as raw attributes.
    EXPECT_EQ(get_all(f), expected);
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(get_all(fd), expected);
    ::close(fd);
    // Not through a symbolic link unless asked.
    fs::create_symlink(f, d / "link");
    EXPECT_TRUE(get_all(d / "link").empty());
    EXPECT_EQ(get_all(d / "link", true), expected);
    EXPECT_TRUE(log.lines().empty());
    // The item form keeps every byte.
    EXPECT_EQ(from_stable_dict(to_stable_dict(expected)), expected);
}

TEST(Xattr, BufferGrowsByDoublingAndStays) {
    RunLogCapture log;
    // ext4 keeps a file's attributes in one block; tmpfs takes values up to 64 KiB.
    std::optional<SharedDir> d;
    // A scratch directory that cannot be made there leaves the optional empty, and the test is
    // skipped instead of failing.
    try {
        d.emplace("/dev/shm");
    } catch (const std::runtime_error&) {
    }
    if (!d || !is_enabled(d->path())) GTEST_SKIP() << "needs a tmpfs with user attributes";
    std::string f = *d / "file";
    touch(f);
    // Earlier reads in the same process may have grown the buffer, and the sizes below hold only
    // from a fresh start.
    reset_buffer();
    EXPECT_EQ(buffer_size(), BUFFER_INITIAL_SIZE);
    std::string value(5000, 'v');
    setxattr(f, "user.big", value);
    EXPECT_EQ(get_all(f), (XattrMap{{"user.big", value}}));
    // 5000 bytes do not fit in 4096 but do in 8192, so the doubling stops there.
    EXPECT_EQ(buffer_size(), 8192u);
    setxattr(f, "user.small", "s");
    get_all(f);
    // Reading everything again, a short value included, neither shrinks nor grows it.
    EXPECT_EQ(buffer_size(), 8192u);
    // Exactly the buffer's size does not fit: the result must be shorter.
    std::string exact(8192, 'e');
    setxattr(f, "user.big", exact);
    EXPECT_EQ(get_all(f).at("user.big"), exact);
    EXPECT_EQ(buffer_size(), 16384u);
    // Later tests should not inherit the grown buffer.
    reset_buffer();
}

TEST(Xattr, BufferLimitIsAnOsError) {
    // The requested size is twice the limit, as one more doubling from 16777216 would ask for.
    BufferLimitExceeded e(33554432, BUFFER_LIMIT);
    // Bound to the base class, so that handlers of OSError are shown to get the full message.
    const OSError& os = e;
    EXPECT_STREQ(os.what(), "Requested buffer size 33554432 is above the limit of 16777216.");
}

TEST(Xattr, NoSupportGivesEmptyMap) {
    RunLogCapture log;
    EXPECT_TRUE(get_all("/proc/self/comm").empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(Xattr, SetAllWritesEveryAttributeAndWarnsPerFailure) {
    RunLogCapture log;
    SharedDir d;
    std::string f = d / "file";
    touch(f);
    // 70000 bytes exceed the 65536 that Linux allows for any value, so this one fails everywhere.
    // user.z sorts after it and must still be written.
    XattrMap attrs{{"user.a", "1"}, {"user.huge", std::string(70000, 'h')}, {"user.z", ""}};
    EXPECT_TRUE(set_all(f, attrs));
    EXPECT_EQ(get_all(f), (XattrMap{{"user.a", "1"}, {"user.z", ""}}));
    EXPECT_EQ(log.count_containing("When setting extended attribute user.huge: too big for this filesystem ("), 1u)
        << (log.lines().empty() ? "" : log.lines().front());
    // A full attribute block (ext4): the length is named.
    if (set_all(f, XattrMap{{"user.fill", std::string(8000, 'f')}})) {
        // Whether 8000 bytes fit depends on the file system below /tmp, so the message is checked
        // only when the write failed.
        EXPECT_EQ(log.count_containing("When setting extended attribute user.fill: fs full or xattr too big? [xattr len = 8000] ([Errno 28]"), 1u);
    }
    // The result tells whether this call warned: the earlier failures on the same file do not
    // carry over.
    EXPECT_FALSE(set_all(f, XattrMap{{"user.b", "2"}}));
    EXPECT_EQ(getxattr(f, "user.b"), "2");
    // Unsupported file system: a warning per attribute, not an exception.
    EXPECT_TRUE(set_all("/proc/self/comm", XattrMap{{"user.p", "q"}}));
    EXPECT_EQ(log.count_containing("When setting extended attribute user.p: [Errno 95]"), 1u);
}

TEST(Xattr, SetAllTrustedNamespaceAsUnprivilegedUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    SharedDir d;
    std::string f = d / "file";
    touch(f);
    // Owned by nobody, so that user.ok may be written and only the trusted namespace, which needs
    // privileges, is refused with EPERM (1).
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    // Each check returns its own number, so a failing rc names the one that broke; 0 means all
    // held.
    int rc = as_nobody([&] {
        RunLogCapture log;
        bool warned = set_all(f, XattrMap{{"trusted.secret", "t"}, {"user.ok", "u"}});
        if (!warned) return 1;
        if (log.count_containing("When setting extended attribute trusted.secret: [Errno 1]") != 1) return 2;
        // One record in all: user.ok brought no warning of its own.
        if (log.lines().size() != 1) return 3;
        if (getxattr(f, "user.ok") != "u") return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Xattr, UnreadableAttributeIsLeftOutWithWarningThatCounts) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    SharedDir d;
    std::string f = d / "private";
    touch(f);
    setxattr(f, "user.note", "n");
    // Listing names needs no read permission on the file, but reading a user attribute's value
    // does. So nobody still sees user.note and then gets EACCES (13) for it.
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);  // root's, unreadable for nobody
    int rc = as_nobody([&] {
        RunLogCapture log;
        XattrMap m = get_all(f);
        if (!m.empty()) return 1;
        if (log.count_containing("When getting extended attribute user.note: [Errno 13]") != 1) return 2;
        // The warning also has to reach the exit code, which the log capture cleared at the start
        // of the lambda.
        if (get_ec() != EXIT_WARNING) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Xattr, IsEnabled) {
    SharedDir d;
    EXPECT_TRUE(is_enabled(d.path()));
    EXPECT_FALSE(is_enabled("/proc/self"));
    // A path that does not exist gives false, not an exception.
    EXPECT_FALSE(is_enabled(d / "missing"));
    // Whatever the check did in the directory, it left no file behind.
    EXPECT_TRUE(fs::is_empty(d.path()));
}
