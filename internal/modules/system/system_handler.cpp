#include "internal/modules/system/system_handler.hpp"
#include "internal/shared/text/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace taviro::modules::system {

const std::string_view kSnapshotWidgetHTML =
    "\n"
    "\t\t<div class=\"text-center p-2\">\n"
    "\t\t\t<i class=\"bi bi-archive\" style=\"font-size: 2rem; color: #0d6efd;\"></i>\n"
    "\t\t\t<h6 class=\"mt-1 mb-2\" data-translate=\"System Logs\">System Logs</h6>\n"
    "\t\t\t<button class=\"btn btn-primary btn-sm\" onclick=\"window.downloadLogsSnapshot()\">\n"
    "\t\t\t\t<i class=\"bi bi-download\"></i> <span data-translate=\"Download Snapshot\">Download "
    "Snapshot</span>\n"
    "\t\t\t</button>\n"
    "\t\t</div>\n"
    "\t";

namespace {

constexpr std::string_view kArchivePrefix = "ulvane-info";
constexpr std::string_view kArchiveName = "ulvane-info.tar.gz";
constexpr std::string_view kSnapshotScript = "ulvane-info.sh";

using shared::text::Trim;

// "hh:mm:ss" of `t` in local time.
std::string clockTime(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Removes the files of `dir` whose names begin with the archive prefix, left over from earlier
// snapshots. Failures are of no consequence.
void removeStaleArchives(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.starts_with(kArchivePrefix)) (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// Removes the archive when the request is done with it, whichever way it ends.
class ArchiveRemover {
  public:
    explicit ArchiveRemover(std::string path) : path_(std::move(path)) {}
    ~ArchiveRemover() { (void)::unlink(path_.c_str()); }
    ArchiveRemover(const ArchiveRemover&) = delete;
    ArchiveRemover& operator=(const ArchiveRemover&) = delete;

  private:
    std::string path_;
};

// The archive as the snapshot script leaves it: a regular file of root's that is not empty.
bool isRootsArchive(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_size > 0;
}

json::Json gauge(std::string_view label, double value, const std::string& info) {
    return json::Json{{"info", info}, {"label", label}, {"unit", "%"}, {"value", value}};
}

}  // namespace

void SystemHandler::GetSystemStats(shared::http::Ctx& c) const {
    c.JSON(sources_.Stats());
}

void SystemHandler::GetSystemHistory(shared::http::Ctx& c) const {
    const std::string text = c.Query("since");
    int64_t since = INT64_MIN;
    if (!text.empty()) {
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), since);
        if (ec != std::errc() || ptr != text.data() + text.size())
            return c.Error(400, "since must be a number of seconds");
    }
    c.Set("Content-Type", "application/json");
    c.Send(sources_.History(since));
}

void SystemHandler::GetCPUWidget(shared::http::Ctx& c) const {
    auto s = sources_.Stats();
    c.JSON(gauge("CPU Usage", s.CPUUsage, s.CPUInfo));
}

void SystemHandler::GetMemoryWidget(shared::http::Ctx& c) const {
    auto s = sources_.Stats();
    c.JSON(gauge("Memory Usage", s.MemoryUsage, s.MemoryInfo));
}

void SystemHandler::GetDiskWidget(shared::http::Ctx& c) const {
    auto s = sources_.Stats();
    c.JSON(gauge("Disk Usage", s.DiskUsage, s.DiskInfo));
}

void SystemHandler::GetStatsWidget(shared::http::Ctx& c) const {
    auto s = sources_.Stats();
    c.JSON(json::Json{
        {"cpu", s.CPUUsage},
        {"cpu_info", s.CPUInfo},
        {"disk", s.DiskUsage},
        {"disk_info", s.DiskInfo},
        {"load_avg", s.LoadAvg},
        {"mem_info", s.MemoryInfo},
        {"memory", s.MemoryUsage},
        {"temp", s.Temperature},
        {"timestamp", clockTime(s.LastUpdate)},
        {"uptime", s.Uptime},
    });
}

void SystemHandler::GetDetailsWidget(shared::http::Ctx& c) const {
    c.JSON(sources_.Details());
}

void SystemHandler::GetSnapshotWidget(shared::http::Ctx& c) const {
    c.JSON(json::Json{{"content", kSnapshotWidgetHTML}, {"title", "Log Snapshot"}});
}

void SystemHandler::DownloadSnapshot(shared::http::Ctx& c) {
    std::lock_guard lock(snapshotMu_);
    const device::CommandRunner& runner = *sources_.Runner;

    removeStaleArchives(sources_.TmpDir);
    auto made = runner.Run({std::string(kSnapshotScript)});
    if (!made || made->status != 0) return c.Error(500, "failed to create snapshot");

    auto found = runner.Run({"find", sources_.TmpDir, "-name", std::string(kArchiveName), "-type", "f"});
    if (!found || found->status != 0 || found->out.empty()) return c.Error(500, "snapshot file not found");

    // The whole output is taken as one path; two finds make a path that does not exist.
    std::string path(Trim(found->out));
    // Only the archive where the script writes it is ours to send and remove: directly in the
    // snapshot directory, a regular file (no link followed) of root's.
    const std::string expected = sources_.TmpDir + "/" + std::string(kArchiveName);
    std::optional<ArchiveRemover> remover;
    if (path == expected) remover.emplace(path);

    struct stat st {};
    if (path != expected || ::lstat(path.c_str(), &st) != 0 || !isRootsArchive(st))
        return c.Error(500, "snapshot file is empty or missing");
    shared::http::FileBody file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK), 0);
    if (!file.Open()) return c.Error(500, "failed to read snapshot");
    if (::fstat(file.Fd(), &st) != 0 || !isRootsArchive(st))
        return c.Error(500, "snapshot file is empty or missing");
    // The open descriptor keeps the bytes readable after the remover unlinks the name.
    file = shared::http::FileBody(file.Release(), static_cast<uint64_t>(st.st_size));

    std::string name = std::filesystem::path(path).filename().string();
    c.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    c.Set("Content-Type", "application/octet-stream");
    c.Set("Content-Length", std::to_string(st.st_size));
    c.Set("Cache-Control", "no-cache");
    c.Res().body.clear();
    c.Status(200).SendFileBody(std::move(file));
}

}  // namespace taviro::modules::system
