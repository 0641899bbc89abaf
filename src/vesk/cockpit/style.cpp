/*
 * Turns text into colours, styles and styled spans, and prepares raw text for a terminal. Widget
 * styles are resolved by merging matching rules, whose "$" names go through the theme and then the
 * defaults before being parsed as colours. Markup takes another path to the same colour parser:
 * each tag becomes a style pushed on a stack, and text gets the style on top. Escaping is the
 * counterpart of that parser and must be applied to text that is to appear literally. Width,
 * repair and control handling share one UTF-8 decoder, so they agree on where a character ends.
 */
#include "vesk/cockpit/style.h"

#include <algorithm>
#include <cmath>

namespace vesk::cockpit {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Callers test for -1 before they do arithmetic with the digit.
    return -1;
}

// One code point at pos (advanced past it); U+FFFD and one byte for
// anything that is not a valid, shortest-form sequence.
char32_t style_next_code_point(std::string_view s, size_t& pos) {
    // The caller must make sure that pos is inside s. Every path moves pos on by at least one
    // byte, which is what ends the callers' loops.
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 0;
    if (len == 0 || pos + len > s.size() || (b0 >= 0xE0 && b0 < 0xF0 && len != 3)) {
        ++pos;
        return 0xFFFD;
    }
    // The lead byte gives its low bits and each following byte six more: E2 82 AC gives 2, then
    // 0x82, then 0x20AC.
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is read again as
            // a start of its own: E2 followed by "A" keeps the "A".
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // A longer form of a short code point would let one character have several spellings: E0 80 AF
    // would decode to "/". Surrogates are not characters in UTF-8 either.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

// Does not check cp; its one caller passes U+FFFD, which comes out as EF BF BD.
void style_append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int code_point_width(char32_t cp) {
    // The order of the tests matters little here, but the result does: 0 for controls and for
    // marks that share the cell before them, 2 for wide East Asian characters and emoji, 1 for the
    // rest.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    if ((cp >= 0x300 && cp <= 0x36F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
    bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0xA4CF) ||
                (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
                (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
    return wide ? 2 : 1;
}

// A tag's words as a style ("bold", "dim", "not bold", "#rrggbb",
// "on #rrggbb", colour names); nothing when a word is not one of them.
std::optional<Style> style_of_tag(std::string_view tag) {
    Style st;
    // "on" and "not" act on the next style word only and are cleared after it, so "bold on
    // #000080" sets bold and the background.
    bool any = false, on = false, negate = false;
    size_t i = 0;
    while (i < tag.size()) {
        while (i < tag.size() && tag[i] == ' ') ++i;
        size_t j = i;
        while (j < tag.size() && tag[j] != ' ') ++j;
        if (j == i) break;
        std::string_view w = tag.substr(i, j - i);
        i = j;
        if (w == "on") {
            on = true;
            continue;
        }
        if (w == "not") {
            negate = true;
            continue;
        }
        if (w == "bold" || w == "b") {
            st.bold = !negate;
        } else if (w == "dim" || w == "d") {
            st.dim = !negate;
        } else if (auto c = parse_color(w)) {
            (on ? st.bg : st.fg) = *c;
        } else {
            // One unknown word rejects the whole tag, and the caller then shows it as text. That
            // keeps output such as "[12:30]" readable.
            return std::nullopt;
        }
        on = negate = false;
        any = true;
    }
    // An empty tag, or one with just "on" or "not", sets nothing and is also treated as text.
    if (!any) return std::nullopt;
    return st;
}

}  // namespace

std::optional<Rgb> parse_color(std::string_view text) {
    // Only the part before the first blank counts, so "#ff0000 60%" is read as "#ff0000".
    auto pct = text.find(' ');
    if (pct != std::string_view::npos) text = text.substr(0, pct);
    static const std::pair<std::string_view, Rgb> names[] = {
        {"black", {0, 0, 0}},      {"red", {205, 0, 0}},    {"green", {0, 205, 0}},  {"yellow", {205, 205, 0}},
        {"blue", {0, 0, 238}},     {"magenta", {205, 0, 205}}, {"cyan", {0, 205, 205}}, {"white", {229, 229, 229}},
    };
    for (const auto& [name, rgb] : names)
        if (text == name) return rgb;
    if (text.empty() || text[0] != '#') return std::nullopt;
    std::string_view h = text.substr(1);
    // All digits are checked here, so the sums below never see the -1 of hex_digit.
    for (char c : h)
        if (hex_digit(c) < 0) return std::nullopt;
    // A short digit stands for itself doubled, and d * 16 + d is d * 17: "#f80" gives 255, 136, 0.
    if (h.size() == 3)
        return Rgb{static_cast<uint8_t>(hex_digit(h[0]) * 17), static_cast<uint8_t>(hex_digit(h[1]) * 17),
                   static_cast<uint8_t>(hex_digit(h[2]) * 17)};
    if (h.size() == 6)
        return Rgb{static_cast<uint8_t>(hex_digit(h[0]) * 16 + hex_digit(h[1])),
                   static_cast<uint8_t>(hex_digit(h[2]) * 16 + hex_digit(h[3])),
                   static_cast<uint8_t>(hex_digit(h[4]) * 16 + hex_digit(h[5]))};
    return std::nullopt;
}

Rgb blend(Rgb a, Rgb b, double t) {
    // With t held to 0 to 1 the mix stays between its two ends and so fits a byte: from 100 to 200
    // at 0.25 gives 125.
    t = std::clamp(t, 0.0, 1.0);
    auto mix = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + (y - x) * t)); };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

