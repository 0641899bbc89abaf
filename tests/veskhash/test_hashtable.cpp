/*
 * Checks a hash table of fixed-size binary keys and values through its slots, its growth, its
 * serialised form and a typed wrapper. Keys and values are computed from a number, so a test can
 * rebuild the expected bytes at any time instead of storing them. Inserting yields a slot, and the
 * slot then gives access to key and value; several tests hold on to slots to prove that they stay
 * valid. Serialised tables are written to a string, in some tests damaged, and then passed to
 * validate or read.
 */
#include "veskhash/hashtable.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace vesk;

namespace {

// Key i: 32 bytes of a simple mix of i, so keys are distinct and look random.
std::string key_of(uint64_t i, size_t size = 32) {
    std::string k(size, '\0');
    // The added constant keeps i = 0 from starting at zero, a state the xor and multiply below
    // would never leave.
    uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x1234567;
    for (size_t j = 0; j < size; ++j) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        // The top byte is used because after a multiplication the high bits depend on all the
        // lower ones. The state carries over from byte to byte, so a shorter key is a prefix of
        // the longer key for the same i.
        k[j] = static_cast<char>(x >> 56);
    }
    return k;
}

// Passes no length: the string must hold at least as many bytes as the table's key or value size.
// A temporary such as key_of(1) lives until the end of the full expression, which covers the call
// but not a stored pointer.
const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string value_of(uint64_t i) {
    // Uses the byte order of the host, which is enough because the results are only compared with
    // other results of this function.
    std::string v(8, '\0');
    std::memcpy(v.data(), &i, 8);
    return v;
}

// A view without ownership; the string must live as long as the span is used.
std::span<const uint8_t> span_of(const std::string& s) { return {u(s), s.size()}; }

}  // namespace

TEST(HashTable, InsertFindReplaceErase) {
    HashTable t(32, 8);
    EXPECT_EQ(t.find(u(key_of(1))), HashTable::NO_SLOT);
    auto [s1, new1] = t.insert(u(key_of(1)), u(value_of(10)));
    EXPECT_TRUE(new1);
    // The same key with 11 in place of 10: the value is overwritten in the same slot and the size
    // stays 1.
    auto [s1b, new1b] = t.insert(u(key_of(1)), u(value_of(11)));
    EXPECT_FALSE(new1b);
    EXPECT_EQ(s1, s1b);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(std::memcmp(t.value_at(s1), value_of(11).data(), 8), 0);
    EXPECT_TRUE(t.erase(u(key_of(1))));
    EXPECT_FALSE(t.erase(u(key_of(1))));
    EXPECT_FALSE(t.in_use(s1));
    EXPECT_EQ(t.size(), 0u);
    // A freed slot is reused.
    auto [s2, new2] = t.insert(u(key_of(2)), nullptr);
    EXPECT_TRUE(new2);
    EXPECT_EQ(s2, s1);
    // The slot held the value 11 before it was freed, so inserting with a null value has to clear
    // the bytes and not just leave them alone.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.value_at(s2)), 8), std::string(8, '\0'));
}

TEST(HashTable, MovedFromTableIsEmptyAndUsable) {
    HashTable a(32, 8);
    a.insert(u(key_of(1)), u(value_of(1)));
    HashTable b(std::move(a));
    EXPECT_EQ(b.size(), 1u);
    EXPECT_NE(b.find(u(key_of(1))), HashTable::NO_SLOT);
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(a.find(u(key_of(1))), HashTable::NO_SLOT);
    // The moved-from table must be able to set up storage again, not merely answer lookups.
    a.insert(u(key_of(2)), nullptr);
    EXPECT_EQ(a.size(), 1u);
    // The target still holds key 1. A size of 1 together with key 2 being found shows that its old
    // content was replaced, not merged.
    b = std::move(a);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_NE(b.find(u(key_of(2))), HashTable::NO_SLOT);
}

