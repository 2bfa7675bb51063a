#pragma once
// The per-address sliding-window request limit applied by the session gate to every request.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace taviro::shared::middleware {

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    using TimeSource = std::function<Clock::time_point()>;

    // A limiter without a sweeper; `now` is the monotonic clock unless another source is given.
    RateLimiter(size_t rate, Clock::duration window, TimeSource now = Clock::now);
    ~RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Admits (true) or refuses (false) one request from `address`. Refused requests are not
    // recorded, but they keep the address from being swept.
    [[nodiscard]] bool allow(const std::string& address);

    // One sweep: forgets every address silent for more than two windows.
    void Sweep();

    // Starts the background sweeper, one sweep every two windows until the limiter is destroyed.
    void StartSweeper();

    [[nodiscard]] size_t ClientCount();

  private:
    struct Client {
        std::deque<Clock::time_point> requests;  // admitted requests, oldest first
        Clock::time_point lastSeen;
    };

    // Drops the client's times that have left the window; true when the rest fill the rate.
    bool full(Client& c, Clock::time_point now) const;
    void cleanupRoutine(const std::stop_token& stop);

    std::mutex mu_;
    std::unordered_map<std::string, Client> clients_;
    const size_t rate_;
    const Clock::duration window_;
    const TimeSource now_;
    std::jthread sweeper_;  // last: stopped and joined before the members above go away
};

// Makes a limiter and starts its sweeper.
std::unique_ptr<RateLimiter> NewRateLimiter(size_t rate, RateLimiter::Clock::duration window);

// The server's limit: 50 requests per sliding 5 seconds per address.
inline constexpr size_t kRequestsPerWindow = 50;
inline constexpr std::chrono::seconds kRequestWindow{5};

}  // namespace taviro::shared::middleware
