/*
 * Exercises the chunk index and the code that keeps it in a repository as pieces, named
 * "cache/chunks." plus a digest. The first tests work on an index in memory: entries, new marks,
 * stable slots, size checks and the serialised bytes. The later ones run the write, read, list,
 * build and delete functions against a fake repository. Its maps can be altered directly to set up
 * damage, and its event list and listing counter show which calls were made and in what order. A
 * typical test writes pieces, changes the store, rebuilds the index and then compares ids,
 * remaining pieces and recorded calls.
 */
#include "vesk/hashindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"

using namespace vesk;

namespace {

// Derives a 32-byte id from a number by repeated mixing, so the same number gives the same id
// wherever a test asks for it. The bytes are binary and may include zeros, so ids must be handled
// by length and not as C strings.
std::string id_of(uint64_t i) {
    std::string k(32, '\0');
    uint64_t x = i * 0x9E3779B97F4A7C15ull + 77;
    // Each round folds the high bits down, multiplies and emits the top byte. The state carries
    // over to the next round, so one 64-bit value yields all 32 bytes.
    for (size_t j = 0; j < 32; ++j) {
        x ^= x >> 31;
        x *= 0xD6E8FEB86659FD93ull;
        k[j] = static_cast<char>(x >> 56);
    }
    return k;
}

// An in-memory repository: a store of named values, a set of object ids, and
// a record of the calls, in order.
class FakeRepository : public ChunkIndexRepository {
public:
    // Keys are full names including the namespace, such as "cache/chunks." plus a digest. Tests
    // write here directly when they want to bypass the event record.
    std::map<std::string, std::string> store;
    // The sorted order matters: list_ids pages through it by taking the last id of a page as the
    // marker for the next.
    std::set<std::string> objects;
    // Holds "store ...", "delete ..." and "wait" entries. Loads and listings are not recorded
    // here; listings are counted in list_calls.
    std::vector<std::string> events;
    int unconfirmed_puts = 0;  // asynchronous stores not yet confirmed
    // Makes wait_stored throw, which stands for an asynchronous store that failed.
    bool fail_confirmation = false;
    bool legacy = false;
    int list_calls = 0;
    // Makes list_ids ignore its marker, so every call answers from the first id again.
    bool stuck_listing = false;

    // Returns names with the namespace stripped: for "cache", the key "cache/chunks.ab" comes back
    // as "chunks.ab".
    std::vector<std::string> store_list(std::string_view ns) override {
        std::vector<std::string> out;
        std::string prefix = std::string(ns) + "/";
        for (const auto& [k, v] : store)
            if (k.compare(0, prefix.size(), prefix) == 0) out.push_back(k.substr(prefix.size()));
        return out;
    }
    std::optional<std::string> store_load(std::string_view name) override {
        auto it = store.find(std::string(name));
        if (it == store.end()) return std::nullopt;
        return it->second;
    }
    void store_store(std::string_view name, std::string_view value) override {
        // The suffix makes a store that comes too early visible: a test comparing the event with
        // the plain "store <name>" fails if puts were still pending.
        events.push_back("store " + std::string(name) + (unconfirmed_puts ? " (unconfirmed puts pending)" : ""));
        store[std::string(name)] = std::string(value);
    }
    // The event is recorded even when the name is absent and false is returned, so tests can also
    // detect deletes that had nothing to remove.
    bool store_delete(std::string_view name) override {
        events.push_back("delete " + std::string(name));
        return store.erase(std::string(name)) == 1;
    }
    void wait_stored() override {
        // Recorded before the possible throw, so a failed wait still shows in the events and
        // leaves unconfirmed_puts unchanged.
        events.push_back("wait");
        if (fail_confirmation) throw Error("a stored object was not confirmed");
        unconfirmed_puts = 0;
    }
    std::vector<std::string> list_ids(size_t limit, const std::optional<std::string>& marker) override {
        ++list_calls;
        std::vector<std::string> out;
        // upper_bound starts strictly after the marker, so the last id of one page is not repeated
        // on the next. Without a marker the listing starts at the beginning.
        auto it = marker && !stuck_listing ? objects.upper_bound(*marker) : objects.begin();
        for (; it != objects.end() && out.size() < limit; ++it) out.push_back(*it);
        return out;
    }
    bool lists_manifest_id() const override { return legacy; }

