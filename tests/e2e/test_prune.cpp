// prune run as a program over archives with fixed times (the fixture's zone
// is UTC): the exact list lines of a dry run, the real run leaving exactly
// the kept archives, undelete bringing a pruned one back, the list options,
// the format chain and the candidate selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/e2e.h"

namespace fs = std::filesystem;
using vesk::test::E2ETest;
using vesk::test::padded;
using vesk::test::RunOptions;
using vesk::test::RunResult;
using vesk::testsupport::contains;

namespace {

const char* const WEEKDAYS[] = {"Wed", "Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri"};

class PruneE2E : public E2ETest {
protected:
    void SetUp() override {
        auto r = vesk({"--repo", repo(), "repo-create", "-e", "none"});
        ASSERT_EQ(r.exit_code, 0) << r;
        env.write_file("src/a.txt", "hello\n");
    }
    RunResult run(std::vector<std::string> args, RunOptions o = {}) {
        std::vector<std::string> argv = {"--repo", repo()};
        argv.insert(argv.end(), args.begin(), args.end());
        return vesk(argv, o.with_cwd(env.dir()));
    }
    void create(const std::string& name, const std::string& ts) {
        auto r = run({"create", "--timestamp", ts, name, "src"});
        ASSERT_EQ(r.exit_code, 0) << r;
    }
    // "YYYY-MM-DD name" of every live (or soft-deleted) archive, by time.
    std::vector<std::string> listing(bool deleted = false) {
        std::vector<std::string> args = {"repo-list", "--format", "{time:%Y-%m-%d} {name}{NL}"};
        if (deleted) args.push_back("--deleted");
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r;
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl = r.out.find('\n'); nl != std::string::npos; nl = r.out.find('\n', start)) {
            lines.push_back(r.out.substr(start, nl - start));
            start = nl + 1;
        }
        return lines;
    }
    std::string id_of(const std::string& pattern) {
        auto r = run({"repo-list", "--short", "-a", pattern});
        EXPECT_EQ(r.out.size(), 65u) << pattern << ": " << r;
        return r.out.substr(0, 64);
    }
    std::set<std::string> entries() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(repo() + "/archives")) names.insert(e.path().filename().string());
        return names;
    }
    static std::string day(int d) { return std::string("2024-05-") + (d < 10 ? "0" : "") + std::to_string(d); }
};

TEST_F(PruneE2E, DryRunListsEveryDecisionThenTheRealRunKeepsExactlyThose) {
    for (int d = 1; d <= 10; ++d) create("daily", day(d) + "T12:00:00");
    // The newest of all, protected: it must neither count nor show.
    create("daily", day(10) + "T18:00:00");
    auto tag = run({"tag", "--add", "@PROT", "-a", "sh:*", "--newest", "1H"});
    ASSERT_EQ(tag.exit_code, 0) << tag;
    // Another series: not a candidate when the series is named.
    create("other", day(5) + "T06:00:00");

    std::vector<std::string> ids(11);
    {
        auto r = run({"repo-list", "--short", "-a", "daily", "--sort-by", "timestamp"});
        ASSERT_EQ(r.exit_code, 0) << r;
        // Day 1 .. day 10, then the protected one.
        for (int d = 1; d <= 10; ++d) ids[d] = r.out.substr(size_t(d - 1) * 65, 64);
    }
    const auto before = entries();

    auto line = [&](const std::string& message, int d) {
        return padded(message, 44) + " " + padded("daily", 36) + " " + WEEKDAYS[d - 1] + ", " + day(d) +
               " 12:00:00 +0000 [" + ids[d] + "]\n";
    };
    std::string expected;
    for (int d = 10; d >= 4; --d) expected += line("Keeping archive (rule: daily #" + std::to_string(11 - d) + "):", d);
    for (int d = 3; d >= 1; --d) expected += line("Would prune:", d);

    auto dry = run({"prune", "--dry-run", "--list", "--keep-daily", "7", "daily"});
    EXPECT_EQ(dry.exit_code, 0) << dry;
    EXPECT_EQ(dry.err, expected) << dry;
    EXPECT_EQ(dry.out, "");
    EXPECT_EQ(entries(), before);

    // --list-pruned: only the pruned ones, each counted.
    auto real = run({"prune", "--list-pruned", "--keep-daily", "7", "daily"});
    EXPECT_EQ(real.exit_code, 0) << real;
    std::string pruned;
    for (int d = 3, k = 1; d >= 1; --d, ++k) pruned += line("Pruning archive (" + std::to_string(k) + "/3):", d);
    EXPECT_EQ(real.err, pruned) << real;

    std::vector<std::string> left = {day(4) + " daily", day(5) + " other"};
    for (int d = 5; d <= 10; ++d) left.push_back(day(d) + " daily");
    left.push_back(day(10) + " daily");  // the protected one
    std::sort(left.begin(), left.end());
    auto now = listing();
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, left);
    // Soft-deleted: the pruned ones, and the untagged form of the protected one.
    EXPECT_EQ(listing(true), (std::vector<std::string>{day(1) + " daily", day(2) + " daily", day(3) + " daily",
                                                       day(10) + " daily"}));

    // Nothing left to prune: --list-kept shows the kept ones only, and
    // nothing is written.
    auto again = run({"prune", "--list-kept", "--keep-daily", "7", "daily"});
    EXPECT_EQ(again.exit_code, 0) << again;
    EXPECT_TRUE(contains(again.err, line("Keeping archive (rule: daily #7):", 4))) << again;
    EXPECT_FALSE(contains(again.err, "prun")) << again;

    auto back = run({"undelete", "aid:" + ids[2]});
    ASSERT_EQ(back.exit_code, 0) << back;
    EXPECT_EQ(listing(true), (std::vector<std::string>{day(1) + " daily", day(3) + " daily", day(10) + " daily"}));
    EXPECT_EQ(listing().front(), day(2) + " daily");
}

