#include "internal/modules/cellular/module.hpp"

namespace taviro::modules::cellular {

Result<> CellularModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> CellularModule::GetWidgets() const {
    return {
        {"cellular-status", "Cellular Status", "Cellular connection status", "/api/widgets/cellular/status", "small", 15, "view:cellular", "status"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<CellularModule>(); }

}  // namespace taviro::modules::cellular
