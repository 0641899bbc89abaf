/*
 * Supplies the real clock from the system calls, the fake one from two counters, and the global
 * pointer that selects between them. current_clock follows that pointer and falls back to the real
 * clock while it is null. ScopedClock swaps the pointer and restores it on destruction.
 */
#include "vesk/helpers/clock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace vesk {

namespace {

int64_t read_ns(clockid_t id) {
    struct timespec ts {};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t to_ns(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e9)); }

// Read by signal handlers: a plain pointer that is always lock-free.
std::atomic<Clock*> g_clock{nullptr};
// Fails the build where loading the pointer would take a lock, on which a signal handler could
// deadlock after interrupting its holder.
static_assert(std::atomic<Clock*>::is_always_lock_free);

}  // namespace

int64_t RealClock::wall_ns() { return read_ns(CLOCK_REALTIME); }

int64_t RealClock::monotonic_ns() { return read_ns(CLOCK_MONOTONIC); }

void RealClock::do_sleep(double seconds, const std::function<void()>& on_signal) {
    const int64_t ns = to_ns(seconds);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    // nanosleep writes the unslept time back into ts, so each retry after a signal waits only for
    // the remainder. Any other error ends the wait.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR)
        if (on_signal) on_signal();
}

RealClock& real_clock() {
    static RealClock c;
    return c;
}

Clock& current_clock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : real_clock();
}

// Nested scopes must end in reverse order, as each restores the pointer it found; the installed
// clock has to outlive its scope.
ScopedClock::ScopedClock(Clock& c) : previous_(g_clock.exchange(&c, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_clock.store(previous_, std::memory_order_release); }

FakeClock::FakeClock(int64_t wall_us, double monotonic) : wall_ns_(wall_us * 1000), mono_ns_(to_ns(monotonic)) {}

int64_t FakeClock::wall_ns() { return wall_ns_.load(); }

int64_t FakeClock::monotonic_ns() { return mono_ns_.load(); }

void FakeClock::advance(double seconds) {
    const int64_t ns = to_ns(seconds);
    wall_ns_.fetch_add(ns);
    mono_ns_.fetch_add(ns);
}

void FakeClock::set_wall_us(int64_t us) { wall_ns_.store(us * 1000); }

std::vector<double> FakeClock::sleeps() const {
    std::lock_guard<std::mutex> g(mu_);
    return sleeps_;
}

void FakeClock::do_sleep(double seconds, const std::function<void()>&) {
    {
        // The mutex guards only the list; the counters are atomics, so reading the time never
        // waits for it.
        std::lock_guard<std::mutex> g(mu_);
        sleeps_.push_back(seconds);
    }
    // At least a nanosecond: a caller that sleeps the little time left before
    // its deadline must see the deadline pass.
    const int64_t ns = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(seconds * 1e9)));
    // Rounding up matters for tiny pauses: 0.2 ns becomes 1 here, where to_ns would give 0 and
    // leave the clock standing.
    wall_ns_.fetch_add(ns);
    mono_ns_.fetch_add(ns);
}

}  // namespace vesk
