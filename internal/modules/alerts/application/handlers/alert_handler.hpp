#pragma once

#include <memory>

#include "internal/modules/alerts/domain/usecases/alert_usecase.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::alerts {

class AlertHandler {
  public:
    explicit AlertHandler(std::shared_ptr<const AlertUsecase> usecase) : usecase_(std::move(usecase)) {}

    // {"count": n, "errors": [...]} with null for no entries.
    void GetSystemErrorsWidget(shared::http::Ctx& c) const;

  private:
    std::shared_ptr<const AlertUsecase> usecase_;
};

}  // namespace taviro::modules::alerts
