#pragma once
// The sleep of every background task: it ends at once when the task is asked to stop, so shutdown
// and tests never wait out a period.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace taviro::device {

// Sleeps for `period` unless a stop is requested first. Returns true when the whole period passed,
// false when the task should stop.
template <class Rep, class Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> period) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace taviro::device
