/*
 * Tests that restore items from small archives into a scratch directory and check the resulting
 * tree against what the items say, and that compare archives with each other. Cases store content
 * as chunks, build an archive from items, hand these to an ArchiveExtractor, and then read back
 * mode, owner, times, links, content and exit code. The writer tests run one item list through
 * restore_with under several schedules and hold each result against the serial run. The
 * confinement test takes a snapshot of the surroundings before and after. The exit code and the
 * logging are shared by the whole process, so runs that check them set them up anew.
 */
#include "vesk/archive_extract.h"
#include "vesk/helpers/hardlinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/platform/base.h"
#include "vesk/platform/linux.h"
#include "vesk/xattr.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

// What may not change outside the destination: every entry with its type,
// mode, owner, size, times, link target, content, ACL and xattr names.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
    // Keys are full paths and each record starts with the raw st_mode in decimal, which the writer
    // test later parses back out with std::stoul. Access and change times are left out on purpose
    // of comparison: reading the files here may move the access time, and then two snapshots of an
    // untouched tree would differ.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        fs::path p = it->path();
        // The skipped path is left out together with all below it. Recursion has to be turned off
        // before the continue, or the iterator would still descend into it on the next step.
        if (p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        // lstat describes a symbolic link itself, not its target, so a link replaced by its target
        // shows up as another mode. An entry that cannot be examined gets no record, and a
        // comparison with a tree that has it then fails on the missing key.
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::string rec = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                          std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                          std::to_string(st.st_nlink);
        if (S_ISLNK(st.st_mode)) rec += " -> " + fs::read_symlink(p).string();
        if (S_ISREG(st.st_mode)) rec += " [" + read_file(p) + "]";
        char names[4096];
        // The list holds the names one after the other, each ended by a NUL, so the string is
        // built with its length. Values are not recorded. A list longer than the buffer makes the
        // call return -1, and the record then has no xattrs part at all.
        ssize_t n = ::llistxattr(p.c_str(), names, sizeof(names));
        if (n > 0) rec += " xattrs=" + std::string(names, static_cast<size_t>(n));
        out[p.string()] = rec;
    }
    return out;
}

// Adds two helpers to the shared fixture, which supplies the scratch directory, the destination,
// the repository and the archive builders used below.
class ExtractTest : public testsupport::ExtractionTest {
protected:
    // Cuts the data into pieces of chunk_size and stores each; the last takes what is left. 300000
    // bytes at 65536 give four full chunks and one of 37856. Empty data gives an empty list, and
    // chunk_size must not be zero, or the loop would never advance.
    std::vector<ChunkListEntry> put_content(std::string_view data, size_t chunk_size) {
        std::vector<ChunkListEntry> chunks;
        for (size_t off = 0; off < data.size(); off += chunk_size) chunks.push_back(put_chunk(data.substr(off, chunk_size)));
        return chunks;
    }

    struct stat lstat_of(const fs::path& p) {
        // Zeroed first, because the check below does not stop the test: when lstat fails, the
        // caller gets a struct of zeros and its own checks fail on that instead of on random
        // bytes.
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }
};

// Nanoseconds since the epoch: 1600000000 s and 123456789 ns. The part below a second is not zero,
// so a restore that kept whole seconds only would fail the time checks.
constexpr int64_t MTIME0 = 1600000000123456789LL;

// The mode must carry the file type bits as well as the permissions. Size, owner and chunks stay
// unset, and a test that needs them sets them itself.
Item make_item(std::string path, int64_t mode, int64_t mtime = MTIME0) {
    Item it;
    it.path = std::move(path);
    it.mode = mode;
    it.mtime = mtime;
    return it;
}

// A regular file of those chunks (its size their sum) at the end of `items`;
// its index.
size_t add_file(std::vector<Item>& items, std::string path, std::vector<ChunkListEntry> chunks, int64_t mode = 0644,
                int64_t mtime = MTIME0) {
    // Takes permission bits only, since the regular file type is added here. The index is returned
    // rather than a reference because a later push_back may move the items. The size is the sum of
    // the recorded chunk sizes, so a caller who falsifies a chunk beforehand still gets an item
    // that is consistent in itself.
    Item it = make_item(std::move(path), S_IFREG | mode, mtime);
    int64_t size = 0;
    for (const auto& c : chunks) size += static_cast<int64_t>(c.size);
    it.size = size;
    it.chunks = std::move(chunks);
    items.push_back(std::move(it));
    return items.size() - 1;
}

