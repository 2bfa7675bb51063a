// Points in time in JSON: RFC 3339 in local time with fractional seconds and the zone offset.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/json/record.hpp"
#include "support/local_zone.hpp"

namespace taviro::json {
namespace {

using testing::LocalZone;

TEST(JsonTime, RFC3339WithFractionAndOffset) {
    using namespace std::chrono;
    // 2024-05-01T10:30:45Z
    const sys_seconds base{seconds(1714559445)};
    struct Case {
        const char* tz;
        system_clock::time_point t;
        std::string want;
    };
    // POSIX zone strings count west as positive, so XYZ-2 is two hours ahead of UTC, while
    // ABC+5:30 turns 10:30:45 into 05:00:45-05:30. Trailing zeros of the fraction are dropped:
    // 1200 microseconds give .0012, and a whole second has no fraction. One nanosecond before base
    // borrows from the second and gives 44.999999999.
    const Case cases[] = {
        {"UTC0", base + nanoseconds(123456789), "2024-05-01T10:30:45.123456789Z"},
        {"UTC0", base, "2024-05-01T10:30:45Z"},
        {"XYZ-2", base + milliseconds(500), "2024-05-01T12:30:45.5+02:00"},
        {"ABC+5:30", base + microseconds(1200), "2024-05-01T05:00:45.0012-05:30"},
        {"UTC0", base - nanoseconds(1), "2024-05-01T10:30:44.999999999Z"},
    };
    for (const auto& c : cases) {
        // The zone must be in place before FormatTime runs, because a time_point carries no offset
        // of its own.
        LocalZone zone(c.tz);
        EXPECT_EQ(FormatTime(c.t), c.want) << c.tz;
    }
    LocalZone zone("UTC0");
    EXPECT_EQ(Write(std::vector<system_clock::time_point>{base}), R"(["2024-05-01T10:30:45Z"])");
}

}  // namespace
}  // namespace taviro::json
