#pragma once
// The log repository over the file system. Every path from a request is cleaned lexically and must
// name /var/log or something below it (downloads may also name a /tmp/snapshot-* file); once the
// file or directory is open, the path the kernel resolved for it (symbolic links followed) must still
// lie inside the real /var/log (or be a real /tmp/snapshot-* entry), so a link placed in the log
// directory cannot expose files elsewhere.
//
// Memory stays small whatever the file's size: downloads hand the open file to the server, and a tail
// whose lines do not fit kInMemoryTail is written as its JSON answer to an unlinked temporary file in
// the spool directory, which the server sends like a download.

#include <string>

#include "internal/modules/logs/log_repository.hpp"

namespace taviro::modules::logs {

class FileLogRepository final : public LogRepository {
  public:
    // `logDir` and `tmpDir` are the directories that stand for "/var/log" and "/tmp" on disk.
    // `spoolDir` holds the temporary files of large tails.
    explicit FileLogRepository(std::string logDir = "/var/log", std::string tmpDir = "/tmp",
                               std::string spoolDir = "/var/tmp")
        : logDir_(std::move(logDir)), tmpDir_(std::move(tmpDir)), spoolDir_(std::move(spoolDir)) {}

    [[nodiscard]] Result<std::optional<std::vector<LogFile>>> ListLogFiles(const std::string& path) override;
    [[nodiscard]] Result<LogTail> ReadLogFile(const std::string& path, int64_t lines) override;
    [[nodiscard]] Result<shared::http::FileBody> GetLogFile(const std::string& path) override;

    // A line longer than this stops a tail with an error.
    static constexpr size_t kMaxLineLength = 64 * 1024;
    // A tail whose kept lines (with their bookkeeping) exceed this is answered from a spooled file.
    static constexpr size_t kInMemoryTail = 1024 * 1024;

  private:
    class Fd;
    enum class Area { Log, Snapshot };
    [[nodiscard]] Result<Fd> openConfined(const std::string& path, Area area, int flags,
                                          const std::string& refusal) const;
    // Writes the JSON answer of the lines after the first `skip` (at most `count` of them) of the
    // open file to an unlinked temporary file, ready to send.
    [[nodiscard]] Result<shared::http::FileBody> spoolTail(int fd, const std::string& path, int64_t skip,
                                                           int64_t count, int64_t total) const;

    std::string logDir_;
    std::string tmpDir_;
    std::string spoolDir_;
};

}  // namespace taviro::modules::logs
