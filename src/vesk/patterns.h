// Path patterns: the five pattern styles, pattern lines and files, and the
// matcher that decides with an ordered list of patterns whether a path is
// included or excluded.
//
// Paths are matched in their archive form: relative, "/"-separated, without
// a leading "/" (leading "/" of a path asked about are ignored). Paths and
// patterns are byte strings; the wildcard and regular-expression styles
// match them as code points, undecodable bytes standing for U+DC00+byte
// (shellpattern.h).
//
// Styles, selected by a two-character prefix and ":" ("sh:home/*"):
//   fm  wildcards in which "*" and "?" also match "/"; a pattern matches the
//       path and everything below it ("fm:*.tmp": every path with a
//       component ending in ".tmp", and all below it)
//   sh  wildcards in which "*" and "?" stop at "/", "**/" spans directory
//       levels, {a,b} gives alternatives
//   re  a regular expression searched anywhere in the path
//   pp  the path and everything below it
//   pf  exactly one path
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vesk/helpers/shellpattern.h"

namespace vesk {

// The kind of a pattern line.
enum class IECommand { RootPath = 1, PatternStyle = 2, Include = 3, Exclude = 4, ExcludeNoRecurse = 5 };

// True for Include, false for Exclude and ExcludeNoRecurse.
bool is_include_cmd(IECommand cmd);

enum class PatternStyle { Fnmatch, Shell, Regex, PathPrefix, PathFull };

// "fm", "sh", "re", "pp", "pf".
std::string_view style_prefix(PatternStyle style);
// The style of a prefix; an unknown one throws ValueError
// "Unknown pattern style: PREFIX".
PatternStyle get_pattern_class(std::string_view prefix);

// The lexical normalisation of a pattern's path: repeated "/" collapsed, "."
// components removed, a component followed by ".." removed with it, a
// trailing "/" dropped; an empty text becomes ".".
std::string normalize_path(std::string_view path);

// What one match call needs of the path, prepared once and shared by all
// patterns of a matcher (internal).
struct MatchSubject;

// A pattern of one style. Not thread-safe: matching counts matches.
class PatternBase {
public:
    virtual ~PatternBase() = default;
    PatternBase(const PatternBase&) = delete;
    PatternBase& operator=(const PatternBase&) = delete;

    virtual PatternStyle style() const = 0;
    std::string_view prefix() const { return style_prefix(style()); }
    // The text given after the prefix; also the pattern's text form.
    const std::string& pattern_orig() const { return orig_; }
    std::string str() const { return orig_; }
    // The prepared pattern (for pf and pp the normalised path text).
    const std::string& pattern() const { return prepared_; }

    // Whether the path matches; a match adds 1 to match_count.
    bool match(std::string_view path);

