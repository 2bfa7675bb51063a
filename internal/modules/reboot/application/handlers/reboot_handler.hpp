/*
 * Puts an HTTP entry point in front of the reboot use case, which it co-owns and can reach only as
 * const.
 */
#pragma once

#include <memory>

#include "internal/modules/reboot/domain/usecases/reboot_usecase.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::reboot {

class RebootHandler {
  public:
    explicit RebootHandler(std::shared_ptr<const RebootUsecase> usecase) : usecase_(std::move(usecase)) {}

    void Reboot(shared::http::Ctx& c) const;

  private:
    std::shared_ptr<const RebootUsecase> usecase_;
};

}  // namespace taviro::modules::reboot
