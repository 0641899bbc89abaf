/*
 * Checks how pattern texts are parsed, how single patterns match paths, how pattern and exclude
 * files are loaded, and how a matcher picks the deciding pattern. Text goes through the parse or
 * load functions into command tuples, which a matcher takes in order; match() then returns the
 * inclusion and leaves the descent decision in recurse_dir, to be read before the next match().
 * Patterns also count their hits in match_count, so tests that compare counts need freshly parsed
 * patterns. Most expectations are tables, with a plain regex or a simple list walk as the
 * reference for the faster paths.
 */
#include "vesk/patterns.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesk/helpers/shellpattern.h"
#include "vesk/helpers/textfmt.h"

using namespace vesk;

namespace {

// One row of the match table; the expected result also fixes the expected match_count, 1 for a hit
// and 0 for a miss.
struct Case {
    std::string pattern;  // with its style prefix
    std::string path;
    bool match;
};

// Lets a failed expectation print its row. Both texts go through repr_text because some rows hold
// bytes that are not valid UTF-8.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << repr_text(c.pattern) << " vs " << repr_text(c.path) << " -> " << c.match;
}

// Reduces patterns to their str() texts, in the same order, so that a whole list can be compared
// in one expectation.
std::vector<std::string> texts(const std::vector<PatternPtr>& patterns) {
    std::vector<std::string> out;
    for (const auto& p : patterns) out.push_back(p->str());
    return out;
}

// The archive form of a path: without leading "/".
std::string stripped(std::string path) {
    // Removes the whole run of leading slashes: "//a" has its first other character at index 2 and
    // becomes "a". A path of slashes only has no such character, so all of it goes and "" is left.
    path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    return path;
}

// Builds a matcher the way a pattern file would, keeping the order of the lines. Root paths are
// collected but dropped, since these tests look only at match decisions. The fallback is the
// answer for a path that no pattern matches.
PatternMatcher matcher_from_lines(const std::vector<std::string>& lines, std::optional<bool> fallback = true) {
    std::vector<std::string> roots;
    std::vector<CmdTuple> commands;
    load_pattern_file(lines, roots, commands);
    PatternMatcher m(fallback);
    m.add_inclexcl(commands);
    return m;
}

}  // namespace

