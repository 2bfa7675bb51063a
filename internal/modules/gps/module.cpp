/*
 * Builds the GPS handler on the telemetry repository and serves the location widget through one
 * guarded route. The path and the "view:system" permission in GetWidgets have to match what
 * Initialize registers.
 */
#include "internal/modules/gps/module.hpp"

#include "internal/modules/gps/telemetry_gps_repository.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::gps {

Result<> GpsModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    handler_ = std::make_shared<const GPSHandler>(std::make_shared<const TelemetryGPSRepository>());
    // The route keeps its own reference, so the handler does not depend on the module staying
    // alive.
    auto h = handler_;
    app.Group("/api/widgets/gps")
        .Get("/location", shared::http::Lane::Inline,
             shared::middleware::RequirePermission(deps.DB, "system", "view"),
             [h](shared::http::Ctx& c) { h->GetGPSWidget(c); });
    return {};
}

std::vector<shared::registry::Widget> GpsModule::GetWidgets() const {
    return {
        {"gps-location", "GPS Location", "Current GPS location and status", "/api/widgets/gps/location",
         "large", 30, "view:system", "map"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<GpsModule>();
}

}  // namespace taviro::modules::gps
