/*
 * Runs real child processes, mostly /bin/sh scripts, and checks what VeskRunner and the whole
 * cockpit app make of their output and exit. The runner reports through a callback: a stream_line
 * event for each line and a process_finished event at the end, which the tests collect in a
 * RunnerRecorder. Output and exit are handled while the event loop turns, so tests call start() or
 * mount() and then runner_spin() until a condition holds. The app tests follow the same path up to
 * labels, exit code and a drawn screen.
 */
#include "vesk/cockpit/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/scratch.h"
#include "vesk/cockpit/app.h"
#include "vesk/cockpit/translator.h"

namespace vesk::cockpit {
namespace {

using testsupport::LogCapture;

// Runs the loop until done() or a safety deadline (a hang fails the test
// instead of blocking the suite).
template <class F>
bool runner_spin(EventLoop& loop, F done, double seconds = 20) {
    // The condition is tested before the loop is turned, so one that already holds returns at
    // once. The deadline is looked at between rounds, so a callback that blocks would delay it.
    double deadline = EventLoop::now() + seconds;
    while (!done()) {
        if (EventLoop::now() > deadline) return false;
        loop.run_once(0.05);
    }
    return true;
}

struct RunnerRecorder {
    std::vector<RunnerEvent> events;
    // Looks at the last event only, so a line reported after the end would make this false again
    // and the wait would time out.
    bool finished() const { return !events.empty() && events.back().type == "process_finished"; }
    // The two streams are compared separately because the order in which their lines arrive
    // relative to each other is not fixed.
    std::vector<std::string> lines(const std::string& stream) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.type == "stream_line" && e.stream == stream) out.push_back(e.line);
        return out;
    }
};

TEST(CockpitLineSplitter, CutsCleansAndBounds) {
    LineSplitter s;
    std::vector<std::string> got;
    auto on = [&](std::string&& l) { got.push_back(std::move(l)); };
    s.feed("one\ntw", on);
    // Completes the "tw" kept from the previous feed. Trailing spaces and the carriage return are
    // cut, blank lines are dropped, and the invalid byte 0xff becomes the replacement character,
    // which is three bytes in UTF-8.
    s.feed("o  \r\n\n   \nbad\xff\n", on);
    s.feed("last", on);
    // "last" had no newline, so only finish() can deliver it.
    s.finish(on);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "bad\xef\xbf\xbd", "last"}));
    // A line without end does not grow without bound.
    got.clear();
    // Ten bytes over the limit: the text is cut at MAX_LINE and the rest becomes a line of its
    // own, so nothing is lost.
    std::string big(LineSplitter::MAX_LINE + 10, 'x');
    s.feed(big, on);
    s.feed("\n", on);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), LineSplitter::MAX_LINE);
    EXPECT_EQ(got[1], "xxxxxxxxxx");
}

TEST(CockpitRunner, BothStreamsAndTheExitCode) {
    LogCapture logs("info");
    EventLoop loop;
    RunnerRecorder rec;
    VeskRunner runner(loop, {"-c", "echo out1; echo err1 >&2; printf 'out2  \\n\\n'; exit 3"},
                      [&](const RunnerEvent& e) { rec.events.push_back(e); }, "/bin/sh");
    runner.start();
    ASSERT_TRUE(runner_spin(loop, [&] { return rec.finished(); }));
    EXPECT_EQ(rec.lines("stdout"), (std::vector<std::string>{"out1", "out2"}));
    EXPECT_EQ(rec.lines("stderr"), (std::vector<std::string>{"err1"}));
    EXPECT_EQ(rec.events.back().rc, 3);
    // A nonzero exit code is a normal result; error is kept for a child that could not be run.
    EXPECT_FALSE(rec.events.back().error);
    EXPECT_FALSE(runner.running());
    EXPECT_TRUE(logs.contains("Starting Vesk process: /bin/sh -c")) << testing::PrintToString(logs.lines());
}

TEST(CockpitRunner, AMissingExecutableGivesMinusOne) {
    LogCapture logs("info");
    EventLoop loop;
    RunnerRecorder rec;
    VeskRunner runner(loop, {"--version"}, [&](const RunnerEvent& e) { rec.events.push_back(e); },
                      "/nonexistent/vesk");
    runner.start();
    // No loop has been turned yet: the failure is reported from within start(), so the callback
    // must be ready to run before start() returns.
    ASSERT_TRUE(rec.finished());
    EXPECT_EQ(rec.events.back().rc, -1);
    // The code alone is not enough, because a child ended by signal 1 would also give -1. The
    // error field tells the two apart.
    ASSERT_TRUE(rec.events.back().error);
    EXPECT_TRUE(logs.contains("Failed to run Vesk process: ")) << testing::PrintToString(logs.lines());
}

