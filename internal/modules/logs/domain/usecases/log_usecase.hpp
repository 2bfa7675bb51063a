/*
 * Passes log requests on to the shared repository under the names its callers use. Paths, line
 * counts and errors go through unchanged, so checking a path is left to the repository.
 */
#pragma once

#include <memory>

#include "internal/modules/logs/domain/repositories/log_repository.hpp"

namespace taviro::modules::logs {

class LogUsecase {
  public:
    explicit LogUsecase(std::shared_ptr<LogRepository> repo) : repo_(std::move(repo)) {}

    // A failed listing is an error, while a listing without a list is a success holding nothing.
    [[nodiscard]] Result<std::optional<std::vector<LogFile>>> GetLogFiles(const std::string& path) {
        return repo_->ListLogFiles(path);
    }
    [[nodiscard]] Result<LogTail> GetLogContent(const std::string& path, int64_t lines) {
        return repo_->ReadLogFile(path, lines);
    }
    [[nodiscard]] Result<shared::http::FileBody> DownloadLogFile(const std::string& path) {
        return repo_->GetLogFile(path);
    }

  private:
    std::shared_ptr<LogRepository> repo_;
};

}  // namespace taviro::modules::logs
