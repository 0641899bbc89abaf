// mount and umount seen from outside: archives served through each FUSE
// binding, and through the one the default list picks, over real mounts
// (contents, metadata, options, damaged files, signals, the daemon and its
// lock, refused mounts), repositories over ssh://, sftp:// and rclone
// mounted in the background, the messages before anything is mounted, the
// binding choice at start and the veskfs program name.
//
// Real mounts need /dev/fuse and fusermount (the tests skip without them).
// Every mount is taken down again by a guard, also when a test fails, and
// every wait for a mount is bounded.
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/e2e.h"
#include "support/scratch.h"
#include "support/sshd.h"
#include "support/sshd.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::over_test_sshd;
using vesk::test::over_test_sshd;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::test::VeskProcess;
using vesk::testsupport::read_file;
using vesk::testsupport::TestSshd;
using vesk::testsupport::TestSshd;
using vesk::testsupport::write_file;

namespace {

// Looks the path up in the kernel's mount table instead of touching the path itself, so the answer
// also holds for a mount whose serving process has already ended. The comparison is textual: the
// path must be absolute and spelled as the kernel lists it.
bool mount_listed(const std::string& path) {
    std::ifstream f("/proc/self/mounts");
    std::string dev, at, rest;
    // The getline swallows the remaining fields, so the next extraction starts at the device of
    // the following line.
    while (f >> dev >> at && std::getline(f, rest))
        if (at == path) return true;
    return false;
}

// Returns the fourth field of the first matching entry, the comma-separated options. A path that
// is not mounted gives an empty string, in which a search for an option finds nothing.
std::string mount_options_of(const std::string& path) {
    std::ifstream f("/proc/self/mounts");
    std::string dev, at, type, opts, rest;
    while (f >> dev >> at >> type >> opts && std::getline(f, rest))
        if (at == path) return opts;
    return "";
}

// The device must be open to this user for reading and writing, and the shell must find fusermount
// in its PATH. Both hold before a real mount is tried, otherwise the tests skip.
bool can_mount_fuse() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && ::system("command -v fusermount >/dev/null 2>&1") == 0; }

// Takes the mount down however the test ends.
struct MountGuard {
    // Compared with the mount table as it stands, so it has to be the absolute path that mnt()
    // returns.
    std::string path;
    ~MountGuard() {
        // A test that has already unmounted leaves nothing listed, and the guard then does
        // nothing.
        if (mount_listed(path)) {
            // The lazy option detaches the mount even while a file in it is still open, as happens
            // when a failed assertion leaves a test before its close.
            const std::string cmd = "fusermount -u -z '" + path + "' >/dev/null 2>&1";
            [[maybe_unused]] int rc = ::system(cmd.c_str());
        }
    }
};

// Polls until `cond` holds or `seconds` pass.
template <class F>
bool mount_eventually(F&& cond, double seconds = 30) {
    // The steady clock keeps the bound right when the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts. With zero seconds this is the only look.
    return cond();
}

// Sets the time of a symbolic link itself, not of its target. The assertion ends only this helper,
// so a caller goes on after a failure, though the test is marked as failed.
void mount_set_times(const fs::path& p, int64_t sec, long nsec) {
    // The first entry is the access time, the second the modification time; both get the same
    // value.
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// What the mount must show of each entry, as text.
std::map<std::string, std::string> mount_facts(const fs::path& root) {
    // The map is keyed by the path relative to the root, so the facts of the source and of the
    // mounted copy can be compared directly although their roots differ.
    std::map<std::string, std::string> out;
    // Groups the names by inode number. The numbers themselves stay out of the text, because the
    // mount need not use those of the source.
    std::map<ino_t, std::vector<std::string>> linked;
    // The iterator does not descend into symbolic links to directories, so each link is described
    // as a link.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        // (fs::relative would follow a symbolic link.)
        const std::string rel = p.lexically_relative(root).string();
        struct stat st;
        // A failure becomes a fact of its own instead of stopping the walk, so the comparison
        // shows which entry was unreadable.
        if (::lstat(p.c_str(), &st) != 0) {
            out[rel] = "lstat failed";
            continue;
        }
        // The mode holds the file type as well as the permission bits. The access time is left out
        // because merely reading a file may change it.
        std::string f = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                        " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            // The hash stands in for the contents and is only comparable within one run of the
            // program, which is enough here. The block count is derived from the size, not read
            // from st_blocks, which depends on the file system: 6 bytes give (6 + 511) / 512 = 1.
            f += " size " + std::to_string(st.st_size) + " [" + std::to_string(std::hash<std::string>{}(read_file(p))) +
                 "] blocks " + std::to_string((st.st_size + 511) / 512);
            // Only files that claim further names are grouped; the count written below is that of
            // the names found in this tree, not st_nlink.
            if (st.st_nlink > 1) linked[st.st_ino].push_back(rel);
        }
        if (S_ISLNK(st.st_mode)) f += " -> " + fs::read_symlink(p).string();
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) f += " rdev " + std::to_string(st.st_rdev);
        char names[4096];
        // Fills the buffer with names that each end in a NUL, one after the other. On an error n
        // is -1 and the loop does not run, so the entry is shown without attributes.
        const ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
        for (ssize_t i = 0; i < n;) {
            std::string name(names + i);
            // Steps over the name and its NUL: "user.note" has 9 characters, so the next name
            // starts 10 bytes on.
            i += static_cast<ssize_t>(name.size()) + 1;
            // These namespaces hold things such as access control lists and security labels, which
            // the host may set on one side of the comparison only.
            if (name.rfind("system.", 0) == 0 || name.rfind("security.", 0) == 0) continue;
            char value[1024];
            const ssize_t vn = ::lgetxattr(p.c_str(), name.c_str(), value, sizeof value);
            // Built with the returned length, so a value with a NUL inside is kept whole. An
            // attribute that cannot be read shows as an empty value.
            f += " xattr " + name + "=" + std::string(value, vn > 0 ? static_cast<size_t>(vn) : 0);
        }
        out[rel] = f;
    }
    // The order of a directory walk is unspecified, so the names are sorted before the first one
    // is taken as the group's name. In the test tree both small.txt and sub/hardlink end in
    // "linked-with small.txt x2".
    for (auto& [ino, names] : linked) {
        std::sort(names.begin(), names.end());
        for (const auto& n : names) out[n] += " linked-with " + names.front() + " x" + std::to_string(names.size());
    }
    return out;
}

