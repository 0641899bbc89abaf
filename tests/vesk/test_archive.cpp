/*
 * Exercises saving, loading, renaming, tagging and damage handling of archives against a
 * repository held in memory. Most tests share one path: a fixture builds a key, a manifest and a
 * small chunk store, an archive is filled and saved through them, and a second Archive object is
 * then loaded by name or id, so that what is checked comes from stored objects and not from the
 * writer's memory. Saving goes from item stream chunks to lists of their ids, then to the metadata
 * object, whose id is the archive's id, and to the entry in the archives directory. The warning
 * exit code, the clock and the loggers are global state, which the tests set or reset around their
 * own work.
 */
#include "vesk/archive.h"
#include "vesk/item_pointers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/scratch.h"
#include "vesk/cache.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

namespace vesk {
namespace {

namespace kk = key_kinds;
using testsupport::FaultyRepository;
using testsupport::InMemoryRepository;
using testsupport::view;

// The chunk-store calls of the cache, over a repository: known ids are
// reused, new ones formatted and put without or with waiting.
class TestCache : public ChunkStore {
public:
    // Both arguments are kept as references, so the repository and the RepoObj must outlive this
    // object.
    TestCache(RepositoryBase& repo, const RepoObj& ro) : repo_(repo), ro_(ro) {}

    // The id is taken as given and never checked against the data. A known id costs no put: its
    // size goes to the statistics with false, while a newly stored chunk is counted with true. The
    // size recorded is that of the plain data, not of the formatted object.
    ChunkListEntry add_chunk(const ChunkId& id, const ObjectMeta& meta, std::string_view data, Statistics& stats,
                             bool wait, std::string_view ro_type) override {
        // This comes before the lookup and the put, so an injected failure leaves the repository,
        // the known ids and the statistics untouched. Item streams and pointer lists still go
        // through.
        if (fail_meta_with && ro_type == ROBJ_ARCHIVE_META) std::rethrow_exception(fail_meta_with);
        if (known_.count(id)) {
            stats.update(data.size(), false);
            return ChunkListEntry(id, data.size());
        }
        // The caller's meta is const, so format() is handed a local copy.
        ObjectMeta m = meta;
        repo_.put(id, ro_.format(view(id), m, data, ro_type), wait);
        // The id is recorded after put() returns, so a put that throws leaves it unknown and a
        // later call tries again. A failure reported later, with wait false, does not undo the
        // entry.
        known_.insert(id);
        stats.update(data.size(), true);
        return ChunkListEntry(id, data.size());
    }
    RepositoryBase& repository() override { return repo_; }

    // When set, it is thrown for each store of archive metadata until it is cleared; null means no
    // failure.
    std::exception_ptr fail_meta_with;

private:
    RepositoryBase& repo_;
    const RepoObj& ro_;
    // Starts empty and is filled by add_chunk() alone: an object that reached the repository by
    // another way is not known here and would be put again.
    std::set<ChunkId> known_;
};

// Whether the archives directory lists the id (among the soft-deleted ones
// with `deleted`).
bool listed(Manifest& m, const ChunkId& id, bool deleted = false) {
    for (const auto& i : m.archives().ids(deleted))
        if (i == view(id)) return true;
    return false;
}

// Looks for the name in the store's listing instead of loading the manifest, so a missing manifest
// gives false and not an error.
bool manifest_written(RepositoryBase& r) {
    auto config = r.store_access().list("config");
    return std::any_of(config.begin(), config.end(), [](const store::ItemInfo& i) { return i.name == "manifest"; });
}

// Gives each test a fresh key, repository, manifest and cache. The members refer to one another,
// so their order of declaration matters: manifest uses key and repo, and cache uses repo and the
// manifest's RepoObj.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_logging();
        // The warning code outlives a single test; without this reset, a warning from an earlier
        // one would show up in the get_ec() checks.
        init_ec_warnings();
        // The manifest already shares this key object, so the key is filled in place. The ciphers
        // are set up after the key material exists and before any test stores an object.
        key->init_from_random_data();
        key->init_ciphers();
    }
    void TearDown() override { init_ec_warnings(); }

    ArchiveOptions create_opts() {
        ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", "::x"};
        return o;
    }
    // The archive gets a pointer to the fixture's cache, so it must not outlive the fixture.
    std::unique_ptr<Archive> create(const std::string& name) {
        return std::make_unique<Archive>(manifest, name, &cache, create_opts());
    }
    // Stored objects of one type.
    size_t objects_of_type(std::string_view type) {
        // Only the metadata of each object is parsed, with ROBJ_DONTCARE so that no type is
        // refused; the type found is then compared. The count covers the whole repository, not one
        // archive.
        size_t n = 0;
        for (const auto& [id, obj] : testsupport::stored_objects(repo))
            if (manifest.repo_objs().parse_meta(view(id), obj, ROBJ_DONTCARE).type == std::string(type)) ++n;
        return n;
    }