    // Matches by prefix only, with the dot, so "cache/chunks" and "cache/chunks_hash" do not
    // count. Unlike list_chunkindex_hashes, it also returns names whose suffix is no digest.
    std::vector<std::string> pieces() {
        std::vector<std::string> out;
        for (const auto& [k, v] : store)
            if (k.rfind("cache/chunks.", 0) == 0) out.push_back(k);
        return out;
    }
};

// Collects the ids into a sorted set, so comparisons do not depend on the order in which the index
// yields its entries.
std::set<std::string> ids_in(const ChunkIndex& idx) {
    std::set<std::string> out;
    for (const auto& [k, e] : idx.items()) out.insert(k);
    return out;
}

class HashIndexTest : public testing::Test {
protected:
    void SetUp() override { setup_logging(); }
};

}  // namespace

// ---------------------------------------------------------------- ChunkIndex

TEST_F(HashIndexTest, EntriesAndLookups) {
    ChunkIndex idx;
    const std::string a = id_of(1), b = id_of(2);
    // get reports a missing id with an empty result, while at, k_to_idx and remove throw KeyError
    // for the same id.
    EXPECT_FALSE(idx.get(a));
    EXPECT_THROW(idx.at(a), ChunkIndex::KeyError);
    EXPECT_THROW(idx.k_to_idx(a), ChunkIndex::KeyError);
    EXPECT_THROW(idx.remove(a), ChunkIndex::KeyError);
    idx.set(a, {ChunkIndex::F_USED, 10});
    idx.add(b, 20);
    EXPECT_EQ(idx.size(), 2u);
    EXPECT_EQ(idx.at(a), (ChunkIndexEntry{ChunkIndex::F_USED, 10}));
    EXPECT_EQ(idx.get(b)->size, 20u);
    // add keeps the flags of a present entry and replaces its size
    idx.add(a, 11);
    EXPECT_EQ(idx.at(a), (ChunkIndexEntry{ChunkIndex::F_USED, 11}));
    EXPECT_TRUE(idx.contains(b));
    EXPECT_TRUE(idx.discard(b));
    EXPECT_FALSE(idx.discard(b));
    EXPECT_FALSE(idx.contains(b));
    // Ids must be exactly 32 bytes. Lengths 0, 31 and 33 are rejected with ValueError even by get,
    // which otherwise answers a missing id without throwing.
    for (std::string bad : {std::string(), std::string(31, 'x'), std::string(33, 'x')}) {
        EXPECT_THROW(idx.get(bad), ValueError);
        EXPECT_THROW(idx.set(bad, {}), ValueError);
    }
    idx.clear();
    EXPECT_TRUE(idx.empty());
    EXPECT_EQ(idx.new_count(), 0u);
}

TEST_F(HashIndexTest, NewMarks) {
    ChunkIndex idx;
    for (int i = 0; i < 10; ++i) idx.set(id_of(i), {});
    EXPECT_EQ(idx.new_count(), 10u);
    // Drops the marks only; the ten entries stay. The marks seen below therefore come from the
    // calls after this one.
    idx.clear_new();
    EXPECT_EQ(idx.new_count(), 0u);
    EXPECT_EQ(idx.size(), 10u);
    idx.add(id_of(3), 5);               // existing entry, marked again
    idx.set(id_of(20), {});             // new entry
    idx.remove(id_of(20));              // and gone again: its mark goes too
    idx.add(id_of(21), 7);
    std::set<std::string> fresh;
    auto it = idx.iteritems(true);
    while (auto kv = it.next()) fresh.insert(std::string(kv->first));
    EXPECT_EQ(fresh, (std::set<std::string>{id_of(3), id_of(21)}));
    EXPECT_EQ(idx.new_count(), 2u);
    EXPECT_TRUE(idx.is_new(id_of(21)));
    EXPECT_FALSE(idx.is_new(id_of(4)));
    // The ten original entries plus id_of(21); id_of(20) was removed, and id_of(3) was present
    // already.
    EXPECT_EQ(idx.items().size(), 11u);
}

