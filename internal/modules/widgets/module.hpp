/*
 * Declares the widgets module for the registry: NewModule creates an instance, whose routes exist
 * once Initialize has run.
 */
#pragma once

#include <memory>

#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::widgets {

class WidgetsModule final : public shared::registry::Module {
public:
    [[nodiscard]] Result<> Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "widgets"; }
    // Initialize builds the repository on deps.DB, so the module needs a database.
    [[nodiscard]] bool RequiresDB() const override { return true; }
};

std::unique_ptr<shared::registry::Module> NewModule();

}  // namespace taviro::modules::widgets
