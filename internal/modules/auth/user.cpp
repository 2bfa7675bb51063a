#include "internal/modules/auth/user.hpp"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace taviro::modules::auth {

std::string FormatRFC3339Local(std::chrono::sys_seconds t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    if (offset == 0) return fmt::format("{}Z", stamp);
    char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, offset % 3600 / 60);
}

void AppendLoginAttemptJSON(std::string& out, const LoginAttempt& a) {
    out += R"({"id":)";
    out += std::to_string(a.ID);
    out += R"(,"username":)";
    json::AppendString(out, a.Username);
    out += R"(,"timestamp":)";
    json::AppendString(out, FormatRFC3339Local(a.Timestamp));
    out += R"(,"successful":)";
    out += a.Successful ? "true" : "false";
    out += R"(,"ip_address":)";
    json::AppendString(out, a.IPAddress);
    out += '}';
}

}  // namespace taviro::modules::auth
