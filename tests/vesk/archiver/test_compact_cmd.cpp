// The garbage collector of compact over an in-memory repository: what it
// deletes and keeps, what stops it before anything is deleted, and what a
// run that fails midway leaves behind.
#include "vesk/archiver/compact_cmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/archive_doubles.h"
#include "support/faulty_backend.h"
#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/archive.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/remote.h"
#include "vesk/remote_repository.h"

namespace vesk {
namespace {

namespace kk = key_kinds;
using archiver::ArchiveGarbageCollector;
using testsupport::FaultyBackend;
using testsupport::FaultyRepository;
using testsupport::InMemoryRepository;
using testsupport::StoringChunkStore;

std::set<std::string> piece_names(const InMemoryRepository& r) {
    std::set<std::string> names;
    for (const auto& name : r.stored_names())
        if (name.starts_with("cache/chunks.")) names.insert(name);
    return names;
}

// Hex ids, so that a failure shows them readably.
using Ids = std::set<std::string>;

Ids object_ids(InMemoryRepository& r) {
    Ids ids;
    for (const auto& [id, obj] : testsupport::stored_objects(r)) ids.insert(id_hex(id));
    return ids;
}

// The real repository on an in-memory storage whose back end fails chosen
// calls.
std::unique_ptr<InMemoryRepository> repository_over_faulty_backend(FaultyBackend*& backend) {
    auto repo = std::make_unique<InMemoryRepository>("file:///memory-repository", InMemoryRepository::Start::Fresh);
    auto faulty = std::make_unique<FaultyBackend>(std::make_unique<store::MemoryBackend>(repo->storage()));
    backend = faulty.get();
    repo->replace_backend(std::move(faulty));
    repo->create();
    repo->open(false, 1.0);
    return repo;
}

// Two archives over an in-memory repository reached through fault injectors
// (of repository calls, and of back-end calls below the repository): "keep" with the files "a" and "shared", "gone" with "b" and
// "shared"; "gone" is soft-deleted. Every object is named by one cached
// chunk-index piece, as after a backup.
struct World {
    World() {
        key->init_from_random_data();
        key->init_ciphers();
        keep = make_archive("keep", {"content of a", "shared content"});
        keep_objects = object_ids(inner);
        gone = make_archive("gone", {"content of b", "shared content"});
        manifest.archives().delete_by_id(id_bytes(gone));
        cache_every_object();
    }

    ChunkId make_archive(const std::string& name, const std::vector<std::string>& contents) {
        ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create", name};
        Archive a(manifest, name, &store, o);
        for (size_t i = 0; i < contents.size(); ++i) {
            Item it;
            it.path = "file-" + std::to_string(i);
            it.mode = 0100644;
            it.mtime = 1700000000000000000LL;
            Statistics st;
            ChunkId id = to_chunk_id(key->id_hash(contents[i]));
            it.chunks = std::vector<ChunkListEntry>{store.add_chunk(id, {}, contents[i], st, true, ROBJ_FILE_STREAM)};
            a.add_item(it, false);
        }
        a.save();
        return a.id();
    }

    void cache_every_object() {
        ChunkIndex index;
        for (const auto& [id, obj] : testsupport::stored_objects(inner)) index.set(id_bytes(id), ChunkIndexEntry{});
        ChunkIndexAccess access(inner);
        PieceWriteOptions o;
        o.incremental = false;
        o.force_write = true;
        o.delete_other = true;
        write_chunkindex_to_repo_cache(access, index, o);
    }

    // The ids one piece names (there must be exactly one).
    Ids cached_ids() {
        auto names = piece_names(inner);
        EXPECT_EQ(names.size(), 1u);
        Ids ids;
        if (names.size() != 1) return ids;
        ChunkIndexAccess access(inner);
        auto index = read_chunkindex_from_repo_cache(access, names.begin()->substr(13));
        EXPECT_TRUE(index.has_value());
        if (index)
            for (const auto& [id, entry] : index->items()) ids.insert(id_hex(to_chunk_id(id)));
        return ids;
    }

    bool soft_deleted_entry() {
        const auto names = inner.stored_names();
        return std::find(names.begin(), names.end(), "archives/" + id_hex(gone) + ".del") != names.end();
    }

    ArchiveGarbageCollector collector(bool stats = false) { return ArchiveGarbageCollector(faulty, manifest, stats, false); }

    std::shared_ptr<KeyBase> key = std::make_shared<KeyBase>(kk::AESOCBRepoKey);
    FaultyBackend* backend = nullptr;
    std::unique_ptr<InMemoryRepository> inner_ = repository_over_faulty_backend(backend);
    InMemoryRepository& inner = *inner_;
    FaultyRepository faulty{inner};
    Manifest manifest{key, faulty};
    StoringChunkStore store{faulty, manifest.repo_objs()};
    ChunkId keep{}, gone{};
    Ids keep_objects;  // every object of "keep" (and "shared")
};

class CompactTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_logging();
        init_ec_warnings();
    }
    void TearDown() override { init_ec_warnings(); }
};

