// The cockpit's single event loop: one poll() over the descriptors it was
// given (keys, a child's pipes) and a self-pipe that signal handlers write
// to, with timer deadlines in between. Everything runs on the thread that
// calls run(): callbacks never run concurrently, so nothing needs a lock.
//
//   EventLoop loop;
//   loop.watch_fd(fd, [&] { read_some(fd); });
//   auto t = loop.add_timer(1.0, true, [&] { tick(); });
//   loop.watch_signal(SIGWINCH, [&] { resize(); });
//   loop.run();            // until stop()
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace vesk::cockpit {

class EventLoop {
public:
    using Callback = std::function<void()>;
    using TimerId = uint64_t;

    EventLoop();
    ~EventLoop();  // restores the signal dispositions it changed
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Calls on_readable whenever fd can be read (or has hung up). The
    // callback may unwatch its own or another descriptor.
    void watch_fd(int fd, Callback on_readable);
    void unwatch_fd(int fd);

    // Calls cb after `seconds`, and then every `seconds` when repeating.
    TimerId add_timer(double seconds, bool repeating, Callback cb);
    void cancel_timer(TimerId id);
    TimerId call_later(double seconds, Callback cb) { return add_timer(seconds, false, std::move(cb)); }

    // Calls cb on the loop after the signal arrived (several arrivals before
    // the loop gets to them may be one call). The handler only writes a byte
    // to the self-pipe.
    void watch_signal(int sig, Callback cb);

    // Runs until stop(); returns at once when stopped before.
    void run();
    // One pass: waits at most timeout seconds (or until the next timer) and
    // dispatches what is ready. For tests and for run().
    void run_once(double timeout);
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }

    // Monotonic seconds.
    static double now();

private:
    struct Timer {
        double due, interval;
        bool repeating;
        Callback cb;
    };
    void dispatch_signals();
    std::map<int, Callback> fds_;
    std::map<TimerId, Timer> timers_;
    TimerId next_timer_ = 1;
    std::map<int, Callback> signal_cbs_;
    std::map<int, struct sigaction> old_actions_;
    bool stopped_ = false;
};

}  // namespace vesk::cockpit
