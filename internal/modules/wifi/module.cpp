/*
 * Wires the Wi-Fi module together and registers its routes under /api/wifi. Repository, service
 * and handler are built in that order, each on the one before. A request that changes the network
 * passes a permission check, an audit entry and change tracking ahead of its handler; the tracking
 * is given a scope describing what the route may touch.
 */
#include "internal/modules/wifi/module.hpp"

#include "internal/modules/wifi/wifiscan_wifi_repository.hpp"
#include "internal/network_changes/change_routes.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::wifi {

Result<> WifiModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    auto repo = std::make_shared<WifiscanWifiRepository>();
    auto service = std::make_shared<WifiService>(repo);
    handler_ = std::make_shared<WifiHandler>(service);

    using shared::http::Ctx;
    using shared::middleware::RequirePermission;
    // The routes below read as before: each network-changing one is tracked by the change routes.
    const auto Tracked = [this](auto&&... args) {
        return changes_.Tracked(std::forward<decltype(args)>(args)...);
    };
    // One scope serves both toggle routes, the interface's and the access point's.
    const auto toggles = WifiService::ToggleScope();
    // This scope depends on the request, since the interface is named in the body. Without a
    // parsed request the pointer is null and an empty interface name is passed instead.
    const std::function<device::ChangeScope(const APConfig*)> accessPoint = [repo](const APConfig* req) {
        return repo->ConfigureAPScope(req ? std::string_view(req->Interface) : std::string_view());
    };
    // The routes capture this copy of the shared pointer, so the handler stays alive for them
    // without going through the module.
    auto h = handler_;
    namespace audit = shared::audit;
    // Names the body member that the audit entries of the interface routes refer to.
    const auto iface = audit::BodyMember({"interface"});
    // Reading state needs the "view" permission and changing it needs "edit". The scan is a GET
    // but also asks for "edit", and it carries neither audit nor tracking. A new route that
    // changes the network should carry both, as its neighbours do.
    app.Group("/api/wifi")
        .Get("/interfaces", RequirePermission(deps.DB, "wifi", "view"),
             [h](Ctx& c) { h->GetWifiInterfaces(c); })
        .Post("/interface/config", RequirePermission(deps.DB, "wifi", "edit"),
              audit::Audited("wifi", "interface-configured", iface),
              Tracked("wifi", service->InterfaceScope()), [h](Ctx& c) { h->ConfigureInterface(c); })
        .Post("/interface/toggle", RequirePermission(deps.DB, "wifi", "edit"),
              audit::Audited("wifi", "interface-toggled", iface), Tracked("wifi", toggles),
              [h](Ctx& c) { h->ToggleInterface(c); })
        .Get("/hotspot/status", RequirePermission(deps.DB, "wifi", "view"),
             [h](Ctx& c) { h->GetHotspotStatus(c); })
        .Get("/scan", RequirePermission(deps.DB, "wifi", "edit"), [h](Ctx& c) { h->ScanNetworks(c); })
        .Get("/status", RequirePermission(deps.DB, "wifi", "view"), [h](Ctx& c) { h->GetWifiStatus(c); })
        .Post("/config", RequirePermission(deps.DB, "wifi", "edit"),
              audit::Audited("wifi", "station-configured", audit::BodyMember({"ssid"})),
              Tracked("wifi", repo->ConfigureScope()), [h](Ctx& c) { h->ConfigureWifi(c); })
        .Post("/enable", RequirePermission(deps.DB, "wifi", "edit"),
              audit::Switched("wifi", "wifi", audit::Fixed("wifi")),
              Tracked("wifi", WifiscanWifiRepository::SetEnabledScope()),
              [h](Ctx& c) { h->SetWifiEnabled(c); })
        .Post("/setup-networkd", RequirePermission(deps.DB, "wifi", "edit"),
              audit::Audited("wifi", "networkd-setup", iface), Tracked("wifi", repo->SetupNetworkdScope()),
              [h](Ctx& c) { h->SetupNetworkd(c); })
        .Post("/ap-config", RequirePermission(deps.DB, "wifi", "edit"),
              audit::Audited("wifi", "ap-configured", iface),
              Tracked("wifi", accessPoint, repo->ConfigureAPReach()), [h](Ctx& c) { h->ConfigureAP(c); })
        .Post("/ap-toggle", RequirePermission(deps.DB, "wifi", "edit"),
              audit::Audited("wifi", "ap-toggled", iface), Tracked("wifi", toggles),
              [h](Ctx& c) { h->ToggleAP(c); });
    return {};
}

std::vector<shared::registry::Widget> WifiModule::GetWidgets() const {
    return {};
}

// The module keeps a reference to `changes`, not a copy, so the object must outlive the returned
// module.
std::unique_ptr<shared::registry::Module> NewModule(network_changes::ChangeRoutes& changes) {
    return std::make_unique<WifiModule>(changes);
}

}  // namespace taviro::modules::wifi
