// The limiter under concurrent requests and a running sweeper (also run under the tsan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/shared/middleware/rate_limiter.hpp"

namespace taviro::shared::middleware {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterConcurrency, OneAddressFromManyThreadsGetsExactlyTheRate) {
    // A clock that stands still: every admitted request stays in the window.
    const RateLimiter::Clock::time_point frozen{std::chrono::hours(1)};
    RateLimiter limiter(50, 5s, [frozen] { return frozen; });
    std::atomic<int> admitted{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) admitted += limiter.allow("10.0.0.1") ? 1 : 0;
        });
    threads.clear();  // joins
    EXPECT_EQ(admitted.load(), 50);
    EXPECT_EQ(limiter.ClientCount(), 1u);
}

TEST(RateLimiterConcurrency, SweeperRunsWhileRequestsArrive) {
    // A short window makes the sweeper tick every 20 ms while eight threads send from their own
    // addresses and one shared address.
    auto limiter = NewRateLimiter(50, 10ms);
    std::atomic<int> sharedAdmitted{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const auto until = std::chrono::steady_clock::now() + 150ms;
            int n = 0;
            while (std::chrono::steady_clock::now() < until) {
                // Addresses come and go as the sweeper forgets them.
                (void)limiter->allow("10.1." + std::to_string(t) + "." + std::to_string(n++ % 200));
                sharedAdmitted += limiter->allow("10.2.0.1") ? 1 : 0;
                (void)limiter->ClientCount();
            }
        });
    threads.clear();
    EXPECT_GE(sharedAdmitted.load(), 50);
    // Everything falls silent: two sweeps later no address is left.
    for (int i = 0; i < 100 && limiter->ClientCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(limiter->ClientCount(), 0u);
}

}  // namespace
}  // namespace taviro::shared::middleware
