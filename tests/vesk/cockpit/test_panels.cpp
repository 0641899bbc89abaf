/*
 * Checks the cockpit's status panel, log, speed chart and translator without running a child
 * process. Lines given to StandardLog end up as markup in its content, and those recognised as
 * status lines also raise counters in the StatusPanel it was built with. The panel turns its
 * numbers into label texts and style classes, and the label texts depend on the shared TRANSLATOR.
 * Switching that on or off changes visible labels only after refresh_ui_labels() and
 * update_title() are called.
 */
#include "vesk/cockpit/panels.h"

#include <gtest/gtest.h>

#include "vesk/cockpit/translator.h"
#include "vesk/helpers/clock.h"

namespace vesk::cockpit {
namespace {

// The translator is one for the program: every test leaves it off.
struct TranslatorOff {
    // Reset on entry as well as on exit, so a test does not depend on what ran before it. The
    // destructor also runs when a failed ASSERT returns early.
    TranslatorOff() { TRANSLATOR.enabled = false; }
    ~TranslatorOff() { TRANSLATOR.enabled = false; }
};

// A status line needs a known letter followed by a space: "A" alone and "A" with a tab are plain
// text. In each row the five category counts add up to the file count. Colour does not follow the
// counter: "A" and "+" both count as added, but one is white and the other green.
TEST(CockpitStandardLog, StatusLinesAreCountedAndColoured) {
    struct Case {
        const char* line;
        int files, errors, unchanged, modified, added, other;
        // Control characters are made visible before escaping: the escape byte becomes ^[ and its
        // bracket is then escaped like the one after it. A tab is expanded to the next multiple of
        // eight columns, so "A" is followed by seven spaces.
        const char* shown;  // the markup in the log
    } cases[] = {
        {"A /home/x", 1, 0, 0, 0, 1, 0, "[white]A /home/x[/]"},
        {"M /m", 1, 0, 0, 1, 0, 0, "[white]M /m[/]"},
        {"U /u", 1, 0, 1, 0, 0, 0, "[green]U /u[/]"},
        {"- /dry", 1, 0, 1, 0, 0, 0, "[white]- /dry[/]"},
        {"+ /new", 1, 0, 0, 0, 1, 0, "[green]+ /new[/]"},
        {"E /bad", 1, 1, 0, 0, 0, 0, "[red]E /bad[/]"},
        {"d /home", 1, 0, 0, 0, 0, 1, "[green]d /home[/]"},
        {"c /dev/null", 1, 0, 0, 0, 0, 1, "[green]c /dev/null[/]"},
        {"b /dev/sda", 1, 0, 0, 0, 0, 1, "[green]b /dev/sda[/]"},
        {"s /fifo", 1, 0, 0, 0, 0, 1, "[green]s /fifo[/]"},
        // Not status lines: counted nowhere, shown without colour.
        {"Archive name: x", 0, 0, 0, 0, 0, 0, "Archive name: x"},
        {"C /changed", 0, 0, 0, 0, 0, 0, "C /changed"},
        {"x /other", 0, 0, 0, 0, 0, 0, "x /other"},
        {"A", 0, 0, 0, 0, 0, 0, "A"},
        {"A\t/tab", 0, 0, 0, 0, 0, 0, "A       /tab"},
        // Markup in the child's output is text, not style.
        {"[bold]x", 0, 0, 0, 0, 0, 0, "\\[bold]x"},
        {"A [red]x", 1, 0, 0, 0, 1, 0, "[white]A \\[red]x[/]"},
        {"\x1b[31mred", 0, 0, 0, 0, 0, 0, "^\\[\\[31mred"},
    };
    for (const auto& c : cases) {
        // A new panel and log for each line, so the expected counts are absolute and not running
        // totals.
        StatusPanel status;
        StandardLog log(status);
        log.add_line(c.line);
        EXPECT_EQ(status.files(), c.files) << c.line;
        EXPECT_EQ(status.errors(), c.errors) << c.line;
        EXPECT_EQ(status.unchanged(), c.unchanged) << c.line;
        EXPECT_EQ(status.modified(), c.modified) << c.line;
        EXPECT_EQ(status.added(), c.added) << c.line;
        EXPECT_EQ(status.other(), c.other) << c.line;
        ASSERT_EQ(log.content.size(), 1u) << c.line;
        EXPECT_EQ(log.content.lines().back(), c.shown) << c.line;
    }
}

TEST(CockpitStandardLog, BlankLinesAreDroppedAndLabelsFollowTheCounts) {
    TranslatorOff off;
    StatusPanel status;
    StandardLog log(status);
    // The empty line and the one of spaces leave no trace, so four of the six remain. "A /a  "
    // loses its trailing spaces before it is coloured.
    for (const char* l : {"", "   ", "A /a  ", "U /b", "d /", "E /e"}) log.add_line(l);
    EXPECT_EQ(log.content.size(), 4u);
    EXPECT_EQ(log.content.lines().front(), "[white]A /a[/]");
    EXPECT_EQ(status.files_label.text(), "Files: 4");
    EXPECT_EQ(status.added_label.text(), "Added: 1");
    EXPECT_EQ(status.unchanged_label.text(), "Unchanged: 1");
    EXPECT_EQ(status.other_label.text(), "Other: 1");
    EXPECT_EQ(status.errors_label.text(), "Errors: 1");
    EXPECT_TRUE(status.errors_label.has_class("errors-warning"));
    EXPECT_FALSE(status.errors_label.has_class("errors-ok"));
    // The two error classes exclude each other, and going back to zero must swap them again.
    status.set_errors(0);
    EXPECT_TRUE(status.errors_label.has_class("errors-ok"));
    EXPECT_FALSE(status.errors_label.has_class("errors-warning"));
}

TEST(CockpitStatusPanel, StartsWithItsInitialLabels) {
    TranslatorOff off;
    StatusPanel status;
    EXPECT_EQ(status.speed.text(), "Speed: 0/s");
    EXPECT_EQ(status.elapsed_label.text(), "Elapsed: 00d 00:00:00");
    EXPECT_EQ(status.rc_label.text(), "RC: RUNNING");
    EXPECT_TRUE(status.errors_label.has_class("errors-ok"));
    EXPECT_TRUE(status.files_label.has_class("status"));
    // The history starts full of zeros, so the chart has its whole width before the first
    // measurement.
    EXPECT_EQ(status.history(), std::vector<double>(99, 0.0));
    // The initial history: four rows of dots.
    status.sparkline.set_rect({0, 0, 10, 4});
    auto rows = status.sparkline.rows();
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& r : rows) EXPECT_EQ(r, std::string(10, '.'));
}

TEST(CockpitStatusPanel, RcClasses) {
    TranslatorOff off;
    // The classes are not a simple threshold: 1 and 100 are warnings, while 2 and 3 between them
    // are errors, as are the negative codes.
    struct Case {
        int rc;
        const char* cls;
    } cases[] = {{0, "rc-ok"}, {1, "rc-warning"}, {2, "rc-error"}, {-15, "rc-error"}, {-1, "rc-error"},
                 {100, "rc-warning"}, {3, "rc-error"}};
    for (const auto& c : cases) {
        StatusPanel status;
        status.set_rc(c.rc);
        EXPECT_EQ(status.rc_label.text(), "RC: " + std::to_string(c.rc));
        int classes = 0;
        // Adds up the booleans, so a code that set two classes, or none, fails here even if the
        // expected one is present.
        for (const char* k : {"rc-ok", "rc-warning", "rc-error"}) classes += status.rc_label.has_class(k);
        EXPECT_EQ(classes, 1) << c.rc;
        EXPECT_TRUE(status.rc_label.has_class(c.cls)) << c.rc;
    }
    // A second result replaces the class of the first.
    StatusPanel status;
    status.set_rc(0);
    status.set_rc(2);
    EXPECT_TRUE(status.rc_label.has_class("rc-error"));
    EXPECT_FALSE(status.rc_label.has_class("rc-ok"));
}

TEST(CockpitStatusPanel, ElapsedFormats) {
    // Untranslated text uses only the seconds and drops the fraction, so 59.9 shows as 59. For
    // example, 3 days + 7322 s is 2 h, 2 min and 2 s. The translated text ignores the seconds and
    // shows the minutes of now past 1735689600 with one decimal: 90 s later gives 1.5.
    struct Case {
        double seconds;
        bool translated;
        double now;
        const char* text;
    } cases[] = {
        {0, false, 0, "Elapsed: 00d 00:00:00"},
        {59.9, false, 0, "Elapsed: 00d 00:00:59"},
        {3661, false, 0, "Elapsed: 00d 01:01:01"},
        {86400 * 3 + 7322, false, 0, "Elapsed: 03d 02:02:02"},
        {5, true, 1735689600, "Mission time: 0.0"},
        {5, true, 1735689600 + 90, "Mission time: 1.5"},
        {5, true, 1735689600 + 86400, "Mission time: 1440.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusPanel::elapsed_text(c.seconds, c.translated, c.now), c.text) << c.seconds;
}

TEST(CockpitStatusPanel, SpeedKeepsTheLast99Seconds) {
    TranslatorOff off;
    StatusPanel status;
    // Speeds are passed in thousands per second, so 1.234 is shown as 1234/s.
    status.update_speed(1.234);
    EXPECT_EQ(status.speed.text(), "Speed: 1234/s");
    for (int i = 0; i < 120; ++i) status.update_speed(i / 1000.0);
    ASSERT_EQ(status.history().size(), 99u);
    EXPECT_DOUBLE_EQ(status.history().back(), 0.119);
    // Of the 120 values from 0.000 to 0.119 the last 99 stay, so the oldest is number 120 - 99 =
    // 21, or 0.021. The 1.234 has been pushed out too.
    EXPECT_DOUBLE_EQ(status.history().front(), 0.021);
    EXPECT_EQ(status.speed.text(), "Speed: 119/s");
}

TEST(CockpitSparkline, Rows) {
    const std::string full = "█", dot = ".";
    // The largest value fills all four rows; half of it the two bottom ones.
    auto rows = SpeedSparkline::chart_rows({4.0, 2.0, 0.0}, 3);
    // Rows run from top to bottom, and each has one cell per value. With 4.0 as the largest value,
    // a row is worth 1.0, so 2.0 fills rows 2 and 3.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], full + dot + dot);
    EXPECT_EQ(rows[1], full + dot + dot);
    EXPECT_EQ(rows[2], full + full + dot);
    EXPECT_EQ(rows[3], full + full + dot);
    // Below the minimum scale (1.0) the bars are scaled to it: 0.25 is one
    // full row at the bottom, 0.125 half a row.
    rows = SpeedSparkline::chart_rows({0.25, 0.125}, 2);
    EXPECT_EQ(rows[0], dot + dot);
    // At the minimum scale a row is worth 0.25, so 0.125 gives the half block.
    EXPECT_EQ(rows[3], full + "▄");
    // Only the last `width` values are shown; with width 0 up to 99.
    rows = SpeedSparkline::chart_rows(std::vector<double>(120, 0.0), 0);
    EXPECT_EQ(rows[0], std::string(99, '.'));
    rows = SpeedSparkline::chart_rows({8.0, 0.0, 0.0}, 2);
    EXPECT_EQ(rows[3], dot + dot);  // the 8.0 is out of view, so is its scale
    // No data gives no rows at all, not four blank ones.
    EXPECT_TRUE(SpeedSparkline::chart_rows({}, 5).empty());
    // Ten quiet seconds after a busy one: the last ten columns are dots.
    std::vector<double> data{3.0};
    // Growing to 11 keeps the 3.0 in front and appends ten zeros.
    data.resize(11, 0.0);
    rows = SpeedSparkline::chart_rows(data, 11);
    // A block character takes three bytes but a dot takes one, so counting ten bytes back from the
    // end is right only because the last ten cells are dots.
    for (const auto& r : rows) EXPECT_EQ(r.substr(r.size() - 10), std::string(10, '.'));
}

// The data is set before there is a width. Widening from 5 to 7 shows more cells without a new
// update, so the first width must not cut the stored values.
TEST(CockpitSparkline, RedrawsForItsWidth) {
    SpeedSparkline s;
    s.update_data(std::vector<double>(99, 0.0));
    s.set_rect({0, 0, 5, 4});
    EXPECT_EQ(s.rows()[0], ".....");
    s.set_rect({0, 0, 7, 4});
    EXPECT_EQ(s.rows()[0], ".......");
}

TEST(CockpitTranslator, Translate) {
    TranslatorOff off;
    UniversalTranslator t;
    EXPECT_EQ(t.translate("Files: 3"), "Files: 3");  // disabled
    // toggle() returns the new state: true here, false when it is switched off again below.
    EXPECT_TRUE(t.toggle());
    // A key may be just the start of a text, so the number in "Files: 3" survives. Only one key is
    // applied per call, which is why "Log" stays as it is once "Files: " has matched.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"Log", "Ship's log"},
        {"Files: 3", "Stars charted: 3"},
        {"RC: 0", "Landing code: 0"},
        {"Unchanged: 2", "Unchanged: 2"},
        {"**** You're welcome! ****", "**** Clear skies, commander! **** "},
        // The first key found in table order, every occurrence of it.
        {"Files: Files: Log", "Stars charted: Stars charted: Log"},
        {"nothing known", "nothing known"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t.translate(c.in), c.out) << c.in;
    EXPECT_FALSE(t.toggle());
    EXPECT_EQ(t.translate("Log"), "Log");
    // Adding or removing a dictionary entry means changing this count as well.
    EXPECT_EQ(std::size(VESK_DICTIONARY), 9u);
}

TEST(CockpitTranslator, RefreshShowsTheTranslatedLabelsAndBack) {
    TranslatorOff off;
    // The clock counts microseconds. It stands 120 s past the base of the mission time, hence the
    // 2.0 minutes expected below.
    FakeClock fake(1735689600LL * 1000000 + 120LL * 1000000);
    ScopedClock use(fake);
    StatusPanel status;
    StandardLog log(status);
    // The values are set while translation is off, so the refresh alone has to produce the
    // translated texts.
    status.set_files(3);
    status.set_rc(0);
    status.set_elapsed(12);
    TRANSLATOR.toggle();
    // The panel does not refresh the log's title; that takes the separate call to update_title().
    status.refresh_ui_labels();
    log.update_title();
    EXPECT_EQ(status.files_label.text(), "Stars charted: 3");
    EXPECT_EQ(status.rc_label.text(), "Landing code: 0");
    EXPECT_EQ(status.elapsed_label.text(), "Mission time: 2.0");
    EXPECT_EQ(log.title.text(), "Ship's log");
    TRANSLATOR.toggle();
    status.refresh_ui_labels();
    log.update_title();
    EXPECT_EQ(status.files_label.text(), "Files: 3");
    EXPECT_EQ(status.rc_label.text(), "RC: 0");
    // The 12 seconds come back although the translated label never showed them: labels are rebuilt
    // from the stored values, not from their own text.
    EXPECT_EQ(status.elapsed_label.text(), "Elapsed: 00d 00:00:12");
    EXPECT_EQ(log.title.text(), "Log");
}

}  // namespace
}  // namespace vesk::cockpit
