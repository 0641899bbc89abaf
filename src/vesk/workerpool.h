// A bounded pool of worker threads for the CPU-heavy steps of the hot path
// (id hashing, compression, encryption, decryption), and an in-order result
// queue on top of it, so that callers which hand work out in a sequence get
// the results back in that same sequence: the output of a parallel run is
// exactly that of a serial one.
//
//   WorkerPool pool;                      // one thread per usable CPU
//   OrderedResults<std::string> results;
//   for (...) {
//       results.push(pool.submit([data] { return hash(data); }));
//       while (results.size() > pool.threads() * 2) use(results.pop());
//   }
//   while (!results.empty()) use(results.pop());
//
// Memory stays bounded: submit() blocks while the pool's queue of waiting
// jobs is full, and callers bound their own in-flight results. Worker threads
// block the signals the program handles (spawn_thread), so signal handlers
// and check_signals() keep running on the main thread only. A job's
// exception is handed to whoever takes its result.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk {

// The number of CPUs the process may run on (its affinity mask), at least 1.
size_t usable_cpu_count();

class WorkerPool {
public:
    // threads 0: usable_cpu_count(). queue_limit 0: twice the thread count.
    explicit WorkerPool(size_t threads = 0, size_t queue_limit = 0);
    // Jobs not yet started are dropped (their results report a broken
    // promise); running ones finish; the threads are joined. Never throws.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    size_t threads() const { return workers_.size(); }
    size_t queue_limit() const { return queue_limit_; }

    // Queues a job; blocks while queue_limit jobs are waiting. The job must
    // not throw (submit() wraps jobs that may), and must not wait for
    // another job: a sleeping worker is woken only when more jobs wait than
    // workers are busy, so a job may wait for a busy worker to take it.
    void post(std::function<void()> job);
    // post() that never blocks: false (the job dropped) when the queue is
    // full or the pool stopping.
    bool try_post(std::function<void()> job);

    // Wakes every sleeping worker while jobs wait: for a caller about to
    // block on a result (post() wakes workers sparingly).
    void kick();
    // Queues f and returns the future of its result (or of its exception).
    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        post([task] { (*task)(); });
        return fut;
    }

private:
    void run();

    std::mutex mu_;
    std::condition_variable work_cv_;   // a job arrived, or stop
    std::condition_variable space_cv_;  // the queue has room again
    std::deque<std::function<void()>> queue_;
    size_t queue_limit_;
    bool stop_ = false;
    size_t idle_ = 0;  // workers waiting for a job
    std::vector<std::thread> workers_;
};

// Results of jobs taken in the order they were handed out.
template <class T>
class OrderedResults {
public:
    void push(std::future<T> f) { pending_.push_back(std::move(f)); }
    // The oldest result, waiting for it; its job's exception is rethrown.
    T pop() {
        std::future<T> f = std::move(pending_.front());
        pending_.pop_front();
        return f.get();
    }
    // Whether the oldest result is already there.
    bool front_ready() const {
        return !pending_.empty() &&
               pending_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    size_t size() const { return pending_.size(); }
    bool empty() const { return pending_.empty(); }
    // Waits for every outstanding job and drops the results (error paths: a
    // job must not outlive the data it works on). Never throws.
    void drain() noexcept {
        for (auto& f : pending_)
            if (f.valid()) f.wait();
        pending_.clear();
    }
    ~OrderedResults() { drain(); }

private:
    std::deque<std::future<T>> pending_;
};

}  // namespace vesk
