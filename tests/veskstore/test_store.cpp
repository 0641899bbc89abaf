/*
 * Runs the Store on real directories through the file back end and compares its answers with what
 * lies on disk. Most tests get an open store from make(); stores made in one test share its
 * scratch directory, so a later one with other levels meets the files of an earlier one. The
 * emulated latency and bandwidth come from environment variables that are read when a store is
 * constructed, so they must be set before make() and are cleared around each test. Logging and
 * time are shared state as well, replaced only for the length of a call or scope.
 */
#include "veskstore/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "support/outcome.h"
#include "vesk/helpers/clock.h"
#include "support/scratch.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "veskstore/backends/posixfs.h"

using namespace vesk::store;
namespace fs = std::filesystem;

namespace {

// Drains the sequence; an empty result from next() marks the end. The names come out in the order
// of the listing, without sorting.
std::vector<std::string> names(ItemInfoSeq& seq) {
    std::vector<std::string> out;
    while (auto i = seq.next()) out.push_back(i->name);
    return out;
}

// googletest builds a new fixture object for each test, so no test sees the files of another.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::setup_logging();
        // Values inherited from the caller's environment would make the stores sleep, or make
        // their construction throw.
        unsetenv("VESKSTORE_LATENCY");
        unsetenv("VESKSTORE_BANDWIDTH");
    }
    void TearDown() override {
        unsetenv("VESKSTORE_LATENCY");
        unsetenv("VESKSTORE_BANDWIDTH");
    }
    // Opens without calling create() first: the scratch directory serves as the storage just as it
    // is.
    std::unique_ptr<Store> make(Levels levels) {
        auto s = std::make_unique<Store>("file://" + dir_, std::move(levels));
        s->open();
        return s;
    }
    // Debug lines of the store's logger while `fn` runs.
    std::vector<std::string> debug_lines(const std::function<void()>& fn) {
        // The logger is looked up by name and shared by the whole process. Handler, level and
        // propagation must therefore be put back on both ways out, or later tests would go on
        // logging into this capture.
        auto& l = vesk::get_logger("veskstore.store");
        auto capture = std::make_shared<vesk::CaptureHandler>();
        capture->set_formatter(std::make_shared<vesk::PlainFormatter>());
        l.add_handler(capture);
        l.set_level(vesk::loglevel::DEBUG);
        // Keeps the captured lines from also reaching the handlers of parent loggers.
        l.propagate = false;
        try {
            fn();
        } catch (...) {
            l.remove_handlers();
            l.clear_level();
            l.propagate = true;
            throw;
        }
        l.remove_handlers();
        l.clear_level();
        l.propagate = true;
        return capture->lines;
    }
    // Must stay above dir_: members are initialised in the order of declaration, and dir_ reads
    // the path from this one.
    vesk::testsupport::TempDir scratch_{"store"};
    std::string dir_ = scratch_.path();
};

}  // namespace

// A name that breaks several rules reports just one, and some cases pin which: 101 capital letters
// are too long rather than not lowercase, "/A B" is not relative rather than containing a blank,
// and "A B" has a blank rather than a capital.
TEST(ValidateName, MessagesInCheckOrder) {
    struct Case {
        // A std::string rather than a C string, so that the NUL case can carry all three of its
        // bytes.
        std::string name;
        std::string message;  // empty: valid
    } cases[] = {
        {"", ""},
        {"data/0123456789abcdef", ""},
        {"locks/a.b-c_d", ""},
        {std::string(100, 'a'), ""},
        {std::string(101, 'a'), "name is too long (max: 100): " + std::string(101, 'a')},
        {std::string(101, 'A'), "name is too long (max: 100): " + std::string(101, 'A')},
        {"ns/caf\xc3\xa9", "name must encode to plain ascii, but failed with: ns/caf\xc3\xa9"},
        {"/data", "name must be relative and not contain '..': /data"},
        {"data/", "name must be relative and not contain '..': data/"},
        {"a..b", "name must be relative and not contain '..': a..b"},
        {"/A B", "name must be relative and not contain '..': /A B"},
        {std::string("a\0b", 3), "name must not contain NUL characters: 'a\\x00b'"},
        {"a b", "name must not contain backslashes or blanks: a b"},
        {"a\\b", "name must not contain backslashes or blanks: a\\b"},
        {"A B", "name must not contain backslashes or blanks: A B"},
        {"Data/x", "name must be lowercase, but got: Data/x"},
    };
    for (const auto& c : cases) {
        if (c.message.empty()) {
            EXPECT_NO_THROW(validate_name(c.name)) << c.name;
            continue;
        }
        // what() is a C string and would end at a raw NUL. The message spells that character as
        // the text \x00, so the comparison sees the whole of it.
        EXPECT_TRUE(vesk::testsupport::throws<InvalidName>(
            [&] { validate_name(c.name); },
            [&](const InvalidName& e) { EXPECT_EQ(e.what(), c.message); })) << "accepted " << c.name;
    }
    // Characters, not bytes, count for the length: 60 two-byte characters are
    // refused as not ASCII, not as too long.
    std::string wide;
    // Gives 120 bytes but 60 characters, on either side of the limit of 100.
    for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";
    EXPECT_THROW(
        {
            try {
                validate_name(wide);
            } catch (const InvalidName& e) {
                // rfind() with position 0 can match only at the start, which makes this a prefix
                // check. The rethrow below is what lets EXPECT_THROW see the exception.
                EXPECT_EQ(std::string(e.what()).rfind("name must encode to plain ascii", 0), 0u);
                throw;
            }
        },
        InvalidName);
}

