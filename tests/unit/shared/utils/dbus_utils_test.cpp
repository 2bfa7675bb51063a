// Unit control against a private dbus-daemon with the fake systemd manager: what goes on the bus,
// which result code comes back and which line reaches the log.
#include "internal/shared/utils/dbus_utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/shared/logger/logger.hpp"
#include "support/sandbox.hpp"
#include "support/support.hpp"

namespace taviro::utils {
namespace {

using nlohmann::json;
using taviro::testing::ScopedEnv;
using taviro::testing::SystemBus;
using taviro::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The process log, reopened on one file by every test (other tests may point it elsewhere); each
// test reads what it added.
const std::string& logPath() {
    static const TempDir dir;
    static const std::string path = (dir.Path() / "taviro.log").string();
    if (!shared::logger::Initialize(path)) throw std::runtime_error("cannot open the test log");
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class HandleSDUnitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path_ = logPath();
        log_start_ = readFile(log_path_).size();
    }

    // Lines logged since the test began.
    std::string newLog() const { return readFile(log_path_).substr(log_start_); }

    TempDir tmp_;
    SystemBus bus_{tmp_.Path() / "bus"};
    SDBusSystemdClient systemd_;
    std::string log_path_;
    size_t log_start_ = 0;
};

TEST_F(HandleSDUnitTest, ChangesSendTheirMethodAndArguments) {
    // An inactive, disabled, unmasked unit: stop, disable and unmask are accepted all the same.
    bus_.SetUnit("hostapd.service", json::object());
    const std::string u = "hostapd.service";
    struct Case {
        int code;
        const char* method;
        json args;
    };
    const std::vector<Case> cases = {
        {0, "StartUnit", {u, "replace"}},
        {1, "StopUnit", {u, "replace"}},
        {1, "StopUnit", {u, "replace"}},  // already stopped
        {2, "RestartUnit", {u, "replace"}},
        {3, "ReloadUnit", {u, "replace"}},
        {4, "EnableUnitFiles", {json::array({u}), false, true}},
        {5, "DisableUnitFiles", {json::array({u}), false}},
        {5, "DisableUnitFiles", {json::array({u}), false}},  // already disabled
        {8, "MaskUnitFiles", {json::array({u}), false, true}},
        {9, "UnmaskUnitFiles", {json::array({u}), false}},
        {9, "UnmaskUnitFiles", {json::array({u}), false}},  // not masked
    };
    for (const auto& c : cases) {
        bus_.ClearCalls();
        EXPECT_EQ(systemd_.HandleSDUnit(c.code, u), kSDSuccess) << c.method;
        const auto calls = bus_.AllCalls();
        ASSERT_EQ(calls.size(), 1u) << c.method;
        EXPECT_EQ(calls[0].interface, "org.freedesktop.systemd1.Manager");
        EXPECT_EQ(calls[0].path, "/org/freedesktop/systemd1");
        EXPECT_EQ(calls[0].member, c.method);
        EXPECT_EQ(calls[0].args, c.args) << c.method;
    }
    EXPECT_THAT(newLog(), IsEmpty());
    // The fake followed the calls, so the unit ended as systemd would leave it.
    EXPECT_EQ(bus_.Unit(u), (json{{"active", "active"}, {"file", "disabled"}}));
}

TEST_F(HandleSDUnitTest, BadCodeFailsWithoutTouchingTheBus) {
    for (int code : {10, -1, 42}) {
        EXPECT_EQ(systemd_.HandleSDUnit(code, "hostapd.service"), kSDFailed);
        EXPECT_THAT(newLog(), HasSubstr("[ERROR] Invalid operation: " + std::to_string(code) + "\n"));
    }
    EXPECT_THAT(bus_.AllCalls(), IsEmpty());
}

TEST_F(HandleSDUnitTest, UnreachableBusGivesNoConnectionForEveryCode) {
    bus_.Stop();
    for (int code = 0; code <= 9; ++code) {
        EXPECT_EQ(systemd_.HandleSDUnit(code, "hostapd.service"), kSDNoConnection) << code;
        const std::string head =
            fmt::format("[ERROR] DBUS (hostapd.service.{}) No Connection: ", SDOperationName(code));
        EXPECT_THAT(newLog(), HasSubstr(head + "no such file or directory\n")) << code;
    }
    // A bus address that does not even parse is no connection either.
    ScopedEnv bad("DBUS_SYSTEM_BUS_ADDRESS", "nonsense");
    EXPECT_EQ(systemd_.HandleSDUnit(kGetUnit, "hostapd.service"), kSDNoConnection);
}

TEST_F(HandleSDUnitTest, ErrorAnswersToChangesAreLoggedAsFailed) {
    // Unknown unit: systemd's own refusal.
    EXPECT_EQ(systemd_.HandleSDUnit(kStartUnit, "nope.service"), kSDCallFailed);
    EXPECT_THAT(newLog(),
                HasSubstr("[ERROR] DBUS (nope.service.StartUnit) failed: Unit nope.service not found.\n"));

    // Every change code turns an error answer into -3 with the peer's message.
    json fail = json::object();
    for (int code : {0, 1, 2, 3, 4, 5, 8, 9}) {
        fail[std::string(SDOperationName(code))] = {"org.freedesktop.DBus.Error.AccessDenied",
                                                    "denied " + std::to_string(code)};
    }
    bus_.SetUnit("dorvel-net.service", {{"fail", fail}});
    for (int code : {0, 1, 2, 3, 4, 5, 8, 9}) {
        EXPECT_EQ(systemd_.HandleSDUnit(code, "dorvel-net.service"), kSDCallFailed) << code;
        EXPECT_THAT(newLog(),
                    HasSubstr(fmt::format("[ERROR] DBUS (dorvel-net.service.{}) failed: denied {}\n",
                                          SDOperationName(code), code)));
    }
}

TEST_F(HandleSDUnitTest, UnitFileStateCountsOnlyEnabledForms) {
    const std::vector<std::pair<json, int>> cases = {
        {"enabled", 0}, {"enabled-runtime", 0}, {"static", 0}, {"indirect", 0}, {"disabled", -1},
        {"masked", -1}, {"linked", -1},         {"", -1},      {"Enabled", -1}, {5, -1},  // not a string
    };
    for (const auto& [state, want] : cases) {
        bus_.SetUnit("x.service", {{"file", state}});
        EXPECT_EQ(systemd_.HandleSDUnit(kGetUnitFileState, "x.service"), want) << state;
    }
    EXPECT_EQ(bus_.Calls("GetUnitFileState").back(), json::array({"x.service"}));
    // An unknown unit and an error answer are plain "not enabled", without a log line.
    EXPECT_EQ(systemd_.HandleSDUnit(kGetUnitFileState, "unknown.service"), kSDFailed);
    bus_.SetUnit("x.service",
                 {{"file", "enabled"}, {"fail", {{"GetUnitFileState", {"org.example.Boom", "boom"}}}}});
    EXPECT_EQ(systemd_.HandleSDUnit(kGetUnitFileState, "x.service"), kSDFailed);
    EXPECT_THAT(newLog(), IsEmpty());
}

TEST_F(HandleSDUnitTest, GetUnitIsActiveOnlyWhenLoadedAndActive) {
    const std::vector<std::pair<json, int>> cases = {
        {{{"active", "active"}}, 0},
        {{{"active", "activating"}}, -1},
        {{{"active", "reloading"}}, -1},
        {{{"active", "deactivating"}}, -1},
        {{{"active", "inactive"}}, -1},
        {{{"active", "failed"}}, -1},
        {{{"active", "active"}, {"load", "not-found"}}, -1},  // not loaded
        {{{"active", 1}}, -1},                                // property not a string
        {{{"active", "active"}, {"fail", {{"Get", {"org.example.Boom", "x"}}}}}, -1},
        {{{"active", "active"}, {"path", "/org/freedesktop/systemd1/unit/other_2eservice"}},
         -1},  // no such object
    };
    for (const auto& [fields, want] : cases) {
        bus_.RemoveUnit("hostapd.service");
        bus_.SetUnit("hostapd.service", fields);
        EXPECT_EQ(systemd_.HandleSDUnit(kGetUnit, "hostapd.service"), want) << fields;
    }
    EXPECT_EQ(systemd_.HandleSDUnit(kGetUnit, "unloaded.service"), kSDFailed);
    EXPECT_THAT(newLog(), IsEmpty());

    // The state is read from the object GetUnit named, through the properties interface.
    bus_.ClearCalls();
    bus_.RemoveUnit("hostapd.service");
    bus_.SetUnit("hostapd.service", {{"active", "active"}});
    ASSERT_EQ(systemd_.HandleSDUnit(kGetUnit, "hostapd.service"), kSDSuccess);
    const auto calls = bus_.AllCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].member, "GetUnit");
    EXPECT_EQ(calls[0].args, json::array({"hostapd.service"}));
    EXPECT_EQ(calls[1].interface, "org.freedesktop.DBus.Properties");
    EXPECT_EQ(calls[1].member, "Get");
    EXPECT_EQ(calls[1].path, "/org/freedesktop/systemd1/unit/hostapd_2eservice");
    EXPECT_EQ(calls[1].args, json::array({"org.freedesktop.systemd1.Unit", "ActiveState"}));
}

