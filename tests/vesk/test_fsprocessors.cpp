/*
 * Checks how files, directories, links, devices, pipes and tar members become archive items. A
 * typical test builds a Rig, calls one of the process methods with a path and an lstat result, and
 * then compares the collected items, status lines, put counts and the content read back from the
 * in-memory repository. Content travels from disk through a chunker and the ChunksProcessor into
 * the FakeCache, whose index decides whether a chunk is stored or reused. Pipelined runs need
 * finish() before their items are looked at. The last part feeds tar streams built in memory
 * through the same cache and collecting vectors.
 */
#include "vesk/fsprocessors.h"
#include "vesk/helpers/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/memory_repository.h"
#include "support/scratch.h"
#include "vesk/chunkers/reader.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/tar.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/time.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/platform/linux.h"
#include "vesk/repoobj.h"

namespace fs = std::filesystem;
using namespace vesk;
namespace kk = vesk::key_kinds;

namespace {

using testsupport::TempDir;
using testsupport::write_file;

// The seed alone fixes the bytes, so calling again with the same size and seed rebuilds earlier
// content without keeping it; the duplicate files below depend on that.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A failing lstat is recorded as a test failure but does not stop the test, which then goes on
// with a zeroed struct. Links are not followed, so a symlink yields its own type and inode.
struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The ciphers are initialised before the key is handed out, so callers can hash and format with it
// at once. Runs that are to be compared each take a key and a cache of their own.
std::unique_ptr<KeyBase> plaintext_key() {
    auto key = std::make_unique<KeyBase>(kk::PlaintextKey);
    key->init_ciphers();
    return key;
}

// A client cache in memory: a chunk index as a map, objects formatted by a
// RepoObj into a memory repository, and a files cache that compares size,
// inode and ctime.
class FakeCache : public ProcessorCache {
public:
    explicit FakeCache(KeyBase& key) : objs(key) {}

    // The index is asked first, so a known chunk costs neither formatting nor a put and is merely
    // counted as a repeat. The meta is copied because the caller's is const, and whatever format
    // does to its argument must not reach the caller.
    ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data, Statistics& stats,
                             bool wait, std::string_view ro_type) override {
        if (seen_chunk(id, data.size())) return reuse_chunk(id, data.size(), stats);
        ObjectMeta m = meta;
        std::string obj = objs.format(id_bytes(id), m, data, ro_type);
        return store(id, obj, data.size(), stats, wait);
    }
    // Both ctype and clevel are dereferenced, so the caller must have filled them in when it
    // compressed the data. Neither the index nor the repository is touched here, which keeps this
    // step apart from storing.
    std::string format_compressed(const ChunkId& id, const ObjectMeta& meta, std::string_view cdata, uint64_t size,
                                  std::string_view ro_type) const override {
        ObjectMeta m = meta;
        return objs.format_compressed(id_bytes(id), m, cdata, ro_type, size, *meta.ctype, *meta.clevel);
    }
    // The index is consulted again although the object is ready: the same chunk may have been
    // stored while this one was being formatted. In that case the object is dropped and the chunk
    // counts as reused, so puts comes out as in a serial run.
    ChunkListEntry add_formatted_chunk(const ChunkId& id, uint64_t size, std::string&& object, Statistics& stats,
                                       bool wait) override {
        if (seen_chunk(id, size)) return reuse_chunk(id, size, stats);
        return store(id, std::move(object), size, stats, wait);
    }
    // The id alone decides; the size is ignored, so a caller that does not know it gets the same
    // answer.
    bool seen_chunk(const ChunkId& id, std::optional<uint64_t>) override { return index.count(id) != 0; }
    // Passing false marks the size as a repeat in the statistics, which is what keeps usize below
    // osize when content recurs. The counter puts stays as it is.
    ChunkListEntry reuse_chunk(const ChunkId& id, uint64_t size, Statistics& stats) override {
        stats.update(size, false);
        return {id, size};
    }
    CompressorPtr compressor() const override { return objs.compressor; }
    RepositoryBase& repository() override { return repo; }

    // There are three answers: an empty lookup for a path not met before, known without chunks
    // when size, inode or ctime differ, and known with the chunk list when they agree. The first
    // two are kept apart because a new file is reported as A and a changed one as M.
    FileCacheLookup file_known_and_unchanged(std::string_view, std::string_view path_hash,
                                             const struct stat& st) override {
        ++lookups;
        auto it = files.find(std::string(path_hash));
        if (it == files.end()) return {};
        const Entry& e = it->second;
        if (e.size != uint64_t(st.st_size) || e.inode != st.st_ino || e.ctime_s != st.st_ctim.tv_sec ||
            e.ctime_ns != st.st_ctim.tv_nsec)
            return {true, std::nullopt};
        return {true, e.chunks};
    }
    // A later call for the same path hash replaces the entry, so a changed file is compared with
    // its latest state on the next lookup.
    void memorize_file(std::string_view, std::string_view path_hash, const struct stat& st,
                       const std::vector<ChunkListEntry>& chunks) override {
        files[std::string(path_hash)] = {uint64_t(st.st_size), st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                                         chunks};
    }

    // memorize_file fills this by position, so the order of the fields has to stay size, inode,
    // ctime seconds, ctime nanoseconds, chunks.
    struct Entry {
        uint64_t size;
        ino_t inode;
        time_t ctime_s;
        long ctime_ns;
        std::vector<ChunkListEntry> chunks;
    };
    RepoObj objs;
    // The rigs create and open it themselves.
    testsupport::InMemoryRepository repo{"file:///memory-repository", testsupport::InMemoryRepository::Start::Fresh};
    // Maps a chunk id to its plaintext size. It is separate from the repository: erasing an entry
    // makes a chunk count as vanished even though its object can still be fetched.
    std::map<ChunkId, uint64_t> index;
    std::map<std::string, Entry> files;
    // The first counts objects really written, the second questions put to the files cache. Tests
    // use them to prove that something was not stored or not looked up.
    int puts = 0, lookups = 0;

private:
    // The single place where objects reach the repository. The index entry follows the put, so a
    // put that throws does not leave an id that looks stored.
    ChunkListEntry store(const ChunkId& id, const std::string& obj, uint64_t size, Statistics& stats, bool wait) {
        repo.put(id, obj, wait);
        ++puts;
        index[id] = size;
        stats.update(size, true);
        return {id, size};
    }
};

// Processors over a FakeCache, collecting the added items and printed lines.
struct Rig {
    // The order of these members matters: they are constructed from top to bottom, and cache needs
    // key while chunks needs key, cache and pool. Destruction runs the other way, so proc goes
    // before the things it was given references to.
    std::unique_ptr<KeyBase> key = plaintext_key();
    FakeCache cache{*key};
    // The pool exists even when the rig is not pooled; in that case it is just not handed to the
    // chunks processor.
    WorkerPool pool{3};
    ChunksProcessor chunks{*key, cache, &pool};
    std::vector<Item> items;
    std::vector<std::string> lines;
    std::unique_ptr<FilesystemObjectProcessors> proc;

    // Files made by a test are younger than the 20 ms that change detection
    // looks back: only the tests of that detection turn it on.
    // Without `pooled`, every chunk is hashed and stored on the calling thread.
    explicit Rig(MetadataCollector mc = {}, FilesChanged fc = FilesChanged::Disabled,
                 chunkers::ChunkerParams params = chunkers::ChunkerParams::buzhash(10, 16, 12, 63),
                 bool pooled = true)
        : chunks(*key, cache, pooled ? &pool : nullptr) {
        // The repository has to be created and opened before proc can store anything in it.
        repo_open();
        // The item callback copies the item, since it receives a reference to an object that
        // belongs to the processor. Both callbacks capture this, so a rig must stay where it was
        // built.
        proc = std::make_unique<FilesystemObjectProcessors>(
            mc, cache, *key, [this](Item& item, Statistics&) { items.push_back(item); }, chunks, params,
            ProcessorOptions{.files_changed = fc}, [this](std::optional<char> st, std::string_view path) {
                // A missing status is written as a question mark, which keeps the line format of
                // one character, a blank and the path.
                lines.push_back(std::string(1, st.value_or('?')) + " " + std::string(path));
            });
    }
    void repo_open() {
        cache.repo.create();
        cache.repo.open(false, 0);
    }
    // The plaintext of an item's content, from the repository.
    std::string content(const Item& item) {
        // Joins the chunks in list order, so a wrong order shows up as wrong content. The item
        // must have a chunk list, which a stored fifo or device does not, and each listed chunk
        // must be in the repository.
        std::string out;
        for (const auto& c : *item.chunks) {
            auto obj = cache.repo.get(c.id);
            out += objs_parse(c.id, *obj);
        }
        return out;
    }
    std::string objs_parse(const ChunkId& id, const std::string& obj) {
        return cache.objs.parse(id_bytes(id), obj, ROBJ_FILE_STREAM).second;
    }
};

// Runs f and turns a BackupError into its message. Without an error the text is "(no error)" and
// code and msgid keep what the caller put there, so callers initialise them first. Other exception
// types pass through and fail the test.
template <class F>
std::string backup_error_text(F&& f, int* code = nullptr, std::string* msgid = nullptr) {
    try {
        f();
    } catch (const BackupError& e) {
        if (code) *code = e.exit_mcode();
        if (msgid) *msgid = std::string(e.msgid());
        return e.get_message();
    }
    return "(no error)";
}

