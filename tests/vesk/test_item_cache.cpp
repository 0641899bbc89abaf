/*
 * Checks that an item cache gives every accepted item of an archive's stream an inode and can load
 * an equal item back from that number. Items are packed with msgpack, cut into chunks of a chosen
 * size, stored as stream objects and read through iter_archive_items. The cut decides the path: an
 * item wholly inside one chunk is counted as indirect, one that crosses a boundary as direct and
 * kept in the spool. Both kinds share one meta array of 32-byte chunk slots and 9-byte entries,
 * and an inode is INODE_BASE plus the entry's offset there.
 */
#include "vesk/item_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "support/outcome.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/helpers/errors.h"
#include "vesk/repository_cache.h"

namespace vesk {
namespace {

using testsupport::ExtractionTest;

// The size also shifts mtime, so items numbered by size differ in path, mtime and size, and a
// mix-up between neighbours fails the comparison.
Item itemcache_test_item(const std::string& path, int64_t size = 0) {
    Item it;
    it.path = path;
    it.mode = S_IFREG | 0644;
    it.mtime = 1700000000LL * 1000000000LL + size;
    it.size = size;
    it.user = "someone";
    return it;
}

class ItemCacheTest : public ExtractionTest {
protected:
    // The item stream of `items`, cut into chunks of at most `piece` bytes
    // (0: one chunk), stored as item-stream objects.
    std::vector<ChunkId> store_stream(const std::vector<Item>& items, size_t piece = 0) {
        msgpack::Packer p;
        for (const Item& it : items) it.pack(p);
        return store_pieces(p.buffer(), piece);
    }
    std::vector<ChunkId> store_pieces(std::string_view stream, size_t piece) {
        std::vector<ChunkId> ids;
        // With piece 0 the step becomes the whole stream. An empty stream leaves the step at 0,
        // but the loop below then never runs and no ids come back.
        if (piece == 0) piece = stream.size();
        for (size_t pos = 0; pos < stream.size(); pos += piece)
            ids.push_back(put_chunk(stream.substr(pos, piece), ROBJ_ARCHIVE_STREAM).id);
        return ids;
    }
    // Drains the sequence, so an error in the stream leaves through this call and the entries read
    // so far are lost; tests that expect a fault step the sequence themselves.
    std::vector<ItemCache::Entry> read_all(ItemCache& cache, std::vector<ChunkId> ids, ItemCache::Filter filter = {}) {
        std::vector<ItemCache::Entry> out;
        auto seq = cache.iter_archive_items(std::move(ids), std::move(filter));
        while (auto e = seq.next()) out.push_back(std::move(*e));
        return out;
    }

    // Built from the base fixture's repo and manifest, which exist before this member and outlive
    // it. The options hold only a pointer to the manifest's object layer.
    std::unique_ptr<RepositoryNoCache> decrypted = [this] {
        CacheIfRemoteOptions o;
        o.decrypted_cache = &manifest.repo_objs();
        return cache_if_remote(repo, std::move(o));
    }();
};

std::vector<Item> itemcache_numbered(size_t n, const std::string& stem = "dir/file") {
    std::vector<Item> items;
    for (size_t i = 0; i < n; ++i) items.push_back(itemcache_test_item(stem + std::to_string(i), int64_t(i)));
    return items;
}

TEST_F(ItemCacheTest, InodesFollowTheEntriesAndLoadTheRecordsBack) {
    // One chunk: the slot, then one 9-byte entry per item.
    ItemCache cache(*decrypted);
    const std::vector<Item> items = itemcache_numbered(5);
    auto got = read_all(cache, store_stream(items));
    ASSERT_EQ(got.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // The slot fills offsets 0 to 31, so the five entries start at 32, 41, 50, 59 and 68,
        // giving inodes 1000032 to 1000068.
        EXPECT_EQ(got[i].inode, 1000032 + 9 * i);
        EXPECT_EQ(got[i].item, items[i]);
        EXPECT_EQ(cache.get(got[i].inode), items[i]);
    }
    EXPECT_EQ(cache.indirect_items, 5u);
    EXPECT_EQ(cache.direct_items, 0u);
    EXPECT_EQ(cache.write_offset(), 32u + 5 * 9);
    EXPECT_EQ(cache.meta_size(), ItemCache::GROW_META_BY);
    EXPECT_EQ(cache.spool_size(), 0u);
}

TEST_F(ItemCacheTest, SpanningItemsAreSpooledAndLoadEqualToInChunkOnes) {
    // Tiny chunks: most items span several, and many chunks hold no item end
    // (each still gets its slot). A large record spans chunks for sure and
    // takes more than one 1024-byte read of the spool.
    std::vector<Item> items = itemcache_numbered(6);
    // At 100 bytes a chunk this user name alone needs at least 30 chunks, so a direct item is
    // certain even for the largest piece.
    items[3].user = std::string(3000, 'u');
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100}}) {
        SCOPED_TRACE(piece);
        ItemCache cache(*decrypted);
        std::vector<ChunkId> ids = store_stream(items, piece);
        auto got = read_all(cache, ids);
        ASSERT_EQ(got.size(), items.size());
        EXPECT_GT(cache.direct_items, 0u);
        EXPECT_EQ(cache.direct_items + cache.indirect_items, items.size());
        // Must be checked before the second read below, which appends its own slot and entries to
        // the same array.
        EXPECT_EQ(cache.write_offset(), 32 * ids.size() + 9 * items.size());
        for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(cache.get(got[i].inode), items[i]);
        // The same records in one chunk read back equal.
        auto whole = read_all(cache, store_stream(items));
        for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(cache.get(whole[i].inode), cache.get(got[i].inode));
    }
}

