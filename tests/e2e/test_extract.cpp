// extract seen from outside: a tree made by create comes back equal in
// content and metadata; selection by PATHs, patterns and --strip-components;
// --stdout, --dry-run and --list; damaged repositories; --continue.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"
#include "vesk/platform/linux.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::on_one_cpu;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;

namespace {

// Gives the same bytes for the same size and seed, which later tests rely on: they generate a
// file's content a second time to work out the id of one of its chunks. Different seeds keep files
// from sharing chunks, so that damage to one chunk hits one file.
std::string xorshift_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The added 1 matters for seed 0: the state would otherwise start at 0, and shifting and
    // xoring zero gives zero forever.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return s;
}

// Sets access and modification time alike, on a symlink itself rather than its target. Use it on a
// directory only after its last entry is made, since adding or removing an entry sets the
// directory's time anew. A failed assertion here leaves only this helper; the calling test runs
// on.
void set_mtime(const fs::path& p, int64_t sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Everything about a tree that a restore must bring back: per entry its type
// and mode, owner, modification time (not of the top directory, which the
// archive does not hold), size, content, link target, device number,
// extended attributes and ACL; and which entries share an inode.
std::map<std::string, std::string> facts(const fs::path& root) {
    // Keyed by path relative to root, so trees in different places compare equal. Each value is
    // one line of text, which lets a failed comparison print the entry that differs.
    std::map<std::string, std::string> out;
    std::map<ino_t, std::vector<std::string>> inodes;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        const std::string rel = fs::relative(p, root).string();
        struct stat st;
        // lstat, not stat, so that a symlink is described itself and a dangling one still has an
        // entry.
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::string f = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                        std::to_string(st.st_gid) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            // The content goes in as a hash to keep failure output readable. std::hash need only
            // be stable within one process, which is enough because both maps of a comparison are
            // made in the same run.
            f += " size " + std::to_string(st.st_size) + " [" + std::to_string(std::hash<std::string>{}(read_file(p))) + "]";
            // Keyed by inode number alone, so the tree must lie on one file system. The link count
            // includes names outside root.
            if (st.st_nlink > 1) inodes[st.st_ino].push_back(rel);
        }
        if (S_ISLNK(st.st_mode)) f += " -> " + fs::read_symlink(p).string();
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) f += " rdev " + std::to_string(st.st_rdev);
        char names[4096];
        // The list is a run of NUL-terminated names. An error gives -1 and the loop below is not
        // entered.
        ssize_t n = ::llistxattr(p.c_str(), names, sizeof(names));
        for (ssize_t i = 0; i < n;) {
            std::string name(names + i);
            // One more than the length, to step over the NUL: "user.note" has 9 characters and
            // moves i by 10.
            i += static_cast<ssize_t>(name.size()) + 1;
            // ACLs are stored as extended attributes too; they are taken in text form through
            // acl_get below instead of as raw bytes.
            if (name.rfind("system.posix_acl", 0) == 0) continue;
            char value[1024];
            ssize_t vn = ::lgetxattr(p.c_str(), name.c_str(), value, sizeof(value));
            f += " xattr " + name + "=" + std::string(value, vn > 0 ? static_cast<size_t>(vn) : 0);
        }
        // Linux keeps no ACLs on symlinks.
        if (!S_ISLNK(st.st_mode)) {
            auto acl = vesk::platform::acl_get(p.string(), st);
            if (acl.acl_access) f += " acl " + *acl.acl_access;
            if (acl.acl_default) f += " default-acl " + *acl.acl_default;
        }
        out[rel] = f;
    }
    // Directory iteration has no fixed order, so the names are sorted and each group is labelled
    // by its smallest. With small, hard1 and deep/hard2 on one inode, all three entries end in
    // "linked-with deep/hard2" in whichever order they were found.
    for (auto& [ino, names] : inodes) {
        std::sort(names.begin(), names.end());
        for (const auto& n : names) out[n] += " linked-with " + names.front();
    }
    return out;
}

