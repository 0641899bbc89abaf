#include "vesk/helpers/shellpattern.h"

#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "vesk/helpers/textfmt.h"

namespace vesk::shellpattern {

namespace {

constexpr char32_t SEP = U'/';

std::string encode(std::u32string_view cps) { return encode_surrogateescape(cps); }

bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

void append_hex_escape(char32_t c, std::u32string& out) {
    static constexpr char digits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    uint32_t v = c;
    do {
        buf[n++] = digits[v & 0xF];
        v >>= 4;
    } while (v);
    out += U"\\x{";
    while (n) out.push_back(static_cast<char32_t>(buf[--n]));
    out.push_back(U'}');
}

// One character that must stand for itself. ASCII punctuation but "/" and "_"
// is escaped with a backslash (always literal in PCRE2), control characters and every
// character inside a set as \x{...}; other characters are literal as they are.
void append_literal(char32_t c, std::u32string& out) {
    if (c < 0x80 && !is_ascii_alnum(c) && c != U'/' && c != U'_') {
        if (c < 0x20 || c == 0x7F) {
            append_hex_escape(c, out);
        } else {
            out.push_back(U'\\');
            out.push_back(c);
        }
    } else {
        out.push_back(c);
    }
}

std::string range_text(char32_t lo, char32_t hi) {
    std::u32string t;
    t.push_back(lo);
    t.push_back(U'-');
    t.push_back(hi);
    return encode(t);
}

// A character set starting at pat[i] == '['. Returns the index after its
// closing ']', or npos when it has none (the '[' is then a literal). The set
// runs to the next ']', where a '!' right after '[' and then a ']' right after
// that belong to the set. Every member is literal (a backslash, '^', '[' and
// ':' included); "a-z" is a range. A reversed range is an error in shell
// patterns and matches nothing in wildcard patterns.
size_t translate_set(std::u32string_view pat, size_t i, bool reversed_is_error, std::string_view shown,
                     std::u32string& out) {
    size_t n = pat.size();
    size_t j = i + 1;
    if (j < n && pat[j] == U'!') ++j;
    if (j < n && pat[j] == U']') ++j;
    while (j < n && pat[j] != U']') ++j;
    if (j >= n) return std::u32string_view::npos;

    std::u32string_view body = pat.substr(i + 1, j - i - 1);
    bool negate = !body.empty() && body[0] == U'!';
    size_t k = negate ? 1 : 0;
    std::u32string items;
    while (k < body.size()) {
        char32_t c = body[k];
        if (k + 2 < body.size() && body[k + 1] == U'-') {
            char32_t hi = body[k + 2];
            k += 3;
            if (c > hi) {
                if (reversed_is_error) throw PatternError(std::string(shown), "bad character range " + range_text(c, hi));
                continue;
            }
            append_hex_escape(c, items);
            items.push_back(U'-');
            append_hex_escape(hi, items);
        } else {
            append_hex_escape(c, items);
            ++k;
        }
    }
    if (items.empty()) {
        // Only reversed ranges: nothing, or with '!' any one character.
        out += negate ? U"(?s:.)" : U"(?!)";
    } else {
        out.push_back(U'[');
        if (negate) out.push_back(U'^');
        out += items;
        out.push_back(U']');
    }
    return j + 1;
}

// Brace pairs with an unescaped ',' or '|' between them become a group with
// alternatives; the replacements are made in place, outer pairs first, so an
// outer pair turns the commas of its inner pairs into '|' as well.
void expand_braces(std::u32string& pat) {
    auto escaped = [&](size_t i) { return i > 0 && pat[i - 1] == U'\\'; };
    std::vector<size_t> open;
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < pat.size(); ++i) {
        if (pat[i] == U'{' && !escaped(i)) {
            open.push_back(i);
        } else if (pat[i] == U'}' && !escaped(i) && !open.empty()) {
            pairs.emplace_back(open.back(), i);
            open.pop_back();
        }
    }
    std::sort(pairs.begin(), pairs.end());
    for (auto [o, c] : pairs) {
        bool alternatives = false;
        for (size_t k = o + 1; k < c; ++k) {
            if (escaped(k)) continue;
            if (pat[k] == U',') {
                pat[k] = U'|';
                alternatives = true;
            } else if (pat[k] == U'|') {
                alternatives = true;
            }
        }
        if (alternatives) {
            pat[o] = U'(';
            pat[c] = U')';
        }
    }
}

// ------------------------------------------------------------ PCRE2 plumbing

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf / sizeof buf[0]);
    if (n < 0) return "error " + std::to_string(code);
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(buf[i] < 0x80 ? static_cast<char>(buf[i]) : '?');
    return out;
}