std::string pattern_data(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    // The same n and seed give the same bytes in every run, and the unsigned arithmetic wraps by
    // definition. Each byte is taken from the top of the state, as the low bits of such a
    // generator repeat after short periods.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// ---------------------------------------------------------------- owners

TEST(ItemOwner, ResolutionOrder) {
    // Name lookups are cached for the process, so results left by an earlier test are dropped
    // before the names are resolved here.
    platform::clear_user_group_caches();
    struct Case {
        const char* name;
        std::optional<std::string> user, group;
        std::optional<int64_t> uid, gid;
        bool numeric;
        std::optional<int64_t> uid_forced, gid_forced;
        int64_t want_uid, want_gid;
    };
    // The fields run name, user, group, uid, gid, numeric, forced uid, forced gid, wanted uid,
    // wanted gid. User and group ids differ in the cases that expect ids, 1234 against 4321 for
    // one, so a mix-up of the two would show. The first case wants 0 and 0, the ids of root.
    const Case cases[] = {
        {"name of an account here wins over the id", "root", "root", 1234, 4321, false, {}, {}, 0, 0},
        {"numeric ids ignore known names", "root", "root", 1234, 4321, true, {}, {}, 1234, 4321},
        {"unknown names fall back to the ids", "no-such-user-x", "no-such-group-x", 1234, 4321, false, {}, {}, 1234,
         4321},
        {"forced ids win", "root", "root", 1234, 4321, false, 7, 8, 7, 8},
        {"nothing known gives the default", {}, {}, {}, {}, false, {}, {}, -1, -1},
        {"negative ids give the default", {}, {}, -5, -6, false, {}, {}, -1, -1},
    };
    for (const auto& c : cases) {
        Item it;
        it.user = c.user;
        it.group = c.group;
        it.uid = c.uid;
        it.gid = c.gid;
        // The last two arguments are the defaults for user and group. With -1 for both, a wanted
        // -1 means that neither a name, nor a stored id, nor a forced one was usable.
        auto [u, g] = get_item_uid_gid(it, c.numeric, c.uid_forced, c.gid_forced, -1, -1);
        EXPECT_EQ(u, c.want_uid) << c.name;
        EXPECT_EQ(g, c.want_gid) << c.name;
    }
}

// ---------------------------------------------------------------- round trip

TEST_F(ExtractTest, RoundTripOfEveryKindOfItem) {
    const bool root = ::geteuid() == 0;
    std::string big = pattern_data(300000, 1);
    std::string small = "hello\n";

    Item dir = make_item("d", S_IFDIR | 0750, MTIME0 + 1);
    dir.uid = 1234;
    dir.gid = 4321;
    Item file = make_item("d/file", S_IFREG | 0640, MTIME0 + 2);
    file.chunks = put_content(big, 65536);  // several chunks: read ahead on the workers
    file.size = static_cast<int64_t>(big.size());
    file.uid = 1234;
    file.gid = 4321;
    file.atime = MTIME0 - 5;
    StableDict xa(StableDict::KeyKind::Bytes);
    xa.set("user.comment", msgpack::Value::bin("note"));
    file.xattrs = xa;
    // On a file with an ACL the group bits of the mode show the mask. The mask here is r--, which
    // agrees with the 0640 of the item, so restoring the ACL and restoring the mode do not
    // contradict each other.
    file.acl_access = "user::rw-\nuser:nobody:r--:65534\ngroup::r--\nmask::r--\nother::---\n";
    Item suid = make_item("d/suid", S_IFREG | 04755);
    suid.chunks = put_content(small, 1024);
    suid.size = 6;
    suid.uid = 1234;
    suid.gid = 4321;
    Item empty = make_item("d/empty", S_IFREG | 0600);
    empty.size = 0;
    Item link = make_item("d/dangling", S_IFLNK | 0777, MTIME0 + 3);
    // The target does not exist, so a time or an attribute applied through the link instead of to
    // it would fail rather than go to another file.
    link.target = "/nonexistent/target";
    Item fifo = make_item("d/fifo", S_IFIFO | 0620);
    Item dev = make_item("d/null", S_IFCHR | 0666);
    dev.rdev = static_cast<int64_t>(makedev(1, 3));
    std::string hlid = hardlink_id_from_inode(99, 1);
    Item h1 = make_item("d/h1", S_IFREG | 0644);
    h1.hlid = hlid;
    h1.chunks = put_content(small, 1024);
    h1.size = 6;
    // The copy keeps both the hard link id and the chunk list, so either of the two could be the
    // one whose content is written. Only the path differs.
    Item h2 = h1;
    h2.path = "d/h2";

    std::vector<Item> items{dir, file, suid, empty, link, fifo, h1, h2};
    // Making a device node needs privileges, so the item takes part only when the test runs as
    // root, and the check further down has the same condition.
    if (root) items.push_back(dev);
    auto archive = make_archive("a", items);
    ArchiveExtractor ex(*archive, dest.string());
    ExtractHardLinks hlm;

    // As the extract command does: directories first without, after their
    // content with their attributes.
    ExtractOptions no_attrs;
    no_attrs.restore_attrs = false;
    ex.extract_item(dir, no_attrs);
    ExtractOptions opts;
    opts.hlm = &hlm;
    // Starts at 1 because the directory at index 0 was made just before. It gets its attributes
    // only after this loop: creating entries changes a directory's modification time, so a time
    // set earlier would be lost and the MTIME0 + 1 check would fail.
    for (size_t i = 1; i < items.size(); ++i) ex.extract_item(items[i], opts);
    ex.extract_item(dir, opts);
    EXPECT_EQ(get_ec(), 0);

    struct stat st = lstat_of(dest / "d");
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0750));
    EXPECT_EQ(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, MTIME0 + 1);

    st = lstat_of(dest / "d/file");  // before reading, which may change the access time
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0640));
    EXPECT_EQ(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, MTIME0 + 2);
    EXPECT_EQ(st.st_atim.tv_sec * 1000000000LL + st.st_atim.tv_nsec, MTIME0 - 5);
    EXPECT_EQ(read_file(dest / "d/file"), big);
    // User attributes depend on the file system below the scratch directory, so the value is
    // checked only where they work.
    if (xattr::is_enabled(dest.string())) {
        EXPECT_EQ(xattr::getxattr(std::string(dest / "d/file"), "user.comment"), "note");
    }
    auto acls = platform::acl_get(dest / "d/file", st);
    ASSERT_TRUE(acls.acl_access.has_value());
    EXPECT_NE(acls.acl_access->find("user:nobody:r--:65534"), std::string::npos) << *acls.acl_access;

    st = lstat_of(dest / "d/suid");
    // Linux clears the set-user-ID bit when a regular file changes its owner. A mode applied
    // before the owner would therefore end as 0755 instead of 04755.
    EXPECT_EQ(st.st_mode & 07777, 04755u) << "the mode comes after the owner change";
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_EQ(lstat_of(dest / "d/empty").st_size, 0);

    st = lstat_of(dest / "d/dangling");
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(dest / "d/dangling"), "/nonexistent/target");
    EXPECT_EQ(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, MTIME0 + 3);

    st = lstat_of(dest / "d/fifo");
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFIFO | 0620));
    if (root) {
        st = lstat_of(dest / "d/null");
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
    }
    // Equal inode numbers show that h2 became a second name of h1. A plain second copy would have
    // the same content but another inode.
    EXPECT_EQ(lstat_of(dest / "d/h1").st_ino, lstat_of(dest / "d/h2").st_ino);
    EXPECT_EQ(read_file(dest / "d/h2"), small);
}

TEST_F(ExtractTest, OwnersByNameUnlessNumericIds) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    Item it = make_item("f", S_IFREG | 0644);
    it.user = "root";
    it.group = "root";
    it.uid = 1234;
    it.gid = 4321;
    it.size = 0;
    // Numeric ids are an option of the archive, not of a single extraction, so each turn builds
    // its own archive. The item is the same both times: by names it belongs to root and gets 0:0,
    // by numbers it gets 1234:4321.
    for (bool numeric : {false, true}) {
        ArchiveOptions o;
        o.numeric_ids = numeric;
        auto archive = make_archive(numeric ? "numeric" : "names", {it}, o);
        fs::remove_all(dest);
        fs::create_directory(dest);
        ArchiveExtractor ex(*archive, dest.string());
        ex.extract_item(it);
        struct stat st = lstat_of(dest / "f");
        EXPECT_EQ(st.st_uid, numeric ? 1234u : 0u) << "numeric " << numeric;
        EXPECT_EQ(st.st_gid, numeric ? 4321u : 0u) << "numeric " << numeric;
    }
}

TEST_F(ExtractTest, HardLinkGroupsLinkToTheFirstSelectedMember) {
    std::string content = "shared content";
    std::string hlid = hardlink_id_from_inode(7, 7);
    std::vector<Item> members;
    for (const char* p : {"m1", "m2", "m3"}) {
        Item it = make_item(p, S_IFREG | 0644);
        it.hlid = hlid;
        // Each member carries the full chunk list, so whichever is extracted first can supply the
        // content, even when m1 is left out.
        it.chunks = put_content(content, 1024);
        it.size = static_cast<int64_t>(content.size());
        members.push_back(it);
    }
    auto archive = make_archive("h", members);
    struct Case {
        const char* name;
        std::vector<size_t> selected;
    };
    // In the second case m1 is not extracted, so m2 has to be written from its chunks and m3
    // linked to it. The link count must then be 2, against 3 when all are selected.
    for (const Case& c : {Case{"all three", {0, 1, 2}}, Case{"second and third", {1, 2}}}) {
        fs::remove_all(dest);
        fs::create_directory(dest);
        ArchiveExtractor ex(*archive, dest.string());
        // Shared by the items of one restore and new for each case. The destination was emptied in
        // between, so a path remembered from the case before would point to a file that is gone.
        ExtractHardLinks hlm;
        ExtractOptions opts;
        opts.hlm = &hlm;
        for (size_t i : c.selected) ex.extract_item(members[i], opts);
        struct stat first = lstat_of(dest / *members[c.selected[0]].path);
        EXPECT_EQ(first.st_nlink, c.selected.size()) << c.name;
        for (size_t i : c.selected) {
            EXPECT_EQ(lstat_of(dest / *members[i].path).st_ino, first.st_ino) << c.name;
            EXPECT_EQ(read_file(dest / *members[i].path), content) << c.name;
        }
    }
}

