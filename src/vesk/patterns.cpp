/*
 * Decides whether a path is included or excluded by parsing pattern texts and command lines into
 * pattern objects and running paths against them. Parsing picks a style from a two-letter prefix
 * or a fallback, and each constructor prepares its text once so that matching does little work.
 * PatternMatcher looks a path up among the full-path patterns first, then tries the others in the
 * order they were added, and the first match decides. One MatchSubject carries the derived forms
 * of the current path through all these tests. PatternMatcher::match also changes the matcher
 * itself: it sets recurse_dir, raises match counts and builds its steps on demand.
 */
#include "vesk/patterns.h"

#include <algorithm>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/textparse.h"

namespace vesk {

using shellpattern::Regex;

// The path of one match call: the path plus "/" (the form the wildcard and
// prefix styles match) and its decoded form, each built at most once and in
// buffers that a matcher reuses from path to path.
struct MatchSubject {
    // Borrowed from the caller, so the text must stay alive until the match call ends.
    std::string_view path;

    // Only the flags are cleared; the buffers keep their capacity for the next path. Views and
    // references handed out for the previous path must not be used after this.
    void reset(std::string_view p) {
        path = p;
        slashed_ready_ = decoded_ready_ = slashes_ready_ = false;
    }
    std::string_view with_slash() {
        if (!slashed_ready_) {
            slashed_.assign(path);
            slashed_.push_back('/');
            slashed_ready_ = true;
        }
        return slashed_;
    }
    // Decoding is local at every "/" (an ASCII byte never belongs to a
    // multi-byte sequence), so the decoded path is the decoded path plus "/"
    // without its last code point.
    std::u32string_view decoded_with_slash() {
        if (!decoded_ready_) {
            shellpattern::decode_into(with_slash(), decoded_);
            decoded_ready_ = true;
        }
        return decoded_;
    }
    // The positions of "/" in the path plus "/", ascending.
    const std::vector<size_t>& slashes() {
        // For the path "a/b" the text is "a/b/" and the positions are 1 and 3. The list is never
        // empty, because the appended "/" is always found.
        if (!slashes_ready_) {
            std::string_view t = with_slash();
            slashes_.clear();
            for (size_t p = t.find('/'); p != std::string_view::npos; p = t.find('/', p + 1)) slashes_.push_back(p);
            slashes_ready_ = true;
        }
        return slashes_;
    }
    std::u32string_view decoded_path() {
        std::u32string_view d = decoded_with_slash();
        // The appended "/" guarantees at least one code point, so the subtraction cannot wrap even
        // for an empty path.
        return d.substr(0, d.size() - 1);
    }

private:
    std::string slashed_;
    std::u32string decoded_;
    std::vector<size_t> slashes_;
    bool slashed_ready_ = false;
    bool slashes_ready_ = false;
    bool decoded_ready_ = false;
};

namespace {

// Both patterns and paths pass through this, which makes "/home/x" and "home/x" the same path to
// every style that prepares its text.
std::string_view lstrip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The ASCII characters that Python's str.isspace accepts: besides the space and tab to carriage
// return, also the four separators 0x1C to 0x1F.
bool is_py_space(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1C && u <= 0x1F);
}

std::string_view lstrip_space(std::string_view s) {
    while (!s.empty() && is_py_space(s.front())) s.remove_prefix(1);
    return s;
}

bool is_alnum_cp(char32_t c) {
    if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    // Built once, on the first code point beyond ASCII; ASCII input returns before this.
    static const Regex letter_or_digit(std::u32string_view(U"[\\p{L}\\p{N}]"), Regex::Anchored);
    return letter_or_digit.matches(std::u32string_view(&c, 1));
}

// The style prefix of a pattern text, when it has one: more than two
// characters, the third ":", the first two letters or digits.
std::optional<std::string_view> style_prefix_of(std::string_view text) {
    // Three characters are enough: "sh:" has the prefix "sh" and an empty pattern text.
    if (text.size() <= 2) return std::nullopt;
    if (is_ascii(text.substr(0, 3))) {
        if (text[2] != ':') return std::nullopt;
        if (!is_alnum_cp(static_cast<unsigned char>(text[0])) || !is_alnum_cp(static_cast<unsigned char>(text[1])))
            return std::nullopt;
        return text.substr(0, 2);
    }
    // Letters beyond ASCII: the first three code points (each takes at most
    // four bytes, so twelve bytes hold them whole when the third is ":").
    std::u32string head = shellpattern::decode(text.substr(0, 12));
    // Neither of the first two code points can be ":", so the first ":" in the bytes is the third
    // code point. In "éa:x" it sits at byte 3, and the prefix is the three bytes before it.
    if (head.size() < 3 || head[2] != U':' || !is_alnum_cp(head[0]) || !is_alnum_cp(head[1])) return std::nullopt;
    size_t colon = text.find(':');
    return text.substr(0, colon);
}

// Used for the error message alone; the switch in parse_inclexcl_command is what accepts the
// characters, so the two must be changed together.
std::string_view command_chars() { return "-!+RrPp"; }

}  // namespace