// A xorshift generator: the same size and seed give the same bytes on every run, while different
// stretches of the data differ, so they do not collapse into one chunk when stored.
std::string mount_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // A state of zero would stay zero through all the shifts; adding 1 keeps seed 0 from starting
    // there.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return s;
}

// Processes whose environment holds `entry` (each test's VESK_REPO is its
// own, so these are the test's mounts, daemons included).
std::vector<pid_t> mount_processes_with(const std::string& entry) {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // In /proc only the entries named by digits alone are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that has ended meanwhile, or whose environment may not be read, yields no
        // variables and is passed over.
        std::ifstream f(e.path() / "environ", std::ios::binary);
        std::string var;
        // Variables are separated by NULs and compared whole, so VESK_REPO=/a does not match a
        // process that has VESK_REPO=/a/b.
        while (std::getline(f, var, '\0'))
            if (var == entry) {
                out.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
    }
    return out;
}

// Whether the process has a file of that name mapped.
bool mount_maps(pid_t pid, const std::string& needle) {
    // Each line for a mapped file ends in its path, so part of the file name is enough to find a
    // library whatever its directory or version suffix. A process that is gone has no lines and
    // gives false.
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(f, line))
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// A binding as the tests choose it.
struct MountBinding {
    std::string label;                // the test's name
    std::optional<std::string> impl;  // VESK_FUSE_IMPL; none: unset (the default list)
    std::string module;               // the binding that must serve
    bool path_based;                  // unmounts on every signal, reports "fuse: %d inodes"
};

