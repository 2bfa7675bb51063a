/*
 * Holds a shared reference to a SystemRepository, moved in at construction; it has no operation of
 * its own.
 */
#pragma once

#include <memory>

#include "internal/modules/system/domain/repositories/system_repository.hpp"

namespace taviro::modules::system {

class SystemUsecase {
  public:
    explicit SystemUsecase(std::shared_ptr<SystemRepository> repo) : repo_(std::move(repo)) {}

  private:
    std::shared_ptr<SystemRepository> repo_;
};

}  // namespace taviro::modules::system