void Style::merge(const Style& other) {
    // What the other style leaves unset keeps its present value, so the order of merges decides
    // which one wins.
    if (other.fg) fg = other.fg;
    if (other.bg) bg = other.bg;
    if (other.bold) bold = other.bold;
    if (other.dim) dim = other.dim;
}

std::optional<std::string> Theme::lookup(std::string_view name) const {
    // A name found in both maps takes its value from colors.
    auto c = colors.find(std::string(name));
    if (c != colors.end()) return c->second;
    auto v = variables.find(std::string(name));
    if (v != variables.end()) return v->second;
    return std::nullopt;
}

void StyleSheet::set_theme(const Theme* theme, const std::map<std::string, std::string>* defaults) {
    // Only the pointers are kept, so the theme and the defaults must live as long as they are in
    // use here. Either may be null.
    theme_ = theme;
    defaults_ = defaults;
}

std::optional<Rgb> StyleSheet::color(std::string_view text) const {
    if (!text.empty() && text[0] == '$') {
        std::string name(text.substr(1));
        std::optional<std::string> value;
        if (theme_) value = theme_->lookup(name);
        if (!value && defaults_) {
            auto d = defaults_->find(name);
            if (d != defaults_->end()) value = d->second;
        }
        // References go one level deep: a value that is itself a "$" name gives no colour, which
        // also rules out endless loops.
        if (!value || (!value->empty() && (*value)[0] == '$')) return std::nullopt;
        return parse_color(*value);
    }
    return parse_color(text);
}

Style StyleSheet::style_of(const StyleRule& rule) const {
    Style st;
    // A colour that cannot be resolved stays unset, so the merge in resolve leaves the one from an
    // earlier rule in force.
    if (!rule.fg.empty()) st.fg = color(rule.fg);
    if (!rule.bg.empty()) st.bg = color(rule.bg);
    st.bold = rule.bold;
    st.dim = rule.dim;
    return st;
}

Style StyleSheet::resolve(std::string_view id, const std::vector<std::string>& classes) const {
    // Later merges win: "*" first, then classes, then the id. Between two classes the order of the
    // widget's list decides, not the order of the rules; rules for the same class apply in sheet
    // order.
    Style st;
    for (const auto& rule : rules_)
        if (rule.selector == "*") st.merge(style_of(rule));
    for (const auto& cls : classes)
        for (const auto& rule : rules_)
            if (rule.selector.size() == cls.size() + 1 && rule.selector[0] == '.' && rule.selector.substr(1) == cls)
                st.merge(style_of(rule));
    if (!id.empty())
        for (const auto& rule : rules_)
            if (rule.selector.size() == id.size() + 1 && rule.selector[0] == '#' && rule.selector.substr(1) == id)
                st.merge(style_of(rule));
    return st;
}