    std::shared_ptr<KeyBase> key = std::make_shared<KeyBase>(kk::AESOCBRepoKey);
    InMemoryRepository repo;
    Manifest manifest{key, repo};
    TestCache cache{repo, manifest.repo_objs()};
};

// The item depends on i alone, so a test can rebuild the expected item instead of keeping it. The
// index can be read back from mtime, while size repeats: i = 4097 gives size 1 and an mtime 4097
// above the base.
Item file_item(size_t i) {
    Item it;
    it.path = format("home/user/some/directory/file-{:07d}.txt", {FmtArg(static_cast<int64_t>(i))});
    it.mode = 0100644;
    it.uid = 1000;
    it.gid = 1000;
    it.mtime = 1700000000000000000LL + static_cast<int64_t>(i);
    it.size = static_cast<int64_t>(i % 4096);
    return it;
}

// Reads the item stream to its end and returns the paths in stored order. Every item must have a
// path, since it is dereferenced without a check.
std::vector<std::string> ec_free_items(Archive& a) {
    std::vector<std::string> paths;
    auto items = a.iter_items();
    while (auto it = items.next()) paths.push_back(*it->path);
    return paths;
}

// ---------------------------------------------------------------- item streams

TEST_F(ArchiveTest, EmptyArchiveStoresOnlyItsMetadata) {
    auto a = create("empty");
    ArchiveItem meta = a->save();
    ASSERT_TRUE(meta.item_ptrs.has_value());
    // The pointer list is present but empty. That differs from an absent one, which is how older
    // metadata looks.
    EXPECT_TRUE(meta.item_ptrs->empty());
    EXPECT_EQ(objects_of_type(ROBJ_ARCHIVE_STREAM), 0u);
    EXPECT_EQ(objects_of_type(ROBJ_ARCHIVE_CHUNKIDS), 0u);
    EXPECT_EQ(objects_of_type(ROBJ_ARCHIVE_META), 1u);
    EXPECT_TRUE(listed(manifest, a->id()));
    EXPECT_TRUE(manifest_written(repo));

    Archive loaded(manifest, std::string("empty"));
    EXPECT_EQ(loaded.id(), a->id());
    EXPECT_TRUE(ec_free_items(loaded).empty());
}

TEST_F(ArchiveTest, OneMillionItemsRoundTripInOrder) {
    constexpr size_t N = 1000000;
    {
        auto a = create("big");
        for (size_t i = 0; i < N; ++i) {
            Item it = file_item(i);
            // Every thousandth item also carries a chunk list, so the stream holds items of
            // differing shape. The index is spelled into the first three id bytes: 999000 becomes
            // 15, 62, 88. These content chunks are never stored, as reading items back does not
            // need them.
            if (i % 1000 == 0) {
                ChunkId cid{};
                cid[0] = static_cast<uint8_t>(i >> 16);
                cid[1] = static_cast<uint8_t>(i >> 8);
                cid[2] = static_cast<uint8_t>(i);
                it.chunks = std::vector<ChunkListEntry>{ChunkListEntry(cid, i % 4096)};
            }
            a->add_item(it);
        }
        a->save();
        EXPECT_GT(objects_of_type(ROBJ_ARCHIVE_STREAM), 50u);  // items cross many chunk boundaries
        // The ids of all the stream chunks still fit into a single pointer object.
        EXPECT_EQ(objects_of_type(ROBJ_ARCHIVE_CHUNKIDS), 1u);
    }
    Archive loaded(manifest, std::string("big"));
    auto items = loaded.iter_items();
    size_t i = 0;
    while (auto it = items.next()) {
        Item want = file_item(i);
        // file_item() sets no chunks, so their presence is checked first and the list is then
        // dropped; otherwise the comparison below would fail for these items.
        if (i % 1000 == 0) {
            ASSERT_TRUE(it->chunks.has_value()) << i;
        }
        it->chunks.reset();
        ASSERT_EQ(*it, want) << "item " << i;
        ++i;
    }
    // The loop ends quietly if the stream is short, so the count is what shows that no item is
    // missing at the end.
    EXPECT_EQ(i, N);
    EXPECT_EQ(get_ec(), 0);
}

TEST_F(ArchiveTest, IterItemsAppliesTheFilter) {
    auto a = create("f");
    for (size_t i = 0; i < 100; ++i) a->add_item(file_item(i));
    a->save();
    Archive loaded(manifest, std::string("f"));
    // The base of mtime is a multiple of 100, so mtime % 100 is the item's index here, and the
    // filter keeps the indexes that end in 3.
    auto items = loaded.iter_items([](const Item& it) { return *it.mtime % 10 == 3; });
    std::vector<int64_t> got;
    while (auto it = items.next()) got.push_back(*it->mtime % 100);
    EXPECT_EQ(got, (std::vector<int64_t>{3, 13, 23, 33, 43, 53, 63, 73, 83, 93}));
}

