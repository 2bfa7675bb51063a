#pragma once

#include <memory>
#include <string>

#include "internal/modules/logs/file_log_repository.hpp"
#include "internal/modules/logs/journal.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::logs {

class LogHandler {
  public:
    LogHandler(std::shared_ptr<FileLogRepository> repo, std::shared_ptr<JournalReader> journal)
        : repo_(std::move(repo)), journal_(std::move(journal)) {}

    void GetLogFiles(shared::http::Ctx& c);
    void GetLogContent(shared::http::Ctx& c);
    void DownloadLogFile(shared::http::Ctx& c);
    void SearchLogFile(shared::http::Ctx& c);
    void FollowLogFile(shared::http::Ctx& c);
    void GetJournal(shared::http::Ctx& c);

    // A search text is 1 to this many bytes.
    static constexpr size_t kMaxSearchText = 256;
    static constexpr size_t kMaxSearchMatches = 1000;

  private:
    std::shared_ptr<FileLogRepository> repo_;
    std::shared_ptr<JournalReader> journal_;
};

// The `lines` query value: a decimal integer, 100 when it does not parse.
int64_t ParseLineCount(std::string_view text);

// The Content-Disposition value for a download of `path`: its base name as a quoted string, with
// quotes and backslashes escaped and control characters replaced, so no name can break the header.
std::string AttachmentDisposition(std::string_view path);

}  // namespace taviro::modules::logs
