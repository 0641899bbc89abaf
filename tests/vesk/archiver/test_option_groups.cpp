#include "vesk/archiver/option_groups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/archive_doubles.h"
#include "support/memory_repository.h"
#include "support/outcome.h"
#include "vesk/archiver/archiver.h"
#include "vesk/chunkers/factory.h"
#include "vesk/compress.h"
#include "vesk/item.h"
#include "vesk/manifest.h"

using namespace vesk;
using namespace vesk::archiver;

namespace {

// The matcher and filter an extract command line builds.
ItemFilter filter_of(const std::vector<std::string>& argv) {
    Archiver a;
    argparse::Args args = a.parse_args(argv, argparse::ParseOptions{true});
    const auto& patterns = args.get<PatternArgs>(PATTERNS_DEST);
    return build_filter(build_matcher(patterns, args.get_list("paths")), args.get_int("strip_components"));
}

// Stores an archive's metadata object and its directory entry.
void store_listed_archive(Manifest& m, Repository& repo, const std::string& name, const std::string& time) {
    ArchiveItem item;
    item.version = 2;
    item.name = name;
    item.time = time;
    item.hostname = "h";
    item.username = "u";
    item.items = std::vector<std::string>{};
    item.cmdline = std::vector<std::string>{"vesk", "create"};
    testsupport::store_archive_entry(m, repo, item);
}

}  // namespace

TEST(OptionGroups, MatcherAndItemFilter) {
    using V = std::vector<std::string>;
    struct Case {
        V argv;
        std::string path;
        bool accepted;
    } cases[] = {
        // No patterns and no paths: everything.
        {{"extract", "arch"}, "home/user/file", true},
        // Include paths: what lies below them, nothing else.
        {{"extract", "arch", "home/user"}, "home/user/file", true},
        {{"extract", "arch", "home/user"}, "home/username", false},
        {{"extract", "arch", "home/user"}, "etc/passwd", false},
        // Patterns in command-line order; the first match decides.
        {{"extract", "-e", "home/user/tmp", "arch"}, "home/user/tmp/x", false},
        {{"extract", "-e", "home/user/tmp", "arch"}, "home/user/keep", true},
        {{"extract", "--pattern", "+home/user/tmp/k*", "-e", "home/user/tmp", "arch"}, "home/user/tmp/keep", true},
        {{"extract", "-e", "home/user/tmp", "--pattern", "+home/user/tmp/k*", "arch"}, "home/user/tmp/keep", false},
        // An exclusion wins over the include path below which it lies.
        {{"extract", "-e", "*.o", "arch", "src"}, "src/main.o", false},
        {{"extract", "-e", "*.o", "arch", "src"}, "src/main.c", true},
        // Stripped paths: only those with more elements than stripped.
        {{"extract", "--strip-components", "2", "arch"}, "a/b/c", true},
        {{"extract", "--strip-components", "2", "arch"}, "a/b", false},
        {{"extract", "--strip-components", "2", "arch"}, "a", false},
        {{"extract", "--strip-components", "1", "arch", "a"}, "a/b", true},
        {{"extract", "--strip-components", "1", "arch", "a"}, "a", false},
    };
    for (const auto& c : cases) {
        ItemFilter filter = filter_of(c.argv);
        EXPECT_EQ(filter(c.path), c.accepted) << ::testing::PrintToString(c.argv) << " " << c.path;
        Item item;
        item.path = c.path;
        EXPECT_EQ(filter(item), c.accepted);
    }
}

// The filter counts matches of the include paths, so a command can report
// the paths that matched nothing.
TEST(OptionGroups, FilterReportsUnmatchedIncludePaths) {
    ItemFilter filter = filter_of({"extract", "arch", "home", "srv"});
    EXPECT_TRUE(filter("home/x"));
    auto unmatched = filter.matcher->get_unmatched_include_patterns();
    ASSERT_EQ(unmatched.size(), 1u);
    EXPECT_EQ(unmatched[0]->pattern_orig(), "srv");
}

