/*
 * Declares the module that the registry sees both as a module and as a source of widgets. Its
 * route exists once Initialize has run, while the widget list is fixed and needs no prior call.
 */
#pragma once

#include <memory>

#include "internal/modules/alerts/alert_handler.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::alerts {

class AlertsModule final : public shared::registry::Module, public shared::registry::WidgetProvider {
  public:
    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "alerts"; }
    [[nodiscard]] bool RequiresDB() const override { return false; }
    [[nodiscard]] std::vector<shared::registry::Widget> GetWidgets() const override;

  private:
    // Null until Initialize sets it; the route holds a second reference.
    std::shared_ptr<const AlertHandler> handler_;
};

std::unique_ptr<shared::registry::Module> NewModule();

}  // namespace taviro::modules::alerts
