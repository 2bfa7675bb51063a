#pragma once

#include <memory>

#include "internal/modules/widgets/sqlite_widget_repository.hpp"
#include "internal/shared/http/ctx.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::widgets {

class WidgetsHandler {
  public:
    WidgetsHandler(const shared::registry::EnabledModules& enabled,
                   std::shared_ptr<SQLiteWidgetRepository> repo, const shared::registry::Registry& registry)
        : enabled_(enabled), repo_(std::move(repo)), registry_(registry) {}

    // The cards of every enabled module, in registry order; null when there are none.
    void GetAvailableWidgets(shared::http::Ctx& c) const;
    // The caller's own layout; null when never saved.
    void GetUserWidgets(shared::http::Ctx& c) const;
    // Replaces the caller's layout with the ids of {"widgets": [...]}.
    void SaveUserWidgets(shared::http::Ctx& c) const;

  private:
    const shared::registry::EnabledModules& enabled_;
    std::shared_ptr<SQLiteWidgetRepository> repo_;
    const shared::registry::Registry& registry_;
};

}  // namespace taviro::modules::widgets
