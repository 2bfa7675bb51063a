/*
 * Wires the cellular module into the application: it builds the modem adapter, the APN rules on
 * top of it and the handler that uses both, then registers the routes. A route names its guard
 * first, then, for writes, its audit step, and last the handler. Reads ask for the "view"
 * permission on "cellular" and writes for "edit".
 */
#include "internal/modules/cellular/module.hpp"

#include "internal/modules/cellular/cellular_routes.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::cellular {

Result<> CellularModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    // One adapter serves both the handler, which calls it directly, and the rules, so the two work
    // on the same device object.
    auto modem = std::make_shared<const DorvelCellular>(device_);
    handler_ = std::make_shared<CellularRoutes>(modem, std::make_shared<const APNRules>(modem, deps.DB));

    using shared::http::Ctx;
    using shared::middleware::RequirePermission;
    // The routes capture a copy of this pointer instead of `this`, so the handler stays alive as
    // long as a route can still call it.
    auto h = handler_;
    namespace audit = shared::audit;
    // Names the audited APN from the path; routes that carry the name in the body use BodyMember
    // or BodyKeys instead.
    const auto plmn = audit::Param("plmn");
    // Captures `deps` by reference, which holds because view and edit are called only while the
    // routes are being registered here. A request lambda must not capture them.
    auto view = [&deps] { return RequirePermission(deps.DB, "cellular", "view"); };
    auto edit = [&deps] { return RequirePermission(deps.DB, "cellular", "edit"); };
    app.Group("/api/cellular")
        .Get("/interfaces", view(), [h](Ctx& c) { h->GetInterfaces(c); })
        .Get("/status", view(), [h](Ctx& c) { h->GetStatus(c); })
        .Post("/enable", edit(), audit::Switched("cellular", "modem", audit::Fixed("modem")),
              [h](Ctx& c) { h->SetEnabled(c); })
        .Post("/interface/toggle", edit(),
              audit::Audited("cellular", "interface-toggled", audit::BodyMember({"interface"})),
              [h](Ctx& c) { h->ToggleInterface(c); })
        .Get("/apn", view(), [h](Ctx& c) { h->GetAPNConfig(c); })
        .Get("/apn/:plmn", view(), [h](Ctx& c) { h->GetAPNConfigWithPermissions(c); })
        .Get("/apn/:plmn/entries", view(), [h](Ctx& c) { h->GetAPNEntriesWithPermissions(c); })
        .Post("/apn/:plmn/config", edit(), audit::Audited("cellular", "apn-configured", plmn),
              [h](Ctx& c) { h->SetAPNConfigOnly(c); })
        .Post("/apn/:plmn/entries", edit(), audit::Audited("cellular", "apn-entries-set", plmn),
              [h](Ctx& c) { h->SetAPNEntriesWithPermissions(c); })
        .Post("/apn", edit(), audit::Audited("cellular", "apn-configured", audit::BodyKeys()),
              [h](Ctx& c) { h->SetAPNConfigWithPermissions(c); })
        .Get("/apnlist", view(), [h](Ctx& c) { h->GetAPNListWithPermissions(c); })
        .Post("/apn/create", edit(), audit::Audited("cellular", "apn-created", audit::BodyMember({"plmn"})),
              [h](Ctx& c) { h->CreateAPNWithPermissions(c); })
        .Delete("/apn/delete/:plmn", edit(), audit::Audited("cellular", "apn-deleted", plmn),
                [h](Ctx& c) { h->DeleteAPNWithPermissions(c); });
    app.Group("/api/widgets/cellular").Get("/status", view(), [h](Ctx& c) { h->GetCellularStatusWidget(c); });
    return {};
}

// The path has to match the widget route registered in Initialize, and "view:cellular" the
// permission that route asks for.
std::vector<shared::registry::Widget> CellularModule::GetWidgets() const {
    return {
        {"cellular-status", "Cellular Status", "Cellular connection status", "/api/widgets/cellular/status",
         "small", 15, "view:cellular", "status"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<CellularModule>();
}

}  // namespace taviro::modules::cellular
