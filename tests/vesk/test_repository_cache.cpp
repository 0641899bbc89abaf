// The fetched-object cache on a local repository (force_cache), with a
// FaultyRepository in between that counts what reaches the repository.
#include "vesk/repository_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/faulty_repository.h"
#include "support/memory_repository.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/crypto/key.h"
#include "vesk/repoobj.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testsupport::coded_error_of;
using testsupport::FaultyRepository;
using testsupport::InMemoryRepository;
using testsupport::ScopedEnv;
using testsupport::TempDir;

using testsupport::cid;

// Looks only at the direct entries of tmp, in whatever order the directory gives them, so callers
// use the count or emptiness and not the order.
std::vector<std::string> cache_dirs(const std::string& tmp) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().starts_with("vesk-cache-")) out.push_back(e.path().string());
    return out;
}

// Pulls the sequence to its end. The tests also call it just for its effect on the counters and
// drop the result, because a failure for a key shows up in next() and not in get_many().
std::vector<CachedObject> all(std::unique_ptr<CachedObjectSeq> seq) {
    std::vector<CachedObject> out;
    while (auto o = seq->next()) out.push_back(std::move(*o));
    return out;
}

class RepositoryCacheTest : public ::testing::Test {
protected:
    // The order of these members matters: tmp gives TMPDIR its value, and counted refers to repo.
    // Members are destroyed in reverse, so each is gone before what it depends on.
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path()};
    InMemoryRepository repo;
    FaultyRepository counted{repo};

    // Stored objects (a header is read of them with read_data false) whose
    // stored form starts with "object N".
    KeyBase key{key_kinds::PlaintextKey};
    RepoObj objs{key};
    void SetUp() override {
        objs.compressor = get_compressor("none");
        for (int i = 1; i <= 5; ++i) repo.put(cid(i), stored(i));
    }
    // Gives the same bytes on every call, so a test can compare a fetched value with stored(i).
    // For the one-digit i used here the plaintext is 8 + 100 = 108 bytes each time, so all entries
    // have one size, which the eviction test counts on.
    std::string stored(int i) {
        ObjectMeta meta;
        return objs.format(id_bytes(cid(i)), meta, "object " + std::to_string(i) + std::string(100, 'x'),
                           ROBJ_FILE_STREAM);
    }
    // The cache sits on top of counted, so a request answered from a file does not show in
    // counted.calls("get"). Tests that need the statistics cast the result down to
    // RepositoryCache.
    std::unique_ptr<RepositoryNoCache> forced(CacheIfRemoteOptions o = {}) {
        o.force_cache = true;
        return cache_if_remote(counted, std::move(o));
    }
};

// A repository that says it is reached through a server, whatever it
// forwards to.
class SaysRemote : public FaultyRepository {
public:
    using FaultyRepository::FaultyRepository;
    RepositoryTraits traits() const override { return {.remote = true}; }
};

// Without force_cache the repository's traits decide: a remote one gets the
// cache, a local one reads through.
TEST_F(RepositoryCacheTest, ARemoteRepositoryIsCachedALocalOneIsNot) {
    SaysRemote remote(repo);
    struct Case {
        const char* what;
        RepositoryBase& repository;
        FaultyRepository& counter;
        size_t gets;
    } cases[] = {{"remote", remote, remote, 1}, {"local", counted, counted, 2}};
    // gets also says which kind is expected: 1 means the second batch was answered by the cache, 2
    // means both batches went through to the repository.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto cache = cache_if_remote(c.repository);
        EXPECT_EQ(dynamic_cast<RepositoryCache*>(cache.get()) != nullptr, c.gets == 1);
        all(cache->get_many({cid(1)}));
        all(cache->get_many({cid(1)}));
        EXPECT_EQ(c.counter.calls("get"), c.gets);
    }
}

TEST_F(RepositoryCacheTest, AKeyAskedTwiceInOneBatchIsFetchedOnce) {
    auto cache = forced();
    // The third key repeats the first, so it counts as a hit within the same batch: two misses and
    // one hit. The later batch of two adds two hits, which makes three.
    auto got = all(cache->get_many({cid(1), cid(2), cid(1)}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].value->data, got[2].value->data);
    EXPECT_EQ(counted.calls("get"), 2u);
    auto& rc = dynamic_cast<RepositoryCache&>(*cache);
    EXPECT_EQ(rc.misses, 2u);
    EXPECT_EQ(rc.hits, 1u);
    // And again: all from the files.
    all(cache->get_many({cid(1), cid(2)}));
    EXPECT_EQ(counted.calls("get"), 2u);
    EXPECT_EQ(rc.hits, 3u);
}

