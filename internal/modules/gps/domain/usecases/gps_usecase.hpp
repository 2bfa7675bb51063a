/*
 * Hands GPS reads on to the shared repository, adding no rule of its own and returning failures
 * unchanged.
 */
#pragma once

#include <memory>

#include "internal/modules/gps/domain/repositories/gps_repository.hpp"

namespace taviro::modules::gps {

class GPSUsecase {
  public:
    explicit GPSUsecase(std::shared_ptr<const GPSRepository> repo) : repo_(std::move(repo)) {}

    [[nodiscard]] Result<GPSData> GetGPSData() const { return repo_->GetGPSData(); }

  private:
    std::shared_ptr<const GPSRepository> repo_;
};

}  // namespace taviro::modules::gps
