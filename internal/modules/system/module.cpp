/*
 * Puts the system module on the HTTP app: one handler, built from the module's sources, serves
 * both an API group and a group of widget cards. Each route passes a check for the view permission
 * on system before its handler runs. The widget list names the card paths as plain strings, so a
 * path changed in the routes must be changed there too.
 */
#include "internal/modules/system/module.hpp"

#include "internal/shared/audit/audit.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::system {

Result<> SystemModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    // The handler gets its own copy of the sources, so a later change to sources_ would not reach
    // it. The copied Runner is still a plain pointer, and what it points to must outlive the
    // handler.
    handler_ = std::make_shared<SystemHandler>(sources_);

    using shared::http::Ctx;
    using shared::http::Lane;
    using shared::middleware::RequirePermission;
    // Each route lambda copies this shared pointer, so the handler lives as long as the routes do.
    auto h = handler_;
    // Snapshot needs the worker lane because it runs a script and holds a mutex while it waits.
    app.Group("/api/system")
        .Get("/stats", Lane::Inline, RequirePermission(deps.DB, "system", "view"),
             [h](Ctx& c) { h->GetSystemStats(c); })
        // Up to some 200 KB of JSON written from the whole hour: off the I/O threads.
        .Get("/history", Lane::Worker, RequirePermission(deps.DB, "system", "view"),
             [h](Ctx& c) { h->GetSystemHistory(c); })
        .Get("/snapshot", Lane::Worker, RequirePermission(deps.DB, "system", "view"),
             shared::audit::Audited("system", "snapshot-downloaded", shared::audit::Fixed("snapshot")),
             [h](Ctx& c) { h->DownloadSnapshot(c); });
    // These stay inline: they answer from the sources' figures or from fixed HTML. The snapshot
    // card only returns its markup and makes no archive.
    app.Group("/api/widgets/system")
        .Get("/cpu", Lane::Inline, RequirePermission(deps.DB, "system", "view"),
             [h](Ctx& c) { h->GetCPUWidget(c); })
        .Get("/memory", Lane::Inline, RequirePermission(deps.DB, "system", "view"),
             [h](Ctx& c) { h->GetMemoryWidget(c); })
        .Get("/disk", Lane::Inline, RequirePermission(deps.DB, "system", "view"),
             [h](Ctx& c) { h->GetDiskWidget(c); })
        .Get("/stats", Lane::Inline, RequirePermission(deps.DB, "system", "view"),
             [h](Ctx& c) { h->GetStatsWidget(c); })
        .Get("/details", Lane::Inline, RequirePermission(deps.DB, "system", "view"),
             [h](Ctx& c) { h->GetDetailsWidget(c); })
        .Get("/snapshot", Lane::Inline, RequirePermission(deps.DB, "system", "view"),
             [h](Ctx& c) { h->GetSnapshotWidget(c); });
    return {};
}

// Reads no member, so it gives the same list before and after Initialize. The permission is
// spelled action first here, while the routes pass the module first.
std::vector<shared::registry::Widget> SystemModule::GetWidgets() const {
    return {
        {"system-cpu", "CPU Usage", "Current CPU usage percentage", "/api/widgets/system/cpu", "small", 5,
         "view:system", "progressbar"},
        {"system-memory", "Memory Usage", "Current memory usage percentage", "/api/widgets/system/memory",
         "small", 5, "view:system", "progressbar"},
        {"system-disk", "Disk Usage", "Current disk usage percentage", "/api/widgets/system/disk", "small",
         20, "view:system", "progressbar"},
        {"system-stats", "System Stats", "Complete system statistics", "/api/widgets/system/stats", "medium",
         20, "view:system", "list"},
        {"system-details", "System Details", "System information: serial, firmware, uptime, datetime",
         "/api/widgets/system/details", "medium", 1, "view:system", "info"},
        {"system-snapshot", "Log Snapshot", "Download complete system logs snapshot",
         "/api/widgets/system/snapshot", "small", 0, "view:system", "button"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<SystemModule>();
}

}  // namespace taviro::modules::system
