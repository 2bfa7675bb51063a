/*
 * Writes an entry's time as text, leaving unparsed times to the shared JSON formatter and building
 * the UTC form by hand.
 */
#include "internal/modules/alerts/system_error.hpp"

#include <ctime>

#include <fmt/format.h>

namespace taviro::modules::alerts {

std::string FormatTimestamp(const SystemError& e) {
    if (!e.Parsed) return json::FormatTime(e.Timestamp);
    using std::chrono::floor;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    // Rounding down, not toward zero, keeps the fraction from being negative even before 1970.
    auto whole = floor<seconds>(e.Timestamp);
    auto secs = std::chrono::system_clock::to_time_t(whole);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900L, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (auto frac = std::chrono::duration_cast<nanoseconds>(e.Timestamp - whole).count(); frac != 0) {
        std::string digits = fmt::format("{:09}", frac);
        // 250000000 is trimmed to "25". The fraction is not zero here, so a digit remains.
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out + "Z";
}

}  // namespace taviro::modules::alerts