// Paths only, directories included. A root that does not exist gives an empty set, where the
// iterator would throw, so "nothing was written" can be checked either way.
std::set<std::string> entries(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

// Each test gets a repository made without encryption. The tests that damage a chunk depend on
// that: only then can they compute the chunk's id, and so its file name, from the plain content.
class ExtractE2E : public E2ETest {
protected:
    void SetUp() override {
        auto r = vesk({"repo-create", "-e", "none"}, in(dir()));
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // Makes the directory if need be and runs the command inside it. That is how a destination is
    // chosen, as extract writes into its working directory.
    RunOptions in(const fs::path& dir) {
        fs::create_directories(dir);
        return RunOptions().with_cwd(dir.string()).with_env("VESK_REPO", repo());
    }
    // Runs in the scratch directory, so paths are relative to it and the archive holds them as
    // given: "src" becomes src/... and comes back as <destination>/src. Extra options go before
    // the archive name.
    RunResult create(const std::string& name, const std::vector<std::string>& paths, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"create"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(name);
        args.insert(args.end(), paths.begin(), paths.end());
        return vesk(args, in(env.dir()));
    }
    // args starts with extract's options or the archive name; the subcommand is put before them.
    // It is taken by value, so a caller can use its list again.
    RunResult extract(const fs::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), "extract");
        return vesk(args, in(dir));
    }
    fs::path dir() const { return env.dir(); }
};