// Per-thread match state: match data with room for the whole match, a JIT
// stack large enough for deep paths, and the context that hands it over.
struct ThreadMatchState {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;

    ThreadMatchState() {
        data = pcre2_match_data_create(1, nullptr);
        context = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~ThreadMatchState() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
    ThreadMatchState(const ThreadMatchState&) = delete;
    ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

ThreadMatchState& match_state() {
    thread_local ThreadMatchState state;
    if (!state.data) throw std::bad_alloc();
    return state;
}

}  // namespace

// ------------------------------------------------------------ decoding

void decode_into(std::string_view bytes, std::u32string& out) {
    bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        out.resize(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    } else {
        out = decode_surrogateescape(bytes);
    }
}

std::u32string decode(std::string_view bytes) {
    std::u32string out;
    decode_into(bytes, out);
    return out;
}

// ------------------------------------------------------------ translation

void regex_escape_u32(std::u32string_view text, std::u32string& out) {
    for (char32_t c : text) append_literal(c, out);
}

std::string regex_escape(std::string_view text) {
    std::u32string out;
    regex_escape_u32(decode(text), out);
    return encode(out);
}

std::u32string translate_u32(std::u32string_view pattern, std::u32string_view match_end, std::string_view shown) {
    std::string shown_text = shown.empty() ? encode(pattern) : std::string(shown);
    std::u32string pat(pattern);
    expand_braces(pat);

    std::u32string res = U"(?:";
    int depth = 0;
    size_t n = pat.size();
    size_t i = 0;
    while (i < n) {
        char32_t c = pat[i++];
        switch (c) {
            case U'*':
                if (i + 1 < n && pat[i] == U'*' && pat[i + 1] == SEP) {
                    res += U"(?:[^/]*/)*";
                    i += 2;
                    // "**/**/" is "**/": the repetition would only add ways
                    // to fail slowly.
                    while (i + 2 < n && pat[i] == U'*' && pat[i + 1] == U'*' && pat[i + 2] == SEP) i += 3;
                } else {
                    res += U"[^/]*";
                }
                break;
            case U'?': res += U"[^/]"; break;
            case U'[': {
                size_t next = translate_set(pat, i - 1, true, shown_text, res);
                if (next == std::u32string_view::npos)
                    append_literal(c, res);
                else
                    i = next;
                break;
            }
            case U'(':
                ++depth;
                res.push_back(c);
                break;
            case U')':
                if (depth == 0) throw PatternError(shown_text, "unbalanced parenthesis");
                --depth;
                res.push_back(c);
                break;
            case U'|': res.push_back(c); break;
            default: append_literal(c, res);
        }
    }
    if (depth != 0) throw PatternError(shown_text, "missing ), unterminated subpattern");
    res.push_back(U')');
    res += match_end;
    return res;
}

bool has_top_level_alternation(std::u32string_view pattern) {
    std::u32string pat(pattern);
    expand_braces(pat);
    int depth = 0;
    for (size_t i = 0; i < pat.size(); ++i) {
        switch (pat[i]) {
            case U'[': {
                std::u32string ignored;
                size_t next = translate_set(pat, i, false, {}, ignored);
                if (next != std::u32string_view::npos) i = next - 1;
                break;
            }
            case U'(': ++depth; break;
            case U')': depth = std::max(depth - 1, 0); break;
            case U'|':
                if (depth == 0) return true;
                break;
            default: break;
        }
    }
    return false;
}

std::string required_literal(std::u32string_view pattern, bool shell) {
    std::u32string pat(pattern);
    if (shell) {
        if (has_top_level_alternation(pat)) return {};
        expand_braces(pat);
    }
    std::u32string best, run;
    auto end_run = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    int depth = 0;
    for (size_t i = 0; i < pat.size(); ++i) {
        char32_t c = pat[i];
        if (c == U'[') {
            std::u32string ignored;
            size_t next = translate_set(pat, i, false, {}, ignored);
            if (next != std::u32string_view::npos) {
                i = next - 1;
                end_run();
                continue;
            }
        } else if (c == U'*' || c == U'?') {
            // "**/" is one operator: its "/" is not a literal.
            if (shell && c == U'*' && i + 2 < pat.size() && pat[i + 1] == U'*' && pat[i + 2] == SEP) i += 2;
            end_run();
            continue;
        } else if (shell && (c == U'(' || c == U')' || c == U'|')) {
            depth += c == U'(' ? 1 : c == U')' ? -1 : 0;
            end_run();
            continue;
        }
        if (depth == 0)
            run.push_back(c);
        else
            end_run();
    }
    end_run();
    return encode(best);
}

std::string translate(std::string_view pattern, std::string_view match_end) {
    return encode(translate_u32(decode(pattern), decode(match_end), pattern));
}

std::u32string translate_fnmatch_u32(std::u32string_view pat) {
    std::u32string res = U"(?:";
    size_t n = pat.size();
    size_t i = 0;
    while (i < n) {
        char32_t c = pat[i++];
        if (c == U'*') {
            while (i < n && pat[i] == U'*') ++i;
            res += U".*";
        } else if (c == U'?') {
            res.push_back(U'.');
        } else if (c == U'[') {
            size_t next = translate_set(pat, i - 1, false, {}, res);
            if (next == std::u32string_view::npos)
                append_literal(c, res);
            else
                i = next;
        } else {
            append_literal(c, res);
        }
    }
    res += U")\\z";
    return res;
}

std::string get_regex_from_pattern(std::string_view text) {
    std::string_view style = "id";
    std::string_view body = text;
    if (text.size() > 2 && text[2] == ':') {
        std::string_view p = text.substr(0, 2);
        if (p == "id" || p == "re" || p == "sh") {
            style = p;
            body = text.substr(3);
        }
    }
    if (style == "re") {
        // The expression must stand on its own: only then can grouping it
        // keep an alternation or a stray ')' from escaping the anchors that
        // the caller adds. "\E" ends a "\Q" quote left open at the end.
        std::u32string cps = decode(body);
        Regex alone(cps, Regex::None, text);
        std::u32string grouped = U"(?:";
        grouped += cps;
        grouped += U"\\E)";
        Regex as_group(grouped, Regex::None, text);
        (void)alone;
        (void)as_group;
        return encode(grouped);
    }
    if (style == "sh") return encode(translate_u32(decode(body), U"", text));
    return regex_escape(body);
}

// ------------------------------------------------------------ Regex

struct Regex::Impl {
    pcre2_code* code = nullptr;
    bool jit = false;
    std::string text;
    std::string shown;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::u32string_view pattern, unsigned flags, std::string_view shown) {
    auto impl = std::make_shared<Impl>();
    impl->text = encode(pattern);
    impl->shown = shown.empty() ? impl->text : std::string(shown);
    // Never UTF: subjects hold lone surrogates for undecodable bytes, and a
    // pattern must not be able to switch the mode with "(*UTF)".
    uint32_t options = PCRE2_UCP | PCRE2_NEVER_UTF;
    if (flags & DotAll) options |= PCRE2_DOTALL;
    if (flags & Anchored) options |= PCRE2_ANCHORED;
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset,
                               nullptr);
    if (!impl->code)
        throw PatternError(impl->shown, pcre2_message(err) + " at position " + std::to_string(offset));
    // "(*NO_JIT)" in a pattern makes the JIT step succeed without code.
    size_t jit_size = 0;
    impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0 &&
                pcre2_pattern_info(impl->code, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
    impl_ = std::move(impl);
}

Regex::Regex(std::string_view pattern, unsigned flags, std::string_view shown)
    : Regex(decode(pattern), flags, shown.empty() ? pattern : shown) {}

bool Regex::matches(std::u32string_view subject) const {
    ThreadMatchState& st = match_state();
    auto s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = impl_->jit ? pcre2_jit_match(impl_->code, s, subject.size(), 0, 0, st.data, st.context)
                        : pcre2_match(impl_->code, s, subject.size(), 0, 0, st.data, st.context);
    // 0: the match data had no room for the groups, which is still a match.
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // Backtracking gave up (several "**/" against a deep path can take
        // exponential time). The automaton matcher needs time linear in the
        // subject for every expression without back-references, which is all
        // that shell and wildcard patterns translate to.
        thread_local std::vector<int> workspace(4096);
        while (true) {
            rc = pcre2_dfa_match(impl_->code, s, subject.size(), 0, PCRE2_DFA_SHORTEST, st.data, st.context,
                                 workspace.data(), workspace.size());
            if (rc != PCRE2_ERROR_DFA_WSSIZE || workspace.size() >= (1u << 22)) break;
            workspace.resize(workspace.size() * 4);
        }
        if (rc >= 0) return true;
        if (rc == PCRE2_ERROR_NOMATCH) return false;
    }
    throw PatternError(impl_->shown, "matching failed: " + pcre2_message(rc));
}

bool Regex::matches(std::string_view subject) const {
    thread_local std::u32string buf;
    decode_into(subject, buf);
    return matches(std::u32string_view(buf));
}

const std::string& Regex::pattern() const { return impl_->text; }

}  // namespace vesk::shellpattern
