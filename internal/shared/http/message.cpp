/*
 * Closes the descriptors held by file bodies, looks up and sets fields in header lists, and
 * converts HTTP dates and percent-escapes. The header, date and escape functions keep no state
 * between calls. Both parsers give nullopt for malformed text, so a caller must test the result
 * before using it.
 */
#include "internal/shared/http/message.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "internal/shared/text/text.hpp"

namespace taviro::shared::http {

FileBody& FileBody::operator=(FileBody&& o) noexcept {
    if (this != &o) {
        // The old descriptor is closed before the new one is taken, or it would leak. Without the
        // self-check, a self-move would keep a number already closed.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
    }
    return *this;
}

FileBody::~FileBody() {
    if (fd_ >= 0) ::close(fd_);
}

// The first match wins. The pointer refers into the list, so adding a field may invalidate it.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (shared::text::EqualFold(k, name)) return &v;
    return nullptr;
}

void SetHeader(Headers& headers, std::string_view name, std::string_view value) {
    for (auto& [k, v] : headers) {
        if (shared::text::EqualFold(k, name)) {
            // Only the first match changes, keeping its position and its name as first written.
            v = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm gm{};
    gmtime_r(&tt, &gm);
    // Fixed English names, because strftime would follow the locale.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[gm.tm_wday], gm.tm_mday,
                  months[gm.tm_mon], gm.tm_year + 1900, gm.tm_hour, gm.tm_min, gm.tm_sec);
    return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
    std::tm gm{};
    std::string s(text);
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &gm);
    // Text left over after GMT is refused too.
    if (!end || *end != '\0') return std::nullopt;
    return std::chrono::system_clock::from_time_t(timegm(&gm));
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            // With the loop's own step this passes the whole escape, so output is never decoded
            // again: %252F gives %2F.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace taviro::shared::http
