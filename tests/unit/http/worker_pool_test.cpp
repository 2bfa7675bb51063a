// The lanes' worker pool: jobs run on its threads, a full queue refuses, a stop drains what is queued.
#include "internal/shared/http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace taviro::shared::http {
namespace {

TEST(WorkerPool, RunsJobsOnItsOwnThreads) {
    WorkerPool pool(3, 100);
    std::mutex mu;
    std::set<std::thread::id> seen;
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(pool.Submit([&] {
            std::lock_guard g(mu);
            seen.insert(std::this_thread::get_id());
            ++done;
        }));
    pool.Stop();
    EXPECT_EQ(done, 50);
    EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
    EXPECT_LE(seen.size(), 3u);
}

TEST(WorkerPool, AFullQueueRefusesAndAStopDrainsTheQueue) {
    WorkerPool pool(1, 2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    ASSERT_TRUE(pool.Submit([&] {
        started.set_value();
        gate.wait();
    }));
    started.get_future().wait();  // the only thread is busy; the queue is empty
    std::atomic<int> ran{0};
    EXPECT_TRUE(pool.Submit([&] { ++ran; }));
    EXPECT_TRUE(pool.Submit([&] { ++ran; }));
    EXPECT_FALSE(pool.Submit([&] { ++ran; })) << "a third waiting job exceeds the limit of 2";

    std::thread stopper([&] { pool.Stop(); });
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran, 2) << "queued jobs run before the threads end";
    EXPECT_FALSE(pool.Submit([&] { ++ran; })) << "a stopped pool takes nothing";
    pool.Stop();  // a second stop is harmless
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace taviro::shared::http