// Content announced ahead is taken off the repository whatever becomes of
// the item (written, read by a dry run, refused, left as it is, failing to
// be created), with writers as without: a remote repository would keep what
// is not.
TEST_F(ExtractTest, AnnouncedContentIsTakenWhateverBecomesOfTheItem) {
    const std::string content = pattern_data(5000, 3);
    // 5000 bytes cut at 1024 make five chunks, the last of 904 bytes. All cases share this
    // content, so they announce the same chunks and differ only in what becomes of the item.
    auto with_content = [&](std::string path, int64_t mode) {
        Item it = make_item(std::move(path), mode);
        it.chunks = put_content(content, 1024);
        it.size = static_cast<int64_t>(content.size());
        return it;
    };
    // Extracted beforehand with the same mode, size and time, so that the last case finds a
    // complete file in the destination and has no need to write it.
    const Item done = with_content("done", S_IFREG | 0644);
    {
        auto plain = make_archive("plain", {});
        ArchiveExtractor first(*plain, dest.string());
        first.extract_item(done);
    }
    struct Case {
        const char* name;
        Item item;
        bool dry_run = false;
        bool continue_extraction = false;
    };
    // The flags left out of a case are false. The name of 300 letters is longer than the 255 bytes
    // that Linux file systems commonly accept for one name, so it is creating the file that fails.
    const Case cases[] = {
        {"written", with_content("written", S_IFREG | 0644)},
        {"read by a dry run", with_content("dry", S_IFREG | 0644), true},
        {"of an unknown type", with_content("sock", S_IFSOCK | 0644)},
        {"of an unknown type in a dry run", with_content("sock", S_IFSOCK | 0644), true},
        {"whose name the file system refuses", with_content(std::string(300, 'n'), S_IFREG | 0644)},
        {"already extracted", done, false, true},
    };
    auto archive = make_recorded_archive("announced", {});
    for (size_t writers : {0, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (writers ? ", with writers" : ""));
            // The archive and its recorder serve all the cases, so the records are cleared before
            // each one. Otherwise the counts would include chunks of the case before.
            recorder.clear_records();
            {
                ArchiveExtractor ex(*archive, dest.string());
                if (writers) ex.set_writers(writers);
                ExtractOptions opts;
                opts.dry_run = c.dry_run;
                opts.continue_extraction = c.continue_extraction;
                // The announcement comes first, and its result goes into the options, which tell
                // the extraction that the chunks of this item were already asked for.
                opts.preloaded = archive->preload_item_chunks(c.item);
                ASSERT_TRUE(opts.preloaded);
                // The outcome is the item's; what matters is what became of
                // the announcement.
                ex.extract_item(c.item, opts, [](std::exception_ptr) {});
                // With writers, the extraction may return before the item is done. The records are
                // compared only after this call and after the extractor is gone.
                ex.finish();
            }
            EXPECT_EQ(recorder.announced().size(), c.item.chunks->size());
            EXPECT_EQ(recorder.taken(), recorder.announced());
            if (*c.item.path == "written") {
                // Compared inside EXPECT_TRUE so that a failure prints the size of what was read
                // instead of 5000 bytes of binary data.
                EXPECT_TRUE(read_file(dest / "written") == content) << read_file(dest / "written").size();
            }
        }
    }
}

// ---------------------------------------------------------------- writers

// One restore of `items` in one way of scheduling: the outcome of each item
// in the order they were reported, the messages, the exit code and the
// tree. Directories get their metadata once the items after them leave them
// (again at the end), as the extract command gives it; an outcome that is
// not a backup error ends the restore, as it ends the command.
struct RestoreRun {
    // Each entry is the path followed by ok or by the error text. A directory appears twice, once
    // when it is made and once when it gets its metadata.
    std::vector<std::string> outcomes;
    std::string messages;
    int exit_code = 0;
    std::map<std::string, std::string> tree;
    // Set when an exception left the restore loop. The directories still open at that moment never
    // got their metadata, so the trees of such runs are compared by their files.
    bool ended = false;
};

// The tests use zero writers without a fetch thread as the serial run, which is the reference for
// the other schedules.
struct Scheduling {
    const char* name;
    size_t writers;
    bool fetch_thread;
};

// `prepare` puts what is to stand in the destination before the restore.
RestoreRun restore_with(Archive& archive, const fs::path& dest, const std::vector<Item>& items,
                        const Scheduling& how, const std::function<void(const fs::path&)>& prepare = {}) {
    RestoreRun run;
    // The destination is rebuilt for each run, so nothing of an earlier schedule can hide a file
    // that this one failed to make.
    fs::remove_all(dest);
    fs::create_directory(dest);
    if (prepare) prepare(dest);
    init_ec_warnings();
    {
        // Stderr is captured before the logging is set up, so the messages of this run land in the
        // capture and not in the test's own output.
        testsupport::CapturedFd err(2);
        setup_logging();
        ArchiveExtractor ex(archive, dest.string());
        ex.set_writers(how.writers, how.fetch_thread);
        ExtractHardLinks hlm;
        // Builds the callback for one item. The path is held by value because the callback may run
        // long after the loop has moved on. Outcomes are appended without a lock, so this relies
        // on the callback being run by the thread that calls the extractor, whichever thread did
        // the work.
        auto done = [&run](std::string path) {
            return [&run, path](std::exception_ptr e) {
                if (!e) {
                    run.outcomes.push_back(path + ": ok");
                    return;
                }
                try {
                    std::rethrow_exception(e);
                } catch (const BackupError& b) {
                    run.outcomes.push_back(path + ": " + b.get_message());
                } catch (const std::exception& x) {
                    run.outcomes.push_back(path + ": ends the restore: " + x.what());
                    // A backup error concerns one item and is only noted, so the restore goes on.
                    // Any other error is noted and thrown again, which takes it out of the
                    // extractor to the handler below and ends the restore.
                    throw;
                }
            };
        };
        // A stack of the directories that enclose the current item, outermost first. For
        // d1/sub/inner it holds d1 and d1/sub.
        std::vector<Item> dirs;
        try {
            for (const Item& it : items) {
                // Leaves each directory the item is not below. When d1/wrong-size follows
                // d1/sub/inner, d1/sub is popped and gets its metadata, while d1 stays. The slash
                // in the prefix keeps a path such as d10 from counting as below d1.
                while (!dirs.empty() && it.path->rfind(*dirs.back().path + "/", 0) != 0) {
                    ex.extract_item(dirs.back(), {}, done(*dirs.back().path));
                    dirs.pop_back();
                }
                ExtractOptions opts;
                opts.hlm = &hlm;
                opts.sparse = it.path->find("sparse") != std::string::npos;
                if (S_ISDIR(static_cast<mode_t>(*it.mode))) {
                    dirs.push_back(it);
                    // Without attributes for now: the entries still to come would change the time
                    // again, and a mode without write permission could keep them from being made.
                    opts.restore_attrs = false;
                }
                ex.extract_item(it, opts, done(*it.path));
            }
            // Waits for the files still in flight before the remaining directories get their
            // times, as a file created later would change them again. The directories go from the
            // innermost outwards, and the second call waits for these last outcomes.
            ex.finish();
            for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ex.extract_item(*d, {}, done(*d->path));
            ex.finish();
        } catch (const std::exception&) {
            run.ended = true;
        }
        // What the log still holds has to reach stderr before the captured text is read, or the
        // messages of two equal runs could differ.
        flush_logging();
        run.messages = err.text();
    }
    reset_logging();
    run.exit_code = get_ec();
    // Read only after the block above has destroyed the extractor, so whatever it tidies up when
    // it goes counts as part of the result, also for a restore that ended early. The skipped name
    // is just one that these tests do not use.
    run.tree = snapshot(dest, dest / "none");
    return run;
}

