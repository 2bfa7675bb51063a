/*
 * Mounts the log routes under /api/logs. Initialize builds one handler over a file repository and
 * a journal reader, and each route ends in a closure that calls it. A "logs" "view" permission
 * step comes first on every route, and the download has an audit step, fed from the `path` query
 * value, between that check and the handler.
 */
#include "internal/modules/logs/module.hpp"

#include "internal/modules/logs/file_log_repository.hpp"
#include "internal/modules/logs/log_handler.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::logs {

Result<> LogsModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    handler_ = std::make_shared<LogHandler>(std::make_shared<FileLogRepository>(),
                                            std::make_shared<JournalReader>());
    using shared::middleware::RequirePermission;
    // The closures copy this shared_ptr instead of capturing `this`, so the handler lives as long
    // as a closure holds it.
    auto h = handler_;
    app.Group("/api/logs")
        .Get("/files", RequirePermission(deps.DB, "logs", "view"),
             [h](shared::http::Ctx& c) { h->GetLogFiles(c); })
        .Get("/content", RequirePermission(deps.DB, "logs", "view"),
             [h](shared::http::Ctx& c) { h->GetLogContent(c); })
        .Get("/download", RequirePermission(deps.DB, "logs", "view"),
             shared::audit::Audited("system", "log-downloaded", shared::audit::QueryValue("path")),
             [h](shared::http::Ctx& c) { h->DownloadLogFile(c); })
        .Get("/search", RequirePermission(deps.DB, "logs", "view"),
             [h](shared::http::Ctx& c) { h->SearchLogFile(c); })
        .Get("/follow", RequirePermission(deps.DB, "logs", "view"),
             [h](shared::http::Ctx& c) { h->FollowLogFile(c); })
        .Get("/journal", RequirePermission(deps.DB, "logs", "view"),
             [h](shared::http::Ctx& c) { h->GetJournal(c); });
    return {};
}

// The module offers no cards, so the list is empty.
std::vector<shared::registry::Widget> LogsModule::GetWidgets() const {
    return {};
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<LogsModule>();
}

}  // namespace taviro::modules::logs