TEST_F(StoreTest, ConstructionErrors) {
    EXPECT_TRUE(vesk::testsupport::throws<BackendURLInvalid>(
        [&] { Store s("nope://x", Levels{{"data/", {0}}}); },
        [&](const BackendURLInvalid& e) {
            EXPECT_EQ(e.message(), "Invalid or unsupported Backend Storage URL: nope://x");
        }));
    // A secret in the URL never shows.
    try {
        // Once an S3 back end is built in, the URL is simply accepted.
        Store s("s3:key:s3cr3t@https://host:9000/bucket/repo", Levels{{"data/", {0}}});
    } catch (const BackendURLInvalid& e) {
        EXPECT_EQ(e.message(), "Invalid or unsupported Backend Storage URL: s3:key:REDACTED@https://host:9000/bucket/repo");
    } catch (const BackendError& e) {
        // Another error may word its text in its own way, so only the absence of the secret is
        // checked.
        EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(vesk::testsupport::throws<NoBackendGiven>(
        [&] { Store s(std::nullopt, nullptr, Levels{{"data/", {0}}}); },
        [&](const NoBackendGiven& e) {
            EXPECT_EQ(e.message(), "You need to give a backend instance or a backend url.");
        }));
    // Levels that are absent and levels that are present but empty must be refused alike.
    for (std::optional<Levels> bad : {std::optional<Levels>(), std::optional<Levels>(Levels{})}) {
        EXPECT_TRUE(vesk::testsupport::throws<std::invalid_argument>(
            [&] { Store s(std::optional<std::string>("file://" + dir_), nullptr, bad); },
            [&](const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "No or invalid levels configuration given.");
            }));
    }
    // Not a number, so the constructor itself throws, before any open(). TearDown removes the
    // variable again.
    setenv("VESKSTORE_LATENCY", "fast", 1);
    EXPECT_THROW(Store("file://" + dir_, Levels{{"data/", {0}}}), std::invalid_argument);
}

// Longer namespaces come first: "archives/" has 9 characters, "config/" 7, "cache/" and "locks/"
// 6, "data/" and "keys/" 5. The store is never opened, as the text form needs only its
// configuration.
TEST_F(StoreTest, TextFormSortsLevelsByNamespaceLength) {
    Store s("file:///tmp/repo", Levels{{"config/", {0}}, {"data/", {2}}, {"archives/", {0}}, {"keys/", {0}},
                                       {"cache/", {0}}, {"locks/", {0}}});
    EXPECT_EQ(s.repr(),
              "<Store(url='file:///tmp/repo', levels=[('archives/', [0]), ('config/', [0]), ('cache/', [0]), "
              "('locks/', [0]), ('data/', [2]), ('keys/', [0])])>");
    // The secret runs from the second colon up to the "@", further colons included, so "sec:ret"
    // goes as a whole. A profile or a plain user name has no such part and stays readable.
    EXPECT_EQ(redact_url("b2:id:sec:ret@https://h/b/p"), "b2:id:REDACTED@https://h/b/p");
    EXPECT_EQ(redact_url("s3:profile@https://h/b/p"), "s3:profile@https://h/b/p");
    EXPECT_EQ(redact_url("sftp://user@host/path"), "sftp://user@host/path");
}

