// The end-to-end fixture itself, run against small system programs in place
// of vesk, so that later tests can rely on what it promises.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e.h"

using vesk::test::RunOptions;
using vesk::test::VeskEnv;

namespace {

// Runs another program through the fixture for the length of one test.
class FixtureTest : public ::testing::Test {
protected:
    // Call it once per test: a second call would save the first call's program as the value to
    // restore.
    void use(const char* program) {
        const char* old = std::getenv("VESK_BINARY");
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("VESK_BINARY", program, 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("VESK_BINARY", saved_->c_str(), 1);
        else
            unsetenv("VESK_BINARY");
    }
    // Empty when VESK_BINARY was not set before use(); TearDown then removes the variable rather
    // than leaving it set to "".
    std::optional<std::string> saved_;
};

}  // namespace

TEST_F(FixtureTest, StdinStdoutStderrAndExitCode) {
    use("/bin/sh");
    VeskEnv env;
    // cat echoes while it reads, so input and output must be pumped together: writing all 200000
    // bytes first would block both sides on full pipes.
    auto r = env.run({"-c", "cat; echo err >&2; exit 3"}, RunOptions().with_input(std::string(200000, 'x')));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, std::string(200000, 'x'));  // more than a pipe holds
    EXPECT_EQ(r.err, "err\n");
    auto empty = env.run({"-c", "cat"});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "");  // no input: the null device
}

TEST_F(FixtureTest, CleanEnvironmentOfItsOwn) {
    use("/bin/sh");
    setenv("VESK_BASE_DIR", "/should/not/leak", 1);
    setenv("XDG_CACHE_HOME", "/should/not/leak", 1);
    VeskEnv env;
    // ${NAME-unset} prints "unset" only for a variable that is absent; one passed on empty would
    // print nothing and fail the comparison.
    auto r = env.run({"-c", "echo \"$HOME|${VESK_BASE_DIR-unset}|${XDG_CACHE_HOME-unset}|$VESK_PASSPHRASE|$PWD\""},
                     RunOptions().with_env("VESK_PASSPHRASE", "pw"));
    // Removed before the checks so that later tests in this process do not inherit them.
    unsetenv("VESK_BASE_DIR");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(r.out, env.home() + "|unset|unset|pw|" + env.dir() + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(env.home()));
    EXPECT_FALSE(std::filesystem::exists(env.repo()));
    EXPECT_EQ(env.repo().rfind(env.dir(), 0), 0u);
}

TEST_F(FixtureTest, TimeoutKillsAHangingChild) {
    use("/bin/sleep");
    VeskEnv env;
    auto r = env.run({"30"}, RunOptions().with_timeout(0.2));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST_F(FixtureTest, SignalsReachARunningChild) {
    use("/bin/sh");
    VeskEnv env;
    // The trap is set before "ready" is printed, so SIGTERM cannot arrive too early. The shell
    // runs a trap only between commands, hence the short sleeps.
    auto p = env.start({"-c", "trap 'echo got-term; exit 7' TERM; echo ready; while :; do sleep 0.05; done"});
    ASSERT_TRUE(p->wait_for_output("ready"));
    p->send_signal(SIGTERM);
    auto r = p->wait();
    EXPECT_EQ(r.exit_code, 7) << r;
    EXPECT_NE(r.out.find("got-term"), std::string::npos) << r;
}

TEST_F(FixtureTest, TheDirectoryIsRemovedAfterwards) {
    std::string dir;
    {
        VeskEnv env;
        dir = env.dir();
        env.write_file("a/b/c.txt", "x");
        // Without permissions on b, an ordinary user cannot delete c.txt until the cleanup
        // restores them.
        std::filesystem::permissions(dir + "/a/b", std::filesystem::perms::none);
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}