TEST(HashTable, SlotsSurviveAMillionInsertsWithGrowth) {
    HashTable t(32, 8);
    const uint64_t N = 1000000;
    std::vector<uint32_t> slots(N);
    // The address of each key right after its insertion, when the table held only i + 1 entries.
    // Comparing it at the end covers all the growth in between.
    std::vector<const uint8_t*> keys(N);
    for (uint64_t i = 0; i < N; ++i) {
        auto [slot, inserted] = t.insert(u(key_of(i)), u(value_of(i)));
        ASSERT_TRUE(inserted);
        slots[i] = slot;
        keys[i] = t.key_at(slot);
    }
    EXPECT_EQ(t.size(), N);
    EXPECT_GE(t.bucket_count(), N);
    for (uint64_t i = 0; i < N; ++i) {
        ASSERT_EQ(t.key_at(slots[i]), keys[i]) << i;  // records never move
        ASSERT_EQ(t.find(u(key_of(i))), slots[i]) << i;
        // An unchanged address says nothing about the bytes behind it, so the content is compared
        // too.
        ASSERT_EQ(std::memcmp(t.key_at(slots[i]), key_of(i).data(), 32), 0);
        ASSERT_EQ(std::memcmp(t.value_at(slots[i]), value_of(i).data(), 8), 0);
    }
    EXPECT_EQ(t.find(u(key_of(N))), HashTable::NO_SLOT);
}

// A table of a few entries (an empty index opened, a small repository's)
// holds a few KiB, not a block sized for a large one; past that the records
// take at most one partly used block more than they need.
TEST(HashTable, RecordMemoryGrowsWithTheEntries) {
    HashTable t(32, 8);
    for (uint64_t i = 0; i < 3; ++i) t.insert(u(key_of(i)), u(value_of(i)));
    // The limit is 8192 bytes for three records of 32 + 8 = 40 bytes.
    EXPECT_LT(t.memory_usage(), 8u << 10);
    for (uint64_t i = 3; i < 300000; ++i) t.insert(u(key_of(i)), u(value_of(i)));
    // Counts 8 bytes for each bucket, so that the subtraction below leaves the memory of the
    // records.
    const size_t buckets = t.bucket_count() * 8;
    // Allows 65536 spare records for the partly used block and 256 KiB for bookkeeping: 365536 *
    // 40 + 262144 = 14883584 bytes.
    EXPECT_LE(t.memory_usage() - buckets, (300000 + 65536) * 40 + (256u << 10));
}

TEST(HashTable, RandomOperationsAgreeWithAMap) {
    // Few distinct keys and many operations keep probe runs long, so erasing
    // has to shift entries back correctly.
    std::mt19937_64 rng(5);
    HashTable t(8, 8);
    // Holds the expected value and slot for each key that should be present.
    std::map<std::string, std::pair<std::string, uint32_t>> model;
    for (int op = 0; op < 200000; ++op) {
        uint64_t k = rng() % 3000;
        std::string key = key_of(k, 8);
        // One operation in three erases, so a key is present about two thirds of the time and the
        // table settles near 2000 entries, with constant reuse of freed slots.
        if (rng() % 3 == 0) {
            bool erased = t.erase(u(key));
            ASSERT_EQ(erased, model.erase(key) == 1);
        } else {
            std::string v = value_of(rng());
            auto [slot, inserted] = t.insert(u(key), u(v));
            auto it = model.find(key);
            // The model is looked up before it is updated, so it still tells whether the key was
            // there before this insert.
            ASSERT_EQ(inserted, it == model.end());
            if (!inserted) {
                ASSERT_EQ(slot, it->second.second);  // a present key keeps its slot
            }
            // The slot is stored anew each time because a key that was erased and inserted again
            // may land in another one.
            model[key] = {v, slot};
        }
        // A full comparison costs 3000 lookups, so it runs on every 20000th operation and on the
        // last one, 11 times in all.
        if (op % 20000 == 0 || op == 199999) {
            ASSERT_EQ(t.size(), model.size());
            // Goes through every possible key, not just those in the model, so an erased key that
            // can still be found is noticed as well.
            for (uint64_t j = 0; j < 3000; ++j) {
                std::string key2 = key_of(j, 8);
                uint32_t s = t.find(u(key2));
                auto it = model.find(key2);
                if (it == model.end()) {
                    ASSERT_EQ(s, HashTable::NO_SLOT);
                } else {
                    ASSERT_EQ(s, it->second.second);
                    ASSERT_EQ(std::memcmp(t.value_at(s), it->second.first.data(), 8), 0);
                }
            }
        }
    }
}

