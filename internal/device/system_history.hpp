#pragma once
// The last hour of the device's load for the system page's charts: one point per stats refresh
// (every 5 s), 720 points, each with the CPU and memory usage and the received and sent bytes per
// second of up to 16 network interfaces. The buffer is allocated whole when it is made and never
// grows; interfaces beyond 16 are not kept.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

namespace taviro::device {

struct InterfaceCounters {
    uint64_t RxBytes = 0;
    uint64_t TxBytes = 0;
};

// Interface name -> byte counters, in name order.
using NetCounters = std::map<std::string, InterfaceCounters>;

// The counters of every interface under `classNet` (/sys/class/net: <if>/statistics/rx_bytes and
// tx_bytes) except the loopback. An interface whose counters cannot be read is left out.
[[nodiscard]] NetCounters ReadNetCounters(const std::string& classNet);

class SystemHistory {
  public:
    static constexpr size_t kPoints = 720;
    static constexpr size_t kInterfaces = 16;
    static constexpr int kIntervalSeconds = 5;

    // Adds a point. `at` is its time as shown (seconds since the epoch); `mono` times the counters
    // for the rates, so a step of the wall clock does not distort them. An interface's rate is
    // unknown (null) at its first point, after a point it was missing from, and when its counter
    // went backwards (a reset).
    void Record(std::chrono::system_clock::time_point at, std::chrono::steady_clock::time_point mono,
                double cpuPercent, double memoryPercent, const NetCounters& net);

    // The points later than `since` (seconds since the epoch), oldest first, as a JSON object:
    // {"interval": 5, "time": [...], "cpu": [...], "memory": [...],
    //  "interfaces": [{"name": ..., "rx": [...], "tx": [...]}, ...]}, interfaces by name, every
    // list as long as "time".
    [[nodiscard]] std::string ToJSON(int64_t since) const;

  private:
    static constexpr uint32_t kUnknown = UINT32_MAX;  // a rate with no value

    struct Slot {
        bool used = false;
        bool seenLast = false;  // present in the previous point
        std::string name;       // at most 15 bytes (kernel names): no allocation
        uint64_t lastSeen = 0;  // number of the last point the interface was present in
        InterfaceCounters previous;
        std::chrono::steady_clock::time_point previousAt;
        std::array<uint32_t, kPoints> rx;  // bytes per second, or kUnknown
        std::array<uint32_t, kPoints> tx;
    };

    Slot* slotFor(const std::string& name);

    mutable std::shared_mutex mu_;
    uint64_t count_ = 0;  // points recorded so far; point n lives at index n % kPoints
    std::array<int64_t, kPoints> time_{};
    std::array<uint16_t, kPoints> cpu_{};  // tenths of a percent
    std::array<uint16_t, kPoints> memory_{};
    std::array<Slot, kInterfaces> slots_{};
};

}  // namespace taviro::device
