/*
 * Checks that a files cache gives back, in a later run, the chunk lists of files whose status has
 * not changed, and that it drops every entry it should not rely on. The usual path is to memorize
 * files in one cache, save it, open a second cache over the same World and look the files up
 * again. World carries what outlasts a single cache: the scratch directory, the chunk index, the
 * key and the integrity records. A file meant to survive a save needs a newer one memorized beside
 * it, because the newest time seen is not kept. Mode checks, file naming, rebuilding from an
 * archive and the in-memory map are tested as well.
 */
#include "vesk/files_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace fs = std::filesystem;
using namespace vesk;
using vesk::testsupport::ScopedEnv;
using vesk::testsupport::TempDir;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;

namespace {

constexpr int64_t S = 1000000000LL;  // one second in ns
// Base time for file stamps. World::open defaults to a start one hour later, so files stamped
// within seconds of T0 lie well before the window in which changes count as too recent.
constexpr int64_t T0 = 1700000000LL * S;

// Every log record, with the debug topic of the files cache on.
struct Logs : vesk::testsupport::LogCapture {
    Logs() { get_logger("vesk.debug.files_cache").set_level(loglevel::DEBUG); }
};

ChunkId chunk_id(int n) {
    ChunkId id{};
    // Every id is reproducible, and ids for n from 0 to 255 differ already in byte 0: n * 31
    // modulo 256 never repeats there, since 31 is odd. For n = 3 the bytes begin 93, 100, 107.
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(n * 31 + i * 7 + (n >> 8));
    return id;
}


std::string path_hash(const std::string& path) {
    // Any 32 bytes do as a key here; the real ones are id hashes.
    std::string h(32, '\0');
    // Paths up to 31 bytes are copied unchanged, as each slot starts at 0 and 0 * 33 + c is c.
    // Longer paths wrap round and mix into the earlier slots.
    for (size_t i = 0; i < path.size(); ++i) h[i % 32] = static_cast<char>(h[i % 32] * 33 + path[i]);
    // Overwrites whatever the loop left in the last slot with the length, which keeps short paths
    // of different lengths apart.
    h[31] = static_cast<char>(path.size());
    return h;
}

struct stat file_stat(int64_t ino, int64_t size, int64_t ctime_ns, int64_t mtime_ns) {
    struct stat st{};
    st.st_mode = S_IFREG | 0644;
    st.st_ino = static_cast<ino_t>(ino);
    st.st_size = size;
    // Splits nanoseconds into the two timespec fields: T0 + 5 becomes tv_sec 1700000000 and
    // tv_nsec 5. Times must not be negative, or the remainder would be a negative tv_nsec.
    st.st_ctim.tv_sec = ctime_ns / S;
    st.st_ctim.tv_nsec = ctime_ns % S;
    st.st_mtim.tv_sec = mtime_ns / S;
    st.st_mtim.tv_nsec = mtime_ns % S;
    return st;
}

// A repository's worth of state: chunk index, cache directory, the config's
// integrity records, and one files cache at a time.
class World {
public:
    World() {
        // The files cache logs what it discards: logging as at start-up.
        setup_provisional_logging();
        // Ids 0 to 63 are known to the index, with size 0 until a cache records the real one. A
        // test that needs an unknown chunk takes a higher number or removes one of these.
        for (int i = 0; i < 64; ++i) index.set(id_bytes(chunk_id(i)), ChunkIndexEntry{0, 0});
        // Forgets that the setup itself added entries, so that is_new later reports only what a
        // cache did.
        index.clear_new();
    }

    // Each call builds a fresh cache with nothing in memory, so opening again after save() stands
    // for the next run. Without a source there is no archive to rebuild from. The context points
    // back into this World, which must therefore outlive the caches it hands out.
    std::unique_ptr<FilesCache> open(std::string mode = "cis", std::optional<int64_t> start = T0 + 3600 * S,
                                     std::optional<std::string> archive = std::string("series"),
                                     FilesCacheArchiveSource* source = nullptr) {
        FilesCache::Context ctx;
        ctx.chunks = [this]() -> ChunkIndex& { return index; };
        ctx.key = &key;
        ctx.cache_dir = dir.path();
        // Looked up when the cache asks, so a test can replace or erase a record after saving. No
        // record at all and an unreadable record are different cases, hence the optional.
        ctx.integrity_record = [this](const std::string& name) -> std::optional<std::string> {
            auto it = records.find(name);
            if (it == records.end()) return std::nullopt;
            return it->second;
        };
        ctx.archives = source;
        return std::make_unique<FilesCache>(std::move(ctx), mode, archive, start);
    }
    // Writes like the cache's close does.
    void save(FilesCache& fc) { records[fc.name()] = fc.write(); }

