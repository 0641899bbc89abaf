#include "vesk/helpers/datastruct.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"

using namespace vesk;
using msgpack::Value;

using vesk::testsupport::hex;

// ---------------------------------------------------------------- StableDict

TEST(StableDict, InsertionOrderDoesNotChangeThePackedBytes) {
    StableDict bac(StableDict::KeyKind::Text, {{"b", 2}, {"a", 1}, {"c", 3}});
    StableDict acb(StableDict::KeyKind::Text, {{"a", 1}, {"c", 3}, {"b", 2}});
    EXPECT_EQ(bac.packb(), acb.packb());
    EXPECT_EQ(hex(bac.packb()), "83a16101a16202a16303");
    EXPECT_EQ(bac, acb);
    std::string keys;
    for (const auto& [k, v] : bac) keys += k;
    EXPECT_EQ(keys, "abc");

    // Byte-string keys pack as bin, ordered bytewise.
    StableDict x(StableDict::KeyKind::Bytes, {{"user.b", Value::bin("")}, {"user.a", Value::bin("1")}});
    EXPECT_EQ(hex(x.packb()), "82c406757365722e61c40131c406757365722e62c400");
}

TEST(StableDict, TextKeysOrderByCodePointEvenWithUndecodableBytes) {
    // "\xff" is undecodable (its escape is U+DCFF); "\xee\x80\x80" is U+E000.
    // By code point the escape sorts first, although its byte is larger.
    StableDict d(StableDict::KeyKind::Text, {{"\xee\x80\x80", 1}, {"\xff", 2}, {"z", 3}});
    std::vector<std::string> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "\xff", "\xee\x80\x80"}));
}

TEST(StableDict, FromValueAndUnpack) {
    Value m = Value::dict({{"b", 1}, {"a", Value::dict({{"y", 1}, {"x", 2}})}});
    StableDict d = StableDict::from_value(m);
    EXPECT_EQ(d.key_kind(), StableDict::KeyKind::Text);
    ASSERT_TRUE(d.contains("a"));
    EXPECT_EQ(d.at("b"), Value(1));
    EXPECT_THROW(d.at("c"), std::out_of_range);

    // Read from bytes, nested maps come out sorted as well.
    StableDict u = StableDict::unpack(msgpack::packb(m));
    EXPECT_EQ(hex(u.packb()), "82a16182a17802a17901a16201");

    for (const Value& bad : {Value::map({{Value::str("a"), Value(1)}, {Value::bin("b"), Value(2)}}),
                             Value::map({{Value(1), Value(1)}}),
                             Value::map({{Value::str("a"), Value(1)}, {Value::str("a"), Value(2)}})})
        EXPECT_THROW(StableDict::from_value(bad), msgpack::UnpackException);
    EXPECT_THROW(StableDict::from_value(Value(1)), msgpack::UnpackException);
}

TEST(StableDict, SetReplacesAndEraseRemoves) {
    StableDict d;
    d.set("k", 1);
    d.set("k", 2);
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(*d.find("k"), Value(2));
    EXPECT_TRUE(d.erase("k"));
    EXPECT_FALSE(d.erase("k"));
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(hex(d.packb()), "80");
}

// ---------------------------------------------------------------- Buffer

TEST(Buffer, LimitIsEnforcedAndTheEarlierBufferStays) {
    const size_t limit = 16 * 1024 * 1024;
    Buffer b(4096, limit);
    EXPECT_EQ(b.size(), 4096u);
    auto first = b.get(16777216);
    EXPECT_EQ(first.size(), 16777216u);
    first[0] = 42;
    try {
        b.get(16777217);
        FAIL() << "no MemoryLimitExceeded";
    } catch (const Buffer::MemoryLimitExceeded& e) {
        EXPECT_EQ(e.get_message(), "Requested buffer size 16777217 is above the limit of 16777216.");
        EXPECT_EQ(e.exit_mcode(), 2);
        EXPECT_EQ(e.msgid(), "Buffer.MemoryLimitExceeded");
        EXPECT_EQ(e.errno_(), ENOMEM);
    }
    EXPECT_EQ(b.size(), 16777216u);
    EXPECT_EQ(b.get()[0], 42);
    EXPECT_THROW(Buffer(limit + 1, limit), std::invalid_argument);
}

TEST(Buffer, GrowsOnlyUnlessAskedToStartAfresh) {
    int allocations = 0;
    Buffer b(16, std::nullopt, [&](size_t n) {
        ++allocations;
        return std::vector<uint8_t>(n);
    });
    EXPECT_EQ(allocations, 1);
    b.get(8);  // smaller: the buffer stays
    EXPECT_EQ(b.size(), 16u);
    EXPECT_EQ(allocations, 1);
    b.get(8, true);  // init: exactly that size, new and zeroed
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(allocations, 2);
    b.get(100);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_EQ(allocations, 3);
}

