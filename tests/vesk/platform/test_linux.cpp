#include "vesk/platform/linux.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace fs = std::filesystem;
using namespace vesk;
using namespace vesk::platform;

namespace {

// Immutable or append-only files cannot be removed: they are cleared first.
struct ChattrDir : vesk::testsupport::TempDir {
    ChattrDir() : vesk::testsupport::TempDir("linux") {}
    ~ChattrDir() {
        std::string cmd = "chattr -R -i -a '" + path() + "' >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
    }
};

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Runs a shell command and returns its standard output.
std::string run(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
    return out;
}

struct stat lstat_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The uid of a user that exists on every Debian system but is not root.
constexpr uint32_t NOBODY = 65534;

class PlatformLinux : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vesk::setup_logging(); }
};

}  // namespace

// ---------------------------------------------------------------- ACLs

TEST_F(PlatformLinux, AclGetNamesAndIds) {
    ChattrDir d;
    std::string f = d / "file";
    touch(f);
    ASSERT_EQ(std::system(("setfacl -m u:nobody:rw,g:root:r '" + f + "'").c_str()), 0);
    struct stat st = lstat_of(f);
    AclFields acl = acl_get(f, st);
    ASSERT_TRUE(acl.acl_access);
    EXPECT_FALSE(acl.acl_default);  // files have none
    EXPECT_NE(acl.acl_access->find("user:nobody:rw-:65534\n"), std::string::npos) << *acl.acl_access;
    EXPECT_NE(acl.acl_access->find("group:root:r--:0\n"), std::string::npos) << *acl.acl_access;
    EXPECT_NE(acl.acl_access->find("mask::rw-\n"), std::string::npos);

    AclFields numeric = acl_get(f, st, true);
    ASSERT_TRUE(numeric.acl_access);
    EXPECT_NE(numeric.acl_access->find("user:65534:rw-:65534\n"), std::string::npos) << *numeric.acl_access;

    // Through a descriptor the result is the same.
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(acl_get(f, st, false, fd).acl_access, acl.acl_access);
    ::close(fd);
}

TEST_F(PlatformLinux, AclGetSkipsWhatTheModeSaysAndReportsNoSupport) {
    ChattrDir d;
    std::string f = d / "plain";
    touch(f);
    EXPECT_TRUE(acl_get(f, lstat_of(f)).empty());
    // Through a descriptor too (where the missing attribute alone settles it).
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(acl_get(f, lstat_of(f), false, fd).empty());
    ::close(fd);
    // A file system without ACL support says so (callers ignore it), by path
    // and through a descriptor.
    for (bool by_fd : {false, true}) {
        SCOPED_TRACE(by_fd);
        int pfd = by_fd ? ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC) : -1;
        EXPECT_TRUE(testsupport::throws<OSError>(
            [&] { acl_get("/proc/self/comm", lstat_of("/proc/self/comm"), false, pfd); },
            [&](const OSError& e) { EXPECT_TRUE(e.errno_() == ENOTSUP || e.errno_() == EOPNOTSUPP) << e.what(); }));
        if (pfd >= 0) ::close(pfd);
    }
}

TEST_F(PlatformLinux, AclRoundTripOnDirectoryWithDefault) {
    ChattrDir d;
    std::string src = d / "src", dst = d / "dst";
    fs::create_directory(src);
    fs::create_directory(dst);
    ASSERT_EQ(std::system(("setfacl -m u:nobody:rwx '" + src + "'").c_str()), 0);
    ASSERT_EQ(std::system(("setfacl -d -m u:nobody:r-x,g:root:rwx '" + src + "'").c_str()), 0);
    AclFields acl = acl_get(src, lstat_of(src));
    ASSERT_TRUE(acl.acl_access);
    ASSERT_TRUE(acl.acl_default);
    acl_set(dst, acl);
    EXPECT_EQ(run("getfacl -cpn '" + dst + "' 2>/dev/null"), run("getfacl -cpn '" + src + "' 2>/dev/null"));
    EXPECT_NE(run("getfacl -cpn '" + dst + "' 2>/dev/null").find("default:user:65534:r-x"), std::string::npos);
}

