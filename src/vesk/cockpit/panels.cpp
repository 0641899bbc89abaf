/*
 * Turns the numbers and output lines of a run into labels, a bar chart and log text. A line given
 * to the log is stripped of trailing blanks and tested for a status letter; a match raises
 * counters in the status panel, which the log holds by reference and which must outlive it. The
 * panel's setters store a value and rewrite its label only when it changed, so a new translation
 * needs the refresh method, which skips that test. Speeds enter a bounded history that is copied
 * to the chart on each update. Resizing places the child widgets, and drawing uses those places.
 */
#include "vesk/cockpit/panels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vesk/cockpit/translator.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"

namespace vesk::cockpit {

namespace {

// 2025-01-01T00:00:00Z, the start of the mission clock.
constexpr double MISSION_EPOCH = 1735689600.0;

// The number is joined on before translation, so T sees the whole text, such as "Files: 12", and
// not the label alone.
std::string panels_counter_text(std::string_view label, int64_t n) { return T(std::string(label) + std::to_string(n)); }

}  // namespace

// ---------------------------------------------------------------- SpeedSparkline

std::vector<std::string> SpeedSparkline::chart_rows(const std::vector<double>& data, int width) {
    // Each value becomes one column of four cells with eight steps each, 32 steps in all. With
    // data {0.5, 2.0} the scale is 2.0: the first value gives 8 steps, a full block in the bottom
    // row and dots above, and the second gives 32, full blocks in all four rows.
    if (data.empty()) return {};
    size_t w = width <= 0 ? HISTORY_SIZE : static_cast<size_t>(width);
    size_t first = data.size() > w ? data.size() - w : 0;
    // Starting at 1.0 avoids a division by zero on all-zero data and keeps low speeds low: a lone
    // 0.5 fills half the height instead of all of it.
    double scale = 1.0;
    for (size_t i = first; i < data.size(); ++i) scale = std::max(scale, data[i]);
    std::vector<std::string> rows(ROWS);
    for (size_t i = first; i < data.size(); ++i) {
        double scaled = data[i] / scale * 32;
        for (int r = 0; r < ROWS; ++r) {
            // Row 0 is the top one and begins at step 24, row 3 at step 0. Steps beyond a row's
            // own eight are clamped, so rows below the tip are full and rows above it show a dot.
            double level = scaled - (3 - r) * 8;
            // Converting NaN or infinity to int is undefined, hence the test for a finite level
            // before the cast.
            int lv = std::isfinite(level) ? static_cast<int>(std::clamp(std::trunc(level), 0.0, 8.0)) : 0;
            rows[static_cast<size_t>(r)] += BLOCKS[static_cast<size_t>(lv)];
        }
    }
    return rows;
}

void SpeedSparkline::update_data(std::vector<double> data) {
    // The values are kept so that a resize can draw them again at the new width without new data.
    data_ = std::move(data);
    refresh_chart();
}

void SpeedSparkline::refresh_chart() {
    auto rows = chart_rows(data_, rect().w);
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) text += '\n';
        text += rows[i];
    }
    update(std::move(text));
}

// ---------------------------------------------------------------- StatusPanel

StatusPanel::StatusPanel()
    : Widget("status"),
      speed("status-speed", T("Speed: 0/s")),
      elapsed_label("status-elapsed", T("Elapsed: 00d 00:00:00"), {"status"}),
      files_label("status-files", T("Files: 0"), {"status"}),
      unchanged_label("status-unchanged", T("Unchanged: 0"), {"status"}),
      modified_label("status-modified", T("Modified: 0"), {"status"}),
      added_label("status-added", T("Added: 0"), {"status"}),
      other_label("status-other", T("Other: 0"), {"status"}),
      errors_label("status-errors", T("Errors: 0"), {"status", "errors-ok"}),
      rc_label("status-rc", T("RC: RUNNING"), {"status"}),
      history_(SpeedSparkline::HISTORY_SIZE, 0.0) {
    // The history begins with 99 zeros, so the chart is a full line of dots before the first speed
    // arrives. This has to run in the body, once history_ has been built.
    sparkline.update_data(history_);
}

std::vector<Widget*> StatusPanel::children() {
    return {&sparkline,     &speed,       &elapsed_label, &files_label,  &unchanged_label,
            &modified_label, &added_label, &other_label,   &errors_label, &rc_label};
}

