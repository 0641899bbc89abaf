/*
 * Checks the directory tree that FuseBackend builds from archives, and the two free functions that
 * name archive directories and versioned files. The fixture makes items, stores them with
 * add_archive, and tree() then builds a backend that lists those archives. In the plain view an
 * archive directory stays pending until check_pending_archive reads it, so a test has to do that,
 * usually through at(), before it looks at the contents; the versions view has nothing pending
 * once built. ItemCache::INODE_BASE divides the inode numbers: directories the tree makes up
 * itself lie below it, entries that come straight from items at or above it.
 */
#include "vesk/fuse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/repository_cache.h"

namespace vesk {
namespace {

using testsupport::ExtractionTest;
using testsupport::LogCapture;

class FuseTreeTest : public ExtractionTest {
protected:
    // Stores the content as a single chunk, so an item's chunk list stands for its content. The
    // versions test relies on this: files made from equal strings count as the same version
    // whatever their mtime.
    Item file(const std::string& path, std::string_view content, int64_t mtime = 1) {
        Item it;
        it.path = path;
        it.mode = S_IFREG | 0644;
        it.mtime = mtime;
        it.chunks = std::vector<ChunkListEntry>{put_chunk(content)};
        it.size = static_cast<int64_t>(content.size());
        return it;
    }
    // The fixed mtime of 7 lets a test tell a directory taken from an item from one the tree made
    // up with default_dir.
    static Item dir(const std::string& path, int64_t mode = 0755) {
        Item it;
        it.path = path;
        it.mode = S_IFDIR | mode;
        it.mtime = 7;
        return it;
    }
    // Takes a file type such as S_IFLNK or S_IFIFO and leaves chunks unset, which is what makes
    // the versions view treat these items differently from regular files. Only symlinks get a
    // target.
    static Item special(const std::string& path, int64_t type) {
        Item it;
        it.path = path;
        it.mode = type | 0644;
        it.mtime = 1;
        if (type == S_IFLNK) it.target = "elsewhere";
        return it;
    }
    // Items given the same group string get the same hlid and so form one hard-link group. The
    // group is only a label here and need not be the path of a member.
    static Item linked(Item it, const std::string& group) {
        it.hlid = hardlink_id_from_path(group);
        return it;
    }

    // Order matters: the tests expect directories and versions in the order archives were added.
    // Names may repeat, since the id tells such archives apart, and ts is copied so that a test
    // can compare it with the directory's mtime.
    ArchiveInfo add_archive(const std::string& name, const std::vector<Item>& items) {
        auto a = make_archive(name, items);
        ArchiveInfo info;
        info.name = name;
        info.id = std::string(id_bytes(a->id()));
        info.ts = a->ts();
        archives.push_back(info);
        return info;
    }

    // A tree over the archives added so far, built.
    std::unique_ptr<FuseBackend> tree(bool versions = false, FuseBackendArgs args = {}) {
        // Replaces any list_archives the caller set. The lambda holds the fixture's this pointer
        // and reads the vector when it is called, so the backend must not outlive the test.
        args.list_archives = [this] { return archives; };
        auto t = std::make_unique<FuseBackend>(manifest, std::move(args), *decrypted);
        // The view has to be chosen before _create_filesystem runs, because that call builds the
        // tree.
        t->versions = versions;
        t->_create_filesystem();
        return t;
    }
    // The inode at a path of the archive directory `prefix`, read first.
    static uint64_t at(FuseBackend& t, const std::string& path, const std::string& prefix = "arch") {
        // Reading an archive twice does nothing more, so at() can be called repeatedly on one
        // tree. An empty path gives the archive directory itself. A path that isn't found fails
        // the test but returns 0, so the checks after it still run.
        if (auto d = t.find_inode(prefix)) t.check_pending_archive(*d);
        auto ino = t.find_inode(path, prefix);
        EXPECT_TRUE(ino) << path;
        return ino.value_or(0);
    }
    static std::vector<std::string> names(FuseBackend& t, uint64_t dir) {
        std::vector<std::string> out;
        for (const auto& e : t.contents(dir)) out.emplace_back(e.name);
        return out;
    }

