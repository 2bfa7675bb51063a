#include "internal/modules/cellular/module.hpp"

#include "internal/modules/cellular/cellular_routes.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::cellular {

Result<> CellularModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    auto modem = std::make_shared<const DorvelCellular>(device_);
    handler_ = std::make_shared<CellularRoutes>(modem, std::make_shared<const APNRules>(modem, deps.DB));

    using shared::http::Ctx;
    using shared::middleware::RequirePermission;
    auto h = handler_;
    auto view = [] { return RequirePermission("cellular", "view"); };
    auto edit = [] { return RequirePermission("cellular", "edit"); };
    app.Group("/api/cellular")
        .Get("/interfaces", view(), [h](Ctx& c) { h->GetInterfaces(c); })
        .Get("/status", view(), [h](Ctx& c) { h->GetStatus(c); })
        .Post("/enable", edit(), [h](Ctx& c) { h->SetEnabled(c); })
        .Post("/interface/toggle", edit(), [h](Ctx& c) { h->ToggleInterface(c); })
        .Get("/apn", view(), [h](Ctx& c) { h->GetAPNConfig(c); })
        .Get("/apn/:plmn", view(), [h](Ctx& c) { h->GetAPNConfigWithPermissions(c); })
        .Get("/apn/:plmn/entries", view(), [h](Ctx& c) { h->GetAPNEntriesWithPermissions(c); })
        .Post("/apn/:plmn/config", edit(), [h](Ctx& c) { h->SetAPNConfigOnly(c); })
        .Post("/apn/:plmn/entries", edit(), [h](Ctx& c) { h->SetAPNEntriesWithPermissions(c); })
        .Post("/apn", edit(), [h](Ctx& c) { h->SetAPNConfigWithPermissions(c); })
        .Get("/apnlist", view(), [h](Ctx& c) { h->GetAPNListWithPermissions(c); })
        .Post("/apn/create", edit(), [h](Ctx& c) { h->CreateAPNWithPermissions(c); })
        .Delete("/apn/delete/:plmn", edit(), [h](Ctx& c) { h->DeleteAPNWithPermissions(c); });
    app.Group("/api/widgets/cellular").Get("/status", view(), [h](Ctx& c) { h->GetCellularStatusWidget(c); });
    return {};
}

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
