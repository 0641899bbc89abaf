// The check command seen from outside: the repair question and its answers,
// the options that contradict each other, a check where the repository may
// only be read, and damage that a check finds and a repair mends, also when
// the repair stops halfway; and objects cut off midway that no backup after
// a check may refer to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;
using vesk::testsupport::read_file;
using vesk::testsupport::write_file;
using vesk::testsupport::regular_files;
using vesk::testsupport::random_bytes;

namespace {

const std::string ENV_ANSWER = "VESK_CHECK_I_KNOW_WHAT_I_AM_DOING";
const std::string QUESTION_END = "Type 'YES' if you understand this and want to continue: ";

// The stored objects, largest first.
std::vector<fs::path> objects_by_size(const fs::path& repo) {
    std::vector<fs::path> out;
    for (auto it = fs::recursive_directory_iterator(repo / "data"); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out.push_back(it->path());
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return fs::file_size(a) > fs::file_size(b);
    });
    return out;
}

size_t pieces(const fs::path& repo) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(repo / "cache"))
        n += e.path().filename().string().starts_with("chunks.");
    return n;
}

class CheckE2E : public E2ETest {
protected:
    RunOptions opts() const {
        return RunOptions()
            .with_env("VESK_REPO", repo())
            .with_env("VESK_CACHE_DIR", env.dir() + "/cache")
            .with_env("VESK_SECURITY_DIR", env.dir() + "/security")
            .with_env("VESK_PASSPHRASE", "check test passphrase")
            .with_env("VESK_TESTONLY_WEAKEN_KDF", "1")
            .with_cwd(env.dir());
    }
    RunOptions answered() const { return opts().with_env(ENV_ANSWER, "YES"); }
    RunResult run(const std::vector<std::string>& args) { return vesk(args, opts()); }
    RunResult run(const std::vector<std::string>& args, const RunOptions& o) { return vesk(args, o); }