// A writer that records its chunks instead of storing them.
class RecordingBuffer : public ChunkBuffer {
public:
    using ChunkBuffer::ChunkBuffer;
    std::vector<std::string> written;

protected:
    // The id is made from the running count and not from the content: the first chunk gets 1 in
    // its first byte, the second 2. It is enough to tell chunks apart up to 255 of them.
    ChunkId write_chunk(std::string_view chunk) override {
        written.emplace_back(chunk);
        ChunkId id{};
        id[0] = static_cast<uint8_t>(written.size());
        return id;
    }
};

TEST_F(ArchiveTest, ItemStreamFlushRule) {
    // Small items that the cut leaves in one chunk are written at once.
    {
        RecordingBuffer buf(*key);
        for (size_t i = 0; i < 10; ++i) buf.add(file_item(i));
        buf.flush();
        // All ten items are in one chunk and nothing is held back, even though this flush is not
        // the final one.
        EXPECT_EQ(buf.written.size(), 1u);
        EXPECT_EQ(buf.buffered(), 0u);
        EXPECT_EQ(buf.chunks.size(), 1u);
    }
    // A cut into several chunks keeps the last one back until the final flush;
    // the chunks together are exactly the packed items, in order.
    {
        RecordingBuffer buf(*key);
        std::string packed;
        for (size_t i = 0; i < 40000; ++i) {
            Item it = file_item(i);
            packed += it.packb();
            buf.add(it);
        }
        buf.flush();
        EXPECT_GT(buf.written.size(), 1u);
        EXPECT_GT(buf.buffered(), 0u);
        // The count is taken between the two flushes, because the final one must add exactly one
        // chunk: the remainder that the first flush kept.
        const size_t before = buf.written.size();
        buf.flush(true);
        EXPECT_EQ(buf.written.size(), before + 1);
        EXPECT_EQ(buf.buffered(), 0u);
        std::string joined;
        for (const auto& c : buf.written) joined += c;
        EXPECT_EQ(joined, packed);
    }
}

// ---------------------------------------------------------------- item pointers

TEST_F(ArchiveTest, ItemPointersSliceTheIdList) {
    // slices holds the expected number of ids in each pointer object: 7 ids at 3 per object give
    // 3, 3 and 1, and no ids give no object at all.
    struct Case {
        size_t ids, per_chunk;
        std::vector<size_t> slices;
    };
    const Case cases[] = {
        {0, 3, {}}, {1, 3, {1}}, {3, 3, {3}}, {7, 3, {3, 3, 1}}, {6, 2, {2, 2, 2}},
    };
    const RepoObj& ro = manifest.repo_objs();
    for (const auto& c : cases) {
        std::vector<ChunkId> ids(c.ids);
        // Byte 5 is set to i + 1, so the ids differ from one another and a lost or swapped id
        // shows in the comparison.
        for (size_t i = 0; i < c.ids; ++i) ids[i][5] = static_cast<uint8_t>(i + 1);
        Statistics stats;
        std::vector<ChunkId> ptrs = archive_put_items(ids, ro, &cache, &stats, {}, c.per_chunk);
        ASSERT_EQ(ptrs.size(), c.slices.size()) << c.ids << "/" << c.per_chunk;
        for (size_t s = 0; s < ptrs.size(); ++s) {
            // Parsing with the expected type also checks that the object was stored as a list of
            // chunk ids.
            auto [meta, data] = ro.parse(view(ptrs[s]), *repo.get(ptrs[s]), ROBJ_ARCHIVE_CHUNKIDS);
            EXPECT_EQ(msgpack::unpackb(data).as_array().size(), c.slices[s]);
        }
        ArchiveItem meta;
        meta.item_ptrs.emplace();
        for (const auto& p : ptrs) meta.item_ptrs->emplace_back(view(p));
        // Reading back through the pointers must join the slices into the original list, in the
        // original order.
        EXPECT_EQ(archive_get_items(meta, ro, repo), ids);

        // The checker's form hands over the same objects instead of storing them.
        std::vector<ChunkId> seen;
        // With neither cache nor statistics, the callback is the only receiver of the formatted
        // objects. It must be called once for each slice, in slice order, for seen to match.
        auto recorded = archive_put_items(
            ids, ro, nullptr, nullptr,
            [&](const ChunkId& id, size_t, std::string_view obj) {
                seen.push_back(id);
                EXPECT_NO_THROW(ro.parse(view(id), obj, ROBJ_ARCHIVE_CHUNKIDS));
            },
            c.per_chunk);
        // The ids depend on the packed list and the key, not on where the object goes, so both
        // forms must return the same pointers.
        EXPECT_EQ(recorded, ptrs);
        EXPECT_EQ(seen, ptrs);
    }
}

// The two ids are not stored in the repository, so this passes only if the list is taken from the
// metadata without fetching anything.
TEST_F(ArchiveTest, OlderMetadataListsTheStreamDirectly) {
    ArchiveItem meta;
    meta.items = std::vector<std::string>{std::string(32, 'a'), std::string(32, 'b')};
    auto ids = archive_get_items(meta, manifest.repo_objs(), repo);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[1], to_chunk_id(std::string(32, 'b')));
}

