#pragma once
// The log repository over the file system. Every path from a request is cleaned lexically and must
// name /var/log or something below it (downloads may also name a /tmp/snapshot-* file); once the
// file or directory is open, the path the kernel resolved for it (symbolic links followed) must still
// lie inside the real /var/log (or be a real /tmp/snapshot-* entry), so a link placed in the log
// directory cannot expose files elsewhere.

#include <string>

#include "internal/modules/logs/domain/repositories/log_repository.hpp"

namespace taviro::modules::logs {

class FileLogRepository final : public LogRepository {
  public:
    // `logDir` and `tmpDir` are the directories that stand for "/var/log" and "/tmp" on disk.
    explicit FileLogRepository(std::string logDir = "/var/log", std::string tmpDir = "/tmp")
        : logDir_(std::move(logDir)), tmpDir_(std::move(tmpDir)) {}

    [[nodiscard]] Result<std::optional<std::vector<LogFile>>> ListLogFiles(const std::string& path) override;
    [[nodiscard]] Result<LogContent> ReadLogFile(const std::string& path, int64_t lines) override;
    [[nodiscard]] Result<std::string> GetLogFile(const std::string& path) override;

    // A line longer than this stops a tail with an error.
    static constexpr size_t kMaxLineLength = 64 * 1024;

  private:
    class Fd;
    enum class Area { Log, Snapshot };
    [[nodiscard]] Result<Fd> openConfined(const std::string& path, Area area, int flags,
                                          const std::string& refusal) const;

    std::string logDir_;
    std::string tmpDir_;
};

}  // namespace taviro::modules::logs