    TempDir dir;
    ChunkIndex index;
    KeyBase key{key_kinds::PlaintextKey};
    // Integrity records by cache file name, as the last save() or a test left them.
    std::map<std::string, std::string> records;
};

std::vector<ChunkListEntry> chunks_of(std::initializer_list<int> ns) {
    std::vector<ChunkListEntry> out;
    // The size depends only on n, so a chunk has the same size in every list, as the index
    // demands. The list for 2 and 3 adds up to 1002 + 1003 = 2005 bytes.
    for (int n : ns) out.emplace_back(chunk_id(n), 1000 + n);
    return out;
}

}  // namespace

TEST(FilesCacheMode, UsableModes) {
    for (std::string mode : {"cis", "ims", "cs", "ms", "cr", "mr", "d", "c", "m", "ci", "cir"})
        EXPECT_FALSE(files_cache_mode_problem(mode)) << mode;
    struct Case {
        const char* mode;
        const char* problem;
    };
    const Case refused[] = {
        {"s", "it must compare ctime or mtime (or be disabled)"},
        {"i", "it must compare ctime or mtime (or be disabled)"},
        {"r", "it must compare ctime or mtime (or be disabled)"},
        {"", "it must compare ctime or mtime (or be disabled)"},
        {"cm", "ctime and mtime cannot be used together"},
        {"cmis", "ctime and mtime cannot be used together"},
        {"cx", "unknown mode letter 'x'"},
    };
    for (const auto& c : refused) {
        auto problem = files_cache_mode_problem(c.mode);
        ASSERT_TRUE(problem) << c.mode;
        EXPECT_EQ(*problem, std::string("files cache mode \"") + c.mode + "\": " + c.problem);
        World w;
        // The constructor refuses the same modes, so a bad mode fails before any file is looked up
        // or loaded.
        EXPECT_THROW(w.open(c.mode), std::invalid_argument) << c.mode;
    }
}

TEST(FilesCacheName, DigestOfTheArchiveNameOrTheSuffix) {
    // Clears the variable first, so that a value set in the environment of the test run can't
    // change the expected names.
    ScopedEnv suffix("VESK_FILES_CACHE_SUFFIX", std::nullopt);
    EXPECT_EQ(files_cache_name(""), "files.ef46db3751d8e999");
    EXPECT_EQ(files_cache_name("abc"), "files.44bc2cf5ad770999");
    EXPECT_EQ(files_cache_name("abc", "other"), "other.44bc2cf5ad770999");
    {
        ScopedEnv empty("VESK_FILES_CACHE_SUFFIX", "");
        EXPECT_EQ(files_cache_name("abc"), "files.44bc2cf5ad770999");
    }
    {
        // With a suffix set, the archive name no longer matters: "abc" and "def" share one cache
        // file.
        ScopedEnv shared("VESK_FILES_CACHE_SUFFIX", "all-series_1.x");
        EXPECT_EQ(files_cache_name("abc"), "files.all-series_1.x");
        EXPECT_EQ(files_cache_name("def"), "files.all-series_1.x");
    }
    // The suffix becomes part of a file name, so separators, blanks, line breaks and "=" are
    // refused. Dots are allowed inside a suffix, as in the one above, but ".." alone is not.
    for (std::string bad : {"../escape", "a/b", "x=y", "new\nline", "..", "sp ace"}) {
        ScopedEnv s("VESK_FILES_CACHE_SUFFIX", bad);
        EXPECT_THROW(files_cache_name("abc"), Error) << bad;
    }
}