// ---------------------------------------------------------------- styles

bool is_include_cmd(IECommand cmd) { return cmd == IECommand::Include; }

std::string_view style_prefix(PatternStyle style) {
    switch (style) {
        case PatternStyle::Fnmatch: return "fm";
        case PatternStyle::Shell: return "sh";
        case PatternStyle::Regex: return "re";
        case PatternStyle::PathPrefix: return "pp";
        case PatternStyle::PathFull: return "pf";
    }
    return "";
}

// Inverts style_prefix, so the two-letter names exist in one place. A new style has to be added to
// this list, to style_prefix and to make_pattern. The comparison is exact: "SH" is unknown.
PatternStyle get_pattern_class(std::string_view prefix) {
    for (PatternStyle s : {PatternStyle::Fnmatch, PatternStyle::Shell, PatternStyle::Regex, PatternStyle::PathPrefix,
                           PatternStyle::PathFull})
        if (style_prefix(s) == prefix) return s;
    throw ValueError("Unknown pattern style: " + std::string(prefix));
}

std::string normalize_path(std::string_view path) { return normpath(path); }

// ---------------------------------------------------------------- patterns

bool PatternBase::match(std::string_view path) {
    // A subject for this one call. PatternMatcher does not come through here; it calls
    // match_subject with its own reused subject and counts the match itself.
    MatchSubject subject;
    subject.reset(lstrip_slashes(path));
    bool matched = match_subject(subject);
    if (matched) ++match_count;
    return matched;
}

// The leading "/" are stripped only after the suffix is appended, so that the
// root ("/") keeps its meaning of "every path" in the prefix and wildcard
// styles instead of becoming the relative path ".".

PathFullPattern::PathFullPattern(std::string_view text, bool recurse) : PatternBase(text, recurse) {
    prepared_ = std::string(lstrip_slashes(normalize_path(text)));
}

// Compares without the added "/", so only the path itself matches and nothing below it.
bool PathFullPattern::match_subject(MatchSubject& s) const { return s.path == prepared_; }

PathPrefixPattern::PathPrefixPattern(std::string_view text, bool recurse) : PatternBase(text, recurse) {
    // The closing "/" keeps the match on whole path components: "home/user" becomes "home/user/",
    // which matches "home/user" and "home/user/x" but not "home/user2". For the root nothing is
    // left after stripping, and the empty prefix matches every path.
    prepared_ = std::string(lstrip_slashes(normalize_path(text) + "/"));
}

bool PathPrefixPattern::match_subject(MatchSubject& s) const { return s.with_slash().starts_with(prepared_); }

std::optional<std::string_view> PathPrefixPattern::plain_prefix() const { return prepared_; }