TEST_F(CompactTest, DeletesWhatOnlyTheSoftDeletedArchiveUsedAndCachesTheRest) {
    for (bool stats : {false, true}) {
        SCOPED_TRACE(stats ? "with --stats" : "without --stats");
        init_ec_warnings();
        World w;
        auto c = w.collector(stats);
        c.garbage_collect();
        EXPECT_EQ(object_ids(w.inner), w.keep_objects);
        EXPECT_FALSE(w.soft_deleted_entry());
        EXPECT_EQ(w.cached_ids(), w.keep_objects);
        EXPECT_FALSE(c.chunks.has_value());
        EXPECT_FALSE(c.repository_size().has_value());
        EXPECT_EQ(c.archives_count, 1u);
        EXPECT_EQ(c.total_files, 2u);
        EXPECT_EQ(c.total_size, std::string("content of a").size() + std::string("shared content").size());
        EXPECT_EQ(get_ec(), 0);
    }
}

TEST_F(CompactTest, RepositorySizeIsTheSumOfStoredSizesOnlyWithStats) {
    World w;
    auto with = w.collector(true);
    with.chunks = with.get_repository_chunks();
    uint64_t stored = 0;
    for (const auto& [id, obj] : testsupport::stored_objects(w.inner)) stored += obj.size();
    EXPECT_EQ(with.repository_size(), stored);

    auto without = w.collector(false);
    without.chunks = without.get_repository_chunks();
    EXPECT_EQ(without.chunks->size(), object_ids(w.inner).size());
    EXPECT_FALSE(without.repository_size().has_value());
}

