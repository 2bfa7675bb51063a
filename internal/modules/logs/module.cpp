#include "internal/modules/logs/module.hpp"

#include "internal/modules/logs/log_handler.hpp"
#include "internal/modules/logs/file_log_repository.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::logs {

Result<> LogsModule::Initialize(shared::http::App& app, const shared::registry::Dependencies&) {
    handler_ = std::make_shared<LogHandler>(std::make_shared<FileLogRepository>());
    using shared::middleware::RequirePermission;
    auto h = handler_;
    app.Group("/api/logs")
        .Get("/files", RequirePermission("logs", "view"), [h](shared::http::Ctx& c) { h->GetLogFiles(c); })
        .Get("/content", RequirePermission("logs", "view"),
             [h](shared::http::Ctx& c) { h->GetLogContent(c); })
        .Get("/download", RequirePermission("logs", "view"),
             [h](shared::http::Ctx& c) { h->DownloadLogFile(c); });
    return {};
}

std::vector<shared::registry::Widget> LogsModule::GetWidgets() const {
    return {};
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<LogsModule>();
}

}  // namespace taviro::modules::logs
