#include "vesk/testsuite/selftest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/testsuite/chunker_cases.h"
#include "vesk/testsuite/startup.h"

using namespace vesk;
using namespace vesk::testsuite;

namespace {

// Logging into memory at debug level; the self-test's environment switches
// cleared around each test.
class SelfTestEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the shell that started the tests would disable the self-test or
        // break one of its cases.
        unsetenv("VESK_SELFTEST");
        unsetenv("VESK_TESTONLY_SELFTEST_BREAK");
        // Death tests look for the records on standard error.
        logs.emplace("debug", testsupport::LogCapture::Stream::Stderr);
    }
    void TearDown() override {
        unsetenv("VESK_SELFTEST");
        unsetenv("VESK_TESTONLY_SELFTEST_BREAK");
        logs.reset();
    }
    const std::vector<std::string>& lines() const { return logs->lines(); }
    bool logged(const std::string& line) const { return logs->has_line(line); }
    // A search limited to position 0 is a starts-with test, so text further into a record cannot
    // match.
    bool logged_prefix(const std::string& prefix) const {
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Optional so that the capture starts in SetUp, once the environment is clean, and ends in
    // TearDown, not with the fixture object.
    std::optional<testsupport::LogCapture> logs;
    // Created together with the fixture, so before SetUp installs the capture; the tests rely on
    // its later records still arriving there.
    LazyLogger logger = create_logger("vesk.archiver");
};

// One record with a line break inside. The capture keeps records whole, so tests compare this text
// with a single entry of lines().
const std::string FAILED_MESSAGE =
    "Self-test failed.\nThis could be a bug in Vesk, the package/distribution you use, your OS, or your hardware.";

// Gives "name (group)", the same form the log uses for the cases reported below by name.
std::vector<std::string> names_of(const std::vector<LoadedCase>& suite) {
    std::vector<std::string> out;
    for (const auto& c : suite) out.push_back(c.test->name + " (" + c.group + ")");
    return out;
}

// Gives the tests an object on which to call the checks without building a suite.
struct Probe : BaseTestCase {};

// The outcome of one check as the runner would see it.
std::string outcome(const std::function<void(const Probe&)>& check) {
    Probe p;
    // Only a failed check is turned into text. Other exceptions pass through, so an unexpected
    // error fails the calling test and is not mistaken for a report.
    try {
        check(p);
        return "pass";
    } catch (const AssertionFailure& e) {
        return std::string("fail: ") + e.what();
    }
}

// A chunk sequence that hands out prepared chunks.
class ListSequence : public chunkers::ChunkSequence {
public:
    explicit ListSequence(std::vector<chunkers::Chunk> chunks) : chunks_(std::move(chunks)) {}
    std::optional<chunkers::Chunk> next() override {
        // The position stays put at the end, so further calls keep returning nullopt.
        if (pos_ == chunks_.size()) return std::nullopt;
        return chunks_[pos_++];
    }

private:
    std::vector<chunkers::Chunk> chunks_;
    size_t pos_ = 0;
};

}  // namespace

TEST_F(SelfTestEnv, EveryCasePassesInTheOrderOfItsGroups) {
    auto suite = load_suite(SELFTEST_CASES());
    // Groups keep their given order, and names are sorted by byte inside each: upper case sorts
    // before lower case, which puts test_UNENCRYPTED ahead of test_bytes_to_int. The groups hold
    // 8, 3 and 6 cases, 17 in all; a new case changes this list, SELFTEST_COUNT and the literal 17
    // in the messages expected below.
    const std::vector<std::string> expected = {
        "test_AE (CryptoTestCase)",
        "test_AEAD (CryptoTestCase)",
        "test_AEAD_with_more_AAD (CryptoTestCase)",
        "test_AES256_CTR_HMAC_SHA256 (CryptoTestCase)",
        "test_AES256_CTR_HMAC_SHA256_aad (CryptoTestCase)",
        "test_UNENCRYPTED (CryptoTestCase)",
        "test_bytes_to_int (CryptoTestCase)",
        "test_bytes_to_long (CryptoTestCase)",
        "test_buzhash (ChunkerTestCase)",
        "test_chunkify (ChunkerTestCase)",
        "test_small_reads (ChunkerTestCase)",
        "test_chunkify_header_and_blocks (ChunkerFixedTestCase)",
        "test_chunkify_header_and_blocks_fmap_complete (ChunkerFixedTestCase)",
        "test_chunkify_header_and_blocks_fmap_partial (ChunkerFixedTestCase)",
        "test_chunkify_header_and_blocks_fmap_zeros (ChunkerFixedTestCase)",
        "test_chunkify_just_blocks (ChunkerFixedTestCase)",
        "test_chunkify_just_blocks_fmap_complete (ChunkerFixedTestCase)",
    };
    EXPECT_EQ(names_of(suite), expected);
    EXPECT_EQ(suite.size(), SELFTEST_COUNT);

    // The suite is run directly first because its result carries the report of each case, while
    // run_selftest returns only true or false.
    SelfTestResult r = run_suite(suite);
    for (const auto* list : {&r.failures, &r.errors, &r.skipped})
        for (const auto& o : *list) ADD_FAILURE() << o.name << "\n" << o.report;
    EXPECT_EQ(r.successful_test_count(), SELFTEST_COUNT);

    EXPECT_TRUE(run_selftest(SELFTEST_CASES(), SELFTEST_COUNT, logger));
    ASSERT_FALSE(lines().empty());
    // The duration varies, so the line is matched as a pattern; regex_match needs the whole line
    // to fit, with exactly two decimals.
    EXPECT_TRUE(std::regex_match(lines().back(), std::regex("17 self-tests completed in [0-9]+\\.[0-9]{2} seconds")))
        << lines().back();
}