TEST_F(ItemCacheTest, RejectedItemsTakeNoNumberAndLaterArchivesContinue) {
    ItemCache cache(*decrypted);
    const std::vector<Item> items = itemcache_numbered(6);
    // Decides by the last digit of the path: "dir/file3" gives 3 % 2 == 1 and is kept, so items 1,
    // 3 and 5 remain.
    auto odd_only = [](const Item& it) { return (it.path->back() - '0') % 2 == 1; };
    auto first = read_all(cache, store_stream(items, 40), odd_only);
    ASSERT_EQ(first.size(), 3u);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].item, items[2 * i + 1]);
    // Taken before the second archive is read, because that read moves the offset on.
    const size_t end_of_first = cache.write_offset();
    EXPECT_EQ(cache.direct_items + cache.indirect_items, 3u);

    // A second archive's first entry follows its first slot after the
    // first archive's records.
    auto second = read_all(cache, store_stream(itemcache_numbered(2, "other/f")));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].inode, ItemCache::INODE_BASE + end_of_first + 32);
    EXPECT_EQ(second[1].inode, second[0].inode + 9);
    for (const auto& e : first) EXPECT_EQ(cache.get(e.inode), e.item);
    for (const auto& e : second) EXPECT_EQ(cache.get(e.inode), e.item);
}

TEST_F(ItemCacheTest, GrowingTheMetaArrayMidArchiveKeepsEveryInodeLoadable) {
    // Enough entries to pass the first 2 MiB in the middle of the stream,
    // some of them spooled.
    const size_t n = ItemCache::GROW_META_BY / 9 + 1000;
    std::vector<Item> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Item it;
        it.path = std::to_string(i);
        items.push_back(std::move(it));
    }
    ItemCache cache(*decrypted);
    std::vector<uint64_t> inodes;
    // The odd chunk size lets boundaries fall inside items, so direct entries occur on the way to
    // the growth. Only inodes are kept, and the items are loaded again afterwards.
    auto seq = cache.iter_archive_items(store_stream(items, 65536 + 3));
    while (auto e = seq.next()) inodes.push_back(e->inode);
    ASSERT_EQ(inodes.size(), n);
    EXPECT_EQ(cache.meta_size(), 2 * ItemCache::GROW_META_BY);
    EXPECT_GT(cache.direct_items, 0u);
    for (size_t i = 0; i < n; i += 997) EXPECT_EQ(*cache.get(inodes[i]).path, std::to_string(i));
    EXPECT_EQ(*cache.get(inodes.back()).path, std::to_string(n - 1));
}

TEST_F(ItemCacheTest, InodesItNeverGaveOutAreProgrammingErrors) {
    ItemCache cache(*decrypted);
    auto got = read_all(cache, store_stream(itemcache_numbered(2)));
    const std::string invalid = "other: ItemCache.get() called with an invalid inode number";
    // Two values below the base, then the offset where the next entry would go, which lies inside
    // the allocated array but past what was written, then one far beyond the array.
    for (uint64_t inode : {uint64_t{0}, uint64_t{999999}, got.back().inode + 9, uint64_t{1} << 62}) {
        SCOPED_TRACE(inode);
        EXPECT_THROW(cache.get(inode), ProgrammingError);
        EXPECT_EQ(testsupport::error_of([&] { cache.get(inode); }), invalid);
    }
}

TEST_F(ItemCacheTest, HostileStreamsEndTheReadWithAnIntegrityError) {
    msgpack::Packer good;
    itemcache_test_item("ok").pack(good);
    const std::string ok = good.buffer();
    struct Case {
        const char* what;
        std::string stream;
    };
    const std::vector<Case> cases = {
        {"truncated item", ok + ok.substr(0, ok.size() - 2)},
        {"never-used byte", ok + "\xc1"},
        {"not a map", ok + "\x05"},
        {"unknown key", ok + "\x81\xa3zzz\x01"},
        {"huge declared string", ok + "\x81\xa4path\xdb\xff\xff\xff\xf0"},
        {"huge declared map", ok + "\xdf\xff\xff\xff\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Piece 0 puts the good item and the bad bytes in one chunk, so the item must come out
        // before the fault is met. Piece 3 makes the good item itself a spanning one.
        for (size_t piece : {size_t{0}, size_t{3}}) {
            ItemCache cache(*decrypted);
            auto seq = cache.iter_archive_items(store_pieces(c.stream, piece));
            auto first = seq.next();
            ASSERT_TRUE(first);
            EXPECT_THROW(
                {
                    while (seq.next()) {
                    }
                },
                IntegrityError);
            // What was read before the fault stays loadable.
            EXPECT_EQ(cache.get(first->inode), first->item);
        }
    }
}

TEST_F(ItemCacheTest, TheSpoolFileLeavesNoNameBehind) {
    testsupport::TempDir tmpdir("itemcache-tmp");
    // Set before the cache exists, so the variable is in place whenever the spool gets created.
    testsupport::ScopedEnv env("TMPDIR", tmpdir.path());
    ItemCache cache(*decrypted);
    auto got = read_all(cache, store_stream(itemcache_numbered(3), 5));
    // Shows that the 5-byte chunks really caused spooling; otherwise an empty directory would
    // prove nothing. The cache is still alive at this point.
    EXPECT_GT(cache.spool_size(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir.path()));
}

}  // namespace
}  // namespace vesk
