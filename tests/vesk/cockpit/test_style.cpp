/*
 * Checks the terminal display layer from text to screen cells: markup becomes styled spans, colour
 * names and hex codes become Rgb values, and raw output has its control bytes made visible. A
 * StyleSheet then turns classes and an id into a Style through theme variables, and a MemoryCanvas
 * holds what was drawn so that rows can be compared as strings. The tests share no state, and the
 * last one joins the parts by drawing a LogView onto a canvas.
 */
#include "vesk/cockpit/style.h"

#include <gtest/gtest.h>

#include "vesk/cockpit/widgets.h"

namespace vesk::cockpit {
namespace {

TEST(CockpitMarkup, EscapedTextShowsLiterally) {
    // Whatever a child prints must come out as the same text, unstyled.
    const char* cases[] = {"[bold]x", "[/]", "a [red]b[/] c", "\\[bold]", "trailing \\", "[", "]", "[[x]]", "",
                           "two \\\\ backslashes", "\\\\[red]", "\\\\\\"};
    // The spans are joined before comparing, because the parser may split a text into several
    // pieces; what matters is the total text and that no piece carries a style.
    for (const char* text : cases) {
        auto spans = parse_markup(escape_markup(text));
        std::string shown;
        for (const auto& s : spans) {
            shown += s.text;
            EXPECT_FALSE(s.style.bold.has_value()) << text;
            EXPECT_FALSE(s.style.fg.has_value()) << text;
        }
        EXPECT_EQ(shown, text);
    }
}

TEST(CockpitMarkup, TagsStyleTheirSpans) {
    auto spans = parse_markup("a[bold #00dd00]b[red]c[/]d[/]e");
    ASSERT_EQ(spans.size(), 5u);
    EXPECT_EQ(spans[0].text, "a");
    EXPECT_FALSE(spans[0].style.bold);
    EXPECT_EQ(spans[1].text, "b");
    EXPECT_EQ(spans[1].style.bold, true);
    EXPECT_EQ(spans[1].style.fg, (Rgb{0, 0xdd, 0}));
    EXPECT_EQ(spans[2].text, "c");
    EXPECT_EQ(spans[2].style.bold, true);  // inherited from the outer tag
    EXPECT_EQ(spans[2].style.fg, parse_color("red"));
    EXPECT_EQ(spans[3].style.fg, (Rgb{0, 0xdd, 0}));
    EXPECT_FALSE(spans[4].style.bold);
    // Not a style: shown as written; a close without an open is dropped.
    EXPECT_EQ(plain_text("[nosuchstyle]x[/][/]"), "[nosuchstyle]x");
    EXPECT_EQ(plain_text("a [ b"), "a [ b");
}

TEST(CockpitMarkup, Colors) {
    struct Case {
        const char* text;
        std::optional<Rgb> want;
    } cases[] = {
        {"#00FF00", Rgb{0, 255, 0}}, {"#fff", Rgb{255, 255, 255}}, {"#00FF00 35%", Rgb{0, 255, 0}},
        {"#12345", std::nullopt},    {"#gggggg", std::nullopt},    {"", std::nullopt},
        {"none", std::nullopt},      {"black", Rgb{0, 0, 0}},
    };
    // An empty optional means "no colour" and must stay distinct from black, which is a real {0,
    // 0, 0}. A trailing percentage is accepted and leaves the colour unchanged.
    for (const auto& c : cases) EXPECT_EQ(parse_color(c.text), c.want) << c.text;
    EXPECT_EQ(blend({0, 0, 0}, {200, 100, 50}, 0.5), (Rgb{100, 50, 25}));
    // The factor is capped at 1: at 0.5 the red value is 100, and at 2.0 it is 200 rather than
    // 400.
    EXPECT_EQ(blend({0, 0, 0}, {200, 100, 50}, 2.0), (Rgb{200, 100, 50}));
}

TEST(CockpitMarkup, ControlsAndInvalidBytesAreMadeVisible) {
    // The tab case puts b at column 8: one letter and seven spaces. The literal for U+009B is
    // split because a hex escape takes every hex digit after it and would swallow the 31.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\x1b[2Jgone", "^[[2Jgone"},
        {"a\tb", "a       b"},
        {"bell\x07", "bell^G"},
        {"del\x7f", "del^?"},
        {"\xc2\x9b" "31m", "<U+009B>31m"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"\xe2\x96\x88", "\xe2\x96\x88"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is no valid UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_controls(c.in), c.out) << c.in;
}

TEST(CockpitMarkup, CellWidths) {
    struct Case {
        const char* text;
        int cells;
    } cases[] = {{"abc", 3}, {"█╗═", 3}, {"日本", 4}, {"e\xcc\x81", 1}, {"", 0}, {"\xff", 1}};
    // Widths count screen columns, not bytes: the two Japanese characters take two columns each, a
    // combining accent adds none, and an invalid byte counts as one.
    for (const auto& c : cases) EXPECT_EQ(cell_width(c.text), c.cells) << c.text;
}

TEST(CockpitStyleSheet, ClassesThenIdThroughTheTheme) {
    Theme theme{"t", true, {{"primary", "#010203"}, {"error", "#ff0000"}}, {{"logo-color", "#00dd00"}}};
    std::map<std::string, std::string> defaults{{"star-color", "#888888"}};
    // The .b rule leaves bold unset, so it replaces the colour of .a but keeps its bold.
    StyleSheet sheet({{".a", "$primary", "", true, std::nullopt},
                      {".b", "$error", "", std::nullopt, std::nullopt},
                      {"#w", "", "$star-color", std::nullopt, std::nullopt},
                      {"#x", "$nosuch", "", std::nullopt, std::nullopt}});
    sheet.set_theme(&theme, &defaults);
    Style st = sheet.resolve("w", {"a", "b"});
    EXPECT_EQ(st.fg, (Rgb{255, 0, 0}));  // the later class wins
    EXPECT_EQ(st.bold, true);
    EXPECT_EQ(st.bg, (Rgb{0x88, 0x88, 0x88}));  // a default variable
    EXPECT_FALSE(sheet.resolve("x", {}).fg);     // an unknown variable sets nothing
    EXPECT_EQ(sheet.color("$logo-color"), (Rgb{0, 0xdd, 0}));
}

TEST(CockpitCanvas, ClipsAtTheEdgeAndKeepsWideCharactersWhole) {
    MemoryCanvas c(5, 2);
    EXPECT_EQ(c.put(0, 0, "abcdefg", {}), 5);
    EXPECT_EQ(c.row(0), "abcde");
    // Columns 2 and 3 hold the first character; the second needs two columns but just column 4 is
    // left, so that cell stays blank.
    EXPECT_EQ(c.put(1, 2, "日本", {}), 2);  // the second one does not fit
    EXPECT_EQ(c.row(1), "  日 ");
    EXPECT_EQ(c.put(5, 0, "x", {}), 0);  // below the canvas
    // The last argument limits the cells written: z is left out and the old c remains.
    EXPECT_EQ(c.put(0, 0, "xyz", {}, 2), 2);
    EXPECT_EQ(c.row(0), "xycde");
}

TEST(CockpitLogView, ShowsTheNewestLinesAndKeepsItsBound) {
    LogView log("l", 3);
    for (int i = 1; i <= 5; ++i) log.write("line " + std::to_string(i));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.lines().front(), "line 3");
    log.set_rect({0, 0, 10, 2});
    MemoryCanvas c(10, 2);
    log.draw(c, StyleSheet());
    EXPECT_EQ(c.row(0), "line 4    ");
    EXPECT_EQ(c.row(1), "line 5    ");
}

}  // namespace
}  // namespace vesk::cockpit
