// Help topics and rendered epilogs as users see them: on a pipe without
// escape sequences, on a terminal with underline and bold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/e2e.h"
#include "support/bytes.h"
#include "support/scratch.h"

using vesk::test::E2ETest;
using vesk::testsupport::contains;

namespace {

// Markup that reached the reader: literal markers, references, escapes,
// directive lines, the "::" of a literal block, and emphasis as written.
bool has_raw_markup(const std::string& text) {
    if (contains(text, "``") || contains(text, ":ref:`") || contains(text, "\\*") || contains(text, "::"))
        return true;
    static const std::regex emphasis(R"(\*[A-Za-z][^*\n]*[A-Za-z]\*)");
    for (const auto& line : vesk::testsupport::lines_of(text))
        if (line.rfind("..", 0) == 0 || std::regex_search(line, emphasis)) return true;
    return false;
}

std::vector<std::string> split_list(const std::string& text, const std::string& head) {
    std::vector<std::string> out;
    size_t at = text.find(head);
    if (at == std::string::npos) return out;
    std::string rest = text.substr(at + head.size(), text.find('\n', at) - at - head.size());
    std::istringstream words(rest);
    std::string w;
    while (std::getline(words, w, ',')) out.push_back(w.substr(w.find_first_not_of(' ')));
    return out;
}

TEST_F(E2ETest, HelpTopicsPrintRenderedText) {
    const std::pair<std::string, std::string> topics[] = {
        {"patterns", "pf:"}, {"match-archives", "aid:"}, {"placeholders", "{hostname}"}, {"compression", "zstd"}};
    for (const auto& [topic, word] : topics) {
        auto r = vesk({"help", topic});
        EXPECT_EQ(r.exit_code, 0) << r;
        EXPECT_TRUE(contains(r.out, word)) << topic;
        EXPECT_FALSE(has_raw_markup(r.out)) << topic << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "\x1b[")) << topic;
        EXPECT_FALSE(contains(r.out, "not implemented")) << topic;
    }
}

TEST_F(E2ETest, NoEpilogOrCommandHelpShowsRawMarkup) {
    // The lists of the "help foo" error name every command and topic.
    auto listing = vesk({"help", "foo"});
    auto commands = split_list(listing.err, "Commands: ");
    ASSERT_GT(commands.size(), 30u) << listing;
    // A hundred runs: the start-up self-test is not what is looked at here.
    const auto quick = vesk::test::RunOptions().with_env("VESK_SELFTEST", "disabled");
    for (const auto& cmd : commands) {
        auto e = vesk({"help", cmd, "--epilog-only"}, quick);
        EXPECT_EQ(e.exit_code, 0) << e;
        EXPECT_FALSE(has_raw_markup(e.out)) << cmd << "\n" << e.out;
        auto h = vesk({cmd, "--help"}, quick);
        EXPECT_EQ(h.exit_code, 0) << h;
        EXPECT_FALSE(has_raw_markup(h.out)) << cmd << "\n" << h.out;
    }
    // The subcommands of the groups, through their own --help.
    for (const std::string group : {"key", "debug", "benchmark"}) {
        auto g = vesk({group}, quick);
        ASSERT_EQ(g.exit_code, 0) << g;
        size_t subs = 0;
        for (const auto& line : vesk::testsupport::lines_of(g.out)) {
            // Subcommand lines of the group's list are indented by four.
            if (line.rfind("    ", 0) != 0 || line.size() < 5 || line[4] == ' ') continue;
            std::string sub = line.substr(4, line.find(' ', 4) - 4);
            auto h = vesk({group, sub, "--help"}, quick);
            if (h.exit_code != 0) continue;  // a wrapped help text, not a subcommand
            ++subs;
            EXPECT_FALSE(has_raw_markup(h.out)) << group << " " << sub << "\n" << h.out;
        }
        EXPECT_GT(subs, 1u) << group;
    }
}

TEST_F(E2ETest, EpilogsRenderDirectivesAndReferences) {
    auto extract = vesk({"help", "extract", "--epilog-only"});
    EXPECT_EQ(extract.exit_code, 0) << extract;
    EXPECT_TRUE(contains(extract.out, "\nNote:\n")) << extract.out;
    EXPECT_FALSE(contains(extract.out, "usage:")) << extract.out;
    auto create = vesk({"help", "repo-create", "--epilog-only"});
    EXPECT_TRUE(contains(create.out, "Internals -> Data structures and file formats -> Key files")) << create.out;
    EXPECT_TRUE(contains(create.out, "\"vesk key export --help\"") || contains(create.out, "vesk key export --help"))
        << create.out;
    // The command help carries the rendered epilog as well.
    auto full = vesk({"repo-create", "--help"});
    EXPECT_TRUE(contains(full.out, "-> Key files")) << full.out;
}

TEST_F(E2ETest, OnATerminalHelpIsUnderlinedAndBold) {
    if (system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is missing";
    // script runs the program on a pseudo terminal; its own output is the pipe.
    for (const std::string topic : {"compression", "patterns"}) {
        std::string file = env.dir() + "/script.out";
        std::string cmd = "HOME='" + env.home() + "' script -qec '\"" + vesk::test::VeskEnv::binary() + "\" help " +
                          topic + "' /dev/null </dev/null >'" + file + "' 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string out = vesk::testsupport::read_file(file);
        EXPECT_TRUE(contains(out, "\x1b[4m") || contains(out, "\x1b[1m")) << topic << "\n" << out;
        EXPECT_TRUE(contains(out, "\x1b[0m")) << topic;
    }
}

}  // namespace
