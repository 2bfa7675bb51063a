#pragma once

#include <chrono>
#include <string>

#include "internal/shared/json/record.hpp"

namespace taviro::modules::alerts {

// One error-level entry of the system journal.
struct SystemError {
    std::string Service;   // syslog identifier without its process id
    std::string Priority;  // "critical" or "error"
    std::string Message;
    std::chrono::system_clock::time_point Timestamp;
    // The time was read from the journal line (written in UTC); otherwise it is the time of reading
    // (written in local time with the fraction of the second).
    bool Parsed = false;
};

// The timestamp as RFC 3339: "2025-03-01T14:00:05Z" for a journal time, local with the fraction and
// the offset for the time of reading.
[[nodiscard]] std::string FormatTimestamp(const SystemError& e);

// SystemError is only ever written, never decoded, so the time can be formatted into a local.
template <class F>
void Fields(F& f, SystemError& r) {
    std::string timestamp = FormatTimestamp(r);
    f("service", r.Service);
    f("priority", r.Priority);
    f("message", r.Message);
    f("timestamp", timestamp);
}

}  // namespace taviro::modules::alerts
