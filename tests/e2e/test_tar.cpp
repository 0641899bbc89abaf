// export-tar and import-tar seen from outside, with GNU tar and bsdtar as the
// judges: our tars extract with them into the tree vesk extract gives, their
// tars import into archives that extract like tar -x of the same file, a VESK
// round trip leaves nothing for diff, filters are run and their failures
// leave no archive, and hostile streams end with an error and no archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::lines_of;
using vesk::testsupport::random_bytes;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;

namespace {

// A code of -1 means the command gave no exit status: it could not be started, or a signal ended
// it. A check for 0 therefore fails in those cases too.
struct Shell {
    int code = -1;
    std::string out;
};

// Runs a shell command line (the oracles: tar, bsdtar, gzip), with its
// standard output collected.
Shell sh(const std::string& cmd) {
    Shell r;
    // The redirection lands at the end of the command line, so in a list joined with && it covers
    // the last command alone; error output of the earlier ones goes to the test's own. After the
    // ">/dev/null" that have() passes, it silences both streams.
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    int status = ::pclose(p);
    // WEXITSTATUS has a meaning for a normal exit alone, so a death by signal is mapped to -1
    // first.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

bool have(const std::string& program) { return sh("command -v " + program + " >/dev/null").code == 0; }

// Single quotes keep blanks and other shell characters literal, as long as the path itself holds
// no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Asks the file system by setting a real attribute, since support depends on where the test
// directory lies. The probe file is removed but the directory stays, so callers pass one outside
// the tree they archive.
bool xattrs_supported(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path probe = dir / ".xattr-probe";
    write_file(probe.string(), "");
    bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return ok;
}

// What a restore must bring back, per entry: type and mode, owner, whole
// seconds of the modification time (not for symbolic links, which tar sets
// differently), content, link target, extended attributes, and which
// entries share an inode (with `links`: items imported from plain tar
// members carry no hard-link id, so they extract as separate files).
// Directory times are left out with `links` off too: each tool sets those of
// directories whose entries it created in its own way.
std::map<std::string, std::string> facts(const fs::path& root, bool links = true) {
    // Keys are paths relative to the root, so the maps of two trees in different places compare
    // equal when the trees match, and an entry missing on one side shows as a missing key.
    std::map<std::string, std::string> out;
    // Inode numbers differ from one extracted tree to the next, so they serve just to group names
    // here and never reach the result.
    std::map<ino_t, std::vector<std::string>> inodes;
    // The iterator does not descend through symbolic links to directories, and the order it gives
    // is unspecified; the sorted map and the sorting of link groups below make the outcome
    // independent of it.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        const std::string rel = p.lexically_relative(root).string();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::string f = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        // With links on, directories have their time compared as well; with links off they drop
        // out, and symbolic links have none in either case. Fractions are left out because a pax
        // time that went through a double differs from the original in its last digits: .123456789
        // is written as .1234567.
        if (!S_ISLNK(st.st_mode) && (links || !S_ISDIR(st.st_mode)))
            f += " mtime " + std::to_string(st.st_mtim.tv_sec);
        if (S_ISREG(st.st_mode)) {
            // A hash stands in for the content so that a mismatch on a file of 3 MiB prints one
            // number. std::hash need only be consistent within one run of the program, which is
            // enough as both trees are read by the same process.
            f += " content " + std::to_string(std::hash<std::string>{}(read_file(p.string())));
            // The link count also includes names outside the root; a file with just one name
            // inside would end up as linked with itself.
            if (st.st_nlink > 1) inodes[st.st_ino].push_back(rel);
        }
        if (S_ISLNK(st.st_mode)) f += " -> " + fs::read_symlink(p).string();
        char names[4096];
        // The names come back packed one after another, each ended by a zero byte. A result of -1,
        // for an error or for names that exceed the buffer, leaves the loop below without a turn
        // and the entry without attributes.
        ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
        std::vector<std::string> attrs;
        for (ssize_t i = 0; i < n;) {
            std::string name(names + i);
            // Steps over the name and its zero byte: after "user.bin", 8 characters long, the next
            // name starts at offset 9.
            i += static_cast<ssize_t>(name.size()) + 1;
            // Other namespaces, such as security, can be filled in by the system and say nothing
            // about the restore.
            if (name.rfind("user.", 0) != 0) continue;
            char value[1024];
            // Values are bytes with a length and no terminator. The returned length has to be
            // used, because user.bin of make_tree has a zero byte in its middle; an empty value or
            // an error gives an empty text.
            ssize_t vn = ::lgetxattr(p.c_str(), name.c_str(), value, sizeof value);
            attrs.push_back(name + "=" + std::string(value, vn > 0 ? static_cast<size_t>(vn) : 0));
        }
        // The order in which a file system lists attributes is its own affair, so it must not
        // reach the compared text.
        std::sort(attrs.begin(), attrs.end());
        for (const auto& a : attrs) f += " xattr " + a;
        out[rel] = f;
    }
    if (!links) return out;
    for (auto& [ino, names] : inodes) {
        // Each group is named after its smallest path, which is the same in both trees: hl1, hl2
        // and hl3 under top each get "linked-with top/hl1".
        std::sort(names.begin(), names.end());
        for (const auto& n : names) out[n] += " linked-with " + names.front();
    }
    return out;
}

// Sets access and modification time alike, on a symbolic link itself and not on its target. A
// failed assertion returns from this helper alone: the failure is recorded, but the caller goes
// on.
void set_mtime(const fs::path& p, int64_t sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A tar stream built by hand: one member with the given pax records, name
// and content.
std::string block_header(const std::string& name, char type, size_t size) {
    // Starting from zero bytes leaves the fields not written below empty. Names are cut at 100
    // bytes, as the prefix field is not used.
    std::string b(512, '\0');
    std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
    // Numbers are octal text. A size of 8 given to snprintf leaves room for seven digits and the
    // closing zero byte, so 0644 becomes "0000644".
    std::snprintf(b.data() + 100, 8, "%07o", 0644);
    std::snprintf(b.data() + 108, 8, "%07o", 0);
    std::snprintf(b.data() + 116, 8, "%07o", 0);
    std::snprintf(b.data() + 124, 12, "%011zo", size);
    // This time takes up the whole field: in octal it is 14524770400, exactly eleven digits.
    std::snprintf(b.data() + 136, 12, "%011o", 1700000000);
    b[156] = type;
    // The literal is split in two because "\0" followed directly by "00" would be read as one
    // octal escape. Joined, the parts are the six bytes of the magic and the two of the version.
    std::memcpy(b.data() + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own field filled with blanks, so this comes
    // after the other fields are written and before the sum. A field changed later would make the
    // sum wrong.
    std::memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    // Bytes are added as unsigned; a plain char above 127 could count as negative.
    for (unsigned char c : b) sum += c;
    // Writes six digits and a zero byte, and the eighth byte keeps its blank from above. Six
    // digits are enough: 512 bytes of 255 add up to 130560, or 377000 in octal.
    std::snprintf(b.data() + 148, 8, "%06o", sum);
    return b;
}

std::string pad(std::string s) {
    // The outer remainder keeps a text that already ends on a block boundary from growing by a
    // whole block: 1 byte gets 511 zeros, while 512 bytes and an empty text get none.
    s.append((512 - s.size() % 512) % 512, '\0');
    return s;
}

std::string record(const std::string& key, const std::string& value) {
    // The length at the front of a pax record counts its own digits, so it is sought by
    // repetition. For mtime=nan the body is 5 + 3 + 3 = 11; the first try of 12 has two digits,
    // which makes 13, and 13 also has two digits and stands: "13 mtime=nan".
    size_t body = key.size() + value.size() + 3, len = body + 1;
    while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
    return std::to_string(len) + " " + key + "=" + value + "\n";
}

std::string hand_tar(const std::string& name, const std::string& records, const std::string& content = "x") {
    std::string t;
    // The extended header is a member of its own, of type x, and applies to the member after it.
    // Its size field gives the records without the padding.
    if (!records.empty()) t += block_header("././@PaxHeader", 'x', records.size()) + pad(records);
    t += block_header(name, '0', content.size()) + pad(content);
    // Two blocks of zeros mark the end of a tar stream.
    return t + std::string(1024, '\0');
}

class TarE2E : public E2ETest {
protected:
    // A failed assertion in SetUp keeps the test body from running, so the tests can rely on an
    // existing repository without encryption.
    void SetUp() override {
        auto r = vesk({"repo-create", "-e", "none"}, in(dir()));
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // The working directory decides where relative tar names and extracted files land, and it is
    // created on demand. The repository comes from the environment, so no argument list has to
    // name it.
    RunOptions in(const fs::path& d) {
        fs::create_directories(d);
        return RunOptions().with_cwd(d.string()).with_env("VESK_REPO", repo());
    }
    fs::path dir() const { return env.dir(); }
    RunResult run_in(const fs::path& d, std::vector<std::string> args) { return vesk(args, in(d)); }
    // Counts lines, as the short listing gives one per archive.
    int archives() {
        auto r = vesk({"repo-list", "--short"}, in(dir()));
        int n = 0;
        for (char c : r.out) n += c == '\n';
        return n;
    }

    // A tree with what the formats must carry: nanosecond times, set-id
    // bits, hard links, a symbolic link, a FIFO, a long name, a name that is
    // not UTF-8 and (where the file system has them) extended attributes.
    fs::path make_tree(bool with_xattrs) {
        const fs::path src = dir() / "src";
        write_file((src / "top/file.txt").string(), "content of file\n");
        // The four bytes after 3 MiB make the size no multiple of 512, so the member needs padding
        // in a tar.
        write_file((src / "top/big.bin").string(), std::string(3 << 20, 'b') + "tail");
        write_file((src / "top/hl1").string(), "hard linked\n");
        fs::create_hard_link(src / "top/hl1", src / "top/hl2");
        fs::create_hard_link(src / "top/hl1", src / "top/hl3");
        fs::create_symlink("file.txt", src / "top/sym");
        // With "top/" in front this path has 145 bytes, more than the 100 of a tar header's name
        // field.
        const std::string long_name = std::string(60, 'd') + "/" + std::string(80, 'f');
        write_file((src / "top" / long_name).string(), "long\n");
        write_file((src / "top/caf\xe9-\xff").string(), "latin1 name\n");
        ::mkfifo((src / "top/fifo").c_str(), 0640);
        // Comes after the file is written, since a write by an ordinary user clears the
        // set-user-ID bit.
        fs::permissions(src / "top/file.txt", static_cast<fs::perms>(04755));
        // Lengths are passed explicitly because the value of user.bin holds a zero byte; code that
        // took values for C strings would shorten it to one byte.
        if (with_xattrs) {
            ::setxattr((src / "top/file.txt").c_str(), "user.comment", "hello", 5, 0);
            ::setxattr((src / "top/big.bin").c_str(), "user.bin", "\xff\x00\x01", 3, 0);
        }
        // Times are set last because creating an entry changes the time of its directory. Symbolic
        // links are passed over, and facts() does not compare their times.
        for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it)
            if (!it->is_symlink()) set_mtime(it->path(), 1700000000, 123456789);
        set_mtime(src / "top", 1700000000, 123456789);
        return src;
    }
};

TEST_F(TarE2E, PaxExportExtractsWithGnuTarLikeVeskExtract) {
    const bool xattrs = xattrs_supported(dir() / "probe");
    const fs::path src = make_tree(xattrs);
    // Run from src, so that the stored paths start with top and not with the place of the test
    // directory.
    ASSERT_EQ(run_in(src, {"create", "a", "top"}).exit_code, 0);

    auto r = run_in(dir(), {"export-tar", "a", "out.tar"});
    ASSERT_EQ(r.exit_code, 0) << r;
    const fs::path tarfile = dir() / "out.tar";
    // GNU tar writes records of 20 blocks, 20 * 512 = 10240 bytes, and the export is filled up to
    // the same multiple.
    EXPECT_EQ(fs::file_size(tarfile) % 10240, 0u);
    // Times as the shortest text that reads back as the same double.
    EXPECT_TRUE(contains(read_file(tarfile.string()), " mtime=1700000000.1234567\n"));
    Shell listing = sh("tar -tvf " + q(tarfile));
    ASSERT_EQ(listing.code, 0) << listing.out;
    // The group's content is stored once: one regular member, two links.
    EXPECT_EQ(count_of(listing.out, " link to top/hl"), 2u) << listing.out;
    EXPECT_TRUE(contains(listing.out, "top/sym -> file.txt")) << listing.out;

    const fs::path by_tar = dir() / "by_tar", by_vesk = dir() / "by_vesk";
    fs::create_directories(by_tar);
    // With -p the stored mode bits are applied without the umask, which facts() would otherwise
    // report as a difference.
    Shell x = sh("tar -C " + q(by_tar) + " -xpf " + q(tarfile) + " --xattrs --xattrs-include='*'");
    ASSERT_EQ(x.code, 0) << x.out;
    ASSERT_EQ(run_in(by_vesk, {"extract", "a"}).exit_code, 0);
    // Left non-const because the lookup below uses operator[]; a missing path then gives an empty
    // text and a failed expectation.
    auto expected = facts(by_vesk);
    EXPECT_EQ(facts(by_tar), expected);
    // Equal trees alone would not show that attributes survived, as both could have lost them, so
    // one is looked for by name.
    if (xattrs) {
        EXPECT_TRUE(contains(expected["top/file.txt"], "xattr user.comment=hello")) << expected["top/file.txt"];
    }

    if (have("bsdtar")) {
        Shell b = sh("bsdtar -tvf " + q(tarfile));
        EXPECT_EQ(b.code, 0) << b.out;
        EXPECT_TRUE(contains(b.out, "top/file.txt")) << b.out;
    }
}

// In a pax record the first equals sign ends the keyword, so user.a=b with value 1 would read back
// as user.a with value b=1. The export has to leave that attribute out, name it in a warning and
// still write the file with its other attribute.
TEST_F(TarE2E, XattrNameThatCannotBeAPaxKeywordIsSkippedWithAWarning) {
    if (!xattrs_supported(dir() / "probe")) GTEST_SKIP() << "no user extended attributes here";
    const fs::path f = dir() / "src/f";
    write_file(f.string(), "x");
    ASSERT_EQ(::setxattr(f.c_str(), "user.a=b", "1", 1, 0), 0);
    ASSERT_EQ(::setxattr(f.c_str(), "user.fine", "2", 1, 0), 0);
    ASSERT_EQ(run_in(dir() / "src", {"create", "a", "f"}).exit_code, 0);
    auto r = run_in(dir(), {"export-tar", "a", "x.tar"});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_TRUE(contains(r.err, "user.a=b")) << r;
    const std::string data = read_file((dir() / "x.tar").string());
    EXPECT_TRUE(contains(data, "SCHILY.xattr.user.fine=2\n"));
    EXPECT_FALSE(contains(data, "SCHILY.xattr.user.a"));
    // sh() merges error output into the result, so this exact match also shows that tar had
    // nothing to complain about.
    EXPECT_EQ(sh("tar -tf " + q(dir() / "x.tar")).out, "f\n");
}

TEST_F(TarE2E, GnuFlavourHasNoPaxRecordsAndWholeSeconds) {
    const fs::path src = make_tree(false);
    ASSERT_EQ(run_in(src, {"create", "a", "top"}).exit_code, 0);
    auto r = run_in(dir(), {"export-tar", "--tar-format", "GNU", "a", "gnu.tar"});
    ASSERT_EQ(r.exit_code, 0) << r;
    const std::string data = read_file((dir() / "gnu.tar").string());
    // Walks the stream block by block and takes those with the magic at offset 257 for headers.
    // The type flag of a header is at offset 156, where an x marks a pax extended header.
    for (size_t pos = 0; pos + 512 <= data.size(); pos += 512) {
        if (data.compare(pos + 257, 5, "ustar") != 0) continue;
        EXPECT_NE(data[pos + 156], 'x') << "pax header at " << pos;
    }
    EXPECT_FALSE(contains(data, "PaxHeader"));
    const fs::path out = dir() / "gnu_x";
    fs::create_directories(out);
    ASSERT_EQ(sh("tar -C " + q(out) + " -xpf " + q(dir() / "gnu.tar")).code, 0);
    struct stat st;
    ASSERT_EQ(::stat((out / "top/file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    // The tree was made with a fraction of 123456789 ns. The plain header field holds whole
    // seconds, so without pax records the fraction is gone.
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_TRUE(fs::exists(out / "top" / (std::string(60, 'd') + "/" + std::string(80, 'f'))));
    if (have("bsdtar")) {
        EXPECT_EQ(sh("bsdtar -tf " + q(dir() / "gnu.tar")).code, 0);
    }
}

TEST_F(TarE2E, ForeignTarsImportLikeTarExtract) {
    const bool xattrs = xattrs_supported(dir() / "probe");
    const fs::path src = make_tree(xattrs);
    // Each command ends in -cf, since the tar's path and then the names are appended to it.
    std::vector<std::pair<std::string, std::string>> makers = {
        {"ustar", "tar --format=ustar -cf"}, {"pax", "tar --format=pax --xattrs -cf"},
        {"gnu", "tar --format=gnu -cf"},     {"v7", "tar --format=v7 -cf"},
    };
    if (have("bsdtar")) makers.emplace_back("bsdtar", "bsdtar -cf");
    for (const auto& [name, maker] : makers) {
        SCOPED_TRACE(name);
        const fs::path tarfile = dir() / (name + ".tar");
        // ustar and v7 cannot hold every name of the tree: only what they can.
        const std::string what = name == "ustar" || name == "v7"
                                     ? "--no-recursion top top/file.txt top/hl1 top/hl2 top/sym top/big.bin"
                                     : "top";
        Shell made = sh("cd " + q(src) + " && " + maker + " " + q(tarfile) + " " + what);
        ASSERT_EQ(made.code, 0) << made.out;
        auto r = run_in(dir(), {"import-tar", name, tarfile.string()});
        ASSERT_EQ(r.exit_code, 0) << r;
        const fs::path by_tar = dir() / ("t_" + name), by_vesk = dir() / ("v_" + name);
        fs::create_directories(by_tar);
        // GNU tar extracting the very same file is the reference, so what a format cannot hold is
        // missing on both sides and does not count as a difference.
        ASSERT_EQ(sh("tar -C " + q(by_tar) + " -xpf " + q(tarfile) + " --xattrs --xattrs-include='*'").code, 0);
        ASSERT_EQ(run_in(by_vesk, {"extract", name}).exit_code, 0);
        EXPECT_EQ(facts(by_vesk, false), facts(by_tar, false));
    }
}

// The first tar ends with its zero blocks, and a reader that respects them stops there with one
// file. With --ignore-zeros it reads on into the second tar.
TEST_F(TarE2E, ConcatenatedTarsNeedIgnoreZeros) {
    write_file((dir() / "c/one").string(), "1");
    write_file((dir() / "c/two").string(), "2");
    ASSERT_EQ(sh("cd " + q(dir() / "c") + " && tar -cf ../1.tar one && tar -cf ../2.tar two && cat ../1.tar ../2.tar > ../both.tar").code, 0);
    const std::string both = (dir() / "both.tar").string();
    ASSERT_EQ(run_in(dir(), {"import-tar", "plain", both}).exit_code, 0);
    ASSERT_EQ(run_in(dir(), {"import-tar", "--ignore-zeros", "zeros", both}).exit_code, 0);
    EXPECT_EQ(run_in(dir(), {"list", "--short", "plain"}).out, "one\n");
    EXPECT_EQ(run_in(dir(), {"list", "--short", "zeros"}).out, "one\ntwo\n");
}

TEST_F(TarE2E, GnuSparseMemberIsAnErrorAndTheRestImports) {
    const fs::path d = dir() / "sp";
    fs::create_directories(d);
    {
        int fd = ::open((d / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Writing 3 bytes at an offset of 1 MiB leaves a hole before them, which --sparse then
        // stores as a sparse member.
        ASSERT_EQ(::pwrite(fd, "end", 3, 1 << 20), 3);
        ::close(fd);
    }
    write_file((d / "z_after").string(), "after\n");
    for (const std::string format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        const fs::path tarfile = dir() / ("sparse-" + format + ".tar");
        ASSERT_EQ(sh("cd " + q(d) + " && tar --format=" + format + " --sparse -cf " + q(tarfile) + " sparse z_after").code, 0);
        auto r = run_in(dir(), {"import-tar", "--list", "s" + format, tarfile.string()});
        EXPECT_EQ(r.exit_code, 1) << r;
        EXPECT_TRUE(contains(r.err, "Unsupported tarinfo type")) << r;
        EXPECT_TRUE(contains(r.err, "sparse: Unsupported tarinfo type")) << r;
        // The newline in front ties the E to the start of a line, so a letter within some message
        // does not match.
        EXPECT_TRUE(contains(r.err, "\nE ")) << r;
        EXPECT_EQ(run_in(dir(), {"list", "--short", "s" + format}).out, "z_after\n");
        const fs::path out = dir() / ("x" + format);
        ASSERT_EQ(run_in(out, {"extract", "s" + format}).exit_code, 0);
        // Right content after the refused member shows that the reader passed over the sparse data
        // by its exact length and found the next header.
        EXPECT_EQ(read_file((out / "z_after").string()), "after\n");
    }
}

TEST_F(TarE2E, VeskRoundTripLeavesNothingForDiff) {
    const bool xattrs = xattrs_supported(dir() / "probe");
    const fs::path src = make_tree(xattrs);
    ASSERT_EQ(run_in(src, {"create", "a", "top"}).exit_code, 0);
    ASSERT_EQ(run_in(dir(), {"export-tar", "--tar-format", "VESK", "a", "v.tar"}).exit_code, 0);
    auto imp = run_in(dir(), {"import-tar", "b", (dir() / "v.tar").string()});
    ASSERT_EQ(imp.exit_code, 0) << imp;
    auto d = run_in(dir(), {"diff", "a", "b"});
    EXPECT_EQ(d.exit_code, 0) << d;
    EXPECT_EQ(d.out, "") << d;
    // And through a pipe, both ways.
    auto viapipe = run_in(dir(), {"export-tar", "--tar-format", "VESK", "a", "-"});
    // The exported bytes are taken from standard output and given to the import as its input, so
    // no file is involved on either side.
    ASSERT_EQ(viapipe.exit_code, 0);
    auto imp2 = vesk({"import-tar", "c", "-"}, in(dir()).with_input(viapipe.out));
    ASSERT_EQ(imp2.exit_code, 0) << imp2;
    EXPECT_EQ(run_in(dir(), {"diff", "a", "c"}).out, "");
}

TEST_F(TarE2E, HardLinkGroupsAndStripComponents) {
    const fs::path src = dir() / "src";
    write_file((src / "a/h1").string(), "group\n");
    fs::create_hard_link(src / "a/h1", src / "a/h2");
    fs::create_hard_link(src / "a/h1", src / "a/h3");
    fs::create_symlink("../target", src / "a/sym");
    ASSERT_EQ(run_in(src, {"create", "a", "a"}).exit_code, 0);
    // The group in archive order (the order the walk met them).
    std::vector<std::string> group;
    // Keeps the paths that begin with a/h and cuts off the "a/": a/h1 becomes h1. The directory
    // and the symbolic link fall out.
    for (const std::string& path : lines_of(run_in(dir(), {"list", "--short", "a"}).out))
        if (path.rfind("a/h", 0) == 0) group.push_back(path.substr(2));
    ASSERT_EQ(group.size(), 3u);

    // The first member excluded: the second carries the content.
    auto r = run_in(dir(), {"export-tar", "--exclude", "a/" + group[0], "a", "ex.tar"});
    ASSERT_EQ(r.exit_code, 0) << r;
    Shell l = sh("tar -tvf " + q(dir() / "ex.tar"));
    EXPECT_TRUE(contains(l.out, "a/" + group[2] + " link to a/" + group[1])) << l.out;
    EXPECT_FALSE(contains(l.out, "a/" + group[0])) << l.out;

    r = run_in(dir(), {"export-tar", "--list", "--strip-components", "1", "a", "strip.tar"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "a/" + group[0])) << r;  // the stored path is listed
    l = sh("tar -tvf " + q(dir() / "strip.tar"));
    // The blank before and the line end after the name show a regular member; a link's line would
    // go on with its target.
    EXPECT_TRUE(contains(l.out, " " + group[0] + "\n")) << l.out;
    EXPECT_TRUE(contains(l.out, group[1] + " link to " + group[0])) << l.out;
    // Stripping applies to member names and to hard-link targets, which are member names too. The
    // target of a symbolic link is free text and stays as it was.
    EXPECT_TRUE(contains(l.out, "sym -> ../target")) << l.out;
    EXPECT_FALSE(contains(l.out, " a/")) << l.out;  // "a" itself has no member

    // Import counts regular files and hard links.
    r = run_in(dir(), {"import-tar", "--stats", "imp", (dir() / "ex.tar").string()});
    ASSERT_EQ(r.exit_code, 0) << r;
    // The tar holds a directory, one regular file, one hard link to it and a symbolic link; the
    // middle two are counted.
    EXPECT_TRUE(contains(r.err, "Number of files: 2")) << r;
    r = run_in(dir(), {"export-tar", "a", "nothing.tar", "does/not/exist"});
    // A path argument that matches nothing has an exit code of its own, apart from the general 1
    // and 2.
    EXPECT_EQ(r.exit_code, 101) << r;
}

TEST_F(TarE2E, HostileStreams) {
    struct Case {
        std::string what, tar;
        std::string message;
    };
    const std::string good = hand_tar("ok", "");
    std::string bad_sum = good;
    // Changes the name from "ok" to "oX" with the checksum left alone, so the header's sum is off
    // by 19.
    bad_sum[1] = 'X';
    // The cut at 700 bytes falls in the content block that starts at 512, and the oversized header
    // announces 1 MiB and one byte. Each message is matched by a fragment, which shows that the
    // intended check refused the stream and not some other one.
    const std::vector<Case> cases = {
        {"dotdot", hand_tar("a/../../b", ""), "unexpected '..' element"},
        {"truncated", good.substr(0, 700), "ends inside"},
        {"checksum", bad_sum, "checksum"},
        {"oversized pax", block_header("././@PaxHeader", 'x', (1 << 20) + 1) + std::string(1 << 20, 'a'),
         "too large"},
        {"version 2", hand_tar("v", record("VESK.item.version", "2") + record("VESK.item.meta", "")),
         "VESK.item.version"},
        {"bad base64", hand_tar("v", record("VESK.item.version", "1") + record("VESK.item.meta", "!!!!")),
         "Base64"},
        {"not an item", hand_tar("v", record("VESK.item.version", "1") + record("VESK.item.meta", "kZA=")),
         "VESK.item.meta"},
        {"bad time", hand_tar("t", record("mtime", "nan")), "not a time"},
        // Beyond a signed 64-bit integer: wrapped round, it was a negative length.
        {"pax size of 2^63", hand_tar("s", record("size", "9223372036854775808"), std::string(5000, 'c')),
         "pax record size out of range"},
        {"pax uid of 2^64", hand_tar("u", record("uid", "18446744073709551616")), "pax record uid out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = vesk({"import-tar", "h", "-"}, in(dir()).with_input(c.tar));
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_TRUE(contains(r.err, c.message)) << r;
        EXPECT_FALSE(contains(r.err, "Traceback")) << r;
        // The repository is shared by the cases, so a count of zero also covers those before.
        EXPECT_EQ(archives(), 0);
    }
    // A leading slash is no reason to refuse a member: the path is stored relative, unlike one
    // with a '..' element.
    auto r = vesk({"import-tar", "abs", "-"}, in(dir()).with_input(hand_tar("/etc/x", "")));
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(run_in(dir(), {"list", "--short", "abs"}).out, "etc/x\n");
}

TEST_F(TarE2E, FiltersAndStandardOutput) {
    write_file((dir() / "src/f").string(), "filtered\n");
    ASSERT_EQ(run_in(dir() / "src", {"create", "a", "f"}).exit_code, 0);
    // The name's ending alone selects the gzip filter; no option is given here or for the import
    // below.
    auto r = run_in(dir(), {"export-tar", "a", "out.tar.gz"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(sh("gzip -t " + q(dir() / "out.tar.gz")).code, 0);
    r = run_in(dir(), {"import-tar", "gz", (dir() / "out.tar.gz").string()});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(run_in(dir(), {"list", "--short", "gz"}).out, "f\n");

    r = run_in(dir(), {"export-tar", "a", "-"});
    ASSERT_EQ(r.exit_code, 0) << r;
    ASSERT_GE(r.out.size(), 10240u);
    EXPECT_EQ(r.out.substr(257, 5), "ustar");
    EXPECT_TRUE(contains(r.out, "filtered\n"));

    // A failed export leaves no partial tar, neither under its name (an
    // older file of that name stays whole) nor under a temporary one.
    const std::string failing = "sh -c 'head -c 100; cat >/dev/null; exit 1'";
    r = run_in(dir(), {"export-tar", "--tar-filter", failing, "a", "bad.tar"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "failed, rc=1")) << r;
    EXPECT_FALSE(fs::exists(dir() / "bad.tar"));
    write_file((dir() / "old.tar").string(), "an older export");
    r = run_in(dir(), {"export-tar", "--tar-filter", failing, "a", "old.tar"});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_EQ(read_file((dir() / "old.tar").string()), "an older export");
    for (const auto& e : fs::directory_iterator(dir()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    // Written in place where the name is not a regular file.
    r = run_in(dir(), {"export-tar", "a", "/dev/null"});
    EXPECT_EQ(r.exit_code, 0) << r;

    const int before = archives();
    ASSERT_EQ(run_in(dir(), {"export-tar", "a", "plain.tar"}).exit_code, 0);
    // This filter hands over the complete tar before it fails. The import has read a good stream
    // by then and must still leave no archive.
    r = run_in(dir(), {"import-tar", "--tar-filter", "sh -c 'cat; exit 1'", "bad", (dir() / "plain.tar").string()});
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "failed, rc=1")) << r;
    EXPECT_EQ(archives(), before);
    // A plain tar through a filter that ends well.
    r = run_in(dir(), {"import-tar", "--tar-filter", "cat", "cat", (dir() / "out.tar.gz").string()});
    EXPECT_EQ(r.exit_code, 2) << r;  // cat leaves it compressed: not a tar
    EXPECT_EQ(archives(), before);
}

// The content is decrypted ahead of the stream, small files queued and a
// large one streamed: what the export says still comes out at its item's
// turn, each missing object's report right after its file's --list line.
TEST_F(TarE2E, MessagesComeOutAtTheirItemsTurn) {
    const fs::path src = dir() / "src";
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back((i < 30 ? "f" : "g") + std::to_string(100 + i));
    // The name is part of the content, so no two small files share an object and removing one
    // object damages just one file.
    for (const auto& n : names) write_file((src / n).string(), "content of " + n + "\n");
    write_file((src / "m-large").string(), random_bytes(12 << 20, 9));
    ASSERT_EQ(run_in(src, {"create", "a", "."}).exit_code, 0);
    std::map<std::string, std::string> lost;  // path -> the report of its missing object
    for (const std::string n : {"f105", "f129", "g134"}) {
        auto id = run_in(dir(), {"debug", "id-hash", (src / n).string()});
        ASSERT_EQ(id.exit_code, 0) << id;
        const std::string hex = id.out.substr(0, 64);
        // An object lies below data in two directory levels taken from its id: the first two hex
        // digits, the next two, then a file named by the full id.
        fs::remove(fs::path(repo()) / "data" / hex.substr(0, 2) / hex.substr(2, 2) / hex);
        lost[n] = "repository object " + hex + " missing, returning " +
                  std::to_string(std::string("content of " + n + "\n").size()) + " zero bytes.";
    }
    auto order = run_in(dir(), {"list", "a", "--format", "{path}{NL}"});
    ASSERT_EQ(order.exit_code, 0) << order;
    std::vector<std::string> expected;
    // Builds the wanted error output from the archive's own order: each path, followed by the
    // report of its lost object if there is one. The comparison below takes in the whole output,
    // so a report one line early or late fails it.
    for (const auto& path : lines_of(order.out)) {
        expected.push_back(path);
        if (lost.count(path)) expected.push_back(lost[path]);
    }
    auto r = run_in(dir(), {"export-tar", "--list", "a", "out.tar"});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(lines_of(r.err), expected) << r;
    // Files with lost content still have their members, so the tar's listing equals that of the
    // archive.
    EXPECT_EQ(sh("tar -tf " + q(dir() / "out.tar")).out, order.out);

    // A damaged object ends the export at its file: nothing of the files
    // after it is said, though they were read ahead.
    auto id = run_in(dir(), {"debug", "id-hash", (src / "f110").string()});
    ASSERT_EQ(id.exit_code, 0) << id;
    const std::string hex = id.out.substr(0, 64);
    // Overwritten and not removed: a missing object is replaced by zeros with a warning, while one
    // with wrong bytes ends the run.
    write_file((fs::path(repo()) / "data" / hex.substr(0, 2) / hex.substr(2, 2) / hex).string(), "damaged");
    auto failed = run_in(dir(), {"export-tar", "--list", "a", "failed.tar"});
    EXPECT_EQ(failed.exit_code, 90) << failed;  // IntegrityError
    std::vector<std::string> said = lines_of(failed.err);
    // Up to the error itself (its traceback follows).
    said.erase(std::find_if(said.begin(), said.end(),
                            [](const std::string& l) { return l.starts_with("Data integrity error:"); }),
               said.end());
    const auto at = std::find(expected.begin(), expected.end(), "f110");
    // Must hold before at + 1 is formed below, which would be invalid at the end of the vector.
    ASSERT_NE(at, expected.end());
    EXPECT_EQ(said, std::vector<std::string>(expected.begin(), at + 1)) << failed;
    EXPECT_FALSE(fs::exists(dir() / "failed.tar"));
}

TEST_F(TarE2E, MissingContentExportsWithWarning) {
    const std::string noise = random_bytes(100000, 5);  // not compressible: the largest object
    write_file((dir() / "src/f").string(), noise);
    ASSERT_EQ(run_in(dir() / "src", {"create", "a", "f"}).exit_code, 0);
    std::vector<fs::path> objects;
    for (auto it = fs::recursive_directory_iterator(fs::path(repo()) / "data"); it != fs::recursive_directory_iterator();
         ++it)
        if (it->is_regular_file()) objects.push_back(it->path());
    ASSERT_FALSE(objects.empty());
    std::sort(objects.begin(), objects.end(),
              [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
    // After the sort by falling size the first object is the one with the random content, so the
    // archive's metadata stays readable.
    fs::remove(objects.front());
    auto r = run_in(dir(), {"export-tar", "a", "m.tar"});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_TRUE(contains(r.err, "missing")) << r;
    EXPECT_EQ(sh("tar -tf " + q(dir() / "m.tar")).out, "f\n");
}

}  // namespace
