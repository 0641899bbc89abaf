// The cases of the back-end contract (backend_contract.h); every back end's
// test file instantiates them.
#include "veskstore/backend_contract.h"
#include "support/outcome.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::store::contract {

// The rounds store the same name, so from the second on each one also replaces a shorter value: 0
// bytes, then 1, 1000 and 3 << 20 = 3145728. The first round pins that an empty value is an
// existing item of size 0, not a missing one.
TEST_P(BackendContract, StoreAndLoadRoundTrip) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 20}) {
        std::string v = binary_value(n);
        be_->store("ns/item", v);
        EXPECT_EQ(be_->load("ns/item"), v) << n;
        EXPECT_EQ(be_->info("ns/item"), (ItemInfo{"item", true, static_cast<int64_t>(n), false})) << n;
    }
}

// A back end that takes parallel writes takes them from several threads at
// once, beside loads of what is already there: every value comes back
// whole, also those that share a directory made by several stores at once.
TEST_P(BackendContract, ParallelStoresAndLoadsKeepEveryValue) {
    if (!be_->capabilities().parallel_writes) GTEST_SKIP() << "no parallel writes";
    constexpr int threads = 6, per_thread = 24;
    const size_t sizes[] = {0, 1, 3000, 70000, 600000};
    // Thread 2 at i = 7 gets ns/2/2-7. The directory depends on i alone, so the threads, which all
    // start at i = 0, compete to make the same ones, while t and i in the last component keep the
    // 144 names distinct.
    auto name_of = [](int t, int i) { return "ns/" + std::to_string(i % 5) + "/" + std::to_string(t) + "-" + std::to_string(i); };
    auto value_of = [&](int t, int i) {
        std::string v = binary_value(sizes[(t + i) % 5]);
        // The first byte tells values apart where sizes repeat. The largest mark is 5 * 24 + 23 =
        // 143, so it fits a byte without two pairs sharing one; the empty value has no byte to
        // mark.
        if (!v.empty()) v[0] = static_cast<char>(t * per_thread + i);
        return v;
    };
    be_->store("ns/first", "there before");
    std::mutex mu;
    std::vector<std::string> failures;
    // Runs body on all threads and joins them before it returns, so the second pass below loads
    // only after the stores of the first have ended.
    auto run = [&](auto&& body) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                try {
                    body(t);
                } catch (const std::exception& e) {
                    // An exception that left a thread's function would end the whole test program,
                    // so it is kept as text; the lock is needed because several threads may fail
                    // at once.
                    std::lock_guard g(mu);
                    failures.push_back(e.what());
                }
            });
        for (auto& th : pool) th.join();
    };
    run([&](int t) {
        for (int i = 0; i < per_thread; ++i) {
            be_->store(name_of(t, i), value_of(t, i));
            if (be_->load("ns/first") != "there before") throw std::runtime_error("ns/first changed");
        }
    });
    run([&](int t) {
        for (int i = 0; i < per_thread; ++i)
            if (be_->load(name_of(t, i)) != value_of(t, i)) throw std::runtime_error(name_of(t, i) + " differs");
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
    size_t listed = 0;
    for (int d = 0; d < 5; ++d) listed += list("ns/" + std::to_string(d)).size();
    // 6 * 24 = 144 names over ns/0 to ns/4. A lower count means that a store lost another thread's
    // entry, a higher one that something besides the items is listed.
    EXPECT_EQ(listed, size_t{threads * per_thread});
}

TEST_P(BackendContract, PartialLoads) {
    const std::string v = "0123456789abcdefghijklmnopqrst";  // 30 bytes
    be_->store("ns/item", v);
    // A size that reaches past the end is clipped: offset 24 and size 1000 give the last 6 of 30
    // bytes. An offset at the end (30) or beyond it (40) gives an empty string, not an error. Size
    // 0 means no bytes, while nullopt means the rest of the value.
    struct Case {
        uint64_t offset;
        std::optional<uint64_t> size;
        std::string expected;
    } cases[] = {
        {0, std::nullopt, v},     {24, 1000, "opqrst"}, {0, 10, "0123456789"}, {10, std::nullopt, v.substr(10)},
        {29, 1, "t"},             {30, std::nullopt, ""}, {40, 5, ""},          {5, 0, ""},
    };
    // load() takes the size before the offset, the reverse of the order in Case.
    for (const auto& c : cases)
        EXPECT_EQ(be_->load("ns/item", c.size, c.offset), c.expected)
            << "offset " << c.offset << " size " << (c.size ? std::to_string(*c.size) : "none");
}

TEST_P(BackendContract, InfoOfItemDirectoryAndMissingName) {
    be_->mkdir("ns/sub");
    be_->store("ns/sub/item", "abc");
    EXPECT_EQ(be_->info("ns/sub/item"), (ItemInfo{"item", true, 3, false}));
    ItemInfo dir = be_->info("ns/sub");
    EXPECT_TRUE(dir.exists);
    EXPECT_TRUE(dir.directory);
    EXPECT_EQ(dir.size, 0);
    ItemInfo missing = be_->info("ns/nothing");
    EXPECT_FALSE(missing.exists);
    EXPECT_FALSE(missing.directory);
    EXPECT_EQ(missing.size, 0);
    EXPECT_TRUE(be_->info("").exists);  // the root
}

TEST_P(BackendContract, ListIsSortedShallowAndHidesTemporaries) {
    be_->store("ns/b", "bb");
    be_->store("ns/a", "a");
    be_->store("ns/c/deep", "x");
    be_->store("ns/a0", "");
    be_->store("ns/upload.tmp", "half");
    auto items = list("ns");
    // Fatal on a mismatch, because the lines below index into items. ns/c shows up once, as a
    // directory, and its item deep does not.
    ASSERT_EQ(names_of(items), (std::vector<std::string>{"a", "a0", "b", "c"}));
    EXPECT_EQ(items[0], (ItemInfo{"a", true, 1, false}));
    EXPECT_EQ(items[2], (ItemInfo{"b", true, 2, false}));
    EXPECT_TRUE(items[3].directory);
    EXPECT_EQ(items[3].size, 0);
    EXPECT_EQ(names_of(list("ns/c")), std::vector<std::string>{"deep"});
    EXPECT_EQ(names_of(list("")), std::vector<std::string>{"ns"});
}

// The sweep for what crashed stores left takes only temporaries: even with
// every temporary taken as old, it leaves every item, and after stores that
// returned there is nothing to take.
TEST_P(BackendContract, SweepOfTemporariesLeavesEveryItem) {
    // ns/upload.tmp is hidden from listings by its ending, yet the sweep has to tell it from a
    // back end's own temporaries and keep it.
    const std::vector<std::string> names = {"config/manifest", "keys/repokey", "data/01/23/0123abcd",
                                            "ns/upload.tmp", "ns/a-b"};
    for (const auto& n : names) be_->store(n, "value of " + n);
    EXPECT_EQ(be_->remove_stale_temporaries("", 0), 0u);
    EXPECT_EQ(be_->remove_stale_temporaries("data", 0), 0u);
    EXPECT_EQ(be_->remove_stale_temporaries("missing", 0), 0u);
    for (const auto& n : names) EXPECT_EQ(be_->load(n), "value of " + n) << n;
}

TEST_P(BackendContract, MissingItemsAndDirectories) {
    be_->store("ns/present", "x");
    // Besides the type, the message has to contain the full name that was asked for; for a move
    // that is the source, not the target.
    auto expect_not_found = [](const std::function<void()>& op, const std::string& name) {
        EXPECT_TRUE(vesk::testsupport::throws<ObjectNotFound>(
            [&] { op(); },
            [&](const ObjectNotFound& e) {
                EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            })) << "no ObjectNotFound for " << name;
    };
    expect_not_found([&] { be_->load("ns/missing"); }, "ns/missing");
    expect_not_found([&] { be_->delete_("ns/missing"); }, "ns/missing");
    expect_not_found([&] { be_->move("ns/missing", "ns/target"); }, "ns/missing");
    // The result is dropped without being read, so list() has to notice the missing directory in
    // the call itself, not when the first entry is fetched.
    expect_not_found([&] { be_->list("nodir"); }, "nodir");
    EXPECT_FALSE(be_->info("ns/target").exists);  // a failed move makes nothing
    EXPECT_EQ(be_->load("ns/present"), "x");
}

TEST_P(BackendContract, MoveRenamesReplacesAndMakesParents) {
    be_->store("ns/a", "first");
    be_->store("ns/b", "second");
    be_->move("ns/a", "ns/b");  // replaces the target
    EXPECT_FALSE(be_->info("ns/a").exists);
    EXPECT_EQ(be_->load("ns/b"), "first");
    be_->move("ns/b", "other/deep/er/c");  // missing parents are made
    EXPECT_EQ(be_->load("other/deep/er/c"), "first");
    EXPECT_FALSE(be_->info("ns/b").exists);
}

TEST_P(BackendContract, DeleteRemovesOnlyTheItem) {
    be_->store("ns/a", "1");
    be_->store("ns/b", "2");
    be_->delete_("ns/a");
    EXPECT_FALSE(be_->info("ns/a").exists);
    EXPECT_EQ(names_of(list("ns")), std::vector<std::string>{"b"});
}

TEST_P(BackendContract, Directories) {
    be_->mkdir("d1/d2/d3");  // with parents
    be_->mkdir("d1/d2/d3");  // an existing one is fine
    EXPECT_TRUE(be_->info("d1/d2/d3").directory);
    be_->store("d1/d2/d3/item", "x");
    EXPECT_EQ(names_of(list("d1/d2/d3")), std::vector<std::string>{"item"});
    be_->delete_("d1/d2/d3/item");
    be_->rmdir("d1/d2/d3");
    EXPECT_FALSE(be_->info("d1/d2/d3").exists);
}

TEST_P(BackendContract, RefusedNamesTouchNothing) {
    be_->store("ns/item", "keep");
    const std::string too_long = "ns/" + std::string(98, 'a');  // 101 characters
    // The name with a NUL is built with its length, 11, since a plain literal would stop at the
    // NUL and leave the valid ns/nul. The last entry is a letter outside ASCII in UTF-8.
    const std::vector<std::string> bad = {
        too_long,  "ns/Upper", "ns/a b", "/ns/abs", "ns/dir/", "ns/a..b", "../escape", "ns/../../etc/passwd",
        "ns/back\\slash", std::string("ns/nul\0../x", 11), "ns/\xc3\xa9",
    };
    struct Op {
        const char* what;
        std::function<void(const std::string&)> run;
    };
    // In the two move entries the other name is valid, so the refusal has to come from the bad
    // one. A move that went ahead would leave ns/other or take ns/item away, which the listings
    // after the loop would show.
    const std::vector<Op> ops = {
        {"info", [&](const std::string& n) { be_->info(n); }},
        {"load", [&](const std::string& n) { be_->load(n); }},
        {"store", [&](const std::string& n) { be_->store(n, "x"); }},
        {"delete", [&](const std::string& n) { be_->delete_(n); }},
        {"move from", [&](const std::string& n) { be_->move(n, "ns/other"); }},
        {"move to", [&](const std::string& n) { be_->move("ns/item", n); }},
        {"list", [&](const std::string& n) { be_->list(n); }},
        {"mkdir", [&](const std::string& n) { be_->mkdir(n); }},
        {"rmdir", [&](const std::string& n) { be_->rmdir(n); }},
    };
    // InvalidName is required even where no such item exists: a back end that looked the name up
    // first and raised ObjectNotFound would fail.
    for (const auto& name : bad)
        for (const auto& op : ops)
            EXPECT_THROW(op.run(name), InvalidName) << op.what << " " << testing::PrintToString(name);
    EXPECT_EQ(names_of(list("")), std::vector<std::string>{"ns"});
    EXPECT_EQ(names_of(list("ns")), std::vector<std::string>{"item"});
    EXPECT_EQ(be_->load("ns/item"), "keep");
    // A name of exactly 100 characters is fine.
    std::string longest = "ns/" + std::string(97, 'a');
    be_->store(longest, "ok");
    EXPECT_EQ(be_->load(longest), "ok");
}

TEST_P(BackendContract, AStoreCutOffMidwayLeavesNoPartOfTheValue) {
    if (!GetParam().cut_store) GTEST_SKIP() << GetParam().name << " offers no way to cut a store off midway here";
    const std::string old_value = "the old value, complete";
    const std::string value = binary_value(size_t{1} << 20);
    for (size_t cut_at : {size_t{0}, value.size() / 2}) {
        SCOPED_TRACE("cut at " + std::to_string(cut_at));
        be_->store("ns/old", old_value);
        // cut_store works through a back end of its own while be_ stays open on the same location,
        // so the checks below read what the dead writer left. ns/old tests a replacement, ns/new a
        // first store.
        ASSERT_TRUE(GetParam().cut_store(location_, "ns/old", value, cut_at));
        ASSERT_TRUE(GetParam().cut_store(location_, "ns/new", value, cut_at));
        // A reader finds the whole old value or nothing, never a prefix of
        // the new one; what is left of the upload is never listed.
        const std::string found = be_->load("ns/old");
        // Compared with == inside EXPECT_TRUE so that a failure prints the length and 40 bytes,
        // not up to 1 MiB of binary data.
        EXPECT_TRUE(found == old_value) << found.size() << " bytes: " << found.substr(0, 40);
        EXPECT_EQ(be_->info("ns/old").size, static_cast<int64_t>(old_value.size()));
        EXPECT_FALSE(be_->info("ns/new").exists);
        EXPECT_THROW(be_->load("ns/new"), ObjectNotFound);
        EXPECT_EQ(names_of(list("ns")), std::vector<std::string>{"old"});
        // The next store of the name works as ever.
        be_->store("ns/new", value);
        EXPECT_TRUE(be_->load("ns/new") == value);
        // Without this the second round would find ns/new from the first and fail its check that
        // the name does not exist.
        be_->delete_("ns/new");
    }
}

TEST_P(BackendContract, OpenCloseAndCreateStates) {
    EXPECT_THROW(be_->open(), BackendMustNotBeOpen);
    EXPECT_THROW(be_->create(), BackendMustNotBeOpen);
    EXPECT_THROW(be_->destroy(), BackendMustNotBeOpen);
    be_->store("ns/item", "x");
    be_->close();
    EXPECT_THROW(be_->close(), BackendMustBeOpen);
    EXPECT_THROW(be_->load("ns/item"), BackendMustBeOpen);
    EXPECT_THROW(be_->store("ns/item", "y"), BackendMustBeOpen);
    EXPECT_THROW(be_->list("ns"), BackendMustBeOpen);
    EXPECT_THROW(be_->create(), BackendAlreadyExists);  // not empty

    auto other = GetParam().make(location_);
    other->open();
    EXPECT_EQ(other->load("ns/item"), "x");  // a second back end sees the data
    other->close();

    be_->destroy();
    // Where open() does not look for the storage it would succeed here and leave be_ open, and the
    // destroy() below would then raise BackendMustNotBeOpen in place of BackendDoesNotExist.
    if (GetParam().open_checks_existence) {
        EXPECT_THROW(be_->open(), BackendDoesNotExist);
    }
    EXPECT_THROW(be_->destroy(), BackendDoesNotExist);
    be_->create();  // a destroyed storage can be made again, empty
    be_->open();
    EXPECT_EQ(names_of(list("")), std::vector<std::string>{});
}

TEST_P(StoreOverBackend, NestedItemsListInKeyOrder) {
    // With the two levels that the fixture sets for data/, 0001aaaa and 0001aaab share data/00/01,
    // 00ff0000 shares just data/00 with them, and the others have directories of their own.
    const std::vector<std::string> keys = {"ffee0011", "0001aaaa", "00ff0000", "0100bbbb", "a0b0c0d0", "0001aaab"};
    for (const auto& k : keys) store_->store("data/" + k, "v" + k);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    // The listing yields keys without the nesting directories. Those are named by the leading
    // digits of the key, so walking them in order gives the order of the keys.
    EXPECT_EQ(names_of(slist("data")), sorted);
    EXPECT_EQ(store_->load("data/0100bbbb"), "v0100bbbb");
    EXPECT_TRUE(store_->backend().info("data/01/00/0100bbbb").exists);
    store_->store("config/manifest", "m");
    EXPECT_EQ(names_of(slist("config")), std::vector<std::string>{"manifest"});
}

TEST_P(StoreOverBackend, SoftDeleteAndUndelete) {
    store_->store("data/00112233", "a");
    store_->store("data/44556677", "b");
    store_->soft_delete("data/00112233");
    EXPECT_EQ(names_of(slist("data")), std::vector<std::string>{"44556677"});
    EXPECT_EQ(names_of(slist("data", true)), std::vector<std::string>{"00112233"});
    EXPECT_FALSE(store_->info("data/00112233").exists);
    EXPECT_TRUE(store_->info("data/00112233", true).exists);
    EXPECT_EQ(store_->load("data/00112233", std::nullopt, 0, true), "a");
    EXPECT_THROW(store_->load("data/00112233"), ObjectNotFound);
    store_->undelete("data/00112233");
    EXPECT_EQ(store_->load("data/00112233"), "a");
    EXPECT_EQ(names_of(slist("data")), (std::vector<std::string>{"00112233", "44556677"}));
    EXPECT_EQ(names_of(slist("data", true)), std::vector<std::string>{});
    store_->soft_delete("data/44556677");
    store_->delete_("data/44556677", true);  // purge the soft-deleted item
    EXPECT_EQ(names_of(slist("data", true)), std::vector<std::string>{});
}

TEST_P(StoreOverBackend, ResumedListingMatchesTheWholeWalk) {
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) {
        static const char* hex = "0123456789abcdef";
        // The factor is odd, so modulo 2^32 different i give different v and the 300 keys are
        // distinct. The digits are taken lowest first: i = 1 gives 0x9e3779b1 and the key
        // 1b9773e9.
        unsigned v = static_cast<unsigned>(i) * 2654435761u;
        std::string k;
        for (int j = 0; j < 8; ++j) k += hex[(v >> (4 * j)) & 15];
        keys.push_back(k);
        store_->store("data/" + k, "x");
    }
    store_->soft_delete("data/" + keys[5]);
    auto all = names_of(slist("data"));
    ASSERT_EQ(all.size(), keys.size() - 1);
    ASSERT_TRUE(std::is_sorted(all.begin(), all.end()));
    for (size_t at : {size_t{0}, size_t{1}, size_t{150}, all.size() - 2, all.size() - 1}) {
        // The marker itself is not repeated: the listing resumes with the entry after it, so the
        // last key as marker gives an empty one.
        std::vector<std::string> expected(all.begin() + static_cast<long>(at) + 1, all.end());
        EXPECT_EQ(names_of(slist("data", false, all[at])), expected) << "marker " << all[at];
    }
    // A marker that is not in the listing gives nothing, like a walk that
    // waits for it: absent keys, one before everything, a soft-deleted one.
    for (const std::string& m : {std::string("0000000"), std::string("zzzzzzzz"), keys[5], all[3] + "0"}) {
        // A listing that compared names instead of waiting for the marker would return all 299
        // keys for 0000000, which sorts before 00000000. all[3] with a 0 added sorts right behind
        // all[3] and would give the rest from there.
        ASSERT_EQ(std::find(all.begin(), all.end(), m), all.end()) << m;
        EXPECT_EQ(names_of(slist("data", false, m)), std::vector<std::string>{}) << m;
    }
}

}  // namespace vesk::store::contract