    // How many paths this pattern has matched.
    uint64_t match_count = 0;
    // Whether a walker should still descend into a directory that this
    // pattern excludes.
    bool recurse_dir = true;

protected:
    PatternBase(std::string_view text, bool recurse) : recurse_dir(recurse), orig_(text) {}
    std::string orig_;
    std::string prepared_;

private:
    friend class PatternMatcher;
    virtual bool match_subject(MatchSubject& subject) const = 0;
    // P when the pattern matches exactly the paths whose text plus "/"
    // begins with P (P is empty or ends with "/"), else nothing.
    virtual std::optional<std::string_view> plain_prefix() const { return std::nullopt; }
    // L when the pattern matches exactly the paths whose text plus "/"
    // contains L (L ends with "/"; "fm:*.tmp" gives ".tmp/"), else nothing.
    virtual std::optional<std::string_view> slash_infix() const { return std::nullopt; }
};

using PatternPtr = std::shared_ptr<PatternBase>;

// pf: exactly one path. Matched by look-up in a matcher.
class PathFullPattern final : public PatternBase {
public:
    explicit PathFullPattern(std::string_view text, bool recurse_dir = true);
    PatternStyle style() const override { return PatternStyle::PathFull; }

private:
    bool match_subject(MatchSubject& subject) const override;
};

// pp: the path and everything below it ("pp:home/user" matches home/user and
// home/user/x, not home/username; "pp:/" matches every path).
class PathPrefixPattern final : public PatternBase {
public:
    explicit PathPrefixPattern(std::string_view text, bool recurse_dir = true);
    PatternStyle style() const override { return PatternStyle::PathPrefix; }

private:
    bool match_subject(MatchSubject& subject) const override;
    std::optional<std::string_view> plain_prefix() const override;
};

// fm: a text ending in "/" matches only what lies below it.
class FnmatchPattern final : public PatternBase {
public:
    explicit FnmatchPattern(std::string_view text, bool recurse_dir = true);
    PatternStyle style() const override { return PatternStyle::Fnmatch; }

private:
    bool match_subject(MatchSubject& subject) const override;
    std::optional<std::string_view> plain_prefix() const override;
    std::optional<std::string_view> slash_infix() const override;
    // Patterns of ASCII text and "*" alone are matched without the regex
    // engine: the literal pieces between the stars.
    std::optional<std::vector<std::string>> pieces_;
    std::optional<shellpattern::Regex> regex_;
    // Bytes that every matching path contains, tested before the regex.
    std::string required_;
};

// sh: a text ending in "/" matches only what lies below it.
class ShellPattern final : public PatternBase {
public:
    explicit ShellPattern(std::string_view text, bool recurse_dir = true);
    PatternStyle style() const override { return PatternStyle::Shell; }

private:
    bool match_subject(MatchSubject& subject) const override;
    std::optional<std::string_view> plain_prefix() const override;
    // A pattern without wildcards is a plain prefix test.
    std::optional<std::string> literal_prefix_;
    bool below_only_ = false;
    std::optional<shellpattern::Regex> regex_;
    std::string required_;
};

// re: the expression searched anywhere in the path.
class RegexPattern final : public PatternBase {
public:
    explicit RegexPattern(std::string_view text, bool recurse_dir = true);
    PatternStyle style() const override { return PatternStyle::Regex; }

private:
    bool match_subject(MatchSubject& subject) const override;
    shellpattern::Regex regex_;
};

// A pattern of the given style. Throws PatternError for a regular expression
// that does not compile or a malformed shell pattern.
PatternPtr make_pattern(PatternStyle style, std::string_view text, bool recurse_dir = true);

// A pattern text with an optional style prefix: when the text is longer than
// two characters, its third is ":" and its first two are letters or digits,
// those two name the style (unknown: ValueError "Unknown pattern style: xx");
// otherwise the whole text is a pattern of the fallback style.
PatternPtr parse_pattern(std::string_view text, PatternStyle fallback = PatternStyle::Fnmatch,
                         bool recurse_dir = true);

// A parsed pattern line: a pattern (Include, Exclude, ExcludeNoRecurse), a
// root path (RootPath) or a style (PatternStyle).
struct CmdTuple {
    std::variant<PatternPtr, std::string, PatternStyle> val;
    IECommand cmd;

