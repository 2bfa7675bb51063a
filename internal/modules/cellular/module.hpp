/*
 * Declares the cellular module for the registry, as a module with routes and as a provider of a
 * dashboard widget.
 */
#pragma once

#include <memory>

#include "internal/modules/cellular/cellular_device.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::cellular {

// A forward declaration is enough for the shared_ptr below and keeps the route and rule headers
// out of the files that include this one.
class CellularRoutes;

class CellularModule final : public shared::registry::Module, public shared::registry::WidgetProvider {
  public:
    CellularModule() = default;
    // For tests: the device reached elsewhere than through the production paths and programs.
    explicit CellularModule(CellularDevice device) : device_(std::move(device)) {}

    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "cellular"; }
    [[nodiscard]] bool RequiresDB() const override { return true; }
    [[nodiscard]] std::vector<shared::registry::Widget> GetWidgets() const override;

  private:
    CellularDevice device_;
    // Empty until Initialize has run; the registered routes hold references of their own.
    std::shared_ptr<CellularRoutes> handler_;
};

std::unique_ptr<shared::registry::Module> NewModule();

}  // namespace taviro::modules::cellular
