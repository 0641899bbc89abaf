// A repository on an rclone remote seen from outside: a whole backup cycle
// through a real rclone daemon on a local remote defined only by the
// environment, and an rclone too old to use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;
using vesk::testsupport::regular_files;

namespace {

// Runs whole backup commands against a remote of type local, so what goes in through rclone can be
// looked at directly as files under repo(). SetUp first decides whether rclone can be used at all,
// then opts() gives each run the repository URL and the remote's settings through the environment.
class RcloneE2E : public E2ETest {
protected:
    void SetUp() override {
        // The loopback form answers inside the rclone process itself, so this probes the binary
        // without starting a server. A machine without rclone skips the tests instead of failing
        // them.
        if (::system("rclone rc --loopback core/version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "rclone is not installed or not working";
        write_file(env.dir() + "/rclone.conf", "");
    }
    // rclone reads RCLONE_CONFIG_VESKTEST_TYPE as the type of the remote "vesktest", so the
    // configuration file can stay empty and the user's own remotes play no part.
    RunOptions opts() const {
        return RunOptions()
            .with_env("VESK_REPO", url())
            .with_env("RCLONE_CONFIG", env.dir() + "/rclone.conf")
            .with_env("RCLONE_CONFIG_VESKTEST_TYPE", "local")
            .with_cwd(env.dir());
    }
    std::string url() const { return "rclone:vesktest:" + repo(); }
};

}  // namespace

TEST_F(RcloneE2E, BackupCycleThroughRclone) {
    const fs::path src = env.dir() + "/src";
    write_file(src / "big", std::string(3 << 20, 'b') + "end");
    write_file(src / "dir/small", "small");
    write_file(src / "dir/empty", "");
    auto r = vesk({"repo-create", "-e", "none"}, opts());
    ASSERT_EQ(r.exit_code, 0) << r;
    ASSERT_TRUE(fs::is_directory(repo()));  // the daemon wrote to the local remote
    r = vesk({"create", "arch", "src"}, opts());
    ASSERT_EQ(r.exit_code, 0) << r;
    // Counted on disk, past rclone, so that check has an independent number to match.
    size_t objects = 0;
    for (const auto& e : fs::recursive_directory_iterator(repo() + "/data"))
        if (e.is_regular_file()) ++objects;
    r = vesk({"--info", "check"}, opts());
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Checked " + std::to_string(objects) + " repository objects, 0 errors.")) << r;
    const fs::path out = env.dir() + "/out";
    fs::create_directories(out);
    r = vesk({"extract", "arch"}, opts().with_cwd(out.string()));
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(regular_files(out / "src"), regular_files(src));
}

TEST_F(RcloneE2E, TooOldRcloneIsRefusedBeforeAnythingOpens) {
    const std::string fake = env.dir() + "/old-rclone";
    // The script ignores its arguments and answers any call with a version just below the required
    // 1.57.0.
    write_file(fake, "#!/bin/sh\necho '{\"version\": \"v1.56.2\", \"decomposed\": [1, 56, 2]}'\n");
    ::chmod(fake.c_str(), 0755);
    auto r = vesk({"repo-info"}, opts().with_env("RCLONE_BINARY", fake));
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "rclone version must be at least v1.57.0 - found v1.56.2")) << r;
    r = vesk({"repo-info"}, opts().with_env("RCLONE_BINARY", env.dir() + "/missing"));
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "rclone binary not found on the path or not working properly")) << r;
}
