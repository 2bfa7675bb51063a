/*
 * Answers the widget request with the repository's error list as JSON, or with status 500 when the
 * repository returns an error instead of a list.
 */
#include "internal/modules/alerts/alert_handler.hpp"

namespace taviro::modules::alerts {

void AlertHandler::GetSystemErrorsWidget(shared::http::Ctx& c) const {
    auto errors = repo_->GetSystemErrors();
    if (!errors) return c.Error(500, "Failed to get system errors");
    json::OrderedJson body;
    body["count"] = errors->size();
    body["errors"] = errors->empty() ? json::OrderedJson(nullptr) : json::ToJson(*errors);
    c.JSON(body);
}

}  // namespace taviro::modules::alerts