void StatusPanel::layout() {
    const Rect& r = rect();
    // One cell on each side is left for the border; a rectangle too small for that gets an inner
    // size of 0, not a negative one.
    Rect inner{r.x + 1, r.y + 1, std::max(0, r.w - 2), std::max(0, r.h - 2)};
    int y = inner.y;
    auto place = [&](Widget& w, int h) {
        // Widgets are stacked from the top and cut to the room left. With a panel height of 8 the
        // inner height is 6: the chart takes 4, speed and elapsed 1 each, and the other labels get
        // height 0.
        int room = std::max(0, std::min(h, inner.y + inner.h - y));
        w.set_rect({inner.x, y, inner.w, room});
        y += room;
    };
    place(sparkline, SpeedSparkline::ROWS);
    place(speed, 1);
    for (Label* l : {&elapsed_label, &files_label, &unchanged_label, &modified_label, &added_label, &other_label,
                     &errors_label, &rc_label})
        place(*l, 1);
}

void StatusPanel::draw(Canvas& canvas, const StyleSheet& sheet) const {
    Widget::draw(canvas, sheet);
    draw_border(canvas, rect(), shown(style(sheet), sheet));
    // children() hands out mutable pointers and so is not const; here they serve only to call the
    // const draw.
    auto self = const_cast<StatusPanel*>(this);
    for (Widget* w : self->children()) w->draw(canvas, sheet);
}

std::string StatusPanel::elapsed_text(double seconds, bool translated, double now_unix) {
    char buf[64];
    if (translated) {
        // Minutes since the epoch: 90 seconds after it gives "Mission time: 1.5". The seconds
        // argument plays no part in this form.
        std::snprintf(buf, sizeof buf, "Mission time: %.1f", (now_unix - MISSION_EPOCH) / 60.0);
        return buf;
    }
    // Negative times count as 0 and fractions are dropped. 93784 seconds gives "01d 02:03:04";
    // days may grow past two digits, while hours, minutes and seconds wrap.
    auto total = static_cast<long long>(std::max(0.0, std::floor(seconds)));
    std::snprintf(buf, sizeof buf, "Elapsed: %02lldd %02lld:%02lld:%02lld", total / 86400, total / 3600 % 24,
                  total / 60 % 60, total % 60);
    return buf;
}

std::string StatusPanel::rc_class(int rc) {
    // A child ended by a signal (or that never started) has no exit status
    // to classify: that is a failure.
    if (rc < 0) return "rc-error";
    std::string cls;
    try {
        cls = classify_ec(rc);
    } catch (const std::exception&) {
        // A code that classify_ec throws on is shown as an error rather than ending the cockpit's
        // update.
        return "rc-error";
    }
    if (cls == "success") return "rc-ok";
    if (cls == "warning") return "rc-warning";
    return "rc-error";
}

void StatusPanel::watch_elapsed() {
    // The wall clock matters only for the mission time, which therefore moves on only when the
    // elapsed value changes or the labels are refreshed.
    elapsed_label.update(elapsed_text(elapsed_, TRANSLATOR.enabled, current_clock().wall()));
}

void StatusPanel::watch_errors() {
    errors_label.update(panels_counter_text("Errors: ", errors_));
    // The two classes exclude each other, so one is removed whenever the other is added.
    if (errors_ == 0) {
        errors_label.remove_class("errors-warning");
        errors_label.add_class("errors-ok");
    } else {
        errors_label.remove_class("errors-ok");
        errors_label.add_class("errors-warning");
    }
}

void StatusPanel::watch_rc() {
    if (!rc_) {
        rc_label.update(T("RC: RUNNING"));
        return;
    }
    // A former exit code may have left another class; all three go first so that just one colour
    // rule applies.
    for (const char* c : {"rc-ok", "rc-warning", "rc-error"}) rc_label.remove_class(c);
    rc_label.add_class(rc_class(*rc_));
    rc_label.update(T("RC: " + std::to_string(*rc_)));
}

void StatusPanel::set_elapsed(double seconds) {
    if (seconds == elapsed_) return;
    elapsed_ = seconds;
    watch_elapsed();
}

// Builds a setter from a stem: files needs the field files_ and the label files_label. The errors
// counter has its own setter because it also switches classes.
#define VESK_COCKPIT_COUNTER(name, label)                                                    \
    void StatusPanel::set_##name(int64_t n) {                                               \
        if (n == name##_) return;                                                           \
        name##_ = n;                                                                        \
        name##_label.update(panels_counter_text(label, n));                                 \
    }
VESK_COCKPIT_COUNTER(files, "Files: ")
VESK_COCKPIT_COUNTER(unchanged, "Unchanged: ")
VESK_COCKPIT_COUNTER(modified, "Modified: ")
VESK_COCKPIT_COUNTER(added, "Added: ")
VESK_COCKPIT_COUNTER(other, "Other: ")
#undef VESK_COCKPIT_COUNTER

