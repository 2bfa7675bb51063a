#include "internal/modules/network/module.hpp"

namespace taviro::modules::network {

Result<> NetworkModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> NetworkModule::GetWidgets() const {
    return {
        {"network-interfaces", "Network Interfaces", "Active network interfaces", "/api/widgets/network/interfaces", "medium", 30, "view:network", "list"},
        {"wifi-status", "WiFi Status", "WiFi connection status", "/api/widgets/network/wifi/status", "small", 15, "view:wifi", "status"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<NetworkModule>(); }

}  // namespace taviro::modules::network