// ---------------------------------------------------------------- save

TEST_F(ArchiveTest, SaveWithAGivenTimestampKeepsItAndAddsTheDuration) {
    // The clock is given a wall time and a monotonic reading. The duration comes from the
    // monotonic one: 107.25 after the advance, less the 100.0 at the start, is 7.25 seconds.
    FakeClock clock(DateTime::from_civil(2024, 6, 1).us(), 100.0);
    ScopedClock use_clock(clock);
    ArchiveOptions o = create_opts();
    o.start = DateTime::from_civil(2024, 1, 1);
    o.start_monotonic = 100.0;
    Archive a(manifest, std::string("ts"), &cache, o);
    clock.advance(7.25);
    // The given time differs from o.start and has an offset of two hours, so the test shows both
    // that it wins over o.start and that its offset is kept in the stored text.
    const DateTime given = DateTime::from_civil(2023, 5, 1, 12, 30, 0, 0, 2 * 3600);
    ArchiveItem meta = a.save(std::nullopt, std::string("a comment"), given);
    EXPECT_EQ(*meta.time, "2023-05-01T12:30:00.000000+02:00");
    EXPECT_EQ(*meta.time_end, "2023-05-01T12:30:07.250000+02:00");
    EXPECT_EQ(*meta.comment, "a comment");
    EXPECT_EQ(*meta.command_line, "vesk create ::x");
    EXPECT_EQ(meta.version, 2);

    Archive loaded(manifest, std::string("ts"));
    EXPECT_EQ(loaded.ts(), given);
    EXPECT_EQ(loaded.ts_end(), given.plus_us(7250000));
    EXPECT_EQ(loaded.duration(), "7.250 seconds");
    EXPECT_EQ(loaded.comment(), "a comment");
}

TEST_F(ArchiveTest, SaveWithoutTimestampEndsNowInUtc) {
    FakeClock clock(DateTime::from_civil(2024, 6, 1).us(), 5.0);
    ScopedClock use_clock(clock);
    ArchiveOptions o = create_opts();
    o.start = DateTime::from_civil(2024, 1, 1);
    o.start_monotonic = 5.0;
    Archive a(manifest, std::string("now"), &cache, o);
    a.add_item(file_item(1));
    clock.advance(3);
    ArchiveItem meta = a.save();
    // The monotonic reading went from 5 to 8, so start and end must lie 3 seconds apart, whatever
    // o.start says.
    DateTime s = parse_timestamp(*meta.time), e = parse_timestamp(*meta.time_end);
    EXPECT_EQ(e.us() - s.us(), 3000000);
    EXPECT_TRUE(meta.time->ends_with("+00:00"));
    // add_item() does not count files: one item was added and nfiles is still 0. The counter
    // belongs to whoever feeds the archive.
    EXPECT_EQ(meta.nfiles, 0);
    EXPECT_GT(*meta.size, 0);  // the item stream and pointers count as original size
}

TEST_F(ArchiveTest, SaveTakesGivenStatisticsAndAdditionalMetadata) {
    auto a = create("stats");
    Statistics run;
    // These numbers are to replace the archive's own counters in the metadata; no item was added
    // that could produce them.
    run.osize = 12345;
    run.nfiles = 7;
    StableDict extra;
    extra.set("recreate_cmdline", msgpack::Value(msgpack::Array{msgpack::Value::str("vesk")}));
    ArchiveItem meta = a->save(std::string("renamed-on-save"), std::nullopt, std::nullopt, &run, &extra);
    EXPECT_EQ(meta.size, 12345);
    EXPECT_EQ(meta.nfiles, 7);
    // The name given to save() wins over the one the archive was created with, and the lookup
    // below depends on it.
    EXPECT_EQ(*meta.name, "renamed-on-save");
    ASSERT_TRUE(meta.recreate_cmdline.has_value());
    Archive loaded(manifest, std::string("renamed-on-save"));
    Statistics s = loaded.calc_stats();
    EXPECT_EQ(s.osize, 12345u);
    EXPECT_EQ(s.nfiles, 7);
    // The unique size is not among what the loaded archive can report, so it comes back as 0 while
    // the other two counters survive.
    EXPECT_EQ(s.usize, 0u);
}

