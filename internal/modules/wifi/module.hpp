/*
 * Declares the Wi-Fi module as the registry sees it: a module with routes that is also a widget
 * provider. It is created with the change routes, and Initialize then builds the handler and
 * registers the routes.
 */
#pragma once

#include <memory>

#include "internal/modules/wifi/wifi_handler.hpp"
#include "internal/network_changes/change_routes.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::wifi {

class WifiModule final : public shared::registry::Module, public shared::registry::WidgetProvider {
  public:
    // Stores a reference, so `changes` has to outlive the module.
    explicit WifiModule(network_changes::ChangeRoutes& changes) : changes_(changes) {}

    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "wifi"; }
    [[nodiscard]] bool RequiresDB() const override { return false; }
    // The Wi-Fi pages offer no dashboard cards.
    [[nodiscard]] std::vector<shared::registry::Widget> GetWidgets() const override;

  private:
    network_changes::ChangeRoutes& changes_;
    // Null until Initialize has run; the routes hold their own shares of it.
    std::shared_ptr<WifiHandler> handler_;
};

// Its network-changing routes are registered with `changes`.
std::unique_ptr<shared::registry::Module> NewModule(network_changes::ChangeRoutes& changes);

}  // namespace taviro::modules::wifi