// A slot number from k_to_idx must stay valid for as long as its entry exists, through growth to
// 200000 entries and through removal of others.
TEST_F(HashIndexTest, SlotsStayWhileEntriesStay) {
    ChunkIndex idx;
    std::vector<uint32_t> slots;
    for (int i = 0; i < 200000; ++i) {
        idx.add(id_of(i), static_cast<uint32_t>(i + 1));
        // Samples one slot in every thousand insertions, early ones included, so the later growth
        // of the index would expose any entry that moved. All sampled numbers are even, so the
        // removal of the odd ones below leaves them present.
        if (i % 1000 == 0) slots.push_back(idx.k_to_idx(id_of(i)));
    }
    for (int i = 0; i < 200000; i += 2) idx.remove(id_of(i + 1));  // odd ones go
    for (size_t j = 0; j < slots.size(); ++j) {
        // Undoes the sampling: slots[3] belongs to id_of(3000), whose size is 3001.
        int i = static_cast<int>(j * 1000);
        ASSERT_EQ(idx.k_to_idx(id_of(i)), slots[j]);
        ASSERT_EQ(idx.idx_to_k(slots[j]), id_of(i));
        ASSERT_EQ(idx.entry_at(slots[j]).size, static_cast<uint32_t>(i + 1));
    }
    uint32_t gone = idx.k_to_idx(id_of(2));
    idx.remove(id_of(2));
    // A freed slot and a number far beyond the 200000 entries are both refused with out_of_range,
    // so a stale slot number does not yield a wrong id.
    EXPECT_THROW(idx.idx_to_k(gone), std::out_of_range);
    EXPECT_THROW(idx.idx_to_k(0xfffffff0u), std::out_of_range);
}

TEST_F(HashIndexTest, SeenChunkRecordsSizesAndDiscardsMismatches) {
    // size_after and marked_new are checked only when cached is set. For the unknown id they are
    // mere fillers.
    struct Case {
        const char* name;
        std::optional<uint32_t> cached;  // absent: not in the index
        std::optional<uint32_t> given;
        bool seen;
        uint32_t size_after;
        bool marked_new;
    };
    const std::vector<Case> cases = {
        {"unknown id", std::nullopt, 100, false, 0, false},
        {"known, no size given", 0, std::nullopt, true, 0, false},
        {"known without a size: recorded", 0, 100, true, 100, false},
        {"known with the same size", 100, 100, true, 100, false},
        {"known with another size: stored again", 100, 101, false, 101, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkIndex idx;
        const std::string id = id_of(9);
        if (c.cached) {
            idx.set(id, {ChunkIndex::F_USED, *c.cached});
            // set marks the entry as new, so the mark is cleared first; one found afterwards was
            // made by seen_chunk itself.
            idx.clear_new();
        }
        EXPECT_EQ(idx.seen_chunk(id, c.given), c.seen);
        if (c.cached) {
            EXPECT_EQ(idx.at(id), (ChunkIndexEntry{ChunkIndex::F_USED, c.size_after}));
            EXPECT_EQ(idx.is_new(id), c.marked_new);
        } else {
            // Asking about an unknown id must not insert it, even when a size was given.
            EXPECT_FALSE(idx.contains(id));
        }
    }
}

TEST_F(HashIndexTest, SerialisationIsDeterministicAndRoundTrips) {
    std::vector<int> order(3000);
    for (int i = 0; i < 3000; ++i) order[i] = i;
    ChunkIndex a, b;
    for (int i : order) a.set(id_of(i), {static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i)});
    // Inserts the same 3000 entries in another order, and b also drops its new marks. Equal bytes
    // then show that neither insertion order nor marks reach the serialised form.
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    for (int i : order) b.set(id_of(i), {static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i)});
    b.clear_new();
    const std::string bytes = a.write();
    EXPECT_EQ(bytes, b.write());

    ChunkIndex back = ChunkIndex::read(bytes);
    EXPECT_EQ(back.size(), 3000u);
    EXPECT_EQ(back.new_count(), 0u);
    // 1234 % 3 is 1, so the entry comes back with flags 1 and size 1234.
    EXPECT_EQ(back.at(id_of(1234)), (ChunkIndexEntry{1234 % 3, 1234}));
    EXPECT_EQ(back.write(), bytes);

    // Ids only: all of them, or the new ones.
    ChunkIndex c;
    c.set(id_of(1), {ChunkIndex::F_USED, 5});
    c.clear_new();
    c.set(id_of(2), {ChunkIndex::F_USED, 6});
    ChunkIndex only_new = ChunkIndex::read(c.write_ids(true));
    EXPECT_EQ(ids_in(only_new), (std::set<std::string>{id_of(2)}));
    // write_ids leaves out flags and sizes, so F_USED and 6 come back as F_NONE and 0.
    EXPECT_EQ(only_new.at(id_of(2)), (ChunkIndexEntry{ChunkIndex::F_NONE, 0}));
    EXPECT_EQ(ChunkIndex::read(c.write_ids(false)).size(), 2u);

    // One missing byte at the end must be refused and not read as a shorter index.
    EXPECT_THROW(ChunkIndex::read(bytes.substr(0, bytes.size() - 1)), ChunkIndexFormatError);
    EXPECT_THROW(ChunkIndex::read(std::string("garbage")), ChunkIndexFormatError);
}