TEST(CockpitRunner, WithoutAnExecutableItRunsThisProgramByItsPath) {
    // The path is what the log shows and what an archive made by the child
    // records as its command line: the file's own, not the kernel's link.
    EventLoop loop;
    VeskRunner runner(loop, {"create", "x"}, [](const RunnerEvent&) {});
    const std::vector<std::string> cmd = runner.command();
    // The program's path comes first, then the two arguments; the command can be asked for without
    // starting anything.
    ASSERT_EQ(cmd.size(), 3u);
    EXPECT_EQ(cmd[0], std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_NE(cmd[0], "/proc/self/exe");
    EXPECT_EQ(cmd[1], "create");
}

TEST(CockpitRunner, ALineArrivesBeforeTheChildEnds) {
    LogCapture logs("info");
    EventLoop loop;
    RunnerRecorder rec;
    // With exec the sleep takes over the shell's process, so no second process is left holding the
    // output open after the signal. Its 30 s are longer than the 20 s limit of runner_spin, so
    // output held back until the exit would fail the test.
    VeskRunner runner(loop, {"-c", "echo early; exec sleep 30"}, [&](const RunnerEvent& e) { rec.events.push_back(e); },
                      "/bin/sh");
    runner.start();
    ASSERT_TRUE(runner_spin(loop, [&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events[0].line, "early");
    EXPECT_TRUE(runner.running());
    // Ending it: SIGTERM, and the end still arrives as an event.
    runner.stop();
    ASSERT_TRUE(runner_spin(loop, [&] { return rec.finished(); }));
    // Death by a signal is reported as the negative signal number, -15 here.
    EXPECT_EQ(rec.events.back().rc, -SIGTERM);
    EXPECT_TRUE(logs.contains("Terminating Vesk process..."));
}

TEST(CockpitRunner, AChildThatIgnoresTerminationIsKilled) {
    LogCapture logs("info");
    EventLoop loop;
    RunnerRecorder rec;
    // "ready" is printed after the trap is set. Calling stop() before that line arrives could end
    // the shell with SIGTERM and miss the case being tested.
    VeskRunner runner(loop, {"-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done"},
                      [&](const RunnerEvent& e) { rec.events.push_back(e); }, "/bin/sh");
    runner.start();
    ASSERT_TRUE(runner_spin(loop, [&] { return !rec.events.empty(); }));
    // Allows 0.3 s before the forced kill, to keep the test short.
    runner.stop(0.3);
    ASSERT_TRUE(runner_spin(loop, [&] { return rec.finished(); }));
    EXPECT_EQ(rec.events.back().rc, -SIGKILL);
    runner.stop();  // gone: no error
}

TEST(CockpitRunner, TheChildHasNoTerminalAndNoInput) {
    LogCapture logs("info");
    EventLoop loop;
    RunnerRecorder rec;
    // A failed redirection of exec ends the shell that runs it, hence the subshell around the
    // /dev/tty attempt. cat returns only at the end of its input, so "eof" shows that the child's
    // input is already at its end; otherwise the test would run into the deadline.
    VeskRunner runner(loop, {"-c", "if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo notty; fi; cat; echo eof"},
                      [&](const RunnerEvent& e) { rec.events.push_back(e); }, "/bin/sh");
    runner.start();
    ASSERT_TRUE(runner_spin(loop, [&] { return rec.finished(); }));
    EXPECT_EQ(rec.lines("stdout"), (std::vector<std::string>{"notty", "eof"}));
}

// The app is a local of the test body, so it is destroyed before the loop here that it was mounted
// on.
struct CockpitAppFixture : ::testing::Test {
    CockpitAppFixture() { TRANSLATOR.enabled = false; }
    ~CockpitAppFixture() override { TRANSLATOR.enabled = false; }
    LogCapture logs{"info"};
    EventLoop loop;
};

TEST_F(CockpitAppFixture, CountsTheChildsStatusLinesOfBothStreams) {
    VeskCockpitApp app;
    // Program and arguments are set before load() and mount(), as nothing later in the test starts
    // the child.
    app.executable = "/bin/sh";
    // Two status lines go to stderr and one to stdout, so a total of three files shows that both
    // streams reach the counters.
    app.vesk_args = std::vector<std::string>{"-c", "printf 'A /home/x\\nU /home/y\\n' >&2; echo 'd /home'; exit 1"};
    app.load();
    app.mount(loop);
    ASSERT_TRUE(runner_spin(loop, [&] { return !app.child_running(); }));
    EXPECT_EQ(app.status.files(), 3);
    EXPECT_EQ(app.status.added(), 1);
    EXPECT_EQ(app.status.unchanged(), 1);
    EXPECT_EQ(app.status.other(), 1);
    EXPECT_EQ(app.lines_total(), 3);
    EXPECT_EQ(app.status.rc_label.text(), "RC: 1");
    EXPECT_TRUE(app.status.rc_label.has_class("rc-warning"));
    EXPECT_EQ(app.exit_code(), 1);

    // The screen shows it all (a memory canvas stands in for the terminal).
    app.layout(120, 40);
    MemoryCanvas screen(120, 40);
    app.draw(screen);
    std::string all;
    // A newline after each row keeps a match from running over from one row into the next.
    for (int y = 0; y < 40; ++y) all += screen.row(y) + "\n";
    for (const char* text : {"Cockpit for VeskBackup 2.0.0b20", "Files: 3", "RC: 1", "Speed: 0/s", "A /home/x",
                             "Toggle Translator", "Log"})
        EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;

    // Here the labels and the title change without separate refresh calls; the action does that
    // itself.
    app.action_toggle_translator();
    EXPECT_EQ(app.status.files_label.text(), "Stars charted: 3");
    EXPECT_EQ(app.log.title.text(), "Ship's log");
    EXPECT_EQ(app.logopanel.slogan.text(), "**** Clear skies, commander! **** ");
}

// A signal's negative code becomes 128 plus its number, so SIGTERM gives 143, and a program that
// cannot be started gives 2 in place of the runner's -1.
TEST_F(CockpitAppFixture, ExitCodes) {
    struct Case {
        std::string executable, script;
        int code;
    } cases[] = {
        {"/bin/sh", "exit 0", 0},
        {"/bin/sh", "exit 2", 2},
        {"/bin/sh", "kill -TERM $$", 128 + SIGTERM},
        {"/nonexistent/vesk", "", 2},
    };
    for (const auto& c : cases) {
        // A loop for each case, declared before the app so that it outlives it.
        EventLoop own;
        VeskCockpitApp app;
        app.executable = c.executable;
        app.vesk_args = std::vector<std::string>{"-c", c.script};
        app.load();
        app.mount(own);
        ASSERT_TRUE(runner_spin(own, [&] { return !app.child_running(); })) << c.script;
        EXPECT_EQ(app.exit_code(), c.code) << c.script;
        EXPECT_TRUE(app.status.rc_label.has_class(c.code == 0 ? "rc-ok" : "rc-error")) << c.script;
    }
}

TEST_F(CockpitAppFixture, QuitEndsARunningChildAndThenTheLoop) {
    VeskCockpitApp app;
    app.executable = "/bin/sh";
    app.vesk_args = std::vector<std::string>{"-c", "echo started; exec sleep 60"};
    app.load();
    app.mount(loop);
    // Waits for the first line, so the child is known to be running when the quit key comes.
    ASSERT_TRUE(runner_spin(loop, [&] { return app.lines_total() == 1; }));
    app.on_key(3);  // ctrl+c is the quit key
    EXPECT_TRUE(app.quitting());
    // The key only begins the quitting; the loop has to go on turning until it is stopped. The 10
    // s limit is far below the child's 60 s sleep, so waiting for the sleep to end would fail.
    ASSERT_TRUE(runner_spin(loop, [&] { return loop.stopped(); }, 10));
    EXPECT_FALSE(app.child_running());
    EXPECT_EQ(app.exit_code(), 128 + SIGTERM);
    EXPECT_LT(app.logopanel.logo.opacity, 0.1);  // faded out
}

TEST_F(CockpitAppFixture, SpeedAndElapsedStopWithTheChild) {
    VeskCockpitApp app;
    app.executable = "/bin/sh";
    app.vesk_args = std::vector<std::string>{"-c", "i=0; while [ $i -lt 50 ]; do echo line $i; i=$((i+1)); done"};
    app.load();
    app.mount(loop);
    ASSERT_TRUE(runner_spin(loop, [&] { return !app.child_running(); }));
    // Called by hand to pick up lines that arrived after the last tick.
    app.compute_speed();
    // Every line is in the chart's history once, whichever tick counted it.
    double counted = 0;
    // History values are thousands of lines, hence the factor. If one tick counted 30 lines and
    // this call 20, the entries 0.03 and 0.02 add up to 50. The zeros it starts with add nothing.
    for (double v : app.status.history()) counted += v * 1000;
    EXPECT_NEAR(counted, 50, 1e-6);
    EXPECT_EQ(app.lines_total(), 50);
    double elapsed = app.status.elapsed();
    // No lines have come since the previous call, so the speed falls to zero and the elapsed time
    // must stay as it was.
    app.compute_speed();
    EXPECT_EQ(app.status.speed.text(), "Speed: 0/s");
    EXPECT_EQ(app.status.elapsed(), elapsed);  // frozen once the child ended
}

}  // namespace
}  // namespace vesk::cockpit
