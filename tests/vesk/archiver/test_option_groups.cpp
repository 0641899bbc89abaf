#include "vesk/archiver/option_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/archiver/archiver.h"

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