// The last entry leaves the variable unset and expects what the highlevel entry expects, which
// pins down the default choice. The labels use underscores because GoogleTest accepts only
// letters, digits and underscores in the names of parameterized tests.
const std::vector<MountBinding> mount_bindings = {
    {"highlevel", "highlevel", "highlevel", true},
    {"lowlevel_async", "lowlevel-async", "lowlevel-async", false},
    {"lowlevel", "lowlevel", "lowlevel", false},
    {"default_list", std::nullopt, "highlevel", true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the struct as raw bytes.
void PrintTo(const MountBinding& b, std::ostream* os) { *os << b.label; }

// Gives each test a fresh unencrypted repository and the helpers to fill and mount it. A test
// usually calls make_source(), then create(), then sets up a MountGuard and mounts; the guard is
// declared before the process object, so it is destroyed after it.
class MountE2E : public E2ETest {
protected:
    void SetUp() override {
        // Without encryption the id of a chunk can be computed from its data alone, which the test
        // with the missing chunk relies on. A failure here keeps the test body from running.
        auto r = vesk({"repo-create", "-e", "none"}, in());
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // An omitted argument selects lowlevel-async, whereas nullopt removes the variable, so a value
    // in the environment of the test run cannot stand in for the default list.
    RunOptions in(const std::optional<std::string>& binding = "lowlevel-async") {
        RunOptions o = RunOptions().with_cwd(env.dir()).with_env("VESK_REPO", repo());
        return binding ? o.with_env("VESK_FUSE_IMPL", *binding) : o.without_env("VESK_FUSE_IMPL");
    }
    std::string mnt() {
        // Creating a directory that exists is no error, so the tests call this wherever they need
        // the path.
        const std::string m = env.dir() + "/mnt";
        fs::create_directories(m);
        return m;
    }
    // The source tree of the black-box table; its times are set last.
    fs::path make_source() {
        // Creating a device node and giving a file to another owner need root's privileges, so the
        // tests that build this tree expect to run as root.
        const fs::path src = fs::path(env.dir()) / "src";
        fs::create_directories(src / "sub" / "deeper");
        write_file(src / "small.txt", "hello\n");
        write_file(src / "empty", "");
        // Large enough for reads far into the file, with 123 bytes beyond a full MiB so that the
        // end falls on no round boundary.
        write_file(src / "big.bin", mount_bytes(5 * 1024 * 1024 + 123, 7));
        write_file(src / "sub" / "deeper" / "note", "deep");
        // Both names share one inode, so the mode, attribute and times set on small.txt below show
        // at sub/hardlink too.
        fs::create_hard_link(src / "small.txt", src / "sub" / "hardlink");
        // The target is relative to the link's own directory, so it leads to small.txt in the
        // source as well as in the mount.
        fs::create_symlink("../small.txt", src / "sub" / "link");
        EXPECT_EQ(::mkfifo((src / "fifo").c_str(), 0640), 0);
        if (::mknod((src / "chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) ADD_FAILURE() << "mknod";
        EXPECT_EQ(::chmod((src / "sub" / "deeper").c_str(), 0750), 0);
        // Done after the file was written, because writing to a file can clear its set-user-ID
        // bit.
        EXPECT_EQ(::chmod((src / "small.txt").c_str(), 04755), 0);
        EXPECT_EQ(::lchown((src / "empty").c_str(), 1234, 5678), 0);
        // The length is given explicitly, since the value has a NUL in the middle: all three bytes
        // must come back, not just the first.
        EXPECT_EQ(::setxattr((src / "small.txt").c_str(), "user.note", "v\0w", 3, 0), 0);
        EXPECT_EQ(::setxattr((src / "empty").c_str(), "user.empty", "", 0, 0), 0);
        // Children first, so a parent's time is not changed afterwards.
        std::vector<fs::path> all;
        for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it)
            all.push_back(it->path());
        // Sorting through reverse iterators gives descending order. A child's path extends that of
        // its parent and so compares greater, which puts it first.
        std::sort(all.rbegin(), all.rend());
        long ns = 123456789;
        for (const auto& p : all) {
            // Each path gets its own seconds and nanoseconds: the first 1600000789 and 123456789,
            // the next 1600000790 and 123456790. Of the two hard-linked names the one handled
            // later decides the time of both, which does no harm because the expected facts are
            // read back from the disk.
            mount_set_times(p, 1600000000 + (ns % 1000), ns);
            ++ns;
        }
        // The iterator does not return the root itself, so its time is set separately.
        mount_set_times(src, 1600000000, 987654321);
        return src;
    }
    // The extra options go before the archive name. The source is given as "src" relative to the
    // working directory, so the stored paths start with src and show up in the mount as
    // <archive>/src.
    RunResult create(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"create"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(name);
        args.push_back("src");
        return vesk(args, in());
    }
    // A foreground mount, waited for.
    std::unique_ptr<VeskProcess> mount_fg(const std::optional<std::string>& binding, std::vector<std::string> extra = {},
                                          std::vector<std::string> common = {}) {
        // Options common to all commands go before the word "mount", those of the mount itself
        // after it.
        std::vector<std::string> args = common;
        args.push_back("mount");
        args.push_back("-f");
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(mnt());
        auto p = env.start(args, in(binding).with_timeout(120));
        // A function that returns a value cannot use ASSERT, so a mount that never appears is
        // recorded here and the process is returned all the same. The caller has to stop the test
        // itself if it cannot go on.
        EXPECT_TRUE(mount_eventually([&] { return mount_listed(mnt()); })) << p->err();
        return p;
    }
    // Finds only processes given the local path of the repository. The tests over SSH put a URL in
    // VESK_REPO and search for that instead.
    std::vector<pid_t> processes() { return mount_processes_with("VESK_REPO=" + repo()); }
};

// The black-box table, run under every binding and the default choice.
class MountEachBinding : public MountE2E, public ::testing::WithParamInterface<MountBinding> {
protected:
    const MountBinding& binding() const { return GetParam(); }
    RunOptions in_binding() { return in(binding().impl); }
};

// ---------------------------------------------------------------- real mounts

TEST_P(MountEachBinding, TheMountShowsTheArchiveAsItWasStored) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    const fs::path src = make_source();
    ASSERT_EQ(create("arch").exit_code, 0);
    // Taken from the disk after the tree is complete, so it holds whatever the file system really
    // stored.
    const auto expected = mount_facts(src);
    {
        MountGuard guard{mnt()};
        auto p = mount_fg(binding().impl);
        // Without this the checks below would look into the plain empty directory under the mount
        // point.
        ASSERT_TRUE(mount_listed(mnt()));
        // The chosen binding serves, with its own libfuse.
        EXPECT_TRUE(mount_maps(p->pid(), "vesk-fuse-" + binding().module + ".so"));
        // The two names cannot be confused: "libfuse.so.2" is no part of "libfuse3.so" with any
        // suffix, so a binding that loaded the other library fails here.
        EXPECT_TRUE(mount_maps(p->pid(), binding().module == "lowlevel" ? "libfuse.so.2" : "libfuse3.so"));
        const fs::path shown = fs::path(mnt()) / "arch" / "src";
        EXPECT_EQ(mount_facts(shown), expected);
        EXPECT_EQ(read_file(shown / "big.bin"), read_file(src / "big.bin"));
        // A read in the middle of a file, across chunk boundaries.
        {
            const int fd = ::open((shown / "big.bin").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            std::string buf(300000, '\0');
            // Reads bytes 4000000 to 4299999 of a file of 5243003 bytes, so the full length has to
            // come back in one call.
            EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 4000000), static_cast<ssize_t>(buf.size()));
            EXPECT_EQ(buf, read_file(src / "big.bin").substr(4000000, 300000));
            // Offset 6291456 lies beyond the end of the file, where a read returns 0 bytes and no
            // error.
            EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 6 * 1024 * 1024), 0);  // past the end
            ::close(fd);
        }
        struct statvfs sv;
        ASSERT_EQ(::statvfs(mnt().c_str(), &sv), 0);
        EXPECT_EQ(sv.f_bsize, 512u);
        // The mount states no capacity of its own, so tools that show disk space see zero blocks.
        EXPECT_EQ(sv.f_blocks, 0u);
        EXPECT_EQ(sv.f_namemax, 255u);
        // Read-only: every change is refused.
        errno = 0;
        EXPECT_LT(::open((shown / "new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
        EXPECT_EQ(errno, EROFS);
        errno = 0;
        EXPECT_NE(::unlink((shown / "empty").c_str()), 0);
        EXPECT_EQ(errno, EROFS);
        // A null buffer of size 0 asks only for the length of the value; an attribute that does
        // not exist must give ENODATA.
        EXPECT_EQ(::getxattr((shown / "small.txt").c_str(), "user.none", nullptr, 0), -1);
        EXPECT_EQ(errno, ENODATA);
        // With this option the kernel itself checks access against the shown owner and mode.
        EXPECT_NE(mount_options_of(mnt()).find("default_permissions"), std::string::npos);
        // A directory inside the mount is not a writable mount point.
        auto r = vesk({"mount", (shown / "sub").string()}, in_binding());
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find((shown / "sub").string() + ": Mountpoint must be a **writable** directory"),
                  std::string::npos)
            << r;
        // An outside unmount ends the mount normally.
        auto u = vesk({"umount", mnt()});
        EXPECT_EQ(u.exit_code, 0) << u;
        // Ended by umount, the foreground process exits with 0, unlike the signal exits tested
        // further down.
        auto done = p->wait();
        EXPECT_EQ(done.exit_code, 0) << done;
        EXPECT_FALSE(mount_listed(mnt()));
    }
}

// Each option set gets a mount of its own, taken down before the next one, so no option carries
// over. Two archives exist, so that the versions view has more than one to merge.
TEST_P(MountEachBinding, MountOptionsChangeWhatIsShown) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    make_source();
    ASSERT_EQ(create("arch").exit_code, 0);
    ASSERT_EQ(create("arch2").exit_code, 0);
    struct Case {
        std::string options;
        std::string file;  // below the mount point
        uint32_t uid;
        mode_t mode;       // permission bits of that file
        bool default_permissions;
    };
    // The versions view drops the archive level and makes a directory of each file, with numbered
    // versions inside. The umask is read as octal: a note stored as 0644 stays 0644 under 022 and
    // becomes 0600 under 0o077. Where no uid is given, the stored owner shows, here root.
    const std::vector<Case> cases = {
        {"versions,uid=1000,umask=022,allow_damaged_files=no", "src/sub/deeper/note/note.00001", 1000, 0644, true},
        {"ignore_permissions,gid=0x10", "arch/src/sub/deeper/note", 0, 0644, false},
        {"umask=0o077", "arch2/src/sub/deeper/note", 0, 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        MountGuard guard{mnt()};
        auto p = mount_fg(binding().impl, {"-o", c.options});
        struct stat st;
        ASSERT_EQ(::lstat((fs::path(mnt()) / c.file).c_str(), &st), 0) << c.file;
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // Checks both directions: the option has to be absent where ignore_permissions was given.
        EXPECT_EQ(mount_options_of(mnt()).find("default_permissions") != std::string::npos, c.default_permissions)
            << mount_options_of(mnt());
        EXPECT_EQ(vesk({"umount", mnt()}).exit_code, 0);
        EXPECT_EQ(p->wait().exit_code, 0);
    }
    // A bad value fails before anything is mounted.
    auto r = vesk({"mount", "-f", "-o", "versions=maybe", mnt()}, in_binding());
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_NE(r.err.find("unsupported value in option: versions=maybe"), std::string::npos) << r;
    EXPECT_FALSE(mount_listed(mnt()));
}

TEST_P(MountEachBinding, AMissingChunkIsAnIOErrorOrZeros) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    const fs::path src = fs::path(env.dir()) / "src";
    // The file is exactly two chunks long and the chunker cuts at this fixed size, so the second
    // half of the data is one whole chunk.
    const size_t chunk = 1024 * 1024;
    const std::string data = mount_bytes(2 * chunk, 3);
    write_file(src / "two-chunks", data);
    ASSERT_EQ(create("arch", {"--chunker-params", "fixed," + std::to_string(chunk)}).exit_code, 0);
    // Without encryption the id of a chunk is the SHA-256 of its data.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Hashes only the second half, bytes 1048576 to 2097151, which gives the id of the second
    // chunk.
    SHA256(reinterpret_cast<const unsigned char*>(data.data()) + chunk, chunk, digest);
    std::string hex;
    for (unsigned char b : digest) {
        const char* d = "0123456789abcdef";
        // The upper four bits come first: a byte 0xaf becomes "af".
        hex += d[b >> 4];
        hex += d[b & 15];
    }
    bool removed = false;
    // The object's file name is the whole id, so the search need not know how the directories
    // above it are arranged.
    for (auto& e : fs::recursive_directory_iterator(fs::path(repo()) / "data"))
        if (e.path().filename() == hex) removed = fs::remove(e.path());
    ASSERT_TRUE(removed) << "no object " << hex;
    // Both rounds mount the same damaged repository; only the option differs.
    for (bool zeros : {false, true}) {
        SCOPED_TRACE(zeros ? "allow_damaged_files" : "default");
        MountGuard guard{mnt()};
        auto p = mount_fg(binding().impl, zeros ? std::vector<std::string>{"-o", "allow_damaged_files"}
                                                  : std::vector<std::string>{});
        const int fd = ::open((fs::path(mnt()) / "arch/src/two-chunks").c_str(), O_RDONLY);
        // Opening succeeds in both rounds: the damage only comes to light when the missing part is
        // read.
        ASSERT_GE(fd, 0);
        std::string buf(4096, '\0');
        EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 0), 4096);
        EXPECT_EQ(buf, data.substr(0, 4096));
        errno = 0;
        // Ten bytes into the second chunk, so the 4096 bytes lie wholly in the missing one. The
        // buffer still holds data of the first chunk, so zeros found in it afterwards were put
        // there by this read.
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(chunk + 10));
        if (zeros) {
            EXPECT_EQ(n, 4096);
            EXPECT_EQ(buf, std::string(4096, '\0'));
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EIO);
        }
        ::close(fd);
        // The descriptor is closed before this, since an open file keeps a mount busy.
        EXPECT_EQ(vesk({"umount", mnt()}).exit_code, 0);
        p->wait();
    }
}