TEST(FilesCacheName, DiscoverListsOnlyFilesCacheFiles) {
    TempDir d;
    // Created out of order, so the expected list also shows that the result is sorted. "filesx"
    // lacks the dot after the prefix and "other.a" has a different prefix.
    for (std::string n : {"files.b", "files.a", "config", "README", "filesx", "other.a"}) write_file(d / n, "");
    EXPECT_EQ(discover_files_cache_names(d.path()), (std::vector<std::string>{"files.a", "files.b"}));
    // A missing directory gives an empty list, not an error.
    EXPECT_EQ(discover_files_cache_names(d / "missing"), std::vector<std::string>{});
}

TEST(FilesCache, WriteReadRoundTrip) {
    Logs logs;
    World w;
    auto fc = w.open();
    // Files of one, none and several chunks.
    std::map<std::string, std::pair<struct stat, std::vector<ChunkListEntry>>> files = {
        {"a", {file_stat(11, 1001, T0, T0), chunks_of({1})}},
        {"empty", {file_stat(12, 0, T0 + 5, T0 + 4), {}}},
        {"big", {file_stat(13, 6015, T0 + 7, T0 + 1), chunks_of({2, 3, 4, 5, 6})}},
        {"newest", {file_stat(14, 1007, T0 + 100 * S, T0 + 100 * S), chunks_of({7})}},
    };
    for (auto& [p, f] : files) fc->memorize_file(p, path_hash(p), f.first, f.second);
    w.save(*fc);
    ASSERT_TRUE(fs::exists(w.dir / fc->name()));

    auto again = w.open();
    for (auto& [p, f] : files) {
        FileCacheLookup r = again->file_known_and_unchanged(p, path_hash(p), f.first);
        if (p == "newest") {
            // The newest file seen may have changed unnoticed right after it
            // was read: it is never kept.
            EXPECT_FALSE(r.known);
            continue;
        }
        EXPECT_TRUE(r.known) << p;
        ASSERT_TRUE(r.chunks) << p;
        EXPECT_EQ(*r.chunks, f.second) << p;
    }
    // Four files were memorized and the one at T0 + 100 s was not kept, which leaves three. The
    // start time, an hour after T0, would not have excluded it; being the newest did.
    EXPECT_TRUE(logs.contains("FILES-CACHE-LOAD: finished, 3 entries loaded."));
    EXPECT_TRUE(logs.contains("Verified integrity of " + (w.dir / again->name())));
}

TEST(FilesCache, ModesDecideWhatCounts) {
    World w;
    auto fc = w.open("cis");
    struct stat st = file_stat(5, 1001, T0, T0);
    fc->memorize_file("f", path_hash("f"), st, chunks_of({1}));
    // Carries the newest time, so that "f" at T0 survives the save.
    fc->memorize_file("newer", path_hash("newer"), file_stat(6, 1, T0 + S, T0 + S), chunks_of({2}));
    w.save(*fc);

    struct Case {
        const char* mode;
        struct stat now;
        bool unchanged;
    };
    const Case cases[] = {
        {"cis", st, true},
        {"cis", file_stat(5, 1001, T0 + 1, T0), false},   // touched: ctime moved
        {"ms", file_stat(5, 1001, T0 + 1, T0), true},     // only the ctime moved
        {"ms", file_stat(5, 1001, T0, T0 + 1), false},    // modified
        {"cis", file_stat(99, 1001, T0, T0), false},      // replaced by a copy: another inode
        {"cs", file_stat(99, 1001, T0, T0), true},
        {"cis", file_stat(5, 1002, T0, T0), false},       // size
        {"c", file_stat(5, 1002, T0, T0), true},
    };
    for (const auto& c : cases) {
        // These caches are never saved, so every case compares against the same stored entry,
        // whatever an earlier lookup changed in memory.
        auto f = w.open(c.mode);
        FileCacheLookup r = f->file_known_and_unchanged("f", path_hash("f"), c.now);
        // The entry is found by path hash in every case. Only the chunk list depends on the mode:
        // it is returned when all compared fields match, and absent otherwise.
        EXPECT_TRUE(r.known) << c.mode;
        EXPECT_EQ(r.chunks.has_value(), c.unchanged) << c.mode;
    }
    // Rechunking reads every file, but still records what it read.
    auto rechunk = w.open("cr");
    // Even an identical status counts as unknown in this mode, which makes the caller read the
    // file again.
    EXPECT_FALSE(rechunk->file_known_and_unchanged("f", path_hash("f"), st).known);
    rechunk->memorize_file("g", path_hash("g"), file_stat(7, 1003, T0, T0), chunks_of({3}));
    EXPECT_TRUE(rechunk->loaded());
    // Disabled: never loaded or consulted.
    auto disabled = w.open("d");
    EXPECT_FALSE(disabled->file_known_and_unchanged("f", path_hash("f"), st).known);
    disabled->memorize_file("g", path_hash("g"), st, chunks_of({3}));
    EXPECT_FALSE(disabled->loaded());
    // Only regular files use it.
    struct stat dir = st;
    // Inode, size and times stay those of the saved "f", so the file type alone makes this lookup
    // fail.
    dir.st_mode = S_IFDIR | 0755;
    EXPECT_FALSE(w.open()->file_known_and_unchanged("f", path_hash("f"), dir).known);
}