FnmatchPattern::FnmatchPattern(std::string_view text, bool recurse) : PatternBase(text, recurse) {
    std::string p = normalize_path(text) + (text.ends_with('/') ? "/*/" : "/*");
    prepared_ = std::string(lstrip_slashes(p));
    // With ASCII text, every literal byte is one code point and a run of
    // bytes between them is a run of whole code points, so "*" can be matched
    // on the bytes.
    if (is_ascii(prepared_) && prepared_.find_first_of("?[") == std::string::npos) {
        std::vector<std::string> pieces;
        size_t start = 0;
        while (true) {
            size_t star = prepared_.find('*', start);
            pieces.emplace_back(prepared_.substr(start, star == std::string::npos ? std::string::npos : star - start));
            if (star == std::string::npos) break;
            start = star + 1;
        }
        pieces_ = std::move(pieces);
    } else {
        std::u32string cps = shellpattern::decode(prepared_);
        // "?" and "[" stand for single characters, which may take several bytes, so these patterns
        // run on code points instead of bytes.
        regex_.emplace(shellpattern::translate_fnmatch_u32(cps), Regex::DotAll | Regex::Anchored, orig_);
        required_ = shellpattern::required_literal(cps, false);
    }
}

bool FnmatchPattern::match_subject(MatchSubject& s) const {
    if (!pieces_) {
        // A path that decodes to a text holding the literal holds its bytes.
        if (!required_.empty() && s.with_slash().find(required_) == std::string_view::npos) return false;
        return regex_->matches(s.decoded_with_slash());
    }
    std::string_view t = s.with_slash();
    const auto& pieces = *pieces_;
    // Without a star there is nothing to stretch, and the whole text must be equal.
    if (pieces.size() == 1) return t == pieces[0];
    const std::string& first = pieces.front();
    const std::string& last = pieces.back();
    if (t.size() < first.size() + last.size() || !t.starts_with(first) || !t.ends_with(last)) return false;
    // The pieces between the stars, each at its leftmost place after the
    // one before; the last piece is bound to the end. A piece that ends in
    // "/" (".tmp/" of "*.tmp") can only end at one of the path's few "/".
    size_t pos = first.size();
    // From here on pos never exceeds end, so the subtraction end - pos below cannot wrap. Taking
    // the leftmost place for each piece leaves the most room for those that follow, so no
    // backtracking is needed.
    const size_t end = t.size() - last.size();
    for (size_t k = 1; k + 1 < pieces.size(); ++k) {
        const std::string& piece = pieces[k];
        // Two stars in a row give an empty piece, which fits anywhere.
        if (piece.empty()) continue;
        if (piece.size() > end - pos) return false;
        if (piece.back() == '/') {
            const auto& slashes = s.slashes();
            // The earliest "/" at which the piece can end without starting before pos. For ".tmp/"
            // and the path "a/b.tmp" (text "a/b.tmp/") that is the first one at or after 4, which
            // is position 7; the piece then starts at 3.
            auto it = std::lower_bound(slashes.begin(), slashes.end(), pos + piece.size() - 1);
            const size_t n = piece.size();
            for (; it != slashes.end() && *it < end; ++it) {
                // The byte before the "/" rules out most places cheaply.
                if (n >= 2 && t[*it - 1] != piece[n - 2]) continue;
                if (t.compare(*it + 1 - n, n, piece) == 0) break;
            }
            if (it == slashes.end() || *it >= end) return false;
            pos = *it + 1;
        } else {
            size_t at = t.substr(0, end).find(piece, pos);
            if (at == std::string_view::npos) return false;
            pos = at + piece.size();
        }
    }
    return true;
}

std::optional<std::string_view> FnmatchPattern::plain_prefix() const {
    // "P*" with P ending in "/" (every fm pattern without wildcards).
    if (pieces_ && pieces_->size() == 2 && pieces_->back().empty() && pieces_->front().ends_with('/'))
        return pieces_->front();
    return std::nullopt;
}

std::optional<std::string_view> FnmatchPattern::slash_infix() const {
    // "*L*" with L ending in "/" ("*.tmp" prepared as "*.tmp/*").
    if (pieces_ && pieces_->size() == 3 && pieces_->front().empty() && pieces_->back().empty() &&
        (*pieces_)[1].ends_with('/'))
        return (*pieces_)[1];
    return std::nullopt;
}