TEST_P(MountEachBinding, SignalsInTheForegroundAndTheReport) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    make_source();
    ASSERT_EQ(create("arch").exit_code, 0);
    {
        // SIGUSR1 writes the statistics; Ctrl-C unmounts.
        MountGuard guard{mnt()};
        auto p = mount_fg(binding().impl, {}, {"--debug"});
        // Looking inside the archive comes before the signal, so that it is loaded by then and the
        // report can say that no archives are pending.
        ASSERT_TRUE(fs::exists(fs::path(mnt()) / "arch/src/small.txt"));
        p->send_signal(SIGUSR1);
        // The path-based binding reports a count of inodes, the others their caches, so the text
        // to wait for differs.
        const std::string report = binding().path_based ? " inodes" : "fuse: data cache: ";
        EXPECT_TRUE(p->wait_for_output(report, 20)) << p->err();
        // Asking for the statistics must not end the mount.
        EXPECT_TRUE(mount_listed(mnt()));
        p->send_signal(SIGINT);
        auto r = p->wait();
        // The exit code is 128 plus the signal number; SIGINT is 2. Here every binding also takes
        // its mount down by itself.
        EXPECT_EQ(r.exit_code, 130) << r;
        EXPECT_FALSE(mount_listed(mnt()));
        // The root, the archive and the eleven items of its source tree.
        const std::vector<std::string> lines =
            binding().path_based
                ? std::vector<std::string>{"fuse: 13 inodes"}
                : std::vector<std::string>{"fuse: 0 pending archives", "fuse: ItemCache ", "fuse: data cache: 0/"};
        // The data cache is expected to be empty because the test has only looked up a name and
        // read no contents.
        for (const auto& line : lines) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    // The other signals leave the mount for umount, but the path-based
    // binding unmounts whatever ends its loop.
    for (const auto& [sig, code] : std::vector<std::pair<int, int>>{{SIGTERM, 143}, {SIGHUP, 129}}) {
        SCOPED_TRACE(sig);
        MountGuard guard{mnt()};
        auto p = mount_fg(binding().impl);
        p->send_signal(sig);
        auto r = p->wait();
        // Again 128 plus the signal number: SIGTERM is 15 and gives 143, SIGHUP is 1 and gives
        // 129.
        EXPECT_EQ(r.exit_code, code) << r;
        // For the other bindings the entry stays in the mount table although the process serving
        // it has ended, and umount must still be able to remove it.
        EXPECT_EQ(mount_listed(mnt()), !binding().path_based);
        if (!binding().path_based) {
            auto u = vesk({"umount", mnt()});
            EXPECT_EQ(u.exit_code, 0) << u;
            EXPECT_FALSE(mount_listed(mnt()));
        }
    }
}

