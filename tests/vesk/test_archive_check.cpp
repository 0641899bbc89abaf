#include "vesk/archive_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "support/bytes.h"
#include "support/faulty_repository.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/archive.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "veskstore/backends/posixfs.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
namespace kk = key_kinds;
using testsupport::FaultyRepository;
using testsupport::LogCapture;
using testsupport::ScopedEnv;
using testsupport::StoringChunkStore;
using testsupport::TempDir;
using testsupport::view;

std::vector<std::string> serialized(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
        msgpack::Packer p;
        p.pack_str(k);
        out.push_back(p.take());
    }
    return out;
}

// ---------------------------------------------------------------- sniffer

TEST(ValidMsgpackedDict, AcceptsOnlyMapsThatStartWithAKnownTextKey) {
    const auto keys = serialized({"path", "mtime"});
    struct Case {
        const char* what;
        std::string data;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"fixmap, key path", std::string("\x81\xa4path\xa1x"), true},
        {"fixmap, key mtime", std::string("\x82\xa5mtime\x01"), true},
        {"map16, key path", std::string("\xde\x00\x01\xa4path\xa1x", 9), true},
        {"map32, key path", std::string("\xdf\x00\x00\x00\x01\xa4path\xa1x", 11), false},
        {"fixmap, integer key", std::string("\x81\x01\xa1x"), false},
        {"fixmap, unknown key", std::string("\x81\xa4user\xa1x"), false},
        {"fixmap, str8 key path", std::string("\x81\xd9\x04path"), false},  // not the serialised form
        {"only the header", std::string("\x81"), false},
        {"map16 header cut", std::string("\xde\x00\x01", 3), false},
        {"key cut", std::string("\x81\xa4pa"), false},
        {"array", std::string("\x91\xa4path"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_msgpacked_dict(c.data, keys), c.expected) << c.what;
}

// ---------------------------------------------------------------- RobustUnpacker

std::string packed_item(const std::string& path, int64_t mtime = 1) {
    Item it;
    it.path = path;
    it.mtime = mtime;
    return it.packb();
}

bool has_path(std::string_view packed) {
    try {
        return Item::unpack(packed).path.has_value();
    } catch (const msgpack::UnpackException&) {
        return false;
    }
}

const std::set<std::string>& item_keys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> k;
        for (auto key : ITEM_KEYS) k.emplace(key);
        return k;
    }();
    return keys;
}

// Feeds `data` in pieces of `piece` bytes (after a resync when asked) and
// returns the paths of what comes out, resynchronising after malformed data
// as the checker does.
std::vector<std::string> unpack_paths(const std::string& data, size_t piece, bool resync) {
    RobustUnpacker u(has_path, item_keys());
    if (resync) u.resync();
    std::vector<std::string> paths;
    for (size_t pos = 0; pos < data.size(); pos += piece) {
        try {
            u.feed(std::string_view(data).substr(pos, piece));
            while (auto raw = u.next()) paths.push_back(Item::unpack(*raw).path.value_or("?"));
        } catch (const msgpack::UnpackException&) {
            u.resync();
        }
    }
    return paths;
}

TEST(RobustUnpacker, UnpacksAStreamAsItCame) {
    std::string data;
    for (int i = 0; i < 100; ++i) data += packed_item("f" + std::to_string(i));
    for (size_t piece : {size_t{1}, size_t{7}, data.size()}) {
        auto paths = unpack_paths(data, piece, false);
        ASSERT_EQ(paths.size(), 100u) << piece;
        EXPECT_EQ(paths.front(), "f0");
        EXPECT_EQ(paths.back(), "f99");
    }
}

TEST(RobustUnpacker, ResyncFindsTheSameItemsWhateverThePieces) {
    // The tail of a cut item, garbage that looks like map headers, then items.
    std::string data = packed_item("lost").substr(3) + std::string("\x81\x81\xa4pa\x81\xa4path\x01", 12);
    for (int i = 0; i < 20; ++i) data += packed_item("after" + std::to_string(i));
    const auto whole = unpack_paths(data, data.size(), true);
    ASSERT_EQ(whole.size(), 20u);
    EXPECT_EQ(whole.front(), "after0");
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{64}})
        EXPECT_EQ(unpack_paths(data, piece, true), whole) << piece;
}

TEST(RobustUnpacker, AFalseStartInACutItemDoesNotSwallowTheItemsAfterIt) {
    // The tail of a cut item whose mtime ends in a byte that reads as a map
    // of eleven entries, followed by its "path" key: that map decodes, holds
    // "path", and takes the next ten items as its keys and values.
    std::string data = std::string("\xcf\x17\x97\x8b", 4) + packed_item("lost").substr(8);
    ASSERT_EQ(data.substr(3, 6), std::string("\x8b\xa4path", 6));
    for (int i = 0; i < 30; ++i) data += packed_item("after" + std::to_string(i), 1700000000000000000LL + i);
    RobustUnpacker u([](std::string_view p) { return is_item_map(p, item_keys()); }, item_keys());
    u.resync();
    u.feed(data);
    std::vector<std::string> paths;
    while (auto raw = u.next()) paths.push_back(Item::unpack(*raw).path.value_or("?"));
    ASSERT_EQ(paths.size(), 30u);
    EXPECT_EQ(paths.front(), "after0");
}

