/*
 * Answers the dashboard's widget requests: the cards on offer, and a user's saved layout to read
 * or replace. The two layout methods resolve the caller's id first; when that fails the answer has
 * already been sent, so they just return. The rest is left to the registry or the repository, and
 * a repository failure becomes a 500 with a fixed text.
 */
#include "internal/modules/widgets/widgets_handler.hpp"

#include <optional>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/middleware/guard.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::modules::widgets {
namespace {

// The signed-in caller's id: the user-id cookie, which the session gate has tied to the token.
// Answers the request itself and gives nullopt when there is no usable id.
std::optional<int64_t> callerID(shared::http::Ctx& c) {
    std::string cookie = c.Cookies(versions::UserIDCookieName());
    if (cookie.empty()) {
        c.Error(401, "not authenticated");
        return std::nullopt;
    }
    auto id = shared::middleware::ParseUserID(cookie);
    if (!id) c.Error(400, "invalid user id");
    return id;
}

}  // namespace

void WidgetsHandler::GetAvailableWidgets(shared::http::Ctx& c) const {
    auto cards = registry_.GetAllWidgets(enabled_);
    if (cards.empty()) return c.JSON(json::OrderedJson(nullptr));
    c.JSON(json::ToJson(cards));
}

void WidgetsHandler::GetUserWidgets(shared::http::Ctx& c) const {
    auto id = callerID(c);
    if (!id) return;
    auto widgets = repo_->GetUserWidgets(*id);
    if (!widgets) return c.Error(500, "database error");
    // Just the Result is unwrapped here: the optional inside goes to ToJson, so having no saved
    // layout is an ordinary answer and not an error.
    c.JSON(json::ToJson(*widgets));
}

void WidgetsHandler::SaveUserWidgets(shared::http::Ctx& c) const {
    auto id = callerID(c);
    if (!id) return;
    SaveWidgetsRequest req;
    // A layout of exactly kMaxLayoutCards ids passes; a longer one is refused before the
    // repository sees it.
    if (!c.BodyParser(req) || req.Widgets.size() > kMaxLayoutCards) return c.Error(400, "invalid request");
    if (auto saved = repo_->SaveUserWidgets(*id, req.Widgets); !saved) {
        shared::logger::Error("Error saving widgets for user {}: {}", *id, saved.error());
        return c.Error(500, "database error");
    }
    c.JSON(json::OrderedJson{{"success", true}});
}

}  // namespace taviro::modules::widgets