ShellPattern::ShellPattern(std::string_view text, bool recurse) : PatternBase(text, recurse) {
    below_only_ = text.ends_with('/');
    constexpr std::string_view suffix_all = "/**/*", suffix_below = "/**/*/";
    std::string_view suffix = below_only_ ? suffix_below : suffix_all;
    std::string p = normalize_path(text) + std::string(suffix);
    prepared_ = std::string(lstrip_slashes(p));
    // "HEAD/**/*" matches exactly the paths that begin with "HEAD/" (and
    // "HEAD/**/*/" those that go on below it) when HEAD has no wildcards.
    if (prepared_.size() > suffix.size() && prepared_.ends_with(suffix)) {
        std::string_view head = std::string_view(prepared_).substr(0, prepared_.size() - suffix.size());
        if (head.find_first_of("*?[]{}()|") == std::string_view::npos) {
            literal_prefix_ = std::string(head) + "/";
            // Leaves regex_ and required_ unset, which is why match_subject must test
            // literal_prefix_ first.
            return;
        }
    }
    // A choice of alternatives at the top ("a|b") is a choice of whole
    // patterns: each alternative and everything below it, as with "{a,b}".
    std::u32string text_cps = shellpattern::decode(prepared_);
    if (prepared_.size() > suffix.size() && prepared_.ends_with(suffix)) {
        // The suffix is ASCII: as many code points as bytes.
        std::u32string_view head(text_cps.data(), text_cps.size() - suffix.size());
        if (shellpattern::has_top_level_alternation(head)) {
            std::u32string grouped = U"(";
            grouped += head;
            grouped += U")";
            grouped += shellpattern::decode(suffix);
            text_cps = std::move(grouped);
        }
    }
    regex_.emplace(shellpattern::translate_u32(text_cps, U"\\z", orig_), Regex::Anchored, orig_);
    // Taken from the same, possibly grouped, text as the expression, so that the quick byte search
    // in match_subject rejects nothing the expression would accept.
    required_ = shellpattern::required_literal(text_cps, true);
}

bool ShellPattern::match_subject(MatchSubject& s) const {
    if (literal_prefix_) {
        std::string_view t = s.with_slash();
        if (!t.starts_with(*literal_prefix_)) return false;
        // With a trailing "/" in the pattern the directory itself is left out: for "home/" the
        // path "home" gives exactly "home/" and fails, while "home/x" is longer and matches.
        return !below_only_ || t.size() > literal_prefix_->size();
    }
    if (!required_.empty() && s.with_slash().find(required_) == std::string_view::npos) return false;
    return regex_->matches(s.decoded_with_slash());
}

std::optional<std::string_view> ShellPattern::plain_prefix() const {
    if (literal_prefix_ && !below_only_) return *literal_prefix_;
    return std::nullopt;
}

RegexPattern::RegexPattern(std::string_view text, bool recurse)
    : PatternBase(text, recurse), regex_(shellpattern::decode(text), Regex::None, text) {
    prepared_ = std::string(text);
}

// Uses the path without the added "/", so that "$" in an expression such as "\.txt$" meets the
// real end of the path. Leading slashes are already gone, so "^home/" can match where "^/home/"
// cannot.
bool RegexPattern::match_subject(MatchSubject& s) const { return regex_.matches(s.decoded_path()); }

PatternPtr make_pattern(PatternStyle style, std::string_view text, bool recurse_dir) {
    switch (style) {
        case PatternStyle::Fnmatch: return std::make_shared<FnmatchPattern>(text, recurse_dir);
        case PatternStyle::Shell: return std::make_shared<ShellPattern>(text, recurse_dir);
        case PatternStyle::Regex: return std::make_shared<RegexPattern>(text, recurse_dir);
        case PatternStyle::PathPrefix: return std::make_shared<PathPrefixPattern>(text, recurse_dir);
        case PatternStyle::PathFull: return std::make_shared<PathFullPattern>(text, recurse_dir);
    }
    throw ProgrammingError("unknown pattern style");
}

