/*
 * Runs the path-based FUSE backend without a kernel mount and checks what each file system call
 * answers. A test puts made-up items into a repository, adds the resulting archives to a list, and
 * builds a backend that fetches that list through a callback. It then calls the backend's methods
 * directly, or through the C operation table that a FUSE binding would use. Archives are read
 * lazily, so the order in which a test touches paths decides both inode numbers and pending
 * counts. The mount loop runs over a scripted binding reached through one global pointer, which
 * has to be set before mounting.
 */
#include "vesk/hlfuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/platform/base.h"

namespace vesk {
namespace {

using hlfuse::DirEntry;
using hlfuse::Stat;
using testsupport::ExtractionTest;
using testsupport::LogCapture;

// Gives tests the per-item step with a hard-link manager of their own.
class HlfuseProbe : public hlfuse::FuseBackend {
public:
    using FuseBackend::FuseBackend;
    using FuseBackend::HardLinks;
    using FuseBackend::_process_item;
};

// The backends made here hold a callback into this fixture and work on its manifest and
// repository, so they must not outlive the test body.
class HlfuseTest : public ExtractionTest {
protected:
    // Each string in parts is stored as a chunk of its own, so a test decides where the chunk
    // boundaries fall. The recorded size is the sum of the parts: {"hello ", "world"} gives two
    // chunks and size 11. An empty parts list gives an empty chunk list, which is not the same as
    // having no chunk list.
    Item file(const std::string& path, const std::vector<std::string>& parts, int64_t mtime = 1) {
        Item it;
        it.path = path;
        it.mode = S_IFREG | 0644;
        it.mtime = mtime;
        it.chunks = std::vector<ChunkListEntry>{};
        int64_t size = 0;
        for (const std::string& p : parts) {
            it.chunks->push_back(put_chunk(p));
            size += static_cast<int64_t>(p.size());
        }
        it.size = size;
        return it;
    }
    static Item dir(const std::string& path, int64_t mode = 0755) {
        Item it;
        it.path = path;
        it.mode = S_IFDIR | mode;
        it.mtime = 7;
        return it;
    }
    static Item symlink(const std::string& path, const std::string& target) {
        Item it;
        it.path = path;
        it.mode = S_IFLNK | 0777;
        it.mtime = 1;
        it.target = target;
        return it;
    }
    // Members belong together only through an equal hlid. It is derived from the group string, so
    // two items given the same string form one group whatever their own paths are.
    static Item linked(Item it, const std::string& group) {
        it.hlid = hardlink_id_from_path(group);
        return it;
    }

    // The order of calls is the order of the archive directories, and several tests depend on it
    // for exact inode numbers. Name, id and time are taken from the archive just written, so the
    // list entry matches what the repository holds.
    void add_archive(const std::string& name, const std::vector<Item>& items) {
        auto a = make_archive(name, items);
        ArchiveInfo info;
        info.name = name;
        info.id = std::string(id_bytes(a->id()));
        info.ts = a->ts();
        archives.push_back(info);
    }

    // Any list_archives in args is replaced, while other settings such as strip_components are
    // kept. The versions flag has to be set before _create_filesystem, because the tree is built
    // there in one form or the other. The callback returns the list as it stands when called, so
    // archives must be added before this.
    std::unique_ptr<HlfuseProbe> fs(bool versions = false, FuseBackendArgs args = {}, size_t cache_entries = 2) {
        args.list_archives = [this] { return archives; };
        auto f = std::make_unique<HlfuseProbe>(manifest, std::move(args), repo, cache_entries);
        f->versions = versions;
        f->_create_filesystem();
        return f;
    }

    // Over the archives, the tree not built yet (mount builds it).
    std::unique_ptr<HlfuseProbe> unbuilt() {
        FuseBackendArgs args;
        args.list_archives = [this] { return archives; };
        return std::make_unique<HlfuseProbe>(manifest, std::move(args), repo, 2);
    }

