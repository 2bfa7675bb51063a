#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/modules/system/domain/usecases/system_usecase.hpp"
#include "internal/shared/http/ctx.hpp"
#include "internal/shared/utils/command_runner.hpp"
#include "internal/shared/utils/system_cache.hpp"

namespace taviro::modules::system {

// Where the handler takes its figures from and how it makes a snapshot. The defaults are the
// process-wide statistics cache, the device's /tmp and the maker's script found on PATH.
struct SystemSources {
    std::function<utils::SystemStats()> Stats = [] { return utils::GetCachedSystemStats(); };
    std::function<utils::SystemDetails()> Details = [] { return utils::GetCachedSystemDetails(); };
    std::function<std::string(int64_t since)> History = [](int64_t since) {
        return utils::GetSystemHistoryJSON(since);
    };
    const utils::CommandRunner* Runner = &utils::DefaultRunner();
    std::string TmpDir = "/tmp";
};

class SystemHandler {
  public:
    explicit SystemHandler(std::shared_ptr<SystemUsecase> usecase, SystemSources sources = {})
        : usecase_(std::move(usecase)), sources_(std::move(sources)) {}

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
    std::shared_ptr<SystemUsecase> usecase_;
    SystemSources sources_;
    // One snapshot at a time: every run shares the archive's name under /tmp.
    std::mutex snapshotMu_;
};

// The snapshot card's fixed HTML.
extern const std::string_view kSnapshotWidgetHTML;

}  // namespace taviro::modules::system
