// The cockpit's information panels: the status panel (speed chart, counts,
// elapsed time, the child's exit code) and the log of the child's output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/cockpit/widgets.h"

namespace vesk::cockpit {

// Lines per second over the last HISTORY_SIZE seconds as four rows of
// block characters, the newest second at the right.
class SpeedSparkline : public Label {
public:
    static constexpr size_t HISTORY_SIZE = 99;
    // Levels 0 to 8: a dot marks "nothing here", a blank the lowest step.
    static constexpr std::array<std::string_view, 9> BLOCKS = {".", " ", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static constexpr int ROWS = 4;

    SpeedSparkline() : Label("speed-sparkline") {}
    // Values in thousands of lines per second.
    void update_data(std::vector<double> data);
    void refresh_chart();
    // The rows for the last `width` values (HISTORY_SIZE when width is 0),
    // scaled to the largest of them but at least 1.0; nothing without data.
    static std::vector<std::string> chart_rows(const std::vector<double>& data, int width);

protected:
    void on_resize() override { refresh_chart(); }

private:
    std::vector<double> data_;
};

class StatusPanel : public Widget {
public:
    StatusPanel();

    SpeedSparkline sparkline;
    Label speed, elapsed_label, files_label, unchanged_label, modified_label, added_label, other_label, errors_label,
        rc_label;

    // The counters; setting one to a new value updates its label.
    void set_elapsed(double seconds);
    void set_files(int64_t n);
    void set_unchanged(int64_t n);
    void set_modified(int64_t n);
    void set_added(int64_t n);
    void set_other(int64_t n);
    void set_errors(int64_t n);
    void set_rc(std::optional<int> rc);
    double elapsed() const { return elapsed_; }
    int64_t files() const { return files_; }
    int64_t unchanged() const { return unchanged_; }
    int64_t modified() const { return modified_; }
    int64_t added() const { return added_; }
    int64_t other() const { return other_; }
    int64_t errors() const { return errors_; }
    std::optional<int> rc() const { return rc_; }
    const std::vector<double>& history() const { return history_; }

    // value: thousands of lines in the last second.
    void update_speed(double value);
    // All labels again from the current values (after the translator changed).
    void refresh_ui_labels();

    // "Elapsed: 00d 00:00:00"; with the translator on, the mission time
    // (minutes since 2025-01-01 at now_unix, one decimal).
    static std::string elapsed_text(double seconds, bool translated, double now_unix);
    // The classes rc gets: "rc-ok", "rc-warning" or "rc-error".
    static std::string rc_class(int rc);

    std::vector<Widget*> children();
    void draw(Canvas& canvas, const StyleSheet& sheet) const override;

protected:
    void on_resize() override { layout(); }

private:
    void layout();
    void watch_elapsed();
    void watch_errors();
    void watch_rc();
    double elapsed_ = 0.0;
    int64_t files_ = 0, unchanged_ = 0, modified_ = 0, added_ = 0, other_ = 0, errors_ = 0;
    std::optional<int> rc_;
    std::vector<double> history_;
};

// The child's output, its file status lines counted in the status panel.
class StandardLog : public Widget {
public:
    // Lines kept for showing; the counts count every line.
    static constexpr size_t KEPT_LINES = 100000;
    explicit StandardLog(StatusPanel& status);

    Label title;
    LogView content;

    // One line of the child's output.
    void add_line(std::string_view line);
    // A message of the cockpit itself: shown, never counted.
    void add_note(std::string_view text, std::string_view color = {});
    void update_title();
    // The status letter of a file status line, if line is one.
    static std::optional<char> status_letter(std::string_view line);
    // Its colour in the log (empty: none).
    static std::string_view letter_color(char letter);

    void draw(Canvas& canvas, const StyleSheet& sheet) const override;

protected:
    void on_resize() override;

private:
    StatusPanel& status_;
};

}  // namespace vesk::cockpit