TEST_F(StoreTest, LookupAcrossConfiguredDepths) {
    const std::string name = "data/0123456789abcdef";
    // This store lasts for one statement only; the file it leaves at depth 0 is what the stores
    // below have to find.
    make(Levels{{"data/", {0}}})->store(name, "at depth 0");
    ASSERT_TRUE(fs::exists(dir_ + "/data/0123456789abcdef"));

    auto both = make(Levels{{"data/", {0, 2}}});
    EXPECT_EQ(both->find(name), "data/0123456789abcdef");
    // An existing item is rewritten at the depth where it is found. Writing it to the last depth
    // instead would leave two copies, the other under data/01/23/.
    both->store(name, "overwritten where it is");
    EXPECT_EQ(both->load(name), "overwritten where it is");
    EXPECT_FALSE(fs::exists(dir_ + "/data/01/23/0123456789abcdef"));
    both->store("data/fedcba9876543210", "new");  // new items go to the last depth
    EXPECT_TRUE(fs::exists(dir_ + "/data/fe/dc/fedcba9876543210"));
    // The listing hides the nesting: one file lies directly in data/ and the other in data/fe/dc/,
    // yet both come back as bare keys.
    EXPECT_EQ(names(*both->list("data")), (std::vector<std::string>{"0123456789abcdef", "fedcba9876543210"}));

    // The store looks only at configured depths.
    auto one = make(Levels{{"data/", {1}}});
    // Depth 1 means data/01/ or data/fe/, but the files lie at depths 0 and 2. Neither is found,
    // although both exist on disk.
    EXPECT_FALSE(one->info(name).exists);
    EXPECT_FALSE(one->info("data/fedcba9876543210").exists);
    EXPECT_THROW(one->load("data/fedcba9876543210"), ObjectNotFound);

    // A namespace without configured levels is an error of its own, distinct from a missing
    // object.
    EXPECT_TRUE(vesk::testsupport::throws<std::out_of_range>(
        [&] { one->load("other/x"); },
        [&](const std::out_of_range& e) { EXPECT_STREQ(e.what(), "no matching namespace found for: other/x"); }));
}

TEST_F(StoreTest, MoveForms) {
    auto s = make(Levels{{"data/", {0, 2}}, {"archives/", {0}}});
    s->store("archives/aaaa", "1");
    s->rename("archives/aaaa", "archives/bbbb");
    EXPECT_EQ(names(*s->list("archives")), std::vector<std::string>{"bbbb"});

    // A second store that knows only depth 0 puts the file directly into data/. For `s` the last
    // depth is 2, so change_level has to carry it to data/00/11/ under the same name.
    make(Levels{{"data/", {0}}})->store("data/00112233", "old depth");
    MoveArgs change;
    change.change_level = true;
    s->move("data/00112233", change);
    EXPECT_TRUE(fs::exists(dir_ + "/data/00/11/00112233"));
    EXPECT_EQ(s->load("data/00112233"), "old depth");

    // With no flag set, move() is a plain rename and cannot do without new_name.
    MoveArgs no_name;
    EXPECT_TRUE(vesk::testsupport::throws<std::invalid_argument>(
        [&] { s->move("archives/bbbb", no_name); },
        [&](const std::invalid_argument& e) { EXPECT_STREQ(e.what(), "generic move needs new_name to be given."); }));
    // Two flags that contradict each other are refused before anything is touched; the load at the
    // end shows the item still in place.
    MoveArgs both;
    both.delete_ = true;
    both.undelete = true;
    EXPECT_THROW(s->move("archives/bbbb", both), std::invalid_argument);
    EXPECT_EQ(s->load("archives/bbbb"), "1");
}

TEST_F(StoreTest, StatisticsView) {
    auto s = make(Levels{{"data/", {0}}});
    // A copy of the figures at this moment, which is why it is fetched again after the calls
    // below. Every key asked for exists from the start, and throughput is 0 while no time has been
    // spent.
    auto st = s->stats();
    for (const char* op : {"info", "load", "store", "delete", "move", "list"}) {
        EXPECT_EQ(st.at(std::string(op) + "_calls"), 0) << op;
        EXPECT_EQ(st.at(std::string(op) + "_time"), 0) << op;
    }
    EXPECT_EQ(st.at("load_throughput"), 0);
    EXPECT_EQ(st.at("store_throughput"), 0);
    s->store("data/aa", "12345");
    s->load("data/aa");
    // The second argument limits the size: 5 bytes from the full load and 2 from this one make the
    // load_volume of 7.
    s->load("data/aa", 2);
    EXPECT_THROW(s->load("data/missing"), ObjectNotFound);  // failures are not counted
    names(*s->list("data"));
    st = s->stats();
    EXPECT_EQ(st.at("store_calls"), 1);
    EXPECT_EQ(st.at("store_volume"), 5);
    EXPECT_EQ(st.at("load_calls"), 2);
    EXPECT_EQ(st.at("load_volume"), 7);
    EXPECT_EQ(st.at("list_calls"), 1);
    // Real elapsed time differs from run to run, so only the sign is checked here; the fake clock
    // below allows exact figures.
    EXPECT_GE(st.at("load_throughput"), 0);
}