TEST_F(SelfTestEnv, CasesRunInByteOrderWithinEachGroupAndGroupsInTheirOrder) {
    std::vector<std::string> ran;
    // The name is copied into the returned closure because the parameter is gone by the time the
    // case runs; the list is held by reference and outlives the run.
    auto record = [&](std::string n) { return [&ran, n] { ran.push_back(n); }; };
    // Listed out of order on purpose. Byte order gives A (65), Z (90), a (97), a name sorts before
    // its own extensions (test_A, test_AE), and digits are not read as numbers, so test_10
    // precedes test_2. Zeta staying ahead of Alpha shows that groups are not sorted.
    std::vector<TestGroup> groups = {
        {"Zeta", {{"test_b", "", record("Zeta.test_b")},
                  {"test_a", "", record("Zeta.test_a")},
                  {"test_AE", "", record("Zeta.test_AE")},
                  {"test_Z", "", record("Zeta.test_Z")},
                  {"test_A", "", record("Zeta.test_A")}}},
        {"Alpha", {{"test_2", "", record("Alpha.test_2")}, {"test_10", "", record("Alpha.test_10")}}},
    };
    SelfTestResult r = run_suite(load_suite(groups));
    EXPECT_EQ(ran, (std::vector<std::string>{"Zeta.test_A", "Zeta.test_AE", "Zeta.test_Z", "Zeta.test_a", "Zeta.test_b",
                                             "Alpha.test_10", "Alpha.test_2"}));
    EXPECT_EQ(r.successful_test_count(), 7u);
}

TEST_F(SelfTestEnv, FailuresErrorsAndSkipsAreReportedAndFailTheRun) {
    struct Case {
        const char* what;
        std::function<void()> body;
        std::string logged;  // prefix of the line about the case
        std::string report;  // part of its report
    };
    // The ways in which a case can end without success: a failed check, a failed check with a
    // message added after the values, a foreign exception reported with its class name, and a
    // skip.
    const std::vector<Case> cases = {
        {"a check that does not hold",
         [] { Probe().assert_equal(1, 2); },
         "self-test test_case (Group) FAILED:\nFile \"", "AssertionError: 1 != 2"},
        {"a known answer that differs",
         [] { Probe().assert_equal(std::string("\x01tag"), std::string("\x01tog"), "suite X"); },
         "self-test test_case (Group) FAILED:\n", "AssertionError: b'\\x01tag' != b'\\x01tog' : suite X"},
        {"an error raised inside the case",
         [] { throw IntegrityError("broken"); },
         "self-test test_case (Group) FAILED:\n", "vesk::IntegrityError: Data integrity error: broken"},
        {"a skipped case (the count no longer reaches the total)",
         [] { Probe().skip_test("not here"); },
         "self-test test_case (Group) skipped: not here", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture is shared by all rows, so lines left from the previous row could satisfy the
        // checks for this one.
        logs->clear();
        // Two cases are loaded and 2 is the expected total, so the false result stems from how
        // test_case ended and not from a wrong number of cases. The passing neighbour shows that
        // one bad case is enough.
        std::vector<TestGroup> groups = {{"Group", {{"test_case", "", c.body}, {"test_fine", "", [] {}}}}};
        EXPECT_FALSE(run_selftest(groups, 2, logger));
        // Must be fatal: without a matching line the loop below would check nothing and still
        // pass.
        ASSERT_TRUE(logged_prefix(c.logged));
        for (const auto& l : lines()) {
            if (l.rfind(c.logged, 0) == 0) {
                EXPECT_NE(l.find(c.report), std::string::npos) << l;
            }
        }
        EXPECT_EQ(lines().back(), FAILED_MESSAGE);
        EXPECT_FALSE(logged_prefix("2 self-tests completed"));
    }
}

TEST_F(SelfTestEnv, ACaseThatDropsOutIsACountMismatch) {
    // Every remaining case succeeds, but one less than the total did.
    std::vector<TestGroup> groups = SELFTEST_CASES();
    // Works on a local list. The total passed in stays 17 while 16 cases remain.
    groups[1].cases.erase(groups[1].cases.begin());
    EXPECT_FALSE(run_selftest(groups, SELFTEST_COUNT, logger));
    // Lines about a single case start in lower case, the count message with a capital, so this
    // shows that no case was reported as failed or skipped.
    EXPECT_FALSE(logged_prefix("self-test "));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                                  "Self-test count (16 != 17) mismatch; either test discovery is broken, or a test "
                                  "was added without updating vesk.selftest",
                                  FAILED_MESSAGE}));
    // A case too many is as wrong as one too few.
    logs->clear();
    // Starts again from the full list; adding a case to the shortened one would bring it back to
    // 17 and hide the mismatch.
    groups = SELFTEST_CASES();
    groups[0].cases.push_back({"test_zzz", "", [] {}});
    EXPECT_FALSE(run_selftest(groups, SELFTEST_COUNT, logger));
    EXPECT_TRUE(logged_prefix("Self-test count (18 != 17) mismatch"));
}

