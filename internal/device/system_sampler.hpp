#pragma once
// The process-wide cache of the device's load figures and identity. It is filled once at start and
// then refreshed by three samplers (stats every 5 s, disk every 60 s, details every second), so the
// system routes answer from memory and never read /proc, /sys or run a program while a request waits.
//
// Locks: the stats lock guards SystemStats, the details lock SystemDetails, and the CPU manager has
// its own; the stats refresh takes the stats lock and then the CPU lock, nothing else holds two.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/device/process.hpp"
#include "internal/device/system_history.hpp"

namespace taviro::device {

struct SystemStats {
    double CPUUsage = 0;     // percent, moving average, one decimal
    double MemoryUsage = 0;  // percent, one decimal
    double DiskUsage = 0;    // percent of the root file system, not rounded
    std::string Uptime = "0s";
    std::string LoadAvg = "0.00";
    std::string Temperature = "0°C";
    std::string CPUInfo;
    std::string MemoryInfo;
    std::string DiskInfo;
    std::chrono::system_clock::time_point LastUpdate = std::chrono::system_clock::now();
};

template <class F>
void Fields(F& f, SystemStats& s) {
    f("cpu_usage", s.CPUUsage);
    f("memory_usage", s.MemoryUsage);
    f("disk_usage", s.DiskUsage);
    f("uptime", s.Uptime);
    f("load_avg", s.LoadAvg);
    f("temperature", s.Temperature);
    f("cpu_info", s.CPUInfo);
    f("memory_info", s.MemoryInfo);
    f("disk_info", s.DiskInfo);
    f("LastUpdate", s.LastUpdate);
}

struct SystemDetails {
    std::string Serial = "Unknown";  // "Unknown" until the identity has been read
    std::string Machine = "Unknown";
    std::string FirmwareVersion = "Unknown";
    std::string Uptime = "0s";
    std::string DateTime;  // UTC, YYYY-MM-DDThh:mm:ss
};

template <class F>
void Fields(F& f, SystemDetails& d) {
    f("sn", d.Serial);
    f("machine", d.Machine);
    f("firmware_version", d.FirmwareVersion);
    f("uptime", d.Uptime);
    f("datetime", d.DateTime);
}

// Where the readers look. The defaults are the device's own files.
struct SystemPaths {
    std::string Stat = "/proc/stat";
    std::string MemInfo = "/proc/meminfo";
    std::string Uptime = "/proc/uptime";
    std::string LoadAvg = "/proc/loadavg";
    std::string CPUInfo = "/proc/cpuinfo";
    std::vector<std::string> Temperature = {"/sys/class/thermal/thermal_zone0/temp",
                                            "/sys/class/hwmon/hwmon0/temp1_input",
                                            "/sys/class/hwmon/hwmon1/temp1_input"};
    std::string Serial = "/tmp/serial";
    std::string OSRelease = "/etc/os-release";
    std::string DiskRoot = "/";               // the file system whose usage is shown
    std::string NetClass = "/sys/class/net";  // the interfaces' traffic counters, for the history
};

// The CPU usage: a moving average over the last 10 samples of the aggregate /proc/stat counters.
class CPUManager {
  public:
    static constexpr size_t kHistory = 10;

    // Reads the counters once and, from the second successful read on, adds a sample when time
    // passed in them; the average is then recomputed (one decimal, halves away from zero).
    void updateCPU(const std::string& statPath);
    [[nodiscard]] double Average() const;

  private:
    mutable std::shared_mutex mu_;
    std::deque<double> history_;
    std::array<uint64_t, 7> previous_{};  // user nice system idle iowait irq softirq
    bool initialized_ = false;
    double average_ = 0;
};

// The readers. Each returns a value and never fails: a failure gives its fallback.
double getCPUUsage(CPUManager& cpu, const std::string& statPath);                   // 0
double getMemoryUsage(const std::string& meminfoPath);                              // 0
double getDiskUsage(const std::string& root);                                       // 0
std::string getUptime(const std::string& uptimePath);                               // "0s"
std::string getLoadAverage(const std::string& loadavgPath);                         // "0.00"
std::string getTemperature(const std::vector<std::string>& files);                  // "N/A"
std::string getSerial(const std::string& serialPath, const CommandRunner& runner);  // "N/A"
std::string getCPUInfo(const std::string& cpuinfoPath);                             // "Unknown CPU"
std::string getMemoryInfo(const std::string& meminfoPath);                          // "Unknown RAM"
std::string getDiskInfo(const std::string& root);                                   // "Unknown Disk"
std::string getMachine(const std::string& osReleasePath);                           // "Unknown"
std::string getFirmware(const std::string& osReleasePath);                          // "Unknown"

struct SamplerPeriods {
    std::chrono::milliseconds Stats{std::chrono::seconds(5)};
    std::chrono::milliseconds Disk{std::chrono::seconds(60)};
    std::chrono::milliseconds Details{std::chrono::seconds(1)};
};

class SystemCache {
  public:
    explicit SystemCache(SystemPaths paths = {}, const CommandRunner& runner = DefaultRunner());
    ~SystemCache();
    SystemCache(const SystemCache&) = delete;
    SystemCache& operator=(const SystemCache&) = delete;

    // Copies taken under the read side of the record's lock.
    [[nodiscard]] SystemStats GetCachedSystemStats() const;
    [[nodiscard]] SystemDetails GetCachedSystemDetails() const;
    [[nodiscard]] const SystemHistory& History() const { return history_; }

    void updateSystemStats();
    // Adds the current CPU and memory figures and the interfaces' counters to the history; the
    // stats sampler calls it after each refresh.
    void recordHistory();
    void updateSystemDisk();
    void updateSystemDetails();

    // Starts the three samplers; each sleeps its period, then refreshes, until the cache goes.
    void StartSamplers(SamplerPeriods periods = {});

  private:
    SystemPaths paths_;
    const CommandRunner& runner_;
    mutable std::shared_mutex statsMu_;
    SystemStats stats_;
    mutable std::shared_mutex detailsMu_;
    SystemDetails details_;
    CPUManager cpu_;
    SystemHistory history_;
    std::vector<std::jthread> samplers_;  // last: stopped before the state they refresh goes
};

// Process-wide: fills the cache once (stats, disk, details) and starts the samplers (once).
void StartSystemCache();
[[nodiscard]] SystemStats GetCachedSystemStats();
[[nodiscard]] SystemDetails GetCachedSystemDetails();
// The history's points later than `since` (seconds since the epoch), as SystemHistory::ToJSON.
[[nodiscard]] std::string GetSystemHistoryJSON(int64_t since);

}  // namespace taviro::device