TEST_F(HashIndexTest, PieceFormatKnownAnswers) {
    // The bytes of a piece are a format: their digest names the piece, and
    // other runs recognise a present piece by it.
    ChunkIndex empty;
    const std::string e = empty.write_ids(false);
    EXPECT_EQ(e.size(), 40u);
    EXPECT_EQ(chunkindex_digest(e), "9476e216de622de5");
    ChunkIndex two;
    two.set(std::string(32, '\x01'), {ChunkIndex::F_USED, 7});
    // Inserted after the larger id on purpose: the digests below must not depend on insertion
    // order.
    two.set(std::string(32, '\x00'), {ChunkIndex::F_USED, 9});
    EXPECT_EQ(chunkindex_digest(two.write_ids(false)), "2c1bf3ac73a6ecfc");
    // Differs from the digest above for the same two ids because write includes the flags and
    // sizes that write_ids omits.
    EXPECT_EQ(chunkindex_digest(two.write()), "5f45976984eb02da");
}

// ---------------------------------------------------------------- pieces

TEST_F(HashIndexTest, FreshRepositoryIsReadFromItsEmptyPiece) {
    FakeRepository repo;
    ChunkIndex empty;
    PieceWriteOptions o;
    o.clear = true;
    // Nothing is marked new in an empty index, and the piece is still written. It records that the
    // repository is known to be empty.
    o.force_write = true;
    std::string digest = write_chunkindex_to_repo_cache(repo, empty, o);
    EXPECT_EQ(repo.pieces(), std::vector<std::string>{"cache/chunks." + digest});
    EXPECT_EQ(list_chunkindex_hashes(repo), std::vector<std::string>{digest});

    ChunkIndex idx = build_chunkindex_from_repo(repo, false, true);
    EXPECT_TRUE(idx.empty());
    // A valid piece with no ids counts as an answer, so the repository is not listed to find out
    // again.
    EXPECT_EQ(repo.list_calls, 0);
    EXPECT_EQ(repo.pieces().size(), 1u);
    auto read = read_chunkindex_from_repo_cache(repo, digest);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
}

