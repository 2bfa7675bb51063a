/*
 * Declares the module that ties the network handler and repository to the registry.
 */
#pragma once

#include <memory>

#include "internal/modules/network/network_handler.hpp"
#include "internal/modules/network/system_network_repository.hpp"
#include "internal/network_changes/change_routes.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::network {

// The module is built with its dependencies, then Initialize creates the handler and registers the
// routes, and GetWidgets describes the cards that those routes serve.
class NetworkModule final : public shared::registry::Module, public shared::registry::WidgetProvider {
  public:
    // `device`: the device reached through other paths and programs (tests).
    explicit NetworkModule(network_changes::ChangeRoutes& changes, NetworkDevice device = {})
        : changes_(changes), device_(std::move(device)) {}

    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "network"; }
    // False although Initialize passes `deps.DB` to the permission steps: the module's own data
    // comes from the device.
    [[nodiscard]] bool RequiresDB() const override { return false; }
    [[nodiscard]] std::vector<shared::registry::Widget> GetWidgets() const override;

  private:
    // Held by reference, so the change routes must outlive the module.
    network_changes::ChangeRoutes& changes_;
    NetworkDevice device_;
    // Null until Initialize runs; afterwards shared with the route closures.
    std::shared_ptr<const NetworkHandler> handler_;
};

// Its network-changing routes are registered with `changes`.
std::unique_ptr<shared::registry::Module> NewModule(network_changes::ChangeRoutes& changes);

}  // namespace taviro::modules::network
