// VeskRunner: runs the child command of the cockpit on the event loop and
// reports what happens as events.
//
// The child runs in a session of its own with standard input on the null
// device: the cockpit owns the terminal (keys, screen), and a child that
// prompted there would fight it for the keys. Both output pipes are read in
// large blocks as they become readable and cut into lines; each non-empty
// line (UTF-8 with invalid bytes replaced, trailing white space removed) is
// one "stream_line" event. When both pipes have ended and the child has been
// reaped, "process_finished" carries its exit code (-N for signal N); when
// it could not be started, rc -1 and the failure text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk/cockpit/eventloop.h"
#include "vesk/helpers/process.h"

namespace vesk::cockpit {

struct RunnerEvent {
    std::string type;    // "stream_line" or "process_finished"
    std::string stream;  // "stdout" or "stderr" (stream_line)
    std::string line;    // (stream_line)
    std::optional<int> rc;
    std::optional<std::string> error;  // the start failure (process_finished)
};

// Cuts a stream's bytes into lines. A line longer than MAX_LINE without an
// end is given out in pieces of that size, so a child that never writes a
// line feed cannot make us buffer without bound.
class LineSplitter {
public:
    static constexpr size_t MAX_LINE = 1 << 20;
    // Calls on_line for each complete, non-empty line of data.
    void feed(std::string_view data, const std::function<void(std::string&&)>& on_line);
    // The rest at the end of the stream.
    void finish(const std::function<void(std::string&&)>& on_line);
    // The line as an event carries it: valid UTF-8, trailing blanks removed.
    static std::string clean(std::string_view raw);

private:
    std::string pending_;
};

class VeskRunner {
public:
    using Callback = std::function<void(const RunnerEvent&)>;

    // executable: the program to run; empty: this program, by its path
    // (readlink of /proc/self/exe, else the name it was started by).
    VeskRunner(EventLoop& loop, std::vector<std::string> args, Callback callback, std::string executable = {});
    ~VeskRunner();  // a child still running is killed
    VeskRunner(const VeskRunner&) = delete;
    VeskRunner& operator=(const VeskRunner&) = delete;

    // Starts the child; its output and end arrive as events on the loop.
    void start();
    // Asks a running child to end (SIGTERM) and, if it has not ended
    // `grace` seconds later, kills it. Its remaining output and its end
    // still arrive as events. A child that is gone is no error.
    void stop(double grace = 5.0);
    bool running() const { return child_.has_value(); }
    // A child ended (SIGCHLD): once both pipes are at their end, its exit is
    // reported now rather than at the next look.
    void child_signal();
    // The command line of the child (executable first).
    std::vector<std::string> command() const;

private:
    void on_readable(int which);
    void check_exit();
    void pause_stream(int which);
    void finish(int rc, std::optional<std::string> error);
    EventLoop& loop_;
    std::vector<std::string> args_;
    Callback callback_;
    std::string executable_;
    std::optional<ChildProcess> child_;
    int fds_[2] = {-1, -1};
    LineSplitter splitters_[2];
    std::vector<char> buf_;
    std::optional<EventLoop::TimerId> exit_poll_, kill_timer_, resume_[2];
};

}  // namespace vesk::cockpit
