/*
 * Keeps the times of each address's admitted requests and refuses a new one while the window
 * already holds the full rate. Requests and sweeps share the map under one mutex, which full()
 * expects its caller to hold. A background thread sweeps out silent addresses so the map does not
 * keep them forever.
 */
#include "internal/shared/middleware/rate_limiter.hpp"

#include <condition_variable>

namespace taviro::shared::middleware {

RateLimiter::RateLimiter(size_t rate, Clock::duration window, TimeSource now)
    : rate_(rate), window_(window), now_(std::move(now)) {}

RateLimiter::~RateLimiter() {
    sweeper_.request_stop();
    if (sweeper_.joinable()) sweeper_.join();
}

bool RateLimiter::allow(const std::string& address) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    auto [it, added] = clients_.try_emplace(address);
    Client& c = it->second;
    c.lastSeen = now;
    if (added) {
        c.requests.push_back(now);
        return true;
    }
    if (full(c, now)) return false;
    c.requests.push_back(now);
    return true;
}

bool RateLimiter::full(Client& c, Clock::time_point now) const {
    // Only the times strictly later than now - window still count; they are kept oldest first, so
    // the expired ones are at the front and go.
    const auto cutoff = now - window_;
    while (!c.requests.empty() && c.requests.front() <= cutoff) c.requests.pop_front();
    // With a rate of 50 and a window of 5 s, fifty requests admitted at 0 s block another at 4.9 s
    // but have all expired at exactly 5 s.
    return c.requests.size() >= rate_;
}

void RateLimiter::Sweep() {
    std::lock_guard lock(mu_);
    const auto cutoff = now_() - 2 * window_;
    // An address silent this long has no time left inside the window, so forgetting it gives back
    // no allowance early.
    std::erase_if(clients_, [&](const auto& entry) { return entry.second.lastSeen < cutoff; });
}

size_t RateLimiter::ClientCount() {
    std::lock_guard lock(mu_);
    return clients_.size();
}

void RateLimiter::StartSweeper() {
    if (sweeper_.joinable()) return;
    sweeper_ = std::jthread([this](std::stop_token stop) { cleanupRoutine(stop); });
}

void RateLimiter::cleanupRoutine(const std::stop_token& stop) {
    std::mutex sleepMu;
    std::condition_variable_any wake;
    const auto period = 2 * window_;
    auto next = Clock::now() + period;
    while (true) {
        {
            std::unique_lock lock(sleepMu);
            // The predicate is always false, so a spurious wake goes back to sleep; only the
            // deadline or a stop request ends the wait.
            wake.wait_until(lock, stop, next, [] { return false; });
        }
        if (stop.stop_requested()) return;
        Sweep();
        next += period;
        if (next < Clock::now()) next = Clock::now() + period;  // after a long stall, no burst of sweeps
    }
}

std::unique_ptr<RateLimiter> NewRateLimiter(size_t rate, RateLimiter::Clock::duration window) {
    auto limiter = std::make_unique<RateLimiter>(rate, window);
    limiter->StartSweeper();
    return limiter;
}

}  // namespace taviro::shared::middleware
