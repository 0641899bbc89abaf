#include "support/outcome.h"
#include "vesk/helpers/shellpattern.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::shellpattern;

namespace {

struct Case {
    std::string pattern;
    std::string path;
    bool match;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << repr_text(c.pattern) << " vs " << repr_text(c.path) << " -> " << c.match;
}

bool sh_matches(const std::string& pattern, const std::string& path) {
    return Regex(translate(pattern), Regex::Anchored).matches(std::string_view(path));
}

bool name_matches(const std::string& pattern, const std::string& name) {
    return Regex(get_regex_from_pattern(pattern) + "\\z", Regex::Anchored).matches(std::string_view(name));
}

}  // namespace

TEST(ShellPatternTranslate, MatchTable) {
    const std::vector<Case> cases = {
        // "*" and "?" stop at "/".
        {"*", "foo", true},
        {"*", "", true},
        {"*", "foo/bar", false},
        {"*", "a\nb", true},
        {"foo/*", "foo/bar", true},
        {"foo/*", "foo/bar/baz", false},
        {"?", "a", true},
        {"?", "/", false},
        {"?", "ab", false},
        {"a?c", "abc", true},
        // "**/" spans zero or more whole levels.
        {"**/foo", "foo", true},
        {"**/foo", "a/foo", true},
        {"**/foo", "a/b/foo", true},
        {"**/foo", "a/xfoo", false},
        {"**/foo", "foo/a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"**", "a", true},
        {"**", "a/b", false},
        // Sets: "!" negates, "^" is literal, "]" first is a member, a set may
        // match "/", a backslash is literal, no POSIX classes.
        {"[ab]", "a", true},
        {"[ab]", "c", false},
        {"[!ab]", "c", true},
        {"[!ab]", "a", false},
        {"[^a]", "^", true},
        {"[^a]", "b", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[!]]", "x", true},
        {"[a-c]", "b", true},
        {"[a-c]", "d", false},
        {"[a-]", "-", true},
        {"[/]", "/", true},
        {"[\\]", "\\", true},
        {"[[:alpha:]]", "a]", true},
        {"[[:alpha:]]", "a", false},
        {"home/[!.]*", "home/x", true},
        {"home/[!.]*", "home/.hidden", false},
        // "[" without a closing "]" is literal.
        {"[", "[", true},
        {"a[b", "a[b", true},
        // Regex metacharacters of the pattern are literal.
        {"a.b", "a.b", true},
        {"a.b", "axb", false},
        {"a+", "aa", false},
        {"a+", "a+", true},
        {"$^", "$^", true},
        {"a\\b", "a\\b", true},
        // Braces.
        {"{a,b}", "a", true},
        {"{a,b}", "b", true},
        {"{a,b}", "c", false},
        {"home/{a,b}/x", "home/b/x", true},
        {"home/{a}/x", "home/{a}/x", true},
        {"home/{a}/x", "home/a/x", false},
        {"{a,{b,c}}", "c", true},
        {"{{a},b}", "{a}", true},
        {"{{a},b}", "a", false},
        {"{a|b}", "b", true},
        {"{a,}x", "x", true},
        {"\\{a,b}", "\\{a,b}", true},
        {"\\{a,b}", "a", false},
        {"{a\\,b,c}", "a\\,b", true},
        {"{a\\,b,c}", "c", true},
        {"{a\\,b,c}", "a", false},
        {"{a,b", "{a,b", true},
        // Grouping and alternation, bound as a whole to the end.
        {"(a|b)c", "bc", true},
        {"a|b", "a", true},
        {"a|b", "ab", false},
        {"a|b", "b", true},
        // Code points, not bytes: "?" is one character, whatever its width
        // in UTF-8, and an undecodable byte is one character too.
        {"?", "\xc3\xa9", true},
        {"??", "\xc3\xa9", false},
        {"caf?", "caf\xe9", true},
        {"caf\xe9", "caf\xe9", true},
        {"caf\xe9", "caf\xc3\xa9", false},
        {"[\xe9x]", "\xe9", true},
        {"[\xc3\xa9]", "\xc3\xa9", true},
        {"[\xc3\xa9]", "\xc3", false},
        {"*\xff", "a\xff", true},
    };
    for (const auto& c : cases) EXPECT_EQ(sh_matches(c.pattern, c.path), c.match) << c;
}

TEST(ShellPatternTranslate, CustomEndAnchor) {
    // Without an end anchor the expression matches a beginning.
    Regex open(translate("a*", ""), Regex::Anchored);
    EXPECT_TRUE(open.matches(std::string_view("ab/c")));
    EXPECT_FALSE(open.matches(std::string_view("ba")));
    Regex slash(translate("a*", "/"), Regex::Anchored);
    EXPECT_TRUE(slash.matches(std::string_view("ab/c")));
    EXPECT_FALSE(slash.matches(std::string_view("ab")));
}

TEST(ShellPatternTranslate, MalformedPatternsAreClearErrors) {
    for (std::string p : {"a(b", "a)b", "(a))(", "{a,(b}", "[z-a]", "x[!c-a]"}) {
        EXPECT_TRUE(testsupport::throws<PatternError>(
            [&] { translate(p); },
            [&](const PatternError& e) {
                EXPECT_EQ(e.exit_code(), 2) << p;
                EXPECT_EQ(e.get_message().rfind("Invalid pattern " + repr_text(p) + ": ", 0), 0u) << e.get_message();
            })) << p << " was accepted";
    }
}

TEST(GetRegexFromPattern, NameTable) {
    const std::vector<Case> cases = {
        {"sh:2024-*", "2024-01-01", true},
        {"sh:2024-*", "2024-", true},
        {"sh:2024-*", "x2024-01", false},
        {"sh:2024-*", "2024-01/x", false},
        {"2024-*", "2024-*", true},
        {"2024-*", "2024-01", false},
        {"id:a.b", "a.b", true},
        {"id:a.b", "axb", false},
        {"id:re:x", "re:x", true},
        {"xx:foo", "xx:foo", true},
        {"re:a.b", "axb", true},
        {"re:a.b", "axbc", false},
        // An alternation stays inside the caller's anchors.
        {"re:a|b", "a", true},
        {"re:a|b", "b", true},
        {"re:a|b", "abc", false},
        {"re:^x$", "x", true},
        {"re:\\Qa.b", "a.b", true},
        {"re:\\Qa.b", "axb", false},
        {"re:caf.", "caf\xe9", true},
        {"re:\\w+", "\xc3\xa9t\xc3\xa9", true},
        {"sh:{a,b}x", "bx", true},
    };
    for (const auto& c : cases) EXPECT_EQ(name_matches(c.pattern, c.path), c.match) << c;
}

TEST(GetRegexFromPattern, RegexMustStandOnItsOwn) {
    // Texts that would only compile inside the grouping (and then escape it).
    for (std::string p : {"re:x)|(y", "re:(", "re:a)", "re:[", "re:x\\"}) {
        EXPECT_THROW(get_regex_from_pattern(p), PatternError) << p;
    }
}

TEST(Regex, SearchAndAnchoredMatch) {
    Regex search(std::string_view("b+"));
    EXPECT_TRUE(search.matches(std::string_view("abbc")));
    EXPECT_FALSE(search.matches(std::string_view("ac")));
    Regex anchored(std::string_view("b+"), Regex::Anchored);
    EXPECT_FALSE(anchored.matches(std::string_view("abbc")));
    EXPECT_TRUE(anchored.matches(std::string_view("bbc")));
    Regex dot(std::string_view("a.b"), Regex::Anchored);
    EXPECT_FALSE(dot.matches(std::string_view("a\nb")));
    Regex dotall(std::string_view("a.b"), Regex::Anchored | Regex::DotAll);
    EXPECT_TRUE(dotall.matches(std::string_view("a\nb")));
    // Undecodable bytes are their surrogate escapes.
    Regex escape(std::string_view("\\x{dcff}"));
    EXPECT_TRUE(escape.matches(std::string_view("a\xff")));
    EXPECT_FALSE(escape.matches(std::string_view("a\xc3\xbf")));
    // A pattern may turn the JIT off for itself.
    Regex interpreted(std::string_view("(*NO_JIT)b"));
    EXPECT_TRUE(interpreted.matches(std::string_view("abc")));
    // Unicode properties beyond ASCII.
    Regex caseless(std::string_view("(?i)\xc3\x89"), Regex::Anchored);
    EXPECT_TRUE(caseless.matches(std::string_view("\xc3\xa9")));
}

TEST(Regex, RefusesWhatItCannotUse) {
    EXPECT_THROW(Regex(std::string_view("(")), PatternError);
    // The mode is fixed: subjects hold lone surrogates that UTF mode rejects.
    EXPECT_THROW(Regex(std::string_view("(*UTF)a")), PatternError);
    EXPECT_TRUE(testsupport::throws<PatternError>(
        [&] { Regex(std::string_view("a{2,1}"), Regex::None, "re:a{2,1}"); },
        [&](const PatternError& e) {
            EXPECT_NE(e.get_message().find("'re:a{2,1}'"), std::string::npos) << e.get_message();
        }));
    // When neither backtracking nor the automaton matcher (which knows no
    // back-references) can answer, the result is an error, never a silent
    // "no".
    Regex limited(std::string_view("(*LIMIT_MATCH=10)(a+)+$"));
    EXPECT_THROW(limited.matches(std::string_view("aaaaaaaaaaaaaaaaaaaaaaaab")), PatternError);
    Regex backref(std::string_view("(*LIMIT_MATCH=10)(a+)+\\1$"));
    EXPECT_THROW(backref.matches(std::string_view("aaaaaaaaaaaaaaaaaaaaaaaab")), PatternError);
}

TEST(ShellPatternTranslate, ManyLevelWildcardsOnDeepPaths) {
    // Each "**/" may take any number of levels: backtracking over a deep
    // path that almost matches explodes, and the answer must still come.
    std::string pattern;
    for (int i = 0; i < 10; ++i) pattern += "**/a/";
    pattern += "z";
    std::string deep;
    for (int i = 0; i < 60; ++i) deep += "a/";
    Regex r(translate(pattern), Regex::Anchored);
    EXPECT_FALSE(r.matches(std::string_view(deep + "zz")));
    EXPECT_TRUE(r.matches(std::string_view(deep + "z")));
    EXPECT_TRUE(sh_matches("a/**/**/**/b", "a/b"));
    EXPECT_TRUE(sh_matches("a/**/**/**/b", "a/x/y/b"));
}

TEST(Regex, Escape) {
    for (const std::string& text : std::vector<std::string>{"a.b*c", "(x|y)", "\\Q[^$]\\E", std::string("nul\0tab\t", 8), "caf\xe9 \xc3\xa9"}) {
        Regex r(regex_escape(text) + "\\z", Regex::Anchored);
        EXPECT_TRUE(r.matches(std::string_view(text))) << repr_text(text);
        EXPECT_FALSE(r.matches(std::string_view(text + "x"))) << repr_text(text);
    }
}
