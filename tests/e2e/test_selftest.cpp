// The start-up self-test seen from outside: it runs before every command,
// can be switched off, and a broken case stops any command with exit code 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"

using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::testsupport::contains;

namespace {

const char* FAILED_MESSAGE =
    "Self-test failed.\nThis could be a bug in Vesk, the package/distribution you use, your OS, or your hardware.\n";

}  // namespace

TEST_F(E2ETest, SelfTestRunsBeforeTheCommand) {
    auto r = vesk({"--debug", "version"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "17 self-tests completed in ")) << r;
    EXPECT_EQ(r.out, "2.0.0b20 / 2.0.0b20\n");
    // Without --debug the passing self-test is silent.
    auto quiet = vesk({"version"});
    EXPECT_EQ(quiet.exit_code, 0) << quiet;
    EXPECT_EQ(quiet.err, "");
}

TEST_F(E2ETest, SelfTestCanBeDisabled) {
    auto r = vesk({"--debug", "version"}, RunOptions().with_env("VESK_SELFTEST", "disabled"));
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Vesk self-test disabled via VESK_SELFTEST environment variable")) << r;
    EXPECT_FALSE(contains(r.err, "self-tests completed")) << r;
    // Disabled means not run at all, so a broken case goes unnoticed.
    auto b = vesk({"version"}, RunOptions()
                                   .with_env("VESK_SELFTEST", "disabled")
                                   .with_env("VESK_TESTONLY_SELFTEST_BREAK", "test_buzhash"));
    EXPECT_EQ(b.exit_code, 0) << b;
}

TEST_F(E2ETest, BrokenSelfTestStopsEveryCommandWithExitCode2) {
    struct Case {
        std::vector<std::string> args;
        std::string broken;
        std::string name;
    } cases[] = {
        {{"--show-rc", "version"}, "test_buzhash", "test_buzhash (ChunkerTestCase)"},
        {{"--show-rc", "--repo", "/nonexistent/repo", "repo-info"}, "test_AE", "test_AE (CryptoTestCase)"},
        // The server's log records would wait for a client; they reach stderr.
        {{"serve"}, "test_chunkify_header_and_blocks_fmap_zeros",
         "test_chunkify_header_and_blocks_fmap_zeros (ChunkerFixedTestCase)"},
        {{"--log-json", "version"}, "test_UNENCRYPTED", "test_UNENCRYPTED (CryptoTestCase)"},
    };
    for (const auto& c : cases) {
        auto r = vesk(c.args, RunOptions().with_env("VESK_TESTONLY_SELFTEST_BREAK", c.broken));
        EXPECT_EQ(r.exit_code, 2) << r;
        EXPECT_EQ(r.out, "") << r;
        if (c.args[0] == "--log-json") {
            EXPECT_TRUE(contains(r.err, "\"message\": \"self-test " + c.name + " FAILED:\\n")) << r;
            EXPECT_TRUE(contains(r.err, "\"message\": \"Self-test failed.\\nThis could be a bug in Vesk")) << r;
            continue;
        }
        // The case's report, then the final message, and nothing after it: no
        // error report of the frame and no --show-rc line.
        auto at = r.err.find("self-test " + c.name + " FAILED:\n");
        ASSERT_NE(at, std::string::npos) << r;
        EXPECT_TRUE(contains(r.err.substr(at), "broken on purpose")) << r;
        ASSERT_GE(r.err.size(), std::string(FAILED_MESSAGE).size()) << r;
        EXPECT_EQ(r.err.substr(r.err.size() - std::string(FAILED_MESSAGE).size()), FAILED_MESSAGE) << r;
        EXPECT_FALSE(contains(r.err, "terminating with")) << r;
    }
}
