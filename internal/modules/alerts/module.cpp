/*
 * Wires the alerts feature together: builds the repository and its handler, puts the route behind
 * a permission check and describes the dashboard card that reads it.
 */
#include "internal/modules/alerts/module.hpp"

#include "internal/modules/alerts/system_alert_repository.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::alerts {

Result<> AlertsModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    handler_ = std::make_shared<const AlertHandler>(std::make_shared<const SystemAlertRepository>());
    // The route captures its own shared pointer instead of this, so the handler stays alive for as
    // long as the route does.
    auto h = handler_;
    // The card is guarded by the logs permission: it shows journal entries.
    app.Group("/api/widgets/alerts")
        .Get("/system-errors", shared::middleware::RequirePermission(deps.DB, "logs", "view"),
             [h](shared::http::Ctx& c) { h->GetSystemErrorsWidget(c); });
    return {};
}

std::vector<shared::registry::Widget> AlertsModule::GetWidgets() const {
    // The path must stay equal to the group prefix plus the route set in Initialize.
    return {
        {"recent-errors", "Recent Errors", "Recent system errors from journal",
         "/api/widgets/alerts/system-errors", "medium", 60, "view:system", "list"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<AlertsModule>();
}

}  // namespace taviro::modules::alerts
