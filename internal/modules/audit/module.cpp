/*
 * Sets up the audit routes: builds a read-only store over the shared database, gives it to one
 * handler, and places both GET routes behind the same "audit" "view" permission.
 */
#include "internal/modules/audit/module.hpp"

#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::audit {

Result<> AuditModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    // Checked first because the store, the spool directory and the permission guards below all use
    // the database.
    if (!deps.DB) return Fail("audit module requires a database");
    handler_ = std::make_shared<const AuditHandler>(std::make_shared<const shared::audit::Store>(deps.DB, 0),
                                                    SpoolDirFor(deps.DB->Path()));
    using shared::http::Ctx;
    using shared::middleware::RequirePermission;
    // The route lambdas copy this shared pointer, so the handler lives as long as any route that
    // calls it.
    auto h = handler_;
    // Pages of up to 1000 events and the whole trail: off the I/O threads (the routes' default lane).
    app.Group("/api/audit")
        .Get("", RequirePermission(deps.DB, "audit", "view"), [h](Ctx& c) { h->ListEvents(c); })
        .Get("/export", RequirePermission(deps.DB, "audit", "view"), [h](Ctx& c) { h->ExportEvents(c); });
    return {};
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<AuditModule>();
}

}  // namespace taviro::modules::audit