TEST_F(PruneE2E, NeedsARule) {
    create("s", "2024-05-01T12:00:00");
    auto r = run({"prune", "--keep-daily", "0", "s"});
    EXPECT_EQ(r.exit_code, 4) << r;
    EXPECT_TRUE(contains(r.err, "Command error: At least one of the \"keep-within\", \"keep-last\", "
                                "\"keep-secondly\", \"keep-minutely\", \"keep-hourly\", \"keep-daily\", "
                                "\"keep-weekly\", \"keep-monthly\", \"keep-13weekly\", \"keep-3monthly\", or "
                                "\"keep-yearly\" settings must be specified."))
        << r;
    EXPECT_EQ(listing().size(), 1u);
}

TEST_F(PruneE2E, ListFormatChain) {
    create("s", "2024-05-01T12:00:00");
    const std::string id = id_of("s");
    struct Row {
        std::vector<std::string> args;
        std::string env;  // VESK_PRUNE_FORMAT, "" for unset
        std::string part;
    } rows[] = {
        {{}, "", padded("s", 36) + " Wed, 2024-05-01 12:00:00 +0000 [" + id + "]"},
        {{}, "env {name}", "env s"},
        {{"--short"}, "env {name}", "s"},
        {{"--short", "--format", "fmt {id:.8}"}, "env {name}", "fmt " + id.substr(0, 8)},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"prune", "--dry-run", "--list", "--keep-last", "1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back("s");
        RunOptions o;
        if (!row.env.empty()) o.with_env("VESK_PRUNE_FORMAT", row.env);
        auto r = run(args, o);
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_EQ(r.err, padded("Keeping archive (rule: secondly #1):", 44) + " " + row.part + "\n") << r;
    }
}

TEST_F(PruneE2E, CandidatesComeFromTheSeriesThePatternsAndTheDateFilters) {
    for (int d = 1; d <= 4; ++d) create("web", day(d) + "T12:00:00");
    create("db", day(2) + "T12:00:00");
    // Without NAME and -a every archive is a candidate: the db archive is
    // the oldest archive of its day, pruned by --keep-last 1 like web's.
    struct Row {
        std::vector<std::string> selection;
        std::vector<std::string> left;
    } rows[] = {
        {{"web"}, {day(2) + " db", day(4) + " web"}},
        {{"-a", "sh:w*"}, {day(2) + " db", day(4) + " web"}},
        {{}, {day(4) + " web"}},
        // The series is the only pattern: -a does not narrow it further.
        {{"-a", "db", "web"}, {day(2) + " db", day(4) + " web"}},
        // Date filters narrow the candidates: only the first two days count,
        // the newer archives are left alone.
        {{"--oldest", "1d", "web"}, {day(2) + " db", day(2) + " web", day(3) + " web", day(4) + " web"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"prune", "--keep-last", "1"};
        args.insert(args.end(), row.selection.begin(), row.selection.end());
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r;
        auto left = listing();
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, row.left) << r;
        auto u = run({"undelete", "-a", "sh:*"});
        EXPECT_EQ(listing().size(), 5u) << u;
    }
}

}  // namespace
