/*
 * Passes a reboot request straight to the injected repository and returns that repository's Result
 * unchanged; the pointer must not be null.
 */
#pragma once

#include <memory>

#include "internal/modules/reboot/domain/repositories/reboot_repository.hpp"

namespace taviro::modules::reboot {

class RebootUsecase {
  public:
    explicit RebootUsecase(std::shared_ptr<const RebootRepository> repo) : repo_(std::move(repo)) {}

    [[nodiscard]] Result<> Reboot() const { return repo_->Reboot(); }

  private:
    std::shared_ptr<const RebootRepository> repo_;
};

}  // namespace taviro::modules::reboot
