/*
 * Creates the reboot handler and registers the POST route that calls it, listing the permission
 * check ahead of the audit step.
 */
#include "internal/modules/reboot/module.hpp"

#include "internal/shared/audit/audit.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::reboot {

Result<> RebootModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    handler_ = std::make_shared<const RebootHandler>();
    // The route's lambda keeps its own shared pointer, so the handler lives as long as the route
    // does.
    auto h = handler_;
    app.Group("/api/reboot")
        .Post("/", shared::middleware::RequirePermission(deps.DB, "reboot", "edit"),
              shared::audit::Audited("system", "reboot", shared::audit::Fixed("system")),
              [h](shared::http::Ctx& c) { h->Reboot(c); });
    return {};
}

std::vector<shared::registry::Widget> RebootModule::GetWidgets() const {
    return {};
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<RebootModule>();
}

}  // namespace taviro::modules::reboot