TEST_F(ExtractTest, WritersRestoreExactlyWhatASerialRestoreDoes) {
    // Hundreds of small files in several directories (more items after a
    // large file than the restore keeps in flight), files of many chunks
    // (more bytes than it lets fetch ahead; large ones, and many small
    // compressible ones that several writers get at once), a sparse file of
    // one large zero chunk over and over, empty files, extended attributes,
    // hard links, a path used twice, a lost chunk, a chunk of a wrong size
    // and a size that does not add up.
    std::vector<Item> items;
    // The number of items so far is added to the time, so each file gets a modification time of
    // its own, and a time applied to the wrong file would show in the tree.
    auto file = [&](std::string path, std::vector<ChunkListEntry> chunks, int64_t mode = 0644) {
        return add_file(items, std::move(path), std::move(chunks), mode, MTIME0 + static_cast<int64_t>(items.size()));
    };
    const std::string mib = pattern_data(1 << 20, 1);
    size_t x = 0, lost = 0;
    const std::string hlid = hardlink_id_from_inode(5, 5);
    for (int d = 0; d < 3; ++d) {
        const std::string dir = "d" + std::to_string(d);
        items.push_back(make_item(dir, S_IFDIR | (d % 2 ? 0750 : 0705), MTIME0 + d));
        for (int f = 0; f < 600; ++f)
            file(dir + "/f" + std::to_string(f), {put_chunk("small file " + std::to_string(d * 1000 + f) + "\n")},
                 f % 3 ? 0644 : 0600);
        file(dir + "/empty", {});
        // One group with a member in each of the three directories, so the links cross directories
        // and the later members come hundreds of items after the first.
        items[file(dir + "/h", put_content("linked\n", 4))].hlid = hlid;
        if (d == 0) {
            std::vector<ChunkListEntry> big;
            for (int i = 0; i < 40; ++i) big.push_back(put_chunk(pattern_data(1 << 20, static_cast<uint8_t>(i + 10))));
            file("d0/big", big);
            // At least 3 MiB of text in chunks of 8192 bytes makes 384 chunks or more.
            std::string text;
            for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i) + " of a text\n";
            file("d0/text", put_content(text, 8192));
            // Four bytes of chunks against a size of 5. The size is changed after add_file, which
            // had set it to the matching 4.
            items[file("d0/odd", put_content("four", 4))].size = 5;
        } else if (d == 1) {
            const ChunkListEntry zero = put_chunk(std::string(1 << 20, '\0'));
            file("d1/sparse", std::vector<ChunkListEntry>(24, zero));
            file("d1/sparse-tail", {put_chunk(mib), zero});
            // The same kinds of chunk as in the sparse files, but the name does not contain
            // "sparse", so restore_with leaves the option off and the zeros are restored the
            // ordinary way.
            file("d1/zeros", {zero, put_chunk(mib), zero});
            file("d1/again", put_content("first\n", 3));
            file("d1/again", put_content("second\n", 3));
            Item link = make_item("d1/link", S_IFLNK | 0777);
            link.target = "again";
            items.push_back(link);
            // A directory of its own below, left before its parent.
            items.push_back(make_item("d1/sub", S_IFDIR | 0700, MTIME0 + 9));
            file("d1/sub/inner", put_content(pattern_data(5000, 8), 1000));
            // A chunk whose recorded size is wrong: the file goes again, while
            // its directory waits to get its metadata (and keeps its time).
            std::vector<ChunkListEntry> wrong = put_content(pattern_data(6 << 20, 9), 1 << 20);
            // Changed before the item is built, so the item's size becomes 6291455, the sum of the
            // recorded sizes. The item agrees with its list, and the error only appears when the
            // last chunk yields one byte more than recorded.
            wrong.back().size -= 1;
            file("d1/wrong-size", wrong);
        } else {
            x = file("d2/xattrs", put_content(pattern_data(300000, 4), 65536));
            items[x].xattrs = xattr::to_stable_dict({{"user.note", "kept"}});
            lost = file("d2/lost", put_content(pattern_data(200000, 7), 50000));
            file("d2/after", put_content("the last file\n", 5));
        }
    }
    auto archive = make_archive("w", items);
    // The third of four chunks, bytes 100000 to 149999 of the file. The object is removed after
    // the archive was made, so the item still refers to it.
    repo.delete_((*items[lost].chunks)[2].id);

    const Scheduling ways[] = {
        {"four writers, chunks fetched on a thread of their own", 4, true},
        {"four writers, chunks fetched by the calling thread", 4, false},
        {"one writer", 1, true},
    };
    // The reference for the runs below. Its own result is checked first, so that the schedules are
    // not merely found equal to a serial restore that went wrong.
    const RestoreRun serial = restore_with(*archive, dest, items, {"serial", 0, false});
    EXPECT_FALSE(serial.ended);
    EXPECT_EQ(serial.exit_code, 1);
    EXPECT_NE(serial.messages.find("missing"), std::string::npos) << serial.messages;
    // The three that fail are d0/odd with its size, d1/wrong-size and d2/lost. None of them ends
    // the restore, so d2/after is still made.
    EXPECT_EQ(std::count_if(serial.outcomes.begin(), serial.outcomes.end(),
                            [](const std::string& o) { return o.find(": ok") == std::string::npos; }),
              3);
    EXPECT_FALSE(fs::exists(dest / "d1/wrong-size"));
    EXPECT_GT(serial.tree.size(), 300u);
    EXPECT_EQ(read_file(dest / "d1/sparse"), std::string(24 << 20, '\0'));
    for (const Scheduling& how : ways) {
        SCOPED_TRACE(how.name);
        const RestoreRun parallel = restore_with(*archive, dest, items, how);
        EXPECT_EQ(parallel.outcomes, serial.outcomes);
        EXPECT_EQ(parallel.messages, serial.messages);
        EXPECT_EQ(parallel.exit_code, serial.exit_code);
        EXPECT_FALSE(parallel.ended);
        // The whole maps are compared without printing them, since the records hold complete file
        // contents. The loop below names the differing paths with at most 200 characters each. It
        // walks the serial tree, so an entry too many in the parallel one is caught by this line
        // alone.
        EXPECT_TRUE(parallel.tree == serial.tree);
        for (const auto& [path, rec] : serial.tree) {
            auto it = parallel.tree.find(path);
            if (it == parallel.tree.end())
                ADD_FAILURE() << "missing: " << path;
            else if (it->second != rec)
                ADD_FAILURE() << path << ": " << it->second.substr(0, 200) << " instead of " << rec.substr(0, 200);
        }
    }

    // A damaged chunk ends the restore there: the files before it are
    // restored, it and the files after it are not.
    repo.put((*items[x].chunks)[1].id, *repo.get((*items[x].chunks)[0].id));
    const RestoreRun serial_end = restore_with(*archive, dest, items, {"serial", 0, false});
    EXPECT_TRUE(serial_end.ended);
    ASSERT_FALSE(serial_end.outcomes.empty());
    EXPECT_NE(serial_end.outcomes.back().find("d2/xattrs: ends the restore"), std::string::npos)
        << serial_end.outcomes.back();
    for (const Scheduling& how : ways) {
        SCOPED_TRACE(how.name);
        const RestoreRun parallel = restore_with(*archive, dest, items, how);
        EXPECT_TRUE(parallel.ended);
        EXPECT_EQ(parallel.outcomes, serial_end.outcomes);
        EXPECT_EQ(parallel.messages, serial_end.messages);
        EXPECT_EQ(parallel.exit_code, serial_end.exit_code);
        // Only the names of regular files are compared here. The directories open at the end never
        // got their times, so their records depend on the moment of the run. std::stoul stops at
        // the space after the mode, with which each record begins.
        auto files = [](const std::map<std::string, std::string>& tree) {
            std::vector<std::string> out;
            for (const auto& [path, rec] : tree)
                if (S_ISREG(static_cast<mode_t>(std::stoul(rec)))) out.push_back(path);
            return out;
        };
        EXPECT_EQ(files(parallel.tree), files(serial_end.tree));
    }
}

