#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/modules/logs/log_file.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::logs {

class LogRepository {
  public:
    virtual ~LogRepository() = default;
    // The entries of a directory under /var/log in name order; nullopt when none is listed.
    [[nodiscard]] virtual Result<std::optional<std::vector<LogFile>>> ListLogFiles(
        const std::string& path) = 0;
    // The last `lines` lines of a file under /var/log (all of them when lines <= 0) and its line count.
    [[nodiscard]] virtual Result<LogTail> ReadLogFile(const std::string& path, int64_t lines) = 0;
    // A file under /var/log or a /tmp/snapshot-* file, open for sending.
    [[nodiscard]] virtual Result<shared::http::FileBody> GetLogFile(const std::string& path) = 0;
};

}  // namespace taviro::modules::logs
