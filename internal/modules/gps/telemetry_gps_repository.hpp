#pragma once
// The GPS card read from the telemetry publisher "gps". Tags without a value count as 0; it never
// fails.

#include <functional>
#include <string_view>

#include "internal/device/telemetry.hpp"
#include "internal/modules/gps/gps_repository.hpp"

namespace taviro::modules::gps {

// A last valid fix older than this many seconds before the last report is no fix.
inline constexpr double kFixMaxAge = 300;

class TelemetryGPSRepository final : public GPSRepository {
  public:
    using Telemetry = std::function<Result<double>(std::string_view publisher, std::string_view tag)>;

    explicit TelemetryGPSRepository(Telemetry telemetry =
                                        [](std::string_view p, std::string_view t) {
                                            return device::GetDorvelValue(p, t);
                                        })
        : telemetry_(std::move(telemetry)) {}

    [[nodiscard]] Result<GPSData> GetGPSData() const override;

  private:
    Telemetry telemetry_;
};

// Whole seconds since the epoch as local time "YYYY-MM-DD hh:mm:ss".
[[nodiscard]] std::string FormatLocalTime(int64_t unixSeconds);

}  // namespace taviro::modules::gps
