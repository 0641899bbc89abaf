// Shell-style patterns translated to regular expressions, and the compiled
// regular expressions themselves.
//
// Patterns and the paths they are matched against are byte strings. Both are
// matched as code points: the bytes are decoded as UTF-8, each undecodable
// byte b standing for the code point U+DC00+b (textfmt.h), so names that are
// not UTF-8 still match character by character. The regular expressions are
// PCRE2 in 32-bit, non-UTF mode with Unicode properties (\w, \d, caseless
// matching) and JIT compilation. Regular-expression texts handed around as
// std::string hold the same code points, encoded back with surrogate escapes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vesk/helpers/errors.h"

namespace vesk {

// A pattern that cannot be used: a regular expression that does not compile,
// unbalanced parentheses or a reversed character range in a shell pattern, or
// a match that exceeded the engine's limits. The first argument is the
// pattern as the user wrote it, the second the reason.
VESK_ERROR_CLASS(PatternError, Error, "Invalid pattern {!r}: {}", 2, false);

namespace shellpattern {

// The regular expression of a shell-style pattern:
//   "**/"   zero or more whole directory levels,
//   "*"     any run of characters other than "/",
//   "?"     one character other than "/",
//   "[...]" a character set ("[!...]" negated; it may match "/"),
//   "{a,b}" alternatives (a brace pair without an unescaped "," or "|"
//           between its braces stays literal),
//   "(", "|", ")" grouping and alternation,
// everything else (a backslash included) literally. The expression is meant
// to be matched from the start of the text (a Regex with Anchored);
// `match_end` is appended, by default the end of the text. The body is
// grouped, so an alternation cannot escape the end anchor. Throws
// PatternError for unbalanced parentheses or a reversed range ("[z-a]").
std::string translate(std::string_view pattern, std::string_view match_end = "\\z");
// The same on and to code points; `shown` is the text an error names.
std::u32string translate_u32(std::u32string_view pattern, std::u32string_view match_end = U"\\z",
                             std::string_view shown = {});

// Whether the pattern has a "|" outside every group and set (after braces
// became groups): then the pattern as a whole is a choice of alternatives.
bool has_top_level_alternation(std::u32string_view pattern);

// The longest run of literal characters that every text matched by the
// pattern contains, as bytes (empty when there is none to be sure of): a
// cheap test that rules most texts out before the regex engine runs. `shell`
// chooses the shell syntax, else the wildcard syntax below.
std::string required_literal(std::u32string_view pattern, bool shell);

// The expression of a wildcard pattern in which "*" (any run of characters)
// and "?" (any one character) also match "/": "[...]" and "[!...]" sets as
// above, except that a reversed range matches nothing; everything else
// literally. The whole text must match; compile with DotAll and Anchored.
std::u32string translate_fnmatch_u32(std::u32string_view pattern);

// The regular expression (without end anchor) for a name pattern given as
// "id:TEXT" (TEXT literally; also the style of a text without prefix),
// "re:TEXT" (a regular expression, grouped so that the caller's anchors apply
// to every alternative) or "sh:TEXT" (the shell translation). The caller
// appends its end anchor and matches from the start of the name. Throws
// PatternError for a regular expression that does not compile on its own.
std::string get_regex_from_pattern(std::string_view text);

// A regular expression whose every character stands for itself.
std::string regex_escape(std::string_view text);
void regex_escape_u32(std::u32string_view text, std::u32string& out);

// The decoded form of a byte string (see above).
std::u32string decode(std::string_view bytes);
// Decodes into a reused buffer.
void decode_into(std::string_view bytes, std::u32string& out);

// A compiled regular expression (compiled once, JIT where available).
// Matching is thread-safe; copies share the compiled code.
class Regex {
public:
    enum Flags : unsigned {
        None = 0,
        // "." matches a newline as well.
        DotAll = 1,
        // A match must begin at the start of the subject (it need not reach
        // the end unless the expression says so); without it, a match may
        // begin anywhere.
        Anchored = 2,
    };

    // `shown` is the text an error names (default: the expression itself).
    // Throws PatternError when the expression does not compile.
    explicit Regex(std::u32string_view pattern, unsigned flags = None, std::string_view shown = {});
    explicit Regex(std::string_view pattern, unsigned flags = None, std::string_view shown = {});

    // Whether the subject matches (see Anchored). Throws PatternError when
    // the engine gives up (match or memory limits), never guesses.
    bool matches(std::u32string_view subject) const;
    bool matches(std::string_view subject) const;

    // The expression, with surrogate escapes.
    const std::string& pattern() const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace shellpattern
}  // namespace vesk