TEST_F(SelfTestEnv, ACaseIsLoggedByItsDescriptionWhereItHasOne) {
    std::vector<TestGroup> groups = {{"Group", {{"test_x", "the x of y", [] { Probe().fail("no") ; }}}}};
    EXPECT_FALSE(run_selftest(groups, 1, logger));
    // The description takes the place of both the name and the group in parentheses.
    EXPECT_TRUE(logged_prefix("self-test the x of y FAILED:\n"));
}

TEST(SelfTestChecks, PassAndFailAsTheirNamesSay) {
    struct Case {
        const char* what;
        std::function<void(const Probe&)> check;
        std::string expected;  // "pass", or a part of the failure report
    };
    const std::vector<int> list = {1, 2, 3};
    // Strings with an embedded NUL are built with an explicit length, since a plain literal would
    // end at the NUL. Byte strings appear in reports in the b'...' form with unprintable bytes
    // escaped, and the megabyte strings (1 << 20 = 1048576 bytes) must be cut down to a note of
    // their length.
    const std::vector<Case> cases = {
        {"equal ints", [](const Probe& p) { p.assert_equal(7, 7); }, "pass"},
        {"different ints", [](const Probe& p) { p.assert_equal(7, 8); }, "AssertionError: 7 != 8"},
        {"different bytes", [](const Probe& p) { p.assert_equal(std::string("a\0b", 3), std::string("a\0c", 3)); },
         "AssertionError: b'a\\x00b' != b'a\\x00c'"},
        {"different lists", [](const Probe& p) { p.assert_equal(std::vector<int>{1, 2}, std::vector<int>{1}); },
         "AssertionError: [1, 2] != [1]"},
        {"not equal, different", [](const Probe& p) { p.assert_not_equal(1, 2); }, "pass"},
        {"not equal, same", [](const Probe& p) { p.assert_not_equal(std::string("x"), std::string("x")); },
         "AssertionError: b'x' == b'x'"},
        {"in a list", [&](const Probe& p) { p.assert_in(2, list); }, "pass"},
        {"not in a list", [&](const Probe& p) { p.assert_in(4, list); }, "AssertionError: 4 not found in [1, 2, 3]"},
        {"substring", [](const Probe& p) { p.assert_in(std::string("bar"), std::string("foobarbaz")); }, "pass"},
        {"not a substring", [](const Probe& p) { p.assert_in(std::string("rab"), std::string("foobar")); },
         "AssertionError: b'rab' not found in b'foobar'"},
        {"not in, absent", [&](const Probe& p) { p.assert_not_in(4, list); }, "pass"},
        {"not in, present", [&](const Probe& p) { p.assert_not_in(3, list); },
         "AssertionError: 3 unexpectedly found in [1, 2, 3]"},
        {"raises the class", [](const Probe& p) { p.assert_raises<IntegrityError>([] { throw IntegrityError("x"); }); },
         "pass"},
        {"raises a subclass",
         [](const Probe& p) { p.assert_raises<Error>([] { throw DecompressionError("x"); }); }, "pass"},
        {"raises nothing", [](const Probe& p) { p.assert_raises<IntegrityError>([] {}); },
         "AssertionError: vesk::IntegrityError not raised"},
        {"a long byte string is shortened",
         [](const Probe& p) { p.assert_equal(std::string(1 << 20, 'a'), std::string(1 << 20, 'b')); },
         "(1048576 bytes)"},
    };
    for (const auto& c : cases) {
        std::string got = outcome(c.check);
        // A pass is compared exactly, as a substring search would also accept a failure report
        // that happened to contain the word. Failures are searched because their text also names
        // the place of the check.
        if (c.expected == "pass")
            EXPECT_EQ(got, "pass") << c.what;
        else
            EXPECT_NE(got.find(c.expected), std::string::npos) << c.what << ": " << got;
    }
    // A failure names the place of the check.
    EXPECT_NE(outcome([](const Probe& p) { p.assert_equal(1, 2); }).find("test_selftest.cpp\", line "),
              std::string::npos);
    // An exception other than the expected one is not swallowed: the case ends
    // in an error.
    EXPECT_THROW(Probe().assert_raises<IntegrityError>([] { throw std::runtime_error("other"); }),
                 std::runtime_error);
}