// Logging is set up once, before the first test of this suite. The tests written with plain TEST
// belong to other suites and do without it.
class FsProcessors : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setup_provisional_logging(); }
};

}  // namespace

// ---------------------------------------------------------------- errors and races

TEST(BackupIo, OsErrorsBecomeTheBackupErrorOfTheirKind) {
    // Several errno values share one kind: EPERM, EACCES, EISDIR and EBUSY all give 105, while
    // ENOENT and EIO have kinds of their own. ELOOP and ENOSPC stand for errors without a special
    // kind and end in the general 104.
    struct Case {
        int err;
        int code;
        std::string msgid;
    } cases[] = {
        {EPERM, 105, "BackupPermissionError"},  {EACCES, 105, "BackupPermissionError"},
        {EISDIR, 105, "BackupPermissionError"}, {EBUSY, 105, "BackupPermissionError"},
        {ENOENT, 107, "BackupFileNotFoundError"}, {EIO, 106, "BackupIOError"},
        {ELOOP, 104, "BackupOSError"},          {ENOSPC, 104, "BackupOSError"},
    };
    for (const auto& c : cases) {
        int code = 0;
        std::string msgid;
        // The operation name goes in front of the system's text, so EIO on /x gives code 106 and a
        // message that starts with "open: ".
        std::string text = backup_error_text([&] { backup_io("open", [&] { throw_os_error(c.err, "/x"); }); },
                                             &code, &msgid);
        EXPECT_EQ(code, c.code) << c.err;
        EXPECT_EQ(msgid, c.msgid) << c.err;
        EXPECT_EQ(text, "open: " + std::string(OSError(c.err, "/x").what())) << c.err;
    }
    // Without an operation name only the system's text remains.
    EXPECT_EQ(backup_error_text([] { backup_io("", [] { throw_os_error(ENOENT, "/y"); }); }),
              std::string(OSError(ENOENT, "/y").what()));
    // Results pass through.
    EXPECT_EQ(backup_io("stat", [] { return 42; }), 42);
}

// The two structs stand for the lookup and a later stat of the same object. When type and inode
// agree the check hands back a stat result to go on with, otherwise it throws with the code for
// races, 103.
TEST(StatUpdateCheck, ATypeOrInodeChangeIsARace) {
    struct stat a {}, b {};
    a.st_mode = S_IFREG | 0644;
    a.st_ino = 7;
    b = a;
    EXPECT_EQ(stat_update_check(a, b).st_ino, 7u);
    // The inode stays 7 here, so the type is the one thing that can trigger the error.
    b.st_mode = S_IFDIR | 0755;
    int code = 0;
    EXPECT_NE(backup_error_text([&] { stat_update_check(a, b); }, &code)
                  .find("file type changed (race condition), skipping file"),
              std::string::npos);
    EXPECT_EQ(code, 103);
    // Copying a again restores the regular type, which leaves the inode as the single difference.
    b = a;
    b.st_ino = 8;
    EXPECT_NE(backup_error_text([&] { stat_update_check(a, b); }).find("file inode changed (race condition)"),
              std::string::npos);
}

// A time counts as changed when it differs between the two stats, or when it lies inside the
// reading time widened by 20 ms on both sides. The second rule is needed because a write during
// the reading may leave a time that looks equal in both stats.
TEST(ChangedWhileRead, WatchedTimeDiffersOrFallsIntoTheReadingWindow) {
    struct stat before {}, after {};
    // Splits nanoseconds into whole seconds and a rest: 1000500000000 becomes 1000 s and 500000000
    // ns. This holds for the non-negative values used here.
    auto set = [](struct stat& st, int64_t ctime_ns, int64_t mtime_ns) {
        st.st_ctim = {static_cast<time_t>(ctime_ns / 1000000000), static_cast<long>(ctime_ns % 1000000000)};
        st.st_mtim = {static_cast<time_t>(mtime_ns / 1000000000), static_cast<long>(mtime_ns % 1000000000)};
    };
    // Reading starts at 1000 s and ends at 1000.5 s, so with the margin the window runs from
    // 999.98 s to 1000.52 s, both edges excluded.
    const int64_t start = 1000000000000LL, end = start + 500000000LL;  // reading took 0.5 s
    const int64_t old = start - 10000000000LL;                          // 10 s before
    // An example from the table: a ctime of 999.981 s that is the same in both stats still counts
    // as changed, while 999.980 s does not. In the last row ctime moves and mtime lies within the
    // reading, but with detection disabled neither matters.
    struct Case {
        FilesChanged mode;
        int64_t ctime_before, ctime_after, mtime_before, mtime_after;
        bool changed;
    } cases[] = {
        {FilesChanged::Ctime, old, old, old, old, false},
        {FilesChanged::Ctime, old, old + 1, old, old, true},              // ctime moved
        {FilesChanged::Ctime, start + 1, start + 1, old, old, true},       // ctime inside the reading
        {FilesChanged::Ctime, start - 19000000, start - 19000000, old, old, true},  // 19 ms before: too close
        {FilesChanged::Ctime, start - 20000000, start - 20000000, old, old, false}, // exactly 20 ms: fine
        {FilesChanged::Ctime, end + 20000000, end + 20000000, old, old, false},
        {FilesChanged::Ctime, old, old, old, old + 5, false},              // mtime is not watched
        {FilesChanged::Mtime, old, old + 5, old, old, false},
        {FilesChanged::Mtime, old, old, old, old + 5, true},
        {FilesChanged::Disabled, old, old + 5, start, start + 1, false},
    };
    for (const auto& c : cases) {
        set(before, c.ctime_before, c.mtime_before);
        set(after, c.ctime_after, c.mtime_after);
        // On failure the message gives the mode and the later times as distances from the start of
        // reading, which identifies the row.
        EXPECT_EQ(changed_while_read(c.mode, before, after, start, end), c.changed)
            << int(c.mode) << " " << c.ctime_after - start << " " << c.mtime_after - start;
    }
    // An unknown mode name is refused with an exception instead of falling back to a default.
    EXPECT_THROW(parse_files_changed("size"), std::invalid_argument);
    EXPECT_EQ(parse_files_changed("mtime"), FilesChanged::Mtime);
}

// ---------------------------------------------------------------- metadata and exclusion

TEST_F(FsProcessors, MetadataCollectorHonoursEveryOptionAndNeverFollowsALink) {
    TempDir d;
    write_file(d / "f", "hello");
    ::setxattr((d / "f").c_str(), "user.note", "v", 1, 0);
    ::symlink("f", (d / "link").c_str());
    // Taken after the attribute was set, because setting an attribute moves the ctime.
    struct stat st = lstat_of(d / "f");

    {
        Item item;
        // No open descriptor is passed, so the attributes are read by path. With noatime set,
        // atime must be missing while mtime and ctime, which were not switched off, are kept.
        MetadataCollector({.noatime = true}).stat_attrs(item, st, d / "f");
        EXPECT_EQ(item.mode, int64_t(st.st_mode));
        EXPECT_EQ(item.uid, int64_t(st.st_uid));
        EXPECT_TRUE(item.mtime && item.ctime && !item.atime);
        EXPECT_EQ(item.inode, int64_t(st.st_ino));
        EXPECT_TRUE(item.user.has_value());  // root has a name here
        // The flags field is present even when no flag is set, which distinguishes "no flags" from
        // "not collected".
        ASSERT_TRUE(item.bsdflags.has_value());
        ASSERT_TRUE(item.xattrs.has_value());
        // Either the file system keeps user xattrs or it has none at all.
        if (!item.xattrs->empty()) {
            EXPECT_EQ(item.xattrs->at("user.note").as_bytes(), "v");
        }
    }
    {
        Item item;
        MetadataCollector({.noctime = true,
                           .nobirthtime = true,
                           .numeric_ids = true,
                           .noflags = true,
                           .noacls = true,
                           .noxattrs = true})
            .stat_attrs(item, st, d / "f");
        // Without noatime the access time is recorded, so leaving the option out has the opposite
        // effect of the first block.
        EXPECT_TRUE(item.atime.has_value());
        EXPECT_FALSE(item.ctime || item.birthtime || item.user || item.group || item.bsdflags || item.xattrs ||
                     item.acl_access);
        // The numeric owner and group and the mtime stay although six options are switched on;
        // numeric_ids removes just the names.
        EXPECT_TRUE(item.uid && item.gid && item.mtime);
    }
    {
        // The link's own attributes, not its target's.
        Item item;
        struct stat lst = lstat_of(d / "link");
        MetadataCollector().stat_attrs(item, lst, d / "link");
        // If the link were followed, the mode would be that of a regular file and, where user
        // attributes work, the note of f would appear in the link's attributes.
        EXPECT_TRUE(S_ISLNK(*item.mode));
        ASSERT_TRUE(item.xattrs.has_value());
        EXPECT_FALSE(item.xattrs->contains("user.note"));
        // For a link the flags are recorded as zero, not left out.
        EXPECT_EQ(item.bsdflags, 0);
        EXPECT_FALSE(item.acl_access.has_value());
    }
}