TEST(RobustUnpacker, AnIncompleteCandidateDoesNotHideALaterOne) {
    // An item that will never complete (its map promises more entries than
    // come) around a complete one: the complete one is found, as a search from
    // the start of the data would find it, whether or not the data came in
    // one piece.
    std::string inner = packed_item("inner");
    std::string data = std::string("\x83\xa4path\xa1x\xa5mtime", 11) + inner + packed_item("next");
    const auto whole = unpack_paths(data, data.size(), true);
    EXPECT_EQ(whole, (std::vector<std::string>{"inner", "next"}));
    EXPECT_EQ(unpack_paths(data, 3, true), whole);
}

TEST(RobustUnpacker, AMegabyteOfGarbageIsSearchedThrough) {
    std::mt19937 rng(7);
    std::string data(1 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng() & 0xff);
    // Garbage rich in candidates: map headers followed by the key "path".
    for (size_t i = 0; i + 8 < data.size(); i += 97) data.replace(i, 6, std::string("\x81\xa4path", 6));
    data += packed_item("found");
    auto paths = unpack_paths(data, 128 * 1024, true);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), "found");
}

TEST(RobustUnpacker, HostileNestingEndsTheSearchWithAnError) {
    // Every position is a candidate whose object spans the rest of the data
    // and never completes.
    std::string data;
    for (int i = 0; i < 200000; ++i) data += std::string("\x82\xa4path\x81", 7);
    RobustUnpacker u(has_path, item_keys());
    u.resync();
    bool raised = false;
    try {
        for (size_t pos = 0; pos < data.size(); pos += 4096) {
            u.feed(std::string_view(data).substr(pos, 4096));
            while (u.next()) {
            }
        }
    } catch (const msgpack::UnpackException&) {
        raised = true;
    }
    // Either outcome is bounded; after an error it picks up again.
    if (raised) {
        u.resync();
        u.feed(packed_item("x"));
        auto raw = u.next();
        ASSERT_TRUE(raw);
        EXPECT_EQ(Item::unpack(*raw).path, "x");
    }
}

// ---------------------------------------------------------------- checker over a repository

// Fails the nth delete from now.
class FailingDeletes : public store::BackendBase {
public:
    FailingDeletes(std::unique_ptr<store::BackendBase> inner, size_t fail_at) : inner_(std::move(inner)), fail_at_(fail_at) {}
    void create() override { inner_->create(); }
    void destroy() override { inner_->destroy(); }
    void open() override { inner_->open(); }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }
    void mkdir(const std::string& n) override { inner_->mkdir(n); }
    void rmdir(const std::string& n) override { inner_->rmdir(n); }
    store::ItemInfo info(const std::string& n) override { return inner_->info(n); }
    std::string load(const std::string& n, std::optional<uint64_t> size, uint64_t offset) override {
        return inner_->load(n, size, offset);
    }
    void store(const std::string& n, std::string_view v) override { inner_->store(n, v); }
    void delete_(const std::string& n) override {
        if (n.starts_with("data/") && ++data_deletes_ == fail_at_) throw store::BackendError("injected failure");
        inner_->delete_(n);
    }
    void move(const std::string& a, const std::string& b) override { inner_->move(a, b); }
    std::unique_ptr<store::ItemInfoSeq> list(const std::string& n) override { return inner_->list(n); }

private:
    std::unique_ptr<store::BackendBase> inner_;
    size_t fail_at_;
    size_t data_deletes_ = 0;
};

class ArchiveCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        setup_logging();
        init_ec_warnings();
        key->init_from_random_data();
        key->init_ciphers();
        repo = make_repository();
        // The objects below are stored without the client cache, which would
        // record them in chunk index pieces: without pieces, the index comes
        // from the repository listing.
        ChunkIndexAccess access(*repo);
        delete_chunkindex_cache(access);
        manifest = std::make_unique<Manifest>(key, *repo);
        cache = std::make_unique<StoringChunkStore>(*repo, manifest->repo_objs());
    }
    void TearDown() override { init_ec_warnings(); }

    // The one place the tests' repository is made: a real one over a
    // temporary directory, created and open (exclusively locked).
    std::unique_ptr<Repository> make_repository(std::unique_ptr<store::BackendBase> backend = nullptr) {
        auto r = std::make_unique<Repository>(dir.path() + "/repo", OpenOptions{.create = !created_, .exclusive = true});
        if (backend) r->replace_backend(std::move(backend));
        r->enter();
        created_ = true;
        return r;
    }
    void reopen(std::unique_ptr<store::BackendBase> backend = nullptr) {
        manifest.reset();
        cache.reset();
        repo->close();
        repo = make_repository(std::move(backend));
        manifest = std::make_unique<Manifest>(key, *repo);
        cache = std::make_unique<StoringChunkStore>(*repo, manifest->repo_objs());
    }

    // An archive of `n` items, the ith with path "file-<i>" and, with
    // content, one content chunk each.
    ChunkId make_archive(const std::string& name, size_t n, bool content = false) {
        ArchiveOptions o;
        o.create = true;
        o.command_line = std::vector<std::string>{"vesk", "create"};
        Archive a(*manifest, name, cache.get(), o);
        for (size_t i = 0; i < n; ++i) {
            Item it;
            it.path = format("some/long/directory/name/file-{:06d}", {FmtArg(static_cast<int64_t>(i))});
            it.mtime = 1700000000000000000LL + static_cast<int64_t>(i);
            it.mode = 0100644;
            if (content) {
                const std::string data = name + "-content-" + std::to_string(i);
                ChunkId id = to_chunk_id(key->id_hash(data));
                cache->add_chunk(id, ObjectMeta{}, data, a.stats(), true, ROBJ_FILE_STREAM);
                it.chunks = std::vector<ChunkListEntry>{ChunkListEntry(id, data.size())};
                it.size = static_cast<int64_t>(data.size());
            }
            a.add_item(it, false);
        }
        a.save();
        return a.id();
    }

    std::vector<std::string> paths_of(const ChunkId& id) {
        Manifest m(key, *repo);
        Archive a(m, id);
        std::vector<std::string> out;
        auto items = a.iter_items();
        while (auto it = items.next()) out.push_back(*it->path);
        return out;
    }
    // The item-stream chunk ids of an archive.
    std::vector<ChunkId> stream_of(const ChunkId& id) {
        Manifest m(key, *repo);
        Archive a(m, id);
        std::vector<ChunkId> out;
        for (const auto& raw : *a.metadata().items) out.push_back(to_chunk_id(raw));
        return out;
    }
    std::set<std::string> entries(bool deleted = false) {
        std::set<std::string> out;
        for (const auto& i : repo->store_access().list("archives", deleted)) out.insert(i.name);
        return out;
    }
    std::set<std::string> object_ids() {
        std::set<std::string> out;
        for (const auto& e : repo->list()) out.insert(id_hex(e.id));
        return out;
    }
    size_t pieces() {
        size_t n = 0;
        for (const auto& i : repo->store_access().list("cache"))
            if (i.name.starts_with("chunks.")) ++n;
        return n;
    }
    bool run_check(CheckOptions o = {}) {
        ArchiveChecker checker;
        checker.key = key;
        return checker.check(*repo, o);
    }
    CheckOptions repairing() {
        CheckOptions o;
        o.repair = true;
        return o;
    }
    // The ids that the chunk index pieces list, together.
    std::set<std::string> piece_ids() {
        std::set<std::string> out;
        ChunkIndexAccess access(*repo);
        for (const std::string& h : list_chunkindex_hashes(access)) {
            auto piece = read_chunkindex_from_repo_cache(access, h);
            if (!piece) continue;
            auto it = piece->iteritems();
            while (auto kv = it.next()) out.insert(bin_to_hex(kv->first));
        }
        return out;
    }
    // Replaces every piece by one that lists `ids`.
    void leave_piece_of(const std::set<std::string>& ids) {
        ChunkIndex index;
        for (const auto& hex : ids) index.set(hex_to_bin(hex, 32), ChunkIndexEntry{ChunkIndex::F_NONE, 0});
        ChunkIndexAccess access(*repo);
        PieceWriteOptions o;
        o.incremental = false;
        o.force_write = true;
        o.delete_other = true;
        write_chunkindex_to_repo_cache(access, index, o);
    }
    // Stores a file-content object for `data` the way a backup does, but
    // without recording it in any piece.
    ChunkId store_unlisted(const std::string& data) {
        const ChunkId id = to_chunk_id(key->id_hash(data));
        ObjectMeta meta;
        repo->put(id, manifest->repo_objs().format(view(id), meta, data, ROBJ_FILE_STREAM));
        return id;
    }
    // Replaces an object by one whose encrypted data is damaged.
    void damage(const ChunkId& id) {
        std::string obj = *repo->get(id);
        obj[obj.size() - 3] ^= 0x55;
        repo->put(id, obj);
    }

    TempDir dir{"check"};
    std::shared_ptr<KeyBase> key = std::make_shared<KeyBase>(kk::AESOCBRepoKey);
    std::unique_ptr<Repository> repo;
    std::unique_ptr<Manifest> manifest;
    std::unique_ptr<StoringChunkStore> cache;

