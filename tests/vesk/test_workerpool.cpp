#include "vesk/workerpool.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace vesk;

namespace {

// Busy work of varying length, so that jobs finish out of order.
uint64_t spin(uint64_t rounds) {
    uint64_t x = rounds;
    for (uint64_t i = 0; i < rounds; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x;
}

}  // namespace

TEST(WorkerPool, ResultsComeBackInSubmissionOrder) {
    for (size_t threads : {1u, 3u, 8u}) {
        WorkerPool pool(threads, 4);
        OrderedResults<size_t> results;
        std::mt19937 rng(42);
        std::vector<size_t> got;
        for (size_t i = 0; i < 500; ++i) {
            uint64_t rounds = rng() % 20000;
            results.push(pool.submit([i, rounds] {
                volatile uint64_t sink = spin(rounds);
                (void)sink;
                return i;
            }));
            while (results.size() > 2 * threads) got.push_back(results.pop());
        }
        while (!results.empty()) got.push_back(results.pop());
        ASSERT_EQ(got.size(), 500u) << threads;
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i) << "threads " << threads;
    }
}

TEST(WorkerPool, AJobsExceptionReachesTheTakerOfItsResultOnly) {
    WorkerPool pool(2);
    OrderedResults<int> results;
    results.push(pool.submit([] { return 1; }));
    results.push(pool.submit([]() -> int { throw std::runtime_error("job failed"); }));
    results.push(pool.submit([] { return 3; }));
    EXPECT_EQ(results.pop(), 1);
    try {
        results.pop();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job failed");
    }
    EXPECT_EQ(results.pop(), 3);
}

TEST(WorkerPool, WorkersBlockTheProgramsSignals) {
    WorkerPool pool(2);
    auto blocked = pool.submit([] {
        sigset_t cur;
        pthread_sigmask(SIG_BLOCK, nullptr, &cur);
        return sigismember(&cur, SIGINT) == 1 && sigismember(&cur, SIGTERM) == 1 && sigismember(&cur, SIGHUP) == 1;
    });
    EXPECT_TRUE(blocked.get());
}

TEST(WorkerPool, DestroyingThePoolDropsWaitingJobsWithoutHanging) {
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    std::future<void> first, later;
    std::thread releaser;
    {
        WorkerPool pool(1, 8);
        first = pool.submit([&] {
            while (!release.load()) std::this_thread::yield();
            ++ran;
        });
        later = pool.submit([&] { ++ran; });
        // The running job ends whenever the releaser gets to it, before or
        // while the pool is destroyed; the queued one may or may not start.
        releaser = std::thread([&] { release = true; });
    }
    releaser.join();
    // Each job either ran and delivers its result, or was dropped and
    // reports a broken promise instead of blocking its taker.
    int delivered = 0;
    for (auto* f : {&first, &later}) {
        try {
            f->get();
            ++delivered;
        } catch (const std::future_error&) {
        }
    }
    EXPECT_EQ(delivered, ran.load());
}

TEST(WorkerPool, TryPostRefusesAJobWherePostWouldWait) {
    WorkerPool pool(1, 2);
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    pool.post([&, released] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    // The worker busy: the queue takes two jobs, not a third.
    std::atomic<int> ran{0};
    EXPECT_TRUE(pool.try_post([&] { ++ran; }));
    EXPECT_TRUE(pool.try_post([&] { ++ran; }));
    EXPECT_FALSE(pool.try_post([&] { ran += 100; }));
    release.set_value();
    std::promise<void> done;
    pool.post([&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_EQ(ran.load(), 2);
}

TEST(WorkerPool, DrainWaitsForOutstandingJobsAndForgetsTheirResults) {
    WorkerPool pool(2);
    std::atomic<int> done{0};
    OrderedResults<int> results;
    for (int i = 0; i < 10; ++i) results.push(pool.submit([&] { return ++done; }));
    results.drain();
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(done.load(), 10);
}

TEST(WorkerPool, OneThreadPerCpuOfTheAffinityMask) {
    // The mask is per thread: restrict a thread of our own to one CPU.
    size_t seen_one = 0, default_threads = 0;
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof(set), &set);
        int first = -1;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) {
                first = c;
                break;
            }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        sched_setaffinity(0, sizeof(one), &one);
        seen_one = usable_cpu_count();
        WorkerPool pool;
        default_threads = pool.threads();
    });
    t.join();
    EXPECT_EQ(seen_one, 1u);
    EXPECT_EQ(default_threads, 1u);
    EXPECT_GE(usable_cpu_count(), 1u);
}

namespace vesk {
namespace {

// Workers are woken sparingly: a job that waits behind a busy worker still
// runs without anyone's help, and kick() puts every sleeping worker to work,
// so that as many jobs as threads run at the same time.
TEST(WorkerPool, SparseWakeUpsLoseNoJobAndKickUsesEveryWorker) {
    WorkerPool pool(3);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 300; ++i) results.push_back(pool.submit([i] { return i; }));
    for (int i = 0; i < 300; ++i) EXPECT_EQ(results[i].get(), i);

    // Each job waits (up to 10 s) until all three run at once.
    std::atomic<int> running{0};
    auto together = [&running] {
        ++running;
        for (int i = 0; i < 10000 && running.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return running.load() >= 3;
    };
    std::vector<std::future<bool>> met;
    for (int i = 0; i < 3; ++i) met.push_back(pool.submit(together));
    pool.kick();
    for (auto& m : met) EXPECT_TRUE(m.get());
}

}  // namespace
}  // namespace vesk
