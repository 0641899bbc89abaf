#include "vesk/helpers/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <stdexcept>
#include <vector>

namespace vesk {
namespace {

TEST(ScopedClock, InstallsAClockAndPutsThePreviousOneBack) {
    EXPECT_EQ(&current_clock(), &real_clock());
    FakeClock outer(1000), inner(2000);
    {
        ScopedClock use_outer(outer);
        EXPECT_EQ(current_clock().wall_us(), 1000);
        {
            ScopedClock use_inner(inner);
            EXPECT_EQ(current_clock().wall_us(), 2000);
        }
        EXPECT_EQ(&current_clock(), &outer);
    }
    EXPECT_EQ(&current_clock(), &real_clock());
}

TEST(FakeClock, MovesOnlyWhenTold) {
    FakeClock c(1714557600LL * 1000000, 5.0);
    EXPECT_EQ(c.wall_us(), 1714557600LL * 1000000);
    EXPECT_EQ(c.monotonic_ns(), 5000000000LL);
    EXPECT_EQ(c.monotonic_ns(), 5000000000LL);  // reading does not move it

    c.advance(1.5);  // both clocks
    EXPECT_EQ(c.wall_us(), 1714557601LL * 1000000 + 500000);
    EXPECT_DOUBLE_EQ(c.monotonic(), 6.5);

    c.set_wall_us(0);  // the wall clock may go back; the monotonic one stays
    EXPECT_EQ(c.wall_us(), 0);
    EXPECT_DOUBLE_EQ(c.monotonic(), 6.5);

    // A pause returns at once, is recorded, and moves both clocks; nothing
    // is recorded for a pause of zero or less.
    bool interrupted = false;
    c.sleep(0.25, [&] { interrupted = true; });
    c.sleep(0);
    c.sleep(-1);
    c.sleep(2);
    EXPECT_EQ(c.sleeps(), (std::vector<double>{0.25, 2}));
    EXPECT_DOUBLE_EQ(c.monotonic(), 8.75);
    EXPECT_EQ(c.wall_us(), 2250000);
    EXPECT_FALSE(interrupted);
}

TEST(FakeClock, MicrosecondsOfTheWallClockRoundDown) {
    FakeClock c(-1);
    c.advance(0.0000005);  // -0.5 us
    EXPECT_EQ(c.wall_ns(), -500);
    EXPECT_EQ(c.wall_us(), -1);
}

// The signal only interrupts the wait: no SA_RESTART, nothing else done.
void on_alarm(int) {}

struct AlarmIn {
    struct sigaction old {};
    explicit AlarmIn(int ms) {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old);
        itimerval t{};
        t.it_value.tv_usec = ms * 1000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~AlarmIn() {
        itimerval t{};
        setitimer(ITIMER_REAL, &t, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }
};

TEST(RealClock, ASignalRunsTheCallbackAndTheWaitGoesOn) {
    RealClock& c = real_clock();
    int calls = 0;
    const int64_t t0 = c.monotonic_ns();
    {
        AlarmIn alarm(20);
        c.sleep(0.2, [&] { ++calls; });
    }
    EXPECT_EQ(calls, 1);
    EXPECT_GE(c.monotonic_ns() - t0, 200000000LL);  // the whole pause, not just up to the signal
}

TEST(RealClock, ACallbackThatThrowsEndsTheWait) {
    struct Stop : std::exception {};
    AlarmIn alarm(20);
    EXPECT_THROW(real_clock().sleep(30, [] { throw Stop(); }), Stop);
}

TEST(RealClock, WallClockIsTheSystemTime) {
    // Not a timing test: two readings of the system's clocks bracket ours.
    struct timespec before {}, after {};
    clock_gettime(CLOCK_REALTIME, &before);
    const int64_t ns = real_clock().wall_ns();
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(ns, before.tv_sec * 1000000000LL + before.tv_nsec);
    EXPECT_LE(ns, after.tv_sec * 1000000000LL + after.tv_nsec);
}

}  // namespace
}  // namespace vesk