TEST_F(ExtractTest, AFileThatCannotBeMadeFailsWithThatWhoeverMakesIt) {
    // With writers, files are made by the writers. Where a directory that is
    // not empty stands at a file's name, a serial restore fails that file's
    // creation and fetches nothing of it: neither its damaged chunk (which
    // would end the restore) nor its lost one (a warning) counts, and the
    // directory stays.
    std::vector<Item> items{make_item("d", S_IFDIR | 0755)};
    auto file = [&](std::string path, std::vector<ChunkListEntry> chunks) {
        return add_file(items, std::move(path), std::move(chunks));
    };
    file("d/a", {put_chunk("before\n")});
    const size_t blocked = file("d/blocked", put_content(pattern_data(30000, 3), 10000));
    file("d/blocked-empty", {});
    file("d/b", {put_chunk("after\n")});
    auto archive = make_archive("b", items);
    const auto& chunks = *items[blocked].chunks;
    // Of the three chunks the first stays intact, the second is damaged and the third is lost. A
    // restore that fetched them in spite of the failed creation would either end early or log a
    // warning, and both are checked below.
    repo.put(chunks[1].id, *repo.get(chunks[0].id));
    repo.delete_(chunks[2].id);
    auto prepare = [](const fs::path& d) {
        for (const char* name : {"d/blocked", "d/blocked-empty"}) {
            fs::create_directories(d / name);
            // A directory with something in it cannot be removed by a plain rmdir, so it cannot
            // simply make way for the file.
            std::ofstream(d / name / "keep") << "kept\n";
            // The same times in every run, for the trees to compare.
            const auto t = fs::file_time_type(std::chrono::seconds(1600000000));
            // The file is dated before its directory, and the directory after the file was created
            // in it, because creating an entry changes the directory's time. Where the file clock
            // starts is up to the library; it only matters that the value is the same in each run.
            fs::last_write_time(d / name / "keep", t);
            fs::last_write_time(d / name, t);
        }
    };

    const RestoreRun serial = restore_with(*archive, dest, items, {"serial", 0, false}, prepare);
    EXPECT_FALSE(serial.ended);
    // The outcomes go to the caller, which would report them: nothing was
    // logged, so nothing raised the exit code.
    EXPECT_EQ(serial.exit_code, 0);
    // The six are d when made, d/a, d/blocked, d/blocked-empty, d/b, and d again for its metadata.
    // Indexes 2 and 3 below are thus the two blocked files.
    ASSERT_EQ(serial.outcomes.size(), 6u);
    EXPECT_NE(serial.outcomes[2].find("File exists"), std::string::npos) << serial.outcomes[2];
    EXPECT_NE(serial.outcomes[3].find("File exists"), std::string::npos) << serial.outcomes[3];
    EXPECT_EQ(serial.messages.find("missing"), std::string::npos) << serial.messages;
    EXPECT_EQ(read_file(dest / "d/blocked/keep"), "kept\n");
    EXPECT_EQ(read_file(dest / "d/b"), "after\n");
    for (const Scheduling& how : {Scheduling{"four writers, chunks fetched on a thread of their own", 4, true},
                                  Scheduling{"four writers, chunks fetched by the calling thread", 4, false}}) {
        SCOPED_TRACE(how.name);
        const RestoreRun parallel = restore_with(*archive, dest, items, how, prepare);
        EXPECT_EQ(parallel.outcomes, serial.outcomes);
        EXPECT_EQ(parallel.messages, serial.messages);
        EXPECT_EQ(parallel.exit_code, serial.exit_code);
        EXPECT_FALSE(parallel.ended);
        EXPECT_TRUE(parallel.tree == serial.tree);
    }
}