TEST_P(MountEachBinding, TheDaemonHoldsTheLockUntilUnmounted) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    make_source();
    ASSERT_EQ(create("arch").exit_code, 0);
    // Counts the lock files straight from the repository's directory, without running a command
    // that would take a lock itself. A missing directory counts as no locks.
    auto locks = [this] {
        size_t n = 0;
        if (fs::exists(fs::path(repo()) / "locks"))
            for (auto& e : fs::directory_iterator(fs::path(repo()) / "locks")) n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    // Called for its effect: the directory has to exist before it is named relatively.
    mnt();
    // A relative mount point is the one below the working directory, also
    // for the daemon (whose working directory is "/"), which ends it by
    // SIGTERM here.
    for (const std::string& where : {mnt(), std::string("mnt")}) {
        SCOPED_TRACE(where);
        MountGuard guard{mnt()};
        // Without "-f" the command returns once the daemon has taken over, so its exit code is
        // that of the foreground part.
        auto r = vesk({"mount", where}, in_binding().with_timeout(60));
        ASSERT_EQ(r.exit_code, 0) << r;
        ASSERT_TRUE(mount_eventually([&] { return mount_listed(mnt()); }));
        EXPECT_EQ(read_file(fs::path(mnt()) / "arch/src/sub/deeper/note"), "deep");
        EXPECT_EQ(locks(), 1u);
        // The lock is the daemon's: a command that needs the repository alone waits in vain.
        auto w = vesk({"--lock-wait", "1", "with-lock", "true"}, in());
        EXPECT_NE(w.exit_code, 0) << w;
        auto c = vesk({"--lock-wait", "1", "check"}, in());
        // The one-second wait keeps the test short; 73 is the exit code when the lock could not be
        // had in that time.
        EXPECT_EQ(c.exit_code, 73) << c;
        const std::vector<pid_t> daemons = processes();
        // Exactly one process may be left, so the foreground one has to be gone by now.
        ASSERT_EQ(daemons.size(), 1u);
        // The absolute round ends by umount, the relative one by a signal to the daemon. Both have
        // to leave no lock, no process and, after the cleanup, no mount.
        if (where == mnt()) {
            auto u = vesk({"umount", mnt()});
            EXPECT_EQ(u.exit_code, 0) << u;
        } else {
            ASSERT_EQ(::kill(daemons.front(), SIGTERM), 0);
            ASSERT_TRUE(mount_eventually([&] { return processes().empty(); }, 20)) << "the daemon did not end";
            // Checked only after the daemon has ended, when it can no longer change the mount
            // table.
            EXPECT_EQ(mount_listed(mnt()), !binding().path_based);
            if (!binding().path_based) {
                EXPECT_EQ(vesk({"umount", mnt()}).exit_code, 0);
            }
        }
        // The daemon gives up its lock and exits after the unmount, not at the same moment, so
        // this is polled.
        EXPECT_TRUE(mount_eventually([&] { return locks() == 0 && processes().empty(); }, 20))
            << "the daemon did not end";
        EXPECT_FALSE(mount_listed(mnt()));
    }
}

