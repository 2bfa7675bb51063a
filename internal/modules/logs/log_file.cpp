/*
 * Formats a time point as local time with its UTC offset, adding a fraction only when there is
 * one.
 */
#include "internal/modules/logs/log_file.hpp"

#include <ctime>

#include <fmt/format.h>

namespace taviro::modules::logs {

std::string FormatModTime(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ns / 1'000'000'000);
    long frac = static_cast<long>(ns % 1'000'000'000);
    // Division rounds toward zero, so times before 1970 can leave a negative remainder: -1 ns
    // becomes second -1 plus 999999999 ns.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    struct tm tm {};
    localtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) {
        // Padding to nine digits keeps leading zeros: 50000000 ns becomes "050000000", then ".05".
        std::string digits = fmt::format("{:09}", frac);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    long offset = tm.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
}

}  // namespace taviro::modules::logs