// A prefix in the text wins over the fallback. Anything shaped like a prefix is taken as one, so
// "ab:c" is not a path here but raises ValueError for the unknown style "ab"; "pp:ab:c" names that
// path.
PatternPtr parse_pattern(std::string_view text, PatternStyle fallback, bool recurse_dir) {
    if (auto prefix = style_prefix_of(text))
        return make_pattern(get_pattern_class(*prefix), text.substr(prefix->size() + 1), recurse_dir);
    return make_pattern(fallback, text, recurse_dir);
}

// ---------------------------------------------------------------- pattern lines

CmdTuple parse_exclude_pattern(std::string_view text, PatternStyle fallback) {
    // Recursion is off, so a directory that matches is not to be descended into.
    return CmdTuple{parse_pattern(text, fallback, false), IECommand::ExcludeNoRecurse};
}

CmdTuple parse_inclexcl_command(std::string_view line, PatternStyle fallback) {
    if (line.empty()) throw ArgumentTypeError("A pattern/command must not be empty.");
    IECommand cmd;
    switch (line[0]) {
        case '-': cmd = IECommand::Exclude; break;
        case '!': cmd = IECommand::ExcludeNoRecurse; break;
        case '+': cmd = IECommand::Include; break;
        case 'R':
        case 'r': cmd = IECommand::RootPath; break;
        case 'P':
        case 'p': cmd = IECommand::PatternStyle; break;
        default: {
            std::string chars;
            for (char c : command_chars()) {
                if (!chars.empty()) chars += ", ";
                chars.push_back(c);
            }
            throw ArgumentTypeError("A pattern/command must start with any of: " + chars);
        }
    }
    // Space after the command character is optional: "-*.tmp" and "- *.tmp" give the same value.
    // Space at the end is kept as part of the value.
    std::string_view value = lstrip_space(line.substr(1));
    if (value.empty()) throw ArgumentTypeError("A pattern/command must have a value part.");
    switch (cmd) {
        case IECommand::RootPath: return CmdTuple{std::string(value), cmd};
        case IECommand::PatternStyle:
            try {
                return CmdTuple{get_pattern_class(value), cmd};
            } catch (const ValueError&) {
                throw ArgumentTypeError("Invalid pattern style: " + std::string(value));
            }
        // Only "!" turns recursion off; with "-" a directory is excluded but may still be entered,
        // so that something below it can be included.
        default: return CmdTuple{parse_pattern(value, fallback, cmd != IECommand::ExcludeNoRecurse), cmd};
    }
}

// Returns the fallback style for the next line: a "P" line changes it, the other commands hand it
// back unchanged. The caller has to pass the result on.
PatternStyle parse_patternfile_line(std::string_view line, std::vector<std::string>& roots,
                                    std::vector<CmdTuple>& commands, PatternStyle fallback) {
    CmdTuple t = parse_inclexcl_command(line, fallback);
    if (t.cmd == IECommand::RootPath) {
        roots.push_back(t.root());
    } else if (t.cmd == IECommand::PatternStyle) {
        fallback = t.style();
    } else {
        commands.push_back(std::move(t));
    }
    return fallback;
}

PatternStyle load_pattern_file(const std::vector<std::string>& lines, std::vector<std::string>& roots,
                               std::vector<CmdTuple>& commands, PatternStyle fallback) {
    // A style line affects only the lines after it: "P sh" followed by "- a*" makes a shell
    // pattern. The last style is returned, so a caller can carry it further. If a line throws,
    // what earlier lines added stays in roots and commands.
    for (const auto& line : clean_lines(lines)) fallback = parse_patternfile_line(line, roots, commands, fallback);
    return fallback;
}

void load_exclude_file(const std::vector<std::string>& lines, std::vector<CmdTuple>& patterns) {
    // These lines hold bare patterns without a command character, so a leading "-" or "+" is part
    // of the pattern.
    for (const auto& line : clean_lines(lines)) patterns.push_back(parse_exclude_pattern(line));
}