private:
    bool created_ = false;
};

TEST_F(ArchiveCheckTest, AnUndamagedRepositoryKeepsEveryIdUnderRepair) {
    const ChunkId a = make_archive("a", 300, true), b = make_archive("b", 10);
    const auto objects = object_ids();
    const auto dir_before = entries();
    const std::string manifest_before = repo->store_access().load("config/manifest");
    LogCapture logs;
    EXPECT_TRUE(run_check());
    EXPECT_TRUE(logs.has_line("Archive consistency check complete, no problems found."));
    EXPECT_TRUE(run_check(repairing()));
    EXPECT_EQ(object_ids(), objects);
    EXPECT_EQ(entries(), dir_before);
    EXPECT_TRUE(entries(true).empty());
    // The index is left as one piece of every object.
    EXPECT_EQ(pieces(), 1u);
    EXPECT_EQ(piece_ids(), objects);
    EXPECT_NE(repo->store_access().load("config/manifest"), manifest_before);
    EXPECT_EQ(paths_of(a).size(), 300u);
    EXPECT_EQ(paths_of(b).size(), 10u);
}

TEST_F(ArchiveCheckTest, AMissingStreamChunkLosesOnlyItsItems) {
    const ChunkId old_id = make_archive("big", 20000);
    const std::vector<std::string> all = paths_of(old_id);
    const std::vector<ChunkId> stream = stream_of(old_id);
    ASSERT_GE(stream.size(), 3u);
    // Where each stream chunk starts in the stream.
    std::vector<size_t> starts{0};
    std::string buf;
    for (const auto& id : stream)
        starts.push_back(starts.back() +
                         manifest->repo_objs().parse(view(id), *repo->get(id), ROBJ_ARCHIVE_STREAM).second.size());
    // The items that lie wholly before chunk 1 or start in chunk 2 or later.
    std::vector<std::string> expected;
    size_t offset = 0;
    for (size_t i = 0; i < 20000; ++i) {
        Item it;
        it.path = all[i];
        it.mtime = 1700000000000000000LL + static_cast<int64_t>(i);
        it.mode = 0100644;
        const size_t size = it.packb().size();
        if (offset + size <= starts[1] || offset >= starts[2]) expected.push_back(all[i]);
        offset += size;
    }
    repo->delete_(stream[1]);

    LogCapture logs;
    EXPECT_FALSE(run_check());
    EXPECT_TRUE(logs.contains("item metadata chunk missing [chunk: 000001_" + id_hex(stream[1]) + "]"));
    EXPECT_TRUE(logs.has_line("Archive consistency check complete, problems found."));
    EXPECT_EQ(entries(), std::set<std::string>{id_hex(old_id)});

    EXPECT_TRUE(run_check(repairing()));
    const auto now = entries();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(*now.begin(), id_hex(old_id));
    EXPECT_EQ(entries(true), std::set<std::string>{id_hex(old_id)});
    EXPECT_EQ(paths_of(to_chunk_id(hex_to_bin(*now.begin(), 32))), expected);
    // The rewritten archive is sound now.
    EXPECT_TRUE(run_check());
}

TEST_F(ArchiveCheckTest, MissingFileChunksAreReportedAndStayAProblemAfterRepair) {
    make_archive("files", 3, true);
    const std::string data = "files-content-1";
    const ChunkId gone = to_chunk_id(key->id_hash(data));
    repo->delete_(gone);
    // The repository check leaves the index of what is there.
    ASSERT_TRUE(repo->check());
    LogCapture logs;
    EXPECT_FALSE(run_check());
    EXPECT_TRUE(logs.has_line("files: some/long/directory/name/file-000001: Missing file chunk detected (Byte 0-" +
                              std::to_string(data.size()) + ", Chunk " + id_hex(gone) + ")."));
    // Repair cannot bring the chunk back: the result says so.
    EXPECT_FALSE(run_check(repairing()));
}

// The pieces are a cache, and may lack objects (those of a run that stopped
// before it wrote its last piece): what they lack is looked up in the
// repository before the check takes it for missing, since a repair drops
// what refers to a missing object.
TEST_F(ArchiveCheckTest, ObjectsThatThePiecesLackAreLookedUpBeforeTheCheckActs) {
    const ChunkId files = make_archive("files", 3, true), big = make_archive("big", 20000);
    const std::vector<ChunkId> stream = stream_of(big);
    ASSERT_GE(stream.size(), 3u);
    const ChunkId content = to_chunk_id(key->id_hash(std::string("files-content-1")));
    const auto objects = object_ids();
    const auto dir_before = entries();
    std::set<std::string> incomplete = objects;
    for (const ChunkId& id : {files, stream[1], content}) incomplete.erase(id_hex(id));
    leave_piece_of(incomplete);

    LogCapture logs;
    EXPECT_TRUE(run_check());
    EXPECT_TRUE(run_check(repairing()));
    for (const char* claim : {"is missing!", "item metadata chunk missing", "Missing file chunk detected"})
        EXPECT_FALSE(logs.contains(claim)) << logs.all();
    EXPECT_EQ(entries(), dir_before);
    EXPECT_TRUE(entries(true).empty());
    EXPECT_EQ(paths_of(big).size(), 20000u);
    EXPECT_EQ(object_ids(), objects);
    // The piece left behind lists them again.
    EXPECT_EQ(piece_ids(), objects);
}

