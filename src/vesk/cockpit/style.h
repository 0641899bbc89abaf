// Colours, styles, the style sheet and the markup of the cockpit's texts.
//
// A text shown in a widget may carry markup: "[bold #00dd00]text[/]" styles
// "text"; "[/]" ends the innermost open tag. A literal "[" is written "\[",
// which is what escape_markup() does to outside text (the child's output),
// so that nothing a child prints can style or hide our screen.
//
// The style sheet is a table of rules keyed by "#id" or ".class"; a widget's
// style is its classes' rules in the order they were added, then its id's
// rule, each one overriding what the earlier ones set. Colours in rules may
// name a theme entry or variable as "$name".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::cockpit {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// "#rgb", "#rrggbb" or one of the basic colour names (black, red, green,
// yellow, blue, magenta, cyan, white); a trailing " NN%" is an alpha that
// parse_color() ignores. Nothing for anything else.
std::optional<Rgb> parse_color(std::string_view text);
// a moved toward b: t = 0 gives a, t = 1 gives b.
Rgb blend(Rgb a, Rgb b, double t);

struct Style {
    std::optional<Rgb> fg, bg;
    std::optional<bool> bold, dim;
    // Sets what other sets.
    void merge(const Style& other);
    bool operator==(const Style&) const = default;
};

// A theme: named colours (primary, background, ...) and variables.
struct Theme {
    std::string name;
    bool dark = true;
    std::map<std::string, std::string> colors;
    std::map<std::string, std::string> variables;
    // A colour entry or variable, else fallback's variable, else nothing.
    std::optional<std::string> lookup(std::string_view name) const;
};

// One rule of the style sheet: colours as written ("#rrggbb", "$primary").
struct StyleRule {
    std::string selector;  // "#id" or ".class"
    std::string fg, bg;    // empty: not set
    std::optional<bool> bold, dim;
};

class StyleSheet {
public:
    StyleSheet() = default;
    explicit StyleSheet(std::vector<StyleRule> rules) : rules_(std::move(rules)) {}
    void set_theme(const Theme* theme, const std::map<std::string, std::string>* defaults = nullptr);
    // The style of a widget with this id and these classes.
    Style resolve(std::string_view id, const std::vector<std::string>& classes) const;
    // A colour as a rule writes it: "$name" through the theme (and the
    // defaults), else parse_color().
    std::optional<Rgb> color(std::string_view text) const;

private:
    Style style_of(const StyleRule& rule) const;
    std::vector<StyleRule> rules_;
    const Theme* theme_ = nullptr;
    const std::map<std::string, std::string>* defaults_ = nullptr;
};

// ---------------------------------------------------------------- markup

// Outside text made literal for the markup ("[" becomes "\[", "\" before
// "[" is doubled so that it stays a backslash).
std::string escape_markup(std::string_view text);

struct Span {
    std::string text;  // UTF-8
    Style style;
};

// The styled spans of a marked-up text on top of base. Tags it cannot read
// ("[" followed by something that is no style) are shown as text; a "[/]"
// with nothing open is dropped.
std::vector<Span> parse_markup(std::string_view text, const Style& base = {});
// The text without its markup.
std::string plain_text(std::string_view text);

// ---------------------------------------------------------------- cells

// The number of terminal cells the UTF-8 text takes (invalid bytes count
// as one cell each, as they are shown as U+FFFD).
int cell_width(std::string_view text);
// Valid UTF-8 of text: every byte that is not part of a valid sequence
// becomes U+FFFD.
std::string utf8_replace_invalid(std::string_view text);

// Outside text made safe to draw: valid UTF-8 (utf8_replace_invalid), a tab
// as blanks to the next multiple of 8, and every other control character
// shown in caret form ("^[" for ESC, "^?" for DEL) or, for the C1 controls,
// as "<U+009B>", so that a child's output cannot move the cursor, recolour
// or clear our screen.
std::string sanitize_controls(std::string_view text);

}  // namespace vesk::cockpit