TEST(FilesCache, UnchangedEntryTakesCurrentStatus) {
    World w;
    auto fc = w.open("ms");
    fc->memorize_file("f", path_hash("f"), file_stat(5, 1001, T0, T0), chunks_of({1}));
    fc->memorize_file("newer", path_hash("newer"), file_stat(6, 1, T0 + S, T0 + S), chunks_of({2}));
    w.save(*fc);
    auto next = w.open("ms");
    // The mode ignores inode and ctime, so the entry matches although both differ. The match must
    // also store the new values, or a later run that does compare them would see a change that had
    // already been accepted.
    ASSERT_TRUE(next->file_known_and_unchanged("f", path_hash("f"), file_stat(77, 1001, T0 + 9, T0)).chunks);
    auto e = next->entry(path_hash("f"));
    ASSERT_TRUE(e);
    // An entry nobody looked up would have age 1 in the run after its save; the match sets it back
    // to 0.
    EXPECT_EQ(e->age, 0u);
    EXPECT_EQ(e->inode, 77u);
    EXPECT_EQ(e->ctime, T0 + 9);
    EXPECT_EQ(e->chunks, chunks_of({1}));
}

TEST(FilesCache, RecentlyChangedFilesAreNotKept) {
    World w;
    const int64_t start = T0 + 1000 * S;
    auto fc = w.open("cis", start);
    struct F {
        const char* path;
        int64_t ctime, mtime;
        bool kept;
    };
    // Both times must lie before start - 3 s, which is T0 + 997 s here. One nanosecond earlier is
    // kept, exactly that moment is not, and a recent mtime is enough to drop a file whose ctime is
    // old. The newest-time rule alone would have dropped only "during-backup".
    const F files[] = {
        {"old", T0, T0, true},
        {"just-before-window", start - 3 * S - 1, T0, true},
        {"window-start", start - 3 * S, T0, false},
        {"mtime-in-window", T0, start - S, false},
        {"during-backup", start + S, start + S, false},
    };
    for (const auto& f : files)
        fc->memorize_file(f.path, path_hash(f.path), file_stat(1, 1001, f.ctime, f.mtime), chunks_of({1}));
    w.save(*fc);
    auto next = w.open("cis", start + 3600 * S);
    // Each lookup repeats the memorized status exactly, so an unknown file can only mean that its
    // entry was not kept.
    for (const auto& f : files)
        EXPECT_EQ(next->file_known_and_unchanged(f.path, path_hash(f.path), file_stat(1, 1001, f.ctime, f.mtime))
                      .known,
                  f.kept)
            << f.path;

    // Without a start time the newest time seen is the only limit: the file
    // that carries it goes, older ones stay.
    World w2;
    auto nostart = w2.open("cis", std::nullopt);
    nostart->memorize_file("a", path_hash("a"), file_stat(1, 1001, T0, T0), chunks_of({1}));
    // Newer than "a" by a single nanosecond of ctime, which is enough to make "b" the file that
    // goes.
    nostart->memorize_file("b", path_hash("b"), file_stat(2, 1001, T0 + 1, T0), chunks_of({1}));
    w2.save(*nostart);
    auto n2 = w2.open("cis", std::nullopt);
    EXPECT_TRUE(n2->file_known_and_unchanged("a", path_hash("a"), file_stat(1, 1001, T0, T0)).known);
    EXPECT_FALSE(n2->file_known_and_unchanged("b", path_hash("b"), file_stat(2, 1001, T0 + 1, T0)).known);
}