TEST_F(HashIndexTest, PiecesOfTwoRunsAreMergedIntoOne) {
    FakeRepository repo;
    ChunkIndex first;
    for (int i = 0; i < 50; ++i) first.add(id_of(i), 100);
    PieceWriteOptions whole;
    // Writes all ids of the index, not just the new ones. The later piece uses the default, which
    // takes only those marked new.
    whole.incremental = false;
    whole.force_write = true;
    std::string d1 = write_chunkindex_to_repo_cache(repo, first, whole);
    // Writing the piece clears the marks, which is why the second piece holds ids 50 to 59 and not
    // all sixty.
    EXPECT_EQ(first.new_count(), 0u);

    // A second run adds ten chunks and writes an incremental piece of them.
    for (int i = 50; i < 60; ++i) first.add(id_of(i), 100);
    PieceWriteOptions closing;
    closing.clear = true;
    std::string d2 = write_chunkindex_to_repo_cache(repo, first, closing);
    EXPECT_TRUE(first.empty());
    auto second_piece = read_chunkindex_from_repo_cache(repo, d2);
    ASSERT_TRUE(second_piece);
    std::set<std::string> added;
    for (int i = 50; i < 60; ++i) added.insert(id_of(i));
    EXPECT_EQ(ids_in(*second_piece), added);
    EXPECT_EQ(repo.pieces().size(), 2u);

    // The next run merges both, writes one combined piece and deletes the two.
    ChunkIndex merged = build_chunkindex_from_repo(repo, false, true);
    EXPECT_EQ(merged.size(), 60u);
    EXPECT_EQ(merged.new_count(), 0u);
    // Added with size 100, but pieces carry ids only, so the size is 0 after a rebuild until
    // seen_chunk is given one.
    EXPECT_EQ(merged.at(id_of(3)), (ChunkIndexEntry{ChunkIndex::F_NONE, 0}));
    EXPECT_EQ(repo.list_calls, 0);
    std::vector<std::string> left = list_chunkindex_hashes(repo);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0], d1);
    EXPECT_NE(left[0], d2);
    EXPECT_EQ(ids_in(*read_chunkindex_from_repo_cache(repo, left[0])), ids_in(merged));

    // Without cache_immediately the pieces stay as they are.
    FakeRepository repo2 = repo;
    ChunkIndex extra;
    extra.add(id_of(99), 1);
    write_chunkindex_to_repo_cache(repo2, extra);
    ChunkIndex again = build_chunkindex_from_repo(repo2, false, false);
    // The 60 ids of the combined piece plus id_of(99). The merge happens in memory only, and both
    // pieces remain.
    EXPECT_EQ(again.size(), 61u);
    EXPECT_EQ(again.new_count(), 0u);
    EXPECT_EQ(repo2.pieces().size(), 2u);
}

TEST_F(HashIndexTest, WithoutPiecesTheRepositoryIsListed) {
    FakeRepository repo;
    // The pages hold the limit, the limit and 17 ids. Exactly three calls are expected below, so
    // the short third page has to end the listing without a further, empty request.
    const size_t N = 2 * CHUNKINDEX_LIST_LIMIT + 17;  // three pages
    for (size_t i = 0; i < N; ++i) repo.objects.insert(id_of(i));
    repo.store["cache/chunks"] = "old form";
    repo.store["cache/chunks_hash"] = "old form";
    repo.store["cache/unrelated"] = "kept";

    ChunkIndex idx = build_chunkindex_from_repo(repo, false, true);
    EXPECT_EQ(idx.size(), N);
    // A listing gives ids without sizes, hence 0. Unlike entries read from a piece, which come
    // back as F_NONE, listed ones are flagged F_USED.
    EXPECT_EQ(idx.at(id_of(5)), (ChunkIndexEntry{ChunkIndex::F_USED, 0}));
    EXPECT_EQ(repo.list_calls, 3);
    EXPECT_EQ(repo.store.count("cache/chunks"), 0u);
    EXPECT_EQ(repo.store.count("cache/chunks_hash"), 0u);
    EXPECT_EQ(repo.store.count("cache/unrelated"), 1u);
    std::vector<std::string> pieces = list_chunkindex_hashes(repo);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(read_chunkindex_from_repo_cache(repo, pieces[0])->size(), N);
    EXPECT_EQ(idx.new_count(), 0u);

    // Without the old names nothing is deleted to look for them.
    repo.events.clear();
    build_chunkindex_from_repo(repo, false, false);
    // rfind with position 0 tests for a prefix, so npos means the event does not begin with
    // "delete".
    for (const auto& e : repo.events) EXPECT_EQ(e.rfind("delete", 0), std::string::npos) << e;

    // disable_caches lists even when pieces exist.
    repo.list_calls = 0;
    EXPECT_EQ(build_chunkindex_from_repo(repo, true, false).size(), N);
    EXPECT_EQ(repo.list_calls, 3);
}

