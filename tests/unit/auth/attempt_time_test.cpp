#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdlib>
#include <ctime>

#include "internal/modules/auth/user.hpp"

namespace taviro::modules::auth {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// The stamp as strftime and fmt wrote it before the card wrote it by hand: the answer's bytes.
std::string strftimeStamp(sys_seconds t) {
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

class Zone {
  public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

// Every attempt's time reads as before in every kind of zone, on both sides of a change of offset
// (2026's changes in central Europe: 29 March and 25 October, 01:00 UTC) and of a day, a year and
// the epoch.
TEST(AttemptTime, StampsAsBeforeAcrossOffsetChanges) {
    const int64_t spring = 1774746000, autumn = 1792890000;
    std::vector<int64_t> times = {
        0, -1, 1, 951782400 /* 2000-02-29 */, 1767225599, 1767225600, -9'000'000'000, 9'000'000'000};
    for (int64_t edge : {spring, autumn})
        for (int64_t d : {-3601, -3600, -1, 0, 1, 3599, 3600, 7200}) times.push_back(edge + d);
    for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin", "America/St_Johns",
                           "<+0530>-5:30", "<-0330>3:30", "Asia/Kathmandu"}) {
        Zone zone(tz);
        // One answer's list, newest first, straddling both changes.
        std::string answer, expected;
        for (auto it = times.rbegin(); it != times.rend(); ++it) {
            const sys_seconds t{seconds(*it)};
            EXPECT_EQ(FormatRFC3339Local(t), strftimeStamp(t)) << tz << " " << *it;
            LoginAttempt a{0, "admin", t, true, "127.0.0.1"};
            AppendLoginAttemptJSON(answer, a);
            expected += R"({"id":0,"username":"admin","timestamp":")" + strftimeStamp(t) +
                        R"(","successful":true,"ip_address":"127.0.0.1"})";
        }
        EXPECT_EQ(answer, expected) << tz;
    }
    Zone berlin("Europe/Berlin");
    EXPECT_EQ(FormatRFC3339Local(sys_seconds(seconds(spring - 1))), "2026-03-29T01:59:59+01:00");
    EXPECT_EQ(FormatRFC3339Local(sys_seconds(seconds(spring))), "2026-03-29T03:00:00+02:00");
    EXPECT_EQ(FormatRFC3339Local(sys_seconds(seconds(autumn - 1))), "2026-10-25T02:59:59+02:00");
    EXPECT_EQ(FormatRFC3339Local(sys_seconds(seconds(autumn))), "2026-10-25T02:00:00+01:00");
}

}  // namespace
}  // namespace taviro::modules::auth