TEST(FilesCache, EntriesAgeOut) {
    struct Case {
        std::optional<std::string> ttl;
        int runs_kept;  // runs without seeing the file after which it is still known
    };
    // Unset and unparsable values both behave like 2.
    const Case cases[] = {{std::nullopt, 1}, {"2", 1}, {"1", 0}, {"3", 2}, {"not a number", 1}};
    for (const auto& c : cases) {
        // Stays in force for all opens and saves of the case.
        ScopedEnv ttl("VESK_FILES_CACHE_TTL", c.ttl);
        World w;
        auto fc = w.open();
        fc->memorize_file("gone", path_hash("gone"), file_stat(1, 1001, T0, T0), chunks_of({1}));
        fc->memorize_file("newest", path_hash("newest"), file_stat(2, 1, T0 + S, T0 + S), chunks_of({2}));
        w.save(*fc);
        for (int run = 1; run <= 3; ++run) {
            auto next = w.open();
            next->memorize_file("other", path_hash("other"), file_stat(3, 1, T0 + 2 * S, T0 + 2 * S),
                                chunks_of({3}));  // loads the map
            // Reads the entry with entry() because a matching file_known_and_unchanged() would
            // reset the age under test.
            auto e = next->entry(path_hash("gone"));
            // With a limit of 2, the entry has age 1 in run 1 and is saved again, has age 2 in run
            // 2 and is left out of that save, and is gone in run 3. It is thus still visible in
            // the run whose save drops it, hence the + 1.
            EXPECT_EQ(e.has_value(), run <= c.runs_kept + 1) << c.ttl.value_or("unset") << " run " << run;
            if (e) {
                EXPECT_EQ(e->age, static_cast<uint32_t>(run));
            }
            w.save(*next);
        }
    }
}

TEST(FilesCache, DamagedFilesAreDiscarded) {
    World w;
    auto fc = w.open();
    fc->memorize_file("a", path_hash("a"), file_stat(1, 1001, T0, T0), chunks_of({1}));
    fc->memorize_file("z", path_hash("z"), file_stat(2, 1001, T0 + S, T0 + S), chunks_of({2}));
    w.save(*fc);
    const std::string name = fc->name();
    const std::string good = read_file(w.dir / name);
    const std::string record = w.records[name];
    std::string flipped = good;
    flipped[10] ^= 0x40;  // inside the first path hash: still well-formed

    msgpack::Packer not_pair;
    // Both buffers are valid msgpack of the wrong shape: an array of three where a pair belongs,
    // and a pair whose key has 5 bytes, not 32.
    not_pair.pack_array_header(3).pack_int(1).pack_int(2).pack_int(3);
    msgpack::Packer short_key;
    short_key.pack_array_header(2).pack_bin("short").pack_array_header(0);

    struct Case {
        const char* what;
        std::optional<std::string> content;  // nothing: no file
        std::optional<std::string> record;   // nothing: none kept
        const char* reason;
    };
    // With a record, the integrity check has to notice the damage, even where the content would
    // still parse, as with repeated entries. Without one, only parsing can reject the file. A
    // record that can't be read discards good content too.
    const Case cases[] = {
        {"flipped byte", flipped, record, "The files cache is corrupted."},
        {"entries repeated", good + good, record, "The files cache is corrupted."},
        {"cut short, no record", good.substr(0, good.size() - 3), std::nullopt, "The files cache seems invalid."},
        {"not msgpack, no record", std::string("\xc1\xc1\xc1", 3), std::nullopt, "The files cache seems invalid."},
        {"not a pair", not_pair.buffer(), std::nullopt, "The files cache seems invalid."},
        {"short key", short_key.buffer(), std::nullopt, "The files cache seems invalid."},
        {"bad record", good, std::string("{broken"), "The files cache is corrupted."},
        {"missing", std::nullopt, record, "The files cache can't be read."},
    };
    for (const auto& c : cases) {
        Logs logs;
        // All cases share one file name, so the file and record of the previous case must go
        // first.
        fs::remove(w.dir / name);
        if (c.content) write_file(w.dir / name, *c.content);
        if (c.record)
            w.records[name] = *c.record;
        else
            w.records.erase(name);
        auto next = w.open();
        FileCacheLookup r = next->file_known_and_unchanged("a", path_hash("a"), file_stat(1, 1001, T0, T0));
        EXPECT_FALSE(r.known) << c.what;
        // Damage costs the whole cache but raises no error: nothing read before the bad spot
        // remains, and the file simply counts as unknown.
        EXPECT_TRUE(next->files().empty()) << c.what;
        EXPECT_TRUE(logs.contains(c.reason)) << c.what;
    }
}