    // A failed lookup is recorded as a test failure but does not stop the test; the caller then
    // goes on with the Stat as it was left.
    static Stat stat_of(hlfuse::FuseBackend& f, const std::string& path) {
        Stat st;
        EXPECT_EQ(f.getattr(path, st), 0) << path;
        return st;
    }
    struct Listed {
        std::string name;
        uint64_t ino;
        int64_t offset;
    };
    static std::vector<Listed> list(hlfuse::FuseBackend& f, const std::string& path) {
        std::vector<Listed> out;
        EXPECT_EQ(f.readdir(path, [&](std::string_view name, const Stat& st, int64_t off) {
            out.push_back({std::string(name), st.ino, off});
            return true;
        }), 0) << path;
        return out;
    }
    // Drops the two dot entries and keeps the backend's order, so comparisons against a vector
    // also check the order of the entries.
    static std::vector<std::string> names(hlfuse::FuseBackend& f, const std::string& path) {
        std::vector<std::string> out;
        for (const Listed& l : list(f, path))
            if (l.name != "." && l.name != "..") out.push_back(l.name);
        return out;
    }
    // The buffer starts out filled with 0xff so that bytes the backend claims but never wrote
    // cannot pass for the zeros of a missing chunk. The path is deliberately meaningless: the
    // handle alone must pick the file. A negative result gives an empty string, and the raw value
    // goes to rc for the tests that expect an error.
    static std::string read(hlfuse::FuseBackend& f, uint64_t fh, int64_t offset, size_t size, int64_t* rc = nullptr) {
        std::string buf(size, '\xff');
        const int64_t n = f.read("/ignored", buf, offset, fh);
        if (rc) *rc = n;
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    static uint64_t open(hlfuse::FuseBackend& f, const std::string& path) {
        uint64_t fh = 0;
        EXPECT_EQ(f.open(path, O_RDONLY, fh), 0) << path;
        return fh;
    }

    std::vector<ArchiveInfo> archives;
};

TEST_F(HlfuseTest, ListingsCarryOffsetZeroAndTheRootIsItsOwnParent) {
    add_archive("one", {dir("d"), file("d/f", {"x"}), symlink("l", "d/f")});
    add_archive("two", {file("g", {"y"})});
    auto f = fs();
    // The root lists the archives without reading any of them.
    const auto root = list(*f, "/");
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0].name, ".");
    EXPECT_EQ(root[1].name, "..");
    EXPECT_EQ(root[0].ino, 1u);
    EXPECT_EQ(root[1].ino, 1u);
    // Both archives are still pending after the root was listed. The loop below goes into "one"
    // only, which brings the count down to 1 and leaves "two" unread.
    EXPECT_EQ(f->pending_archive_count(), 2u);
    for (const char* path : {"/", "/one", "/one/d"})
        for (const Listed& l : list(*f, path)) EXPECT_EQ(l.offset, 0) << path << " " << l.name;
    EXPECT_EQ(f->pending_archive_count(), 1u);
    EXPECT_EQ(names(*f, "/one"), (std::vector<std::string>{"d", "l"}));
    const auto one = list(*f, "/one/d");
    EXPECT_EQ(one[0].ino, stat_of(*f, "/one/d").ino);
    EXPECT_EQ(one[1].ino, stat_of(*f, "/one").ino);
    EXPECT_EQ(one[2].name, "f");