// The ACL calls are skipped where the listing of extended attributes names
// no ACL: what is stored must be what reading them gives.
TEST_F(FsProcessors, AclsAreReadWhereTheListingNamesThemAndOnlyThere) {
    TempDir d;
    fs::create_directory(d / "plain-dir");
    fs::create_directory(d / "default-acl");
    fs::create_directory(d / "access-acl");
    write_file(d / "plain-file", "x");
    write_file(d / "acl-file", "x");
    const std::string set = "setfacl -m u:nobody:r ";
    // The first setfacl call doubles as a probe: it fails when the tool is missing or the file
    // system has no ACLs, and the test is then skipped. Once it has worked, the later calls are
    // expected to work and are asserted.
    if (std::system((set + "'" + (d / "acl-file") + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no ACLs here";
    ASSERT_EQ(std::system(("setfacl -d -m u:nobody:rx '" + (d / "default-acl") + "'").c_str()), 0);
    ASSERT_EQ(std::system((set + "'" + (d / "access-acl") + "'").c_str()), 0);
    // The two kinds are independent of each other: a directory may carry a default ACL for what is
    // created in it without having an extended access ACL itself.
    struct Case {
        const char* name;
        bool access, default_;
    };
    const Case cases[] = {{"plain-dir", false, false}, {"default-acl", false, true}, {"access-acl", true, false},
                          {"plain-file", false, false}, {"acl-file", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening read-only works for directories as well as files, so one call serves all five
        // cases.
        FdGuard fd(::open((d / c.name).c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st = lstat_of(d / c.name);
        // The first round passes -1, so reading goes by path; the second passes the open
        // descriptor. Both ways must give the same result.
        for (int through_fd = 0; through_fd < 2; ++through_fd) {
            Item item;
            MetadataCollector().stat_attrs(item, st, d / c.name, through_fd ? fd.get() : -1);
            EXPECT_EQ(item.acl_access.has_value(), c.access);
            EXPECT_EQ(item.acl_default.has_value(), c.default_);
            // The entry was set for reading only, so it comes back as r-- in text form, with the
            // user's name and not the number.
            if (c.access) {
                EXPECT_NE(item.acl_access->find("user:nobody:r--"), std::string::npos) << *item.acl_access;
            }
            // The default entry was set with rx and therefore reads r-x, which also shows that the
            // access ACL was not returned in its place.
            if (c.default_) {
                EXPECT_NE(item.acl_default->find("user:nobody:r-x"), std::string::npos) << *item.acl_default;
            }
        }
    }
}

TEST(MaybeExcludeByAttr, OwnAttributesCanAskNotToBeBackedUp) {
    // Builds an item with a single attribute. The dict is keyed by bytes and the value is stored
    // as binary, the form in which the attribute tests above read values back.
    auto with_xattr = [](std::string name, std::string value) {
        Item item;
        item.xattrs = StableDict(StableDict::KeyKind::Bytes);
        item.xattrs->set(name, msgpack::Value::bin(value));
        return item;
    };
    // The robots attribute excludes only with the value "true", whereas for the Apple attribute
    // its presence is enough, whatever it contains.
    struct Case {
        Item item;
        bool excluded;
    } cases[] = {
        {Item{}, false},
        {with_xattr("user.xdg.robots.backup", "true"), true},
        {with_xattr("user.xdg.robots.backup", "false"), false},
        {with_xattr("com.apple.metadata:com_apple_backup_excludeItem", "anything"), true},
        {with_xattr("user.other", "true"), false},
    };
    for (auto& c : cases) {
        if (c.excluded)
            EXPECT_THROW(maybe_exclude_by_attr(c.item), BackupItemExcluded);
        else
            EXPECT_NO_THROW(maybe_exclude_by_attr(c.item));
    }
    // Another flag is set beside no-dump, so the test fails if the flags are compared as a whole
    // instead of by bit. With the other flag alone the item is kept.
    Item flagged;
    flagged.bsdflags = platform::UF_NODUMP | platform::UF_APPEND;
    EXPECT_THROW(maybe_exclude_by_attr(flagged), BackupItemExcluded);
    flagged.bsdflags = platform::UF_APPEND;
    EXPECT_NO_THROW(maybe_exclude_by_attr(flagged));
}

// ---------------------------------------------------------------- chunk ids and processing

TEST(CachedHash, ZeroChunksAreHashedOncePerSize) {
    auto key = plaintext_key();
    ZeroChunkIds zeros(*key);
    std::string data = "some data";
    // The chunk refers to the bytes of data without owning them, so data has to outlive it. The
    // view returned below is compared with the same bytes.
    chunkers::Chunk c{{reinterpret_cast<const uint8_t*>(data.data()), data.size()}, data.size(), CH_DATA};
    auto [id, view] = cached_hash(c, *key, zeros);
    EXPECT_EQ(id_bytes(id), key->id_hash(data));
    EXPECT_EQ(view, data);

    // Neither kind carries bytes, just a length. Both must still yield the id and content of 4096
    // real zeros, or holes would not share chunks with zeros that were read. The second round asks
    // for a size that zeros has already met.
    for (int alloc : {CH_ALLOC, CH_HOLE}) {
        chunkers::Chunk z{{}, 4096, alloc};
        auto [zid, zview] = cached_hash(z, *key, zeros);
        EXPECT_EQ(id_bytes(zid), key->id_hash(std::string(4096, '\0')));
        EXPECT_EQ(zview, std::string(4096, '\0'));
    }
    // 7 is none of the allocation kinds used here, and an unknown kind counts as a programming
    // error, not a backup error.
    chunkers::Chunk bad{{}, 10, 7};
    EXPECT_THROW(cached_hash(bad, *key, zeros), std::logic_error);
}

// The serial run is the reference: chunk list, stored objects, statistics and put count from the
// pool must equal it, although workers may finish in a different order.
TEST(ChunksProcessor, ThePoolStoresExactlyWhatASerialRunStores) {
    // Content with repeats inside the input (the same chunk twice in flight)
    // and runs of zeros.
    std::string block = random_bytes(300000, 1);
    // This makes 1600000 bytes, with the 300000-byte block three times. The chunker cuts by
    // content, so the later copies fall into the same chunks again after their first cut, wherever
    // they start.
    std::string content = block + std::string(200000, '\0') + block + random_bytes(500000, 2) + block;
    // Key, cache, pool and chunker are built anew on each call. With a shared cache the second run
    // would find its chunks stored already and the put counts could not be compared.
    auto run = [&](bool parallel, size_t inflight) {
        auto key = plaintext_key();
        FakeCache cache(*key);
        cache.repo.create();
        cache.repo.open(false, 0);
        WorkerPool pool(4);
        ChunksProcessor proc(*key, cache, parallel ? &pool : nullptr);
        // Zero keeps the processor's own limit, so the last round of the loop tests the default.
        if (inflight) proc.max_inflight_chunks = inflight;
        auto chunker = chunkers::get_chunker(chunkers::ChunkerParams::buzhash(10, 16, 12, 63));
        chunkers::MemoryInput in(content, 4096);
        auto seq = chunker->chunkify(&in);
        Item item;
        Statistics stats;
        proc.process_file_chunks(item, stats, false, *seq);
        // The results are copied out before the cache and its repository go away at the end of the
        // lambda.
        return std::tuple(*item.chunks, testsupport::stored_objects(cache.repo), stats.osize, stats.usize, cache.puts);
    };
    auto serial = run(false, 0);
    // A limit of one is the tightest setting and three lets a few chunks overlap, so a repeat can
    // arrive while its first copy is still unfinished.
    for (size_t inflight : {1u, 3u, 0u}) {
        auto parallel = run(true, inflight);
        EXPECT_EQ(std::get<0>(parallel), std::get<0>(serial)) << inflight;
        EXPECT_EQ(std::get<1>(parallel), std::get<1>(serial)) << inflight;
        EXPECT_EQ(std::get<2>(parallel), content.size());
        EXPECT_EQ(std::get<3>(parallel), std::get<3>(serial));
        EXPECT_EQ(std::get<4>(parallel), std::get<4>(serial));
    }
    EXPECT_LT(std::get<3>(serial), content.size());  // the repeats were stored once
}

TEST(ChunksProcessor, AReadErrorMidwayLeavesNoJobBehindAndTheNextInputWorks) {
    auto key = plaintext_key();
    FakeCache cache(*key);
    cache.repo.create();
    cache.repo.open(false, 0);
    WorkerPool pool(2);
    ChunksProcessor proc(*key, cache, &pool);
    std::string content = random_bytes(400000, 3);
    auto chunker = chunkers::get_chunker(chunkers::ChunkerParams::buzhash(10, 16, 12, 63));

    // A reading error in the middle of the input: the exception passes, the
    // jobs in flight are waited for.
    struct Failing : chunkers::InputStream {
        std::string_view data;
        size_t pos = 0;
        size_t read(uint8_t* buf, size_t n) override {
            // The check comes before the copying, so reads succeed until 200000 of the 400000
            // bytes have been delivered, and the next one fails. Some chunks can be in flight by
            // then.
            if (pos >= data.size() / 2) throw_os_error(EIO, "disk");
            // Limits the copy to what is left, so the memcpy below cannot run past the end of
            // data.
            n = std::min(n, data.size() - pos);
            std::memcpy(buf, data.data() + pos, n);
            pos += n;
            return n;
        }
    } failing;
    failing.data = content;
    auto seq = chunker->chunkify(&failing);
    // This wrapper turns the plain system error of the stream into the backup error of its kind,
    // here EIO into BackupIOError. It takes over the sequence, so seq is empty afterwards.
    BackupIOChunks wrapped(std::move(seq));
    Item item;
    Statistics stats;
    EXPECT_THROW(proc.process_file_chunks(item, stats, false, wrapped), BackupIOError);

    // The same chunker, processor and cache are used again, so leftovers from the broken input
    // would show up here. Chunks stored before the error may be met again and reused.
    chunkers::MemoryInput in(content);
    auto seq2 = chunker->chunkify(&in);
    Item item2;
    proc.process_file_chunks(item2, stats, false, *seq2);
    // The content is rebuilt from the repository, which checks the order of the chunks along with
    // their bytes.
    std::string back;
    for (const auto& c : *item2.chunks)
        back += cache.objs.parse(id_bytes(c.id), *cache.repo.get(c.id), ROBJ_FILE_STREAM).second;
    EXPECT_EQ(back, content);
}

// ---------------------------------------------------------------- processors

TEST_F(FsProcessors, RegularFileAddedThenUnchangedWithoutBeingRead) {
    TempDir d;
    std::string content = random_bytes(100000, 4);
    write_file(d / "f", content);
    Rig rig;
    int reads = 0;
    // The hook runs when a file's content has been read, so reads tells a real read from an answer
    // out of the files cache.
    rig.proc->after_content_read = [&](const std::string&, int) { ++reads; };
    // One stat result serves the first three calls, which is right as long as the file is not
    // written to in between.
    struct stat st = lstat_of(d / "f");

    // An empty result means that the processor has printed and counted the status itself. A
    // returned character leaves both to the caller.
    EXPECT_EQ(rig.proc->process_file(d / "f", -1, "", st), std::nullopt);
    ASSERT_EQ(rig.items.size(), 1u);
    EXPECT_EQ(rig.lines.back(), "A " + (d / "f"));
    EXPECT_EQ(*rig.items[0].path, (d / "f").substr(1));  // archived relative
    EXPECT_EQ(rig.items[0].size, int64_t(content.size()));
    EXPECT_EQ(rig.content(rig.items[0]), content);
    EXPECT_EQ(reads, 1);

    // Same path again: the files cache knows it, its chunks are there.
    EXPECT_EQ(rig.proc->process_file(d / "f", -1, "", st), std::nullopt);
    EXPECT_EQ(rig.lines.back(), "U " + (d / "f"));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(rig.items[1].chunks, rig.items[0].chunks);

    // A chunk vanished from the repository: read again, status M.
    rig.cache.index.erase(rig.items[0].chunks->front().id);
    EXPECT_EQ(rig.proc->process_file(d / "f", -1, "", st), std::nullopt);
    EXPECT_EQ(rig.lines.back(), "M " + (d / "f"));
    EXPECT_EQ(reads, 2);

    // Changed content (new ctime and size): M.
    write_file(d / "f", content + "more");
    // A fresh lstat is needed here, since the earlier one describes the file before it was
    // rewritten.
    EXPECT_EQ(rig.proc->process_file(d / "f", -1, "", lstat_of(d / "f")), std::nullopt);
    EXPECT_EQ(rig.lines.back(), "M " + (d / "f"));
    // One A, one U and two M, one for the vanished chunk and one for the new content, add up to
    // the four files counted.
    EXPECT_EQ(rig.proc->stats().files_stats["A"], 1);
    EXPECT_EQ(rig.proc->stats().files_stats["U"], 1);
    EXPECT_EQ(rig.proc->stats().files_stats["M"], 2);
    EXPECT_EQ(rig.proc->stats().nfiles, 4);
}

TEST_F(FsProcessors, ThreeHardLinksAreReadOnceAndShareOneId) {
    TempDir d;
    write_file(d / "a", random_bytes(50000, 5));
    ::link((d / "a").c_str(), (d / "b").c_str());
    ::link((d / "a").c_str(), (d / "c").c_str());
    Rig rig;
    int reads = 0;
    rig.proc->after_content_read = [&](const std::string&, int) { ++reads; };
    std::vector<std::optional<char>> statuses;
    // The names are processed in order, so a becomes the first member of the group, and b and c
    // find its chunks ready.
    for (const char* n : {"a", "b", "c"})
        statuses.push_back(rig.proc->process_file(d / n, -1, "", lstat_of(d / n)));
    EXPECT_EQ(statuses, (std::vector<std::optional<char>>{std::nullopt, 'h', 'h'}));
    // The h of the later links is returned and not printed, so a single line appears.
    EXPECT_EQ(rig.lines, std::vector<std::string>{"A " + (d / "a")});
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(rig.items.size(), 3u);
    for (const auto& item : rig.items) {
        // The shared hlid is what ties the three items together, and the first item already has to
        // carry it because it is added before the others are seen.
        EXPECT_EQ(item.hlid, rig.items[0].hlid);
        EXPECT_EQ(item.chunks, rig.items[0].chunks);
        EXPECT_EQ(item.size, 50000);
    }
    EXPECT_TRUE(rig.items[0].hlid.has_value());
    EXPECT_EQ(rig.proc->stats().nfiles, 3);
}

TEST_F(FsProcessors, AFileThatAsksForExclusionIsNeitherStoredNorRead) {
    TempDir d;
    write_file(d / "f", "secret");
    // The length 4 stores "true" without a terminating zero; with one, the value would differ from
    // the text that asks for exclusion.
    if (::setxattr((d / "f").c_str(), "user.xdg.robots.backup", "true", 4, 0) != 0)
        GTEST_SKIP() << "no user xattrs here";
    Rig rig;
    int reads = 0;
    rig.proc->after_content_read = [&](const std::string&, int) { ++reads; };
    // The exclusion shows in the file's attributes, so these have to be collected before the
    // content. The zero counts below confirm that order.
    EXPECT_THROW(rig.proc->process_file(d / "f", -1, "", lstat_of(d / "f")), BackupItemExcluded);
    EXPECT_TRUE(rig.items.empty());
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(rig.cache.puts, 0);
}

TEST_F(FsProcessors, AFileReplacedAfterTheLookupIsARaceAndNothingIsStored) {
    TempDir d;
    write_file(d / "f", "one");
    struct stat st = lstat_of(d / "f");
    // The new file is written while f still exists, so the two inodes are in use together and
    // their numbers must differ.
    write_file(d / "g", "two");
    ::rename((d / "g").c_str(), (d / "f").c_str());  // a new inode under the old name
    Rig rig;
    int code = 0;
    // The stat result passed in still describes the old inode, as if the file had been replaced
    // between the walk's lookup and the open.
    std::string text = backup_error_text([&] { rig.proc->process_file(d / "f", -1, "", st); }, &code);
    EXPECT_EQ(code, 103) << text;
    EXPECT_TRUE(rig.items.empty());
    EXPECT_EQ(rig.cache.puts, 0);
}

TEST_F(FsProcessors, AFileChangedWhileReadIsRetriedThenStoredWithC) {
    TempDir d;
    write_file(d / "f", "before");
    // Make the file's times old, so only the change during reading counts.
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ::utimensat(AT_FDCWD, (d / "f").c_str(), old, 0);
    for (FilesChanged mode : {FilesChanged::Ctime, FilesChanged::Mtime}) {
        Rig rig({}, mode);
        // Appending in this hook puts the change after the reading and before the check that
        // follows it, so it happens on every attempt.
        rig.proc->after_content_read = [&](const std::string& path, int) {
            std::ofstream(path, std::ios::app) << "x";  // changes ctime and mtime
        };
        // With last_try at its default the change is an error that the caller can answer with
        // another attempt, and no item is added.
        std::string text = backup_error_text([&] { rig.proc->process_file(d / "f", -1, "", lstat_of(d / "f")); });
        EXPECT_NE(text.find("file changed while we read it!"), std::string::npos) << text;
        EXPECT_TRUE(rig.items.empty());

        // On the last try the content is kept as it was read and C is returned.
        EXPECT_EQ(rig.proc->process_file(d / "f", -1, "", lstat_of(d / "f"), flags_normal, /*last_try=*/true), 'C');
        ASSERT_EQ(rig.items.size(), 1u);
        EXPECT_TRUE(rig.cache.files.empty());  // never trusted next time
        EXPECT_EQ(rig.proc->stats().files_stats.count("C"), 0u);  // the caller counts it
    }
    // Not watched: stored at once.
    Rig rig({}, FilesChanged::Disabled);
    // The same kind of change goes unnoticed when detection is off, so the normal empty result
    // comes back.
    rig.proc->after_content_read = [&](const std::string& path, int) { std::ofstream(path, std::ios::app) << "y"; };
    EXPECT_EQ(rig.proc->process_file(d / "f", -1, "", lstat_of(d / "f")), std::nullopt);
    EXPECT_EQ(rig.items.size(), 1u);
}

TEST_F(FsProcessors, FifoIsStoredAsFifoOrReadAsAFileWithReadSpecial) {
    TempDir d;
    ASSERT_EQ(::mkfifo((d / "p").c_str(), 0640), 0);
    Rig rig;
    struct stat st = lstat_of(d / "p");
    // Storing it as a fifo does not need a writer on the other end; otherwise this call would
    // block. The item has no chunk list, as opposed to an empty one.
    EXPECT_EQ(rig.proc->process_fifo(d / "p", -1, "", st), 'f');
    ASSERT_EQ(rig.items.size(), 1u);
    EXPECT_TRUE(S_ISFIFO(*rig.items[0].mode));
    EXPECT_FALSE(rig.items[0].chunks.has_value());

    // With a writer on the other end, read like a regular file.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open((d / "p").c_str(), O_WRONLY);
        ssize_t w = ::write(fd, "fifo data", 9);
        (void)w;
        // _exit skips the destructors in the child, which would otherwise remove the temporary
        // directory the parent is still using.
        _exit(0);
    }
    EXPECT_EQ(rig.proc->process_file(d / "p", -1, "", st, flags_special), std::nullopt);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(rig.items.size(), 2u);
    // The type becomes regular so that the content can be restored as a file, while the permission
    // bits 0640 are kept.
    EXPECT_TRUE(S_ISREG(*rig.items[1].mode));
    EXPECT_EQ(*rig.items[1].mode & 07777, 0640);
    EXPECT_EQ(rig.content(rig.items[1]), "fifo data");
    EXPECT_EQ(rig.cache.lookups, 0);  // special files bypass the files cache
    EXPECT_TRUE(rig.cache.files.empty());
}

TEST_F(FsProcessors, DirectoriesSymlinksAndDevicesRelativeToTheirParent) {
    TempDir d;
    ::mkdir((d / "dir").c_str(), 0750);
    ::symlink("some/target", (d / "dir/ln").c_str());
    // Creating a device node usually takes privileges, so the device part runs only where this
    // succeeds.
    bool have_dev = ::mknod((d / "dir/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    Rig rig;
    FdGuard dirfd(::open((d / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    // The full path names the item, while the short name is resolved against the open parent
    // directory, so a renamed parent cannot redirect the access.
    EXPECT_EQ(rig.proc->process_symlink(d / "dir/ln", dirfd.get(), "ln", lstat_of(d / "dir/ln")), 's');
    EXPECT_EQ(rig.items.back().target, "some/target");
    EXPECT_TRUE(S_ISLNK(*rig.items.back().mode));

    // With -1 for the parent the name is a full path. Directories commonly have a link count above
    // one because of their entries, so that count must not make them hard links.
    EXPECT_EQ(rig.proc->process_dir(d / "dir", -1, d / "dir", lstat_of(d / "dir")), 'd');
    EXPECT_TRUE(S_ISDIR(*rig.items.back().mode));
    EXPECT_FALSE(rig.items.back().hlid.has_value());  // directories never count as hard links

    if (have_dev) {
        EXPECT_EQ(rig.proc->process_dev(d / "dir/null", dirfd.get(), "null", lstat_of(d / "dir/null"), 'c'), 'c');
        // The device number is stored packed, major 1 and minor 3 in one value as makedev combines
        // them.
        EXPECT_EQ(rig.items.back().rdev, int64_t(makedev(1, 3)));
        EXPECT_FALSE(rig.items.back().chunks.has_value());
    }
}

TEST_F(FsProcessors, StripPrefixDropsItsOwnLevelsAndShortensPathsBelow) {
    TempDir d;
    ::mkdir((d / "a").c_str(), 0755);
    ::mkdir((d / "a/b").c_str(), 0755);
    write_file(d / "a/b/f", "x");
    Rig rig;
    // The prefix ends in a slash, yet the directory a/b itself must match it as well.
    std::string prefix = d / "a/b/";
    // Both the directory named by the prefix and its parent give x and no item, because nothing of
    // their paths would remain.
    EXPECT_EQ(rig.proc->process_dir(d / "a/b", -1, d / "a/b", lstat_of(d / "a/b"), prefix), 'x');
    EXPECT_EQ(rig.proc->process_dir(d / "a", -1, d / "a", lstat_of(d / "a"), prefix), 'x');
    EXPECT_TRUE(rig.items.empty());
    // For a file below the prefix, the prefix is cut off and "f" remains as its path.
    rig.proc->process_file(d / "a/b/f", -1, "", lstat_of(d / "a/b/f"), flags_normal, false, prefix);
    ASSERT_EQ(rig.items.size(), 1u);
    EXPECT_EQ(*rig.items[0].path, "f");
}

TEST_F(FsProcessors, PipeIsOneRegularFileWithTheGivenOwnerAndMode) {
    Rig rig;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string data = random_bytes(70000, 6);
    // The data is written by a child process because 70000 bytes exceed the 64 KiB a Linux pipe
    // holds by default. A single thread that wrote first would block before it came to read.
    pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        size_t off = 0;
        while (off < data.size()) {
            // A write to a pipe may take less than was offered, so the loop goes on from the
            // offset reached.
            ssize_t w = ::write(fds[1], data.data() + off, data.size() - off);
            if (w <= 0) _exit(1);
            off += size_t(w);
        }
        _exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end just before; while it was open, the read would not see
    // the end of the data. The mode includes the set-user and set-group bits, which must survive.
    EXPECT_EQ(rig.proc->process_pipe("stdin", fds[0], 06640, std::string("root"), std::string("root")),
              std::nullopt);
    ::close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(rig.lines, std::vector<std::string>{"i stdin"});
    ASSERT_EQ(rig.items.size(), 1u);
    const Item& item = rig.items[0];
    EXPECT_EQ(*item.mode, int64_t(S_IFREG | 06640));
    EXPECT_EQ(item.uid, 0);
    EXPECT_EQ(item.group, "root");
    // A pipe has no times of its own, so one time in whole seconds serves as both mtime and ctime.
    EXPECT_EQ(*item.mtime % 1000000000, 0);
    EXPECT_EQ(item.mtime, item.ctime);
    EXPECT_EQ(item.size, int64_t(data.size()));
    EXPECT_EQ(rig.content(item), data);
    EXPECT_EQ(rig.proc->stats().nfiles, 1);

    // An unknown owner fails the whole command before anything is read.
    try {
        // Descriptor 0 is the test's own standard input. Passing it does no harm because the owner
        // is looked up before reading starts.
        rig.proc->process_pipe("stdin", 0, 0660, std::string("no-such-user-vesk"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.get_message(), "Error: no such user: no-such-user-vesk");
        EXPECT_EQ(e.exit_code(), 2);
    }
    // The group is checked even when no user is given.
    EXPECT_THROW(rig.proc->process_pipe("stdin", 0, 0660, std::nullopt, std::string("no-such-group-vesk")), Error);
}

TEST_F(FsProcessors, SparseFileStoresItsHolesAsKnownZeroChunks) {
    TempDir d;
    {
        // The inner block closes the descriptor before the file is examined. Writing four bytes at
        // 0 and four at 8 MiB leaves a hole between them on file systems that support holes.
        FdGuard fd(::open((d / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd.get(), "tail", 4, 8 * 1048576), 4);
    }
    Rig rig;
    // Replaces the rig's processor by one with sparse reading and fixed chunks of 1 MiB. It uses
    // the same cache and item list, so the rig's helpers keep working, but no status callback is
    // set.
    rig.proc = std::make_unique<FilesystemObjectProcessors>(
        MetadataCollector{}, rig.cache, *rig.key, [&](Item& item, Statistics&) { rig.items.push_back(item); },
        rig.chunks, chunkers::ChunkerParams::fixed(1048576),
        ProcessorOptions{.sparse = true, .files_changed = FilesChanged::Disabled});
    rig.proc->process_file(d / "sparse", -1, "", lstat_of(d / "sparse"));
    ASSERT_EQ(rig.items.size(), 1u);
    const auto& chunks = *rig.items[0].chunks;
    // The last four bytes start at 8388608, which gives a size of 8388612. In blocks of 1 MiB that
    // is eight full ones and a rest, hence at least nine chunks.
    EXPECT_EQ(rig.items[0].size, 8 * 1048576 + 4);
    // Zero blocks of one size share one id and are stored once: the head, the
    // tail and at most two sizes of zero blocks.
    EXPECT_GE(chunks.size(), 9u);
    EXPECT_LE(rig.cache.puts, 4);
    std::string back = rig.content(rig.items[0]);
    EXPECT_EQ(back.substr(0, 4), "head");
    EXPECT_EQ(back.substr(8 * 1048576), "tail");
    // The search starts after "head", so the first byte that is not zero must be the start of
    // "tail".
    EXPECT_EQ(back.find_first_not_of('\0', 4), size_t(8 * 1048576));
}

// Pipelined, a file's item is added once its chunks are stored, while later
// files are read: the archive must come out exactly as from a serial run, in
// the same order, also around a file that fails midway (its chunks already
// queued are dropped, nothing of it is added), hard links (whose group needs
// the first member's chunks) and contents that repeat while still in flight.
TEST_F(FsProcessors, PipelinedRunAddsExactlyTheItemsOfASerialRunInOrder) {
    TempDir d;
    std::vector<std::string> names;
    // Records the name together with writing the file, so processing follows the order of
    // creation.
    auto file = [&](const std::string& name, const std::string& content) {
        write_file(d / name, content);
        names.push_back(name);
    };
    std::string big = random_bytes(400000, 7);  // many chunks of 1-64 KiB
    for (int i = 0; i < 40; ++i) file("small" + std::to_string(i), random_bytes(100 + i * 37, 100 + i));
    file("big", big);
    file("big-again", big);  // the same chunks while the first are in flight
    file("empty", "");
    file("fails", random_bytes(300000, 8));
    file("linked", random_bytes(90000, 9));
    ::link((d / "linked").c_str(), (d / "linked2").c_str());
    // Added by hand because the link is not written through the helper. It comes right after its
    // first member, whose chunks may still be under way then.
    names.push_back("linked2");
    for (int i = 40; i < 60; ++i) {
        // A small file failing between small files: its one chunk shares a
        // job with the files' around it.
        if (i == 50) file("fails-small", random_bytes(3000, 10));
        file("small" + std::to_string(i), random_bytes(5000 + i, 100 + i));
    }
    // 211 bytes from seed 103 are exactly the content of small3, so this single chunk repeats one
    // from much earlier in the run.
    file("dup-of-small3", random_bytes(100 + 3 * 37, 103));

    // What one run leaves behind, copied out of the rig so that two runs can be compared after
    // their rigs are gone.
    struct Result {
        std::vector<std::string> paths, lines;
        std::vector<std::vector<ChunkListEntry>> chunks;
        std::vector<int64_t> sizes;
        std::vector<std::string> errors;
        uint64_t osize, usize;
        int64_t nfiles;
        int puts;
        int missing = 0;  // chunks referenced by an item that are not stored
    };
    auto run = [&](bool pipelined) {
        // The serial run gets neither a pool for its chunks nor pipelining, so both settings
        // change together.
        Rig rig({}, FilesChanged::Disabled, chunkers::ChunkerParams::buzhash(10, 16, 12, 63), pipelined);
        rig.proc->set_pipelined(pipelined);
        rig.proc->after_content_read = [&](const std::string& path, int) {
            // The failure comes after the content was read, when chunks of the file may be queued,
            // which is the case that needs cleaning up.
            if (path == d / "fails" || path == d / "fails-small") throw BackupError("simulated failure after reading");
        };
        Result r;
        for (const auto& n : names) {
            try {
                rig.proc->process_file(d / n, -1, "", lstat_of(d / n));
            } catch (const BackupError& e) {
                // The error must surface from the call for the failing file itself, not from a
                // later one, or the name recorded here would be wrong.
                r.errors.push_back(n);
            }
        }
        // Items still waiting for their chunks are added here. Without this call the end of the
        // list could be missing in the pipelined run.
        rig.proc->finish();
        for (const auto& item : rig.items) {
            r.paths.push_back(*item.path);
            r.chunks.push_back(item.chunks.value_or(std::vector<ChunkListEntry>{}));
            r.sizes.push_back(item.size.value_or(-1));
            // One large file is compared byte by byte, and for the others equal chunk lists are
            // enough. Paths in items lack the leading slash, so it is cut off here as well.
            if (*item.path == (d / "big").substr(1)) {
                EXPECT_EQ(rig.content(item), big);
            }
            for (const auto& c : *item.chunks)
                if (!rig.cache.repo.get(c.id)) ++r.missing;
        }
        r.lines = rig.lines;
        r.osize = rig.proc->stats().osize;
        r.usize = rig.proc->stats().usize;
        r.nfiles = rig.proc->stats().nfiles;
        r.puts = rig.cache.puts;
        return r;
    };
    Result serial = run(false), piped = run(true);
    EXPECT_EQ(serial.errors, (std::vector<std::string>{"fails", "fails-small"}));
    EXPECT_EQ(piped.errors, serial.errors);
    EXPECT_EQ(piped.paths, serial.paths);
    EXPECT_EQ(piped.chunks, serial.chunks);
    EXPECT_EQ(piped.sizes, serial.sizes);
    EXPECT_EQ(piped.lines, serial.lines);
    EXPECT_EQ(piped.nfiles, serial.nfiles);
    // The serial run stores every chunk of the failed files before they fail;
    // pipelined, those still in flight are not stored at all (fewer orphans),
    // and the rest is the same.
    EXPECT_LE(piped.puts, serial.puts);
    EXPECT_LE(piped.osize, serial.osize);
    // The two failed files hold 303000 bytes, so the pipelined total can fall short of the serial
    // one by no more than that.
    EXPECT_GE(piped.osize + 300000 + 3000, serial.osize);
    // The failed files hold random bytes found nowhere else, so whatever was not stored is missing
    // from both totals by the same amount.
    EXPECT_EQ(serial.osize - piped.osize, serial.usize - piped.usize);
    EXPECT_EQ(serial.missing, 0);
    EXPECT_EQ(piped.missing, 0);
    // 68 names less the two that fail leave 66 items.
    EXPECT_EQ(serial.paths.size(), names.size() - 2);
}

// ---------------------------------------------------------------- read-ahead

TEST_F(FsProcessors, AnEntryReadAheadIsPlainOnlyWhenItsStatusSaysAllThereIsToKeep) {
    TempDir d;
    write_file(d / "plain", "x");
    write_file(d / "attributed", "x");
    // Where user attributes are not supported, this file has nothing extra to keep, and the table
    // then expects it to be plain too.
    const bool xattrs = ::setxattr((d / "attributed").c_str(), "user.note", "v", 1, 0) == 0;
    fs::create_symlink("plain", d / "link");
    fs::create_directory(d / "dir");
    FdGuard dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    struct Case {
        const char* name;
        int err;
        bool plain;
    };
    const Case cases[] = {
        {"plain", 0, true}, {"attributed", 0, !xattrs}, {"link", 0, false}, {"dir", 0, false}, {"gone", ENOENT, false},
    };
    for (const auto& c : cases) {
        for (const bool check_plain : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (check_plain ? "" : ", statuses only"));
            EntryAhead e;
            // Set to true beforehand so that the call has to clear it; a flag left untouched would
            // otherwise pass for a correct false.
            e.plain = true;
            DirReadAhead::read_entry(dir.get(), d / c.name, c.name, e, check_plain);
            // A missing entry is reported through err and does not throw, so one vanished name
            // cannot break the reading of a whole directory.
            EXPECT_EQ(e.err, c.err);
            if (c.err) continue;
            struct stat st = lstat_of(d / c.name);
            // The status is the one fstatat gives.
            EXPECT_EQ(e.status.st.st_ino, st.st_ino);
            EXPECT_EQ(e.status.st.st_dev, st.st_dev);
            EXPECT_EQ(e.status.st.st_mode, st.st_mode);
            EXPECT_EQ(e.status.st.st_nlink, st.st_nlink);
            EXPECT_EQ(e.status.st.st_size, st.st_size);
            EXPECT_EQ(e.status.st.st_blocks, st.st_blocks);
            EXPECT_EQ(e.status.st.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
            EXPECT_EQ(e.status.st.st_ctim.tv_sec, st.st_ctim.tv_sec);
            // Where the file system reports the flags in the status, they are
            // those the flag call reads.
            if (e.status.bsdflags) {
                EXPECT_EQ(*e.status.bsdflags, platform::get_flags(d / c.name, st));
            }
            // When the status lacks the flags, a no-dump flag could go unnoticed, so even a file
            // without attributes must not be called plain.
            if (!e.status.bsdflags && c.plain) {
                EXPECT_FALSE(e.plain) << "no flags in the status here";
                continue;
            }
            // When only statuses were asked for, attributes were not looked at, and so plain has
            // to be false for every entry.
            EXPECT_EQ(e.plain, c.plain && check_plain);
        }
    }
}

TEST_F(FsProcessors, TheWalkReadsAheadItselfWhatBusyWorkersHaveNotStarted) {
    TempDir d;
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) {
        names.push_back("e" + std::to_string(i));
        write_file(d / names.back(), std::to_string(i));
    }
    FdGuard dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Every worker busy until the walk is through: nothing is read ahead by
    // them, and neither the walk nor the end of the read-ahead waits for them.
    // (The queue has room for every batch: a full one makes the poster wait
    // for a worker to take a job, as for any other work.)
    WorkerPool pool(1, 64);
    // Holds the only worker back until set_value is called. The shared future can be copied into
    // the job, which a plain future cannot.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.post([released] { released.wait(); });
    {
        // The inner block makes the read-ahead end while the worker is still blocked. If its
        // destructor waited for the posted jobs, the test would hang here.
        DirReadAhead ahead(pool, dir.get(), d.path(), names);
        for (size_t i = 0; i < names.size(); ++i) {
            const EntryAhead& e = ahead.get(i);
            ASSERT_EQ(e.err, 0) << names[i];
            EXPECT_EQ(e.status.st.st_ino, lstat_of(d / names[i]).st_ino) << names[i];
        }
    }
    release.set_value();
    // The jobs of the batches given up run after the directory is closed
    // and the read-ahead gone: they find their batch taken.
    dir.reset();
    // This job is posted last, so with a single worker taking jobs in order, its run shows that
    // the abandoned batches have been through.
    std::promise<void> drained;
    pool.post([&] { drained.set_value(); });
    drained.get_future().wait();
}

// An unchanged re-run that takes statuses read ahead of the walk must add
// exactly the items and print exactly the lines of one that opens every
// file, for plain files, files with attributes or the no-dump flag, hard
// links and files changed since; and a plain unchanged file is not opened.
TEST_F(FsProcessors, AReRunWithStatusesReadAheadTakesExactlyWhatOneWithoutTakes) {
    TempDir d;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("f" + std::to_string(i));
        write_file(d / names.back(), random_bytes(50 + 300 * i, 500 + i));
    }
    ::setxattr((d / "f3").c_str(), "user.note", "v", 1, 0);
    ::link((d / "f5").c_str(), (d / "f5-link").c_str());
    names.push_back("f5-link");
    // Not every file system lets the flag be set. If it fails, f7 stays an ordinary file and the
    // check for its exclusion is left out.
    bool nodump = true;
    try {
        platform::set_flags(d / "f7", platform::UF_NODUMP);
    } catch (const OSError&) {
        nodump = false;
    }
    fs::create_symlink("f1", d / "sym");
    names.push_back("sym");

    // Processes one name the way a walk would: the status read ahead is used when there is one
    // without an error, otherwise a fresh lstat. Exclusions and errors become text in out, so two
    // runs can be compared by what went wrong as well.
    auto take = [&](Rig& rig, const std::string& name, const EntryAhead* ahead, std::vector<std::string>& out) {
        struct stat st = ahead && !ahead->err ? ahead->status.st : lstat_of(d / name);
        try {
            if (S_ISLNK(st.st_mode))
                rig.proc->process_symlink(d / name, -1, name, st);
            else
                rig.proc->process_file(d / name, -1, name, st, flags_normal, false, std::nullopt, ahead);
        } catch (const BackupItemExcluded&) {
            out.push_back("excluded " + name);
        } catch (const BackupError& e) {
            out.push_back("error " + name + ": " + e.get_message());
        }
    };
    // The packed items are compared as bytes, so a difference in any recorded field shows up and
    // not just one in path or chunks.
    struct Result {
        std::vector<std::string> lines, outcomes, packed;
        int reads = 0;
    };
    // Two rigs back the directory up; then, after `between`, again: one
    // opening every file, one taking what was read ahead.
    auto rerun_both = [&](const std::function<void()>& between) {
        // Both rigs go through the same first backup, so their files caches start the second one
        // with the same knowledge.
        Rig rigs[2];
        for (auto& rig : rigs) {
            std::vector<std::string> ignored;
            for (const auto& n : names) take(rig, n, nullptr, ignored);
            // Finishing before clearing matters: items still waiting would otherwise arrive later
            // and be counted in the second run.
            rig.proc->finish();
            rig.items.clear();
            rig.lines.clear();
        }
        // Runs once, after both first backups and before either second one, so both rigs meet the
        // same changes.
        between();
        std::vector<Result> results(2);
        for (int with_ahead = 0; with_ahead < 2; ++with_ahead) {
            Rig& rig = rigs[with_ahead];
            Result& r = results[with_ahead];
            // Set only for the second backup, so the first one's reads are not counted.
            rig.proc->after_content_read = [&](const std::string&, int) { ++r.reads; };
            FdGuard dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            std::optional<DirReadAhead> ahead;
            // Created after the changes, so it sees the new state. It is declared after dir and
            // therefore destroyed before the directory is closed.
            if (with_ahead) ahead.emplace(rig.pool, dir.get(), d.path(), names);
            for (size_t i = 0; i < names.size(); ++i)
                take(rig, names[i], ahead ? &ahead->get(i) : nullptr, r.outcomes);
            rig.proc->finish();
            for (const auto& item : rig.items) r.packed.push_back(item.packb());
            r.lines = rig.lines;
        }
        return results;
    };
    // f10 grows from 3050 to 3051 bytes. For f11 the content stays the same, but the new attribute
    // moves its ctime and has to appear in the item.
    auto change_some = [&] {
        // New content (same inode) and a file that gets an attribute.
        write_file(d / "f10", random_bytes(50 + 300 * 10 + 1, 1));
        ::setxattr((d / "f11").c_str(), "user.late", "w", 1, 0);
    };
    for (const auto& [what, between] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"nothing changed", [] {}}, {"some changed", change_some}}) {
        SCOPED_TRACE(what);
        std::vector<Result> r = rerun_both(between);
        const Result &plain = r[0], &ahead = r[1];
        EXPECT_EQ(ahead.lines, plain.lines);
        EXPECT_EQ(ahead.outcomes, plain.outcomes);
        EXPECT_EQ(ahead.packed, plain.packed);
        EXPECT_EQ(ahead.reads, plain.reads);
        // Makes sure that the files cache was really used; two runs that both read everything
        // again would agree as well.
        EXPECT_GE(std::count(plain.lines.begin(), plain.lines.end(), "U " + (d / "f0")), 1);
        if (nodump) {
            EXPECT_EQ(std::count(plain.outcomes.begin(), plain.outcomes.end(), "excluded f7"), 1);
        }
    }

    // Replaced after it was read ahead: a run that opens the file finds
    // another inode (a race); one that takes the status read ahead takes
    // the file as that status describes it, unchanged, without opening it.
    auto replace = [&] {
        write_file(d / "new", "other content");
        ::rename((d / "new").c_str(), (d / "f20").c_str());
    };
    Rig rig;
    std::vector<std::string> outcomes;
    // This first backup puts f20 into the files cache, without which the later U would not be
    // possible.
    take(rig, "f20", nullptr, outcomes);
    rig.proc->finish();
    FdGuard dir(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EntryAhead e;
    DirReadAhead::read_entry(dir.get(), d / "f20", "f20", e);
    // An entry that is not plain is not taken from its status alone, so the rest would test
    // nothing.
    if (!e.plain) GTEST_SKIP() << "no flags in the status here";
    const struct stat before = e.status.st;
    replace();
    // Given the same old status but no entry read ahead, the file is opened and the different
    // inode is noticed.
    std::string text = backup_error_text([&] { rig.proc->process_file(d / "f20", -1, "f20", before); });
    EXPECT_NE(text.find("inode changed"), std::string::npos) << text;
    take(rig, "f20", &e, outcomes);
    rig.proc->finish();
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(rig.lines.back(), "U " + (d / "f20"));
    // The old inode number in the item proves that the replaced file was not looked at again.
    EXPECT_EQ(rig.items.back().inode, int64_t(before.st_ino));
    EXPECT_EQ(rig.items.back().chunks, rig.items.front().chunks);
}

// ---------------------------------------------------------------- tar members

namespace {

// A member with fixed owner, mode and time. User and group names stay unset and the size is filled
// in by TarRig::write, so tests state only what they care about.
tar::TarMember tar_member(std::string name, char type = tar::REGTYPE) {
    tar::TarMember m;
    m.name = std::move(name);
    m.type = type;
    m.mode = 0640;
    m.uid = 1000;
    m.gid = 100;
    m.mtime = 1700000000;
    return m;
}

// A tar stream of members with contents, and a reader over it.
struct TarRig : Rig {
    // The writer appends to stream and the reader takes from it at pos, so the archive exists in
    // memory alone. Cache, chunks processor, items and lines come from Rig.
    std::string stream;
    size_t pos = 0;
    std::unique_ptr<tar::TarReader> reader;
    std::unique_ptr<TarfileObjectProcessors> tfo;

    TarRig() {
        tfo = std::make_unique<TarfileObjectProcessors>(
            *key, [this](Item& item, Statistics&) { items.push_back(item); }, chunks,
            chunkers::ChunkerParams::buzhash(10, 16, 12, 63), ProcessorOptions{},
            [this](std::optional<char> st, std::string_view path) {
                lines.push_back(std::string(1, st.value_or('?')) + " " + std::string(path));
            });
    }
    // Writes the whole archive and then sets up the reader. The stream is not cleared beforehand,
    // so a rig is meant for one call.
    void write(const std::vector<std::pair<tar::TarMember, std::string>>& members) {
        tar::TarWriter w([this](std::string_view d) { stream.append(d); }, tar::TarFormat::Pax);
        // The pair is copied so that the size can be set on the member. It has to be known before
        // begin_member, because a tar header precedes its data.
        for (auto [m, content] : members) {
            m.size = static_cast<int64_t>(content.size());
            w.begin_member(m);
            w.write_data(content);
            w.end_member();
        }
        w.close();
        reader = std::make_unique<tar::TarReader>([this](char* buf, size_t n) {
            // At the end of the stream this becomes zero, which tells the reader that there is no
            // more data.
            size_t take = std::min(n, stream.size() - pos);
            std::memcpy(buf, stream.data() + pos, take);
            pos += take;
            return take;
        });
    }
    // Every member through the processor of its kind.
    void import_all() {
        // The content of a regular file comes from the same reader, so it must be processed before
        // the next member is asked for. Kinds not listed below are passed over.
        while (auto m = reader->next()) {
            if (m->type == tar::REGTYPE)
                tfo->process_file(*m, 'A', S_IFREG, *reader);
            else if (m->type == tar::LNKTYPE)
                tfo->process_hardlink(*m, 'h', S_IFREG);
            else if (m->type == tar::SYMTYPE)
                tfo->process_symlink(*m, 's', S_IFLNK);
            else if (m->type == tar::DIRTYPE)
                tfo->process_dir(*m, 'd', S_IFDIR);
            else if (m->type == tar::CHRTYPE)
                tfo->process_dev(*m, 'c', S_IFCHR);
        }
    }
};

// The counterpart of backup_error_text for Error, which the tar tests expect. Without an error it
// returns "(no error)", so a search for an expected message then fails.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.get_message();
    }
    return "(no error)";
}

}  // namespace

TEST_F(FsProcessors, TarMembersBecomeItems) {
    TarRig rig;
    tar::TarMember timed = tar_member("/etc/passwd");
    timed.uname = "root";
    // These records replace or extend the header: the time with its half second wins over the
    // plain mtime, and 5e-05 seconds are 50000 ns.
    timed.pax = {{"mtime", "1700000000.5"}, {"atime", "5e-05"}, {"SCHILY.xattr.user.a", "b"},
                 {"SCHILY.acl.access", "user::rw-\n"}};
    tar::TarMember link = tar_member("etc/hard", tar::LNKTYPE);
    // The target is written with a leading slash although the stored path has none, so both must
    // be brought into the same form before they are matched.
    link.linkname = "/etc/passwd";
    tar::TarMember dangling = tar_member("nowhere", tar::LNKTYPE);
    dangling.linkname = "not/there";
    tar::TarMember sym = tar_member("s", tar::SYMTYPE);
    sym.linkname = "../x";
    tar::TarMember dev = tar_member("null", tar::CHRTYPE);
    dev.devmajor = 1;
    dev.devminor = 3;
    const std::string content = random_bytes(300000, 7);
    rig.write({{timed, content}, {link, ""}, {dangling, ""}, {sym, ""}, {dev, ""}, {tar_member("d//.", tar::DIRTYPE), ""}});
    rig.import_all();
    ASSERT_EQ(rig.items.size(), 6u);

    const Item& f = rig.items[0];
    EXPECT_EQ(*f.path, "etc/passwd");
    // The type bits come from the processor's argument and the permission bits from the header:
    // 0100000 for a regular file and 0640.
    EXPECT_EQ(*f.mode, 0100640);
    EXPECT_EQ(*f.mtime, 1700000000500000000LL);
    EXPECT_EQ(*f.atime, 50000);
    EXPECT_EQ(*f.user, "root");
    EXPECT_FALSE(f.group);  // empty names give no field
    EXPECT_EQ(f.xattrs->at("user.a").as_bytes(), "b");
    EXPECT_EQ(*f.acl_access, "user::rw-\n");
    EXPECT_EQ(rig.content(f), content);
    EXPECT_EQ(rig.lines.front(), "A etc/passwd");

    const Item& h = rig.items[1];
    // The link gets the chunk list of the earlier member instead of content of its own, and no
    // hlid, so in the archive it is a file that shares chunks.
    EXPECT_EQ(h.chunks, f.chunks);  // the content is stored once
    EXPECT_EQ(*h.size, 300000);
    EXPECT_FALSE(h.hlid);
    EXPECT_EQ(*rig.items[2].size, 0);  // nothing earlier had that name
    EXPECT_EQ(*rig.items[3].target, "../x");
    EXPECT_EQ(*rig.items[3].mode, 0120640);
    EXPECT_EQ(*rig.items[4].rdev, static_cast<int64_t>(makedev(1, 3)));
    // Doubled slashes and a trailing dot are removed from "d//.".
    EXPECT_EQ(*rig.items[5].path, "d");
    // Three of the six members count as files.
    EXPECT_EQ(rig.tfo->stats().nfiles, 3);
}

TEST_F(FsProcessors, VeskTarMemberIsItsItemRecordWithTheStreamsContent) {
    Item meta;
    meta.path = "/abs/path";
    // The recorded type is a block device, but the member is a regular file, so 0100600 is
    // expected: type from the member, permissions from the record.
    meta.mode = 0060600;  // the member kind wins over the recorded type
    meta.mtime = 1700000000123456789LL;
    meta.ctime = 1700000001000000001LL;
    meta.user = "someone";
    meta.uid = 1234;
    meta.hlid = std::string(32, 'h');
    meta.bsdflags = 0;
    // The record claims a chunk of five bytes that was never stored here. Chunks and size must
    // come from the streamed content instead, which is eight bytes long.
    meta.chunks = std::vector<ChunkListEntry>{{ChunkId{}, 5}};
    meta.size = 5;
    // The header's name differs on purpose, to show that the path is taken from the record.
    tar::TarMember m = tar_member("ignored");
    m.pax = {{"VESK.item.version", "1"}, {"VESK.item.meta", base64_encode(meta.packb())}};
    TarRig rig;
    rig.write({{m, "streamed"}});
    rig.import_all();
    ASSERT_EQ(rig.items.size(), 1u);
    const Item& item = rig.items[0];
    EXPECT_EQ(*item.path, "abs/path");
    EXPECT_EQ(*item.mode, 0100600);
    EXPECT_EQ(*item.mtime, *meta.mtime);
    EXPECT_EQ(*item.ctime, *meta.ctime);
    EXPECT_EQ(*item.hlid, *meta.hlid);
    EXPECT_EQ(*item.uid, 1234);
    EXPECT_EQ(*item.size, 8);
    EXPECT_EQ(rig.content(item), "streamed");
}

TEST(TarMemberToItem, RefusedMembers) {
    // Builds a member that carries an item record, with version and content free to be wrong one
    // at a time.
    auto vesk = [](std::string version, std::string meta) {
        tar::TarMember m = tar_member("v");
        m.pax = {{"VESK.item.version", std::move(version)}, {"VESK.item.meta", std::move(meta)}};
        return m;
    };
    Item dotdot;
    // A path that climbs out of its directory is refused whether it stands in the tar header or
    // inside an item record, so the table has a case for each.
    dotdot.path = "a/../../b";
    tar::TarMember badtime = tar_member("t");
    // Too large even for a double, so it is refused, while 1e30 further down is a finite number
    // and gets clamped.
    badtime.pax = {{"ctime", "1e400"}};
    tar::TarMember unparsable = tar_member("t");
    unparsable.pax = {{"mtime", "12abc"}};
    const std::vector<std::pair<tar::TarMember, std::string>> cases = {
        {tar_member("a/../../b"), "unexpected '..' element in path 'a/../../b'"},
        {vesk("2", ""), "VESK.item.version"},
        {vesk("1", "not base64!"), "Base64"},
        {vesk("1", base64_encode("\x91\x90")), "VESK.item.meta"},
        {vesk("1", base64_encode(dotdot.packb())), "unexpected '..' element"},
        {badtime, "not a time"},
        {unparsable, "not a time"},
    };
    for (const auto& [m, message] : cases) {
        std::string text = error_text([&] { tar_member_to_item(m, S_IFREG); });
        EXPECT_NE(text.find(message), std::string::npos) << text;
    }
    // Times beyond the storable range are clamped, not refused.
    tar::TarMember far = tar_member("far");
    // 1e30 seconds exceed the range and become MAX_NS; a time before 1970 becomes 0.
    far.pax = {{"mtime", "1e30"}, {"atime", "-5.5"}};
    Item item = tar_member_to_item(far, S_IFREG);
    EXPECT_EQ(*item.mtime, MAX_NS);
    EXPECT_EQ(*item.atime, 0);
}

// Pax times are decimal seconds with a sign and a fraction allowed: texts far
// beyond any 64-bit integer are clamped like any other time, never wrapped
// round, and what is no number is refused.
TEST(TarMemberToItem, PaxTimesAtTheEdgesOfTheRange) {
    const std::string refused = "not a time";
    // Texts around 2^63 and 2^64 are the interesting ones: in 64-bit arithmetic 2^64 would wrap to
    // 0 and look like a valid early time. Leading zeros are allowed, and 0001700000000.5 gives
    // 1700000000500000000.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"9223372036854775807", std::to_string(MAX_NS)},   // 2^63 - 1
        {"9223372036854775808", std::to_string(MAX_NS)},   // 2^63
        {"9999999999999999999", std::to_string(MAX_NS)},   // 10^19 - 1
        {"18446744073709551616", std::to_string(MAX_NS)},  // 2^64
        {std::string(40, '9') + ".5", std::to_string(MAX_NS)},
        {"0001700000000.5", "1700000000500000000"},
        {"1700000000", "1700000000000000000"},
        {"5e-05", "50000"},
        {"-1", "0"},
        {"-9223372036854775809.75", "0"},
        {"", refused},
        {"-", refused},
        {"12abc", refused},
        {"1,5", refused},
        {"0x10", refused},
        {" 5", refused},
        {"inf", refused},
        {"nan", refused},
    };
    // The three times must follow the same rules, so each text is tried under each key.
    for (const char* key : {"mtime", "atime", "ctime"}) {
        for (const auto& [text, expected] : cases) {
            SCOPED_TRACE(std::string(key) + "=" + text);
            tar::TarMember m = tar_member("t");
            m.pax = {{key, text}};
            // Stays empty when the conversion throws, so a value refused by mistake cannot equal
            // an expected number.
            std::string got;
            const std::string error = error_text([&] {
                Item item = tar_member_to_item(m, S_IFREG);
                // Selects the field that belongs to the key. The string_view makes the comparison
                // go by characters and not by pointer.
                const std::optional<int64_t>& t =
                    key == std::string_view("mtime") ? item.mtime : key == std::string_view("atime") ? item.atime : item.ctime;
                got = t ? std::to_string(*t) : "(none)";
            });
            if (expected == refused)
                EXPECT_NE(error.find(refused), std::string::npos) << error;
            else
                EXPECT_EQ(got, expected) << error;
        }
    }
}