TEST_F(RepositoryCacheTest, WholeObjectsAndHeadersAreSeparateEntriesNamedByTheirKeys) {
    auto cache = forced();
    auto& rc = dynamic_cast<RepositoryCache&>(*cache);
    all(cache->get_many({cid(3)}, true));
    all(cache->get_many({cid(3)}, false));
    EXPECT_EQ(rc.entries(), 2u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(rc.basedir())) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared. A name is
    // "01" for a whole object or "00" for a header, then the id in hex; the id of cid(3) is 32
    // bytes of 0x03.
    std::sort(names.begin(), names.end());
    std::string id_hex;
    for (int i = 0; i < 32; ++i) id_hex += "03";
    EXPECT_EQ(names, (std::vector<std::string>{"00" + id_hex, "01" + id_hex}));
    // Only the owner may enter the directory. The mask leaves out the set-id and sticky bits,
    // which are not part of the check.
    EXPECT_EQ(fs::status(rc.basedir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RepositoryCacheTest, GetFetchesWithoutStoringSoALaterBatchFetchesAgain) {
    auto cache = forced();
    auto& rc = dynamic_cast<RepositoryCache&>(*cache);
    // The first get() is one fetch and leaves no entry, the batch after it is the second fetch and
    // stores one, and the last get() reads that entry, so the count stays at two.
    EXPECT_EQ(cache->get(cid(4))->data, stored(4));
    EXPECT_EQ(rc.entries(), 0u);
    all(cache->get_many({cid(4)}));
    EXPECT_EQ(counted.calls("get"), 2u);
    EXPECT_EQ(rc.entries(), 1u);
    EXPECT_EQ(cache->get(cid(4))->data, stored(4));  // a cached entry is used
    EXPECT_EQ(counted.calls("get"), 2u);
}

TEST_F(RepositoryCacheTest, MissingObjectsComeAtTheirPositionAndAreNotCached) {
    auto cache = forced();
    // SetUp stores ids 1 to 5 only, so cid(9) is missing. With the last argument false it yields
    // an item without a value. With the default, the object before it is still delivered and the
    // failure comes at the missing one's turn.
    auto got = all(cache->get_many({cid(1), cid(9), cid(2)}, true, false));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[1].value);
    auto seq = cache->get_many({cid(1), cid(9)});
    EXPECT_TRUE(seq->next());
    EXPECT_EQ(coded_error_of([&] { seq->next(); }).substr(0, 3), "17:");
}

TEST_F(RepositoryCacheTest, EvictionKeepsTheCacheBelowAQuarterOfTheFreeSpace) {
    auto cache = forced();
    auto& rc = dynamic_cast<RepositoryCache&>(*cache);
    const uint64_t entry = stored(1).size();
    // The probe reports four times the wanted limit because the cache allows itself a quarter of
    // the free space. With an entry of 200 bytes it would report 2800, giving a limit of 700.
    rc.set_free_space_probe([&] { return 4 * (3 * entry + entry / 2); });  // room for three and a half
    EXPECT_EQ(rc.size_limit(), 3 * entry + entry / 2);
    all(cache->get_many({cid(1), cid(2), cid(3), cid(4), cid(5)}));
    // The fourth entry went over the limit: evicted down to 90 % of it (two
    // entries left), then the fifth made three.
    EXPECT_EQ(rc.evictions, 2u);
    EXPECT_EQ(rc.entries(), 3u);
    // Five entries were stored and two evicted, so three of equal size remain.
    EXPECT_EQ(rc.size(), 3 * entry);
    // Evicted entries are fetched again, one by one when the batch had them cached.
    auto got = all(cache->get_many({cid(1), cid(2), cid(3), cid(4), cid(5)}));
    // Five objects do not fit the limit, so entries can be evicted while this batch is being
    // drained. Order and content must hold all the same.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].value->data, stored(static_cast<int>(i) + 1));
}

TEST_F(RepositoryCacheTest, ALocalRepositoryWithoutForceIsReadThroughWithoutADirectory) {
    auto cache = cache_if_remote(counted);
    EXPECT_EQ(dynamic_cast<RepositoryCache*>(cache.get()), nullptr);
    // Reading through does not even merge a key repeated within one batch: both go to the
    // repository.
    all(cache->get_many({cid(1), cid(1)}));
    EXPECT_EQ(counted.calls("get"), 2u);
    EXPECT_TRUE(cache_dirs(tmp.path()).empty());
}

TEST_F(RepositoryCacheTest, CloseAndDestructionLeaveNoDirectory) {
    {
        auto cache = forced();
        all(cache->get_many({cid(1), cid(2)}));
        EXPECT_EQ(cache_dirs(tmp.path()).size(), 1u);
        cache->close();
        EXPECT_TRUE(cache_dirs(tmp.path()).empty());
        // Closing a second time, and destroying the closed cache after that, must do no harm.
        cache->close();
    }
    try {
        auto cache = forced();
        all(cache->get_many({cid(1)}));
        // The cache is destroyed while the stack unwinds, with no close() before it, so its
        // destructor alone has to remove the directory.
        throw Error("leaving by a failure");
    } catch (const Error&) {
    }
    EXPECT_TRUE(cache_dirs(tmp.path()).empty());
}

TEST_F(RepositoryCacheTest, TheDecryptedCacheYieldsPlaintextAndDetectsADamagedRecord) {
    // These hide the fixture's key and objs. No compressor is set here, and the id is the hash of
    // the plaintext, unlike the cid(i) of the fixture's objects.
    KeyBase key(key_kinds::PlaintextKey);
    RepoObj objs(key);
    std::string plain(5000, 'p');
    std::string id = key.id_hash(plain);
    ObjectMeta meta;
    std::string obj = objs.format(id, meta, plain, ROBJ_FILE_STREAM);
    ChunkId cidp = to_chunk_id(id);
    repo.put(cidp, obj);

    // A packer of one's own and the decrypted cache exclude each other. The refusal comes even for
    // this local repository without force_cache, where no cache would be built.
    CacheIfRemoteOptions bad;
    bad.decrypted_cache = &objs;
    bad.pack = [](const CachedValue& v) { return v.data; };
    EXPECT_THROW(cache_if_remote(counted, bad), ProgrammingError);

    CacheIfRemoteOptions o;
    o.decrypted_cache = &objs;
    auto cache = forced(o);
    auto& rc = dynamic_cast<RepositoryCache&>(*cache);
    auto first = all(cache->get_many({cidp}));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].value->data, plain);
    // The value carries the plaintext, while csize still tells the compressed size that format()
    // put into meta.
    EXPECT_EQ(first[0].value->csize, *meta.csize);
    auto again = all(cache->get_many({cidp}));
    EXPECT_EQ(again[0].value, first[0].value);
    EXPECT_EQ(rc.hits, 1u);

    // The entry's file name is worked out by hand: "01" and two lower-case hex digits for each
    // byte of the id, so 0x3f becomes "3f".
    std::string path = rc.basedir() + "/01" + [&] {
        std::string h;
        for (unsigned char c : id) {
            static const char d[] = "0123456789abcdef";
            h += d[c >> 4];
            h += d[c & 15];
        }
        return h;
    }();
    std::string record = testsupport::read_file(path);
    ASSERT_GT(record.size(), 14u);
    // Byte 14 is the first after the header, so one flipped bit damages the payload and leaves the
    // header readable. The digest must then fail on the next read of the entry.
    record[14] ^= 1;
    testsupport::write_file(path, record);
    EXPECT_EQ(coded_error_of([&] { all(cache->get_many({cidp})); }),
              "90: Data integrity error: detected corrupted data in metadata cache");
}

TEST(DecryptedRecord, HasItsHeaderBeforeTheCompressedPayload) {
    CachedValue v{1234, std::string(1000, 'a')};
    std::string rec = pack_decrypted_record(v);
    ASSERT_GT(rec.size(), 14u);
    uint32_t csize = 0;
    std::memcpy(&csize, rec.data(), 4);
    EXPECT_EQ(csize, 1234u);
    EXPECT_EQ(static_cast<unsigned char>(rec[12]), compressor_id::LZ4);
    uint64_t digest = 0;
    // The digest is stored with its highest byte first: each step shifts the value up by eight
    // bits and adds the next byte, so 01 02 would give 0x0102. It covers only the bytes from 14
    // on, not the header.
    for (int i = 0; i < 8; ++i) digest = (digest << 8) | static_cast<unsigned char>(rec[4 + i]);
    EXPECT_EQ(digest, xxh64(std::string_view(rec).substr(14)));
    EXPECT_EQ(unpack_decrypted_record(rec), v);
    // Ten bytes are less than a header, and that must be reported as damage and not read past the
    // end.
    EXPECT_THROW(unpack_decrypted_record(rec.substr(0, 10)), IntegrityError);
}

}  // namespace
}  // namespace vesk
