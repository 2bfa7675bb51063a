/*
 * Declares the system module, which both registers routes and provides widgets. It keeps the
 * sources until Initialize builds the handler from them.
 */
#pragma once

#include <memory>

#include "internal/modules/system/system_handler.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::system {

class SystemModule final : public shared::registry::Module, public shared::registry::WidgetProvider {
  public:
    // Leaves sources_ at the defaults of SystemSources, the device's own figures and script
    // runner.
    SystemModule() = default;
    // For tests: the figures and the snapshot steps taken from elsewhere than the device.
    explicit SystemModule(SystemSources sources) : sources_(std::move(sources)) {}

    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "system"; }
    [[nodiscard]] bool RequiresDB() const override { return false; }
    [[nodiscard]] std::vector<shared::registry::Widget> GetWidgets() const override;

  private:
    SystemSources sources_;
    // Null until Initialize runs; afterwards shared with the route lambdas.
    std::shared_ptr<SystemHandler> handler_;
};

std::unique_ptr<shared::registry::Module> NewModule();

}  // namespace taviro::modules::system
