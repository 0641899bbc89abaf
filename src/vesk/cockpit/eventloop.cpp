#include "vesk/cockpit/eventloop.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

#include "vesk/helpers/errors.h"

namespace vesk::cockpit {

namespace {

// One self-pipe for the process: signal handlers cannot know which loop is
// running, and only one runs at a time.
int eventloop_pipe[2] = {-1, -1};
volatile sig_atomic_t eventloop_pending[NSIG];

void eventloop_handler(int sig) {
    int saved = errno;
    if (sig > 0 && sig < NSIG) eventloop_pending[sig] = 1;
    if (eventloop_pipe[1] >= 0) {
        char b = 0;
        [[maybe_unused]] auto n = ::write(eventloop_pipe[1], &b, 1);
    }
    errno = saved;
}

}  // namespace

EventLoop::EventLoop() {
    if (eventloop_pipe[0] < 0) {
        if (::pipe2(eventloop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error();
    }
}

EventLoop::~EventLoop() {
    for (auto& [sig, old] : old_actions_) {
        ::sigaction(sig, &old, nullptr);
        eventloop_pending[sig] = 0;
    }
}

double EventLoop::now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void EventLoop::watch_fd(int fd, Callback on_readable) { fds_[fd] = std::move(on_readable); }

void EventLoop::unwatch_fd(int fd) { fds_.erase(fd); }

EventLoop::TimerId EventLoop::add_timer(double seconds, bool repeating, Callback cb) {
    TimerId id = next_timer_++;
    timers_[id] = Timer{now() + seconds, seconds, repeating, std::move(cb)};
    return id;
}

void EventLoop::cancel_timer(TimerId id) { timers_.erase(id); }

void EventLoop::watch_signal(int sig, Callback cb) {
    if (!old_actions_.count(sig)) {
        struct sigaction sa {}, old {};
        sa.sa_handler = eventloop_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(sig, &sa, &old) != 0) throw_os_error();
        old_actions_[sig] = old;
    }
    signal_cbs_[sig] = std::move(cb);
}

void EventLoop::dispatch_signals() {
    char buf[64];
    while (::read(eventloop_pipe[0], buf, sizeof buf) > 0) {
    }
    for (auto& [sig, cb] : signal_cbs_) {
        if (eventloop_pending[sig]) {
            eventloop_pending[sig] = 0;
            auto copy = cb;  // the callback may replace itself
            copy();
        }
    }
}

void EventLoop::run() {
    while (!stopped_) run_once(1.0);
}

void EventLoop::run_once(double timeout) {
    double t = now();
    for (auto& [id, timer] : timers_) timeout = std::min(timeout, timer.due - t);
    int ms = timeout <= 0 ? 0 : static_cast<int>(std::ceil(timeout * 1000));
    std::vector<pollfd> pfds;
    pfds.push_back({eventloop_pipe[0], POLLIN, 0});
    for (auto& [fd, cb] : fds_) pfds.push_back({fd, POLLIN, 0});
    int n = ::poll(pfds.data(), pfds.size(), ms);
    if (n < 0 && errno != EINTR) throw_os_error();
    dispatch_signals();
    if (n > 0) {
        for (size_t i = 1; i < pfds.size(); ++i) {
            if (!pfds[i].revents) continue;
            auto it = fds_.find(pfds[i].fd);
            if (it == fds_.end()) continue;  // unwatched by an earlier callback
            auto cb = it->second;
            cb();
        }
    }
    // Timers that are due, in the order of their deadlines; one that a
    // callback cancels does not run.
    t = now();
    std::vector<std::pair<double, TimerId>> due;
    for (auto& [id, timer] : timers_)
        if (timer.due <= t) due.emplace_back(timer.due, id);
    std::sort(due.begin(), due.end());
    for (auto& [when, id] : due) {
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        auto cb = it->second.cb;
        if (it->second.repeating) {
            // The next deadline follows the schedule, but never lies in the
            // past (a late loop does not fire a burst of catch-up calls).
            it->second.due = std::max(it->second.due + it->second.interval, t);
        } else {
            timers_.erase(it);
        }
        cb();
    }
}

}  // namespace vesk::cockpit
