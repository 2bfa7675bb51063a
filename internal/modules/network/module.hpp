#pragma once

#include <memory>

#include "internal/modules/network/network_handler.hpp"
#include "internal/modules/network/system_network_repository.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::network {

class NetworkModule final : public shared::registry::Module, public shared::registry::WidgetProvider {
  public:
    NetworkModule() = default;
    // For tests: the device reached through other paths and programs.
    explicit NetworkModule(NetworkDevice device) : device_(std::move(device)) {}

    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "network"; }
    [[nodiscard]] bool RequiresDB() const override { return false; }
    [[nodiscard]] std::vector<shared::registry::Widget> GetWidgets() const override;

  private:
    NetworkDevice device_;
    std::shared_ptr<const NetworkHandler> handler_;
};

std::unique_ptr<shared::registry::Module> NewModule();

}  // namespace taviro::modules::network