void StatusPanel::set_errors(int64_t n) {
    if (n == errors_) return;
    errors_ = n;
    watch_errors();
}

void StatusPanel::set_rc(std::optional<int> rc) {
    // An empty optional differs from 0, so a first exit code of 0 still counts as a change.
    if (rc == rc_) return;
    rc_ = rc;
    watch_rc();
}

void StatusPanel::update_speed(double value) {
    history_.push_back(value);
    if (history_.size() > SpeedSparkline::HISTORY_SIZE)
        history_.erase(history_.begin(), history_.end() - SpeedSparkline::HISTORY_SIZE);
    sparkline.update_data(history_);
    // Values are in thousands of lines, so 1.234 is shown as 1234/s.
    long long lines = std::llround(value * 1000);
    speed.update(T("Speed: " + std::to_string(lines) + "/s"));
}

void StatusPanel::refresh_ui_labels() {
    // The setters would return early here because no value has changed, so the texts are written
    // directly.
    watch_elapsed();
    files_label.update(panels_counter_text("Files: ", files_));
    unchanged_label.update(panels_counter_text("Unchanged: ", unchanged_));
    modified_label.update(panels_counter_text("Modified: ", modified_));
    added_label.update(panels_counter_text("Added: ", added_));
    other_label.update(panels_counter_text("Other: ", other_));
    watch_errors();
    watch_rc();
}

// ---------------------------------------------------------------- StandardLog

StandardLog::StandardLog(StatusPanel& status)
    : Widget("standard-log"),
      title("standard-log-title", T("Log"), {"panel-title"}),
      content("standard-log-content", KEPT_LINES),
      status_(status) {}

std::optional<char> StandardLog::status_letter(std::string_view line) {
    static constexpr std::string_view letters = "EAMUdcbs+-";
    // Needs a known letter followed by a blank: "A src/x" matches, "Archive" does not. Any other
    // text of that shape is counted as well.
    if (line.size() >= 2 && line[1] == ' ' && letters.find(line[0]) != std::string_view::npos) return line[0];
    return std::nullopt;
}

std::string_view StandardLog::letter_color(char letter) {
    switch (letter) {
    case 'E':
        return "red";
    case 'A':
    case 'M':
    case '-':
        return "white";
    case 'U':
    case 'd':
    case 'c':
    case 'b':
    case 's':
    case '+':
        return "green";
    default:
        return {};
    }
}

void StandardLog::add_line(std::string_view line) {
    // Stripping comes before the letter test, so a bare "A " shrinks to "A" and is no status line.
    // Leading blanks stay.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.empty()) return;
    std::string_view color;
    if (auto letter = status_letter(line)) {
        // Each status line raises the file count and exactly one of the counters below, errors
        // included.
        status_.set_files(status_.files() + 1);
        switch (*letter) {
        case 'E':
            status_.set_errors(status_.errors() + 1);
            break;
        case 'U':
        case '-':
            status_.set_unchanged(status_.unchanged() + 1);
            break;
        case 'M':
            status_.set_modified(status_.modified() + 1);
            break;
        case 'A':
        case '+':
            status_.set_added(status_.added() + 1);
            break;
        // The letters d, c, b and s end up here.
        default:
            status_.set_other(status_.other() + 1);
            break;
        }
        color = letter_color(*letter);
    }
    add_note(line, color);
}

void StandardLog::add_note(std::string_view text, std::string_view color) {
    // Cleaning must come before escaping, since it can produce brackets itself: an escape byte
    // becomes "^[", whose bracket would otherwise be read as the start of a tag.
    std::string escaped = escape_markup(sanitize_controls(text));
    if (color.empty()) {
        content.write(std::move(escaped));
    } else {
        std::string out;
        // The 5 is for the two brackets around the colour and the three characters of the closing
        // tag.
        out.reserve(escaped.size() + color.size() + 5);
        out.append("[").append(color).append("]").append(escaped).append("[/]");
        content.write(std::move(out));
    }
}

void StandardLog::update_title() { title.update(T("Log")); }

void StandardLog::on_resize() {
    const Rect& r = rect();
    // The title lies on the border's top row, so it has to be drawn after the border.
    title.set_rect({r.x + 2, r.y, std::max(0, r.w - 4), r.h > 0 ? 1 : 0});
    content.set_rect({r.x + 1, r.y + 1, std::max(0, r.w - 2), std::max(0, r.h - 2)});
}

void StandardLog::draw(Canvas& canvas, const StyleSheet& sheet) const {
    Widget::draw(canvas, sheet);
    draw_border(canvas, rect(), shown(style(sheet), sheet));
    title.draw(canvas, sheet);
    content.draw(canvas, sheet);
}

}  // namespace vesk::cockpit