// Builds one entry of each kind the archive should keep, restores the tree and compares facts() of
// both sides. Content, links and modes come first and times last, because making entries would
// change the times of their directories.
TEST_F(ExtractE2E, TreeComesBackEqual) {
    const fs::path src = dir() / "src";
    // Making device nodes and giving files to other owners needs root. Without it those entries
    // are left out and the rest of the test still runs.
    const bool root = ::geteuid() == 0;
    write_file(src / "big", xorshift_bytes(5 << 20, 1));  // several chunks
    write_file(src / "small", "small file\n");
    write_file(src / "empty", "");
    write_file(src / "ro/inside", "in a read-only directory\n");
    write_file(src / "deep/a/b/c/file", "deep\n");
    fs::create_directories(src / "emptydir");
    fs::create_symlink("/nonexistent/target", src / "dangling");
    fs::create_symlink("small", src / "rel-link");
    fs::create_hard_link(src / "small", src / "hard1");
    fs::create_hard_link(src / "small", src / "deep/hard2");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0640), 0);
    if (root) {
        ASSERT_EQ(::mknod((src / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    {
        // Three bytes written at offset 64 MiB: the size is 67108867 while everything before "end"
        // is a hole.
        int fd = ::open((src / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "end", 3, 64 << 20), 3);
        ::close(fd);
    }
    ASSERT_EQ(::setxattr((src / "small").c_str(), "user.note", "hello", 5, 0), 0);
    vesk::platform::acl_set((src / "big").string(),
                            vesk::platform::AclFields{"user::rw-\nuser:nobody:r--:65534\ngroup::r--\nmask::r--\nother::---\n",
                                                      {}, {}, {}});
    ::chmod((src / "small").c_str(), 04755);
    // lchown changes rel-link itself and not the file it points to. The ids need not belong to
    // existing accounts.
    if (root) {
        ASSERT_EQ(::lchown((src / "deep").c_str(), 1234, 4321), 0);
        ASSERT_EQ(::lchown((src / "rel-link").c_str(), 1234, 4321), 0);
    }
    ::chmod((src / "deep/a").c_str(), 0700);
    // Each entry gets a second of its own, from 1500000000 for deep/a/b/c/file to 1500000008 for
    // big, so a time restored to the wrong entry shows. The nanoseconds show whether the fraction
    // survives.
    int64_t t = 1500000000;
    for (const char* p : {"deep/a/b/c/file", "deep/a/b/c", "deep/a/b", "deep/a", "deep", "ro/inside", "emptydir",
                          "dangling", "big"})
        set_mtime(src / p, t++, 123456789);
    ::chmod((src / "ro").c_str(), 0555);
    // Works although the directory is already read-only: setting explicit times takes ownership,
    // not write permission.
    set_mtime(src / "ro", t++, 5);

    auto c = create("tree", {"src"});
    ASSERT_EQ(c.exit_code, 0) << c;
    const fs::path out = dir() / "out";
    // --sparse is what the block count at the end depends on; content and size have to be equal
    // with or without it.
    auto r = extract(out, {"--sparse", "tree"});
    ASSERT_EQ(r.exit_code, 0) << r;

    EXPECT_EQ(facts(out / "src"), facts(src));
    // The diff tool sees the same.
    std::string cmd = "diff -r --no-dereference '" + src.string() + "' '" + (out / "src").string() +
                      "' -x fifo -x null 2>&1";
    // Zero means diff found no difference. The FIFO and the device have no content to compare and
    // are covered by facts() above.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    struct stat st;
    ASSERT_EQ(::stat((out / "src/sparse").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size. Less than 1 MiB
    // may be allocated for a file of 64 MiB.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the hole stays a hole";
    ::chmod((src / "ro").c_str(), 0755);
    ::chmod((out / "src/ro").c_str(), 0755);
}

// An archive of "." has an entry for the top directory, which is the destination itself. Creating
// sub there changes its time, so the archived time survives only if it is set after everything
// inside is written.
TEST_F(ExtractE2E, TopDirectoryOfAnArchiveOfDotGetsItsTimeAfterItsContent) {
    const fs::path src = dir() / "dot";
    write_file(src / "sub/f", "x");
    set_mtime(src / "sub", 1000000000, 1);
    // The top directory comes last and has other nanoseconds than sub (2 against 1), so the two
    // cannot be mistaken for each other below.
    set_mtime(src, 1000000000, 2);
    ASSERT_EQ(vesk({"create", "dot", "."}, in(src)).exit_code, 0);
    const fs::path out = dir() / "out";
    auto r = extract(out, {"dot"});
    ASSERT_EQ(r.exit_code, 0) << r;
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 2);
    ASSERT_EQ(::stat((out / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 1);
}

TEST_F(ExtractE2E, SelectionByPathsPatternsAndStripComponents) {
    // home/username begins with the text "home/user" but is no part of that directory, so a
    // selection by mere string prefix would show. Each file holds its own path as content.
    for (const char* p : {"home/user/f", "home/user/sub/g", "home/username/h", "home/other/i", "etc/j"})
        write_file(dir() / "data" / p, p);
    auto c = vesk({"create", "sel", "home", "etc"}, in(dir() / "data"));
    ASSERT_EQ(c.exit_code, 0) << c;

    // want is the complete set of paths in the destination, parent directories included, so an
    // entry too many fails as well as a missing one.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::set<std::string> want;
    };
    // Stripping three elements leaves g of home/user/sub/g, while home/user/f and etc/j have no
    // more than three and drop out. The pattern home/user* excludes both home/user and
    // home/username, leaving only home/other.
    const Case cases[] = {
        {"a path selects its subtree only",
         {"sel", "home/user"},
         {"home", "home/user", "home/user/f", "home/user/sub", "home/user/sub/g"}},
        {"strip one element",
         {"--strip-components", "1", "sel", "home/user"},
         {"user", "user/f", "user/sub", "user/sub/g"}},
        {"strip more elements than some paths have",
         {"--strip-components", "3", "sel"},
         {"g"}},
        {"exclusion narrows",
         {"sel", "home", "-e", "home/user*"},
         {"home", "home/other", "home/other/i"}},
        {"a shell pattern",
         {"sel", "sh:home/*/h"},
         {"home", "home/username", "home/username/h"}},
    };
    int n = 0;
    for (const auto& cs : cases) {
        // A fresh destination per case, numbered in table order. The check after the loop reads
        // out1, the result of the second case, so a case put in before that one shifts the number.
        fs::path out = dir() / ("out" + std::to_string(n++));
        auto r = extract(out, cs.args);
        EXPECT_EQ(r.exit_code, 0) << cs.name << "\n" << r;
        EXPECT_EQ(entries(out), cs.want) << cs.name;
    }
    // "home" exists only as a parent made on the way: whatever selection.
    EXPECT_EQ(read_file(dir() / "out1/user/f"), "home/user/f");
}

// The exit code and the message must be the same with and without --dry-run, and neither run may
// leave an entry behind.
TEST_F(ExtractE2E, PathThatMatchesNothingExits101) {
    write_file(dir() / "data/a", "a");
    ASSERT_EQ(vesk({"create", "x", "a"}, in(dir() / "data")).exit_code, 0);
    for (bool dry : {false, true}) {
        fs::path out = dir() / (dry ? "dry" : "real");
        std::vector<std::string> args{"x", "nothere"};
        if (dry) args.insert(args.begin(), "--dry-run");
        auto r = extract(out, args);
        EXPECT_EQ(r.exit_code, 101) << r;
        EXPECT_TRUE(contains(r.err, "Include pattern 'nothere' never matched.")) << r;
        EXPECT_TRUE(entries(out).empty());
    }
}

TEST_F(ExtractE2E, StdoutWritesContentsOnlyAndNothingToDisk) {
    write_file(dir() / "data/d/one", "first|");
    write_file(dir() / "data/d/two", "second");
    fs::create_symlink("one", dir() / "data/d/link");
    // The files are named one by one to get them in this order; entries found by walking a
    // directory come in the order of their inode numbers.
    ASSERT_EQ(vesk({"create", "s", "d/one", "d/two", "d/link"}, in(dir() / "data")).exit_code, 0);
    fs::path out = dir() / "out";
    auto r = extract(out, {"--stdout", "s"});
    EXPECT_EQ(r.exit_code, 0) << r;
    // The two contents follow each other with nothing added between them, and the symlink
    // contributes no output.
    EXPECT_EQ(r.out, "first|second");
    EXPECT_TRUE(entries(out).empty());
}

// The list goes to stderr. Items outside the selection are listed too, marked "-" instead of "+".
TEST_F(ExtractE2E, ListAndDryRun) {
    write_file(dir() / "data/keep/a", "a");
    write_file(dir() / "data/skip/b", "b");
    ASSERT_EQ(vesk({"create", "l", "keep", "skip"}, in(dir() / "data")).exit_code, 0);
    fs::path out = dir() / "out";
    auto r = extract(out, {"--list", "--dry-run", "l", "keep"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "+ keep/a\n")) << r;
    EXPECT_TRUE(contains(r.err, "- skip/b\n")) << r;
    EXPECT_TRUE(entries(out).empty());
}

TEST_F(ExtractE2E, MissingChunkIsAWarningInDryRunAndRealRun) {
    // Short enough to be a single chunk, so the hash of the whole content is the chunk's id.
    const std::string content = "content of a file whose only chunk will be lost\n";
    write_file(dir() / "data/f", content);
    write_file(dir() / "data/g", "intact\n");
    ASSERT_EQ(vesk({"create", "m", "f", "g"}, in(dir() / "data")).exit_code, 0);
    // Without encryption a content chunk's id is the SHA-256 of its bytes.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    std::string name;
    // High half of the byte first, as in the usual hex form: 0xAF becomes "af".
    for (unsigned char b : digest) {
        const char* hex = "0123456789abcdef";
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    // Objects are files named by their id somewhere below data/. The flag makes sure that one was
    // really removed; otherwise the runs below would be working on an intact repository.
    bool removed = false;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(repo()) / "data"))
        if (e.path().filename() == name) removed = fs::remove(e.path());
    ASSERT_TRUE(removed);

    for (bool dry : {true, false}) {
        fs::path out = dir() / (dry ? "dry" : "real");
        std::vector<std::string> args{"m"};
        if (dry) args.insert(args.begin(), "--dry-run");
        auto r = extract(out, args);
        EXPECT_NE(r.exit_code, 0) << r;
        // Either the general code 1 or a specific one from 100 to 127 will do; an error code such
        // as 2 will not.
        EXPECT_TRUE(r.exit_code == 1 || (r.exit_code >= 100 && r.exit_code <= 127)) << r;
        EXPECT_TRUE(contains(r.err, "repository object " + name + " missing")) << r;
        EXPECT_TRUE(contains(r.err, "f: ")) << "the damaged file is named\n" << r;
        if (dry) {
            EXPECT_TRUE(entries(out).empty());
        } else {
            // The lost chunk is replaced by as many zero bytes, so the file keeps its size of 48,
            // and the restore goes on to g.
            EXPECT_EQ(read_file(out / "f"), std::string(content.size(), '\0'));
            EXPECT_EQ(read_file(out / "g"), "intact\n");
        }
    }
}

// A chunk's id without encryption: the hex SHA-256 of its data.
std::string plain_chunk_id(std::string_view data) {
    // Pass exactly one chunk. For files cut at a fixed size, chunk k is substr(k * size, size),
    // and substr shortens the last one by itself.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

TEST_F(ExtractE2E, WritersRestoreExactlyWhatASerialRestoreDoes) {
    // Files of several chunks in several directories, hard links, a link, a
    // FIFO, extended attributes, a sparse file, directories with modes of
    // their own (one below another, left before it), more small files than
    // the restore keeps in flight, and one lost chunk: on one CPU the restore
    // writes every file itself; with more it writes several at once on
    // writer threads (and a dry run reads several at once there). Then a
    // damaged chunk, which ends both restores (and both dry runs) at the
    // same file.
    const fs::path src = dir() / "src";
    // Must equal the 65536 given to --chunker-params below. Otherwise the slices hashed here are
    // not the chunks in the repository, and no object with that name is found.
    constexpr size_t BLOCK = 65536;
    std::string lost;
    for (int d = 0; d < 6; ++d) {
        const fs::path sub = src / ("d" + std::to_string(d));
        for (int f = 0; f < 8; ++f) {
            // Sizes run from empty to four chunks: f0 has 0 bytes, f4 has 28, f1 has 65553 (one
            // block and 17 bytes), f3 has 196659 (three blocks and 51 bytes).
            const size_t size = (f % 4 == 0) ? static_cast<size_t>(f * 7) : (f % 4) * BLOCK + 17 * f;
            // The seed d * 100 + f + 1 differs for each file; the damage further down uses the
            // same formula again to rebuild the content of an f2.
            const std::string data = xorshift_bytes(size, static_cast<uint32_t>(d * 100 + f + 1));
            const fs::path file = sub / ("f" + std::to_string(f));
            write_file(file, data);
            if (f == 3) ::setxattr(file.c_str(), "user.n", "v", 1, 0);
            // The second of the four chunks of d2/f3, so intact data stands before and after the
            // gap. The third selection below includes d2 for this reason: every run has to meet
            // the loss.
            if (d == 2 && f == 3) lost = plain_chunk_id(std::string_view(data).substr(BLOCK, BLOCK));
        }
        ::chmod(sub.c_str(), d % 2 ? 0750 : 0705);
        // Entries added later give d3, d4 and d5 new times. That does no harm, as two restores of
        // one archive are compared, not a restore with the source.
        set_mtime(sub, 1600000000 + d, 5);
    }
    for (int f = 0; f < 300; ++f) write_file(src / "d3/many" / ("m" + std::to_string(f)), "small " + std::to_string(f) + "\n");
    write_file(src / "d4/sub/inner", xorshift_bytes(3 * BLOCK, 77));
    ::chmod((src / "d4/sub").c_str(), 0700);
    set_mtime(src / "d4/sub", 1600000100, 7);
    set_mtime(src / "d3/many", 1600000200, 9);
    // Three names for one inode. The selection of src/d1, src/d2 and src/hard takes only one of
    // them, so its content has to be restored without the other two.
    ASSERT_EQ(::link((src / "d0/f1").c_str(), (src / "d5/link-to-d0-f1").c_str()), 0);
    ASSERT_EQ(::link((src / "d0/f1").c_str(), (src / "hard").c_str()), 0);
    fs::create_symlink("d1/f2", src / "sym");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0640), 0);
    {
        std::ofstream sparse(src / "sparse", std::ios::binary);
        sparse.seekp(8 * BLOCK);
        sparse << "end";
    }
    ASSERT_EQ(vesk({"create", "--chunker-params", "fixed,65536", "a", "src"}, in(dir())).exit_code, 0);
    bool removed = false;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(repo()) / "data"))
        if (e.path().filename() == lost) removed = fs::remove(e.path());
    ASSERT_TRUE(removed);

    int n = 0;
    // Each list needs at least two elements, because args[1] is read below; the one that starts
    // with "a" is the partial selection.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--list", "a"},
                                                std::vector<std::string>{"--list", "--sparse", "a"},
                                                std::vector<std::string>{"a", "src/d1", "src/d2", "src/hard"},
                                                std::vector<std::string>{"--list", "--dry-run", "a"}}) {
        SCOPED_TRACE(args.front());
        const fs::path serial_dest = dir() / ("serial" + std::to_string(++n));
        const fs::path parallel_dest = dir() / ("parallel" + std::to_string(n));
        RunResult serial;
        // With a single CPU there is no parallel restore to compare with, so the test is skipped.
        if (!on_one_cpu([&] { serial = extract(serial_dest, args); })) GTEST_SKIP() << "only one CPU usable";
        RunResult parallel = extract(parallel_dest, args);
        EXPECT_NE(serial.exit_code, 0) << serial;
        EXPECT_TRUE(contains(serial.err, "repository object " + lost + " missing")) << serial;
        EXPECT_EQ(parallel.exit_code, serial.exit_code) << parallel;
        EXPECT_EQ(parallel.out, serial.out);
        // Equal text means equal order too: files finished out of turn by the writers must still
        // be listed and warned about in archive order.
        EXPECT_EQ(parallel.err, serial.err);
        auto serial_tree = facts(serial_dest), parallel_tree = facts(parallel_dest);
        if (args.front() == "a") {
            // Not selected: made on the way, with the time of the run.
            serial_tree.erase("src");
            parallel_tree.erase("src");
        }
        EXPECT_EQ(parallel_tree, serial_tree);
        if (args[1] == "--dry-run")
            EXPECT_TRUE(serial_tree.empty());
        else
            EXPECT_GT(serial_tree.size(), 10u);
    }

    // The archive holds a directory's entries in the order of their inode
    // numbers, which the file system chooses (and may take from files
    // removed meanwhile): the damaged file is the first of the dN/f2 with
    // regular files after it in the archive, so that the end shows.
    auto listed = vesk({"list", "--format", "{type} {path}{NL}", "a"}, in(dir()));
    ASSERT_EQ(listed.exit_code, 0) << listed;
    std::vector<std::string> regular;  // in archive order
    for (const auto& line : vesk::testsupport::lines_of(listed.out))
        if (line.rfind("- ", 0) == 0) regular.push_back(line.substr(2));
    int victim = -1;
    size_t at = 0;
    // Stops one short of the end so that a regular file follows the victim. The break leaves only
    // the inner loop; the outer one ends because victim is no longer negative.
    for (size_t i = 0; i + 1 < regular.size() && victim < 0; ++i)
        for (int d = 0; d < 6; ++d)
            if (regular[i] == "src/d" + std::to_string(d) + "/f2") {
                victim = d;
                at = i;
                break;
            }
    ASSERT_GE(victim, 0) << listed.out;
    const std::string victim_path = "src/d" + std::to_string(victim) + "/f2";

    // Its second chunk cut short.
    const std::string data = xorshift_bytes(2 * BLOCK + 34, static_cast<uint32_t>(victim * 100 + 3));
    // Size and seed follow the formulas above with f = 2: 2 * BLOCK + 34 bytes and victim * 100 +
    // 3. They have to change together with those.
    const std::string cut = plain_chunk_id(std::string_view(data).substr(BLOCK, BLOCK));
    bool damaged = false;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(repo()) / "data"))
        if (e.path().filename() == cut) {
            // The object keeps its name but loses its tail. Unlike a missing chunk, which is
            // filled with zeros, this ends the restore.
            fs::resize_file(e.path(), 100);
            damaged = true;
        }
    ASSERT_TRUE(damaged);
    // The same but for the traceback's line of the process.
    auto without_pid = [](const std::string& err) {
        // The two runs are separate processes, so their process ids differ even when everything
        // else agrees.
        std::string out;
        for (const auto& line : vesk::testsupport::lines_of(err))
            if (line.rfind("PID: ", 0) != 0) out += line + "\n";
        return out;
    };
    auto files = [](const fs::path& root) {
        std::set<std::string> out;
        // is_regular_file follows symlinks, so src/sym, which points to a file, would count
        // without the second condition.
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && !e.is_symlink()) out.insert(fs::relative(e.path(), root).string());
        return out;
    };
    for (const std::string end : {"end-dry", "end"}) {
        SCOPED_TRACE(end);
        std::vector<std::string> args{"--list", "a"};
        if (end == "end-dry") args.insert(args.begin(), "--dry-run");
        RunResult serial;
        // An assertion and no skip: the loop above has already shown that a run on one CPU is
        // possible here.
        ASSERT_TRUE(on_one_cpu([&] { serial = extract(dir() / ("serial-" + end), args); }));
        RunResult parallel = extract(dir() / ("parallel-" + end), args);
        EXPECT_NE(serial.exit_code, 0) << serial;
        EXPECT_TRUE(contains(serial.err, victim_path)) << serial;
        EXPECT_EQ(parallel.exit_code, serial.exit_code) << parallel;
        EXPECT_EQ(parallel.out, serial.out);
        EXPECT_EQ(without_pid(parallel.err), without_pid(serial.err));
        EXPECT_EQ(files(dir() / ("parallel-" + end)), files(dir() / ("serial-" + end)));
    }
    // Everything before the damaged file is restored (the one with the lost
    // chunk too, with zeros), nothing from it on.
    for (size_t i = 0; i < regular.size(); ++i)
        EXPECT_EQ(fs::exists(dir() / "serial-end" / regular[i]), i < at) << regular[i] << " at " << i << " of "
                                                                          << regular.size() << ", the end at " << at;
}

