// A repository on an SSH server: the program reaches "sftp://alias//path"
// through the test sshd, and every command leaves no session behind; what it
// reads there (loaded ahead and side by side) is what it reads on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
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

// The stored objects below repo/data, largest first.
std::vector<fs::path> objects_by_size(const fs::path& repo) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(repo / "data"))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
    return out;
}

// A failure report without its "PID: " line, which differs between runs.
std::string without_pid(const std::string& err) {
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 5, "PID: ") != 0) out.append(err, at, end - at);
        at = end;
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

// Over SFTP the objects of an export, a restore and a data check are loaded
// ahead and many at a time; the tar stream, the restored tree, the messages
// and exit codes are still those of the same commands run on the repository's
// directory, also when an object was damaged.
TEST_F(E2ETest, ReadsOverSftpAreThoseOfTheRepositoryOnDisk) {
    TestSshd sshd;
    if (!sshd.available()) GTEST_SKIP() << sshd.skip_reason();
    const std::string remote = env.dir() + "/remote/repo";
    const fs::path src = fs::path(env.dir()) / "src";
    // Many files of a few chunks each and a few large ones, so that loads of
    // several files are ahead at once.
    for (int i = 0; i < 300; ++i)
        write_file((src / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i))).string(),
                   std::string(static_cast<size_t>(100 + i * 37), static_cast<char>('a' + i % 26)) + std::to_string(i));
    for (int i = 0; i < 3; ++i) {
        std::string big(static_cast<size_t>(3 << 20) + static_cast<size_t>(i) * 4099, '\0');
        for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>((k * (131 + i)) ^ (k >> 9));
        write_file((src / ("big" + std::to_string(i))).string(), big);
    }
    RunOptions o = RunOptions()
                       .with_cwd(src.string())
                       .with_env("HOME", sshd.home())
                       .with_env("VESK_REPO", "sftp://testhost/" + remote)
                       .without_env("SSH_AUTH_SOCK");
    RunOptions on_disk = RunOptions()
                             .with_cwd(src.string())
                             .with_env("VESK_REPO", remote)
                             .with_env("VESK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes");
    auto run = [&](const std::vector<std::string>& args, RunOptions opts) {
        auto r = vesk(args, opts);
        EXPECT_TRUE(sshd.wait_no_sessions()) << args[0] << " left an sshd session";
        return r;
    };
    ASSERT_EQ(run({"repo-create", "-e", "none"}, o).exit_code, 0);
    ASSERT_EQ(run({"create", "first", "."}, o).exit_code, 0);

    const std::string tar_remote = env.dir() + "/remote.tar", tar_disk = env.dir() + "/disk.tar";
    auto r = run({"export-tar", "first", tar_remote}, o);
    EXPECT_EQ(r.exit_code, 0) << r;
    r = run({"export-tar", "first", tar_disk}, on_disk);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(read_file(tar_remote) == read_file(tar_disk)) << "the tar streams differ";
    r = run({"check", "--verify-data"}, o);
    EXPECT_EQ(r.exit_code, 0) << r;

    const fs::path dest = fs::path(env.dir()) / "restored";
    fs::create_directories(dest);
    r = run({"extract", "first"}, RunOptions(o).with_cwd(dest.string()));
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(entry_tree(dest), entry_tree(src));

    // One damaged object: every command fails with the report and exit code
    // it gives on disk.
    const fs::path damaged = objects_by_size(remote).front();
    std::string bytes = read_file(damaged.string());
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 8; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    write_file(damaged.string(), bytes);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"check", "--verify-data"}, {"export-tar", "first", env.dir() + "/damaged.tar"}, {"extract", "first"}}) {
        fs::remove_all(dest);
        fs::create_directories(dest);
        auto over = run(args, RunOptions(o).with_cwd(dest.string()));
        fs::remove_all(dest);
        fs::create_directories(dest);
        auto disk = run(args, RunOptions(on_disk).with_cwd(dest.string()));
        EXPECT_NE(over.exit_code, 0) << args[0] << ": " << over;
        EXPECT_EQ(over.exit_code, disk.exit_code) << args[0] << ": " << over << "\n" << disk;
        EXPECT_EQ(without_pid(over.err), without_pid(disk.err)) << args[0];
    }
}