TEST(HashTable, SerialisationDoesNotDependOnInsertionOrder) {
    // Large enough for the grouped sort of big tables.
    const int N = 70000;
    std::vector<int> order(N);
    for (int i = 0; i < N; ++i) order[i] = i;
    HashTable a(32, 8), b(32, 8);
    for (int i : order) a.insert(u(key_of(i)), u(value_of(i)));
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    // b also sees extra keys that are erased again, so its slots differ.
    for (int i = 0; i < 100; ++i) b.insert(u(key_of(N + i)), nullptr);
    for (int i : order) b.insert(u(key_of(i)), u(value_of(i)));
    for (int i = 0; i < 100; ++i) b.erase(u(key_of(N + i)));
    // Both tables now hold the same entries in different slots, so equal bytes mean that the
    // output follows the content alone.
    std::string sa = a.write_string(), sb = b.write_string();
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(sa.size(), HashTable::serialized_size(N, 32, 8));

    HashTable back = HashTable::read(span_of(sa), 32, 8);
    EXPECT_EQ(back.size(), static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) {
        uint32_t s = back.find(u(key_of(i)));
        ASSERT_NE(s, HashTable::NO_SLOT);
        ASSERT_EQ(std::memcmp(back.value_at(s), value_of(i).data(), 8), 0);
    }
    // Reading and writing again must give the same bytes, although the new table was filled in the
    // order of the file.
    EXPECT_EQ(back.write_string(), sa);
}

TEST(HashTable, SerialisationWithFilterAndZeroValues) {
    HashTable t(32, 8);
    std::vector<uint32_t> slots;
    // Values start at 1, so a zero read back below can only come from the zero_values option.
    for (int i = 0; i < 10; ++i) slots.push_back(t.insert(u(key_of(i)), u(value_of(i + 1))).first);
    // The filter receives the slot, not the key, which is why the slots were recorded; five of the
    // ten are even.
    std::string even = t.write_string([&](uint32_t s) { return s % 2 == 0; }, /*zero_values=*/true);
    HashTable back = HashTable::read(span_of(even), 32, 8);
    EXPECT_EQ(back.size(), 5u);
    for (int i = 0; i < 10; ++i) {
        uint32_t s = back.find(u(key_of(i)));
        if (slots[i] % 2 == 0) {
            ASSERT_NE(s, HashTable::NO_SLOT);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.value_at(s)), 8), std::string(8, '\0'));
        } else {
            EXPECT_EQ(s, HashTable::NO_SLOT);
        }
    }
    HashTable empty(32, 8);
    EXPECT_EQ(HashTable::validate(span_of(empty.write_string()), 32, 8), 0u);
}

