#pragma once
// The last hour of the device's load for the system page's charts: one point per stats refresh
// (every 5 s), 720 points, each with the CPU and memory usage and the received and sent bytes per
// second of up to 16 network interfaces. The points are allocated at the first one, and each
// interface's rates when an interface is first kept in its place (a device has a few: most places
// are never made); nothing grows beyond that. Interfaces beyond 16 are not kept.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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
    struct Points {
        std::array<int64_t, kPoints> time{};
        std::array<uint16_t, kPoints> cpu{};  // tenths of a percent
        std::array<uint16_t, kPoints> memory{};
    };
    std::unique_ptr<Points> points_;                        // made by the first Record
    std::array<std::unique_ptr<Slot>, kInterfaces> slots_;  // each made for the first interface kept in it
};

}  // namespace taviro::device
