#include "internal/modules/gps/gps_handler.hpp"

namespace taviro::modules::gps {

void GPSHandler::GetGPSWidget(shared::http::Ctx& c) const {
    auto data = repo_->GetGPSData();
    if (!data) return (void)c.Status(500).JSON(json::OrderedJson{{"error", "failed to get GPS data"}});
    c.JSON(*data);
}

}  // namespace taviro::modules::gps
