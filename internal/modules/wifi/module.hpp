#pragma once

#include <memory>

#include "internal/modules/wifi/wifi_handler.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::wifi {

class WifiModule final : public shared::registry::Module, public shared::registry::WidgetProvider {
  public:
    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "wifi"; }
    [[nodiscard]] bool RequiresDB() const override { return false; }
    // The Wi-Fi pages offer no dashboard cards.
    [[nodiscard]] std::vector<shared::registry::Widget> GetWidgets() const override;

  private:
    std::shared_ptr<WifiHandler> handler_;
};

std::unique_ptr<shared::registry::Module> NewModule();

}  // namespace taviro::modules::wifi
