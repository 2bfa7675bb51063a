/*
 * Declares the audit module that the registry drives: it names itself, asks for a database and
 * registers its routes in Initialize.
 */
#pragma once

#include <memory>

#include "internal/modules/audit/audit_handler.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::audit {

class AuditModule final : public shared::registry::Module {
  public:
    [[nodiscard]] Result<> Initialize(shared::http::App& app,
                                      const shared::registry::Dependencies& deps) override;
    [[nodiscard]] std::string Name() const override { return "audit"; }
    [[nodiscard]] bool RequiresDB() const override { return true; }

  private:
    // Null until Initialize succeeds in building it; the routes hold their own references.
    std::shared_ptr<const AuditHandler> handler_;
};

std::unique_ptr<shared::registry::Module> NewModule();

}  // namespace taviro::modules::audit