// Over socket:// the content of the items ahead is asked for while earlier
// files are written: a selection (paths, stripped components, a hard-link
// group whose first member is not selected, a lost chunk, more small files
// than are announced at once) comes back as it does from the repository
// read directly, with the same messages and exit code.
TEST_F(ExtractE2E, ARestoreOverASocketIsTheLocalOne) {
    const fs::path src = dir() / "src";
    constexpr size_t BLOCK = 65536;
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 6; ++f)
            write_file(src / ("d" + std::to_string(d)) / ("f" + std::to_string(f)),
                       xorshift_bytes(f * BLOCK + 100 * d + 3, static_cast<uint32_t>(d * 10 + f + 1)));
    for (int f = 0; f < 2500; ++f) write_file(src / "d1/many" / ("m" + std::to_string(f)), "small " + std::to_string(f));
    // The first selection below takes d1 and d2 but not d0, so the two links must be restored, and
    // linked to each other, without the file in d0.
    ASSERT_EQ(::link((src / "d0/f2").c_str(), (src / "d1/link-to-d0-f2").c_str()), 0);
    ASSERT_EQ(::link((src / "d0/f2").c_str(), (src / "d2/link-to-d0-f2").c_str()), 0);
    fs::create_symlink("f1", src / "d2/sym");
    // The content of src/d2/f3 once more: 3 * BLOCK + 100 * 2 + 3 bytes with seed 2 * 10 + 3 + 1 =
    // 24. Each selection below includes d2, so each run reports its lost chunk.
    const std::string d2f3 = xorshift_bytes(3 * BLOCK + 203, 24);
    const std::string lost = plain_chunk_id(std::string_view(d2f3).substr(BLOCK, BLOCK));
    ASSERT_EQ(vesk({"create", "--chunker-params", "fixed,65536", "a", "src"}, in(dir())).exit_code, 0);
    bool removed = false;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(repo()) / "data"))
        if (e.path().filename() == lost) removed = fs::remove(e.path());
    ASSERT_TRUE(removed);

    const std::string sock = dir().string() + "/run/vesk.sock";
    auto server = env.start({"serve", "--socket", sock});
    // Without this wait the first client could try to connect before the socket exists.
    ASSERT_TRUE(server->wait_for_output("listening on socket")) << server->err();
    int n = 0;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list", "a", "src/d1", "src/d2"},
          std::vector<std::string>{"--list", "--strip-components", "1", "a", "src/d0", "src/d2", "src/d1/many/m7"},
          std::vector<std::string>{"--list", "--dry-run", "a"}}) {
        SCOPED_TRACE(args[1]);
        const fs::path local_dest = dir() / ("local" + std::to_string(++n));
        const fs::path remote_dest = dir() / ("remote" + std::to_string(n));
        RunResult local = extract(local_dest, args);
        // --socket stands before the subcommand, so the extract() helper, which puts "extract"
        // first, cannot be used here.
        std::vector<std::string> remote_args{"--socket", sock, "extract"};
        remote_args.insert(remote_args.end(), args.begin(), args.end());
        RunOptions o = in(remote_dest);
        o.with_env("VESK_REPO", "socket://" + repo());
        RunResult remote = vesk(remote_args, o);
        EXPECT_NE(local.exit_code, 0) << local;
        EXPECT_TRUE(contains(local.err, "repository object " + lost + " missing")) << local;
        EXPECT_EQ(remote.exit_code, local.exit_code) << remote;
        EXPECT_EQ(remote.out, local.out);
        EXPECT_EQ(remote.err, local.err);
        auto local_tree = facts(local_dest), remote_tree = facts(remote_dest);
        // Directories that are only parents of the selected paths carry the time of the run, which
        // differs between the two. Not every run has all of these, and erasing an absent key does
        // nothing; the files inside are still compared.
        for (const char* made_on_the_way : {"src", "src/d1", "src/d1/many", "d1", "d1/many"}) {
            local_tree.erase(made_on_the_way);
            remote_tree.erase(made_on_the_way);
        }
        EXPECT_EQ(remote_tree, local_tree);
    }
    // Stops the server and waits for its end, so that it no longer uses the repository when the
    // test finishes.
    server->send_signal(SIGTERM);
    server->wait();
}