    const PatternPtr& pattern() const { return std::get<PatternPtr>(val); }
    const std::string& root() const { return std::get<std::string>(val); }
    PatternStyle style() const { return std::get<PatternStyle>(val); }
};

// An --exclude value: the pattern, not descended into (ExcludeNoRecurse).
CmdTuple parse_exclude_pattern(std::string_view text, PatternStyle fallback = PatternStyle::Fnmatch);

// One pattern line: "-" Exclude, "!" ExcludeNoRecurse, "+" Include, "R"/"r"
// a root path, "P"/"p" a style, then the value after optional white space.
// A malformed line throws ArgumentTypeError, which the command frame shows
// and turns into the command-error exit code:
//   "A pattern/command must not be empty."
//   "A pattern/command must start with any of: -, !, +, R, r, P, p"
//   "A pattern/command must have a value part."
//   "Invalid pattern style: VALUE"
// An unknown style prefix inside a pattern is parse_pattern's ValueError.
CmdTuple parse_inclexcl_command(std::string_view line, PatternStyle fallback = PatternStyle::Shell);

// One line of a pattern file: a root line appends its path to roots, a style
// line returns the new style, any other line appends to commands. Returns
// the style in force after the line.
PatternStyle parse_patternfile_line(std::string_view line, std::vector<std::string>& roots,
                                    std::vector<CmdTuple>& commands, PatternStyle fallback);

// The lines of a pattern file, cleaned (stripped; empty lines and lines
// starting with "#" dropped) and parsed in order, the style carried from line
// to line. Returns the style in force at the end.
PatternStyle load_pattern_file(const std::vector<std::string>& lines, std::vector<std::string>& roots,
                               std::vector<CmdTuple>& commands, PatternStyle fallback = PatternStyle::Shell);

// The lines of an exclude file, cleaned, each appended as an --exclude value.
void load_exclude_file(const std::vector<std::string>& lines, std::vector<CmdTuple>& patterns);

// Decides with an ordered list of patterns whether paths are included.
// Not thread-safe (match records recurse_dir and counts matches).
class PatternMatcher {
public:
    explicit PatternMatcher(std::optional<bool> fallback = std::nullopt);
    ~PatternMatcher();
    PatternMatcher(PatternMatcher&&) noexcept;
    PatternMatcher& operator=(PatternMatcher&&) noexcept;

    // Appends each pattern with the command.
    void add(const std::vector<PatternPtr>& patterns, IECommand cmd);
    // Appends each (pattern, command) pair in order; root and style entries
    // are not patterns and are skipped.
    void add_inclexcl(const std::vector<CmdTuple>& pairs);
    // The paths of a command as includes (style pp unless they name one);
    // afterwards a path that nothing decides is included only when no paths
    // were given.
    void add_includepaths(const std::vector<std::string>& paths);
    // The include paths that matched nothing, without pf ones (their matches
    // are not counted).
    std::vector<PatternPtr> get_unmatched_include_patterns() const;
    // True when the matcher holds no patterns at all.
    bool empty() const;

    // Whether the path is included. pf patterns are looked up and win over
    // all others; then the first listed pattern that matches decides; when
    // none does, the fallback (absent counts as excluded). Sets recurse_dir.
    bool match(std::string_view path);

    // The result when nothing matches.
    std::optional<bool> fallback;
    // After match: whether a walker should descend into the path if it is an
    // excluded directory.
    bool recurse_dir = true;
    static constexpr bool recurse_dir_default = true;
    // The patterns given by add_includepaths.
    std::vector<PatternPtr> include_patterns;

private:
    struct TransparentHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // A stretch of the list tried as one. A long run of plain prefix
    // patterns (many PATH arguments of extract) becomes one table look-up
    // per directory level of the path, a long run of "*NAME" wildcards (a
    // typical exclude file) one look-up per "/" of the path, instead of one
    // test per pattern; the earliest pattern found decides, as in the list.
    struct Step {
        enum class Kind { Single, Prefixes, Infixes };
        Kind kind = Kind::Single;
        size_t begin = 0, end = 0;
        // Prefixes: prefix -> the first index in the run with it.
        std::unordered_map<std::string, size_t, TransparentHash, std::equal_to<>> prefixes;
        // Infixes: the last key_len bytes of each infix -> (index, infix),
        // indexes ascending.
        size_t key_len = 0;
        std::unordered_map<std::string, std::vector<std::pair<size_t, std::string>>, TransparentHash,
                           std::equal_to<>>
            infixes;
    };
    const std::vector<Step>& steps();

    std::vector<std::pair<PatternPtr, IECommand>> list_;
    std::unordered_map<std::string, IECommand, TransparentHash, std::equal_to<>> path_full_;
    std::unique_ptr<MatchSubject> subject_;
    std::vector<Step> steps_;
    bool steps_ready_ = false;
};

}  // namespace vesk
