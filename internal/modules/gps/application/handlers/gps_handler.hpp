/*
 * Declares the HTTP handler of the GPS widget, which shares a read-only use case and keeps no
 * other state.
 */
#pragma once

#include <memory>

#include "internal/modules/gps/domain/usecases/gps_usecase.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::gps {

class GPSHandler {
  public:
    explicit GPSHandler(std::shared_ptr<const GPSUsecase> usecase) : usecase_(std::move(usecase)) {}

    void GetGPSWidget(shared::http::Ctx& c) const;

  private:
    std::shared_ptr<const GPSUsecase> usecase_;
};

}  // namespace taviro::modules::gps