TEST_F(HashIndexTest, LegacyListingDropsTheManifestId) {
    FakeRepository repo;
    repo.legacy = true;
    repo.objects = {std::string(32, '\0'), id_of(1)};
    ChunkIndex idx = build_chunkindex_from_repo(repo);
    // With lists_manifest_id answering true, the all-zero id in the listing is left out of the
    // index and the other id is kept.
    EXPECT_EQ(ids_in(idx), (std::set<std::string>{id_of(1)}));
}

TEST_F(HashIndexTest, ListingThatDoesNotAdvanceIsAnError) {
    FakeRepository repo;
    // One more than the limit, so the repeated first page is always full and never ends the
    // listing by being short. Without a check for progress the loop would not finish.
    for (size_t i = 0; i < CHUNKINDEX_LIST_LIMIT + 1; ++i) repo.objects.insert(id_of(i));
    repo.stuck_listing = true;  // always answers the first page
    EXPECT_THROW(build_chunkindex_from_repo(repo), Error);
}

TEST_F(HashIndexTest, CorruptPieceIsSkippedAndGoesOnlyWithAMerge) {
    struct Case {
        const char* name;
        std::string (*corrupt)(std::string);
    };
    const std::vector<Case> cases = {
        {"a byte changed", [](std::string s) { s[40] ^= 1; return s; }},
        {"truncated", [](std::string s) { return s.substr(0, s.size() - 3); }},
        {"emptied", [](std::string) { return std::string(); }},
    };
    for (const auto& c : cases) {
        for (bool two_valid : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (two_valid ? ", two valid pieces" : ", one valid piece"));
            FakeRepository repo;
            // This id is in no piece. If the build fell back to listing, it would turn up in the
            // result and fail the comparison.
            repo.objects = {id_of(1000)};  // listing would show this
            ChunkIndex a, b, bad;
            a.add(id_of(1), 1);
            b.add(id_of(2), 1);
            bad.add(id_of(3), 1);
            write_chunkindex_to_repo_cache(repo, a);
            if (two_valid) write_chunkindex_to_repo_cache(repo, b);
            std::string bad_digest = write_chunkindex_to_repo_cache(repo, bad);
            // The content changes while the name keeps the old digest, so the two no longer agree
            // and the read returns nothing.
            repo.store["cache/chunks." + bad_digest] = c.corrupt(repo.store["cache/chunks." + bad_digest]);
            EXPECT_FALSE(read_chunkindex_from_repo_cache(repo, bad_digest));

            ChunkIndex idx = build_chunkindex_from_repo(repo, false, true);
            std::set<std::string> expected = {id_of(1)};
            if (two_valid) expected.insert(id_of(2));
            EXPECT_EQ(ids_in(idx), expected);
            EXPECT_EQ(repo.list_calls, 0);
            if (two_valid) {
                // The merge replaces every listed piece, the bad one included.
                EXPECT_EQ(repo.store.count("cache/chunks." + bad_digest), 0u);
                EXPECT_EQ(repo.pieces().size(), 1u);
            } else {
                // Nothing merged, so nothing is deleted: the bad piece stays
                // (skipped again next time) and no delete is needed.
                EXPECT_EQ(repo.store.count("cache/chunks." + bad_digest), 1u);
                EXPECT_EQ(repo.pieces().size(), 2u);
                for (const auto& e : repo.events) EXPECT_EQ(e.rfind("delete", 0), std::string::npos) << e;
            }
        }
    }

    // When no piece is valid, the repository is listed.
    FakeRepository repo;
    repo.objects = {id_of(1000)};
    ChunkIndex bad;
    bad.add(id_of(3), 1);
    std::string d = write_chunkindex_to_repo_cache(repo, bad);
    // An extra byte at the end is enough to invalidate the piece, although the original content is
    // still there in front.
    repo.store["cache/chunks." + d] += "x";
    ChunkIndex idx = build_chunkindex_from_repo(repo, false, true);
    EXPECT_EQ(ids_in(idx), (std::set<std::string>{id_of(1000)}));
    EXPECT_EQ(repo.list_calls, 1);
    // The index built from the listing is cached as a new piece, so a count of one means that the
    // bad piece is gone.
    EXPECT_EQ(repo.pieces().size(), 1u);
}