// ---------------------------------------------------------------- matcher

PatternMatcher::PatternMatcher(std::optional<bool> fb) : fallback(fb), subject_(std::make_unique<MatchSubject>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete
// MatchSubject, which exists only in this source file.
PatternMatcher::~PatternMatcher() = default;
PatternMatcher::PatternMatcher(PatternMatcher&&) noexcept = default;
PatternMatcher& PatternMatcher::operator=(PatternMatcher&&) noexcept = default;

// Two rules of precedence meet here. For the same full path the command added last replaces the
// earlier one, whereas in list_ the pattern added first wins.
void PatternMatcher::add(const std::vector<PatternPtr>& patterns, IECommand cmd) {
    // The steps hold indexes into list_ and must be rebuilt once it grows.
    steps_ready_ = false;
    for (const auto& p : patterns) {
        if (p->style() == PatternStyle::PathFull)
            path_full_.insert_or_assign(p->pattern(), cmd);
        else
            list_.emplace_back(p, cmd);
    }
}

void PatternMatcher::add_inclexcl(const std::vector<CmdTuple>& pairs) {
    for (const auto& t : pairs) {
        // Root and style commands carry no pattern, so they are passed over before pattern() is
        // called.
        if (t.cmd != IECommand::Include && t.cmd != IECommand::Exclude && t.cmd != IECommand::ExcludeNoRecurse) continue;
        add({t.pattern()}, t.cmd);
    }
}

void PatternMatcher::add_includepaths(const std::vector<std::string>& paths) {
    std::vector<PatternPtr> patterns;
    patterns.reserve(paths.size());
    for (const auto& path : paths) patterns.push_back(parse_pattern(path, PatternStyle::PathPrefix));
    add(patterns, IECommand::Include);
    // With include paths given, a path that nothing matches is excluded; without them it is
    // included. This overrides the constructor's value. Exclusions must be added before this call
    // to win over the include paths.
    fallback = paths.empty();
    // These are the same objects as in list_, so the counts that match() raises are visible to
    // get_unmatched_include_patterns.
    include_patterns = std::move(patterns);
}

std::vector<PatternPtr> PatternMatcher::get_unmatched_include_patterns() const {
    std::vector<PatternPtr> out;
    // Full-path patterns are left out because add() keeps only their text and command, so match()
    // never raises their count.
    for (const auto& p : include_patterns)
        if (p->match_count == 0 && p->style() != PatternStyle::PathFull) out.push_back(p);
    return out;
}

bool PatternMatcher::empty() const { return list_.empty() && path_full_.empty(); }

// Splits list_ into consecutive steps, turning long runs of similar patterns into look-up tables.
// Only neighbours are grouped, which preserves the rule that the earliest pattern wins. Nine
// prefix patterns, a regex and three infix patterns give five steps: one table and four single
// tests.
const std::vector<PatternMatcher::Step>& PatternMatcher::steps() {
    if (steps_ready_) return steps_;
    // Below this many, testing each pattern is cheaper than the look-ups.
    constexpr size_t min_group = 8;
    constexpr size_t max_key = 8;
    auto run_end = [&](size_t i, auto has) {
        while (i < list_.size() && has(*list_[i].first)) ++i;
        return i;
    };
    steps_.clear();
    size_t i = 0;
    while (i < list_.size()) {
        size_t jp = run_end(i, [](const PatternBase& p) { return p.plain_prefix().has_value(); });
        size_t ji = run_end(i, [](const PatternBase& p) { return p.slash_infix().has_value(); });
        Step step;
        step.begin = i;
        if (jp - i >= min_group) {
            step.kind = Step::Kind::Prefixes;
            step.end = jp;
            // try_emplace keeps the first index of a repeated prefix; a later duplicate could
            // never decide.
            for (size_t k = i; k < jp; ++k) step.prefixes.try_emplace(std::string(*list_[k].first->plain_prefix()), k);
        } else if (ji - i >= min_group) {
            step.kind = Step::Kind::Infixes;
            step.end = ji;
            step.key_len = max_key;
            // The key can be no longer than the shortest infix of the run. It is at least 1, since
            // each infix contains its closing "/".
            for (size_t k = i; k < ji; ++k) step.key_len = std::min(step.key_len, list_[k].first->slash_infix()->size());
            for (size_t k = i; k < ji; ++k) {
                std::string infix(*list_[k].first->slash_infix());
                // Keyed by the last key_len bytes: ".tmp/" and ".o/" give length 3 and the keys
                // "mp/" and ".o/". Entries under one key stand in ascending index order, which
                // match() relies on.
                step.infixes[infix.substr(infix.size() - step.key_len)].emplace_back(k, infix);
            }
        } else {
            step.end = i + 1;
        }
        i = step.end;
        steps_.push_back(std::move(step));
    }
    // Set last, so that an exception during the build leads to a fresh one on the next call.
    steps_ready_ = true;
    return steps_;
}

bool PatternMatcher::match(std::string_view path) {
    path = lstrip_slashes(path);
    if (!path_full_.empty()) {
        auto it = path_full_.find(path);
        if (it != path_full_.end()) {
            // The pattern object is not kept for full paths, so the recursion setting is derived
            // from the command.
            recurse_dir = it->second != IECommand::ExcludeNoRecurse;
            return is_include_cmd(it->second);
        }
    }
    // A matcher that was moved from has lost its subject.
    if (!subject_) subject_ = std::make_unique<MatchSubject>();
    subject_->reset(path);
    auto decide = [&](size_t index) {
        auto& [pattern, cmd] = list_[index];
        // Only the pattern that decides is counted; others that would also match are not, even
        // within one table.
        ++pattern->match_count;
        recurse_dir = pattern->recurse_dir;
        return is_include_cmd(cmd);
    };
    for (const Step& step : steps()) {
        if (step.kind == Step::Kind::Single) {
            if (list_[step.begin].first->match_subject(*subject_)) return decide(step.begin);
            continue;
        }
        std::string_view t = subject_->with_slash();
        // npos is greater than every index, so it serves as "none yet" in the comparisons below.
        size_t best = std::string::npos;
        if (step.kind == Step::Kind::Prefixes) {
            // Every prefix of the path that ends at a "/", and the empty one.
            if (auto it = step.prefixes.find(std::string_view()); it != step.prefixes.end()) best = it->second;
            // For "a/b" this looks up "a/" and "a/b/". All must be tried, because the lowest index
            // wins and not the longest prefix.
            for (size_t q : subject_->slashes()) {
                auto it = step.prefixes.find(t.substr(0, q + 1));
                if (it != step.prefixes.end() && it->second < best) best = it->second;
            }
        } else {
            // Every infix ends at one of the path's "/".
            for (size_t q : subject_->slashes()) {
                // Too few bytes before this "/" to hold a key; without the test the start position
                // would wrap.
                if (q + 1 < step.key_len) continue;
                auto it = step.infixes.find(t.substr(q + 1 - step.key_len, step.key_len));
                if (it == step.infixes.end()) continue;
                for (const auto& [index, infix] : it->second) {
                    // Indexes only rise from here, so no later entry can improve on best.
                    if (index >= best) break;
                    // The key covers just the tail, so the whole infix is compared. For "a/b.tmp"
                    // the "/" at 7 gives the key "mp/", and the five bytes from 3 on equal
                    // ".tmp/".
                    if (q + 1 >= infix.size() && t.compare(q + 1 - infix.size(), infix.size(), infix) == 0) {
                        best = index;
                        break;
                    }
                }
            }
        }
        if (best != std::string::npos) return decide(best);
    }
    // Nothing matched: recurse_dir is reset so that it does not keep the previous path's value,
    // and an unset fallback counts as excluded.
    recurse_dir = recurse_dir_default;
    return fallback.value_or(false);
}

}  // namespace vesk