TEST_F(PlatformLinux, AclSetMapsNamesUnlessNumeric) {
    ChattrDir d;
    std::string f = d / "file";
    touch(f);
    struct Case {
        const char* text;
        bool numeric;
        const char* expected_entry;  // in getfacl -n output
    };
    const Case cases[] = {
        // The name wins over the stored id when it exists here.
        {"user::rw-\nuser:nobody:r--:1234\ngroup::r--\nmask::r--\nother::---\n", false, "user:65534:r--"},
        // With numeric ids the stored id is used.
        {"user::rw-\nuser:nobody:r--:1234\ngroup::r--\nmask::r--\nother::---\n", true, "user:1234:r--"},
        // An unknown name falls back to its stored id.
        {"user::rw-\nuser:no-such-user-vesk:rw-:4321\ngroup::r--\nmask::rw-\nother::---\n", false, "user:4321:rw-"},
        // The plain form without ids, and without a mask (computed).
        {"user::rw-\ngroup:root:rwx\ngroup::r--\nother::r--\n", false, "group:0:rwx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AclFields acl;
        acl.acl_access = c.text;
        acl_set(f, acl, c.numeric);
        EXPECT_NE(run("getfacl -cn '" + f + "' 2>/dev/null").find(c.expected_entry), std::string::npos)
            << run("getfacl -cn '" + f + "' 2>/dev/null");
    }
}

TEST_F(PlatformLinux, AclTextNumericForm) {
    EXPECT_EQ(acl_text_numeric("user::rw-\nuser:root:r--:77\ngroup::r--\nmask::r--\nother::---\n", false),
              "user::rw-\nuser:0:r--\ngroup::r--\nmask::r--\nother::---\n");
    EXPECT_EQ(acl_text_numeric("user:root:r--:77", true), "user:77:r--\n");
    EXPECT_EQ(acl_text_numeric("u::rwx,g::r-x,o::---", false), "user::rwx\ngroup::r-x\nother::---\n");
    for (const char* bad : {"user:root", "frob::rwx", "user::rwz", "user:no-such-user-vesk:rw-", "mask:x:rw-"})
        EXPECT_THROW(acl_text_numeric(bad, false), OSError) << bad;
}

TEST_F(PlatformLinux, AclSetErrors) {
    ChattrDir d;
    std::string f = d / "file";
    touch(f);
    AclFields invalid;
    invalid.acl_access = "user::rw-\n";  // lacks group and other entries
    try {
        acl_set(f, invalid);
        FAIL();
    } catch (const OSError& e) {
        EXPECT_EQ(e.errno_(), EINVAL);
    }
    AclFields ok;
    ok.acl_access = "user::rw-\nuser:nobody:r--\ngroup::r--\nmask::r--\nother::---\n";
    try {
        acl_set("/proc/self/comm", ok);
        FAIL();
    } catch (const OSError& e) {
        EXPECT_TRUE(e.errno_() == ENOTSUP || e.errno_() == EOPNOTSUPP) << e.what();
    }
}

TEST_F(PlatformLinux, AclNeverThroughSymlink) {
    ChattrDir d;
    std::string f = d / "target", l = d / "link";
    touch(f);
    fs::create_symlink(f, l);
    ASSERT_EQ(std::system(("setfacl -m u:nobody:rw '" + f + "'").c_str()), 0);
    EXPECT_TRUE(acl_get(l, lstat_of(l)).empty());
    // Even with a stale stat result that says "regular file".
    EXPECT_TRUE(acl_get(l, lstat_of(f)).empty());
    std::string before = run("getfacl -cn '" + f + "' 2>/dev/null");
    AclFields acl;
    acl.acl_access = "user::rwx\nuser:root:rwx\ngroup::rwx\nmask::rwx\nother::rwx\n";
    acl_set(l, acl);
    EXPECT_EQ(run("getfacl -cn '" + f + "' 2>/dev/null"), before);
}

// ---------------------------------------------------------------- flags

TEST_F(PlatformLinux, FlagMapping) {
    EXPECT_EQ(bsd_to_linux_flags(UF_NODUMP), static_cast<uint32_t>(FS_NODUMP_FL));
    EXPECT_EQ(bsd_to_linux_flags(SF_IMMUTABLE | UF_APPEND), static_cast<uint32_t>(FS_IMMUTABLE_FL | FS_APPEND_FL));
    EXPECT_EQ(linux_to_bsd_flags(FS_NODUMP_FL | FS_IMMUTABLE_FL | FS_EXTENT_FL), UF_NODUMP | UF_IMMUTABLE);
    EXPECT_EQ(bsd_to_linux_flags(UF_HIDDEN | SF_ARCHIVED), 0u);
}

TEST_F(PlatformLinux, FlagsRoundTripKeepingUnmappedBits) {
    ChattrDir d;
    std::string f = d / "file", dir = d / "dir";
    touch(f);
    fs::create_directory(dir);
    for (const std::string& p : {f, dir}) {
        SCOPED_TRACE(p);
        std::string before = run("lsattr -d '" + p + "'");
        bool extents = before.find('e') < before.find(' ');
        set_flags(p, UF_NODUMP);
        EXPECT_EQ(get_flags(p, lstat_of(p)), UF_NODUMP);
        std::string after = run("lsattr -d '" + p + "'");
        EXPECT_NE(after.substr(0, after.find(' ')).find('d'), std::string::npos) << after;
        // The ext4 extents flag has no BSD counterpart and must survive.
        if (extents) {
            EXPECT_NE(after.substr(0, after.find(' ')).find('e'), std::string::npos) << after;
        }
        set_flags(p, 0);
        EXPECT_EQ(get_flags(p, lstat_of(p)), 0u);
    }
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    set_flags(f, UF_NODUMP | UF_APPEND, fd);
    EXPECT_EQ(get_flags(f, lstat_of(f), fd), UF_NODUMP | UF_APPEND);
    set_flags(f, 0, fd);
    ::close(fd);
}

TEST_F(PlatformLinux, FlagsOnlyForRegularFilesAndDirectories) {
    ChattrDir d;
    std::string f = d / "file", l = d / "link", fifo = d / "fifo";
    touch(f);
    fs::create_symlink(f, l);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(std::system(("chattr +d '" + f + "'").c_str()), 0);
    // A link reports nothing and setting through it changes nothing.
    EXPECT_EQ(get_flags(l, lstat_of(l)), 0u);
    set_flags(l, 0);
    EXPECT_EQ(get_flags(f, lstat_of(f)), UF_NODUMP);
    // A stale stat result that says "regular file" still does not follow the link.
    EXPECT_EQ(get_flags(l, lstat_of(f)), 0u);
    // A FIFO is neither opened for reading in a way that blocks nor flagged.
    EXPECT_EQ(get_flags(fifo, lstat_of(fifo)), 0u);
    set_flags(fifo, UF_NODUMP);
    EXPECT_EQ(get_flags("/dev/null", lstat_of("/dev/null")), 0u);
    set_flags("/dev/null", UF_NODUMP);
    // A file system without inode flags gives none.
    EXPECT_EQ(get_flags("/proc/sys", lstat_of("/proc/sys")), 0u);
}