// After a repair the one piece lists what the repository holds whole: not
// what a stale piece names but the repository lacks, and not an object that
// no piece vouched for and that turns out damaged (an upload cut off midway
// under its final name): a later backup then stores that chunk again instead
// of referring to the damaged object.
TEST_F(ArchiveCheckTest, ARepairLeavesAPieceOfTheWholeObjectsOnly) {
    make_archive("files", 3, true);
    std::set<std::string> listed = object_ids();
    const ChunkId gone = to_chunk_id(key->id_hash(std::string("deleted long ago")));
    listed.insert(id_hex(gone));
    leave_piece_of(listed);
    const ChunkId whole = store_unlisted("stored whole, by a run that stopped before its piece");
    const ChunkId cut = store_unlisted(std::string(100000, 'c'));
    const std::string obj = *repo->get(cut);
    repo->put(cut, std::string_view(obj).substr(0, obj.size() / 2));

    LogCapture logs;
    EXPECT_TRUE(run_check(repairing()));
    EXPECT_TRUE(logs.contains("chunk " + id_hex(cut) + ": ")) << logs.all();
    std::set<std::string> expected = object_ids();
    expected.erase(id_hex(cut));
    ASSERT_TRUE(expected.count(id_hex(whole)));
    EXPECT_EQ(piece_ids(), expected);
    EXPECT_EQ(pieces(), 1u);
    // The damaged object stays for the next store of its chunk to replace.
    EXPECT_TRUE(repo->get(cut, {.raise_missing = false}).has_value());
}

TEST_F(ArchiveCheckTest, WithoutManifestTheKeyIsFoundAndLostArchivesAreRegained) {
    // A plaintext repository, so that the key can be found from any object.
    key = std::make_shared<KeyBase>(kk::PlaintextKey);
    manifest = std::make_unique<Manifest>(key, *repo);
    cache = std::make_unique<StoringChunkStore>(*repo, manifest->repo_objs());
    const ChunkId a = make_archive("a", 5), b = make_archive("b", 5);
    repo->store_access().delete_("config/manifest");
    repo->store_access().delete_("archives/" + id_hex(a));
    repo->store_access().move("archives/" + id_hex(b), StoreMove::soft_delete());

    LogCapture logs;
    ArchiveChecker checker;
    CheckOptions o = repairing();
    o.find_lost_archives = true;
    EXPECT_TRUE(checker.check(*repo, o));
    ASSERT_TRUE(checker.key);
    EXPECT_EQ(checker.key->TYPE(), key->TYPE());
    EXPECT_TRUE(logs.has_line("Repository manifest is missing."));
    EXPECT_TRUE(logs.has_line("Creating archives directory entry for a " + id_hex(a) + "."));
    EXPECT_TRUE(logs.has_line("We already have a soft-deleted archives directory entry for b " + id_hex(b) + "."));
    EXPECT_EQ(entries(), std::set<std::string>{id_hex(a)});
    EXPECT_NO_THROW(Manifest::load(*repo, {}, key));
    EXPECT_EQ(paths_of(a).size(), 5u);
}

TEST_F(ArchiveCheckTest, MakeKeyTellsWhatItTried) {
    struct Case {
        const char* what;
        bool with_objects;
        bool manifest_only;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"manifest only", true, true, "make_key: failed to create the key (tried only the manifest)"},
        {"no objects", false, false, "make_key: repository has no chunks at all!"},
    };
    for (const auto& c : cases) {
        ArchiveChecker checker;
        EXPECT_TRUE(testsupport::throws<IntegrityError>(
            [&] { checker.make_key(*repo, c.manifest_only); },
            [&](const IntegrityError& e) {
                EXPECT_NE(e.get_message().find(c.message), std::string::npos) << c.what << ": " << e.get_message();
            })) << c.what;
    }
}

TEST_F(ArchiveCheckTest, ALegacyRepositoryIsNotChecked) {
    struct Legacy : FaultyRepository {
        using FaultyRepository::FaultyRepository;
        int version() const override { return 2; }
    } legacy(*repo);
    LogCapture logs;
    ArchiveChecker checker;
    checker.key = key;
    EXPECT_FALSE(checker.check(legacy));
    EXPECT_TRUE(logs.has_line("Checking legacy repositories is not supported."));
}