TEST_F(ArchiveTest, AFailedAsynchronousStoreLeavesNoArchive) {
    // The manifest and the cache are both built over the wrapper, so every write of this archive
    // passes through it. The checks at the end ask the inner repository what really arrived.
    FaultyRepository faulty(repo);
    Manifest m(key, faulty);
    TestCache c(faulty, m.repo_objs());
    ArchiveOptions o = create_opts();
    Archive a(m, std::string("doomed"), &c, o);
    for (size_t i = 0; i < 10; ++i) a.add_item(file_item(i));
    // The item-stream chunk is sent without waiting; its failure comes back later.
    faulty.fail("put", 1, std::make_exception_ptr(Error("store failed")), /*deferred=*/true);
    // save() has to collect the outcome of puts it did not wait for before it lists the archive.
    // If it listed first, the directory would name an archive whose stream is not stored.
    EXPECT_THROW(a.save(), Error);
    EXPECT_TRUE(repo.store_access().list("archives").empty());
    EXPECT_FALSE(manifest_written(repo));
}

TEST_F(ArchiveTest, MetadataTooLargeForTheRepository) {
    auto a = create("huge");
    cache.fail_meta_with = std::make_exception_ptr(IntegrityError("More than allowed put data [1 > 0]"));
    try {
        a->save();
        FAIL() << "no error";
    } catch (const IntegrityError&) {
        FAIL() << "the integrity error was not turned into the archive-too-big error";
    } catch (const Error& e) {
        EXPECT_EQ(e.get_message(), "Error: Data integrity error: More than allowed put data [1 > 0] - archive too big!");
    }
    // The directory entry must come after the metadata store, so a refused metadata object leaves
    // nothing listed.
    EXPECT_TRUE(repo.store_access().list("archives").empty());
}

// ---------------------------------------------------------------- lookup and changes

TEST_F(ArchiveTest, LookupByNameAndId) {
    auto a = create("one");
    a->save();
    EXPECT_EQ(Archive(manifest, a->id()).name(), "one");
    EXPECT_THROW(Archive(manifest, std::string("other")), Archive::DoesNotExist);
    ChunkId unknown{};
    try {
        Archive{manifest, unknown};
        FAIL();
    } catch (const Archive::DoesNotExist& e) {
        // The message shows the whole id in hex, two digits for each of its 32 bytes.
        EXPECT_EQ(e.get_message(), "Archive " + std::string(64, '0') + " does not exist");
        EXPECT_EQ(e.exit_code(), 31);
        EXPECT_EQ(e.msgid(), "Archive.DoesNotExist");
    }
    // Soft-deleted archives are found by id only when asked for.
    Archive(manifest, a->id()).delete_();
    EXPECT_THROW(Archive(manifest, a->id()), Archive::DoesNotExist);
    ArchiveOptions o;
    // No cache is passed, as the archive is only read; the option is what lets the lookup see
    // soft-deleted entries.
    o.deleted = true;
    EXPECT_EQ(Archive(manifest, a->id(), nullptr, o).name(), "one");
}

