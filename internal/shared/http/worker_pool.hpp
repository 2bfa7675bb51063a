#pragma once
// The worker pools of the request lanes: a fixed set of threads running queued jobs in arrival
// order, with a bounded queue that refuses new jobs when full.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace taviro::shared::http {

class WorkerPool {
  public:
    // `threads` threads (at least one) and a queue of at most `limit` waiting jobs. A positive
    // `niceness` runs the threads at that lower scheduling priority.
    WorkerPool(unsigned threads, size_t limit, int niceness = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`; false when the queue is full or the pool is stopping (the job is not run).
    [[nodiscard]] bool Submit(std::function<void()> job);
    // Refuses new jobs, runs the ones already queued and joins the threads. Safe to call twice.
    void Stop();

  private:
    void run();

    size_t limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace taviro::shared::http
