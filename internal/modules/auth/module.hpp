/*
 * Declares the auth module for the registry, as both a set of routes and a provider of dashboard
 * widgets.
 */
#pragma once

#include <memory>

#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::auth {

// A forward declaration is enough for the shared_ptr member and keeps the handler's headers out of
// this one.
class AuthHandler;

class AuthModule final : public shared::registry::Module, public shared::registry::WidgetProvider {
  public:
    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "auth"; }
    [[nodiscard]] bool RequiresDB() const override { return true; }
    [[nodiscard]] std::vector<shared::registry::Widget> GetWidgets() const override;

  private:
    // Set by Initialize; the routes share ownership.
    std::shared_ptr<AuthHandler> handler_;
};

std::unique_ptr<shared::registry::Module> NewModule();

}  // namespace taviro::modules::auth
