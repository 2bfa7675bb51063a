/*
 * Submit files a job under its key, and the threads in run take the keys round robin, running each
 * job without the lock. A key stands in turns_ once while it has waiting jobs, and its entry in
 * keys_ lasts until held falls to zero. Stop lets the threads drain the queue before they exit.
 */
#include "internal/shared/http/worker_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace taviro::shared::http {

WorkerPool::WorkerPool(unsigned threads, size_t limit, int niceness, size_t perKey)
    : limit_(limit), perKey_(perKey) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i)
        threads_.emplace_back([this, niceness] {
            // On Linux this lowers the calling thread alone, not the process.
            if (niceness > 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
            run();
        });
}

WorkerPool::~WorkerPool() {
    Stop();
}

WorkerPool::Queued WorkerPool::Submit(const std::string& key, std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_ || waiting_ >= limit_) return Queued::Full;
    auto [it, added] = keys_.try_emplace(key);
    Turn& turn = it->second;
    if (perKey_ > 0 && turn.held >= perKey_) return Queued::KeyFull;
    // A key with waiting jobs is already in turns_; a second entry would give it two turns a
    // round.
    if (turn.jobs.empty()) turns_.push_back(key);
    turn.jobs.push_back(std::move(job));
    ++turn.held;
    ++waiting_;
    cv_.notify_one();
    return Queued::Yes;
}

void WorkerPool::Stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    // Joined without mu_, which the threads need to drain the queue.
    for (auto& t : threads_) t.join();
}

void WorkerPool::run() {
    while (true) {
        std::function<void()> job;
        std::string key;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || waiting_ > 0; });
            if (waiting_ == 0) return;  // stopping and drained
            key = std::move(turns_.front());
            turns_.pop_front();
            Turn& turn = keys_.at(key);
            job = std::move(turn.jobs.front());
            turn.jobs.pop_front();
            --waiting_;
            // With A1, A2 and B1 queued, the order taken is A1, B1, A2.
            if (!turn.jobs.empty()) turns_.push_back(key);  // its next job waits for the next round
        }
        job();
        job = nullptr;  // what the job holds goes before its key is counted out
        std::lock_guard lock(mu_);
        auto it = keys_.find(key);
        if (--it->second.held == 0) keys_.erase(it);
    }
}

}  // namespace taviro::shared::http
