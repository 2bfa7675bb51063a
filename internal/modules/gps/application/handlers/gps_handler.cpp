/*
 * Answers the GPS widget request from the use case, with a fixed error text when it fails.
 */
#include "internal/modules/gps/application/handlers/gps_handler.hpp"

namespace taviro::modules::gps {

void GPSHandler::GetGPSWidget(shared::http::Ctx& c) const {
    auto data = usecase_->GetGPSData();
    // The cast to void lets a void function answer and return in one statement.
    if (!data) return (void)c.Status(500).JSON(json::OrderedJson{{"error", "failed to get GPS data"}});
    c.JSON(*data);
}

}  // namespace taviro::modules::gps
