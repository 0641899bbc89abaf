// The modes of what the program creates: caches, keys and security records
// below HOME stay private whatever the umask, and the repository gets what the
// umask (by default 0077) leaves.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;

namespace {

// Every path below root (root itself included) whose mode grants anything to
// group or others, with its mode.
std::vector<std::string> open_to_others(const std::string& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return {"missing: " + root};
    auto check = [&](const fs::path& p) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        if (st.st_mode & 077) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            out.push_back(p.string() + " " + mode);
        }
    };
    check(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        check(it->path());
    return out;
}

class FileModesE2E : public E2ETest {};

TEST_F(FileModesE2E, WhatLivesBelowHomeIsPrivateWhateverTheUmask) {
    env.write_file("src/f", "some content");
    for (const char* umask : {"0077", "0022", "0000"}) {
        SCOPED_TRACE(umask);
        fs::remove_all(env.home());
        fs::remove_all(env.repo());
        fs::create_directories(env.home());
        // A key file below HOME, a cache with a files cache and a chunk index,
        // and the security records.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--umask", umask, "--repo", env.repo(), "repo-create", "-e", "keyfile-aes-ocb"},
              {"--umask", umask, "--repo", env.repo(), "create", "a1", "src"},
              {"--umask", umask, "--repo", env.repo(), "create", "a2", "src"},
              {"--umask", umask, "--repo", env.repo(), "repo-list"}}) {
            auto r = vesk(args, vesk::test::RunOptions().with_env("VESK_PASSPHRASE", "modes test passphrase"));
            ASSERT_EQ(r.exit_code, 0) << r;
        }
        EXPECT_EQ(open_to_others(env.home() + "/.cache"), std::vector<std::string>{});
        EXPECT_EQ(open_to_others(env.home() + "/.config"), std::vector<std::string>{});
        EXPECT_EQ(open_to_others(env.home() + "/.local/share/vesk"), std::vector<std::string>{});
        // The repository follows the umask; by default it is private too.
        if (std::string(umask) == "0077") {
            EXPECT_EQ(open_to_others(env.repo()), std::vector<std::string>{});
        }
    }
}

}  // namespace
