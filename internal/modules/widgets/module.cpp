/*
 * Wires the widgets module together: Initialize builds the repository on the shared database,
 * gives it to the handler and registers the routes under /api/widgets.
 */
#include "internal/modules/widgets/module.hpp"

#include "internal/modules/widgets/sqlite_widget_repository.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::widgets {

Result<> WidgetsModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    static const shared::registry::EnabledModules kNone;
    static const shared::registry::Registry kNoModules;
    auto repo = std::make_shared<SQLiteWidgetRepository>(deps.DB);
    handler_ = std::make_shared<WidgetsHandler>(deps.Enabled ? *deps.Enabled : kNone, repo,
                                                deps.Modules ? *deps.Modules : kNoModules);

    // The lambdas copy this shared pointer instead of capturing the module, so each route keeps
    // the handler alive by itself.
    auto h = handler_;
    auto group = app.Group("/api/widgets");
    group.Get("/available", shared::http::Lane::Inline,
              [h](shared::http::Ctx& c) { h->GetAvailableWidgets(c); });
    group.Get("/user", shared::http::Lane::Inline,
              shared::middleware::RequirePermission(deps.DB, "dashboard", "view"),
              [h](shared::http::Ctx& c) { h->GetUserWidgets(c); });
    // Saving asks for the same view permission as reading, but runs in the Worker lane where the
    // reads run Inline.
    group.Post("/user", shared::http::Lane::Worker,
               shared::middleware::RequirePermission(deps.DB, "dashboard", "view"),
               [h](shared::http::Ctx& c) { h->SaveUserWidgets(c); });
    return {};
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<WidgetsModule>();
}

}  // namespace taviro::modules::widgets
