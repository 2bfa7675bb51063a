#include "internal/modules/auth/user.hpp"

#include <charconv>
#include <cstdlib>
#include <ctime>

namespace taviro::modules::auth {

namespace {

char* putTwo(char* at, long v) {
    at[0] = static_cast<char>('0' + v / 10 % 10);
    at[1] = static_cast<char>('0' + v % 10);
    return at + 2;
}

}  // namespace

// Written from the broken-down time by hand: what strftime's "%Y-%m-%dT%H:%M:%S" writes (the year
// as a plain number, the rest in two digits), without its locale lookups or a formatted copy.
void AppendRFC3339Local(std::string& out, std::chrono::sys_seconds t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[48];
    char* at = std::to_chars(stamp, stamp + 16, static_cast<int64_t>(local.tm_year) + 1900).ptr;
    *at++ = '-';
    at = putTwo(at, local.tm_mon + 1);
    *at++ = '-';
    at = putTwo(at, local.tm_mday);
    *at++ = 'T';
    at = putTwo(at, local.tm_hour);
    *at++ = ':';
    at = putTwo(at, local.tm_min);
    *at++ = ':';
    at = putTwo(at, local.tm_sec);
    long offset = local.tm_gmtoff;
    if (offset == 0) {
        *at++ = 'Z';
    } else {
        *at++ = offset < 0 ? '-' : '+';
        offset = std::labs(offset);
        at = putTwo(at, offset / 3600);
        *at++ = ':';
        at = putTwo(at, offset % 3600 / 60);
    }
    out.append(stamp, at);
}

std::string FormatRFC3339Local(std::chrono::sys_seconds t) {
    std::string out;
    AppendRFC3339Local(out, t);
    return out;
}

void AppendLoginAttemptJSON(std::string& out, const LoginAttempt& a) {
    out += R"({"id":)";
    out += std::to_string(a.ID);
    out += R"(,"username":)";
    json::AppendString(out, a.Username);
    out += R"(,"timestamp":")";  // the stamp holds nothing that JSON escapes
    AppendRFC3339Local(out, a.Timestamp);
    out += '"';
    out += R"(,"successful":)";
    out += a.Successful ? "true" : "false";
    out += R"(,"ip_address":)";
    json::AppendString(out, a.IPAddress);
    out += '}';
}

}  // namespace taviro::modules::auth
