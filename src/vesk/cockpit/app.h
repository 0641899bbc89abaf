// VeskCockpitApp: the cockpit, one command of this program run as a child
// under a full-screen text interface that shows its log, the counts of its
// file status lines, its speed, the elapsed time and its exit code.
//
//   VeskCockpitApp app;
//   app.vesk_args = {"create", "--list", "::arch", "/home"};
//   int rc = app.run();   // on /dev/tty, until the user quits
//
// The pieces below run() work without a terminal (tests drive them with an
// event loop and a memory canvas).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/cockpit/eventloop.h"
#include "vesk/cockpit/logopanel.h"
#include "vesk/cockpit/panels.h"
#include "vesk/cockpit/runner.h"
#include "vesk/cockpit/style.h"
#include "vesk/cockpit/widgets.h"

namespace vesk::cockpit {

struct KeyBinding {
    std::string key, action, description;
};

class VeskCockpitApp {
public:
    VeskCockpitApp();
    ~VeskCockpitApp();
    VeskCockpitApp(const VeskCockpitApp&) = delete;
    VeskCockpitApp& operator=(const VeskCockpitApp&) = delete;

    // The child's arguments; ["--version"] when not set.
    std::optional<std::vector<std::string>> vesk_args;
    // The program the child runs; empty: this one (tests run others).
    std::string executable;

    std::string title() const;
    static const std::vector<KeyBinding>& bindings();
    // The theme "vesk", and the variables every theme gets by default.
    static const Theme& vesk_theme();
    static const std::map<std::string, std::string>& default_variables();
    static const std::vector<StyleRule>& stylesheet();

    // Runs on the terminal until the user quits; returns the exit code
    // (exit_code()). Throws Error when the terminal cannot be set up.
    int run();

    // The exit code for the child's outcome: its own code; 128+N for a
    // child ended by signal N; 2 when it could not be started (or never
    // ended).
    int exit_code() const;

    // Lifecycle and actions (run() calls them; tests call them directly).
    void load();
    void mount(EventLoop& loop);
    void unmount();
    void action_quit();
    void action_toggle_translator();
    void compute_speed();
    void handle_log_event(const RunnerEvent& event);
    // A key as the terminal gives it: 'q' and ctrl+c quit, 't' toggles.
    void on_key(char32_t key);

    // Places every widget for a screen of w x h cells, and draws them.
    void layout(int w, int h);
    void draw(Canvas& canvas);

    // The widgets, by the ids the style sheet knows.
    Header header;
    StatusPanel status;
    StandardLog log;
    LogoPanel logopanel;
    Footer footer;
    Rect main_grid, top_row;

    bool child_running() const { return running_; }
    bool quitting() const { return quitting_; }
    int64_t lines_total() const { return lines_total_; }
    const StyleSheet& sheet() const { return sheet_; }

private:
    void fade(double target, double seconds);
    void apply_fade();
    void finish_quit();
    StyleSheet sheet_;
    EventLoop* loop_ = nullptr;
    std::unique_ptr<VeskRunner> runner_;
    double start_time_ = 0;
    bool running_ = false;
    bool quitting_ = false;
    int64_t lines_total_ = 0, lines_at_tick_ = 0;
    std::optional<EventLoop::TimerId> speed_timer_, fade_timer_;
    std::optional<int> child_rc_;
    bool child_start_failed_ = false;
    struct Fade {
        double from = 0, to = 1, start = 0, seconds = 1;
    } fade_;
    std::shared_ptr<void> log_handler_;
};

// Whether the cockpit can run here (a terminal with a terminfo entry); on
// failure why names what is missing.
bool cockpit_available(std::string& why);
// Runs the cockpit for the child arguments; returns the exit code.
int run_cockpit(const std::vector<std::string>& vesk_args);

}  // namespace vesk::cockpit
