#include <gtest/gtest.h>

#include "internal/shared/middleware/rate_limiter.hpp"

namespace taviro::shared::middleware {
namespace {

using namespace std::chrono_literals;

// A limiter of 50 per 5 s on a clock the test moves by hand.
struct Limited {
    RateLimiter::Clock::time_point now{std::chrono::hours(1)};
    RateLimiter limiter{50, 5s, [this] { return now; }};

    int admitted(const std::string& address, int requests) {
        int n = 0;
        for (int i = 0; i < requests; ++i) n += limiter.allow(address) ? 1 : 0;
        return n;
    }
};

TEST(RateLimiter, FiftyPerSlidingWindow) {
    Limited l;
    const auto start = l.now;
    EXPECT_EQ(l.admitted("10.0.0.1", 50), 50);
    EXPECT_FALSE(l.limiter.allow("10.0.0.1"));
    EXPECT_TRUE(l.limiter.allow("10.0.0.2"));  // addresses are counted apart

    // Refusals until just before the window has passed do not count and do not extend it.
    for (auto t : {1s, 3s, 4s}) {
        l.now = start + t;
        EXPECT_EQ(l.admitted("10.0.0.1", 20), 0);
    }
    l.now = start + 5s - 1ns;
    EXPECT_FALSE(l.limiter.allow("10.0.0.1"));
    // Exactly 5 s old no longer counts: the whole first burst has expired.
    l.now = start + 5s;
    EXPECT_EQ(l.admitted("10.0.0.1", 51), 50);
}

TEST(RateLimiter, SlidesRequestByRequest) {
    Limited l;
    const auto start = l.now;
    for (int i = 0; i < 50; ++i) {
        l.now = start + i * 100ms;
        ASSERT_TRUE(l.limiter.allow("a"));
    }
    l.now = start + 5s;  // only the first request (at start) has expired
    EXPECT_EQ(l.admitted("a", 3), 1);
    l.now = start + 5s + 250ms;  // two more (at 100 ms and 200 ms) have
    EXPECT_EQ(l.admitted("a", 3), 2);
}

TEST(RateLimiter, SweepForgetsSilentClients) {
    Limited l;
    const auto start = l.now;
    ASSERT_TRUE(l.limiter.allow("quiet"));
    l.now = start + 3s;
    ASSERT_TRUE(l.limiter.allow("busy"));
    l.now = start + 10s;
    l.limiter.Sweep();
    EXPECT_EQ(l.limiter.ClientCount(), 2u);  // silent for exactly 10 s: kept
    l.now = start + 10s + 1ms;
    l.limiter.Sweep();
    EXPECT_EQ(l.limiter.ClientCount(), 1u);

    // A refused client is still "seen" and so is not swept.
    l.now = start + 20s;
    EXPECT_EQ(l.admitted("busy", 51), 50);
    l.now = start + 24s;
    EXPECT_FALSE(l.limiter.allow("busy"));
    l.now = start + 34s;
    l.limiter.Sweep();
    EXPECT_EQ(l.limiter.ClientCount(), 1u);
}

}  // namespace
}  // namespace taviro::shared::middleware