    std::vector<ArchiveInfo> archives;
    // Runs after the base class is constructed, so repo and manifest are ready to use here. The
    // options keep a pointer to the manifest's repo_objs, which the base class outlives this
    // member to provide.
    std::unique_ptr<RepositoryNoCache> decrypted = [this] {
        CacheIfRemoteOptions o;
        o.decrypted_cache = &manifest.repo_objs();
        return cache_if_remote(repo, std::move(o));
    }();
};

TEST_F(FuseTreeTest, ArchiveDirectoriesAreNamedByArchiveAndReadWhenEntered) {
    const ArchiveInfo d1 = add_archive("daily", {file("one", "1")});
    const ArchiveInfo d2 = add_archive("daily", {file("two", "2")});
    const ArchiveInfo w = add_archive("weekly", {file("three", "3")});
    LogCapture log;
    auto t = tree();
    // Two archives are called daily, so both directories get the first 8 hex digits of their id as
    // a suffix; weekly is unique and keeps its plain name.
    const std::string n1 = "daily-" + bin_to_hex(d1.id).substr(0, 8);
    const std::string n2 = "daily-" + bin_to_hex(d2.id).substr(0, 8);
    ASSERT_EQ(names(*t, FuseBackend::ROOT_INODE), (std::vector<std::string>{n1, n2, "weekly"}));
    EXPECT_EQ(t->parent(FuseBackend::ROOT_INODE), FuseBackend::ROOT_INODE);
    for (const auto& [name, info] : {std::pair{n1, d1}, std::pair{n2, d2}, std::pair{std::string("weekly"), w}}) {
        const uint64_t ino = *t->find_inode(name);
        EXPECT_LT(ino, ItemCache::INODE_BASE);
        EXPECT_TRUE(t->is_pending(ino));
        EXPECT_EQ(t->get_item(ino)->mtime, info.ts.ns());
        EXPECT_EQ(t->get_item(ino)->mode, S_IFDIR | 0755);
    }
    // Listing the root read nothing; entering one archive reads it alone,
    // and only once.
    EXPECT_EQ(t->cache().write_offset(), 0u);
    // The second archive is entered first, to show that reading doesn't depend on the listing
    // order.
    const uint64_t second = *t->find_inode(n2);
    t->check_pending_archive(second);
    EXPECT_FALSE(t->is_pending(second));
    EXPECT_EQ(names(*t, second), std::vector<std::string>{"two"});
    EXPECT_TRUE(t->is_pending(*t->find_inode(n1)));
    EXPECT_TRUE(t->contents(*t->find_inode(n1)).empty());
    const size_t read = t->cache().write_offset();
    t->check_pending_archive(second);
    EXPECT_EQ(t->cache().write_offset(), read);
    // Three archives were added and one was read, which leaves two pending. The single log line
    // below shows that the repeated check_pending_archive call did not process the archive again.
    EXPECT_EQ(t->pending_archive_count(), 2u);
    EXPECT_EQ(log.count_containing("fuse: _process_archive completed in "), 1u) << log.all();
    EXPECT_TRUE(log.contains(" s for archive daily")) << log.all();
}

TEST_F(FuseTreeTest, SyntheticDirectoriesKeepTheirInodeWhenTheirItemComesLater) {
    // The file comes first, so a and a/b must be made up as its parents. The item for a arrives
    // afterwards and has to fill in the existing inode: a new one would cut a/b and c off from
    // their parent.
    add_archive("arch", {file("a/b/c", "x"), dir("a", 0700)});
    auto t = tree();
    const uint64_t c = at(*t, "a/b/c"), ab = at(*t, "a/b"), a = at(*t, "a");
    EXPECT_GE(c, ItemCache::INODE_BASE);
    EXPECT_LT(a, ItemCache::INODE_BASE);
    EXPECT_LT(ab, ItemCache::INODE_BASE);
    EXPECT_EQ(t->get_item(a)->mode, S_IFDIR | 0700);
    EXPECT_EQ(t->get_item(a)->mtime, 7);
    // No item ever describes a/b, so it keeps the default directory attributes.
    EXPECT_EQ(*t->get_item(ab), t->default_dir);
    EXPECT_EQ(t->parent(c), ab);
    EXPECT_EQ(t->parent(ab), a);
    EXPECT_EQ(t->parent(a), *t->find_inode("arch"));
    EXPECT_EQ(t->get_item(c)->chunks->size(), 1u);
}

TEST_F(FuseTreeTest, HardLinkGroupsShareTheFirstMembersInode) {
    struct Case {
        const char* what;
        std::vector<Item> items;
        int64_t strip;
        std::set<std::string> left_out;            // by the filter
        std::vector<std::string> shared;           // one inode for all of these
        int64_t nlink;                             // of that inode
        std::vector<std::string> absent;
        std::string warning;
    };
    // In the second case the filter drops f1, so f2 becomes the link target and the count is 2,
    // covering only the members in the tree. In the third, the file a replaces the directory
    // holding a/f, so b has nothing left to link to and is skipped. In the fourth, stripping one
    // element turns both p/f and q/f into f; g and h then share the inode found at f, and its
    // count reaches 3.
    const std::vector<Case> cases = {
        {"three members", {linked(file("f1", "h"), "g"), dir("d"), linked(file("d/f2", "h"), "g"),
                           linked(file("f3", "h"), "g")},
         0, {}, {"f1", "d/f2", "f3"}, 3, {}, ""},
        {"first member filtered out: the next one is first",
         {linked(file("f1", "h"), "g"), linked(file("f2", "h"), "g"), linked(file("f3", "h"), "g")},
         0, {"f1"}, {"f2", "f3"}, 2, {"f1"}, ""},
        {"target replaced by a file: broken link",
         {linked(file("a/f", "h"), "g"), file("a", "not a dir"), linked(file("b", "h"), "g")},
         0, {}, {}, 0, {"b"}, "Skipping broken hard link: b -> a/f"},
        {"target path taken by another file after stripping: its count rises without going stale",
         {linked(file("p/f", "h"), "g"), file("q/f", "other"), linked(file("p/g", "h"), "g"),
          linked(file("p/h", "h"), "g")},
         1, {}, {"f", "g", "h"}, 3, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        archives.clear();
        add_archive("arch", c.items);
        LogCapture log("warning");
        FuseBackendArgs args;
        args.strip_components = c.strip;
        std::set<std::string> left_out = c.left_out;
        // make_filter is a factory that returns the predicate. The set is captured by value at
        // both levels, so the predicate doesn't depend on the lifetime of this loop's variables.
        args.make_filter = [left_out] {
            return [left_out](const Item& it) { return !left_out.count(*it.path); };
        };
        // Looking up the empty path next reads the archive, so the warnings are logged even for a
        // case that has no shared paths to look up.
        auto t = tree(false, std::move(args));
        (void)at(*t, "");
        if (!c.shared.empty()) {
            const uint64_t ino = at(*t, c.shared[0]);
            EXPECT_GE(ino, ItemCache::INODE_BASE);
            for (const std::string& p : c.shared) EXPECT_EQ(at(*t, p), ino) << p;
            EXPECT_EQ(t->get_item(ino)->nlink, c.nlink);
        }
        for (const std::string& p : c.absent) EXPECT_FALSE(t->find_inode(p, "arch")) << p;
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.has_line(c.warning)) << log.all();
        }
    }
}

TEST_F(FuseTreeTest, StrippingAndCollidingPathsNeverBreakTheTree) {
    // With one element stripped, home/u becomes u, home/u/f becomes u/f, p/x becomes the file x,
    // q/x/y becomes x/y and r/x becomes a directory x. The last two collide with the file x, which
    // came first and stays.
    add_archive("arch", {dir("home"), dir("home/u"), file("home/u/f", "f"), file("p/x", "file"),
                         file("q/x/y", "under a file"), dir("r/x")});
    FuseBackendArgs args;
    args.strip_components = 1;
    // As mount's --strip-components 1 filters: paths of one element are left out.
    args.make_filter = [] {
        // The filter sees the path before stripping: home/u passes because of its slash, although
        // it ends up as plain u.
        return ItemCache::Filter([](const Item& item) { return item.path && item.path->find('/') != std::string::npos; });
    };
    LogCapture log("warning");
    auto t = tree(false, std::move(args));
    const uint64_t root = at(*t, "");
    EXPECT_EQ(names(*t, root), (std::vector<std::string>{"u", "x"}));
    // The item for u comes before its child, so no directory had to be made up and u has an item
    // inode.
    EXPECT_GE(at(*t, "u"), ItemCache::INODE_BASE);
    EXPECT_EQ(t->parent(at(*t, "u/f")), at(*t, "u"));
    // x is a file: what would go below it, or turn it into a directory, is
    // left out with a warning.
    EXPECT_EQ(t->get_item(at(*t, "x"))->mode, S_IFREG | 0644);
    EXPECT_FALSE(t->find_inode("x/y", "arch"));
    EXPECT_TRUE(log.has_line("Skipping x/y: a parent path element is not a directory")) << log.all();
    EXPECT_TRUE(log.has_line("Skipping x: the path is taken by an entry that is not a directory")) << log.all();
}

TEST_F(FuseTreeTest, PathsThatCouldLeaveTheirDirectoryAreLeftOut) {
    // The explicit length of 8 keeps the bytes after the NUL; without it the string would end at
    // "nul" and be an ordinary path.
    add_archive("arch", {file("../up", "u"), file("a/../b", "b"), file(std::string("nul\0byte", 8), "n"),
                         file("./x/./y", "y"), file("ok", "o")});
    LogCapture log("warning");
    auto t = tree();
    // There is no directory a here, so a/../b is rejected before its parents are created. Elements
    // that are just "." are dropped instead, which turns ./x/./y into x/y.
    EXPECT_EQ(names(*t, at(*t, "")), (std::vector<std::string>{"x", "ok"}));
    EXPECT_EQ(names(*t, at(*t, "x")), std::vector<std::string>{"y"});
    EXPECT_TRUE(log.has_line("Skipping ../up: the path has a \"..\" element or a NUL byte")) << log.all();
    EXPECT_TRUE(log.contains("Skipping a/../b")) << log.all();
}

TEST_F(FuseTreeTest, SyntheticInodesStopBelowTheItemSpace) {
    add_archive("arch", {file("a/b/c/d", "deep")});
    FuseBackendArgs args;
    args.list_archives = [this] { return archives; };
    // Built by hand because tree() creates the filesystem at once, and the limit has to be set
    // before that.
    auto t = std::make_unique<FuseBackend>(manifest, std::move(args), *decrypted);
    t->synthetic_inode_limit = 3;  // the root, the archive, one more
    t->_create_filesystem();
    const uint64_t arch = *t->find_inode("arch");
    // The root and the archive directory use two of the three inodes and a takes the last, so
    // making a/b throws. What was built up to then remains: a is listed, but empty.
    EXPECT_THROW(t->check_pending_archive(arch), RTError);
    EXPECT_LE(t->inode_count(), 3u);
    EXPECT_EQ(names(*t, arch), std::vector<std::string>{"a"});
    EXPECT_TRUE(t->contents(*t->find_inode("a", "arch")).empty());
}

TEST_F(FuseTreeTest, TheVersionsViewMergesArchivesIntoOneEntryPerContent) {
    // The contents of notes.txt are A, A and B over the three archives, so the first two share
    // version 1 and B becomes version 2.
    add_archive("one", {file("notes.txt", "A", 1), special("link", S_IFLNK), linked(file("h1", "H"), "g"),
                        linked(file("h2", "H"), "g"), linked(special("p1", S_IFIFO), "fifo"),
                        linked(special("p2", S_IFIFO), "fifo")});
    add_archive("two", {file("notes.txt", "A", 2)});
    add_archive("three", {file("notes.txt", "B", 3)});
    LogCapture log("warning");
    auto t = tree(true);
    const uint64_t root = FuseBackend::ROOT_INODE;
    EXPECT_EQ(t->pending_archive_count(), 0u);
    // The archives have no directories of their own in this view. Each path becomes a directory in
    // the root, in the order it was first seen.
    EXPECT_EQ(names(*t, root), (std::vector<std::string>{"notes.txt", "link", "h1", "h2", "p1", "p2"}));
    const uint64_t notes = *t->find_inode("notes.txt");
    EXPECT_LT(notes, ItemCache::INODE_BASE);
    EXPECT_EQ(names(*t, notes), (std::vector<std::string>{"notes.00001.txt", "notes.00002.txt"}));
    // Equal contents keep their version; the later archive's item is shown.
    EXPECT_EQ(t->get_item(*t->find_inode("notes.txt/notes.00001.txt"))->mtime, 2);
    EXPECT_EQ(t->get_item(*t->find_inode("notes.txt/notes.00002.txt"))->mtime, 3);
    // Items without chunks keep their plain name inside a directory named
    // like them.
    EXPECT_EQ(names(*t, *t->find_inode("link")), std::vector<std::string>{"link"});
    // A later hard-link member shares the target's versioned entry.
    const uint64_t h1 = *t->find_inode("h1/h1.00001");
    EXPECT_EQ(*t->find_inode("h2/h2.00001"), h1);
    EXPECT_EQ(t->get_item(h1)->nlink, 2);
    // Hard-linked FIFOs have no version to share: each stands on its own.
    const uint64_t p1 = *t->find_inode("p1/p1"), p2 = *t->find_inode("p2/p2");
    EXPECT_NE(p1, p2);
    EXPECT_FALSE(t->get_item(p2)->nlink);
    EXPECT_FALSE(log.contains("Skipping")) << log.all();
}

TEST(FuseArchiveDirNames, SharedNamesTakeAsMuchOfTheIdAsKeepsThemApart) {
    auto info = [](std::string name, std::string hex_id) {
        ArchiveInfo a;
        a.name = std::move(name);
        // Pads the short hex prefix with zeros to 64 digits, a 32-byte id. That is why the id
        // given as 99 shows up as 99000000 in an expected name.
        hex_id.resize(64, '0');
        a.id = hex_to_bin(hex_id);
        return a;
    };
    EXPECT_EQ(fuse_archive_dir_names({}), std::vector<std::string>{});
    // Equal ids don't matter while the names differ: a suffix is added only when a name is shared.
    EXPECT_EQ(fuse_archive_dir_names({info("a", "11"), info("b", "11")}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fuse_archive_dir_names({info("a", "1234abcd99"), info("a", "99"), info("b", "1234abcd")}),
              (std::vector<std::string>{"a-1234abcd", "a-99000000", "b"}));
    // Ids alike in their first 8 digits: 16 keep the directories apart.
    EXPECT_EQ(fuse_archive_dir_names({info("a", "1234abcd01"), info("a", "1234abcd02")}),
              (std::vector<std::string>{"a-1234abcd01000000", "a-1234abcd02000000"}));
}

TEST(FuseVersionedName, NamesCarryTheVersionBeforeTheExtension) {
    struct Case {
        const char* name;
        int64_t version;
        bool add_dir;
        const char* expected;
    };
    // The version is padded to five digits, and a longer one such as 123456 is written in full. It
    // goes before the last dot of the final path element, so the dot in dir.d is ignored, and
    // leading dots belong to the name, so .bashrc has no extension. With add_dir the whole path
    // becomes a directory holding the versioned name: a/b.txt gives a/b.txt/b.00003.txt.
    const Case cases[] = {
        {"notes.txt", 3, false, "notes.00003.txt"},
        {"README", 3, false, "README.00003"},
        {".bashrc", 3, false, ".bashrc.00003"},
        {"a.tar.gz", 3, false, "a.tar.00003.gz"},
        {"..x", 1, false, "..x.00001"},
        {"a..b", 1, false, "a..00001.b"},
        {"dir.d/file", 12, false, "dir.d/file.00012"},
        {"v", 123456, false, "v.123456"},
        {"a/b.txt", 3, true, "a/b.txt/b.00003.txt"},
        {"b.txt", 1, true, "b.txt/b.00001.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(make_versioned_name(c.name, c.version, c.add_dir), c.expected) << c.name;
}

}  // namespace
}  // namespace vesk
