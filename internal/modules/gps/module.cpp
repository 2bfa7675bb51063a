#include "internal/modules/gps/module.hpp"

namespace taviro::modules::gps {

Result<> GpsModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> GpsModule::GetWidgets() const {
    return {
        {"gps-location", "GPS Location", "Current GPS location and status", "/api/widgets/gps/location", "large", 30, "view:system", "map"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<GpsModule>(); }

}  // namespace taviro::modules::gps