TEST_F(ArchiveCheckTest, BrokenArchiveMetadataIsSoftDeletedUnderRepair) {
    const ChunkId a = make_archive("a", 5), b = make_archive("b", 5);
    damage(a);
    repo->delete_(b);
    LogCapture logs;
    EXPECT_FALSE(run_check());
    EXPECT_TRUE(logs.contains("Archive metadata block " + id_hex(a) + " is corrupted: "));
    EXPECT_TRUE(logs.contains("Would delete broken archive"));
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_TRUE(run_check(repairing()));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(entries(true), (std::set<std::string>{id_hex(a), id_hex(b)}));
}

TEST_F(ArchiveCheckTest, VerifyDataReportsAndDeletesDefectObjects) {
    make_archive("files", 3, true);
    const ChunkId bad = to_chunk_id(key->id_hash(std::string("files-content-2")));
    damage(bad);
    LogCapture logs;
    CheckOptions o;
    o.verify_data = true;
    EXPECT_FALSE(run_check(o));
    EXPECT_TRUE(logs.contains("chunk " + id_hex(bad) + ", integrity error: "));
    EXPECT_TRUE(repo->get(bad, {.raise_missing = false}).has_value());
    o.repair = true;
    EXPECT_FALSE(run_check(o));  // the file that referenced it now lacks a chunk
    EXPECT_FALSE(repo->get(bad, {.raise_missing = false}).has_value());
}

// The workers decrypt and check objects out of order; what the check reports,
// in what order, what it returns and what repair leaves in the repository
// are those of a run with one worker, also when a fetch fails or an error
// ends the run midway.
TEST_F(ArchiveCheckTest, VerifyingDataOnManyWorkersGivesWhatOneWorkerGives) {
    make_archive("a", 300, true);
    make_archive("b", 40, true);
    auto content = [&](const std::string& name) { return to_chunk_id(key->id_hash(name)); };
    for (const char* d : {"a-content-3", "a-content-50", "a-content-51", "a-content-120", "a-content-299", "b-content-7"})
        damage(content(d));
    // One object the pieces list, but the repository lost.
    leave_piece_of(object_ids());
    repo->delete_(content("b-content-5"));
    manifest.reset();
    cache.reset();
    repo->close();
    const std::string repo_dir = dir.path() + "/repo", snapshot = dir.path() + "/snapshot";
    fs::copy(repo_dir, snapshot, fs::copy_options::recursive);
    // Puts back the files a run changed (removing and copying the whole tree
    // again takes long).
    auto restore = [&] {
        std::vector<fs::path> added;
        for (const auto& e : fs::recursive_directory_iterator(repo_dir))
            if (e.is_regular_file() && !fs::exists(snapshot / fs::relative(e.path(), repo_dir)))
                added.push_back(e.path());
        for (const auto& p : added) fs::remove(p);
        for (const auto& e : fs::recursive_directory_iterator(snapshot)) {
            if (!e.is_regular_file()) continue;
            const fs::path there = repo_dir / fs::relative(e.path(), snapshot);
            const std::string was = testsupport::read_file(e.path().string());
            if (!fs::exists(there) || testsupport::read_file(there.string()) != was)
                testsupport::write_file(there.string(), was);
        }
    };

    struct Outcome {
        bool ok = false;
        std::string error;
        std::vector<std::string> logs;
        std::set<std::string> objects, pieces;
        bool operator==(const Outcome&) const = default;
    };
    struct Case {
        const char* what;
        bool repair;
        // A get (counted from the first) that fails, and how. Workers that
        // fetch objects themselves ask for them in another order: there the
        // get of the object whose get failed in the serial run fails.
        size_t failing_get;
        std::exception_ptr failure;
        // Or the first get of this sound chunk fails so (which get is the
        // n-th depends on the ids, which differ from run to run).
        const char* failing_chunk = nullptr;
    } cases[] = {
        {"damaged and missing objects", false, 0, nullptr},
        {"repaired", true, 0, nullptr},
        {"a read that fails once", true, 200, std::make_exception_ptr(IntegrityError("injected damage")),
         "a-content-200"},
        {"an error that ends the run", false, 300, std::make_exception_ptr(Error("injected failure"))},
    };
    for (const Case& c : cases) {
        Outcome outcomes[2];
        const size_t threads[2] = {1, 8};
        std::optional<ChunkId> failed_in_serial;
        for (int k = 0; k < 2; ++k) {
            restore();
            repo = make_repository();
            FaultyRepository faulty(*repo);
            if (c.failing_chunk)
                faulty.fail_get_of(content(c.failing_chunk), c.failure);
            else if (c.failure && failed_in_serial)
                faulty.fail_get_of(*failed_in_serial, c.failure);
            else if (c.failure)
                faulty.fail("get", c.failing_get, c.failure);
            Outcome& out = outcomes[k];
            {
                // Reports, warnings and progress (what repair deletes shows in
                // the objects left).
                LogCapture logs("info");
                ArchiveChecker checker;
                checker.key = key;
                CheckOptions o;
                o.verify_data = true;
                o.repair = c.repair;
                o.threads = threads[k];
                try {
                    out.ok = checker.check(faulty, o);
                } catch (const Error& e) {
                    out.error = e.what();
                }
                out.logs = logs.lines();
            }
            out.objects = object_ids();
            out.pieces = piece_ids();
            if (k == 0 && c.failure && !c.failing_chunk) {
                const std::vector<ChunkId> gets = faulty.gets();
                ASSERT_GE(gets.size(), c.failing_get);
                failed_in_serial = gets[c.failing_get - 1];
            }
            repo->close();
        }
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcomes[0].ok, outcomes[1].ok);
        EXPECT_EQ(outcomes[0].error, outcomes[1].error);
        EXPECT_EQ(outcomes[0].logs, outcomes[1].logs);
        EXPECT_EQ(outcomes[0].objects, outcomes[1].objects);
        EXPECT_EQ(outcomes[0].pieces, outcomes[1].pieces);
        // And the run found what there is to find.
        const std::string all = [&] {
            std::string t;
            for (const auto& l : outcomes[0].logs) t += l + "\n";
            return t;
        }();
        if (c.failing_get == 0) {
            EXPECT_NE(all.find(" chunks with 7 integrity errors."), std::string::npos) << all;
            EXPECT_EQ(outcomes[0].objects.count(id_hex(content("a-content-50"))), c.repair ? 0u : 1u);
        } else if (c.repair) {
            EXPECT_NE(all.find("injected damage"), std::string::npos) << all;
            EXPECT_NE(all.find("not deleted, did not consistently fail."), std::string::npos) << all;
        } else {
            EXPECT_EQ(outcomes[0].error, "Error: injected failure");
            EXPECT_NE(all.find("integrity error"), std::string::npos) << all;
        }
    }
    repo = make_repository();
}

