// The benchmark commands seen from outside: crud in its test mode runs its
// nested commands in one process against a real repository and leaves
// nothing behind, also when a nested command fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::testsupport::lines_of;
using vesk::testsupport::write_file;

namespace {

// Runs the crud benchmark against a fresh unencrypted repository and an empty data directory, with
// an environment variable switching on its short test mode. One run succeeds, one meets a locked
// repository and one has no repository at all. After each, the data directory must be empty again,
// whatever the exit code was.
class BenchmarkE2E : public E2ETest {
protected:
    void SetUp() override {
        // The directory must exist before any test, as fs::is_empty throws for a missing path.
        fs::create_directories(data());
        auto r = vesk({"--repo", repo(), "repo-create", "-e", "none"});
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    std::string data() const { return env.dir() + "/data"; }
    RunOptions test_mode() const {
        RunOptions o;
        o.with_env("_VESK_BENCHMARK_CRUD_TEST", "YES");
        return o;
    }
    bool data_is_empty() const { return fs::is_empty(data()); }
    static int count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }
};

TEST_F(BenchmarkE2E, CrudTestModePrintsEightLinesAndLeavesNothingBehind) {
    auto r = vesk({"--debug", "--repo", repo(), "benchmark", "crud", data()}, test_mode());
    ASSERT_EQ(r.exit_code, 0) << r;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    // All four operations on zero-filled data come first, then the same four on random data; the i
    // < 4 test below relies on this order.
    const std::vector<std::string> heads{"C-Z-TEST", "R-Z-TEST", "U-Z-TEST", "D-Z-TEST",
                                         "C-R-TEST", "R-R-TEST", "U-R-TEST", "D-R-TEST"};
    // The speed is padded to six characters before the decimal point, so blanks are accepted
    // there. regex_match requires the whole line to fit, not a part of it.
    const std::regex form(R"([CRUD]-[ZR]-TEST {5}[ 0-9]{6}\.[0-9]{2} MB/s \(1 \* 1 B (all-zero|random) files: [0-9]+\.[0-9]{2}s\))");
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(heads[i] + " ")) << lines[i];
        EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
        EXPECT_NE(lines[i].find(i < 4 ? "all-zero files" : "random files"), std::string::npos) << lines[i];
    }
    // logging and the start-up self-test belong to the process, not to each nested command
    EXPECT_EQ(count(r.err, "self-tests completed"), 1) << r.err;

    EXPECT_TRUE(data_is_empty());
    auto listed = vesk({"--repo", repo(), "repo-list", "--format", "{archive}{NL}"});
    ASSERT_EQ(listed.exit_code, 0) << listed;
    EXPECT_EQ(listed.out, "");
    auto deleted = vesk({"--repo", repo(), "repo-list", "--deleted", "--format", "{archive}{NL}"});
    ASSERT_EQ(deleted.exit_code, 0) << deleted;
    auto names = lines_of(deleted.out);
    std::sort(names.begin(), names.end());
    // The benchmark's archives are gone from the live listing but remain soft-deleted, each name
    // twice. Sorting first keeps the comparison free of the listing's order.
    EXPECT_EQ(names, (std::vector<std::string>{"vesk-benchmark-crud1", "vesk-benchmark-crud1",
                                               "vesk-benchmark-crud2", "vesk-benchmark-crud2",
                                               "vesk-benchmark-crud3", "vesk-benchmark-crud3"}));
}

TEST_F(BenchmarkE2E, CrudStopsWithTheErrorOfAFailingNestedCommandAndRemovesItsData) {
    // The other process keeps the repository locked until this file appears.
    const std::string gate = env.dir() + "/gate";
    auto holder = env.start({"--repo", repo(), "with-lock", "sh", "-c",
                             "echo running; while [ ! -e '" + gate + "' ]; do sleep 0.05; done"});
    // Without waiting for this output, the benchmark could start before the lock is taken and
    // succeed.
    ASSERT_TRUE(holder->wait_for_output("running"));
    auto r = vesk({"--repo", repo(), "benchmark", "crud", data()},
                  test_mode().with_env("VESK_LOCK_WAIT", "1"));
    // Opened before any result is checked, so the lock holder can finish whatever the benchmark
    // did.
    write_file(gate, "");
    auto held = holder->wait();
    EXPECT_EQ(held.exit_code, 0) << held;

    EXPECT_EQ(r.exit_code, 73) << r;
    EXPECT_NE(r.err.find("Failed to create/acquire the lock"), std::string::npos) << r.err;
    // The first nested command already failed, so no result line may appear.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(data_is_empty());
}

TEST_F(BenchmarkE2E, CrudWithoutARepositoryFailsBeforeWritingData) {
    auto r = vesk({"benchmark", "crud", data()}, test_mode());
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_NE(r.err.find("missing repository"), std::string::npos) << r.err;
    EXPECT_TRUE(data_is_empty());
}

}  // namespace
