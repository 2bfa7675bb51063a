#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/device/process.hpp"
#include "internal/device/system_sampler.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::system {

// Where the handler takes its figures from and how it makes a snapshot. The defaults are the
// process-wide statistics cache, the device's /tmp and the maker's script found on PATH.
struct SystemSources {
    std::function<device::SystemStats()> Stats = [] { return device::GetCachedSystemStats(); };
    std::function<device::SystemDetails()> Details = [] { return device::GetCachedSystemDetails(); };
    std::function<std::string(int64_t since)> History = [](int64_t since) {
        return device::GetSystemHistoryJSON(since);
    };
    const device::CommandRunner* Runner = &device::DefaultRunner();
    std::string TmpDir = "/tmp";
};

class SystemHandler {
  public:
    explicit SystemHandler(SystemSources sources = {}) : sources_(std::move(sources)) {}

    void GetSystemStats(shared::http::Ctx& c) const;
    // The last hour of CPU, memory and traffic; the query's `since` (seconds since the epoch)
    // keeps only the points after it.
    void GetSystemHistory(shared::http::Ctx& c) const;
    void DownloadSnapshot(shared::http::Ctx& c);
    void GetCPUWidget(shared::http::Ctx& c) const;
    void GetMemoryWidget(shared::http::Ctx& c) const;
    void GetDiskWidget(shared::http::Ctx& c) const;
    void GetStatsWidget(shared::http::Ctx& c) const;
    void GetDetailsWidget(shared::http::Ctx& c) const;
    void GetSnapshotWidget(shared::http::Ctx& c) const;

  private:
    SystemSources sources_;
    // One snapshot at a time: every run shares the archive's name under /tmp.
    std::mutex snapshotMu_;
};

// The snapshot card's fixed HTML.
extern const std::string_view kSnapshotWidgetHTML;

}  // namespace taviro::modules::system
