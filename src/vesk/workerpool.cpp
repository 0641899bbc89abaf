#include "vesk/workerpool.h"

#include <sched.h>

#include "vesk/helpers/threads.h"
#include "vesk/logger.h"

namespace vesk {

namespace {
// "--debug-topic workerpool" shows how many workers a run used.
auto workerpool_logger = create_logger("vesk.debug.workerpool");
}  // namespace

size_t usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? hc : 1;
}

WorkerPool::WorkerPool(size_t threads, size_t queue_limit) {
    if (threads == 0) threads = usable_cpu_count();
    queue_limit_ = queue_limit ? queue_limit : 2 * threads;
    // Before any thread runs: nothing here may throw once they do.
    if (logging_configured())
        workerpool_logger.debug("worker pool: %d threads (%d CPUs usable)", static_cast<int64_t>(threads),
                     static_cast<int64_t>(usable_cpu_count()));
    workers_.reserve(threads);
    try {
        for (size_t i = 0; i < threads; ++i) workers_.push_back(spawn_thread([this] { run(); }));
    } catch (...) {
        // Could not start them all: stop the ones that run, then fail.
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : workers_) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
        dropped.swap(queue_);
    }
    work_cv_.notify_all();
    space_cv_.notify_all();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    // The dropped jobs' promises break here, outside the lock.
}

void WorkerPool::post(std::function<void()> job) {
    bool wake;
    {
        std::unique_lock<std::mutex> lk(mu_);
        if (!(stop_ || queue_.size() < queue_limit_)) {
            // Full: every sleeping worker may help empty it.
            if (idle_ > 0) work_cv_.notify_all();
            space_cv_.wait(lk, [this] { return stop_ || queue_.size() < queue_limit_; });
        }
        if (stop_) return;
        queue_.push_back(std::move(job));
        // Waking a sleeping thread is what costs the poster most (a system
        // call, on a virtual machine an interrupt to another CPU): a job that
        // a busy worker takes next needs none. Only when more jobs wait than
        // workers are busy is one more woken, so the workers in use follow
        // the rate at which jobs come; kick() wakes them all for a caller
        // about to wait for a result.
        wake = idle_ > 0 && queue_.size() > workers_.size() - idle_;
    }
    if (wake) work_cv_.notify_one();
}

bool WorkerPool::try_post(std::function<void()> job) {
    bool wake;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_ || queue_.size() >= queue_limit_) return false;
        queue_.push_back(std::move(job));
        wake = idle_ > 0 && queue_.size() > workers_.size() - idle_;
    }
    if (wake) work_cv_.notify_one();
    return true;
}

void WorkerPool::kick() {
    bool wake;
    {
        std::lock_guard<std::mutex> lk(mu_);
        wake = idle_ > 0 && !queue_.empty();
    }
    if (wake) work_cv_.notify_all();
}

void WorkerPool::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lk(mu_);
            // A worker without a job sleeps: one that looked out for the next
            // job took the CPU from the threads that make them, and post()
            // wakes a sleeper as soon as a job would otherwise wait.
            if (!stop_ && queue_.empty()) {
                ++idle_;
                work_cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
                --idle_;
            }
            if (stop_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        space_cv_.notify_one();
        job();
    }
}

}  // namespace vesk