TEST_F(StoreTest, SlowLinkEmulation) {
    setenv("VESKSTORE_LATENCY", "100000", 1);  // 0.1 s
    setenv("VESKSTORE_BANDWIDTH", "8000", 1);  // 1000 bytes per second
    auto s = make(Levels{{"data/", {0}}});
    // The settings are in microseconds and bits per second: 100000 / 1e6 = 0.1 s, and 8000 / 8 =
    // 1000 bytes per second.
    EXPECT_DOUBLE_EQ(s->latency(), 0.1);
    EXPECT_DOUBLE_EQ(s->bandwidth(), 1000);
    // A clock that only moves when the store sleeps.
    vesk::FakeClock clock;
    // Declared after `clock`, so it is destroyed first and the fake clock is out of use before it
    // goes away.
    vesk::ScopedClock use_clock(clock);
    s->store("data/aa", std::string(500, 'x'));
    s->load("data/aa", 100);
    s->info("data/aa");
    s->rename("data/aa", "data/bb");
    s->delete_("data/bb");
    std::vector<double> sleeps = clock.sleeps();
    ASSERT_EQ(sleeps.size(), 5u);
    EXPECT_NEAR(sleeps[0], 0.6, 1e-9);  // latency plus 500 bytes
    EXPECT_NEAR(sleeps[1], 0.2, 1e-9);  // latency plus 100 bytes
    // info, rename and delete carry no payload, so each costs the latency alone.
    for (size_t i = 2; i < 5; ++i) EXPECT_NEAR(sleeps[i], 0.1, 1e-9);
    // The emulated delay counts as time spent in the call. The fake clock adds nothing else, so
    // the throughput is 500 / 0.6, about 833 bytes per second.
    EXPECT_NEAR(s->stats().at("store_time"), 0.6, 1e-9);
    EXPECT_NEAR(s->stats().at("store_throughput"), 500 / 0.6, 1e-6);
    names(*s->list("data"));  // the listing sleeps once per directory read
    sleeps = clock.sleeps();
    // Skips the five sleeps checked above. At depth 0 the namespace is a single directory, hence
    // one more sleep.
    EXPECT_EQ(std::vector<double>(sleeps.begin() + 5, sleeps.end()), std::vector<double>{0.1});
}

TEST_F(StoreTest, ListingDebugLinesAndEarlyStop) {
    auto s = make(Levels{{"data/", {0}}, {"config/", {0}}});
    s->store("data/aa", "1");
    s->store("data/bb", "22");
    auto lines = debug_lines([&] {
        // `seq` is destroyed when the lambda ends, while debug_lines() still captures. An
        // abandoned listing must log its list_end line by then, with the number of items handed
        // out, 1 of 2.
        auto seq = s->list("data");
        EXPECT_EQ(seq->next()->name, "aa");
        // the consumer stops after one item
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "veskstore: list_start('data', deleted=False)");
    EXPECT_EQ(lines[1], "veskstore: list_end('data', deleted=False) -> 1");

    // Times vary, so the lines are matched by pattern. "22" gives 2B for the load, while a soft
    // delete is a move to the name with ".del" added and transfers 0B.
    lines = debug_lines([&] { s->load("data/bb"); s->soft_delete("data/bb"); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(veskstore: load\('data/bb'.*\) -> 2B in \d+\.\dms)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(veskstore: soft_delete\(data/bb, data/bb\.del\) -> 0B in \d+\.\dms)")))
        << lines[1];

    // The call to list() throws by itself, without waiting for the first next().
    EXPECT_THROW(s->list("config"), ObjectNotFound);  // never written
}

TEST_F(StoreTest, CreateLevels) {
    // Constructed directly rather than through make(), as create_levels() has to work on a store
    // that is not open and leave it closed.
    Store s("file://" + dir_, Levels{{"data/", {1}}, {"config/", {0}}});
    s.create_levels();
    EXPECT_FALSE(s.is_open());
    EXPECT_TRUE(fs::is_directory(dir_ + "/config"));
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/data")) {
        EXPECT_TRUE(e.is_directory());
        EXPECT_EQ(e.path().filename().string().size(), 2u);
        ++n;
    }
    // Depth 1 takes two hexadecimal digits, so 16 * 16 = 256 directories from 00 to ff, all made
    // in advance.
    EXPECT_EQ(n, 256u);
    EXPECT_TRUE(fs::is_directory(dir_ + "/data/00"));
    EXPECT_TRUE(fs::is_directory(dir_ + "/data/ff"));
    EXPECT_TRUE(vesk::testsupport::throws<std::invalid_argument>(
        [&] {
            Store bad("file://" + dir_, Levels{{"data/", {0, -1}}});
            bad.create_levels();
        },
        [&](const std::invalid_argument& e) { EXPECT_STREQ(e.what(), "Invalid levels: data/: [0, -1]"); }));
}