// ---------------------------------------------------------------- queue

TEST(EfficientCollectionQueue, ChunksOfSplitSizeAndPopAcrossThem) {
    EfficientCollectionQueue q(4);
    q.push_back("0123456789");
    auto sizes = [&] {
        std::vector<size_t> s;
        for (auto c : q.chunks()) s.push_back(c.size());
        return s;
    };
    EXPECT_EQ(sizes(), (std::vector<size_t>{4, 4, 2}));
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(q.peek_front(), "0123");

    q.pop_front(5);
    EXPECT_EQ(sizes(), (std::vector<size_t>{3, 2}));
    EXPECT_EQ(q.size(), 5u);
    EXPECT_EQ(q.peek_front(), "567");

    try {
        q.pop_front(6);
        FAIL() << "no SizeUnderflow";
    } catch (const EfficientCollectionQueue::SizeUnderflow& e) {
        EXPECT_EQ(e.get_message(), "Could not pop the first 6 elements; collection only has 5 elements.");
        EXPECT_EQ(e.exit_mcode(), 2);
        EXPECT_EQ(e.msgid(), "EfficientCollectionQueue.SizeUnderflow");
    }
    EXPECT_EQ(sizes(), (std::vector<size_t>{3, 2}));
    EXPECT_EQ(q.size(), 5u);

    // Appending fills the last chunk up to split_size first.
    q.push_back("abcd");
    EXPECT_EQ(sizes(), (std::vector<size_t>{3, 4, 2}));
    std::string all;
    while (q) {
        all += q.peek_front();
        q.pop_front(q.peek_front().size());
    }
    EXPECT_EQ(all, "56789abcd");
}

TEST(EfficientCollectionQueue, EmptyQueue) {
    EfficientCollectionQueue q(1048576);
    EXPECT_FALSE(q);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.peek_front(), "");
    q.pop_front(0);
    EXPECT_THROW(q.pop_front(1), EfficientCollectionQueue::SizeUnderflow);
    EXPECT_THROW(EfficientCollectionQueue(0), std::invalid_argument);
}

// ---------------------------------------------------------------- LRUCache

TEST(LRUCache, EvictsLeastRecentlyUsedAndDisposesEveryLeavingValue) {
    std::vector<std::string> disposed;
    LRUCache<std::string, std::string> c(2, [&](std::string& v) { disposed.push_back(v); });
    c.set("a", "A");
    c.set("b", "B");
    EXPECT_EQ(c.get("a"), "A");  // a becomes the most recent
    c.set("c", "C");             // evicts b
    EXPECT_EQ(disposed, (std::vector<std::string>{"B"}));
    EXPECT_FALSE(c.contains("b"));
    EXPECT_EQ(c.keys(), (std::vector<std::string>{"a", "c"}));

    // replace neither disposes nor reorders.
    c.replace("a", "X");
    EXPECT_EQ(disposed.size(), 1u);
    EXPECT_EQ(c.keys(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(c.values(), (std::vector<std::string>{"X", "C"}));

    // Reading through contains and iteration keeps the order.
    EXPECT_TRUE(c.contains("a"));
    for (const auto& e : c) (void)e;
    EXPECT_EQ(c.keys(), (std::vector<std::string>{"a", "c"}));

    c.clear();
    EXPECT_EQ(disposed, (std::vector<std::string>{"B", "X", "C"}));
    EXPECT_TRUE(c.empty());
}

TEST(LRUCache, MissingKeysAndMisuse) {
    int disposed = 0;
    LRUCache<int, int> c(2, [&](int&) { ++disposed; });
    c.set(1, 10);
    EXPECT_THROW(c.get(2), std::out_of_range);
    EXPECT_EQ(c.get(2, -1), -1);
    EXPECT_EQ(c.find(2), nullptr);
    EXPECT_THROW(c.erase(2), std::out_of_range);
    EXPECT_FALSE(c.pop(2).has_value());
    EXPECT_EQ(disposed, 0);
    EXPECT_THROW(c.set(1, 11), std::logic_error);
    EXPECT_THROW(c.replace(3, 30), std::logic_error);
    EXPECT_EQ(c.get(1), 10);

    EXPECT_EQ(c.pop(1), 10);
    EXPECT_EQ(disposed, 1);
    c.set(4, 40);
    c.erase(4);
    EXPECT_EQ(disposed, 2);
    EXPECT_EQ(c.size(), 0u);
}