TEST(SelfTestChunkFilter, TurnsChunksIntoBytesAndSizesAndRefusesMalformedOnes) {
    // The spans made below point into this string, so it has to outlive the chunks.
    const std::string bytes = "abcdef";
    // Length and claimed size are separate arguments so that they can disagree: data(0, 2, 3)
    // carries 2 bytes but claims 3.
    auto data = [&](size_t from, size_t len, size_t size) {
        chunkers::Chunk c;
        c.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + from, len);
        c.size = size;
        c.allocation = CH_DATA;
        return c;
    };
    auto zeros = [](size_t size, int allocation) {
        chunkers::Chunk c;
        c.size = size;
        c.allocation = allocation;
        return c;
    };
    // Chunks without data come back as bare sizes. The neighbouring 4096 and 10 stay two pieces
    // and are not added up to 4106.
    ListSequence good({data(0, 3, 3), zeros(4096, CH_HOLE), zeros(10, CH_ALLOC), data(3, 3, 3)});
    EXPECT_EQ(cf(good), (std::vector<ChunkPiece>{std::string("abc"), size_t{4096}, size_t{10}, std::string("def")}));

    // Two bytes with a matching size of 2, which leaves the allocation as the only thing wrong.
    chunkers::Chunk hole_with_data = data(0, 2, 2);
    hole_with_data.allocation = CH_HOLE;
    struct Bad {
        const char* what;
        chunkers::Chunk chunk;
    };
    const Bad bad[] = {
        {"data chunk shorter than its size", data(0, 2, 3)},
        {"data chunk longer than its size", data(0, 3, 2)},
        {"hole that carries bytes", hole_with_data},
        {"unknown allocation", zeros(5, 7)},
    };
    for (const auto& b : bad) {
        // A valid chunk goes first, so the refusal has to come in the middle of a sequence.
        // Reading uses the sequence up, hence a new one for each row.
        ListSequence seq({data(0, 1, 1), b.chunk});
        EXPECT_THROW(cf(seq), AssertionFailure) << b.what;
    }
}

TEST_F(SelfTestEnv, DisabledSkipsEverythingEvenABrokenCase) {
    setenv("VESK_SELFTEST", "disabled", 1);
    // If the switch above were ignored, this broken case would end the test process.
    setenv("VESK_TESTONLY_SELFTEST_BREAK", "test_buzhash", 1);
    selftest(logger);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Vesk self-test disabled via VESK_SELFTEST environment variable"}));
}

TEST_F(SelfTestEnv, PassingRunReturns) {
    setenv("VESK_SELFTEST", "enabled", 1);
    // A failed self-test does not return, so reaching the next line is already part of the result.
    selftest(logger);
    EXPECT_TRUE(logged_prefix("17 self-tests completed in "));
}

TEST_F(SelfTestEnv, BrokenCaseEndsTheProcessWithExitCode2) {
    // Any value but "disabled" runs the self-test.
    for (const char* value : {"", "enabled", "Disabled", "disabled "}) {
        SCOPED_TRACE(value);
        setenv("VESK_SELFTEST", value, 1);
        setenv("VESK_TESTONLY_SELFTEST_BREAK", "test_chunkify_just_blocks", 1);
        // The call runs in a child process that inherits the variables set above. Records captured
        // there never reach this process, so the pattern is matched against the child's standard
        // error, with the parentheses and the full stop escaped.
        EXPECT_EXIT(selftest(logger), ::testing::ExitedWithCode(2),
                    "self-test test_chunkify_just_blocks \\(ChunkerFixedTestCase\\) FAILED:\n.*broken on purpose.*"
                    "Self-test failed\\.\nThis could be a bug in Vesk");
    }
}