// A present archive that cannot be read completely ends the run before any
// entry is purged or object deleted: its unreadable part may reference
// anything.
TEST_F(CompactTest, AnUnreadablePresentArchiveStopsTheRunBeforeAnythingIsDeleted) {
    struct Case {
        const char* what;
        std::function<ChunkId(World&)> victim;
        std::function<bool(const std::exception&)> expected;
    };
    auto loaded = [](World& w) { return std::make_unique<Archive>(w.manifest, w.keep); };
    const Case cases[] = {
        {"metadata object", [](World& w) { return w.keep; },
         [](const std::exception& e) { return dynamic_cast<const Archive::DoesNotExist*>(&e) != nullptr; }},
        {"item pointer object",
         [&](World& w) { return to_chunk_id(loaded(w)->metadata().item_ptrs->front()); },
         [](const std::exception& e) { return dynamic_cast<const Repository::ObjectNotFound*>(&e) != nullptr; }},
        {"item stream object",
         [&](World& w) { return to_chunk_id(loaded(w)->metadata().items->front()); },
         [](const std::exception& e) { return dynamic_cast<const Repository::ObjectNotFound*>(&e) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.inner.delete_(c.victim(w));
        const auto objects = object_ids(w.inner);
        const auto pieces = piece_names(w.inner);
        auto gc = w.collector();
        EXPECT_TRUE(testsupport::throws<std::exception>(
            [&] { gc.garbage_collect(); },
            [&](const std::exception& e) { EXPECT_TRUE(c.expected(e)) << e.what(); })) << "the run went on";
        EXPECT_EQ(w.faulty.calls("delete"), 0u);
        EXPECT_EQ(object_ids(w.inner), objects);
        EXPECT_TRUE(w.soft_deleted_entry());
        EXPECT_EQ(piece_names(w.inner), pieces);
    }
}

TEST_F(CompactTest, AMissingReferencedObjectIsAnErrorButTheUnusedOnesStillGo) {
    World w;
    const ChunkId lost = to_chunk_id(w.key->id_hash("content of a"));
    w.inner.delete_(lost);
    w.cache_every_object();  // the index does not know it any more
    auto c = w.collector();
    c.garbage_collect();
    EXPECT_EQ(c.missing_chunks, std::set<ChunkId>{lost});
    EXPECT_EQ(get_ec(), EXIT_ERROR);
    auto expected = w.keep_objects;
    expected.erase(id_hex(lost));
    EXPECT_EQ(object_ids(w.inner), expected);
}

// Whatever delete fails, the pieces that named the deleted objects are gone:
// the next backup must not trust them and reuse a deleted chunk.
TEST_F(CompactTest, ARunFailingAtAnyDeleteLeavesNoPieceAndTheNextRunsFinishTheWork) {
    const size_t unused = [] {
        World w;
        return object_ids(w.inner).size() - w.keep_objects.size();
    }();
    ASSERT_GT(unused, 0u);
    for (size_t k = 1; k <= unused; ++k) {
        SCOPED_TRACE("delete " + std::to_string(k) + " fails");
        init_ec_warnings();
        World w;
        w.faulty.fail("delete", k, std::make_exception_ptr(Error("disk on fire")));
        auto first = w.collector();
        EXPECT_THROW(first.garbage_collect(), Error);
        EXPECT_TRUE(piece_names(w.inner).empty());
        EXPECT_EQ(object_ids(w.inner).size(), w.keep_objects.size() + unused - (k - 1));
        for (const std::string& id : w.keep_objects) EXPECT_TRUE(object_ids(w.inner).count(id)) << id;

        w.faulty.heal();
        // Without a piece the index comes from the listing and holds every
        // object as used: that run deletes nothing, the one after it the rest.
        auto second = w.collector();
        second.garbage_collect();
        EXPECT_EQ(object_ids(w.inner).size(), w.keep_objects.size() + unused - (k - 1));
        auto third = w.collector();
        third.garbage_collect();
        EXPECT_EQ(object_ids(w.inner), w.keep_objects);
        EXPECT_EQ(w.cached_ids(), w.keep_objects);
        EXPECT_EQ(get_ec(), 0);
    }
}

// Below the repository every removal is a back-end delete: chunk-index
// pieces, the soft-deleted entry, objects. Whichever one fails, what is left
// never has a piece naming a missing object, nor misses an object in use.
TEST_F(CompactTest, WhicheverStoreDeleteFailsNoPieceNamesAMissingObject) {
    bool finished = false;
    for (size_t k = 1; !finished && k < 100; ++k) {
        SCOPED_TRACE("back-end delete " + std::to_string(k) + " fails");
        World w;
        w.backend->fail("delete", k, std::make_exception_ptr(store::BackendError("storage gone away")));
        const size_t before = w.backend->calls("delete");
        auto c = w.collector();
        try {
            c.garbage_collect();
            finished = w.backend->calls("delete") - before < k;
        } catch (const std::exception&) {
        }
        const Ids stored = object_ids(w.inner);
        for (const std::string& id : w.keep_objects) EXPECT_TRUE(stored.count(id)) << id;
        ChunkIndexAccess access(w.inner);
        for (const std::string& name : piece_names(w.inner)) {
            auto index = read_chunkindex_from_repo_cache(access, name.substr(13));
            ASSERT_TRUE(index.has_value()) << name;
            for (const auto& [id, entry] : index->items())
                EXPECT_TRUE(stored.count(id_hex(to_chunk_id(id)))) << name << " names " << id_hex(to_chunk_id(id));
        }
    }
    EXPECT_TRUE(finished);
}

TEST_F(CompactTest, ADeleteFailingLaterAsARemoteOneWouldStillFailsTheRun) {
    World w;
    w.faulty.fail("delete", 1, std::make_exception_ptr(Error("connection lost")), /*deferred=*/true);
    auto c = w.collector();
    EXPECT_THROW(c.garbage_collect(), Error);
    EXPECT_TRUE(piece_names(w.inner).empty());
}

TEST_F(CompactTest, ASoftDeletedEntryGoneMeanwhileIsAWarning) {
    World w;
    // With --stats the purge is the run's first store_delete.
    w.faulty.fail("store_delete", 1,
                  std::make_exception_ptr(store::ObjectNotFound("archives/" + id_hex(w.gone) + ".del")));
    auto c = w.collector(true);
    c.garbage_collect();
    EXPECT_EQ(get_ec(), EXIT_WARNING);
    EXPECT_EQ(object_ids(w.inner), w.keep_objects);
}

// The sweep of old temporaries is a clean-up: a failure of the storage,
// local or a server's (which comes as the server's error reply), is a
// warning and the run is done.
TEST_F(CompactTest, ASweepOfTemporariesThatFailsIsAWarning) {
    remote::ReceivedError reply;
    reply.exception_class = "OSError";
    reply.exception_short = "OSError: [Errno 5] Input/output error: '/srv/repo/data'";
    const std::pair<std::exception_ptr, std::string> cases[] = {
        {std::make_exception_ptr(store::BackendError("storage gone away")), "storage gone away"},
        {std::make_exception_ptr(OSError(EIO, "/repo/data")), "/repo/data"},
        {std::make_exception_ptr(RemoteEngine::RPCError(reply)), reply.exception_short},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        init_ec_warnings();
        World w;
        testsupport::LogCapture logs("info");
        w.faulty.fail("remove_stale_temporaries", 1, error);
        auto c = w.collector();
        c.garbage_collect();
        EXPECT_EQ(get_ec(), EXIT_WARNING);
        EXPECT_TRUE(logs.contains("Could not remove stale temporary files: ")) << logs.all();
        EXPECT_TRUE(logs.contains(text)) << logs.all();
        EXPECT_TRUE(logs.contains("Finished compaction")) << logs.all();
        EXPECT_EQ(object_ids(w.inner), w.keep_objects);
    }
}

}  // namespace
}  // namespace vesk
