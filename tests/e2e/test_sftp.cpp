// A repository on an SSH server: the program reaches "sftp://alias//path"
// through the test sshd, and every command leaves no session behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"
#include "support/sshd.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::TestSshd;
using vesk::testsupport::write_file;

namespace {

// Path to content of every regular file below root.
std::map<std::string, std::string> entry_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_regular_file() ? read_file(e.path().string()) : std::string(e.is_directory() ? "<dir>" : "<other>");
    }
    return out;
}

}  // namespace

TEST_F(E2ETest, RepositoryOnAnSshServer) {
    TestSshd sshd;
    if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
    const std::string remote = env.dir() + "/remote/repo";
    const fs::path src = fs::path(env.dir()) / "src";
    fs::create_directories(src / "sub");
    write_file((src / "a.txt").string(), "alpha\n");
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_file((src / "sub" / "big.bin").string(), big);
    RunOptions o = RunOptions()
                       .with_cwd(src.string())
                       .with_env("HOME", sshd.home())
                       .with_env("VESK_REPO", "sftp://testhost/" + remote)
                       .without_env("SSH_AUTH_SOCK");
    auto step = [&](const std::vector<std::string>& args, RunOptions opts) {
        auto r = vesk(args, opts);
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r;
        EXPECT_TRUE(sshd.wait_no_sessions()) << args[0] << " left an sshd session";
        return r;
    };
    step({"repo-create", "-e", "none"}, o);
    EXPECT_TRUE(fs::exists(remote + "/config"));
    step({"create", "first", "."}, o);
    step({"check"}, o);
    const fs::path dest = fs::path(env.dir()) / "restored";
    fs::create_directories(dest);
    RunOptions in_dest = o;
    in_dest.with_cwd(dest.string());
    step({"extract", "first"}, in_dest);
    EXPECT_EQ(entry_tree(dest), entry_tree(src));

    // A server whose key we do not know fails with ssh's reason and exit code 2.
    const std::string stranger_home = env.dir() + "/stranger";
    fs::create_directories(stranger_home + "/.ssh");
    write_file(stranger_home + "/.ssh/config", "Host testhost\n  HostName 127.0.0.1\n  Port " +
                                                   std::to_string(sshd.port()) + "\n  User root\n  IdentityFile " +
                                                   sshd.client_key() + "\n");
    RunOptions stranger = o;
    stranger.with_env("HOME", stranger_home);
    auto r = vesk({"repo-info"}, stranger);
    EXPECT_EQ(r.exit_code, 2) << r;
    EXPECT_TRUE(contains(r.err, "Host key verification failed")) << r;
}