// The commands that write a new archive from their input take the same
// archive options, with the same defaults, each at most once.
TEST(OptionGroups, CommandsThatWriteAnArchiveShareItsOptions) {
    const std::vector<std::vector<std::string>> commands = {{"create", "arch", "/srv"}, {"import-tar", "arch", "-"}};
    for (const auto& command : commands) {
        auto with = [&](std::vector<std::string> options) {
            std::vector<std::string> argv = {command[0]};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), command.begin() + 1, command.end());
            Archiver a;
            return a.parse_args(argv, argparse::ParseOptions{true});
        };
        argparse::Args defaults = with({});
        EXPECT_EQ(defaults.get_str("comment"), "") << command[0];
        EXPECT_EQ(defaults.get<chunkers::ChunkerParams>("chunker_params").algo, "buzhash") << command[0];
        EXPECT_EQ(defaults.get<CompressionSpec>("compression").name(), "lz4") << command[0];

        argparse::Args given = with({"--comment", "c", "--chunker-params", "fixed,4096", "-C", "zstd,3"});
        EXPECT_EQ(given.get_str("comment"), "c") << command[0];
        EXPECT_EQ(given.get<chunkers::ChunkerParams>("chunker_params").algo, "fixed") << command[0];
        EXPECT_EQ(given.get<CompressionSpec>("compression").level(), 3) << command[0];

        EXPECT_THROW(with({"--comment", "a", "--comment", "b"}), argparse::ArgumentError) << command[0];
    }
}

// The archives a command over several of them considers: its patterns, sort
// and first/last, never together with one archive's name.
TEST(OptionGroups, ListConsidering) {
    testsupport::InMemoryRepository repo;
    auto key = std::make_shared<KeyBase>(key_kinds::AESOCBRepoKey);
    key->init_from_random_data();
    key->init_ciphers();
    Manifest m(key, repo);
    m.write();
    store_listed_archive(m, repo, "one", "2024-01-01T10:00:00.000000");
    store_listed_archive(m, repo, "two", "2024-01-02T10:00:00.000000");
    store_listed_archive(m, repo, "three", "2024-01-03T10:00:00.000000");
    argparse::Args args;
    args.set("name", argparse::ArgValue());
    args.set("sort_by", "ts");
    args.set("match_archives", argparse::ArgList{"sh:t*"});
    args.set("first", 0);
    args.set("last", 1);
    args.set("oldest", nullptr);
    args.set("deleted", false);
    std::vector<std::string> names;
    for (const auto& info : list_considering(m.archives(), args)) names.push_back(info.name);
    EXPECT_EQ(names, std::vector<std::string>{"three"});
    args.set("name", "one");
    EXPECT_EQ(testsupport::coded_error_of([&] { list_considering(m.archives(), args); }),
              "2: Error: Giving a specific name is incompatible with options --first, --last and -a / "
              "--match-archives.");
}

// The typed archive filters of real command lines: each command has its own
// subset of the filters (and not all a NAME), and what it lacks stays unset.
// The guard of delete and undelete ("all archives only with -a") reads
// has_patterns() and has_count().
TEST(OptionGroups, ArchiveFilterArgsOfCommandLines) {
    using Strings = std::vector<std::string>;
    struct Case {
        Strings argv;
        std::optional<std::string> name;
        Strings match;
        std::optional<int64_t> first, last;
        std::optional<std::string> older;
        bool deleted;
        bool has_count;
    } cases[] = {
        {{"delete"}, std::nullopt, {}, 0, 0, std::nullopt, false, false},
        {{"delete", "arch"}, "arch", {}, 0, 0, std::nullopt, false, false},
        {{"delete", "-a", "sh:x*", "-a", "y", "--first", "2"}, std::nullopt, {"sh:x*", "y"}, 2, 0, std::nullopt,
         false, true},
        {{"repo-list", "--deleted", "--older", "7d"}, std::nullopt, {}, 0, 0, "7d", true, false},
        // prune has no --first/--last and its NAME is the series.
        {{"prune", "--keep-daily", "1", "series"}, "series", {}, std::nullopt, std::nullopt, std::nullopt, false,
         false},
        // analyze has no NAME at all.
        {{"analyze", "--last", "3"}, std::nullopt, {}, 0, 3, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.argv) line += " " + w;
        SCOPED_TRACE(line);
        const ArchiveFilterArgs f = ArchiveFilterArgs::from(Archiver().parse_args(c.argv));
        EXPECT_EQ(f.name, c.name);
        EXPECT_EQ(f.list.match, c.match);
        EXPECT_EQ(f.has_patterns(), !c.match.empty());
        EXPECT_EQ(f.list.first, c.first);
        EXPECT_EQ(f.list.last, c.last);
        EXPECT_EQ(f.list.older, c.older);
        EXPECT_EQ(f.list.deleted, c.deleted);
        EXPECT_EQ(f.has_count(), c.has_count);
    }
}
