/*
 * Separates the GPS handler from the source of the position, so either can change alone.
 */
#pragma once

#include "internal/modules/gps/gps_data.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::gps {

class GPSRepository {
  public:
    virtual ~GPSRepository() = default;
    [[nodiscard]] virtual Result<GPSData> GetGPSData() const = 0;
};

}  // namespace taviro::modules::gps
