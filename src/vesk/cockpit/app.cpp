/*
 * Runs one command as a child and shows its output on a full-screen display until the user quits.
 * run() builds the event loop and the terminal, lays out the widgets and calls mount(), which
 * starts the child; from then on the child's events reach handle_log_event(), which feeds the log
 * and the status panel, while a frame timer decides when to draw. To quit, action_quit() stops the
 * child, its process_finished event leads to finish_quit(), and that fades the logo out before it
 * stops the loop. load() has to come before mount(), because mounting turns theme colours into
 * text.
 */
#include "vesk/cockpit/app.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "vesk/cockpit/terminal.h"
#include "vesk/cockpit/translator.h"
#include "vesk/helpers/errors.h"
#include "vesk/logger.h"
#include "vesk/version.h"

namespace vesk::cockpit {

namespace {

// How often the screen may be drawn at most: a child writing a hundred
// thousand lines a second costs us one frame per tick, not one per line.
constexpr double APP_FRAME_SECONDS = 0.05;
// The screen is drawn at least this often (clock, blinking, fades).
constexpr double APP_IDLE_FRAME_SECONDS = 0.25;
constexpr int APP_STATUS_WIDTH = 36;
constexpr int APP_TOP_ROW_HEIGHT = 17;

// The cockpit's own log records, shown in its log (never counted).
class CockpitLogHandler : public Handler {
public:
    explicit CockpitLogHandler(StandardLog& log) : log_(log) {}
    void emit(const LogRecord& rec) override {
        std::string_view color = rec.level >= loglevel::ERROR ? "red" : rec.level >= loglevel::WARNING ? "yellow" : "";
        log_.add_note(rec.message(), color);
    }

private:
    // Held by reference: the log must outlive the handler, which run() ensures by taking the
    // handlers off before it returns.
    StandardLog& log_;
};

std::string app_clock_text() {
    time_t now = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

// status is declared before log in the class, so it is already built when log takes it; swapping
// the two members would hand log an unbuilt panel.
VeskCockpitApp::VeskCockpitApp() : log(status), sheet_(stylesheet()) {
    header.title = title();
    for (const auto& b : bindings()) footer.bindings.emplace_back(b.key, b.description);
}

VeskCockpitApp::~VeskCockpitApp() { unmount(); }

std::string VeskCockpitApp::title() const { return "Cockpit for VeskBackup " + std::string(VERSION); }

const std::vector<KeyBinding>& VeskCockpitApp::bindings() {
    // on_key() compares the keys itself and does not look at this table, which feeds the footer; a
    // new binding needs a branch there as well.
    static const std::vector<KeyBinding> b = {
        {"q", "quit", "Quit"},
        {"ctrl+c", "quit", "Quit"},
        {"t", "toggle_translator", "Toggle Translator"},
    };
    return b;
}

const Theme& VeskCockpitApp::vesk_theme() {
    static const Theme t{"vesk",
                         true,
                         {{"primary", "#00FF00"},
                          {"secondary", "#000000"},
                          {"error", "#FF0000"},
                          {"warning", "#FFA500"},
                          {"success", "#00FF00"},
                          {"accent", "#00FF00"},
                          {"foreground", "#00FF00"},
                          {"background", "#000000"},
                          {"surface", "#000000"},
                          {"panel", "#444444"}},
                         {{"block-cursor-text-style", "none"},
                          {"input-selection-background", "#00FF00 35%"},
                          {"pulsar-color", "#ffffff"},
                          {"pulsar-dim-color", "#000000"},
                          {"star-color", "#888888"},
                          {"star-bright-color", "#ffffff"},
                          {"logo-color", "#00dd00"}}};
    return t;
}

const std::map<std::string, std::string>& VeskCockpitApp::default_variables() {
    static const std::map<std::string, std::string> d = {{"pulsar-color", "#ffffff"},
                                                         {"pulsar-dim-color", "#000000"},
                                                         {"star-color", "#888888"},
                                                         {"star-bright-color", "#ffffff"},
                                                         {"logo-color", "#00dd00"}};
    return d;
}

// The look of the cockpit. Rules of classes apply in the order a widget got
// them, then its id's rule.
const std::vector<StyleRule>& VeskCockpitApp::stylesheet() {
    static const std::vector<StyleRule> rules = {
        {"*", "$foreground", "", std::nullopt, std::nullopt},
        {"#header", "$foreground", "$panel", true, std::nullopt},
        {"#footer", "$foreground", "$panel", std::nullopt, std::nullopt},
        {"#status", "$primary", "", std::nullopt, std::nullopt},
        {"#standard-log", "$primary", "", std::nullopt, std::nullopt},
        {"#speed-sparkline", "$accent", "", std::nullopt, std::nullopt},
        {"#status-speed", "$foreground", "", true, std::nullopt},
        {".status", "$foreground", "", std::nullopt, std::nullopt},
        {".panel-title", "$accent", "", true, std::nullopt},
        {".errors-ok", "$success", "", std::nullopt, std::nullopt},
        {".errors-warning", "$warning", "", true, std::nullopt},
        {".rc-ok", "$success", "", true, std::nullopt},
        {".rc-warning", "$warning", "", true, std::nullopt},
        {".rc-error", "$error", "", true, std::nullopt},
        {".dim", "", "", std::nullopt, true},
        {"#pulsar", "$pulsar-color", "", std::nullopt, std::nullopt},
        {"#slogan", "$foreground", "$background", true, std::nullopt},
        {"#logo", "$logo-color", "$background", std::nullopt, std::nullopt},
    };
    return rules;
}

// Both pointers lead to function-local statics, which live until the program ends, so the sheet
// may keep them.
void VeskCockpitApp::load() { sheet_.set_theme(&vesk_theme(), &default_variables()); }

void VeskCockpitApp::mount(EventLoop& loop) {
    // Set first, since fade() starts its timer only when a loop is known.
    loop_ = &loop;
    logopanel.mount(loop, sheet_);
    fade(1.0, 1.0);
    start_time_ = EventLoop::now();
    // Set before the runner starts: were it set afterwards, a process_finished reported during
    // start() would be overwritten and the elapsed time would run on.
    running_ = true;
    lines_total_ = lines_at_tick_ = 0;
    std::vector<std::string> args = vesk_args.value_or(std::vector<std::string>{"--version"});
    runner_ = std::make_unique<VeskRunner>(
        loop, std::move(args), [this](const RunnerEvent& ev) { handle_log_event(ev); }, executable);
    runner_->start();
    speed_timer_ = loop.add_timer(1.0, true, [this] { compute_speed(); });
}

void VeskCockpitApp::unmount() {
    // Makes a second call harmless: run()'s guard and the destructor both come here.
    if (!loop_) return;
    if (speed_timer_) loop_->cancel_timer(*speed_timer_);
    if (fade_timer_) loop_->cancel_timer(*fade_timer_);
    speed_timer_.reset();
    fade_timer_.reset();
    logopanel.unmount(*loop_);
    runner_.reset();  // a child still running is killed with it
    loop_ = nullptr;
}

void VeskCockpitApp::handle_log_event(const RunnerEvent& event) {
    if (event.type == "stream_line") {
        ++lines_total_;
        log.add_line(event.line);
    } else if (event.type == "process_finished") {
        running_ = false;
        // A missing rc is stored as 0, yet for a child that failed to start exit_code() goes by
        // child_start_failed_ and returns EXIT_ERROR.
        child_rc_ = event.rc.value_or(0);
        child_start_failed_ = event.error.has_value();
        status.set_rc(child_rc_);
        if (quitting_) finish_quit();
    }
}

void VeskCockpitApp::compute_speed() {
    // The timer calls this once a second, so the lines since the last call are already lines per
    // second; update_speed() gets thousands, so 2500 new lines arrive there as 2.5.
    int64_t lines = lines_total_ - lines_at_tick_;
    lines_at_tick_ = lines_total_;
    status.update_speed(static_cast<double>(lines) / 1000.0);
    if (running_) status.set_elapsed(EventLoop::now() - start_time_);
}

void VeskCockpitApp::action_toggle_translator() {
    TRANSLATOR.toggle();
    status.refresh_ui_labels();
    log.update_title();
    logopanel.slogan.update_slogan();
}

void VeskCockpitApp::action_quit() {
    if (quitting_) return;
    // Set before stop(), because handle_log_event() goes on to finish_quit() only if it finds this
    // flag; it also makes a second q or a signal during the shutdown do nothing.
    quitting_ = true;
    if (loop_ && speed_timer_) loop_->cancel_timer(*speed_timer_);
    speed_timer_.reset();
    if (runner_ && runner_->running()) {
        runner_->stop(5.0);  // its end comes as process_finished, then finish_quit()
        return;
    }
    finish_quit();
}

void VeskCockpitApp::finish_quit() {
    fade(0.0, 2.0);
    // The delay equals the fade's length, so the loop ends when the logo is gone. unmount() does
    // not cancel this timer, hence the second look at loop_.
    if (loop_) loop_->call_later(2.0, [this] {
            if (loop_) loop_->stop();
        });
}

void VeskCockpitApp::on_key(char32_t key) {
    if (key == U'q' || key == 3) action_quit();
    else if (key == U't') action_toggle_translator();
}

int VeskCockpitApp::exit_code() const {
    if (!child_rc_ || child_start_failed_) return EXIT_ERROR;
    // A negative code is the number of the signal that ended the child: -9 becomes 128 + 9 = 137,
    // as shells report it.
    if (*child_rc_ < 0) return 128 + -*child_rc_;
    return *child_rc_;
}

void VeskCockpitApp::fade(double target, double seconds) {
    // Starts from the opacity of the moment: a quit 0.5 s into the fade-in goes from about 0.5
    // down to 0 without a jump. A running fade timer is kept and follows the new values.
    fade_ = {logopanel.logo.opacity, target, EventLoop::now(), seconds};
    if (loop_ && !fade_timer_) fade_timer_ = loop_->add_timer(APP_FRAME_SECONDS, true, [this] { apply_fade(); });
}

void VeskCockpitApp::apply_fade() {
    // Progress comes from the clock, not from a count of ticks, so late ticks do not stretch the
    // fade: from 1 to 0 over 2 s, 0.5 s in gives t = 0.25 and opacity 0.75. A length of 0 jumps to
    // the end.
    double t = fade_.seconds > 0 ? (EventLoop::now() - fade_.start) / fade_.seconds : 1.0;
    double o = fade_.from + (fade_.to - fade_.from) * std::clamp(t, 0.0, 1.0);
    logopanel.logo.opacity = logopanel.slogan.opacity = o;
    if (t >= 1.0 && fade_timer_ && loop_) {
        loop_->cancel_timer(*fade_timer_);
        fade_timer_.reset();
    }
}

void VeskCockpitApp::layout(int w, int h) {
    header.set_rect({0, 0, w, std::min(1, h)});
    footer.set_rect({0, std::max(0, h - 1), w, h > 1 ? 1 : 0});
    main_grid = {0, 1, w, std::max(0, h - 2)};
    // The log keeps at least 6 rows as long as the grid has them. On 80 x 24 the grid is 22 high,
    // so top_h is min(17, 16) = 16 and the log gets 6; the status panel starts at column 80 - 36 =
    // 44, leaving 44 columns for the logo panel.
    int top_h = std::min(APP_TOP_ROW_HEIGHT, std::max(0, main_grid.h - 6));
    top_row = {0, main_grid.y, w, top_h};
    int status_w = std::min(APP_STATUS_WIDTH, w);
    logopanel.set_rect({0, top_row.y, std::max(0, w - status_w), top_h});
    status.set_rect({w - status_w, top_row.y, status_w, top_h});
    log.set_rect({0, top_row.y + top_h, w, std::max(0, main_grid.h - top_h)});
}

void VeskCockpitApp::draw(Canvas& canvas) {
    header.clock = app_clock_text();
    Style bg;
    bg.bg = sheet_.color("$background");
    canvas.fill({0, 0, canvas.width(), canvas.height()}, bg);
    header.draw(canvas, sheet_);
    logopanel.draw(canvas, sheet_);
    status.draw(canvas, sheet_);
    log.draw(canvas, sheet_);
    footer.draw(canvas, sheet_);
}

int VeskCockpitApp::run() {
    load();
    EventLoop loop;
    Terminal term;
    // However run() ends, the child and the timers go before the loop they
    // live on, and the terminal is restored after that (reverse order).
    struct Unmount {
        VeskCockpitApp& app;
        ~Unmount() { app.unmount(); }
    } unmount_on_exit{*this};
    // Our own records (starting and ending the child) go to our log, not to
    // a standard error under the screen.
    Logger& own = get_logger("vesk.cockpit");
    auto handler = std::make_shared<CockpitLogHandler>(log);
    own.add_handler(handler);
    own.propagate = false;
    own.set_level(loglevel::INFO);
    // The logger is found by name and outlasts this call, while the handler refers to this app's
    // log, so it has to come off on each way out, exceptions included.
    struct Restore {
        Logger& l;
        ~Restore() {
            l.remove_handlers();
            l.propagate = true;
            l.clear_level();
        }
    } restore{own};

    bool dirty = true;
    double last_frame = 0;
    auto frame = [&] {
        Style bg;
        bg.bg = sheet_.color("$background");
        bg.fg = sheet_.color("$foreground");
        term.begin_frame(bg);
        draw(term);
        term.end_frame();
        dirty = false;
        last_frame = EventLoop::now();
    };
    layout(term.width(), term.height());
    loop.watch_signal(SIGWINCH, [&] {
        term.update_size();
        layout(term.width(), term.height());
        frame();
    });
    // Watched before mount() starts the child, so that even one that ends immediately is noticed.
    loop.watch_signal(SIGCHLD, [this] {
        if (runner_) runner_->child_signal();
    });
    // Asked to end from outside: end the child as a quit does.
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) loop.watch_signal(sig, [this] { action_quit(); });
    loop.watch_fd(term.input_fd(), [&] {
        for (const auto& k : term.read_keys()) {
            if (k.kind == Key::Resize) {
                term.update_size();
                layout(term.width(), term.height());
            } else if (k.kind == Key::Char) {
                on_key(k.ch);
            }
        }
        dirty = true;
    });
    mount(loop);
    // Three reasons to draw: a key came in, lines arrived since the last speed tick, or 0.25 s
    // have passed without a frame, which keeps the clock and the blinking going.
    loop.add_timer(APP_FRAME_SECONDS, true, [&] {
        if (dirty || lines_total_ != lines_at_tick_ || EventLoop::now() - last_frame >= APP_IDLE_FRAME_SECONDS) frame();
    });
    frame();
    loop.run();
    return exit_code();
}

bool cockpit_available(std::string& why) { return probe_terminal(why); }

int run_cockpit(const std::vector<std::string>& vesk_args) {
    VeskCockpitApp app;
    app.vesk_args = vesk_args;
    return app.run();
}

}  // namespace vesk::cockpit