TEST_F(HashIndexTest, ExistingPieceIsNotWrittenAgainUnlessForced) {
    FakeRepository repo;
    ChunkIndex idx;
    idx.add(id_of(1), 1);
    std::string d = write_chunkindex_to_repo_cache(repo, idx);
    EXPECT_EQ(idx.new_count(), 0u);
    // The same ids again: the piece is present, nothing is stored, the marks
    // stay for a later piece.
    idx.add(id_of(1), 1);
    repo.events.clear();
    PieceWriteOptions del;
    del.delete_other = true;
    EXPECT_EQ(write_chunkindex_to_repo_cache(repo, idx, del), d);
    // The mark set by the repeated add survives because nothing was stored. The forced write below
    // stores the piece under the same digest and clears it.
    EXPECT_EQ(idx.new_count(), 1u);
    for (const auto& e : repo.events) EXPECT_EQ(e.rfind("store", 0), std::string::npos) << e;
    PieceWriteOptions force;
    force.force_write = true;
    EXPECT_EQ(write_chunkindex_to_repo_cache(repo, idx, force), d);
    EXPECT_EQ(idx.new_count(), 0u);
    EXPECT_EQ(repo.events.back(), "store cache/chunks." + d);
}

TEST_F(HashIndexTest, PieceIsWrittenOnlyAfterEveryStoreIsConfirmed) {
    FakeRepository repo;
    ChunkIndex idx;
    idx.add(id_of(1), 1);
    repo.unconfirmed_puts = 3;  // asynchronous puts still on their way
    std::string d = write_chunkindex_to_repo_cache(repo, idx);
    ASSERT_GE(repo.events.size(), 2u);
    EXPECT_EQ(repo.events.front(), "wait");
    // The exact match also rules out the suffix for pending puts, so the wait had completed before
    // the piece was stored.
    EXPECT_EQ(repo.events.back(), "store cache/chunks." + d);

    // A store that failed: no piece, the error goes to the caller, the new
    // marks stay.
    FakeRepository failing;
    failing.fail_confirmation = true;
    ChunkIndex idx2;
    idx2.add(id_of(2), 1);
    EXPECT_THROW(write_chunkindex_to_repo_cache(failing, idx2), Error);
    EXPECT_TRUE(failing.pieces().empty());
    // With the mark kept, a later write can still include this id in a piece.
    EXPECT_EQ(idx2.new_count(), 1u);
}

TEST_F(HashIndexTest, DeletingAndListingPieces) {
    FakeRepository repo;
    ChunkIndex a, b;
    a.add(id_of(1), 1);
    b.add(id_of(2), 1);
    std::string da = write_chunkindex_to_repo_cache(repo, a);
    std::string db = write_chunkindex_to_repo_cache(repo, b);
    repo.store["cache/chunks.not-a-digest"] = "x";
    // Sixteen hex digits, but in upper case: this name is not accepted as a piece either.
    repo.store["cache/chunks.0123456789ABCDEF"] = "x";
    std::vector<std::string> expected = {da, db};
    // The listing is expected in sorted order, whereas digests have no relation to the order of
    // writing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_chunkindex_hashes(repo), expected);

    // delete_these spares the new piece; a piece already gone is fine
    ChunkIndex c;
    c.add(id_of(3), 1);
    PieceWriteOptions o;
    // The second name does not exist, so its delete returns false, which must not make the write
    // fail.
    o.delete_these = std::vector<std::string>{da, "ffffffffffffffff"};
    std::string dc = write_chunkindex_to_repo_cache(repo, c, o);
    expected = {db, dc};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_chunkindex_hashes(repo), expected);

    delete_chunkindex_cache(repo);
    EXPECT_TRUE(list_chunkindex_hashes(repo).empty());
    // Only names that carry a proper digest are removed; other entries under the same prefix are
    // left alone.
    EXPECT_EQ(repo.store.count("cache/chunks.not-a-digest"), 1u);
    EXPECT_FALSE(read_chunkindex_from_repo_cache(repo, da));
}