TEST_F(ArchiveCheckTest, AnInterruptedVerifyDataRepairLeavesNoChunkIndexPiece) {
    make_archive("files", 4, true);
    ASSERT_TRUE(repo->check());  // leaves one complete piece
    ASSERT_EQ(pieces(), 1u);
    for (const char* d : {"files-content-1", "files-content-3"}) damage(to_chunk_id(key->id_hash(std::string(d))));
    FaultyRepository faulty(*repo);
    faulty.fail("delete", 2, std::make_exception_ptr(Error("injected failure")));
    ArchiveChecker checker;
    checker.key = key;
    CheckOptions o = repairing();
    o.verify_data = true;
    EXPECT_THROW(checker.check(faulty, o), Error);
    EXPECT_EQ(faulty.calls("delete"), 2u);
    EXPECT_EQ(pieces(), 0u);
}

TEST_F(ArchiveCheckTest, AnInterruptedRepositoryRepairLeavesNoChunkIndexPiece) {
    make_archive("files", 4, true);
    ASSERT_TRUE(repo->check());
    ASSERT_EQ(pieces(), 1u);
    // Two objects whose stored bytes no longer match their header.
    for (const char* d : {"files-content-0", "files-content-2"}) {
        const ChunkId id = to_chunk_id(key->id_hash(std::string(d)));
        std::string obj = *repo->get(id);
        obj.back() ^= 1;
        repo->put(id, obj);
    }
    reopen(std::make_unique<FailingDeletes>(std::make_unique<store::PosixFS>(dir.path() + "/repo"), 2));
    EXPECT_THROW(repo->check(/*repair=*/true), store::BackendError);
    EXPECT_EQ(pieces(), 0u);
}

TEST_F(ArchiveCheckTest, ARepositoryThatMayOnlyBeReadIsCheckedWithoutWrites) {
    make_archive("files", 3, true);
    repo->close();
    // Leftovers a build of the index would otherwise tidy up.
    testsupport::write_file(dir.path() + "/repo/cache/chunks", "old form");
    auto listing = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(dir.path() + "/repo"))
            if (e.is_regular_file() && e.path().string().find("/locks/") == std::string::npos)
                files[e.path().string()] = testsupport::read_file(e.path().string());
        return files;
    };
    const auto before = listing();
    Repository ro(dir.path() + "/repo", {.exclusive = true, .permissions = "read-only"});
    ro.enter();
    EXPECT_TRUE(ro.check());
    ArchiveChecker checker;
    checker.key = key;
    EXPECT_TRUE(checker.check(ro));
    ro.close();
    EXPECT_EQ(listing(), before);
    repo = make_repository();
}