TEST(Patterns, MatchTable) {
    const std::vector<Case> cases = {
        // pf: exactly one path, leading "/" of pattern and path ignored.
        {"pf:/etc/passwd", "etc/passwd", true},
        {"pf:/etc/passwd", "/etc/passwd", true},
        {"pf:etc/passwd", "etc/passwd/x", false},
        {"pf:etc/passwd", "etc", false},
        {"pf:etc//./passwd/", "etc/passwd", true},
        // pp: the path and everything below it.
        {"pp:home/user", "home/user", true},
        {"pp:home/user", "home/user/x", true},
        {"pp:home/user", "home/username", false},
        {"pp:/home/user/", "home/user/x", true},
        {"pp:home/x/../user", "home/user/y", true},
        {"pp:/", "etc", true},
        {"pp:/", "etc/passwd", true},
        {"pp:/", "", true},
        // fm: "*" and "?" also match "/"; the path and all below it.
        {"fm:home/user", "home/user", true},
        {"fm:home/user", "home/user/x/y", true},
        {"fm:home/user", "home/username", false},
        {"fm:home/user/", "home/user", false},
        {"fm:home/user/", "home/user/x", true},
        {"fm:*.tmp", "a.tmp", true},
        {"fm:*.tmp", "x/y/a.tmp", true},
        {"fm:*.tmp", "x/a.tmp/y", true},
        {"fm:*.tmp", "a.tmpx", false},
        {"fm:home/*/x", "home/a/b/x", true},
        {"fm:home/*/x", "home/x", false},
        {"fm:*a*b*", "xaybz", true},
        {"fm:*a*b*", "xbya", false},
        {"fm:?.c", "a.c", true},
        {"fm:?.c", "x/a.c", false},
        {"fm:[ab].txt", "b.txt", true},
        {"fm:[ab].txt", "c.txt", false},
        {"fm:[!ab].txt", "c.txt", true},
        {"fm:[z-a]x", "ax", false},
        {"fm:[!z-a]x", "ax", true},
        {"fm:/", "etc", true},
        {"fm:/", "etc/passwd", true},
        // sh: "*" and "?" stop at "/", "**/" spans levels.
        {"sh:home/user", "home/user", true},
        {"sh:home/user", "home/user/x/y", true},
        {"sh:home/user", "home/username", false},
        {"sh:home/user/", "home/user", false},
        {"sh:home/user/", "home/user/x", true},
        {"sh:*.tmp", "a.tmp", true},
        {"sh:*.tmp", "a.tmp/y", true},
        {"sh:*.tmp", "x/a.tmp", false},
        {"sh:**/*.tmp", "a.tmp", true},
        {"sh:**/*.tmp", "x/y/a.tmp", true},
        {"sh:**/*.tmp", "x/y/a.tmpx", false},
        {"sh:home/*/x", "home/a/x", true},
        {"sh:home/*/x", "home/a/b/x", false},
        {"sh:home/{a,b}/x", "home/a/x", true},
        {"sh:home/{a,b}/x", "home/b/x", true},
        {"sh:home/{a,b}/x", "home/c/x", false},
        {"sh:home/{a}/x", "home/{a}/x", true},
        {"sh:home/{a}/x", "home/a/x", false},
        {"sh:home/[!.]*", "home/x", true},
        {"sh:home/[!.]*", "home/.hidden", false},
        // A top-level choice is a choice of whole patterns.
        {"sh:a|b", "a", true},
        {"sh:a|b", "a/x", true},
        {"sh:a|b", "b/x", true},
        {"sh:a|b", "abc", false},
        {"sh:a|b*", "bcd", true},
        {"sh:(a|b)c", "bc/x", true},
        {"sh:(a|b)c", "b", false},
        {"sh:/", "etc", true},
        {"sh:/", "etc/passwd", true},
        // re: searched anywhere in the path (in its archive form).
        {"re:^home/[^/]+$", "home/u", true},
        {"re:^home/[^/]+$", "home/u/x", false},
        {"re:\\.tmp$", "x/a.tmp", true},
        {"re:a|b", "xbx", true},
        {"re:^etc", "/etc/passwd", true},
        // Names with undecodable bytes match as code points.
        {"pp:caf\xe9", "caf\xe9/x", true},
        {"pp:caf\xe9", "caf\xc3\xa9/x", false},
        {"sh:caf?", "caf\xe9", true},
        {"sh:caf?", "caf\xc3\xa9", true},
        {"sh:caf??", "caf\xc3\xa9", false},
        {"sh:**/*\xff", "a/b\xff", true},
        {"fm:*\xff", "a/b\xff/c", true},
        {"fm:caf?", "caf\xe9", true},
        {"fm:\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true},
        {"fm:\xc3\xa9*", "\xc3", false},
        {"re:^caf.$", "caf\xe9", true},
        {"re:\\x{dce9}", "caf\xe9", true},
        {"re:\\x{e9}", "caf\xe9", false},
    };
    for (const auto& c : cases) {
        // Parsed anew for each row, so the count checked below starts from zero.
        PatternPtr p = parse_pattern(c.pattern);
        EXPECT_EQ(p->match(c.path), c.match) << c;
        EXPECT_EQ(p->match_count, c.match ? 1u : 0u) << c;
    }
}

// The plain comparisons that stand in for the regex engine must agree with
// it: every short path over an alphabet with "/", a non-ASCII letter and an
// undecodable byte, against the full regular expression of the same pattern.
TEST(Patterns, PlainComparisonsAgreeWithTheRegexEngine) {
    // Grows the list level by level from the empty path: 1 + 5 + 25 + 125 + 625 = 781 paths of up
    // to four symbols.
    std::vector<std::string> paths = {""};
    const std::vector<std::string> alphabet = {"a", "b", "/", "\xc3\xa9", "\xff"};
    for (size_t len = 0, start = 0; len < 4; ++len) {
        // The end is fixed before the loop appends, so a round extends only the paths of the
        // previous round and not its own new ones.
        size_t end = paths.size();
        for (size_t i = start; i < end; ++i)
            for (const auto& c : alphabet) paths.push_back(paths[i] + c);
        start = end;
    }
    using shellpattern::Regex;
    // The texts cover a literal, leading, trailing and inner stars, and pieces that could overlap.
    // With "ab*ba" the path "aba" starts with "ab" and ends with "ba" but must not match, because
    // the two pieces would share the "b".
    for (std::string text : {"a", "a*", "*a", "*a*b*", "a**b", "a/*/b", "a/", "*/", "*", "a*a*a", "ab*ba", ""}) {
        FnmatchPattern fm(text);
        // Built from fm.pattern() rather than from the raw text, so both sides start from the same
        // normalized pattern and only the matching itself is compared.
        Regex fm_regex(shellpattern::translate_fnmatch_u32(shellpattern::decode(fm.pattern())),
                       Regex::DotAll | Regex::Anchored);
        // match() gets the raw path, while the regex needs the form prepared by hand: leading
        // slashes removed and one "/" added, so "/b" is tested as "b/". The closing "/" lets a
        // pattern end at a directory boundary.
        for (const auto& path : paths)
            EXPECT_EQ(fm.match(path), fm_regex.matches(std::string_view(stripped(path) + "/")))
                << "fm:" << repr_text(text) << " " << repr_text(path);
    }
    // Only texts without wildcards here, including "./a" and a trailing slash, which exercise the
    // normalization as well as the comparison.
    for (std::string text : {"a", "a/b", "a/", "b/a/", "./a", ""}) {
        ShellPattern sh(text);
        Regex sh_regex(shellpattern::translate(sh.pattern()), Regex::Anchored);
        for (const auto& path : paths)
            EXPECT_EQ(sh.match(path), sh_regex.matches(std::string_view(stripped(path) + "/")))
                << "sh:" << repr_text(text) << " " << repr_text(path);
    }
}

TEST(Patterns, StylePrefixes) {
    struct PrefixCase {
        std::string text;
        PatternStyle style;
        std::string orig;
    };
    // A prefix is exactly two letters or digits before the first colon. "x:foo", "foo:bar" and
    // "s-:x" do not fit, so the whole text stays the pattern in the default fnmatch style, while
    // "fm:a:b" loses only "fm:" and keeps its second colon.
    const std::vector<PrefixCase> cases = {
        {"sh:foo", PatternStyle::Shell, "foo"},     {"re:^x", PatternStyle::Regex, "^x"},
        {"pp:/a", PatternStyle::PathPrefix, "/a"}, {"pf:a", PatternStyle::PathFull, "a"},
        {"fm:a:b", PatternStyle::Fnmatch, "a:b"},  {"x:foo", PatternStyle::Fnmatch, "x:foo"},
        {"foo:bar", PatternStyle::Fnmatch, "foo:bar"}, {"sh", PatternStyle::Fnmatch, "sh"},
        {"s-:x", PatternStyle::Fnmatch, "s-:x"},   {"sh:", PatternStyle::Shell, ""},
    };
    for (const auto& c : cases) {
        PatternPtr p = parse_pattern(c.text);
        EXPECT_EQ(p->style(), c.style) << c.text;
        EXPECT_EQ(p->pattern_orig(), c.orig) << c.text;
    }
    // The second argument is the style for texts without a prefix, and the third is stored as
    // recurse_dir.
    EXPECT_EQ(parse_pattern("foo", PatternStyle::PathPrefix)->style(), PatternStyle::PathPrefix);
    EXPECT_FALSE(parse_pattern("a", PatternStyle::Shell, false)->recurse_dir);

    // These have the shape of a prefix but name no style. The last one counts as two characters
    // although it takes three bytes, so length is measured in characters.
    for (auto [text, prefix] : std::vector<std::pair<std::string, std::string>>{
             {"xx:foo", "xx"}, {"S1:foo", "S1"}, {"\xc3\xa9x:foo", "\xc3\xa9x"}}) {
        // Handlers are tried in order, so ArgumentTypeError has to be caught first: if it is also
        // a ValueError, the second handler would otherwise take it and hide the wrong type.
        try {
            parse_pattern(text);
            ADD_FAILURE() << text;
        } catch (const ArgumentTypeError&) {
            ADD_FAILURE() << "an unknown style is a value error, not a malformed line: " << text;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown pattern style: " + prefix);
        }
    }
}

TEST(Patterns, InvalidPatternsAreClearErrors) {
    // The same reversed range is an error in sh but is accepted in fm, where it is just a set that
    // matches nothing.
    for (std::string text : {"re:(", "re:a{2,1}", "sh:a(b", "sh:a)b", "sh:[z-a]", "pp:x", "fm:[z-a]"}) {
        // rfind with position 0 can only find the text at the very start, so this is a test for
        // the prefix.
        bool should_fail = text.rfind("pp:", 0) != 0 && text.rfind("fm:", 0) != 0;
        try {
            parse_pattern(text);
            EXPECT_FALSE(should_fail) << text;
        } catch (const PatternError& e) {
            EXPECT_TRUE(should_fail) << text;
            EXPECT_EQ(e.exit_code(), 2);
            // Every style prefix is three characters long with its colon, and the message shows
            // the pattern without it.
            std::string shown = repr_text(text.substr(3));
            // Only the start of the message is fixed; the reason after the colon is left open.
            EXPECT_EQ(e.get_message().rfind("Invalid pattern " + shown + ": ", 0), 0u) << e.get_message();
        }
    }
}

TEST(PatternLines, Messages) {
    struct LineCase {
        std::string line;
        std::string error;  // empty: accepted
    };
    // " - foo" is refused because a single command is parsed without trimming leading blanks; the
    // file loader does trim them. Blanks between command and value are optional, as "!foo" shows,
    // but a value of blanks only counts as missing.
    const std::vector<LineCase> cases = {
        {"", "A pattern/command must not be empty."},
        {"x foo", "A pattern/command must start with any of: -, !, +, R, r, P, p"},
        {" - foo", "A pattern/command must start with any of: -, !, +, R, r, P, p"},
        {"-", "A pattern/command must have a value part."},
        {"+   ", "A pattern/command must have a value part."},
        {"R", "A pattern/command must have a value part."},
        {"P xx", "Invalid pattern style: xx"},
        {"p sh:", "Invalid pattern style: sh:"},
        {"- foo", ""},
        {"!foo", ""},
        {"+\tfoo", ""},
        {"r /home", ""},
        {"P fm", ""},
    };
    for (const auto& c : cases) {
        try {
            parse_inclexcl_command(c.line);
            // Reached only when the line was accepted, so a row that expects an error fails here
            // with its message as the difference.
            EXPECT_EQ(c.error, "") << repr_text(c.line);
        } catch (const ArgumentTypeError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << repr_text(c.line);
        }
    }
    // The command itself is well formed and only the prefix of its pattern is unknown.
    EXPECT_THROW(parse_inclexcl_command("+ xx:foo"), ValueError);
}

TEST(PatternLines, Commands) {
    // Without a style argument a command line defaults to shell style, unlike parse_pattern, which
    // defaults to fnmatch. "-" leaves recurse_dir true; "!" below clears it.
    CmdTuple ex = parse_inclexcl_command("-  home/*");
    EXPECT_EQ(ex.cmd, IECommand::Exclude);
    EXPECT_EQ(ex.pattern()->style(), PatternStyle::Shell);
    EXPECT_EQ(ex.pattern()->pattern_orig(), "home/*");
    EXPECT_TRUE(ex.pattern()->recurse_dir);

    // The prefix in the text wins over the style passed in.
    CmdTuple no_recurse = parse_inclexcl_command("! re:x", PatternStyle::Fnmatch);
    EXPECT_EQ(no_recurse.cmd, IECommand::ExcludeNoRecurse);
    EXPECT_EQ(no_recurse.pattern()->style(), PatternStyle::Regex);
    EXPECT_FALSE(no_recurse.pattern()->recurse_dir);

    CmdTuple inc = parse_inclexcl_command("+x", PatternStyle::PathFull);
    EXPECT_EQ(inc.cmd, IECommand::Include);
    EXPECT_EQ(inc.pattern()->style(), PatternStyle::PathFull);

    // The value runs to the end of the line, so a blank inside a root path is kept.
    CmdTuple root = parse_inclexcl_command("R /home/user dir");
    EXPECT_EQ(root.cmd, IECommand::RootPath);
    EXPECT_EQ(root.root(), "/home/user dir");

    // The command decides which value the tuple holds: a pattern, a root path or, as here, a
    // style.
    CmdTuple style = parse_inclexcl_command("p pp");
    EXPECT_EQ(style.cmd, IECommand::PatternStyle);
    EXPECT_EQ(style.style(), PatternStyle::PathPrefix);

    // An exclude value has no command character; it behaves like "!" with fnmatch as the default
    // style.
    CmdTuple exclude = parse_exclude_pattern("*.o");
    EXPECT_EQ(exclude.cmd, IECommand::ExcludeNoRecurse);
    EXPECT_EQ(exclude.pattern()->style(), PatternStyle::Fnmatch);
    EXPECT_FALSE(exclude.pattern()->recurse_dir);
}

TEST(PatternFiles, RootsStylesAndCleaning) {
    std::vector<std::string> roots;
    std::vector<CmdTuple> commands;
    // A style line affects only the lines after it, so the same file yields shell, regex and
    // full-path patterns. Of the nine lines one gives a root and three give commands; the comment,
    // the blank lines and the style lines add nothing. The style in force at the end is returned.
    PatternStyle end = load_pattern_file({"R /home", "# a comment", "", "   ", "  - *.o  ", "P re", "+ \\.c$",
                                          "p pf", "! /etc/passwd"},
                                         roots, commands);
    EXPECT_EQ(roots, std::vector<std::string>{"/home"});
    // An assertion rather than an expectation, since the lines below index into the vector.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].pattern()->style(), PatternStyle::Shell);
    EXPECT_EQ(commands[0].pattern()->pattern_orig(), "*.o");
    EXPECT_EQ(commands[1].pattern()->style(), PatternStyle::Regex);
    EXPECT_EQ(commands[1].cmd, IECommand::Include);
    EXPECT_EQ(commands[2].pattern()->style(), PatternStyle::PathFull);
    EXPECT_EQ(end, PatternStyle::PathFull);

    // A malformed line anywhere fails the whole file.
    roots.clear();
    commands.clear();
    EXPECT_THROW(load_pattern_file({"- a", "x b"}, roots, commands), ArgumentTypeError);
}

// In shell style "*" stops at "/", so "src/a.o" escapes the exclude and gets the fallback true.
// After "P fm" the star crosses "/" and the same line excludes it.
TEST(PatternFiles, StyleLineChangesWhatExcludesReach) {
    PatternMatcher sh = matcher_from_lines({"- *.o"});
    EXPECT_FALSE(sh.match("a.o"));
    EXPECT_TRUE(sh.match("src/a.o"));
    PatternMatcher fm = matcher_from_lines({"P fm", "- *.o"});
    EXPECT_FALSE(fm.match("a.o"));
    EXPECT_FALSE(fm.match("src/a.o"));
    EXPECT_TRUE(fm.match("src/a.c"));
}

TEST(PatternFiles, ExcludeFile) {
    std::vector<CmdTuple> patterns;
    load_exclude_file({"*.o", "", "  # not this", " sh:tmp/* "}, patterns);
    ASSERT_EQ(patterns.size(), 2u);
    for (const auto& p : patterns) {
        EXPECT_EQ(p.cmd, IECommand::ExcludeNoRecurse);
        EXPECT_FALSE(p.pattern()->recurse_dir);
    }
    EXPECT_EQ(patterns[0].pattern()->style(), PatternStyle::Fnmatch);
    EXPECT_EQ(patterns[1].pattern()->style(), PatternStyle::Shell);
    EXPECT_EQ(patterns[1].pattern()->pattern_orig(), "tmp/*");
}

TEST(PatternMatcher, IncludeBeforeExcludeAndDescent) {
    struct Expect {
        std::string path;
        bool included;
        bool recurse;
    };
    // "-" excludes but lets a walker descend, so a later include below it
    // is still reached; "!" stops the descent.
    PatternMatcher minus = matcher_from_lines({"+ home/user/keep", "- home/user"});
    // The first matching line decides: "home/user/keep/x" meets the include first,
    // "home/user/other" only the exclude, and "home/other" neither, so it gets the fallback and
    // may be descended into.
    for (const auto& e : std::vector<Expect>{{"home/user/keep", true, true},
                                              {"home/user/keep/x", true, true},
                                              {"home/user", false, true},
                                              {"home/user/other", false, true},
                                              {"home/other", true, true}}) {
        EXPECT_EQ(minus.match(e.path), e.included) << e.path;
        EXPECT_EQ(minus.recurse_dir, e.recurse) << e.path;
    }
    PatternMatcher bang = matcher_from_lines({"+ home/user/keep", "! home/user"});
    // "home/user/keep" is still included when asked for directly, but a walker that obeys
    // recurse_dir stops at "home/user" and does not get there.
    for (const auto& e : std::vector<Expect>{{"home/user/keep", true, true},
                                              {"home/user", false, false},
                                              {"home/user/other", false, false},
                                              {"home/other", true, true}}) {
        EXPECT_EQ(bang.match(e.path), e.included) << e.path;
        EXPECT_EQ(bang.recurse_dir, e.recurse) << e.path;
    }
    // --exclude values do not descend either.
    PatternMatcher ex(true);
    ex.add_inclexcl({parse_exclude_pattern("home")});
    EXPECT_FALSE(ex.match("/home"));
    EXPECT_FALSE(ex.recurse_dir);
}

TEST(PatternMatcher, FullPathsWinAndReplaceEachOther) {
    // Full paths are looked up before the ordered list, so "+ pf:home/keep" beats the earlier "-
    // home", while "home/keep/below" is no exact hit and falls to "- home". For one path the last
    // command holds: "etc/x" and "/etc/x" are the same entry, and the include replaces the
    // exclude.
    PatternMatcher m(false);
    m.add_inclexcl({parse_inclexcl_command("- home"), parse_inclexcl_command("+ pf:home/keep"),
                    parse_inclexcl_command("! pf:etc/x"), parse_inclexcl_command("+ pf:/etc/x"),
                    parse_inclexcl_command("! pf:var")});
    EXPECT_TRUE(m.match("home/keep"));
    EXPECT_FALSE(m.match("home/keep/below"));
    EXPECT_TRUE(m.match("/etc/x"));
    EXPECT_TRUE(m.recurse_dir);
    EXPECT_FALSE(m.match("var"));
    EXPECT_FALSE(m.recurse_dir);
    EXPECT_FALSE(m.match("elsewhere"));
    // The previous match left recurse_dir false, so this also shows that a path without a match
    // sets it back to true.
    EXPECT_TRUE(m.recurse_dir);
}

TEST(PatternMatcher, Fallback) {
    EXPECT_FALSE(PatternMatcher().match("a"));
    EXPECT_TRUE(PatternMatcher(true).match("a"));

    // An empty list of include paths means that everything is wanted, so the fallback becomes
    // true, yet the matcher still counts as empty.
    PatternMatcher none;
    none.add_includepaths({});
    EXPECT_EQ(none.fallback, std::optional<bool>(true));
    EXPECT_TRUE(none.match("anything"));
    EXPECT_TRUE(none.empty());

    PatternMatcher some;
    some.add_includepaths({"home/a"});
    EXPECT_FALSE(some.empty());
    EXPECT_TRUE(some.match("home/a/x"));
    EXPECT_FALSE(some.match("home/b"));
    // A path outside the include paths is not included but may still be descended into, since an
    // include path could lie below it.
    EXPECT_TRUE(some.recurse_dir);

    // Full-path patterns count for empty() too.
    PatternMatcher pf_only;
    pf_only.add({parse_pattern("pf:x")}, IECommand::Exclude);
    EXPECT_FALSE(pf_only.empty());
}

TEST(PatternMatcher, UnmatchedIncludePaths) {
    PatternMatcher m;
    // The exclude goes in before the include paths, so for "home/a/skip" it is met first and the
    // include of the same path gets no hit.
    m.add_inclexcl({parse_exclude_pattern("home/a/skip")});
    m.add_includepaths({"home/a", "sh:home/b*", "pf:home/c", "re:^never", "/home/a/skip"});
    for (std::string path : {"home/a/x", "home/c", "home/a/skip"}) m.match(path);
    // Reported by their texts without the style prefix; pf paths never; an
    // include path that an earlier exclude took first matched nothing.
    EXPECT_EQ(texts(m.get_unmatched_include_patterns()),
              (std::vector<std::string>{"home/b*", "^never", "/home/a/skip"}));
    EXPECT_EQ(texts(m.include_patterns).size(), 5u);
    // The list is worked out from the current match counts, so a later hit on "home/b*" takes it
    // off.
    m.match("home/bee");
    EXPECT_EQ(texts(m.get_unmatched_include_patterns()), (std::vector<std::string>{"^never", "/home/a/skip"}));
}

// Long runs of prefix patterns are looked up rather than tested one by one;
// the decisions, descents and match counts must stay those of the list.
TEST(PatternMatcher, LongListsDecideAsTheListDoes) {
    std::vector<std::string> lines;
    // The index modulo 5 repeats names: rounds 1 and 11 both give "- pp:home/u1", and round 6
    // gives "+ fm:home/u1" between them. A lookup must therefore keep the earliest entry when
    // several share a prefix.
    for (int i = 0; i < 12; ++i) {
        std::string n = std::to_string(i % 5);
        // Prefix patterns of three styles and both commands, some the same.
        lines.push_back((i % 3 ? "- pp:home/u" : "+ fm:home/u") + n + (i % 4 ? "" : "/keep"));
        lines.push_back("! sh:var/d" + std::to_string(i));
    }
    // A wildcard pattern and a regex are put in the middle so that they interrupt the runs of
    // prefix patterns. The second insertion, at 5, moves the first from index 9 to 10.
    lines.insert(lines.begin() + 9, "- sh:home/u1/**/*.o");
    lines.insert(lines.begin() + 5, "+ re:^home/u2/x");
    // A run of "*NAME" wildcards, of different lengths and both commands.
    for (std::string line : {"- fm:*.o", "+ fm:*keep.o", "- fm:*.c", "! fm:*~", "+ fm:*u1/x", "- fm:*2/y",
                             "- fm:*.o", "+ fm:*b.c", "- fm:*d11"})
        lines.push_back(line);
    lines.push_back("+ pp:/");
    std::vector<std::string> reordered = lines;
    // Moves the "!" lines behind the others without changing the order inside either group, which
    // gives longer runs of the rest. "+ pp:/" now stands before every "!" line, so none of those
    // can decide and their counts must stay zero.
    std::stable_partition(reordered.begin(), reordered.end(), [](const std::string& l) { return l[0] != '!'; });

    // "home/u44" must not hit the prefix "home/u4". "x/keep.o" ends in both ".o" and "keep.o"; the
    // shorter "- fm:*.o" stands first and must win over the longer ending.
    const std::vector<std::string> paths = {"home/u0",    "home/u0/keep", "home/u1/a.o", "home/u1/x/a.o",
                                            "home/u2/x",  "home/u2/y",    "home/u3",     "home/u4/keep/z",
                                            "home/u44",   "var/d3",       "var/d11/x",   "elsewhere",
                                            "home/u1/b.c", "x/keep.o",    "x/b.c",       "x/y~/z",
                                            "a/u1/x/b",   "a/u1/x",       "a2/y",        "ad11/b.c"};
    for (const auto& list : {lines, reordered}) {
        std::vector<std::string> roots;
        // Loaded twice so that the two sides count hits separately; the matcher shares its
        // patterns with the tuples in fast, which is how its counts can be read below.
        std::vector<CmdTuple> fast, slow;
        load_pattern_file(list, roots, fast);
        load_pattern_file(list, roots, slow);
        PatternMatcher m(false);
        m.add_inclexcl(fast);
        for (const auto& path : paths) {
            // The result when nothing matches: the matcher's fallback false, with descent allowed.
            bool want = false, want_recurse = true;
            for (const auto& t : slow) {
                if (t.pattern()->match(path)) {
                    want = is_include_cmd(t.cmd);
                    want_recurse = t.pattern()->recurse_dir;
                    // Stopping at the first hit leaves later patterns uncounted, so a matcher that
                    // credits another pattern shows up in the counts even if its decision agrees.
                    break;
                }
            }
            EXPECT_EQ(m.match(path), want) << path;
            EXPECT_EQ(m.recurse_dir, want_recurse) << path;
        }
        // The counts add up over all paths. list[i] names the right pattern because every line
        // here yields exactly one command.
        for (size_t i = 0; i < fast.size(); ++i)
            EXPECT_EQ(fast[i].pattern()->match_count, slow[i].pattern()->match_count) << list[i];
    }
}

TEST(PatternMatcher, RootPatternsMatchEverything) {
    // The last root has no prefix and so checks the default style for include paths as well.
    for (std::string root : {"pp:/", "fm:/", "sh:/", "/"}) {
        PatternMatcher m;
        m.add_includepaths({root});
        for (std::string path : {"etc", "/etc/passwd", "a/b/c/d", "caf\xe9"})
            EXPECT_TRUE(m.match(path)) << root << " " << repr_text(path);
        // The root pattern must also be credited with the hits, or it would be reported as
        // unmatched.
        EXPECT_TRUE(m.get_unmatched_include_patterns().empty()) << root;
    }
}