    // A repository with one archive "a1" of the files below "src": a large
    // one whose content is the largest object, and a few small ones.
    void make_repo_with_archive(const std::string& mode = "repokey-aes-ocb") {
        auto r = run({"repo-create", "-e", mode});
        ASSERT_EQ(r.exit_code, 0) << r;
        write_file(env.dir() + "/src/big", random_bytes(1 << 20, 1));
        for (int i = 0; i < 5; ++i) write_file(env.dir() + "/src/small" + std::to_string(i), "small file " + std::to_string(i));
        r = run({"create", "a1", "src"});
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // Flips bytes in the middle of a stored object.
    static void corrupt(const fs::path& object) {
        std::string data = read_file(object);
        for (size_t i = data.size() / 2; i < data.size() / 2 + 8; ++i) data[i] ^= 0x5a;
        write_file(object, data);
    }
    // Extracts an archive into a fresh directory and returns its tree.
    std::map<std::string, std::string> extracted(const std::string& name) {
        const fs::path out = env.dir() + "/out-" + name + "-" + std::to_string(extractions_++);
        fs::create_directories(out);
        auto r = run({"extract", name}, opts().with_cwd(out.string()));
        EXPECT_EQ(r.exit_code, 0) << r;
        return regular_files(out / "src");
    }
    std::map<std::string, std::string> source() { return regular_files(env.dir() + "/src"); }

private:
    int extractions_ = 0;
};

TEST_F(CheckE2E, OnlyYesStartsARepair) {
    make_repo_with_archive("none");
    struct Case {
        const char* what;
        std::optional<std::string> input;  // absent: end of input
        std::optional<std::string> env_answer;
        int exit_code;
        std::vector<std::string> err_has, err_lacks;
    };
    const Case cases[] = {
        {"YES typed", "YES\n", std::nullopt, 0, {QUESTION_END, "Starting full repository check"}, {"Aborting."}},
        {"lower-case yes", "yes\n", std::nullopt, 3, {"Invalid answer, aborting.", "Cancelled by user."},
         {"repository check"}},
        {"no", "no\n", std::nullopt, 3, {"Aborting.", "Cancelled by user."}, {"Invalid answer", "repository check"}},
        {"empty answer refuses silently", "\n", std::nullopt, 3, {QUESTION_END, "Cancelled by user."},
         {"Aborting.", "Invalid answer", "repository check"}},
        {"end of input", std::nullopt, std::nullopt, 3, {"Aborting.", "Cancelled by user."}, {"repository check"}},
        {"YES from the environment", std::nullopt, "YES", 0,
         {QUESTION_END, "YES (from " + ENV_ANSWER + ")", "Archive consistency check complete, no problems found."},
         {}},
        {"yes from the environment", "YES\n", "yes", 3, {"yes (from " + ENV_ANSWER + ")", "Invalid answer, aborting."},
         {"repository check"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions o = opts();
        if (c.input) o.with_input(*c.input);
        if (c.env_answer) o.with_env(ENV_ANSWER, *c.env_answer);
        auto r = run({"--info", "check", "--repair"}, o);
        EXPECT_EQ(r.exit_code, c.exit_code) << r;
        for (const auto& s : c.err_has) EXPECT_TRUE(contains(r.err, s)) << "missing: " << s << "\n" << r;
        for (const auto& s : c.err_lacks) EXPECT_FALSE(contains(r.err, s)) << "unexpected: " << s << "\n" << r;
    }
    // The question, as the user sees it.
    auto r = run({"check", "--repair"}, opts().with_input("no\n"));
    EXPECT_TRUE(contains(r.err,
                         "This is a potentially dangerous function.\n"
                         "check --repair might lead to data loss (for kinds of corruption it is not\n"
                         "capable of dealing with). BE VERY CAREFUL!\n"
                         "\n" +
                             QUESTION_END))
        << r;
}

TEST_F(CheckE2E, ContradictingOptionsAreRefusedBeforeAnythingIsChecked) {
    make_repo_with_archive("none");
    const std::string REPO_ONLY =
        "Command error: --repository-only contradicts --first, --last, -a / --match-archives and --verify-data "
        "arguments.";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err_has;
    };
    const Case cases[] = {
        {{"--repository-only", "--verify-data"}, 4, REPO_ONLY},
        {{"--repository-only", "--first", "1"}, 4, REPO_ONLY},
        {{"--repository-only", "--last", "1"}, 4, REPO_ONLY},
        {{"--repository-only", "-a", "a1"}, 4, REPO_ONLY},
        {{"--repository-only", "--find-lost-archives"}, 4,
         "Command error: --repository-only contradicts the --find-lost-archives option."},
        {{"--repair", "--max-duration", "5"}, 4, "Command error: --repair does not allow --max-duration argument."},
        {{"--max-duration", "5"}, 4, "Command error: --repository-only is required for --max-duration support."},
        {{"--repository-only", "--max-duration", "-1"}, 4, "Command error: --max-duration must not be negative."},
        {{"--repository-only", "--archives-only"}, 0, ""},
        {{"--repair", "--max-duration", "0"}, 0, "Archive consistency check complete"},
        {{"--repository-only", "--older", "7d"}, 0, "Finished full repository check, no problems found."},
        {{"--repository-only", "--max-duration", "5"}, 0, "Finished partial repository check"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--info", "check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto r = run(args, answered());
        EXPECT_EQ(r.exit_code, c.exit_code) << r;
        if (!c.err_has.empty()) {
            EXPECT_TRUE(contains(r.err, c.err_has)) << r;
        }
        if (c.exit_code == 4) {
            EXPECT_FALSE(contains(r.err, "repository check")) << r;
        }
        if (c.args == std::vector<std::string>{"--repository-only", "--archives-only"}) {
            EXPECT_FALSE(contains(r.err, "check")) << r;
        }
    }
}

TEST_F(CheckE2E, AReadOnlyRepositoryIsCheckedWithoutChange) {
    make_repo_with_archive();
    const auto before = regular_files(repo(), "locks");
    auto r = run({"--info", "check", "--verify-data"}, opts().with_env("VESK_REPO_PERMISSIONS", "read-only"));
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_TRUE(contains(r.err, "Archive consistency check complete, no problems found.")) << r;
    EXPECT_EQ(regular_files(repo(), "locks"), before);
}

TEST_F(CheckE2E, ACorruptedContentObjectIsFoundRemovedAndStoredAgain) {
    make_repo_with_archive();
    const auto src = source();
    corrupt(objects_by_size(repo()).front());

    auto r = run({"check"});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_TRUE(contains(r.err, "is corrupted: data does not match checksum.")) << r;

    r = run({"check", "--repair"}, answered());
    // The file that lost its content chunk is reported; repair cannot bring
    // it back, which the exit code says.
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_TRUE(contains(r.err, "a1: src/big: Missing file chunk detected")) << r;

    r = run({"create", "a2", "src"});
    ASSERT_EQ(r.exit_code, 0) << r;
    r = run({"check"});
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(extracted("a1"), src);
    EXPECT_EQ(extracted("a2"), src);
}

// Objects cut off midway under their final names, as a back end that wrote
// uploads in place left them when it died, by a backup that stopped before it
// stored its archive and its chunk index piece: nothing records them, and a
// listing of the repository counts them. Whatever check runs first, the next
// backup of their data must store it again rather than refer to them.
TEST_F(CheckE2E, ABackupAfterACheckNeverRefersToAnObjectCutOffMidway) {
    write_file(env.dir() + "/src/big", random_bytes(1 << 20, 1));
    write_file(env.dir() + "/src2/other", random_bytes(1 << 20, 2));
    write_file(env.dir() + "/src2/small", "a small file of the cut-off backup");
    const auto src2 = regular_files(env.dir() + "/src2");
    struct Case {
        const char* what;
        std::vector<std::string> check;  // empty: none
        int exit_code;
    };
    const Case cases[] = {
        {"no check", {}, 0},
        {"archives only, repaired", {"check", "--archives-only", "--repair"}, 0},
        {"repository only", {"check", "--repository-only"}, 1},
        {"everything, repaired", {"check", "--repair"}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = env.dir() + "/case-" + std::to_string(n++);
        const RunOptions o = answered()
                                 .with_env("VESK_REPO", dir + "/repo")
                                 .with_env("VESK_CACHE_DIR", dir + "/cache")
                                 .with_env("VESK_SECURITY_DIR", dir + "/security");
        ASSERT_EQ(run({"repo-create", "-e", "repokey-aes-ocb"}, o).exit_code, 0);
        ASSERT_EQ(run({"create", "a1", "src"}, o).exit_code, 0);
        const auto before = regular_files(dir + "/repo");
        ASSERT_EQ(run({"create", "a2", "src2"}, o).exit_code, 0);
        size_t cut = 0;
        for (const auto& [rel, content] : regular_files(dir + "/repo")) {
            if (before.count(rel)) continue;
            const fs::path p = fs::path(dir) / "repo" / rel;
            if (rel.starts_with("data/")) {
                write_file(p, std::string_view(content).substr(0, content.size() / 2));
                ++cut;
            } else if (rel.starts_with("archives/") || rel.starts_with("cache/chunks.")) {
                fs::remove(p);
            }
        }
        ASSERT_GT(cut, 0u);
        if (!c.check.empty()) {
            auto r = run(c.check, o);
            EXPECT_EQ(r.exit_code, c.exit_code) << r;
        }
        auto r = run({"create", "a3", "src2"}, o);
        ASSERT_EQ(r.exit_code, 0) << r;
        const fs::path out = fs::path(dir) / "out";
        fs::create_directories(out);
        r = run({"extract", "a3"}, RunOptions(o).with_cwd(out.string()));
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_TRUE(regular_files((out / "src2").string()) == src2);
    }
}

// An object that may not be deleted (immutable) stops the repair after it
// deleted another: no chunk index piece may still name the deleted one, so
// that a new backup stores it again.
TEST_F(CheckE2E, ARepairStoppedByAnUndeletableObjectLeavesNoPiece) {
    make_repo_with_archive();
    const auto src = source();
    const fs::path damaged = objects_by_size(repo()).front();
    corrupt(damaged);
    // A second damaged object that sorts after the first one.
    const std::string hex(64, 'f');
    const fs::path stuck = fs::path(repo()) / "data" / "ff" / "ff" / hex;
    ASSERT_LT(damaged.filename().string(), hex);
    write_file(stuck, read_file(damaged));
    if (std::system(("chattr +i '" + stuck.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no immutable files here";
    struct Unfreeze {
        fs::path p;
        ~Unfreeze() { (void)std::system(("chattr -i '" + p.string() + "'").c_str()); }
    } unfreeze{stuck};
    ASSERT_EQ(run({"check", "--repository-only"}).exit_code, 1);  // leaves a complete piece
    ASSERT_EQ(pieces(repo()), 1u);

    auto r = run({"check", "--repair"}, answered());
    EXPECT_NE(r.exit_code, 0) << r;
    EXPECT_NE(r.exit_code, 1) << r;
    EXPECT_FALSE(fs::exists(damaged));
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_EQ(pieces(repo()), 0u) << r;

    r = run({"create", "a2", "src"});
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(extracted("a2"), src);
    EXPECT_EQ(extracted("a1"), src);
}

}  // namespace