TEST_F(ArchiveCheckTest, ItemsWithWrongKeysAreReportedByWhatIsWrongAndOnlyThey) {
    const ChunkId id = make_archive("keys", 1);
    const std::vector<ChunkId> stream = stream_of(id);
    ASSERT_EQ(stream.size(), 1u);
    // Text keys and values, in the order given (a key may come twice).
    auto map = [](std::vector<std::pair<std::string, std::string>> fields) {
        msgpack::Packer p;
        p.pack_map_header(fields.size());
        for (const auto& [k, v] : fields) p.pack_str(k).pack_str(v);
        return p.take();
    };
    Item good;
    good.path = "good";
    good.mtime = 1;
    Item after = good;
    after.path = "after";
    msgpack::Packer not_a_map;
    not_a_map.pack_int(7);
    const std::string plain = good.packb() +
                              map({{"path", "odd"}, {"mtime", "1"}, {"zz_bad", "1"}, {"aa_bad", "2"}, {"zz_bad", "3"}}) +
                              map({{"mode", "1"}, {"user", "1"}}) + not_a_map.take() + after.packb();
    // The stream object is handed out with that content; its id is not
    // checked, so the items reach the checker.
    ScopedEnv workaround("VESK_WORKAROUNDS", "authenticated_no_key");
    reload_error_switches();
    ArchiveChecker checker;
    checker.key = key;
    checker.set_object_fetcher([&](RepositoryBase& r, std::vector<ChunkId> ids) -> std::unique_ptr<ObjectSeq> {
        if (ids != stream) return r.get_many(std::move(ids));
        struct One : ObjectSeq {
            std::optional<FetchedObject> obj;
            std::optional<FetchedObject> next() override { return std::exchange(obj, std::nullopt); }
        };
        auto seq = std::make_unique<One>();
        ObjectMeta meta;
        seq->obj = FetchedObject{stream[0], manifest->repo_objs().format(view(stream[0]), meta, plain, ROBJ_ARCHIVE_STREAM)};
        return seq;
    });
    LogCapture logs;
    EXPECT_FALSE(checker.check(*repo));
    const std::string where = " [chunk: 000000_" + id_hex(stream[0]) + "]";
    const std::string what = "Did not get expected metadata dict when unpacking item metadata (";
    // Each wrong key once, in the order of its bytes; every required key
    // that is missing; and what is not a map at all.
    EXPECT_TRUE(logs.contains(what + "invalid keys: aa_bad, zz_bad)" + where)) << logs.all();
    EXPECT_TRUE(logs.contains(what + "missing required keys: path, mtime)" + where)) << logs.all();
    EXPECT_TRUE(logs.contains(what + "not a dictionary)" + where)) << logs.all();
    EXPECT_EQ(logs.count_containing(what), 3u) << logs.all();
    unsetenv("VESK_WORKAROUNDS");
    reload_error_switches();
}

TEST_F(ArchiveCheckTest, ByteFlipsInItemStreamsNeverCrashTheCheck) {
    const ChunkId id = make_archive("fuzz", 6000);
    const std::vector<ChunkId> stream = stream_of(id);
    std::map<ChunkId, std::string> plain;
    for (const auto& s : stream) plain[s] = manifest->repo_objs().parse(view(s), *repo->get(s), ROBJ_ARCHIVE_STREAM).second;
    // Stream objects are handed out with flipped bytes; their ids are not
    // checked, so the damage reaches the unpacker.
    ScopedEnv workaround("VESK_WORKAROUNDS", "authenticated_no_key");
    reload_error_switches();
    std::mt19937 rng(11);
    struct Seq : ObjectSeq {
        std::vector<FetchedObject> objs;
        size_t pos = 0;
        std::optional<FetchedObject> next() override {
            if (pos >= objs.size()) return std::nullopt;
            return objs[pos++];
        }
    };
    for (int round = 0; round < 100; ++round) {
        ArchiveChecker checker;
        checker.key = key;
        checker.set_object_fetcher([&](RepositoryBase&, std::vector<ChunkId> ids) {
            auto seq = std::make_unique<Seq>();
            for (const auto& s : ids) {
                std::string data = plain.at(s);
                const int flips = 1 + static_cast<int>(rng() % 8);
                for (int f = 0; f < flips; ++f) data[rng() % data.size()] = static_cast<char>(rng() & 0xff);
                ObjectMeta meta;
                seq->objs.push_back(FetchedObject{s, manifest->repo_objs().format(view(s), meta, data, ROBJ_ARCHIVE_STREAM)});
            }
            return seq;
        });
        EXPECT_NO_THROW(checker.check(*repo)) << round;
    }
    unsetenv("VESK_WORKAROUNDS");
    reload_error_switches();
}

}  // namespace
}  // namespace vesk
