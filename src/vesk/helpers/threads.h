// Threads of the program: started with the signals of the main thread
// blocked, and the periodic ThreadRunner.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk {

// Starts a thread that has the signals served by the main thread blocked
// from its first instruction (see signals.h). An exception that leaves body
// is logged at error level (or written to standard error when logging is not
// set up) and ends only that thread.
std::thread spawn_thread(std::function<void()> body);

// ---------------------------------------------------------------- ThreadRunner

// Calls target on a thread of its own at once and then every sleep_interval
// seconds until terminate(). A target that throws ends the thread; the
// failure is logged at error level and kept for failure().
class ThreadRunner {
public:
    ThreadRunner(double sleep_interval, std::function<void()> target);
    template <class F, class A0, class... A>
    ThreadRunner(double sleep_interval, F&& f, A0&& a0, A&&... a)
        : ThreadRunner(sleep_interval, std::function<void()>(std::bind(std::forward<F>(f), std::forward<A0>(a0),
                                                                       std::forward<A>(a)...))) {}
    ~ThreadRunner();
    ThreadRunner(const ThreadRunner&) = delete;
    ThreadRunner& operator=(const ThreadRunner&) = delete;

    void start();
    // Asks the thread to stop and waits until it has ended; the target is not
    // running once this returns. Does nothing when never started.
    void terminate();
    // The exception that ended the thread, if the target threw.
    std::exception_ptr failure() const;

private:
    void loop();
    double interval_;
    std::function<void()> target_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool keep_running_ = false;
    std::exception_ptr failure_;
};

}  // namespace vesk
