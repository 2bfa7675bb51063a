#pragma once

#include <memory>

#include "internal/modules/alerts/alert_repository.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::alerts {

class AlertHandler {
  public:
    explicit AlertHandler(std::shared_ptr<const AlertRepository> repo) : repo_(std::move(repo)) {}

    // {"count": n, "errors": [...]} with null for no entries.
    void GetSystemErrorsWidget(shared::http::Ctx& c) const;

  private:
    std::shared_ptr<const AlertRepository> repo_;
};

}  // namespace taviro::modules::alerts