TEST(HashTable, MalformedSerialisationsAreRefused) {
    // Records take 4 + 2 = 6 bytes. They start at offset 32, so the three lie at 32, 38 and 44,
    // and the 8-byte checksum follows at 50.
    HashTable t(4, 2);
    for (int i = 0; i < 3; ++i) t.insert(u(key_of(i, 4)), u(std::string("vv")));
    const std::string good = t.write_string();
    ASSERT_EQ(HashTable::validate(span_of(good), 4, 2), 3u);

    // Re-seals a changed body with a correct checksum, to reach the checks
    // behind the checksum.
    auto reseal = [](std::string s) {
        // The checksum covers everything but its own last 8 bytes and is stored with the lowest
        // byte first.
        uint64_t h = XXH64(s.data(), s.size() - 8, 0);
        for (int i = 0; i < 8; ++i) s[s.size() - 8 + i] = static_cast<char>(h >> (8 * i));
        return s;
    };
    std::string unsorted = good;
    // Exchanges the first two records, bytes 32 to 37 and 38 to 43, which breaks the ascending key
    // order.
    std::swap_ranges(unsorted.begin() + 32, unsorted.begin() + 38, unsorted.begin() + 38);
    std::string duplicate = good;
    // Writes the first record over the second, giving two equal neighbouring keys while the count
    // of 3 stays true.
    std::copy(good.begin() + 32, good.begin() + 38, duplicate.begin() + 38);
    std::string flipped = good;
    // Changes the last key byte of the first record and is left unsealed, so the stored checksum
    // no longer fits.
    flipped[35] ^= 1;
    std::string bad_count = good;
    // Lowest byte of the record count: it claims 4 where 3 records follow.
    bad_count[24] = 4;
    std::string bad_version = good;
    bad_version[8] = 2;

    struct Case {
        const char* name;
        std::string data;
        size_t key_size, value_size;
    };
    // Only the last four rows are resealed, as their faults lie behind the checksum.
    std::vector<Case> cases = {
        {"empty", "", 4, 2},
        {"truncated", good.substr(0, good.size() - 1), 4, 2},
        {"trailing bytes", good + "x", 4, 2},
        {"not a table", "XESKHASH" + good.substr(8), 4, 2},
        {"other key size", good, 5, 2},
        {"other value size", good, 4, 1},
        {"checksum mismatch", flipped, 4, 2},
        {"record count mismatch", reseal(bad_count), 4, 2},
        {"version", reseal(bad_version), 4, 2},
        {"keys out of order", reseal(unsorted), 4, 2},
        {"duplicate key", reseal(duplicate), 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ways in must refuse the same input, whether or not a table is being built.
        EXPECT_THROW(HashTable::validate(span_of(c.data), c.key_size, c.value_size), HashTableFormatError);
        EXPECT_THROW(HashTable::read(span_of(c.data), c.key_size, c.value_size), HashTableFormatError);
    }
}

TEST(HashTable, DamagedSerialisationsAreRefusedOrReadConsistently) {
    // Outside input: whatever the bytes, reading either refuses them or gives a
    // table whose content is exactly what the bytes list. The checksum is
    // recomputed after each change so the checks behind it are reached.
    HashTable t(8, 4);
    for (int i = 0; i < 50; ++i) t.insert(u(key_of(i, 8)), u(std::string("abcd")));
    const std::string good = t.write_string();
    std::mt19937_64 rng(11);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string d = good;
        switch (rng() % 4) {
            // The mask is between 1 and 255, never 0, so the byte really changes.
            case 0: d[rng() % d.size()] ^= static_cast<char>(1 + rng() % 255); break;
            // The new length is below the old one, so something is always cut off, possibly
            // everything.
            case 1: d.resize(rng() % d.size()); break;
            case 2: d.insert(rng() % d.size(), std::string(1 + rng() % 20, static_cast<char>(rng()))); break;
            case 3: d[24 + rng() % 8] = static_cast<char>(rng()); break;  // the record count
        }
        // Shorter data has no room for a checksum, and the unsigned subtraction would wrap around.
        if (d.size() >= 8) {
            uint64_t h = XXH64(d.data(), d.size() - 8, 0);
            for (int i = 0; i < 8; ++i) d[d.size() - 8 + i] = static_cast<char>(h >> (8 * i));
        }
        try {
            HashTable r = HashTable::read(span_of(d), 8, 4);
            ++accepted;
            // 32 bytes of header and 8 of checksum surround records of 8 + 4 bytes: the undamaged
            // 640 bytes give (640 - 40) / 12 = 50.
            size_t n = (d.size() - 40) / 12;
            ASSERT_EQ(r.size(), n);
            // With the size equal to n, finding each listed key rules out lost records.
            for (size_t i = 0; i < n; ++i) ASSERT_NE(r.find(u(d.substr(32 + 12 * i, 8))), HashTable::NO_SLOT);
        } catch (const HashTableFormatError&) {
        }
    }
    EXPECT_GT(accepted, 0);  // changed values (not keys) are still a valid table
}

namespace {
// A value type for the typed table: it states its packed size and converts to and from exactly
// that many bytes, low byte first, whatever the host's own order.
struct Pair16 {
    uint16_t a = 0, b = 0;
    static constexpr size_t packed_size = 4;
    static void pack(const Pair16& v, uint8_t* out) {
        out[0] = static_cast<uint8_t>(v.a);
        out[1] = static_cast<uint8_t>(v.a >> 8);
        out[2] = static_cast<uint8_t>(v.b);
        out[3] = static_cast<uint8_t>(v.b >> 8);
    }
    static Pair16 unpack(const uint8_t* in) {
        // The bytes are promoted to int before the shift, so nothing is lost: 0x34 and 0x12 give
        // 0x1234.
        return {static_cast<uint16_t>(in[0] | in[1] << 8), static_cast<uint16_t>(in[2] | in[3] << 8)};
    }
};
}  // namespace

TEST(HashTableNT, TypedValues) {
    HashTableNT<Pair16> t(16);
    std::string k = key_of(1, 16);
    EXPECT_FALSE(t.get(u(k)));
    auto [slot, inserted] = t.set(u(k), {1, 2});
    EXPECT_TRUE(inserted);
    EXPECT_EQ(t.get(u(k))->b, 2);
    // Writes through the slot, and the lookup by key below must see the change.
    t.set_at(slot, {3, 0x1234});
    EXPECT_EQ(t.value_at(slot).a, 3);
    EXPECT_EQ(t.get(u(k))->b, 0x1234);
    // Values are stored in their own fixed byte order.
    EXPECT_EQ(t.table().value_at(slot)[2], 0x34);
    // A table with 8-byte values cannot back a type that packs into 4, so wrapping it is refused.
    EXPECT_THROW(HashTableNT<Pair16>(HashTable(16, 8)), std::invalid_argument);
}