TEST_F(HandleSDUnitTest, ConcurrentCallsUseTheirOwnConnections) {
    // One slow unit must not hold back or confuse the answers of the others.
    bus_.SetUnit("slow.service", {{"active", "active"}, {"delay", 0.5}});
    bus_.SetUnit("on.service", {{"active", "active"}, {"file", "enabled"}});
    bus_.SetUnit("off.service", {{"active", "inactive"}, {"file", "masked"}});
    struct Job {
        int code;
        const char* unit;
        int want;
        int got = 99;
    };
    std::vector<Job> jobs = {
        {kGetUnit, "slow.service", 0},          {kGetUnit, "on.service", 0},
        {kGetUnit, "off.service", -1},          {kGetUnitFileState, "on.service", 0},
        {kGetUnitFileState, "off.service", -1}, {kStopUnit, "off.service", 0},
        {kStartUnit, "missing.service", -3},    {kGetUnit, "slow.service", 0},
    };
    {
        std::vector<std::jthread> threads;
        for (auto& j : jobs)
            threads.emplace_back([&j, this] { j.got = systemd_.HandleSDUnit(j.code, j.unit); });
    }
    for (const auto& j : jobs) EXPECT_EQ(j.got, j.want) << SDOperationName(j.code) << " " << j.unit;
}

}  // namespace
}  // namespace taviro::utils
