#pragma once
// The worker pools of the request lanes: a fixed set of threads running queued jobs, with a bounded
// queue that refuses new jobs when full. Jobs carry the key of their requester (the peer address);
// the threads take the keys with waiting jobs in turn, one job each, and each key's jobs in arrival
// order, so however many jobs one key queues the others' wait behind at most one of them per key.
// A pool may also cap the jobs one key has in it at once (waiting or running).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace taviro::shared::http {

class WorkerPool {
  public:
    // `threads` threads (at least one) and a queue of at most `limit` waiting jobs. A positive
    // `niceness` runs the threads at that lower scheduling priority; a positive `perKey` caps the
    // jobs of one key.
    WorkerPool(unsigned threads, size_t limit, int niceness = 0, size_t perKey = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    enum class Queued { Yes, Full, KeyFull };
    // Queues `job` for `key`. Full (the queue is full or the pool is stopping) or KeyFull (the key
    // has its cap of jobs in the pool): the job is not run.
    [[nodiscard]] Queued Submit(const std::string& key, std::function<void()> job);
    // Queues a job of no particular key (all such share one turn); false when it is not run.
    [[nodiscard]] bool Submit(std::function<void()> job) { return Submit({}, std::move(job)) == Queued::Yes; }
    // Refuses new jobs, runs the ones already queued and joins the threads. Safe to call twice.
    void Stop();

  private:
    struct Turn {
        std::deque<std::function<void()>> jobs;
        size_t held = 0;  // waiting and running
    };
    void run();

    size_t limit_;
    size_t perKey_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Turn> keys_;
    std::deque<std::string> turns_;  // the keys with waiting jobs, in the order they are served
    size_t waiting_ = 0;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace taviro::shared::http
