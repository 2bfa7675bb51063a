// The load history behind the system page's charts: the ring of 720 points, its bound of 16
// interfaces, rates from counters that reset or vanish, and the counters read from a sysfs tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/device/system_history.hpp"
#include "support/support.hpp"

namespace taviro::device {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

static_assert(sizeof(SystemHistory) <= 200 * 1024, "the history's bound for 16 interfaces");

// Records points 5 s apart on both clocks, starting at the epoch second 1'700'000'000.
struct Recorder {
    SystemHistory history;
    int n = 0;
    void point(double cpu, double memory, const NetCounters& net = {}) {
        const auto wall = std::chrono::system_clock::from_time_t(1'700'000'000) + n * 5s;
        const auto mono = std::chrono::steady_clock::time_point{} + 1h + n * 5s;
        history.Record(wall, mono, cpu, memory, net);
        ++n;
    }
    json all(int64_t since = INT64_MIN) const { return json::parse(history.ToJSON(since)); }
};

json interfaceNamed(const json& doc, const std::string& name) {
    for (const auto& i : doc["interfaces"])
        if (i["name"] == name) return i;
    return nullptr;
}

TEST(SystemHistory, KeepsTheLast720PointsOldestFirst) {
    Recorder r;
    EXPECT_EQ(r.history.ToJSON(0), R"({"interval":5,"time":[],"cpu":[],"memory":[],"interfaces":[]})");

    for (int k = 0; k < 725; ++k) r.point(k % 100 + 0.25, 50);
    const json doc = r.all();
    ASSERT_EQ(doc["time"].size(), 720u);
    EXPECT_EQ(doc["time"].front(), 1'700'000'000 + 5 * 5);  // the first five were overwritten
    EXPECT_EQ(doc["time"].back(), 1'700'000'000 + 724 * 5);
    EXPECT_EQ(doc["cpu"].front(), 5.3);  // one decimal
    EXPECT_EQ(doc["cpu"].back(), 24.3);
    EXPECT_EQ(doc["memory"].size(), 720u);

    // `since` keeps only the later points; none later gives empty lists.
    const json tail = r.all(1'700'000'000 + 722 * 5);
    EXPECT_EQ(tail["time"], json({1'700'000'000 + 723 * 5, 1'700'000'000 + 724 * 5}));
    EXPECT_EQ(tail["cpu"].size(), 2u);
    EXPECT_EQ(r.all(1'800'000'000)["time"].size(), 0u);
}

TEST(SystemHistory, RatesFromCountersWithResetsAndGaps) {
    Recorder r;
    r.point(0, 0, {{"eth0", {1000, 0}}});          // first sight: no rate yet
    r.point(0, 0, {{"eth0", {6000, 500}}});        // 5000 and 500 bytes in 5 s
    r.point(0, 0, {{"eth0", {10, 1000}}});         // rx reset (driver reload): unknown, tx goes on
    r.point(0, 0, {{"eth0", {510, 1000}}});        // counting again from the reset value
    r.point(0, 0, {});                             // interface missing
    r.point(0, 0, {{"eth0", {999'999, 99'999}}});  // back: its first point has no rate
    r.point(0, 0, {{"eth0", {1'000'004, 99'999}}});
    const json eth0 = interfaceNamed(r.all(), "eth0");
    ASSERT_FALSE(eth0.is_null());
    EXPECT_EQ(eth0["rx"], json::parse("[null,1000,null,100,null,null,1]"));
    EXPECT_EQ(eth0["tx"], json::parse("[null,100,100,0,null,null,0]"));
}

TEST(SystemHistory, AnInterfaceThatAppearsLaterHasNoValuesBefore) {
    Recorder r;
    r.point(1, 1, {{"eth0", {0, 0}}});
    r.point(1, 1, {{"eth0", {0, 0}}, {"wwan0", {0, 0}}});
    r.point(1, 1, {{"eth0", {0, 0}}, {"wwan0", {50, 50}}});
    const json doc = r.all();
    ASSERT_EQ(doc["interfaces"].size(), 2u);
    EXPECT_EQ(doc["interfaces"][1]["name"], "wwan0");  // by name
    EXPECT_EQ(doc["interfaces"][1]["rx"], json::parse("[null,null,10]"));
}

TEST(SystemHistory, SixteenInterfacesAtMostAndAPlaceFreedAfterAnHourGone) {
    Recorder r;
    NetCounters many;
    for (int k = 0; k < 20; ++k) many[fmt::format("if{:02}", k)] = {0, 0};
    many["a-name-of-16-bytes"] = {0, 0};  // longer than any kernel name: never kept
    r.point(0, 0, many);
    json doc = r.all();
    ASSERT_EQ(doc["interfaces"].size(), 16u);
    EXPECT_EQ(doc["interfaces"].front()["name"], "if00");
    EXPECT_EQ(doc["interfaces"].back()["name"], "if15");

    // if00 goes; its place stays taken (its values are still shown) until the whole window
    // passed without it, then if16 gets it.
    many.erase("if00");
    for (size_t k = 1; k < SystemHistory::kPoints; ++k) r.point(0, 0, many);
    EXPECT_FALSE(interfaceNamed(r.all(), "if00").is_null());
    EXPECT_TRUE(interfaceNamed(r.all(), "if16").is_null());
    r.point(0, 0, many);
    doc = r.all();
    EXPECT_TRUE(interfaceNamed(doc, "if00").is_null());
    const json if16 = interfaceNamed(doc, "if16");
    ASSERT_FALSE(if16.is_null());
    EXPECT_EQ(if16["rx"].size(), 720u);
    EXPECT_TRUE(if16["rx"].back().is_null());  // its first point
    EXPECT_EQ(doc["interfaces"].size(), 16u);
}

TEST(SystemHistory, ReadsCountersFromSysfsSkippingLoopbackAndUnreadable) {
    testing::TempDir dir;
    auto counters = [&](const std::string& name, const std::string& rx, const std::string& tx) {
        const auto stats = dir.Path() / name / "statistics";
        std::filesystem::create_directories(stats);
        std::ofstream(stats / "rx_bytes") << rx;
        std::ofstream(stats / "tx_bytes") << tx;
    };
    counters("eth0", "123\n", "18446744073709551615\n");
    counters("lo", "1\n", "1\n");
    counters("broken", "x\n", "1\n");
    std::filesystem::create_directories(dir.Path() / "nostats");
    const NetCounters got = ReadNetCounters(dir.Path().string());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at("eth0").RxBytes, 123u);
    EXPECT_EQ(got.at("eth0").TxBytes, UINT64_MAX);
    EXPECT_TRUE(ReadNetCounters((dir.Path() / "missing").string()).empty());
}

}  // namespace
}  // namespace taviro::device
