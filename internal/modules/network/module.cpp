/*
 * Wires the network module into the web application: its routes, their guards and its dashboard
 * cards. Initialize builds one repository and one handler, which the closures of all three route
 * groups share. A request that changes something passes a permission step, an audit step, a body
 * check where the route has one, and a change-tracking step before it reaches the handler. Read
 * requests go from the permission step straight to the handler.
 */
#include "internal/modules/network/module.hpp"

#include "internal/network_changes/change_routes.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::network {

Result<> NetworkModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    auto repo = std::make_shared<const SystemNetworkRepository>(device_);
    handler_ = std::make_shared<const NetworkHandler>(repo);

    // The routes below read as before: each network-changing one is tracked by the change routes.
    const auto Tracked = [this](auto&&... args) {
        // Passes any arguments on to the change routes with their value category kept. The lambda
        // captures `this`, which is fine because it is called only while Initialize runs and no
        // route stores it.
        return changes_.Tracked(std::forward<decltype(args)>(args)...);
    };
    using shared::http::Ctx;
    using shared::middleware::RequirePermission;
    // Routes that write or reload networkd files are tracked under `files`, and the on/off routes
    // under `toggles`. The first scope comes from this repository instance, the second is static
    // and needs none.
    const auto files = repo->FilesScope();
    const auto toggles = SystemNetworkRepository::ToggleScope();
    // Copied into each closure, so the routes share ownership of the handler and do not depend on
    // `handler_`.
    auto h = handler_;
    namespace audit = shared::audit;
    // Names the body's `interface` member for the audit step; five routes in the two groups below
    // use it.
    const auto iface = audit::BodyMember({"interface"});
    // The order of steps matters: the body check stands before the tracking step, so a refused
    // body ends there and is not tracked. The two reload routes use TrackedJoining in place of
    // Tracked, with the same file scope.
    app.Group("/api/network")
        .Get("/status", RequirePermission(deps.DB, "network", "view"),
             [h](Ctx& c) { h->GetNetworkStatus(c); })
        .Post("/config", RequirePermission(deps.DB, "network", "edit"),
              audit::Audited("network", "interface-configured", iface), NetworkHandler::CheckNetworkConfig,
              Tracked("network", files), [h](Ctx& c) { h->ConfigureNetwork(c); })
        .Get("/config-files", RequirePermission(deps.DB, "network", "view"),
             [h](Ctx& c) { h->ListConfigFiles(c); })
        .Get("/config-file/:filename", RequirePermission(deps.DB, "network", "view"),
             [h](Ctx& c) { h->GetConfigFile(c); })
        .Post("/config-file", RequirePermission(deps.DB, "network", "edit"),
              audit::Audited("network", "config-file-changed", audit::BodyMember({"filename"})),
              NetworkHandler::CheckConfigFileOperation, Tracked("network", files),
              [h](Ctx& c) { h->ManageConfigFile(c); })
        .Post("/interface/reload", RequirePermission(deps.DB, "network", "edit"),
              audit::Audited("network", "interface-reloaded", iface), NetworkHandler::CheckInterfaceReload,
              changes_.TrackedJoining("network", files), [h](Ctx& c) { h->ReloadInterface(c); })
        .Post("/interface/toggle", RequirePermission(deps.DB, "network", "edit"),
              audit::Audited("network", "interface-toggled", iface), Tracked("network", toggles),
              [h](Ctx& c) { h->ToggleInterfaceUpDown(c); })
        .Post("/reload", RequirePermission(deps.DB, "network", "edit"),
              audit::Audited("network", "networkd-reloaded", audit::Fixed("systemd-networkd.service")),
              changes_.TrackedJoining("network", files), [h](Ctx& c) { h->ReloadSystemd(c); });
    // These routes have their own "ethernet" permission and tracking name, but share the handler,
    // the scopes and the "network" audit category with the group above.
    app.Group("/api/ethernet")
        .Get("/interfaces", RequirePermission(deps.DB, "ethernet", "view"),
             [h](Ctx& c) { h->GetEthernetInterfaces(c); })
        .Post("/interface/config", RequirePermission(deps.DB, "ethernet", "edit"),
              audit::Audited("network", "interface-configured", iface), NetworkHandler::CheckInterfaceConfig,
              Tracked("ethernet", files), [h](Ctx& c) { h->ConfigureInterface(c); })
        .Post("/interface/toggle", RequirePermission(deps.DB, "ethernet", "edit"),
              audit::Audited("network", "interface-toggled", iface), Tracked("ethernet", toggles),
              [h](Ctx& c) { h->ToggleInterface(c); });
    app.Group("/api/widgets/network")
        .Get("/interfaces", RequirePermission(deps.DB, "network", "view"),
             [h](Ctx& c) { h->GetNetworkInterfacesWidget(c); })
        .Get("/wifi/status", RequirePermission(deps.DB, "network", "view"),
             [h](Ctx& c) { h->GetWiFiStatusWidget(c); });
    return {};
}

// Each card's path must match a route of the /api/widgets/network group in Initialize, or the card
// has nothing to load.
std::vector<shared::registry::Widget> NetworkModule::GetWidgets() const {
    return {
        {"network-interfaces", "Network Interfaces", "Active network interfaces",
         "/api/widgets/network/interfaces", "medium", 30, "view:network", "list"},
        {"wifi-status", "WiFi Status", "WiFi connection status", "/api/widgets/network/wifi/status", "small",
         15, "view:wifi", "status"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule(network_changes::ChangeRoutes& changes) {
    return std::make_unique<NetworkModule>(changes);
}

}  // namespace taviro::modules::network
