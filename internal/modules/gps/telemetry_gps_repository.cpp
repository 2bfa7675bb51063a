/*
 * Turns telemetry values, which arrive as doubles, into the GPS card, cutting counts and times to
 * whole numbers on the way.
 */
#include "internal/modules/gps/telemetry_gps_repository.hpp"

#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace taviro::modules::gps {
namespace {

// `v` cut towards zero into T's range; 0 for a value that has no such whole number.
template <class T>
T cut(double v) {
    // Converting NaN or an infinity to an integer is undefined, so they are sorted out first.
    if (!std::isfinite(v)) return 0;
    double t = std::trunc(v);
    // The upper bound is written as -min because that power of two is exact as a double, while the
    // largest int64_t would round up to 2^63 and let that value through. For a 32-bit int,
    // 2147483647.9 is cut and passes, 2147483648 gives 0.
    if (t < static_cast<double>(std::numeric_limits<T>::min()) ||
        t >= -static_cast<double>(std::numeric_limits<T>::min()))
        return 0;
    return static_cast<T>(t);
}

}  // namespace

std::string FormatLocalTime(int64_t unixSeconds) {
    auto secs = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // The conversion fails when the year does not fit into tm_year; the epoch is shown then.
    if (!localtime_r(&secs, &tm)) {
        secs = 0;
        localtime_r(&secs, &tm);
    }
    // The long keeps the addition from overflowing int for a far-off year.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900L, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<GPSData> TelemetryGPSRepository::GetGPSData() const {
    auto read = [this](std::string_view tag) { return telemetry_("gps", tag).value_or(0.0); };
    double latitude = read("latitude");
    double longitude = read("longitude");
    double numsat = read("numsat");
    double lastdate = read("lastdate");
    double lastvalid = read("lastvalid");

    GPSData d;
    d.Latitude = latitude;
    d.Longitude = longitude;
    d.Satellites = cut<int>(numsat);
    // Compares two telemetry times, not the system clock: 1000 against 700 is 300 and still a fix,
    // against 699 it is none.
    d.Fix = lastdate - lastvalid <= kFixMaxAge;
    d.LastUpdate = FormatLocalTime(cut<int64_t>(lastvalid));
    return d;
}

}  // namespace taviro::modules::gps