TEST_F(ExtractE2E, ContinueLeavesCompleteFilesUntouched) {
    write_file(dir() / "data/done", "complete");
    write_file(dir() / "data/todo", "to be written");
    ASSERT_EQ(vesk({"create", "c", "done", "todo"}, in(dir() / "data")).exit_code, 0);
    fs::path out = dir() / "out";
    ASSERT_EQ(extract(out, {"c"}).exit_code, 0);
    // An interrupted run: one file complete (marked so that a rewrite would
    // show), the other missing.
    struct stat st;
    ASSERT_EQ(::stat((out / "done").c_str(), &st), 0);
    {
        // Opened for reading and writing, the file is not truncated: the capitals replace the 8
        // bytes in place and the size stays the same.
        std::fstream f(out / "done", std::ios::in | std::ios::out | std::ios::binary);
        f << "COMPLETE";
    }
    // Writing changed the modification time. With the old one put back, size and time are again
    // those of the restored file, and only the content tells whether it was rewritten.
    set_mtime(out / "done", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    fs::remove(out / "todo");
    auto r = extract(out, {"--continue", "c"});
    EXPECT_EQ(r.exit_code, 0) << r;
    // The capitals survive only if --continue took the file as complete and did not write it
    // again.
    EXPECT_EQ(read_file(out / "done"), "COMPLETE");
    EXPECT_EQ(read_file(out / "todo"), "to be written");
}

}  // namespace
