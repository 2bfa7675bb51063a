/*
 * A pass-through between callers and the repository: it shares ownership of the repository and
 * hands its result on unchanged, a failure included.
 */
#pragma once

#include <memory>

#include "internal/modules/alerts/domain/repositories/alert_repository.hpp"

namespace taviro::modules::alerts {

class AlertUsecase {
  public:
    explicit AlertUsecase(std::shared_ptr<const AlertRepository> repo) : repo_(std::move(repo)) {}

    [[nodiscard]] Result<std::vector<SystemError>> GetSystemErrors() const {
        return repo_->GetSystemErrors();
    }

  private:
    std::shared_ptr<const AlertRepository> repo_;
};

}  // namespace taviro::modules::alerts