// Without the doubled backslash, text ending in one would swallow the bracket of a closing tag
// added after it. "]" needs no escape because the parser looks for it only after an open "[".
std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '[') {
            out += "\\[";
        } else if (c == '\\') {
            // Every backslash: the parser reads one before "[" or "\\" as
            // an escape, so a lone one left as it is could pair with the
            // next character.
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<Span> parse_markup(std::string_view text, const Style& base) {
    std::vector<Span> spans;
    // The base style stays at the bottom of the stack, so back() is valid throughout.
    std::vector<Style> stack{base};
    std::string cur;
    auto flush = [&] {
        // Text belongs to the style that was on top while it was collected, so this must run
        // before each push or pop. Empty runs give no span.
        if (!cur.empty()) spans.push_back({std::move(cur), stack.back()});
        cur.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '[' || text[i + 1] == '\\')) {
            cur += text[++i];
            continue;
        }
        if (c != '[') {
            cur += c;
            continue;
        }
        auto end = text.find(']', i + 1);
        if (end == std::string_view::npos) {
            // A "[" that is never closed is plain text.
            cur += c;
            continue;
        }
        std::string_view tag = text.substr(i + 1, end - i - 1);
        if (!tag.empty() && tag[0] == '/') {
            flush();
            // Any tag starting with "/" ends the innermost style, whatever name follows. A surplus
            // one is dropped from the text and leaves the base in place.
            if (stack.size() > 1) stack.pop_back();
            i = end;
            continue;
        }
        auto st = style_of_tag(tag);
        if (!st) {
            // Only the bracket is taken as text and the scan goes on right behind it, so in "[x
            // [bold]hi" the inner tag still works.
            cur += c;
            continue;
        }
        flush();
        // The new style builds on the one around it: "[red]a[bold]b[/]c" gives a in red, b in bold
        // red and c in red again.
        Style next = stack.back();
        next.merge(*st);
        stack.push_back(next);
        i = end;
    }
    flush();
    return spans;
}

std::string plain_text(std::string_view text) {
    std::string out;
    for (auto& s : parse_markup(text)) out += s.text;
    return out;
}

int cell_width(std::string_view text) {
    int w = 0;
    // Tags are counted like other text, so markup has to go through plain_text before it is
    // measured.
    for (size_t pos = 0; pos < text.size();) w += code_point_width(style_next_code_point(text, pos));
    return w;
}

std::string utf8_replace_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t cp = style_next_code_point(text, pos);
        // A real U+FFFD in the input is three bytes long, so a length of 1 marks a byte that could
        // not be decoded.
        if (cp == 0xFFFD && pos - start == 1)
            style_append_utf8(out, cp);
        else
            out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string sanitize_controls(std::string_view text) {
    std::string valid = utf8_replace_invalid(text);
    std::string out;
    out.reserve(valid.size());
    // Counts cells, not bytes, so that tabs stop at multiples of 8: after "ab" a tab becomes 6
    // blanks.
    size_t column = 0;
    for (size_t pos = 0; pos < valid.size();) {
        size_t start = pos;
        char32_t cp = style_next_code_point(valid, pos);
        if (cp == '\t') {
            size_t n = 8 - column % 8;
            out.append(n, ' ');
            column += n;
        } else if (cp < 0x20 || cp == 0x7F) {
            out += '^';
            // Caret form: 0x1B plus 0x40 is "[", giving "^[". A line feed becomes "^J", so the
            // result never breaks into a second line.
            out += static_cast<char>(cp == 0x7F ? '?' : cp + 0x40);
            column += 2;
        } else if (cp >= 0x80 && cp < 0xA0) {
            static const char hex[] = "0123456789ABCDEF";
            // These controls could also be acted on by a terminal; 0x85 is written as "<U+0085>",
            // which is 8 cells wide.
            out += "<U+00";
            out += hex[cp >> 4];
            out += hex[cp & 15];
            out += '>';
            column += 8;
        } else {
            out.append(valid, start, pos - start);
            column += static_cast<size_t>(code_point_width(cp));
        }
    }
    return out;
}

}  // namespace vesk::cockpit