TEST(FilesCache, EntriesWithUnknownChunksAreSkipped) {
    World w;
    auto fc = w.open();
    fc->memorize_file("a", path_hash("a"), file_stat(1, 1001, T0, T0), chunks_of({1}));
    fc->memorize_file("b", path_hash("b"), file_stat(2, 2005, T0, T0), chunks_of({2, 3}));
    fc->memorize_file("z", path_hash("z"), file_stat(3, 1, T0 + S, T0 + S), chunks_of({4}));
    w.save(*fc);
    // The chunk index of the next run lacks chunk 3 (deleted by compact).
    w.index.remove(id_bytes(chunk_id(3)));
    auto next = w.open();
    EXPECT_TRUE(next->file_known_and_unchanged("a", path_hash("a"), file_stat(1, 1001, T0, T0)).chunks);
    // One missing chunk of two discards the whole entry. Returning its list would let a new
    // archive refer to a chunk the repository no longer has.
    EXPECT_FALSE(next->file_known_and_unchanged("b", path_hash("b"), file_stat(2, 2005, T0, T0)).known);
}

TEST(FilesCache, ChunkSizesAreRecordedInTheIndex) {
    World w;
    auto fc = w.open();
    fc->memorize_file("a", path_hash("a"), file_stat(1, 1001, T0, T0), chunks_of({1}));
    // World set the size to 0; memorizing the file filled in the real one.
    EXPECT_EQ(w.index.at(id_bytes(chunk_id(1))).size, 1001u);
    EXPECT_FALSE(w.index.is_new(id_bytes(chunk_id(1))));  // a size alone goes into no index piece
    // A chunk list that contradicts the index is a programming error.
    std::vector<ChunkListEntry> wrong = {ChunkListEntry(chunk_id(1), 999)};
    // The first call recorded 1001 for chunk 1, so 999 now contradicts it.
    EXPECT_THROW(fc->memorize_file("b", path_hash("b"), file_stat(2, 999, T0, T0), wrong), std::logic_error);
}

namespace {

// Serves the items of a pretend archive from memory and notes each name it was asked for, so a
// test can tell whether the cache turned to the archives at all.
class FakeArchives : public FilesCacheArchiveSource {
public:
    std::optional<ArchiveRef> newest_archive(std::string_view name) override {
        asked.emplace_back(name);
        // Without items there is no archive, so nothing can be rebuilt.
        if (items.empty()) return std::nullopt;
        return ArchiveRef{std::string(name), "2024-05-01T12:00:00.000000", "00ff"};
    }
    void for_each_item(const ArchiveRef&, const std::function<void(const Item&)>& fn) override {
        for (const auto& i : items) fn(i);
    }
    static Item file(std::string path, int64_t ctime, int64_t mtime, std::vector<ChunkListEntry> chunks) {
        Item i;
        i.path = std::move(path);
        i.mode = S_IFREG | 0644;
        i.inode = 42;
        int64_t size = 0;
        // The item size is the sum of its chunks, so a file of chunk 1 alone has 1001 bytes and
        // matches a status with inode 42 and that size.
        for (const auto& c : chunks) size += static_cast<int64_t>(c.size);
        i.size = size;
        i.ctime = ctime;
        i.mtime = mtime;
        i.chunks = std::move(chunks);
        return i;
    }
    std::vector<Item> items;
    std::vector<std::string> asked;
};

}  // namespace

