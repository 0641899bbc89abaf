#include "vesk/helpers/threads.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/signals.h"
#include "vesk/logger.h"

namespace vesk {

static auto threads_logger = create_logger("vesk.helpers.threads");

namespace {

// The report of a thread's failure when logging is not set up: stderr is the
// last place to tell, so a failure to write there cannot be reported anywhere
// and must not end the thread's clean-up.
void report_on_stderr(std::string_view text) noexcept {
    try {
        write_all(2, text, {.name = "<stderr>"});
    } catch (const OSError&) {
    }
}

}  // namespace

std::thread spawn_thread(std::function<void()> body) {
    // The new thread starts with the mask in place when it is created.
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, nullptr, &old);
    block_signals_in_thread();
    auto run = [body = std::move(body)]() {
        try {
            body();
        } catch (...) {
            std::string text = exception_text(std::current_exception());
            if (logging_configured())
                threads_logger.error("Exception in thread: %s", text);
            else
                report_on_stderr("Exception in thread: " + text + "\n");
        }
    };
    try {
        std::thread t(std::move(run));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}

// ---------------------------------------------------------------- ThreadRunner

ThreadRunner::ThreadRunner(double sleep_interval, std::function<void()> target)
    : interval_(sleep_interval), target_(std::move(target)) {}

ThreadRunner::~ThreadRunner() {
    // A destructor: stopping the thread is best effort once its owner is gone.
    quietly([&] { terminate(); });
}

void ThreadRunner::start() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (thread_.joinable()) return;
        keep_running_ = true;
    }
    thread_ = spawn_thread([this] { loop(); });
}

void ThreadRunner::loop() {
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval_ > 0 ? interval_ : 0));
    while (true) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!keep_running_) return;
        }
        try {
            target_();
        } catch (...) {
            auto e = std::current_exception();
            std::string text = exception_text(e);
            {
                std::lock_guard<std::mutex> g(mu_);
                failure_ = e;
            }
            if (logging_configured())
                threads_logger.error("Exception in periodic thread: %s", text);
            else
                report_on_stderr("Exception in periodic thread: " + text + "\n");
            return;
        }
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, interval, [this] { return !keep_running_; });
        if (!keep_running_) return;
    }
}

void ThreadRunner::terminate() {
    {
        std::lock_guard<std::mutex> g(mu_);
        keep_running_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::exception_ptr ThreadRunner::failure() const {
    std::lock_guard<std::mutex> g(mu_);
    return failure_;
}

}  // namespace vesk