    struct Case {
        const char* path;
        int rc;
    };
    // A path below a regular file is simply not found, while listing the file itself is ENOTDIR.
    // The empty path stands for the root, and a trailing slash is ignored.
    for (const Case& c : {Case{"/missing", -ENOENT}, Case{"/one/d/f/below", -ENOENT}, Case{"/one/d/f", -ENOTDIR},
                          Case{"", 0}, Case{"/one/d/", 0}}) {
        EXPECT_EQ(f->readdir(c.path, [](std::string_view, const Stat&, int64_t) { return true; }), c.rc) << c.path;
    }
    // A filler that takes no more ends the listing early, without an error.
    int calls = 0;
    // "/one" has four entries: the two dots, "d" and "l". The filler returns false on its third
    // call, so a count of 3 shows that the fourth entry was never offered.
    EXPECT_EQ(f->readdir("/one", [&](std::string_view, const Stat&, int64_t) { return ++calls < 3; }), 0);
    EXPECT_EQ(calls, 3);
}

TEST_F(HlfuseTest, NodesAreNumberedInCreationOrderAndLaterLinkMembersGiveUpTheirNumber) {
    add_archive("a1", {file("x/y/z", {"z"}), linked(file("h1", {"h"}), "g"), linked(file("h2", {"h"}), "g"),
                       file("after", {"n"})});
    add_archive("a2", {file("w", {"w"})});
    auto f = fs();
    EXPECT_EQ(f->current_ino(), 3u);  // the root and two archive directories
    EXPECT_EQ(stat_of(*f, "/").ino, 1u);
    // The lookups from here on go to a1 before a2. Numbers are handed out as archives are read, so
    // touching a2 first would give its file the number 4 and shift everything in a1.
    EXPECT_EQ(stat_of(*f, "/a1").ino, 2u);
    EXPECT_EQ(stat_of(*f, "/a2").ino, 3u);
    // Implied directories are numbered before the file they lead to: x is 4, y is 5, z is 6. h1
    // takes 7; h2 is created as 8 and then switches to 7, and 8 is not given out again, so "after"
    // gets 9 and the first file of a2 gets 10.
    const std::map<std::string, uint64_t> expected = {
        {"/a1/x", 4}, {"/a1/x/y", 5}, {"/a1/x/y/z", 6}, {"/a1/h1", 7}, {"/a1/h2", 7}, {"/a1/after", 9}};
    for (const auto& [path, ino] : expected) EXPECT_EQ(stat_of(*f, path).ino, ino) << path;
    EXPECT_EQ(stat_of(*f, "/a2/w").ino, 10u);
    // The number given up holds no record any more.
    EXPECT_FALSE(f->get_inode(8));
    EXPECT_EQ(f->get_inode(7)->nlink, 2);
}

TEST_F(HlfuseTest, HardLinkGroupsShareOneNumberAndCountTheirMembers) {
    struct Case {
        const char* what;
        std::vector<Item> items;
        int64_t strip;
        std::vector<std::string> shared;
        uint64_t nlink;
        std::string content;
    };
    std::vector<Item> many;
    std::vector<std::string> many_paths;
    // Past 127 the packed link count takes more bytes: the record moves.
    for (int i = 0; i < 130; ++i) {
        many.push_back(linked(file("m" + std::to_string(i), {"m"}), "big"));
        many_paths.push_back("/arch/m" + std::to_string(i));
    }
    // With one component stripped, "p/f" and "p/g" appear as "/arch/f" and "/arch/g", so the later
    // member has to be matched to the first one under its stripped path. The first case puts a
    // member into a subdirectory to show that a group may span directories.
    const std::vector<Case> cases = {
        {"three members", {linked(file("f1", {"h"}), "g"), dir("d"), linked(file("d/f2", {"h"}), "g"),
                           linked(file("f3", {"h"}), "g")},
         0, {"/arch/f1", "/arch/d/f2", "/arch/f3"}, 3, "h"},
        {"after stripping", {linked(file("p/f", {"h"}), "g"), linked(file("p/g", {"h"}), "g")}, 1,
         {"/arch/f", "/arch/g"}, 2, "h"},
        {"a hundred and thirty members", many, 0, many_paths, 130, "m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses the archive name "arch" again. Without clearing, the list would still
        // carry the archives of the earlier cases under that same name.
        archives.clear();
        add_archive("arch", c.items);
        FuseBackendArgs args;
        args.strip_components = c.strip;
        auto f = fs(false, std::move(args));
        const Stat first = stat_of(*f, c.shared[0]);
        for (const std::string& p : c.shared) {
            const Stat st = stat_of(*f, p);
            EXPECT_EQ(st.ino, first.ino) << p;
            EXPECT_EQ(st.nlink, c.nlink) << p;
        }
        // Every member reads the same contents.
        const uint64_t fh = open(*f, c.shared.back());
        EXPECT_EQ(read(*f, fh, 0, 10), c.content);
    }
}

TEST_F(HlfuseTest, AMemberWhoseTargetIsGoneKeepsItsOwnNumber) {
    add_archive("arch", {});
    auto f = fs();
    // Listing the empty archive first gets its reading out of the way, so the item added by hand
    // below is the only one in the directory.
    ASSERT_EQ(f->readdir("/arch", [](std::string_view, const Stat&, int64_t) { return true; }), 0);
    HlfuseProbe::HardLinks hlm;
    const std::string hlid = hardlink_id_from_path("g");
    // Tells the manager that the group's first member was "gone/f", a path that has no node in the
    // tree. The item processed next therefore looks like a later member whose target cannot be
    // found. It must still appear, with the newest inode number and a link count of 1.
    hlm.remember(hlid, "gone/f");
    LogCapture log("warning");
    f->_process_item(linked(file("m", {"m"}), "g"), f->_find_node("/arch"), hlm);
    EXPECT_TRUE(log.has_line("Hardlink target not found: gone/f")) << log.all();
    const Stat st = stat_of(*f, "/arch/m");
    EXPECT_EQ(st.ino, f->current_ino());
    EXPECT_EQ(st.nlink, 1u);
}

TEST_F(HlfuseTest, HandlesAreNumberedFromOneAndKeepTheirOwnPositions) {
    const std::vector<std::string> parts_a = {"aaaa", "bbbbbb", "cc", "ddddddd"};
    const std::vector<std::string> parts_b = {"1111111", "22", "333", "4444"};
    add_archive("arch", {file("a", parts_a), file("b", parts_b), dir("d")});
    auto f = fs();
    const std::string whole_a = "aaaabbbbbbccddddddd", whole_b = "1111111223334444";
    const uint64_t h1 = open(*f, "/arch/a"), h2 = open(*f, "/arch/a"), h3 = open(*f, "/arch/b");
    EXPECT_EQ(h1, 1u);
    EXPECT_EQ(h2, 2u);
    EXPECT_EQ(h3, 3u);
    // Interleaved sequential readers, in steps that cut chunks anywhere.
    std::string got1, got2, got3;
    // File a has 19 bytes and file b has 16. Offsets 0 to 18 in steps of 3 run past both ends, so
    // the short and empty reads at the end are covered too. h2 reads 5 bytes at even offsets only
    // (0, 6, 12, 18), from its own position, and has all 19 bytes after its fourth read.
    for (size_t off = 0; off < 20; off += 3) {
        got1 += read(*f, h1, static_cast<int64_t>(off), 3);
        got3 += read(*f, h3, static_cast<int64_t>(off), 3);
        if (off % 2 == 0) got2 += read(*f, h2, static_cast<int64_t>(got2.size()), 5);
    }
    EXPECT_EQ(got1, whole_a);
    EXPECT_EQ(got3, whole_b);
    EXPECT_EQ(got2, whole_a.substr(0, got2.size()));
    // A reader that goes back starts its walk again.
    EXPECT_EQ(read(*f, h1, 1, 4), "aaab");
    Stat st;
    // When a handle is given it decides and the path is not looked at: the size is the 16 bytes of
    // file b, although "/whatever" does not exist.
    EXPECT_EQ(f->getattr("/whatever", st, h3), 0);
    EXPECT_EQ(st.size, static_cast<int64_t>(whole_b.size()));

    EXPECT_EQ(f->release("/arch/a", h1), 0);
    int64_t rc = 0;
    read(*f, h1, 0, 4, &rc);
    EXPECT_EQ(rc, -EBADF);
    EXPECT_EQ(f->getattr("/arch/a", st, h1), -EBADF);
    read(*f, 99, 0, 4, &rc);
    EXPECT_EQ(rc, -EBADF);
    // The other handle of the same file reads on.
    EXPECT_EQ(read(*f, h2, 4, 6), "bbbbbb");
    EXPECT_EQ(f->release("/arch/a", h1), 0);  // twice: nothing to forget
    // Numbers of released handles are not used again, so this open gets 4 and not 1. A stale
    // handle thus keeps answering EBADF and cannot reach another file. Open are now h2, h3 and
    // this one.
    EXPECT_EQ(open(*f, "/arch/a"), 4u);
    EXPECT_EQ(f->open_handles(), 3u);

    uint64_t fh = 0;
    EXPECT_EQ(f->create("/arch/new", 0644, fh), -EROFS);
    EXPECT_EQ(f->open("/arch/a", O_WRONLY, fh), -EROFS);
    EXPECT_EQ(f->open("/arch/a", O_RDWR, fh), -EROFS);
    EXPECT_EQ(f->open("/arch/none", O_RDONLY, fh), -ENOENT);
    // handle_count is the last number handed out, not the number of open handles. The refused
    // create and open calls above must not have used one up.
    EXPECT_EQ(f->handle_count(), 4u);
}

TEST_F(HlfuseTest, TheChunkWalkReadsWhatTheChunksHold) {
    const ChunkListEntry c1 = put_chunk("0123456789"), c2 = put_chunk("abcdefghij"), c3 = put_chunk("KLMNO");
    ChunkListEntry gone = put_chunk("missing!!!");
    // Only the stored object goes away; the list entry keeps its id and its size of 10. That size
    // is what lets the backend fill the gap with the right number of zeros.
    repo.delete_(gone.id);
    auto with = [](const std::string& path, std::vector<ChunkListEntry> chunks) {
        Item it;
        it.path = path;
        it.mode = S_IFREG | 0644;
        it.mtime = 1;
        int64_t size = 0;
        // Adds up the sizes the entries claim, not those of the stored data, so the file size
        // agrees with the chunk list even where an entry is wrong: "lying" is 22 bytes long
        // although its chunks hold 20.
        for (const auto& c : chunks) size += static_cast<int64_t>(c.size);
        it.size = size;
        it.chunks = std::move(chunks);
        return it;
    };
    ChunkListEntry wrong_size = c2;
    wrong_size.size = 12;
    ChunkListEntry huge = c2;
    huge.size = uint64_t{1} << 40;
    add_archive("arch", {with("plain", {c1, c2, c3}), with("holey", {c1, gone, c3}), with("lying", {c1, wrong_size}),
                         with("huge", {c1, huge}), symlink("link", "plain")});
    struct Case {
        const char* what;
        const char* file;
        bool damaged_ok;
        int64_t offset;
        size_t size;
        int64_t rc;  // bytes, or -errno
        std::string data;
    };
    // "plain" is 10 + 10 + 5 bytes. Offset 8 with size 10 takes "89" from the first chunk and
    // eight bytes from the second; offset 20 with size 100 is cut to the last 5. In "holey",
    // offset 8 with size 14 takes 2 bytes, 10 zeros and 2 bytes of "KLMNO". A read that ends right
    // before the gap succeeds. Allowing damaged files covers a missing chunk only: a chunk whose
    // data does not match its recorded size stays an error.
    const Case cases[] = {
        {"inside one chunk", "plain", false, 2, 3, 3, "234"},
        {"at a chunk boundary", "plain", false, 10, 4, 4, "abcd"},
        {"across all chunks", "plain", false, 8, 10, 10, "89abcdefgh"},
        {"to the end and past it", "plain", false, 20, 100, 5, "KLMNO"},
        {"beyond the end", "plain", false, 25, 10, 0, ""},
        {"far beyond the end", "plain", false, int64_t{1} << 50, 10, 0, ""},
        {"negative offset", "plain", false, -1, 10, -EINVAL, ""},
        {"before a missing chunk", "holey", false, 0, 10, 10, "0123456789"},
        {"touching a missing chunk", "holey", false, 5, 10, -EIO, ""},
        {"a missing chunk as zeros", "holey", true, 8, 14, 14, std::string("89") + std::string(10, '\0') + "KL"},
        {"data shorter than recorded", "lying", false, 8, 10, -EIO, ""},
        {"data shorter than recorded, damaged files allowed", "lying", true, 8, 10, -EIO, ""},
        {"a recorded size beyond any chunk", "huge", true, 12, 10, -EIO, ""},
        {"a record without chunks", "link", false, 0, 10, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new backend for each case, so that no cached chunk or reading position from the case
        // before can influence the result.
        auto f = fs();
        f->allow_damaged_files = c.damaged_ok;
        LogCapture log("error");
        const uint64_t fh = open(*f, std::string("/arch/") + c.file);
        int64_t rc = 0;
        const std::string got = read(*f, fh, c.offset, c.size, &rc);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(got, c.data);
        if (c.rc == -EIO) {
            EXPECT_TRUE(log.contains("fuse: ")) << log.all();
        }
    }
}

TEST_F(HlfuseTest, AReadAfterItsRecordChangedReadsTheNewRecord) {
    add_archive("arch", {file("a", {"old contents"}), file("b", {"new"})});
    auto f = fs();
    const uint64_t fh = open(*f, "/arch/a");
    EXPECT_EQ(read(*f, fh, 0, 3), "old");
    const uint64_t ino = stat_of(*f, "/arch/a").ino;
    std::optional<Item> other = f->get_inode(stat_of(*f, "/arch/b").ino);
    ASSERT_TRUE(other);
    // Puts b's record under a's inode number while the handle is open. The next read has to drop
    // what the handle remembered of the old chunk list, or it would return the old contents.
    f->set_inode(ino, &*other);
    EXPECT_EQ(read(*f, fh, 0, 20), "new");
    // A null item removes the record. The handle itself is still open, so the read fails with EIO
    // and not with EBADF.
    f->set_inode(ino, nullptr);
    int64_t rc = 0;
    read(*f, fh, 0, 20, &rc);
    EXPECT_EQ(rc, -EIO);
}

TEST_F(HlfuseTest, TheDataCacheHoldsOnlyChunksAReadStoppedIn) {
    add_archive("arch", {file("a", {"0123456789", "abcdefghij"}), file("b", {"ABCDEFGHIJ"})});
    // With room for a single chunk, the two readers push each other's data out. The first read of
    // each file stops inside a chunk, which keeps that chunk. Bytes 4 to 11 of a finish its first
    // chunk and stop inside the second; the last two reads each end exactly at the end of a chunk,
    // so nothing is left in the cache.
    auto f = fs(false, {}, 1);
    const uint64_t ha = open(*f, "/arch/a"), hb = open(*f, "/arch/b");
    EXPECT_EQ(read(*f, ha, 0, 4), "0123");
    EXPECT_EQ(f->data_cache_size(), 1u);
    // The other file's chunk pushes it out; reading on fetches it again.
    EXPECT_EQ(read(*f, hb, 0, 2), "AB");
    EXPECT_EQ(read(*f, ha, 4, 8), "456789ab");
    EXPECT_EQ(read(*f, ha, 12, 8), "cdefghij");
    EXPECT_EQ(read(*f, hb, 2, 8), "CDEFGHIJ");
    EXPECT_EQ(f->data_cache_size(), 0u);
}

TEST_F(HlfuseTest, AttributesFollowTheRecordAndTheMountSettings) {
    Item f1 = file("f", {std::string(1025, 'x')}, 5'000000001);
    f1.uid = 4242;
    f1.gid = 4343;
    f1.user = "no-such-user-here";
    f1.nlink = 1;
    f1.atime = 3'000000000;
    f1.xattrs = StableDict(StableDict::KeyKind::Bytes);
    f1.xattrs->set("user.note", msgpack::Value::bin("hello"));
    f1.xattrs->set("user.empty", msgpack::Value::bin(""));
    Item dev;
    dev.path = "dev";
    dev.mode = S_IFCHR | 0600;
    dev.rdev = 0x0501;
    // One and a half seconds before the epoch. Nanoseconds in a timespec cannot be negative, so
    // the split has to round down: -2 seconds plus 500000000 nanoseconds, as checked below.
    dev.mtime = -1'500000000;
    add_archive("arch", {f1, dir("d", 0775), dev, symlink("l", "f")});
    auto f = fs();
    // The umask takes bits away from the recorded modes: the directory's 0775 becomes 0755, while
    // the file's 0644 has none of those bits to lose. The forced group replaces the recorded 4343.
    // The user name is not expected to exist on the machine, so the numeric uid 4242 is used.
    f->umask = 022;
    f->gid_forced = 777;

    const Stat file_st = stat_of(*f, "/arch/f");
    EXPECT_EQ(file_st.mode, static_cast<uint32_t>(S_IFREG | 0644));
    EXPECT_EQ(file_st.nlink, 1u);
    EXPECT_EQ(file_st.uid, 4242);
    EXPECT_EQ(file_st.gid, 777);
    EXPECT_EQ(file_st.size, 1025);
    // Blocks are counted in units of 512 and rounded up: 1025 bytes need 3.
    EXPECT_EQ(file_st.blocks, 3);
    EXPECT_EQ(file_st.mtime_ns, 5'000000001);
    EXPECT_EQ(file_st.atime_ns, 3'000000000);
    // The item has no ctime of its own, so its mtime is reported.
    EXPECT_EQ(file_st.ctime_ns, 5'000000001);
    const Stat dir_st = stat_of(*f, "/arch/d");
    EXPECT_EQ(dir_st.mode, static_cast<uint32_t>(S_IFDIR | 0755));
    EXPECT_EQ(dir_st.nlink, 2u);
    const Stat dev_st = stat_of(*f, "/arch/dev");
    EXPECT_EQ(dev_st.rdev, 0x0501u);
    EXPECT_EQ(dev_st.size, 0);
    EXPECT_EQ(dev_st.blocks, 0);
    EXPECT_EQ(hlfuse::to_timespec(dev_st.mtime_ns).sec, -2);
    EXPECT_EQ(hlfuse::to_timespec(dev_st.mtime_ns).nsec, 500000000);
    // Synthetic directories: the default record, directories counted as two links.
    const Stat root_st = stat_of(*f, "/");
    EXPECT_EQ(root_st.nlink, 2u);
    EXPECT_EQ(root_st.mtime_ns, *f->default_dir.mtime);
    Stat st;
    EXPECT_EQ(f->getattr("/arch/nothing", st), -ENOENT);

    hlfuse::StatFs sfs;
    // Set beforehand to show that statfs overwrites the field instead of leaving the caller's
    // value in place.
    sfs.blocks = 9;
    EXPECT_EQ(f->statfs("/", sfs), 0);
    EXPECT_EQ(sfs.bsize, 512u);
    EXPECT_EQ(sfs.frsize, 512u);
    EXPECT_EQ(sfs.blocks + sfs.bfree + sfs.bavail + sfs.files + sfs.ffree + sfs.favail, 0u);
    EXPECT_EQ(sfs.namemax, 255u);

    std::string out;
    EXPECT_EQ(f->listxattr("/arch/f", out), 0);
    // Each name is followed by a NUL, the last one too: 10 + 1 + 9 + 1 = 21 bytes. The length is
    // given explicitly because the literal would otherwise end at its first NUL. The names come
    // sorted, not in the order they were set.
    EXPECT_EQ(out, std::string("user.empty\0user.note\0", 21));
    EXPECT_EQ(f->listxattr("/arch/d", out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(f->listxattr("/arch/nothing", out), -ENOENT);
    struct XattrCase {
        const char* path;
        const char* name;
        int rc;
        const char* value;
    };
    for (const XattrCase& c : {XattrCase{"/arch/f", "user.note", 0, "hello"}, XattrCase{"/arch/f", "user.empty", 0, ""},
                               XattrCase{"/arch/f", "user.other", -platform::ENOATTR, ""},
                               XattrCase{"/arch/d", "user.note", -platform::ENOATTR, ""},
                               XattrCase{"/arch/nothing", "user.note", -ENOENT, ""}}) {
        // Starts with text in it because a failing lookup must leave an empty value behind, not
        // the caller's old contents.
        std::string value = "stale";
        EXPECT_EQ(f->getxattr(c.path, c.name, value), c.rc) << c.path << " " << c.name;
        EXPECT_EQ(value, c.value) << c.path << " " << c.name;
    }

    std::string target;
    EXPECT_EQ(f->readlink("/arch/l", target), 0);
    EXPECT_EQ(target, "f");
    EXPECT_EQ(f->readlink("/arch/f", target), -EINVAL);
    EXPECT_EQ(f->readlink("/arch/nothing", target), -ENOENT);
}

TEST_F(HlfuseTest, RecordsArePackedWithoutTheirPath) {
    add_archive("arch", {});
    auto f = fs();
    Item it = dir("some/where", 0700);
    // 50 is beyond any number the tree has used, so records can be stored at numbers with gaps
    // before them. Numbers never set read as empty, even one as large as 2^30.
    f->set_inode(50, &it);
    std::optional<Item> back = f->get_inode(50);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->path);
    it.path.reset();
    EXPECT_EQ(*back, it);
    const size_t before = f->record_bytes();
    f->set_inode(50, nullptr);
    EXPECT_FALSE(f->get_inode(50));
    EXPECT_LT(f->record_bytes(), before);
    EXPECT_FALSE(f->get_inode(51));
    EXPECT_FALSE(f->get_inode(1u << 30));
}

TEST_F(HlfuseTest, PathsThatCouldLeaveTheirDirectoryAreLeftOutAndNamesStayBytes) {
    add_archive("arch", {file("../up", {"u"}), file("a/../b", {"b"}), file(std::string("nul\0byte", 8), {"n"}),
                         file("./x//y/", {"y"}), file("caf\xe9", {"latin-1"}), file("ok", {"o"})});
    LogCapture log("warning");
    auto f = fs();
    // The refused paths leave nothing behind, not even the directory "a" from "a/../b". "./x//y/"
    // is reduced to x/y, and the single byte 0xe9, which is not valid UTF-8, is passed through as
    // it is.
    EXPECT_EQ(names(*f, "/arch"), (std::vector<std::string>{"x", "caf\xe9", "ok"}));
    EXPECT_EQ(names(*f, "/arch/x"), std::vector<std::string>{"y"});
    EXPECT_TRUE(log.has_line("Skipping ../up: the path has a \"..\" element or a NUL byte")) << log.all();
    EXPECT_TRUE(log.contains("Skipping a/../b")) << log.all();
    const uint64_t fh = open(*f, "/arch/caf\xe9");
    EXPECT_EQ(read(*f, fh, 0, 20), "latin-1");
}

TEST_F(HlfuseTest, ABrokenItemStreamFailsItsDirectoryNotTheMount) {
    add_archive("good", {file("f", {"f"})});
    auto bad = make_archive("bad", {file("g", {"g"})});
    // Removes the item stream but not the archive's metadata, so the archive can still be opened
    // and the failure comes only when its items are read. That is why the error shows up at the
    // lookup of "/bad" and not while the tree is built.
    for (const std::string& id : *bad->metadata().items) repo.delete_(to_chunk_id(id));
    ArchiveInfo info;
    info.name = "bad";
    info.id = std::string(id_bytes(bad->id()));
    info.ts = bad->ts();
    archives.push_back(info);
    auto f = fs();
    LogCapture log("error");
    Stat st;
    EXPECT_EQ(f->getattr("/bad", st), -EIO);
    EXPECT_TRUE(log.contains("is missing")) << log.all();
    // Tried once; the directory stays, empty, and the rest serves on.
    EXPECT_EQ(names(*f, "/bad"), std::vector<std::string>{});
    EXPECT_EQ(names(*f, "/good"), std::vector<std::string>{"f"});
}

TEST_F(HlfuseTest, TheVersionsViewShowsOneEntryPerContentAndLinksAsEmptyDirectories) {
    add_archive("one", {file("notes.txt", {"A"}, 1), symlink("link", "notes.txt"), linked(file("h1", {"H"}), "g"),
                        linked(file("h2", {"H"}), "g")});
    add_archive("two", {file("notes.txt", {"A"}, 2)});
    add_archive("three", {file("notes.txt", {"B"}, 3)});
    auto f = fs(true);
    // The merged view needs the files of all archives to number the versions, so nothing is left
    // to be read later.
    EXPECT_EQ(f->pending_archive_count(), 0u);
    EXPECT_EQ(names(*f, "/"), (std::vector<std::string>{"notes.txt", "link", "h1", "h2"}));
    // "A" occurs in two archives and "B" in one, which makes two versions and not three. The first
    // version shows mtime 2: the later archive with the same content replaced the record of the
    // earlier one.
    EXPECT_EQ(names(*f, "/notes.txt"), (std::vector<std::string>{"notes.00001.txt", "notes.00002.txt"}));
    EXPECT_EQ(stat_of(*f, "/notes.txt/notes.00001.txt").mtime_ns, 2);
    EXPECT_EQ(stat_of(*f, "/notes.txt/notes.00002.txt").mtime_ns, 3);
    const uint64_t fh = open(*f, "/notes.txt/notes.00002.txt");
    EXPECT_EQ(read(*f, fh, 0, 10), "B");
    // A symbolic link shows only as an empty directory of its name.
    EXPECT_TRUE(S_ISDIR(stat_of(*f, "/link").mode));
    EXPECT_EQ(names(*f, "/link"), std::vector<std::string>{});
    // A later member shares the first one's versioned entry.
    const Stat h1 = stat_of(*f, "/h1/h1.00001"), h2 = stat_of(*f, "/h2/h2.00001");
    EXPECT_EQ(h1.ino, h2.ino);
    EXPECT_EQ(h2.nlink, 2u);
}

// ---------------------------------------------------------------- mounting, through a binding of the test's own

// Serves from a pipe that is always readable; each process() call runs the
// next step of the test's script (true: go on, false: "unmounted").
struct HlfuseFakeBinding {
    std::vector<std::function<bool(const vesk_fuse_path_ops&)>> script;
    size_t step = 0;
    const vesk_fuse_path_ops* ops = nullptr;
    std::vector<std::string> options;
    int pipe_fds[2] = {-1, -1};
    // Empty until the close function runs, so a test can tell "never closed" from "closed without
    // unmounting".
    std::optional<int> closed_with_unmount;
};
// The binding's functions are plain C functions without captures and ignore their session
// argument; they find the running test's state here. It points to a local variable of the test,
// which sets it before mounting and clears it afterwards.
HlfuseFakeBinding* hlfuse_fake = nullptr;

// Copies the option strings and keeps the operation table for the script steps. The one byte
// written to the pipe is never read back, so the descriptor stays readable and a loop waiting on
// it wakes up at once every time. Returning null reports a failed mount.
void* hlfuse_fake_mount(const char*, const char* const* options, size_t n, const void* ops, char*, size_t) {
    for (size_t i = 0; i < n; ++i) hlfuse_fake->options.emplace_back(options[i]);
    hlfuse_fake->ops = static_cast<const vesk_fuse_path_ops*>(ops);
    if (::pipe(hlfuse_fake->pipe_fds) != 0) return nullptr;
    [[maybe_unused]] ssize_t w = ::write(hlfuse_fake->pipe_fds[1], "x", 1);
    return hlfuse_fake;
}
int hlfuse_fake_fd(void*) { return hlfuse_fake->pipe_fds[0]; }
// Returns 0 to go on and 1 when the session has ended, which also happens when the script has run
// out, so a loop cannot spin forever. The step counter moves on before the step runs, so each step
// runs at most once.
int hlfuse_fake_process(void*) {
    HlfuseFakeBinding& f = *hlfuse_fake;
    if (f.step >= f.script.size()) return 1;
    return f.script[f.step++](*f.ops) ? 0 : 1;
}
void hlfuse_fake_close(void*, int unmount) {
    hlfuse_fake->closed_with_unmount = unmount;
    ::close(hlfuse_fake->pipe_fds[0]);
    ::close(hlfuse_fake->pipe_fds[1]);
}
const vesk_fuse_binding hlfuse_fake_binding{VESK_FUSE_ABI_VERSION, VESK_FUSE_PATH,  "highlevel",         "0",
                                            hlfuse_fake_mount,     hlfuse_fake_fd, hlfuse_fake_process,
                                            hlfuse_fake_close};

TEST_F(HlfuseTest, TheCTableAnswersErrnosAndCopiesOut) {
    Item f1 = file("d/f", {"hello ", "world"});
    f1.xattrs = StableDict(StableDict::KeyKind::Bytes);
    f1.xattrs->set("user.a", msgpack::Value::bin("12345"));
    add_archive("arch", {dir("d"), f1, symlink("d/l", "f")});
    auto fs = unbuilt();
    fs->_create_filesystem();
    // The table returns positive errno values where the methods return negative ones, and passes
    // results through out parameters. The third and fourth arguments of getattr are "a handle is
    // given" and the handle: with 1 and 7 the call fails because no handle 7 is open, although the
    // path exists.
    const vesk_fuse_path_ops& c = fs->c_ops();

    vesk_fuse_attr a{};
    EXPECT_EQ(c.getattr(c.ctx, "/arch/d/f", 0, 0, &a), 0);
    EXPECT_EQ(a.size, 11u);
    EXPECT_EQ(a.blocks, 1u);
    EXPECT_EQ(a.mode, static_cast<uint32_t>(S_IFREG | 0644));
    EXPECT_EQ(a.blksize, 0u);  // left to the binding
    EXPECT_EQ(c.getattr(c.ctx, "/arch/nothing", 0, 0, &a), ENOENT);
    EXPECT_EQ(c.getattr(c.ctx, "/arch/d/f", 1, 7, &a), EBADF);

    std::vector<std::pair<std::string, int64_t>> listed;
    // Has no captures, since it must convert to a plain function pointer; the vector reaches it
    // through the sink argument. Returning 0 asks for the next entry.
    auto fill = [](void* sink, const char* name, size_t len, const vesk_fuse_attr*, int64_t next) {
        static_cast<decltype(listed)*>(sink)->emplace_back(std::string(name, len), next);
        return 0;
    };
    EXPECT_EQ(c.readdir(c.ctx, "/arch/d", fill, &listed), 0);
    EXPECT_EQ(listed, (decltype(listed){{".", 0}, {"..", 0}, {"f", 0}, {"l", 0}}));

    uint64_t fh = 0;
    EXPECT_EQ(c.open(c.ctx, "/arch/d/f", O_RDONLY, &fh), 0);
    EXPECT_EQ(c.getattr(c.ctx, "/ignored", 1, fh, &a), 0);
    EXPECT_EQ(a.size, 11u);
    std::string buf(64, '\0');
    size_t got = 0;
    EXPECT_EQ(c.read(c.ctx, "/arch/d/f", fh, 3, buf.size(), buf.data(), &got), 0);
    EXPECT_EQ(buf.substr(0, got), "lo world");
    EXPECT_EQ(c.release(c.ctx, "/arch/d/f", fh), 0);
    EXPECT_EQ(c.read(c.ctx, "/arch/d/f", fh, 0, buf.size(), buf.data(), &got), EBADF);
    EXPECT_EQ(c.create(c.ctx, "/arch/new", 0644, &fh), EROFS);

    const char* target = nullptr;
    size_t len = 0;
    EXPECT_EQ(c.readlink(c.ctx, "/arch/d/l", &target, &len), 0);
    EXPECT_EQ(std::string(target, len), "f");

    // The size negotiation: 0 asks for the size, too small is ERANGE.
    size_t needed = 0;
    EXPECT_EQ(c.listxattr(c.ctx, "/arch/d/f", nullptr, 0, &needed), 0);
    // "user.a" and its closing NUL make 7 bytes, so a buffer of 6 is one too small. Likewise the
    // 5-byte value below does not fit into 4.
    EXPECT_EQ(needed, 7u);
    EXPECT_EQ(c.listxattr(c.ctx, "/arch/d/f", buf.data(), 6, &needed), ERANGE);
    EXPECT_EQ(c.getxattr(c.ctx, "/arch/d/f", "user.a", buf.data(), buf.size(), &needed), 0);
    EXPECT_EQ(buf.substr(0, needed), "12345");
    EXPECT_EQ(c.getxattr(c.ctx, "/arch/d/f", "user.a", buf.data(), 4, &needed), ERANGE);
    EXPECT_EQ(c.getxattr(c.ctx, "/arch/d/f", "user.b", buf.data(), buf.size(), &needed), platform::ENOATTR);

    struct statvfs sv;
    EXPECT_EQ(c.statfs(c.ctx, "/", &sv), 0);
    EXPECT_EQ(sv.f_bsize, 512u);
    EXPECT_EQ(sv.f_namemax, 255u);
}

TEST_F(HlfuseTest, TheMountUnmountsWhateverEndsItsLoop) {
    add_archive("arch", {file("f", {"x"})});
    struct Case {
        int sig;  // 0: unmounted from outside
        std::string ended;
    };
    const std::vector<Case> cases = {
        {0, "no error"},
        {SIGINT, "other: KeyboardInterrupt"},
        {SIGTERM, "other: SigTerm"},
        {SIGHUP, "other: SigHup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        HlfuseFakeBinding fake;
        hlfuse_fake = &fake;
        auto fs = unbuilt();
        fs->binding = &hlfuse_fake_binding;
        LogCapture log;
        bool served_after_signal = false;
        // The first step looks up a file and raises SIGUSR1, which must not end the loop. The
        // second raises the case's signal and still says "go on", so only the backend's own signal
        // handling can stop the loop; without a signal it reports the unmount itself. The third
        // must therefore never run.
        fake.script = {[](const vesk_fuse_path_ops& ops) {
                           vesk_fuse_attr a{};
                           EXPECT_EQ(ops.getattr(ops.ctx, "/arch/f", 0, 0, &a), 0);
                           ::raise(SIGUSR1);
                           return true;
                       },
                       [&c](const vesk_fuse_path_ops&) {
                           if (c.sig) ::raise(c.sig);
                           return c.sig != 0;
                       },
                       [&](const vesk_fuse_path_ops&) {
                           served_after_signal = true;
                           return false;
                       }};
        const std::string ended = testsupport::error_of(
            [&] { fs->mount("/mnt/x", std::string("uid=5,umask=077,allow_other"), /*foreground=*/true); });
        hlfuse_fake = nullptr;
        EXPECT_EQ(ended, c.ended);
        EXPECT_FALSE(served_after_signal);
        // The session is closed with unmount set in every case, even when the loop ended because
        // the file system was already unmounted.
        EXPECT_EQ(fake.closed_with_unmount, 1);
        // uid and umask are used up by the backend and do not reach the binding, while allow_other
        // is passed on behind the options the backend adds itself. The umask 077 turns the default
        // directory's mode into 0700.
        EXPECT_EQ(fake.options, (std::vector<std::string>{"fsname=veskfs", "ro", "default_permissions", "allow_other"}));
        EXPECT_EQ(fs->uid_forced, 5);
        EXPECT_EQ(fs->default_dir.mode, S_IFDIR | 0700);
        // SIGUSR1 wrote the report and serving went on: root, archive, f.
        EXPECT_TRUE(log.contains("fuse: 3 inodes")) << log.all();
    }
}

}  // namespace
}  // namespace vesk