TEST(FilesCache, RebuiltFromTheNewestArchive) {
    World w;
    FakeArchives archives;
    // The newest time is T0 + 9 s, held by one file as ctime and by another as mtime, so both must
    // be dropped. Chunk 200 is outside the 0 to 63 that World puts in the index.
    archives.items = {
        FakeArchives::file("old", T0, T0, chunks_of({1})),
        FakeArchives::file("newest-a", T0 + 9 * S, T0, chunks_of({2})),
        FakeArchives::file("newest-b", T0, T0 + 9 * S, chunks_of({3})),
        FakeArchives::file("lost-chunk", T0, T0, {ChunkListEntry(chunk_id(200), 5)}),
    };
    Item dir;
    dir.path = "somedir";
    dir.mode = S_IFDIR | 0755;
    archives.items.push_back(dir);

    auto fc = w.open("cis", T0 + 3600 * S, std::string("series"), &archives);
    // The rebuild hashes the item paths with the key, so lookups here need id_hash; path_hash
    // would find nothing. This first lookup is what triggers the rebuild, as the cache directory
    // is still empty.
    EXPECT_TRUE(fc->file_known_and_unchanged("old", w.key.id_hash("old"), file_stat(42, 1001, T0, T0)).chunks);
    EXPECT_EQ(archives.asked, std::vector<std::string>{"series"});
    // The archive's newest files are not trusted; unknown chunks and other
    // items give no entry.
    EXPECT_EQ(fc->files().size(), 1u);
    EXPECT_FALSE(fc->file_known_and_unchanged("newest-a", w.key.id_hash("newest-a"), file_stat(42, 1002, T0 + 9 * S, T0))
                     .known);

    // A usable file in the cache directory is preferred over the archive.
    w.save(*fc);
    // Forgets the request made by the rebuild, so that the list stays empty unless the second
    // cache asks again.
    archives.asked.clear();
    auto next = w.open("cis", T0 + 3600 * S, std::string("series"), &archives);
    EXPECT_TRUE(next->file_known_and_unchanged("old", w.key.id_hash("old"), file_stat(42, 1001, T0, T0)).chunks);
    EXPECT_TRUE(archives.asked.empty());
}

TEST(FilesCacheMap, GrowsAndReplaces) {
    FilesCacheMap m;
    std::vector<uint32_t> one = {7}, many = {1, 2, 3}, more = {4, 5, 6, 8};
    // Enough entries to make the map grow many times, alternating between lists of one slot and of
    // three.
    for (int i = 0; i < 20000; ++i)
        m.put(path_hash("p" + std::to_string(i)), 0, i, i, i, i, i % 2 ? std::span<const uint32_t>(one) : many);
    EXPECT_EQ(m.size(), 20000u);
    // The step is odd, so the samples alternate between even and odd entries and cover both list
    // lengths.
    for (int i = 0; i < 20000; i += 997) {
        auto* r = m.find(path_hash("p" + std::to_string(i)));
        ASSERT_TRUE(r);
        EXPECT_EQ(uint64_t{r->inode}, static_cast<uint64_t>(i));
        auto s = m.slots(*r);
        EXPECT_EQ(std::vector<uint32_t>(s.begin(), s.end()), i % 2 ? one : many);
    }
    // Entry 2 had three slots and now gets four, so the new list is longer than the one it
    // replaces. The count after the removal below shows that this put added no second entry.
    m.put(path_hash("p2"), 1, 0, 0, 0, 0, more);
    auto s = m.slots(*m.find(path_hash("p2")));
    EXPECT_EQ(std::vector<uint32_t>(s.begin(), s.end()), more);
    m.remove(path_hash("p2"));
    EXPECT_FALSE(m.find(path_hash("p2")));
    EXPECT_EQ(m.size(), 19999u);
    // A removed key can be inserted again and counts as a new entry.
    m.put(path_hash("p2"), 0, 0, 0, 0, 0, one);
    EXPECT_TRUE(m.find(path_hash("p2")));
    EXPECT_EQ(m.size(), 20000u);
    // A key of the wrong length is just not found.
    EXPECT_FALSE(m.find("too short"));
}