TEST_F(ExtractTest, WhatStoodAtTheNamesOfEntriesARestoreNeverReachedStays) {
    // A restore over an earlier tree: a damaged chunk ends it at d/bad, so a
    // serial restore never reaches the entries after it, and what stood at
    // their names stays, whatever the writers and the calling thread had
    // made of them meanwhile. Without the damage, the earlier files are
    // replaced as in a serial restore, and nothing else is left beside them.
    std::vector<Item> items{make_item("d", S_IFDIR | 0755)};
    std::vector<ChunkListEntry> bad;
    // Eight different chunks of 1 MiB. The file is large compared with the entries that follow it,
    // so these can be made while it is still being written.
    for (int i = 0; i < 8; ++i) bad.push_back(put_chunk(pattern_data(1 << 20, static_cast<uint8_t>(i + 40))));
    add_file(items, "d/bad", bad);
    // Entries of the other kinds, made by the calling thread while d/bad is
    // in flight: a symbolic link and a hard link to it, a fifo and a
    // directory over earlier files, and a directory where nothing stood.
    Item link = make_item("d/s", S_IFLNK | 0777);
    link.target = "new s";
    // The hard link id is on a symbolic link, so d/t has to become a second name of that link
    // itself, with the same inode, and not a link to its target.
    link.hlid = hardlink_id_from_inode(3, 3);
    items.push_back(link);
    link.path = "d/t";
    items.push_back(link);
    items.push_back(make_item("d/p", S_IFIFO | 0600));
    items.push_back(make_item("d/e", S_IFDIR | 0755));
    items.push_back(make_item("d/n", S_IFDIR | 0755));
    for (int i = 0; i < 200; ++i)
        add_file(items, "d/f" + std::to_string(i), {put_chunk("new " + std::to_string(i) + "\n")});
    auto archive = make_archive("over", items);
    auto prepare = [](const fs::path& d) {
        fs::create_directories(d / "d");
        const auto t = fs::file_time_type(std::chrono::seconds(1600000000));
        std::vector<std::string> names{"s", "t", "p", "e"};
        // No file is prepared for d/bad or d/n, so there a restore meets an empty place, while the
        // other names have something to be replaced.
        for (int i = 0; i < 200; ++i) names.push_back("f" + std::to_string(i));
        for (const std::string& name : names) {
            const fs::path f = d / "d" / name;
            // A file named f7 gets "old 7" and the one named s gets "old s", so that the text
            // after "old" or "new" is the same number for both generations of a file.
            std::ofstream(f) << "old " << name.substr(name[0] == 'f' ? 1 : 0) << "\n";
            fs::last_write_time(f, t);
        }
    };
    const Scheduling ways[] = {{"four writers, chunks fetched on a thread of their own", 4, true},
                               {"four writers, chunks fetched by the calling thread", 4, false}};
    // The files, each with all it has (the directory's size and, once a
    // restore ended, its time are the file system's).
    auto same_files = [&](const std::map<std::string, std::string>& got,
                          const std::map<std::string, std::string>& want) {
        auto files = [&](const std::map<std::string, std::string>& tree) {
            std::map<std::string, std::string> out = tree;
            // Equal sizes together with the walk over the wanted files rule out extra entries as
            // well as missing ones: a directory d/n left behind after an ended restore would make
            // the counts differ.
            out.erase((dest / "d").string());
            return out;
        };
        const auto g = files(got), w = files(want);
        EXPECT_EQ(g.size(), w.size());
        for (const auto& [path, rec] : w) {
            auto it = g.find(path);
            if (it == g.end())
                ADD_FAILURE() << "missing: " << path;
            else if (it->second != rec)
                ADD_FAILURE() << path << ": " << it->second << " instead of " << rec;
        }
    };
    // Counts entries whose name shows that something was moved out of the way. After a restore
    // there must be none, whether it completed or ended early.
    auto left_aside = [](const std::map<std::string, std::string>& tree) {
        return std::count_if(tree.begin(), tree.end(),
                             [](const auto& e) { return e.first.find(".vesk-aside-") != std::string::npos; });
    };

    const struct {
        const char* what;
        bool damaged;
        // One file stands for the 200 when the serial run is checked. The parallel trees are then
        // compared entry by entry.
        const char* f7;  // what d/f7 holds after the restore
    } cases[] = {{"undamaged: the earlier files are replaced", false, "new 7\n"},
                 {"a damaged chunk ends the restore at d/bad", true, "old 7\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The damage stays in the repository from here on, so the undamaged case has to come
        // first. It is the last of the eight chunks that is damaged, so the restore fails only
        // after most of d/bad has been read.
        if (c.damaged) repo.put(bad.back().id, *repo.get(bad.front().id));
        const RestoreRun serial = restore_with(*archive, dest, items, {"serial", 0, false}, prepare);
        EXPECT_EQ(serial.ended, c.damaged);
        EXPECT_EQ(read_file(dest / "d/f7"), c.f7);
        for (const Scheduling& how : ways) {
            SCOPED_TRACE(how.name);
            const RestoreRun parallel = restore_with(*archive, dest, items, how, prepare);
            EXPECT_EQ(parallel.ended, serial.ended);
            EXPECT_EQ(parallel.outcomes, serial.outcomes);
            EXPECT_EQ(left_aside(parallel.tree), 0);
            same_files(parallel.tree, serial.tree);
        }
    }
}

// ---------------------------------------------------------------- confinement

TEST_F(ExtractTest, NothingOutsideTheDestinationChanges) {
    fs::path outside = tmp / "outside";
    fs::create_directory(outside);
    {
        std::ofstream(outside / "x") << "precious";
    }
    ::chmod((outside / "x").c_str(), 0644);
    // Absolute, so a link with this target leads to the file from wherever in the destination it
    // stands.
    const std::string abs_x = (outside / "x").string();

    std::vector<ChunkListEntry> evil = put_content("EVIL", 16);
    auto evil_file = [&](std::string path) {
        Item it = make_item(std::move(path), S_IFREG | 0777);
        // Mode 0777, owner 4242 and the four bytes all differ from the file outside, so any of
        // them arriving there would change its record in the snapshot.
        it.chunks = evil;
        it.size = 4;
        it.uid = 4242;
        return it;
    };
    Item link_out = make_item("a", S_IFLNK | 0777);
    link_out.target = outside.string();
    Item link_to_file = make_item("l", S_IFLNK | 0777);
    link_to_file.target = abs_x;
    // Owner, ACL and attributes are set on a link item. If one of the calls followed the link,
    // they would land on the file outside.
    link_to_file.uid = 4242;
    link_to_file.acl_access = "user::rwx\nuser:nobody:rwx:65534\ngroup::rwx\nmask::rwx\nother::rwx\n";
    StableDict xa(StableDict::KeyKind::Bytes);
    xa.set("user.evil", msgpack::Value::bin("1"));
    link_to_file.xattrs = xa;
    Item link_to_dir = make_item("ld", S_IFLNK | 0777);
    link_to_dir.target = outside.string();
    // Has the same path as the link before it. Were the link taken for an existing directory, its
    // mode 0777 and its time would be given to the directory outside.
    Item dir_over_link = make_item("ld", S_IFDIR | 0777);
    // Has no content. Opened through the link, the file outside would be cut to nothing and get
    // mode 0600.
    Item file_over_link = make_item("l2", S_IFREG | 0600);
    Item link2 = make_item("l2", S_IFLNK | 0777);
    link2.target = abs_x;

    // The command line refuses such names; archives from elsewhere may hold them.
    struct Case {
        const char* name;
        std::vector<Item> items;
        bool refused_last;  // the last item fails as a backup error
    };
    const std::vector<Case> cases{
        {"dot-dot", {evil_file("../outside/x")}, true},
        {"dot-dot inside", {evil_file("q/../../outside/x")}, true},
        {"absolute", {evil_file(abs_x)}, true},
        {"double slash", {evil_file("/" + abs_x)}, true},
        {"not normalised", {evil_file("./x")}, true},
        {"symlinked parent", {link_out, evil_file("a/x")}, true},
        {"symlinked grandparent", {link_out, evil_file("a/sub/x")}, true},
        {"directory below a symlinked parent", {link_out, make_item("a/newdir", S_IFDIR | 0777)}, true},
        {"link item with mode, owner, ACL and xattrs", {link_to_file}, false},
        {"directory replaces a link", {link_to_dir, dir_over_link}, false},
        {"file replaces a link", {link2, file_over_link}, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(dest);
        fs::create_directory(dest);
        // Taken anew for each case and compared after it, so a change is reported with the case
        // that made it. The destination is left out, as it is meant to change.
        auto before = snapshot(tmp, dest);
        auto archive = make_archive(std::string("esc-") + c.name, c.items);
        ArchiveExtractor ex(*archive, dest.string());
        for (size_t i = 0; i < c.items.size(); ++i) {
            bool last = i + 1 == c.items.size();
            // The earlier items have to succeed: making a link that points outside is allowed, and
            // it is going through it that must be refused. Otherwise a case could pass because its
            // link was never made.
            if (last && c.refused_last) {
                EXPECT_THROW(ex.extract_item(c.items[i]), BackupError) << c.name;
            } else {
                EXPECT_NO_THROW(ex.extract_item(c.items[i])) << c.name;
            }
        }
        EXPECT_EQ(snapshot(tmp, dest), before) << c.name;
        struct stat st = lstat_of(outside / "x");
        // Asked for directly, in addition to the snapshot, whose records hold attribute names and
        // no values.
        EXPECT_FALSE(platform::acl_get(abs_x, st).acl_access.has_value()) << c.name;
    }
    EXPECT_EQ(read_file(outside / "x"), "precious");
}

TEST_F(ExtractTest, RefusalsNameTheReason) {
    struct Case {
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"../x", "unexpected '..' element in path '../x'"},
        {"/etc/x", "unexpected path '/etc/x': not a relative, normalised path"},
        {"a//b", "unexpected path 'a//b': not a relative, normalised path"},
        {"a/", "unexpected path 'a/': not a relative, normalised path"},
    };
    for (const auto& c : cases) {
        auto archive = make_archive("r" + c.path, {make_item(c.path, S_IFREG | 0644)});
        ArchiveExtractor ex(*archive, dest.string());
        EXPECT_TRUE(testsupport::throws<BackupError>(
            [&] { ex.extract_item(make_item(c.path, S_IFREG | 0644)); },
            [&](const BackupError& e) {
                EXPECT_EQ(e.get_message(), c.text);
                // The error itself does not repeat the item, while the warning made from it puts
                // the path in front. For "a/" the warning reads "a/: unexpected path 'a/': not a
                // relative, normalised path".
                BackupWarning w(c.path, e);
                EXPECT_EQ(w.get_message(), c.path + ": " + c.text);
                EXPECT_EQ(w.exit_code(), 102);
            })) << c.path << " was not refused";
    }
    // A refusal has to come before anything is created, so not even a parent such as a for "a//b"
    // may be left behind.
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(ExtractTest, LinkTargetThatCannotBeAFileNameEndsTheCommand) {
    Item it = make_item("l", S_IFLNK | 0777);
    // The length is needed because the constructor would otherwise stop at the NUL and store just
    // "a". The system call stops there as well and would make a link to "a", which is not what the
    // archive says.
    it.target = std::string("a\0b", 3);
    auto archive = make_archive("nul", {it});
    ArchiveExtractor ex(*archive, dest.string());
    // Not a backup error: it is expected as a type of its own with exit code 32, so a caller that
    // only passes over backup errors stops here.
    EXPECT_TRUE(testsupport::throws<Archive::IncompatibleFilesystemEncodingError>(
        [&] { ex.extract_item(it); },
        [&](const Archive::IncompatibleFilesystemEncodingError& e) {
            EXPECT_EQ(e.exit_code(), 32);
        })) << "the link was made";
    EXPECT_TRUE(fs::is_empty(dest));
}

// ---------------------------------------------------------------- content

TEST_F(ExtractTest, SparseOutputLeavesHoles) {
    const size_t chunk = 1 << 20;
    std::string data = pattern_data(chunk, 3);
    std::string zero(chunk, '\0');
    Item it = make_item("sparse", S_IFREG | 0644);
    it.chunks = std::vector<ChunkListEntry>{put_chunk(data), put_chunk(zero), put_chunk(zero), put_chunk(zero)};
    it.size = static_cast<int64_t>(4 * chunk);
    // A 1 GiB file of zeros with a 4-byte tail, cut into 8 MiB chunks.
    Item huge = make_item("huge", S_IFREG | 0644);
    ChunkListEntry z8 = put_chunk(std::string(8 << 20, '\0'));
    // 128 times 8 MiB is 1 GiB. The list repeats one chunk, so the test stores 8 MiB and not the
    // whole gigabyte.
    huge.chunks = std::vector<ChunkListEntry>(128, z8);
    huge.chunks->push_back(put_chunk("tail"));
    huge.size = (int64_t{1} << 30) + 4;
    auto archive = make_archive("s", {it, huge});
    ArchiveExtractor ex(*archive, dest.string());
    ExtractOptions opts;
    opts.sparse = true;
    ex.extract_item(it, opts);
    ex.extract_item(huge, opts);

    struct stat st = lstat_of(dest / "sparse");
    // Nothing is written after the trailing zeros, so the full length has to be set separately. A
    // restore that merely skipped them would leave a file of 1 MiB.
    EXPECT_EQ(st.st_size, static_cast<off_t>(4 * chunk));
    // st_blocks counts units of 512 bytes. The limit is the one data chunk and 64 KiB to spare for
    // the file system's own needs.
    EXPECT_LE(st.st_blocks * 512, static_cast<blkcnt_t>(chunk + 65536)) << "three chunks are one trailing hole";
    std::string back = read_file(dest / "sparse");
    EXPECT_EQ(back.substr(0, chunk), data);
    EXPECT_EQ(back.find_first_not_of('\0', chunk), std::string::npos);

    st = lstat_of(dest / "huge");
    EXPECT_EQ(st.st_size, (off_t{1} << 30) + 4);
    EXPECT_LE(st.st_blocks * 512, 65536);
    int fd = ::open((dest / "huge").c_str(), O_RDONLY | O_CLOEXEC);
    char tail[4];
    // The tail starts exactly at 1 GiB, so reading it from there shows that the position moved
    // over all 128 skipped chunks. Reading the whole file would need a gigabyte of memory.
    ASSERT_EQ(::pread(fd, tail, 4, off_t{1} << 30), 4);
    ::close(fd);
    EXPECT_EQ(std::string(tail, 4), "tail");

    // Without --sparse the zeros are allocated (written, or allocated as
    // zeros where the file system can), and read back the same.
    fs::remove(dest / "sparse");
    ex.extract_item(it);
    // All four chunks, 4 MiB, must now take up space, against little more than one in the sparse
    // file. The content has to be the same in both.
    EXPECT_GE(lstat_of(dest / "sparse").st_blocks * 512, static_cast<blkcnt_t>(4 * chunk));
    EXPECT_EQ(read_file(dest / "sparse"), back);
    // Data after the zeros lands after them.
    Item mid = make_item("mid", S_IFREG | 0644);
    mid.chunks = std::vector<ChunkListEntry>{put_chunk(zero), put_chunk(data), put_chunk(zero), put_chunk("end")};
    mid.size = static_cast<int64_t>(3 * chunk + 3);
    ex.extract_item(mid);
    EXPECT_EQ(read_file(dest / "mid"), zero + data + zero + "end");
}

TEST_F(ExtractTest, ContinueLeavesCompleteFilesAlone) {
    std::string content = "complete";
    Item it = make_item("f", S_IFREG | 0644);
    it.chunks = put_content(content, 4);
    it.size = static_cast<int64_t>(content.size());
    auto archive = make_archive("c", {it});
    ArchiveExtractor ex(*archive, dest.string());
    ex.extract_item(it);
    auto set_mtime = [&] {
        // The time is given as 1600000000 s and 123456789 ns, and UTIME_OMIT leaves the access
        // time as it is. Each change of the file below moves its modification time, so this has to
        // be called again afterwards.
        struct timespec ts[2] = {{0, UTIME_OMIT}, {MTIME0 / 1000000000, MTIME0 % 1000000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dest / "f").c_str(), ts, 0), 0);
    };
    // Same mode, size and modification time: taken as complete, even with
    // other bytes in it.
    {
        // Opened for reading and writing, so the file is not truncated: the eight bytes are
        // overwritten in place, and size and mode stay the same.
        std::fstream f(dest / "f", std::ios::in | std::ios::out | std::ios::binary);
        f << "COMPLETE";
    }
    set_mtime();
    ExtractOptions cont;
    cont.continue_extraction = true;
    EXPECT_TRUE(ex.already_extracted(it));
    ex.extract_item(it, cont);
    EXPECT_EQ(read_file(dest / "f"), "COMPLETE") << "left untouched";

    // Interrupted: shorter than the item.
    ::truncate((dest / "f").c_str(), 3);
    // With the time put back, the size of 3 against 8 is the only difference left, so it alone
    // must be enough for the file to be extracted again.
    set_mtime();
    EXPECT_FALSE(ex.already_extracted(it));
    ex.extract_item(it, cont);
    EXPECT_EQ(read_file(dest / "f"), content);
}

TEST_F(ExtractTest, MissingChunksBecomeZerosWithAWarning) {
    std::string content = pattern_data(3000, 9);
    Item it = make_item("damaged", S_IFREG | 0644);
    it.chunks = put_content(content, 1000);
    it.size = 3000;
    auto archive = make_archive("m", {it});
    // The second of three chunks, bytes 1000 to 1999. The chunk after it shows that reading goes
    // on past the gap at the right position.
    repo.delete_((*it.chunks)[1].id);

    for (bool dry : {true, false}) {
        // The exit code belongs to the process, so it is reset for each turn. Otherwise the 1 of
        // the dry run would make the check of the real run pass by itself.
        init_ec_warnings();
        ArchiveExtractor ex(*archive, dest.string());
        ExtractOptions opts;
        opts.dry_run = dry;
        EXPECT_THROW(ex.extract_item(it, opts), ExtractItemError) << "dry run " << dry;
        EXPECT_EQ(get_ec(), 1) << "the warning exit code, dry run " << dry;
    }
    // The error comes only after the whole file was written, so the file stays, with its full size
    // and zeros in the gap.
    std::string back = read_file(dest / "damaged");
    ASSERT_EQ(back.size(), 3000u);
    EXPECT_EQ(back.substr(0, 1000), content.substr(0, 1000));
    EXPECT_EQ(back.substr(1000, 1000), std::string(1000, '\0'));
    EXPECT_EQ(back.substr(2000), content.substr(2000));
}

TEST_F(ExtractTest, SizeInconsistencyIsReportedAfterWriting) {
    Item it = make_item("f", S_IFREG | 0644);
    it.chunks = put_content("four", 4);
    it.size = 5;
    auto archive = make_archive("z", {it});
    ArchiveExtractor ex(*archive, dest.string());
    for (bool dry : {true, false}) {
        ExtractOptions opts;
        opts.dry_run = dry;
        EXPECT_TRUE(testsupport::throws<BackupError>(
            [&] { ex.extract_item(it, opts); },
            [&](const BackupError& e) {
                EXPECT_EQ(e.get_message(), "Size inconsistency detected: size 5, chunks size 4");
            })) << "no size inconsistency reported";
    }
    // The file is kept in spite of the error, with the four bytes its chunks really hold. The dry
    // run went first, so it is the second turn that wrote it.
    EXPECT_EQ(read_file(dest / "f"), "four");
}

TEST_F(ExtractTest, DamagedChunkStopsAndLeavesNoPartialFile) {
    std::string content = pattern_data(4000, 5);
    Item it = make_item("f", S_IFREG | 0644);
    it.chunks = put_content(content, 1000);
    it.size = 4000;
    auto archive = make_archive("i", {it});
    // Another chunk's object stored under the third chunk's id.
    repo.put((*it.chunks)[2].id, *repo.get((*it.chunks)[0].id));
    ArchiveExtractor ex(*archive, dest.string());
    EXPECT_THROW(ex.extract_item(it), IntegrityError);
    // symlink_status does not follow links, so any entry of that name counts, even a link whose
    // target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "f")));
}

TEST_F(ExtractTest, StdoutAndDryRunWriteNothingToDisk) {
    Item a = make_item("dir/a", S_IFREG | 0644);
    a.chunks = put_content("first ", 3);
    a.size = 6;
    Item b = make_item("dir/b", S_IFREG | 0644);
    b.chunks = put_content("second", 4);
    b.size = 6;
    Item d = make_item("dir", S_IFDIR | 0755);
    Item l = make_item("dir/l", S_IFLNK | 0777);
    l.target = "a";
    auto archive = make_archive("o", {d, a, b, l});
    std::string out;
    // The destination is never created. Should either mode write something, the attempt would fail
    // or the directory would appear, and the last check would see it.
    ArchiveExtractor ex(*archive, (tmp / "does-not-exist").string());
    ex.stdout_writer = [&](std::string_view data) { out.append(data); };
    for (bool to_stdout : {true, false}) {
        ExtractOptions opts;
        opts.stdout_ = to_stdout;
        opts.dry_run = !to_stdout;
        for (const Item& it : {d, a, b, l}) ex.extract_item(it, opts);
    }
    // Only regular files have content to put out, in the order of extraction: "first " and then
    // "second". The directory and the link add nothing, and neither does the dry run that follows
    // through the same writer.
    EXPECT_EQ(out, "first second");
    EXPECT_FALSE(fs::exists(tmp / "does-not-exist"));
}

// ---------------------------------------------------------------- comparison

TEST_F(ExtractTest, ComparisonPairsPathsAndOrdersAddedBeforeDeleted) {
    Item f = make_item("f", S_IFREG | 0644);
    f.chunks = put_content("same", 4);
    f.size = 4;
    Item g = make_item("g", S_IFREG | 0644);
    Item only1 = make_item("only1", S_IFREG | 0644);
    Item only2 = make_item("only2", S_IFREG | 0644);
    Item late = make_item("late", S_IFREG | 0600);
    auto a1 = make_archive("c1", {f, only1, g, late});
    Item late2 = late;
    // Differs from the first archive's item in its mode alone, but stands first there and last
    // here. The pair can therefore only be found by path, not by position.
    late2.mode = S_IFREG | 0644;
    auto a2 = make_archive("c2", {late2, f, g, only2});

    PatternMatcher all(true);
    std::vector<std::pair<std::string, bool>> self;
    auto same = compare_archives_iter(*a1, *a1, all, true);
    while (auto d = same.next()) self.emplace_back(d->path(), d->equal());
    EXPECT_EQ(self, (std::vector<std::pair<std::string, bool>>{
                        {"f", true}, {"only1", true}, {"g", true}, {"late", true}}));

    std::vector<std::string> paths;
    std::map<std::string, bool> deleted1, deleted2, equal;
    auto cmp = compare_archives_iter(*a1, *a2, all, true);
    while (auto d = cmp.next()) {
        paths.push_back(d->path());
        // A path found on one side only still comes with two items, of which the absent one is
        // marked deleted. For only2, which was added, that is the first; for only1, which was
        // removed, the second.
        deleted1[d->path()] = d->item1().deleted.value_or(false);
        deleted2[d->path()] = d->item2().deleted.value_or(false);
        equal[d->path()] = d->equal();
    }
    // f, g and late meet as they come; then the added path, then the deleted.
    ASSERT_EQ(paths.size(), 5u);
    // Compared as a set, because it is left open in which order the common paths meet. Only the
    // places of the added and the deleted path are fixed. The lookups below also depend on this
    // check, as reading an absent key of a map would silently give false.
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.begin() + 3), (std::set<std::string>{"f", "g", "late"}));
    EXPECT_EQ(paths[3], "only2");
    EXPECT_EQ(paths[4], "only1");
    EXPECT_TRUE(deleted1["only2"]);
    EXPECT_TRUE(deleted2["only1"]);
    EXPECT_TRUE(equal["f"]);
    EXPECT_FALSE(equal["late"]);

    // The matcher narrows both sides.
    PatternMatcher only_f;
    only_f.add_includepaths({"f"});
    // Without the narrower matcher the same two archives give five paths; here f is the only one
    // and the iteration ends after it.
    auto narrowed = compare_archives_iter(*a1, *a2, only_f, true);
    auto d = narrowed.next();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->path(), "f");
    EXPECT_FALSE(narrowed.next().has_value());
}

TEST_F(ExtractTest, ComparisonReadsContentWhenChunkIdsDiffer) {
    Item f1 = make_item("f", S_IFREG | 0644);
    f1.chunks = put_content("abcdef", 3);
    f1.size = 6;
    Item f2 = f1;
    // The lists are "abc", "def" and "ab", "cd", "ef", so no chunk id is shared although the bytes
    // are the same. The sizes are equal too, so only reading the content can decide.
    f2.chunks = put_content("abcdef", 2);  // same content, cut differently
    Item g1 = f1;
    g1.path = "g";
    Item g2 = g1;
    // Cut like f2, but with an x at offset 3, in the middle of a chunk. Size and other metadata
    // are copied, which leaves the content as the only difference to be found.
    g2.chunks = put_content("abcxef", 2);
    auto a1 = make_archive("r1", {f1, g1});
    auto a2 = make_archive("r2", {f2, g2});
    PatternMatcher all(true);
    auto cmp = compare_archives_iter(*a1, *a2, all, false);
    auto f = cmp.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->equal());
    auto g = cmp.next();
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(g->equal());
    // The difference is reported as one of content, not just as an unequal pair.
    EXPECT_NE(g->content(), nullptr);
}

}  // namespace
}  // namespace vesk
