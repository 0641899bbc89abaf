// The one clock of the program: the wall clock, a monotonic clock and sleeping,
// behind a small interface that tests replace.
//
//     double t0 = current_clock().monotonic();
//     current_clock().sleep(0.5, check_signals);  // a signal may end the wait by throwing
//     double waited = current_clock().monotonic() - t0;
//
//     // in a test
//     FakeClock fake(/*wall_us=*/1714557600LL * 1000000);
//     ScopedClock use(fake);  // current_clock() is `fake` until `use` goes
//     fake.advance(60);
//
// Everything that reads the time or waits goes through current_clock(), so a
// test that installs a FakeClock controls archive time stamps, lock ages,
// retry pauses, check durations, the store's emulated latency and the Ctrl-C
// manager's interval alike, without sleeping. Two kinds of reading stay on
// real_clock(): times compared with the file system's (a file's ctime against
// the moment it was read) and waits for the kernel (poll deadlines, spins).
//
// Thread safety: current_clock() and every method of RealClock and FakeClock
// may be called from any thread. monotonic_ns() of both is async-signal-safe,
// so a signal handler may read it. Installing a clock (ScopedClock) is meant
// for the start of a test, while no other thread reads the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vesk {

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds since the epoch (UTC); may jump when the system time is set.
    virtual int64_t wall_ns() = 0;
    // Nanoseconds on a clock that never goes back (its zero is arbitrary).
    virtual int64_t monotonic_ns() = 0;

    // Waits `seconds` in full (nothing for zero or less). When a signal
    // interrupts the wait, `on_signal` runs (it may throw to end the wait,
    // check_signals does) and the rest of the wait follows.
    void sleep(double seconds, const std::function<void()>& on_signal = {}) {
        if (seconds > 0) do_sleep(seconds, on_signal);
    }

    // wall_ns() in microseconds, the resolution of archive times.
    int64_t wall_us() { return floor_div(wall_ns(), 1000); }
    // wall_ns() in seconds.
    double wall() { return static_cast<double>(wall_ns()) / 1e9; }
    // monotonic_ns() in seconds.
    double monotonic() { return static_cast<double>(monotonic_ns()) / 1e9; }

protected:
    virtual void do_sleep(double seconds, const std::function<void()>& on_signal) = 0;

private:
    static int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b) < 0 ? 1 : 0); }
};

// The system's clocks and nanosleep.
class RealClock final : public Clock {
public:
    int64_t wall_ns() override;
    int64_t monotonic_ns() override;

protected:
    void do_sleep(double seconds, const std::function<void()>& on_signal) override;
};

// The system's clocks, whatever current_clock() is: for times that must be
// real even in a test.
RealClock& real_clock();

// The clock the program reads: real_clock() unless a ScopedClock installed
// another.
Clock& current_clock();

// Installs `c` as current_clock() for its lifetime and puts the previous one
// back.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

// A clock for tests that stands still until told: advance() moves both the
// wall and the monotonic clock; sleep() returns at once, records the pause and
// advances by it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(int64_t wall_us = 0, double monotonic = 0);

    int64_t wall_ns() override;
    int64_t monotonic_ns() override;

    void advance(double seconds);
    // Puts the wall clock at an instant (backwards too); the monotonic clock
    // stays.
    void set_wall_us(int64_t us);
    // The pauses asked of sleep(), in order.
    std::vector<double> sleeps() const;

protected:
    void do_sleep(double seconds, const std::function<void()>& on_signal) override;

private:
    std::atomic<int64_t> wall_ns_;
    std::atomic<int64_t> mono_ns_;
    mutable std::mutex mu_;
    std::vector<double> sleeps_;
};

}  // namespace vesk
