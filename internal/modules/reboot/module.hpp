/*
 * Presents the reboot feature as a registry module whose widget list is empty, created through a
 * factory that exposes just the registry interface.
 */
#pragma once

#include <memory>

#include "internal/modules/reboot/reboot_handler.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::reboot {

class RebootModule final : public shared::registry::Module, public shared::registry::WidgetProvider {
  public:
    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "reboot"; }
    [[nodiscard]] bool RequiresDB() const override { return false; }
    [[nodiscard]] std::vector<shared::registry::Widget> GetWidgets() const override;

  private:
    // Null until Initialize creates it; ownership is then shared with the registered route.
    std::shared_ptr<const RebootHandler> handler_;
};

std::unique_ptr<shared::registry::Module> NewModule();

}  // namespace taviro::modules::reboot
