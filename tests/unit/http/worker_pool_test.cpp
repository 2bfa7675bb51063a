// The lanes' worker pool: jobs run on its threads, a full queue refuses, a stop drains what is queued.
#include "internal/shared/http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

TEST(WorkerPool, KeysAreServedInTurnAndEachHoldsItsCapAtMost) {
    WorkerPool pool(1, 100, 0, 2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    ASSERT_EQ(pool.Submit("busy",
                          [&] {
                              started.set_value();
                              gate.wait();
                          }),
              WorkerPool::Queued::Yes);
    started.get_future().wait();
    std::mutex mu;
    std::vector<std::string> order;
    auto job = [&](std::string name) {
        return [&, name] {
            std::lock_guard g(mu);
            order.push_back(name);
        };
    };
    // "a" queues two jobs before "b" and "c" queue one each; a third of "a" is over its cap, while
    // "busy" (one running) still has room for one more.
    EXPECT_EQ(pool.Submit("a", job("a1")), WorkerPool::Queued::Yes);
    EXPECT_EQ(pool.Submit("a", job("a2")), WorkerPool::Queued::Yes);
    EXPECT_EQ(pool.Submit("a", job("a3")), WorkerPool::Queued::KeyFull);
    EXPECT_EQ(pool.Submit("b", job("b1")), WorkerPool::Queued::Yes);
    EXPECT_EQ(pool.Submit("busy", job("busy2")), WorkerPool::Queued::Yes);
    EXPECT_EQ(pool.Submit("busy", job("busy3")), WorkerPool::Queued::KeyFull);
    EXPECT_EQ(pool.Submit("c", job("c1")), WorkerPool::Queued::Yes);
    release.set_value();
    // Once its jobs are done, a key may queue again.
    while (true) {
        {
            std::lock_guard g(mu);
            if (order.size() == 5) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pool.Submit("a", job("a4")), WorkerPool::Queued::Yes);
    pool.Stop();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "busy2", "c1", "a2", "a4"}));
}

}  // namespace
}  // namespace taviro::shared::http
