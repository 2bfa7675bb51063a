/*
 * Declares the HTTP handler of the GPS widget, which reads through a shared repository interface
 * and keeps no other state.
 */
#pragma once

#include <memory>

#include "internal/modules/gps/gps_repository.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::gps {

class GPSHandler {
  public:
    explicit GPSHandler(std::shared_ptr<const GPSRepository> repo) : repo_(std::move(repo)) {}

    void GetGPSWidget(shared::http::Ctx& c) const;

  private:
    std::shared_ptr<const GPSRepository> repo_;
};

}  // namespace taviro::modules::gps
