/*
 * Answers the GPS widget request straight from the repository, hiding its error behind a fixed
 * text.
 */
#include "internal/modules/gps/gps_handler.hpp"

namespace taviro::modules::gps {

void GPSHandler::GetGPSWidget(shared::http::Ctx& c) const {
    auto data = repo_->GetGPSData();
    if (!data) return c.Error(500, "failed to get GPS data");
    c.JSON(*data);
}

}  // namespace taviro::modules::gps
