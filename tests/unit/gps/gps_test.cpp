// The GPS card from a real telemetry cache: the fix rule, satellites cut to a whole number, the
// fallbacks of an absent publisher, the local rendering of the last valid fix and the answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/modules/gps/gps_handler.hpp"
#include "internal/modules/gps/telemetry_gps_repository.hpp"
#include "internal/shared/http/app.hpp"
#include "support/local_zone.hpp"

namespace taviro::modules::gps {
namespace {

using device::rt_var;

// Each test publishes figures into a cache of its own and reads the card back through the real
// repository.
class GPSTest : public ::testing::Test {
  protected:
    void publish(std::map<std::string, double> tags) {
        std::map<std::string, rt_var> table;
        for (auto& [tag, v] : tags) table[tag] = rt_var{"float64", v, 1, 1};
        cache_.Publish("gps", table);
    }
    // The repository gets a lookup into the cache rather than the cache itself, and is built anew
    // here, so a read sees what was published before it.
    GPSData read() const {
        TelemetryGPSRepository repo(
            [this](std::string_view p, std::string_view t) { return cache_.GetDorvelValue(p, t); });
        auto d = repo.GetGPSData();
        EXPECT_TRUE(d);
        return *d;
    }

    device::DorvelCache cache_;
};

TEST_F(GPSTest, FixWhenTheLastValidFixIsAtMost300SecondsOld) {
    testing::LocalZone utc("UTC");
    // 1000 - 700 is exactly 300 seconds, the last age that still counts as a fix. The date shown
    // comes from lastvalid: 700 seconds are 11 minutes 40.
    publish({{"latitude", 51.5072},
             {"longitude", -0.1276},
             {"numsat", 7.9},
             {"lastdate", 1000},
             {"lastvalid", 700}});
    EXPECT_EQ(
        json::Write(read()),
        R"({"latitude":51.5072,"longitude":-0.1276,"satellites":7,"fix":true,"last_update":"1970-01-01 00:11:40"})");
    // Only lastvalid is sent again; lastdate has to remain 1000 from the first publish, so that
    // the age is 301.
    publish({{"lastvalid", 699}});
    EXPECT_FALSE(read().Fix);
    publish({{"lastvalid", 699.5}});  // 300.5 seconds
    EXPECT_FALSE(read().Fix);
}

// Both times read as 0, so the age is 0 and passes the 300 second rule: hence a fix without any
// data.
TEST_F(GPSTest, AbsentPublisherGivesZerosAFixAndTheEpoch) {
    testing::LocalZone utc("UTC");
    EXPECT_EQ(
        json::Write(read()),
        R"({"latitude":0,"longitude":0,"satellites":0,"fix":true,"last_update":"1970-01-01 00:00:00"})");
}

TEST_F(GPSTest, LastUpdateIsLocalTime) {
    // The zone is spelled out as a POSIX rule: one hour ahead of UTC, two from the last Sunday of
    // March to the last of October.
    testing::LocalZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    publish({{"lastdate", 1719835200.9}, {"lastvalid", 1719835200.9}});  // 2024-07-01 12:00:00 UTC
    EXPECT_EQ(read().LastUpdate, "2024-07-01 14:00:00");
    publish({{"lastvalid", 1704110400}});  // 2024-01-01 12:00:00 UTC, winter time
    EXPECT_EQ(read().LastUpdate, "2024-01-01 13:00:00");
}

TEST_F(GPSTest, OddValuesDoNotBreakTheCard) {
    testing::LocalZone utc("UTC");
    // Cutting -3.7 goes towards zero, so -3 and not -4. 1e300 fits no integer time, and a
    // comparison with NAN is false.
    publish({{"numsat", -3.7}, {"lastvalid", 1e300}, {"lastdate", NAN}});
    auto d = read();
    EXPECT_EQ(d.Satellites, -3);
    EXPECT_FALSE(d.Fix);
    EXPECT_EQ(d.LastUpdate, "1970-01-01 00:00:00");
}

class FailingRepository : public GPSRepository {
  public:
    Result<GPSData> GetGPSData() const override { return Fail("no"); }
};

TEST(GPSHandlerTest, AnswersTheCardOrTheFixedError) {
    auto answer = [](std::shared_ptr<const GPSRepository> repo) {
        auto h = std::make_shared<GPSHandler>(std::move(repo));
        shared::http::App app;
        app.Group("/x").Get("/", [h](shared::http::Ctx& c) { h->GetGPSWidget(c); });
        shared::http::Request r;
        r.method = "GET";
        r.target = r.path = "/x";
        return app.Handle(r);
    };
    // The repository's own word "no" must not show up in the answer.
    auto res = answer(std::make_shared<FailingRepository>());
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"failed to get GPS data"})");

    device::DorvelCache empty;
    res = answer(std::make_shared<TelemetryGPSRepository>(
        [&](std::string_view p, std::string_view t) { return empty.GetDorvelValue(p, t); }));
    EXPECT_EQ(res.status, 200);
    // Only the start is compared, since no zone is set here and the epoch's local time depends on
    // the machine.
    EXPECT_EQ(res.body.rfind(R"({"latitude":0,"longitude":0,"satellites":0,"fix":true,"last_update":")", 0),
              0u);
}

}  // namespace
}  // namespace taviro::modules::gps