TEST_P(MountEachBinding, ARefusedMountFailsBeforeGoingToTheBackground) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    make_source();
    ASSERT_EQ(create("arch").exit_code, 0);
    // Both ways must give the same exit code and message. In the background this only works if the
    // command waits for the outcome of the mount before it returns.
    for (bool foreground : {true, false}) {
        SCOPED_TRACE(foreground ? "-f" : "background");
        MountGuard guard{mnt()};
        std::vector<std::string> args{"mount", "-o", "no_such_fuse_option"};
        if (foreground) args.push_back("-f");
        args.push_back(mnt());
        auto r = vesk(args, in_binding().with_timeout(60));
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_NE(r.err.find("FUSE mount failed"), std::string::npos) << r;
        EXPECT_FALSE(mount_listed(mnt()));
        // A refused background mount must not leave a daemon behind.
        EXPECT_TRUE(processes().empty());
    }
}

// A repository over ssh:// goes to the background plainly: the daemon
// serves through the connection the foreground opened, and umount ends both.
TEST_F(MountE2E, AnSshRepositoryMountedInTheBackground) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    TestSshd sshd;
    if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
    const fs::path src = make_source();
    // The archive is created through the local path; only the mount goes over SSH.
    ASSERT_EQ(create("arch").exit_code, 0);
    const std::string location = "ssh://testhost/" + repo();
    // The variables set here replace those from in(). The repository is now opened under another
    // location than the one it was created with, so the questions this raises are answered in
    // advance.
    const RunOptions o = over_test_sshd(sshd, in(std::nullopt))
                             .with_env("VESK_REPO", location)
                             .with_env("VESK_REMOTE_PATH", vesk::test::VeskEnv::binary())
                             .with_env("VESK_RELOCATED_REPO_ACCESS_IS_OK", "yes")
                             .with_env("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes");
    MountGuard guard{mnt()};
    auto r = vesk({"mount", mnt()}, RunOptions(o).with_timeout(60));
    ASSERT_EQ(r.exit_code, 0) << r;
    // Mounted before the foreground went.
    ASSERT_TRUE(mount_listed(mnt()));
    EXPECT_EQ(read_file(fs::path(mnt()) / "arch/src/sub/deeper/note"), "deep");
    EXPECT_EQ(read_file(fs::path(mnt()) / "arch/src/big.bin"), read_file(src / "big.bin"));
    // The server holds the repository's lock for the daemon.
    auto c = vesk({"--lock-wait", "1", "check"}, in());
    // The check uses the local path of the same repository, so it meets the lock taken through the
    // server.
    EXPECT_EQ(c.exit_code, 73) << c;
    const std::vector<pid_t> daemons = mount_processes_with("VESK_REPO=" + location);
    // No exact number is asked for, because helpers started by the daemon inherit its environment
    // and match too.
    EXPECT_FALSE(daemons.empty());
    auto u = vesk({"umount", mnt()});
    EXPECT_EQ(u.exit_code, 0) << u;
    EXPECT_FALSE(mount_listed(mnt()));
    EXPECT_TRUE(mount_eventually([&] { return mount_processes_with("VESK_REPO=" + location).empty(); }, 20))
        << "the daemon did not end";
    EXPECT_TRUE(sshd.wait_no_sessions(20)) << "the daemon left its sshd session";
    // That a check now gets the lock shows that it was released and not merely left by a dead
    // process that is still waited for.
    auto after = vesk({"--lock-wait", "1", "check"}, in());
    EXPECT_EQ(after.exit_code, 0) << after;
}