TEST_F(ArchiveTest, RenameAndTagsGiveNewIds) {
    auto created = create("old");
    created->add_item(file_item(1));
    created->save();
    const ChunkId first = created->id();

    // Renaming to its own name stores the same metadata: same id, still listed.
    Archive a(manifest, std::string("old"), &cache);
    a.rename("old");
    EXPECT_EQ(a.id(), first);
    // The old and the new id are the same here, so removing the old entry after storing the new
    // one would remove the archive itself. rename() must not do that when the id is unchanged.
    EXPECT_TRUE(listed(manifest, first));

    a.rename("new");
    EXPECT_NE(a.id(), first);
    EXPECT_EQ(a.name(), "new");
    EXPECT_TRUE(listed(manifest, a.id()));
    EXPECT_FALSE(listed(manifest, first));
    // Unlike set_meta() below, rename() soft-deletes the previous entry by itself.
    EXPECT_TRUE(listed(manifest, first, /*deleted=*/true));
    // The new metadata still leads to the same item stream; only the metadata object was replaced.
    EXPECT_EQ(ec_free_items(a), std::vector<std::string>{*file_item(1).path});

    // Tags: a new id; the old entry is soft-deleted by the caller and can be
    // brought back.
    const ChunkId renamed = a.id();
    a.set_meta("tags", msgpack::Value(msgpack::Array{msgpack::Value::str("a"), msgpack::Value::str("b")}));
    EXPECT_NE(a.id(), renamed);
    EXPECT_EQ(a.tags(), (std::set<std::string>{"a", "b"}));
    // Until this call two entries carry the name "new", so it has to come before the lookup by
    // name.
    manifest.archives().delete_by_id(view(renamed));
    Archive tagged(manifest, std::string("new"));
    EXPECT_EQ(tagged.id(), a.id());
    EXPECT_EQ(tagged.tags(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(ec_free_items(tagged), std::vector<std::string>{*file_item(1).path});
    // The move works on the store's own entry, whose name is the id in hex below "archives/".
    repo.store_access().move("archives/" + id_hex(renamed), StoreMove::undelete());
    // Looked up by id, because two listed archives share the name again. The old metadata object
    // was never altered, so it has no tags.
    EXPECT_EQ(Archive(manifest, renamed).tags(), std::set<std::string>{});
}

TEST_F(ArchiveTest, ChangingOlderMetadataKeepsItsItemList) {
    // A version-1 archive lists its stream chunks under "items": changing its
    // metadata must keep them, not drop the items with the loaded list.
    auto a = create("v2");
    for (size_t i = 0; i < 3; ++i) a->add_item(file_item(i));
    ArchiveItem v2 = a->save();
    Archive loaded(manifest, std::string("v2"));
    ArchiveItem v1 = v2;
    v1.version = 1;
    v1.name = "v1";
    v1.item_ptrs.reset();
    // The stored version-2 metadata has only pointers. The loaded archive has followed them and
    // holds the full list of stream ids, which is what version 1 needs.
    v1.items = loaded.metadata().items;
    // The metadata is packed and hashed by hand, since save() would write the current form. The id
    // must be the hash of exactly these packed bytes.
    const std::string data = key->pack_metadata(v1.as_dict());
    const ChunkId id = to_chunk_id(key->id_hash(data));
    cache.add_chunk(id, ObjectMeta{}, data, loaded.stats(), true, ROBJ_ARCHIVE_META);
    manifest.archives().create("v1", view(id), DateTime(), false);

    Archive old(manifest, std::string("v1"), &cache);
    old.rename("v1-renamed");
    Archive again(manifest, std::string("v1-renamed"));
    // Counting items after a fresh load proves that the rewritten metadata still leads to the
    // stream.
    EXPECT_EQ(ec_free_items(again).size(), 3u);
}

// Runs the real Cache in place of the fixture's small one. Its directories are pointed into a
// temporary one, set before the cache is opened.
TEST_F(ArchiveTest, WritesThroughTheCacheObject) {
    testsupport::TempDir dir("archive");
    testsupport::ScopedEnv cache_dir("VESK_CACHE_DIR", dir / "cache");
    testsupport::ScopedEnv security_dir("VESK_SECURITY_DIR", dir / "security");
    // This local hides the helper function view() for the rest of the test.
    ManifestCacheView view(manifest);
    {
        auto c = Cache::open(view);
        Archive a(manifest, std::string("cached"), *c, create_opts());
        for (size_t i = 0; i < 1000; ++i) a.add_item(file_item(i));
        a.save();
        EXPECT_GT(a.stats().usize, 0u);
        // Equal sizes mean that no chunk was counted as a repeat: everything this archive wrote
        // was new to the repository.
        EXPECT_EQ(a.stats().osize, a.stats().usize);
        c->close();
    }
    {
        // A second cache is opened over the same directories after the first was closed, so the
        // archive is read and renamed with reopened state.
        auto c = Cache::open(view);
        Archive a(manifest, std::string("cached"), *c);
        EXPECT_EQ(ec_free_items(a).size(), 1000u);
        // Renaming stores new metadata through the cache; the old entry goes.
        const ChunkId old = a.id();
        a.rename("cached-2");
        EXPECT_TRUE(listed(manifest, old, true));
        c->close();
    }
}

// ---------------------------------------------------------------- damage

TEST_F(ArchiveTest, MissingStreamChunkLosesOnlyTheItemsItHeld) {
    constexpr size_t N = 60000;
    auto a = create("holes");
    for (size_t i = 0; i < N; ++i) a->add_item(file_item(i));
    a->save();
    Archive loaded(manifest, std::string("holes"));
    // At least four chunks keep the three gaps below distinct, and leave most of the stream in
    // place when one is gone.
    ASSERT_GE(loaded.metadata().items->size(), 4u);

    for (size_t gap : {size_t{0}, size_t{1}, loaded.metadata().items->size() - 1}) {
        // A copy of the objects, the archives directory and the manifest.
        InMemoryRepository copy("file:///memory-repository", repo.id());
        for (const auto& [id, obj] : testsupport::stored_objects(repo)) copy.put(id, obj);
        for (const auto& entry : repo.store_access().list("archives"))
            copy.store_access().store("archives/" + entry.name, repo.store_access().load("archives/" + entry.name));
        copy.put_manifest(repo.get_manifest());
        // The chunk is removed from the copy alone, so every pass starts from intact objects and
        // has exactly one gap.
        copy.delete_(to_chunk_id((*loaded.metadata().items)[gap]));
        Manifest m(key, copy);
        Archive damaged(m, std::string("holes"));
        // Each pass must raise its own warning; without the reset, the one from the first gap
        // would satisfy the later checks.
        init_ec_warnings();
        std::vector<int64_t> got;
        auto items = damaged.iter_items();
        while (auto it = items.next()) got.push_back(*it->mtime - 1700000000000000000LL);
        // What remains is in order, and only the items near the gap are lost.
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << gap;
        EXPECT_GT(got.size(), N / 2) << gap;
        EXPECT_LT(got.size(), N) << gap;
        // Both sides are truth values: the last item must be there exactly when the gap is not the
        // last chunk. The next line does the same for the first item and chunk 0.
        EXPECT_EQ(got.back() == static_cast<int64_t>(N - 1), gap != loaded.metadata().items->size() - 1);
        EXPECT_EQ(got.front() == 0, gap != 0);
        EXPECT_EQ(get_ec(), EXIT_WARNING) << gap;
    }
}

TEST_F(ArchiveTest, MissingContentChunkBecomesZerosWithAWarning) {
    // The captured lines let the test check that the missing chunk is reported once and with its
    // size.
    auto capture = std::make_shared<CaptureHandler>();
    get_logger("vesk.archive").add_handler(capture);
    Statistics stats;
    ChunkId a_id = to_chunk_id(key->id_hash("content a"));
    cache.add_chunk(a_id, ObjectMeta{}, "content a", stats, true, ROBJ_FILE_STREAM);
    ChunkId b_id = to_chunk_id(key->id_hash("content b"));  // never stored
    // The present chunk is listed before and after the missing one, so the result shows that a gap
    // does not disturb the order and that a repeated id is delivered twice.
    std::vector<ChunkListEntry> chunks{ChunkListEntry(a_id, 9), ChunkListEntry(b_id, 5), ChunkListEntry(a_id, 9)};

    DownloadPipeline pipeline(repo, manifest.repo_objs());
    auto fetched = pipeline.fetch_many(chunks);
    std::string content;
    while (auto c = fetched.next()) {
        // A chunk replaced by zeros is not flagged as missing, because its recorded size made a
        // replacement possible. The content is 9 + 5 + 9 = 23 bytes long.
        EXPECT_FALSE(c->missing);
        content += c->data;
    }
    EXPECT_EQ(content, std::string("content a") + std::string(5, '\0') + "content a");
    EXPECT_EQ(get_ec(), EXIT_WARNING);
    ASSERT_EQ(capture->lines.size(), 1u);
    EXPECT_EQ(capture->lines[0], "repository object " + id_hex(b_id) + " missing, returning 5 zero bytes.");

    // Plain ids have no size to replace: the chunk is reported as missing.
    auto plain = pipeline.fetch_many(std::vector<ChunkId>{b_id, a_id});
    auto first = plain.next();
    ASSERT_TRUE(first && first->missing);
    EXPECT_EQ(plain.next()->data, "content a");
    EXPECT_FALSE(plain.next().has_value());
    get_logger("vesk.archive").remove_handlers();

    // A present chunk whose plaintext does not have its recorded size is damage.
    auto wrong = pipeline.fetch_many(std::vector<ChunkListEntry>{ChunkListEntry(a_id, 10)});
    EXPECT_THROW(wrong.next(), IntegrityError);
}

TEST_F(ArchiveTest, MalformedObjectsAreIntegrityErrors) {
    // Objects stored under their true ids, so that only their content is wrong.
    Statistics stats;
    auto put = [&](const std::string& data, std::string_view type) {
        ChunkId id = to_chunk_id(key->id_hash(data));
        cache.add_chunk(id, ObjectMeta{}, data, stats, true, type);
        return id;
    };
    // Packs the raw ids as a binary array, the same form the pointer objects of a real archive
    // have.
    auto pointers_to = [&](const std::vector<ChunkId>& ids) {
        msgpack::Array a;
        for (const auto& i : ids) a.push_back(msgpack::Value::bin(view(i)));
        return put(msgpack::packb(msgpack::Value(std::move(a))), ROBJ_ARCHIVE_CHUNKIDS);
    };
    // Builds well-formed metadata around one pointer object, or around none if ptr is empty, so
    // that the damage lies only in what the caller put below it or in the type chosen.
    auto archive_over = [&](std::optional<ChunkId> ptr, std::string_view type = ROBJ_ARCHIVE_META) {
        ArchiveItem meta;
        meta.version = 2;
        meta.name = "damaged";
        meta.time = "2024-01-01T00:00:00.000000+00:00";
        meta.command_line = "";
        meta.item_ptrs.emplace();
        if (ptr) meta.item_ptrs->emplace_back(view(*ptr));
        ChunkId id = put(key->pack_metadata(meta.as_dict()), type);
        manifest.archives().create("damaged", view(id), DateTime(), true);
        return id;
    };
    // Works from the inside out: the stream chunk is stored first, then the list that names it,
    // then the metadata that names the list, as each level needs the id of the one below.
    auto stream = [&](const std::string& data) { return archive_over(pointers_to({put(data, ROBJ_ARCHIVE_STREAM)})); };
    // Registers the bytes as they are, for cases where the metadata itself is malformed.
    auto register_meta = [&](const std::string& data) {
        ChunkId id = put(data, ROBJ_ARCHIVE_META);
        manifest.archives().create("damaged", view(id), DateTime(), true);
        return id;
    };
    using msgpack::Value;
    // make is a function so that each damaged archive is stored just before it is tested, not all
    // of them when the table is built.
    struct Case {
        const char* what;
        std::function<ChunkId()> make;
    };
    const Case cases[] = {
        {"metadata not a map", [&] { return register_meta(msgpack::packb(Value(1))); }},
        {"metadata without a time", [&] { return register_meta(key->pack_metadata(Value::dict({{"version", Value(2)}, {"name", Value::str("x")}}))); }},
        {"metadata with a bad time",
         [&] {
             return register_meta(key->pack_metadata(
                 Value::dict({{"version", Value(2)}, {"name", Value::str("x")}, {"time", Value::str("yesterday")}})));
         }},
        {"metadata stored as another type", [&] { return archive_over(std::nullopt, ROBJ_FILE_STREAM); }},
        {"pointer list not an array",
         [&] { return archive_over(put(msgpack::packb(Value::str("x")), ROBJ_ARCHIVE_CHUNKIDS)); }},
        {"pointer with a short id",
         [&] { return archive_over(put(msgpack::packb(Value::array({Value::bin("short")})), ROBJ_ARCHIVE_CHUNKIDS)); }},
        {"stream of garbage", [&] { return stream(std::string(100, '\xc1')); }},
        {"stream of a non-item map", [&] { return stream(msgpack::packb(Value::dict({{"nonsense", Value(1)}}))); }},
        {"stream cut inside an item", [&] { return stream(file_item(0).packb().substr(0, 20)); }},
    };
    // Loaded directly, so that only the archive's own reading is tested.
    auto good = create("good");
    good->save();
    Archive damaged(manifest, good->id());
    for (const auto& c : cases) {
        ChunkId id = c.make();
        // Loading and reading are in one statement, because some damage concerns the metadata or
        // the pointers and some lies in the stream, which is decoded as the items are read.
        EXPECT_THROW(
            {
                damaged.load(id);
                auto items = damaged.iter_items();
                while (items.next()) {
                }
            },
            IntegrityError)
            << c.what;
    }
}

TEST_F(ArchiveTest, InfoAndTextForm) {
    // The text form prints local times, so the zone is fixed to get a known "+0000"; tzset() makes
    // the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    ArchiveOptions o = create_opts();
    o.start = DateTime::from_civil(2024, 3, 1, 10, 0, 0);
    // The clock below reads 90.0, so the duration is 90 seconds: the end is 10:01:30, printed as 1
    // minutes 30 seconds.
    o.start_monotonic = 0;
    FakeClock clock(DateTime::from_civil(2024, 6, 1).us(), 90.0);
    ScopedClock use_clock(clock);
    Archive a(manifest, std::string("info"), &cache, o);
    // The counter is set by hand on the archive's own statistics, which save() stores when it is
    // given no others.
    a.stats().nfiles = 1;
    a.save(std::nullopt, std::nullopt, DateTime::from_civil(2024, 3, 1, 10, 0, 0));
    const std::string fpr = a.fpr();
    EXPECT_EQ(a.str(), "Repository: " + repo.location().canonical_path() +
                           "\nArchive name: info\nArchive fingerprint: " + fpr +
                           "\nTime (start): Fri, 2024-03-01 10:00:00 +0000\nTime (end):   Fri, 2024-03-01 10:01:30 "
                           "+0000\nDuration: 1 minutes 30.000 seconds\n");

    Archive loaded(manifest, std::string("info"));
    // Taken from the reloaded archive, so the values come from the stored metadata and not from
    // the options above.
    ArchiveInfoRecord r = loaded.info();
    EXPECT_EQ(r.duration, 90.0);
    EXPECT_EQ(r.stats.nfiles, 1);
    EXPECT_EQ(r.command_line, "vesk create ::x");
    Json j = r.to_json();
    ASSERT_NE(j.find("chunker_params"), nullptr);
    // The options set no chunker parameters, so this is the default that gets recorded. Tags and
    // comment were not given either and appear as empty values, not as null.
    EXPECT_EQ(j.find("chunker_params")->dump(), "[\"buzhash\", 19, 23, 21, 4095]");
    EXPECT_EQ(j.find("tags")->dump(), "[]");
    EXPECT_EQ(j.find("comment")->dump(), "\"\"");
    EXPECT_EQ(j.find("start")->dump(), "\"2024-03-01T10:00:00.000000+00:00\"");
}

TEST_F(ArchiveTest, RecordedCommandLineHidesRepositorySecrets) {
    ArchiveOptions o = create_opts();
    o.command_line = std::vector<std::string>{"vesk", "--repo", "s3:key:secret@http://127.0.0.1:9000/bkt/r", "create", "x"};
    Archive a(manifest, std::string("secret"), &cache, o);
    ArchiveItem meta = a.save();
    // Checks the stored metadata, where the secret would last as long as the archive. The first
    // check alone would also pass if the whole argument were dropped; the second shows that it was
    // masked instead.
    EXPECT_EQ(meta.command_line->find("secret@"), std::string::npos) << *meta.command_line;
    EXPECT_NE(meta.command_line->find("REDACTED"), std::string::npos) << *meta.command_line;
}

}  // namespace
}  // namespace vesk
