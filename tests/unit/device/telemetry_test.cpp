// The telemetry reader against real System V segments written in the publisher layout.

#include "internal/device/telemetry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/support.hpp"
#include "support/telemetry_segment.hpp"

namespace taviro::device {
namespace {

using testing::TelemetryElement;
using testing::TelemetrySegment;
using testing::TempDir;

// One publisher with its descriptor, segment, reader and cache.
struct Publisher {
    TempDir dir;
    TelemetrySegment segment;
    DorvelPublisherReader reader;
    DorvelCache cache;

    explicit Publisher(const std::string& name, size_t capacity = 8)
        : segment(capacity), reader(name, dir.Path().string()) {
        testing::WriteDescriptor((dir.Path() / "net.json").string(), name, segment.Key());
    }
    void Cycle() {
        reader.ReadCycle();
        cache.Publish(reader.Publisher(), reader.Table());
    }
    Result<double> Value(const std::string& tag) const {
        return cache.GetDorvelValue(reader.Publisher(), tag);
    }
};

TEST(DorvelReader, ReadsEveryTypeCode) {
    Publisher p("net", 10);
    const std::string longName(32, 'n');  // fills the name field: no NUL before the value bytes
    // An int32 whose upper four value bytes hold garbage: only the first four count.
    std::array<unsigned char, 8> int32Bytes{0xf9, 0xff, 0xff, 0xff, 0x11, 0x22, 0x33, 0x44};
    p.segment.Write({
        TelemetryElement::Int("int", -42, 1),
        TelemetryElement::Float32("float32", 1.5f, 1),
        TelemetryElement::Bool("bool.one", 1, 1),
        TelemetryElement::Bool("bool.two", 2, 1),
        TelemetryElement::Uint64("uint64", 18446744073709551615ull, 1),
        TelemetryElement::Float64("float64", -3.25, 1),
        TelemetryElement::Raw(5, "int32", int32Bytes, 1),
        TelemetryElement::Raw(6, "string", {'a', 'b'}, 1),
        TelemetryElement::Raw(99, "unknown", {1, 2, 3}, 1),
        TelemetryElement::Int(longName, 7, 1),
    });
    p.Cycle();
    EXPECT_TRUE(p.reader.Present());
    EXPECT_EQ(p.reader.Count(), 10);

    struct Case {
        std::string tag, typ;
        double want;
    };
    for (const auto& c : std::vector<Case>{{"int", "int", -42},
                                           {"float32", "float32", 1.5},
                                           {"bool.one", "bool", 1},
                                           {"bool.two", "bool", 0},
                                           {"uint64", "uint64", 18446744073709551615.0},
                                           {"float64", "float64", -3.25},
                                           {"int32", "int32", -7},
                                           {longName, "int", 7}}) {
        SCOPED_TRACE(c.tag);
        ASSERT_TRUE(p.reader.Table().contains(c.tag));
        EXPECT_EQ(p.reader.Table().at(c.tag).typ, c.typ);
        auto v = p.Value(c.tag);
        ASSERT_TRUE(v.has_value()) << v.error().Message();
        EXPECT_EQ(*v, c.want);
    }
    // Codes 6 and 99 read as strings: kept in the table, never a number.
    for (const char* tag : {"string", "unknown"}) {
        EXPECT_EQ(p.reader.Table().at(tag).typ, "string");
        EXPECT_EQ(std::get<std::string>(p.reader.Table().at(tag).value), "");
        EXPECT_EQ(p.Value(tag).error().Message(), fmt::format("tag {} not found in publisher net", tag));
    }
    EXPECT_EQ(p.reader.Table().size(), 10u);
}

TEST(DorvelReader, TimestampIsTheChangeMarker) {
    Publisher p("net");
    p.segment.Write({TelemetryElement::Int("gsm.q", 10, 100), TelemetryElement::Int("gsm.rat", 4, 100)});
    p.Cycle();
    // gsm.q changes its value but not its timestamp; gsm.rat changes both.
    p.segment.Write({TelemetryElement::Int("gsm.q", 20, 100), TelemetryElement::Int("gsm.rat", 7, 101)});
    p.Cycle();
    EXPECT_EQ(*p.Value("gsm.q"), 10);
    EXPECT_EQ(*p.Value("gsm.rat"), 7);
    EXPECT_EQ(p.reader.Table().at("gsm.rat").ts, 101u);
}

TEST(DorvelReader, HeaderPromisingMoreThanTheSegmentHoldsReadsNothing) {
    Publisher p("net", 2);
    p.segment.Write({TelemetryElement::Int("connected", 1, 1), TelemetryElement::Int("gsm.q", 15, 1)});
    p.Cycle();
    p.segment.Write({TelemetryElement::Int("connected", 0, 2), TelemetryElement::Int("gsm.q", 30, 2)});
    p.segment.SetCount(3);  // one element more than the segment has room for
    p.Cycle();
    EXPECT_EQ(*p.Value("connected"), 1);
    EXPECT_EQ(*p.Value("gsm.q"), 15);
    // A count too large for any segment size is refused the same way.
    p.segment.SetCount(INT64_MAX);
    p.Cycle();
    EXPECT_EQ(*p.Value("gsm.q"), 15);
    // Once the header is right again, the new values arrive.
    p.segment.SetCount(2);
    p.Cycle();
    EXPECT_EQ(*p.Value("connected"), 0);
    EXPECT_EQ(*p.Value("gsm.q"), 30);
}

TEST(DorvelReader, ValuesOutliveTheSegmentAndTheirListing) {
    Publisher p("gps");
    p.segment.Write(
        {TelemetryElement::Float64("latitude", 48.5, 1), TelemetryElement::Float64("longitude", 9.25, 1)});
    p.Cycle();
    // The publisher stops listing longitude: its last value stays.
    p.segment.Write({TelemetryElement::Float64("latitude", 48.75, 2)});
    p.Cycle();
    EXPECT_EQ(*p.Value("longitude"), 9.25);
    EXPECT_EQ(*p.Value("latitude"), 48.75);

    p.segment.SetCount(0);
    p.Cycle();
    EXPECT_FALSE(p.reader.Present());
    EXPECT_EQ(*p.Value("latitude"), 48.75);

    p.segment.Remove();
    p.Cycle();
    EXPECT_FALSE(p.reader.Present());
    EXPECT_EQ(*p.Value("latitude"), 48.75);
    EXPECT_EQ(*p.Value("longitude"), 9.25);
}

TEST(DorvelReader, KeyIsLookedUpOnlyOnTheFirstCycle) {
    TempDir dir;
    TelemetrySegment segment(1);
    segment.Write({TelemetryElement::Int("connected", 1, 1)});
    DorvelPublisherReader reader("net", dir.Path().string());
    reader.ReadCycle();  // no descriptor yet
    testing::WriteDescriptor((dir.Path() / "late.json").string(), "net", segment.Key());
    reader.ReadCycle();
    EXPECT_EQ(reader.Key(), 0);
    EXPECT_TRUE(reader.Table().empty());
}

TEST(DorvelReader, KeysThatNameNoSegment) {
    // Zero, negative and a key that wraps to 0 in 32 bits all leave the reader without a key (a zero
    // key would otherwise create a private segment on every cycle).
    for (int64_t key : {int64_t{0}, int64_t{-5}, int64_t{1} << 32}) {
        SCOPED_TRACE(key);
        TempDir dir;
        testing::WriteDescriptor((dir.Path() / "d.json").string(), "net", key);
        DorvelPublisherReader reader("net", dir.Path().string());
        reader.ReadCycle();
        EXPECT_EQ(reader.Key(), 0);
        EXPECT_FALSE(reader.Present());
    }
}

TEST(FindPublisherKey, FirstFileInLexicalWalkOrderWins) {
    TempDir dir;
    // Walk order: a.json, aa.json, ab.json, bz/n/c.json, c00.json ... c19.json. The
    // later files are written first so that directory order differs from lexical order.
    for (int i = 19; i >= 0; --i)
        dir.Write(fmt::format("c{:02}.json", i),
                  fmt::format(R"({{"x": {{"pub": "net", "shmid": {}}}}})", 400 + i));
    dir.Write("bz/n/c.json", R"({"x": {"pub": "net", "shmid": 300}})");
    dir.Write("a.json", R"({"x": {"pub": "gps", "shmid": 100}, "y": "text", "z": {"pub": 5, "shmid": 1}})");
    dir.Write("a.txt", R"({"x": {"pub": "net", "shmid": 50}})");  // not a descriptor
    dir.Write("aa.json", "{not json");
    dir.Write("ab.json", R"({"x": {"pub": "net", "shmid": "7"}, "y": {"shmid": 8}})");
    EXPECT_EQ(FindPublisherKey(dir.Path().string(), "net"), 300);
    EXPECT_EQ(FindPublisherKey(dir.Path().string(), "gps"), 100);
    EXPECT_EQ(FindPublisherKey(dir.Path().string(), "wifi"), std::nullopt);
    EXPECT_EQ(FindPublisherKey((dir.Path() / "missing").string(), "net"), std::nullopt);

    TempDir fractions;
    fractions.Write("d.json", R"({"gps": {"pub": "gps", "shmid": 4660.9}})");
    EXPECT_EQ(FindPublisherKey(fractions.Path().string(), "gps"), 4660);
}

TEST(DorvelCache, ErrorsBeforeAnythingWasRead) {
    DorvelCache cache;
    EXPECT_EQ(cache.GetDorvelValue("wifi", "connected").error().Message(), "publisher wifi not found");
    EXPECT_EQ(cache.GetDorvelValue("gps", "latitude").error().Message(),
              "tag latitude not found in publisher gps");
    // The process-wide cache exists before its tasks start.
    EXPECT_EQ(GetDorvelValue("gps", "latitude").error().Message(), "tag latitude not found in publisher gps");
    EXPECT_EQ(GetDorvelValue("Net", "x").error().Message(), "publisher Net not found");
}

TEST(DorvelReaders, FirstCycleRunsAtOnceAndBothPublishersAreRead) {
    TempDir dir;
    TelemetrySegment net(1), gps(1);
    net.Write({TelemetryElement::Int("gsm.q", 23, 1)});
    gps.Write({TelemetryElement::Int("numsat", 9, 1)});
    testing::WriteDescriptor((dir.Path() / "net.json").string(), "net", net.Key());
    testing::WriteDescriptor((dir.Path() / "gps.json").string(), "gps", gps.Key());
    DorvelCache cache;
    {
        // A period far longer than the wait below: only the first cycle can deliver the values.
        DorvelReaders readers(cache, dir.Path().string(), std::chrono::hours(1));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((!cache.GetDorvelValue("net", "gsm.q") || !cache.GetDorvelValue("gps", "numsat")) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }  // the tasks stop here, in the middle of their hour-long sleep
    EXPECT_EQ(cache.GetDorvelValue("net", "gsm.q").value_or(-1), 23);
    EXPECT_EQ(cache.GetDorvelValue("gps", "numsat").value_or(-1), 9);
}

TEST(TelemetryValues, RadioTechnologyNames) {
    const std::pair<double, const char*> cases[] = {
        {0, "2G"},        {1, "3G"},         {2, "3G"},      {3, "4G"},  {7, "4G"},
        {7.9, "4G"},      {8, "Unknown"},    {9, "5G"},      {42, "5G"}, {-1, "Unknown"},
        {NAN, "Unknown"}, {1e19, "Unknown"}, {9.2e18, "5G"},
    };
    for (const auto& [rat, name] : cases) EXPECT_EQ(TechnologyName(rat), name) << rat;
}

}  // namespace
}  // namespace taviro::device