// A repository on an SSH server, behind `vesk serve` (ssh://: the mount goes
// to the background plainly) or over SFTP (sftp://: the lock goes along):
// the daemon serves through the connection the foreground opened, and
// umount ends the daemon and its session soon after.
TEST_F(MountE2E, ARepositoryOverSshMountedInTheBackground) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    TestSshd sshd;
    if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
    const fs::path src = make_source();
    ASSERT_EQ(create("arch").exit_code, 0);
    // Both schemes use the same repository one after the other, so the first round has to release
    // its lock before the second can mount.
    for (const std::string scheme : {"ssh://", "sftp://"}) {
        SCOPED_TRACE(scheme);
        const std::string location = scheme + "testhost/" + repo();
        const RunOptions o = over_test_sshd(sshd, in(std::nullopt))
                                 .with_env("VESK_REPO", location)
                                 .with_env("VESK_REMOTE_PATH", vesk::test::VeskEnv::binary())
                                 .with_env("VESK_RELOCATED_REPO_ACCESS_IS_OK", "yes")
                                 .with_env("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes");
        // The location contains the scheme, so a process left over from the other round is not
        // counted here.
        const auto daemons = [&] { return mount_processes_with("VESK_REPO=" + location); };
        MountGuard guard{mnt()};
        auto r = vesk({"mount", mnt()}, RunOptions(o).with_timeout(60));
        ASSERT_EQ(r.exit_code, 0) << r;
        // Mounted before the foreground ended.
        ASSERT_TRUE(mount_listed(mnt()));
        EXPECT_FALSE(daemons().empty());
        EXPECT_EQ(read_file(fs::path(mnt()) / "arch/src/sub/deeper/note"), "deep");
        EXPECT_EQ(read_file(fs::path(mnt()) / "arch/src/big.bin"), read_file(src / "big.bin"));
        // The repository stays locked for the daemon.
        auto c = vesk({"--lock-wait", "1", "check"}, in());
        EXPECT_EQ(c.exit_code, 73) << c;
        auto u = vesk({"umount", mnt()});
        EXPECT_EQ(u.exit_code, 0) << u;
        EXPECT_FALSE(mount_listed(mnt()));
        // Well within the ten seconds after which a connection that does not
        // end is given up on.
        EXPECT_TRUE(mount_eventually([&] { return daemons().empty(); }, 8)) << "the daemon did not end";
        EXPECT_TRUE(sshd.wait_no_sessions(8)) << "the daemon left its sshd session";
        auto after = vesk({"--lock-wait", "1", "check"}, in());
        // Success here means the lock is free again, which the next scheme depends on.
        EXPECT_EQ(after.exit_code, 0) << after;
    }
}

// The parent of a running process and its command name (-1 and "" when it
// is gone).
pid_t mount_parent_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // fields are read from after the last one. From "12 (a) b) S 7" this takes the state S and the
    // parent 7.
    const size_t close_paren = stat.rfind(')');
    char state = 0;
    int ppid = -1;
    if (close_paren == std::string::npos || std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2)
        return -1;
    return ppid;
}

