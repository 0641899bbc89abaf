// Every help text of the program renders: no unmatched markup (a programming
// error at run time), no undefined reference, and no reST left in what users
// read. And the completion generator finds a completer for every typed value.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "support/bytes.h"
#include "support/scratch.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/commands.h"
#include "vesk/archiver/completion.h"
#include "vesk/helpers/rst.h"

using namespace vesk;
using namespace vesk::archiver;
using vesk::testsupport::contains;

namespace {

// What must never reach a reader: literal markers, references, escapes,
// directive or comment lines, the "::" that opens a literal block, and
// emphasis left as written (a block that never closed passes its text on as
// it stands).
std::string raw_markup_in(const std::string& text) {
    // The first marker found is returned as the reason, so a failed comparison with the empty
    // string shows what was left in the text. The escape sequence counts as a leftover too, which
    // is why the callers skip when standard output is a terminal.
    for (const char* m : {"``", ":ref:`", "\\*", "\\`", "\x1b[", "::"})
        if (contains(text, m)) return m;
    // A letter must follow the opening asterisk and another must precede the closing one, with no
    // asterisk or newline between. So *word* matches, while a pattern such as *.txt or a bullet "*
    // item" does not.
    static const std::regex emphasis(R"(\*[A-Za-z][^*\n]*[A-Za-z]\*)");
    for (const auto& line : vesk::testsupport::lines_of(text)) {
        // rfind with position 0 tests only the start of the line, so dots later in a sentence are
        // accepted.
        if (line.rfind("..", 0) == 0) return "line " + line;
        if (std::regex_search(line, emphasis)) return "emphasis in " + line;
    }
    // An empty result means that nothing was found.
    return {};
}

// Visits a parser before its subcommands, to any depth; a parser without subparsers ends the
// recursion.
void for_each_parser(const argparse::ArgumentParser& p, const std::function<void(const argparse::ArgumentParser&)>& fn) {
    fn(p);
    if (auto* sp = p.subparsers())
        for (const auto& c : sp->choices()) for_each_parser(c.parser(), fn);
}

TEST(HelpTexts, EveryHelpAndEpilogRendersWithoutMarkup) {
    if (isatty(1)) GTEST_SKIP() << "standard output is a terminal: the texts would carry escapes";
    Archiver archiver;
    size_t parsers = 0, epilogs = 0;
    for_each_parser(archiver.parser(), [&](const argparse::ArgumentParser& p) {
        ++parsers;
        std::string help;
        // A failed ASSERT inside this lambda returns from the lambda only, so the walk goes on and
        // the remaining parsers are still checked.
        ASSERT_NO_THROW(help = p.format_help()) << p.prog;
        EXPECT_EQ(raw_markup_in(help), "") << p.prog;
        if (!p.epilog.empty()) {
            ++epilogs;
            EXPECT_EQ(raw_markup_in(process_epilog(p.epilog).str()), "") << p.prog;
        }
    });
    // Lower bounds keep the test from passing on a walk that reached few parsers or found few
    // epilogs. They are floors, not exact counts, so adding commands needs no change here.
    EXPECT_GT(parsers, 40u);
    EXPECT_GT(epilogs, 30u);
    for (const auto& [name, text] : help_topics()) {
        std::string out;
        // Here the ASSERT is in the test body itself, so the first topic that throws ends the
        // test.
        ASSERT_NO_THROW(out = rst_to_terminal(std::string(text)).str()) << name;
        EXPECT_EQ(raw_markup_in(out), "") << name;
        // A topic rendered to nothing would pass the markup check, hence the minimum length.
        EXPECT_GT(out.size(), 500u) << name;
    }
}

TEST(HelpTexts, SayWhatTheProgramDoes) {
    if (isatty(1)) GTEST_SKIP() << "standard output is a terminal: the texts would carry escapes";
    Archiver archiver;
    // Follows the names down from the top parser. Once a name is not found the pointer stays null
    // through the rest of the path, so callers must check it before use.
    auto parser_of = [&](std::initializer_list<std::string_view> path) {
        const argparse::ArgumentParser* p = &archiver.parser();
        for (auto name : path) p = p ? p->find_subparser(name) : nullptr;
        return p;
    };
    // An unknown flag yields a message naming it instead of an empty string, so the failed
    // comparison explains itself.
    auto help_of = [](const argparse::ArgumentParser& p, std::string_view flag) {
        for (const auto& o : p.options())
            for (const auto& f : o->flags())
                if (f == flag) return o->get_help();
        return std::string("(no option ") + std::string(flag) + ")";
    };
    const auto* mount = parser_of({"mount"});
    ASSERT_NE(mount, nullptr);
    // What ends a mount and whether it unmounts differs between the bindings.
    const std::string epilog = process_epilog(mount->epilog).str();
    // The expected text includes the line break and the two-space indent of the list item, so a
    // change in wrapping fails here as well as a change in wording.
    EXPECT_TRUE(contains(epilog, "- highlevel (tried first by default) unmounts whatever ends the process:\n"
                                 "  SIGINT, SIGTERM or SIGHUP, in the foreground or in the background."))
        << epilog;
    EXPECT_TRUE(contains(epilog, "- lowlevel-async and lowlevel leave the filesystem mounted when a\n"
                                 "  signal ends the process, except ^C/SIGINT in the foreground"))
        << epilog;
    EXPECT_FALSE(contains(epilog, "receives a signal or crashes, it does not unmount")) << epilog;
    const auto* key_export = parser_of({"key", "export"});
    ASSERT_NE(key_export, nullptr);
    EXPECT_EQ(help_of(*key_export, "--qr-html"), "Create an HTML file suitable for printing and later type-in or QR scan");
}

TEST(HelpTexts, EpilogsAreRenderedOnlyWhenShown) {
    // The parser keeps the reST as written: building it renders nothing.
    Archiver archiver;
    const auto* create = archiver.parser().find_subparser("repo-create");
    ASSERT_NE(create, nullptr);
    EXPECT_TRUE(contains(create->epilog, ":ref:`key_files`"));
}

TEST(Completion, EveryTypedValueHasItsCompleter) {
    Archiver archiver;
    std::map<std::string, std::string> seen;  // "prog flag" -> completer
    // Each key is the parser's prog plus the last flag listed for the option, or the dest of a
    // positional; the expected keys must use that same spelling. Options that take no value are
    // left out. Calling completer_for on everything else also shows that it does not throw for
    // arguments missing from the table below.
    for_each_parser(archiver.parser(), [&](const argparse::ArgumentParser& p) {
        for (const auto& o : p.options())
            if (o->takes_value() || o->is_positional())
                seen[p.prog + " " + (o->is_positional() ? o->get_dest() : o->flags().back())] = completer_for(*o);
    });
    const std::pair<const char*, const char*> expected[] = {
        {"vesk repo-list --sort-by", "_vesk_complete_sortby"},
        {"vesk create --files-cache", "_vesk_complete_filescachemode"},
        {"vesk create --compression", "_vesk_complete_compression_spec"},
        {"vesk create --chunker-params", "_vesk_complete_chunker_params"},
        {"vesk create --timestamp", "_vesk_complete_timestamp"},
        {"vesk tag --add", "_vesk_complete_tags"},
        {"vesk create name", "_vesk_complete_archive"},
        {"vesk repo-list --older", "_vesk_complete_relative_time"},
        {"vesk help topic", "_vesk_help_topics"},
        {"vesk completion shell", "@choices:bash|zsh"},
        {"vesk repo-list --lock-wait", "@none"},
        {"vesk extract --exclude-from", "@files"},
    };
    for (const auto& [arg, completer] : expected) {
        // Checked before the lookup because operator[] would insert an empty entry for a missing
        // key, and a misspelt argument would then look like a wrong completer.
        ASSERT_TRUE(seen.count(arg)) << arg;
        EXPECT_EQ(seen[arg], completer) << arg;
    }
}

TEST(Completion, PreambleFillsOnlyItsPlaceholders) {
    for (const auto& shell : completion_shells()) {
        // The names are passed out of order on purpose: the preamble has to contain them sorted
        // and separated by a space, as "alpha zeta".
        std::string pre = completion_preamble(shell, {"zeta", "alpha"});
        EXPECT_TRUE(contains(pre, "timestamp archive name id tags host user")) << shell;
        EXPECT_TRUE(contains(pre, "ctime mtime size inode rechunk disabled")) << shell;
        EXPECT_TRUE(contains(pre, "alpha zeta")) << shell;
        EXPECT_FALSE(contains(pre, "{SORT_KEYS}")) << shell;
        // Shell code and the query formats keep their braces.
        EXPECT_TRUE(contains(pre, "{archive}{NL}")) << shell;
        // Shell parameter expansions use braces too, so filling the placeholders must leave them
        // alone.
        EXPECT_TRUE(contains(pre, "${")) << shell;
    }
    // A shell name that is not supported is refused with an exception, even with an empty list of
    // names.
    EXPECT_THROW(completion_preamble("fish", {}), ValueError);
}

}  // namespace