// The kernel ends the name with a newline, removed here, and cuts it to 15 characters, so only
// short names can be compared in full.
std::string mount_command_of(pid_t pid) {
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// A repository on an rclone remote goes to the background with an rclone
// daemon of the background's own (the foreground's does not survive the
// fork), and umount ends both.
TEST_F(MountE2E, AnRcloneRepositoryMountedInTheBackground) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    // Runs a command inside rclone itself, without a server, which shows that it is installed and
    // new enough for such calls.
    if (::system("rclone rc --loopback core/version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "rclone is not installed or not working";
    const std::string conf = env.dir() + "/rclone.conf";
    // An empty configuration of the test's own keeps the user's remotes out; its path also marks
    // the processes of this test.
    write_file(conf, "");
    // rclone takes a remote from variables of the form RCLONE_CONFIG_<NAME>_TYPE, so "vesktest"
    // exists without an entry in the file and stores into a local directory.
    const RunOptions o = in()
                             .with_env("VESK_REPO", "rclone:vesktest:" + env.dir() + "/rclone-repo")
                             .with_env("RCLONE_CONFIG", conf)
                             .with_env("RCLONE_CONFIG_VESKTEST_TYPE", "local");
    const fs::path src = make_source();
    // The repository made by SetUp lies at another location, so this one needs its own.
    auto r = vesk({"repo-create", "-e", "none"}, o);
    ASSERT_EQ(r.exit_code, 0) << r;
    r = vesk({"create", "arch", "src"}, o);
    ASSERT_EQ(r.exit_code, 0) << r;
    // The test's own processes of a program: each has this configuration.
    const auto running = [&](const std::string& command) {
        std::vector<pid_t> out;
        for (pid_t p : mount_processes_with("RCLONE_CONFIG=" + conf))
            if (mount_command_of(p) == command) out.push_back(p);
        return out;
    };
    MountGuard guard{mnt()};
    r = vesk({"mount", mnt()}, RunOptions(o).with_timeout(60));
    ASSERT_EQ(r.exit_code, 0) << r;
    ASSERT_TRUE(mount_listed(mnt()));
    EXPECT_EQ(read_file(fs::path(mnt()) / "arch/src/sub/deeper/note"), "deep");
    EXPECT_EQ(read_file(fs::path(mnt()) / "arch/src/big.bin"), read_file(src / "big.bin"));
    // One daemon, a child of the mount in the background.
    const std::vector<pid_t> mounts = running("vesk"), daemons = running("rclone");
    ASSERT_EQ(mounts.size(), 1u);
    ASSERT_EQ(daemons.size(), 1u);
    // The parent must be the mount process that is left, which shows that the daemon was started
    // by the background and not taken over from the foreground.
    EXPECT_EQ(mount_parent_of(daemons[0]), mounts[0]);
    // The lock went along to the background.
    auto c = vesk({"--lock-wait", "1", "check"}, o);
    EXPECT_EQ(c.exit_code, 73) << c;
    auto u = vesk({"umount", mnt()});
    EXPECT_EQ(u.exit_code, 0) << u;
    EXPECT_FALSE(mount_listed(mnt()));
    // Matches by the configuration alone, so it waits for the mount and for its rclone daemon.
    EXPECT_TRUE(mount_eventually([&] { return mount_processes_with("RCLONE_CONFIG=" + conf).empty(); }, 20))
        << "the mount or its rclone daemon did not end";
    auto after = vesk({"--lock-wait", "1", "check"}, o);
    EXPECT_EQ(after.exit_code, 0) << after;
}

// ---------------------------------------------------------------- messages

TEST_F(MountE2E, WhatFailsBeforeAnythingIsMounted) {
    const std::string file = env.write_file("plain", "x");
    struct Case {
        std::vector<std::string> args;
        // The value of VESK_FUSE_IMPL for this run.
        std::string binding;
        int exit_code;
        // Text that has to occur somewhere in the error output, not the whole of it.
        std::string err;
    };
    // A list is taken from the left: "lowlevel,bogus" works because a usable name comes first,
    // while "bogus,lowlevel" fails with the whole value in the message. The choice is made at
    // start, so even --help fails, whereas "none" hinders only the mount command.
    const std::vector<Case> cases = {
        {{"mount", mnt()}, "none", 2, "vesk mount not available: no FUSE support, VESK_FUSE_IMPL=none."},
        {{"mount", file}, "lowlevel-async", 2, file + ": Mountpoint must be an **existing directory**"},
        {{"mount", env.dir() + "/missing"}, "lowlevel-async", 2,
         env.dir() + "/missing: Mountpoint must be an **existing directory**"},
        {{"--repo", env.dir() + "/no-repo", "mount", mnt()}, "lowlevel-async", 13, "does not exist"},
        {{"umount", mnt()}, "lowlevel-async", 1, ""},
        {{"repo-list"}, "none", 0, ""},
        {{"repo-list"}, "lowlevel,bogus", 0, ""},
        {{"repo-list"}, "bogus", 2, "Unknown FUSE implementation in VESK_FUSE_IMPL: 'bogus'."},
        {{"--help"}, "bogus,lowlevel", 2, "Unknown FUSE implementation in VESK_FUSE_IMPL: 'bogus,lowlevel'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back() + " with " + c.binding);
        auto r = vesk(c.args, in(c.binding));
        EXPECT_EQ(r.exit_code, c.exit_code) << r;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r;
    }
    EXPECT_FALSE(mount_listed(mnt()));
}

TEST_P(MountEachBinding, VeskfsTakesTheMountCommandLine) {
    if (!can_mount_fuse()) GTEST_SKIP() << "needs /dev/fuse and fusermount";
    make_source();
    ASSERT_EQ(create("arch").exit_code, 0);
    // The program is chosen by the name it is called with, so a symbolic link named veskfs to the
    // same binary is enough.
    const std::string link = env.dir() + "/bin/veskfs";
    fs::create_directories(env.dir() + "/bin");
    fs::create_symlink(vesk::test::VeskEnv::binary(), link);
    MountGuard guard{mnt()};
    // Started directly and not through mount_fg(), which would put the word "mount" on the command
    // line; under this name it is implied.
    auto p = env.start({"-f", mnt()}, in_binding().with_argv0(link));
    ASSERT_TRUE(mount_eventually([&] { return mount_listed(mnt()); })) << p->err();
    EXPECT_EQ(read_file(fs::path(mnt()) / "arch/src/small.txt"), "hello\n");
    EXPECT_EQ(vesk({"umount", mnt()}).exit_code, 0);
    EXPECT_EQ(p->wait().exit_code, 0);
}

// The label ends each test's name, as in Bindings/MountEachBinding.<test>/lowlevel_async, so a
// single binding can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Bindings, MountEachBinding, ::testing::ValuesIn(mount_bindings),
                         [](const ::testing::TestParamInfo<MountBinding>& info) { return info.param.label; });

}  // namespace
