// Unit control against a private dbus-daemon with the fake systemd manager: what goes on the bus,
// which result comes back and which line reaches the log.
#include "internal/device/systemd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/shared/logger/logger.hpp"
#include "support/sandbox.hpp"
#include "support/support.hpp"

namespace taviro::device {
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
    // The directory and path are built once per process, so the log file outlives any single test.
    // The directory must come first because the path is computed from it.
    static const TempDir dir;
    static const std::string path = (dir.Path() / "taviro.log").string();
    // Unlike the two statics above, this runs on every call, which is what points the logger back
    // at this file before each test. A failure throws rather than letting tests read a log nobody
    // writes to.
    if (!shared::logger::Initialize(path)) throw std::runtime_error("cannot open the test log");
    return path;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers cannot
// tell the two apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using Change = Result<> (Systemd::*)(const std::string&) const;
using Query = bool (Systemd::*)(const std::string&) const;

// Every change with the manager method it calls.
const std::vector<std::pair<Change, std::string_view>>& allChanges() {
    // The names serve twice: as the part of the log line after the unit, and as the key under
    // which the fake bus is told to fail a method. They must match the bus spelling exactly.
    static const std::vector<std::pair<Change, std::string_view>> changes = {
        {&Systemd::Start, "StartUnit"},        {&Systemd::Stop, "StopUnit"},
        {&Systemd::Restart, "RestartUnit"},    {&Systemd::Reload, "ReloadUnit"},
        {&Systemd::Enable, "EnableUnitFiles"}, {&Systemd::Disable, "DisableUnitFiles"},
        {&Systemd::Mask, "MaskUnitFiles"},     {&Systemd::Unmask, "UnmaskUnitFiles"},
    };
    return changes;
}

// Each test gets its own bus and its own Systemd object, while the log is shared by the whole
// process. That is why log checks go through newLog() and its start offset.
class SystemdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path_ = logPath();
        // The offset is in bytes and assumes the log only grows. If it were truncated during a
        // test, substr in newLog() would throw because the start would lie past the end.
        log_start_ = readFile(log_path_).size();
    }

    // Lines logged since the test began.
    std::string newLog() const { return readFile(log_path_).substr(log_start_); }

    // The order of these members matters: the bus places its files under this directory, so the
    // directory has to be built before it and destroyed after it.
    TempDir tmp_;
    SystemBus bus_{tmp_.Path() / "bus"};
    BusSystemd systemd_;
    std::string log_path_;
    size_t log_start_ = 0;
};

TEST_F(SystemdTest, ChangesSendTheirMethodAndArguments) {
    // An inactive, disabled, unmasked unit: stop, disable and unmask are accepted all the same.
    bus_.SetUnit("hostapd.service", json::object());
    const std::string u = "hostapd.service";
    struct Case {
        Change change;
        const char* method;
        // A braced list of plain values becomes a JSON array. The unit file methods take a list of
        // names, so the name is wrapped again: Enable expects [["hostapd.service"], false, true].
        json args;
    };
    // The jobs stand before the unit file changes on purpose. A job that follows a successful
    // Enable or Mask is preceded by a manager Reload, which would break the check for exactly one
    // call per case.
    const std::vector<Case> cases = {
        {&Systemd::Start, "StartUnit", {u, "replace"}},
        {&Systemd::Stop, "StopUnit", {u, "replace"}},
        {&Systemd::Stop, "StopUnit", {u, "replace"}},  // already stopped
        {&Systemd::Restart, "RestartUnit", {u, "replace"}},
        {&Systemd::Reload, "ReloadUnit", {u, "replace"}},
        {&Systemd::Enable, "EnableUnitFiles", {json::array({u}), false, true}},
        {&Systemd::Disable, "DisableUnitFiles", {json::array({u}), false}},
        {&Systemd::Disable, "DisableUnitFiles", {json::array({u}), false}},  // already disabled
        {&Systemd::Mask, "MaskUnitFiles", {json::array({u}), false, true}},
        {&Systemd::Unmask, "UnmaskUnitFiles", {json::array({u}), false}},
        {&Systemd::Unmask, "UnmaskUnitFiles", {json::array({u}), false}},  // not masked
    };
    for (const auto& c : cases) {
        // Clearing here makes the count below cover one change only; otherwise calls from earlier
        // cases would add up.
        bus_.ClearCalls();
        EXPECT_TRUE((systemd_.*c.change)(u)) << c.method;
        const auto calls = bus_.AllCalls();
        // This has to be an ASSERT, since the lines below index the first call and an empty list
        // would be read out of bounds.
        ASSERT_EQ(calls.size(), 1u) << c.method;
        EXPECT_EQ(calls[0].interface, "org.freedesktop.systemd1.Manager");
        EXPECT_EQ(calls[0].path, "/org/freedesktop/systemd1");
        EXPECT_EQ(calls[0].member, c.method);
        EXPECT_EQ(calls[0].args, c.args) << c.method;
    }
    // Accepted changes are silent, including the repeated ones that had nothing left to do.
    EXPECT_THAT(newLog(), IsEmpty());
    // The fake followed the calls, so the unit ended as systemd would leave it.
    EXPECT_EQ(bus_.Unit(u), (json{{"active", "active"}, {"file", "disabled"}}));
}

// Every change reports the connection error both in its result and in the log, while the queries
// return a plain bool, so for them the log line is the only trace that the answer was not a real
// "no".
TEST_F(SystemdTest, UnreachableBusFailsEveryChangeAndAnswersNo) {
    bus_.Stop();
    for (const auto& [change, method] : allChanges()) {
        auto done = (systemd_.*change)("hostapd.service");
        ASSERT_FALSE(done) << method;
        EXPECT_EQ(done.error().Message(), "no such file or directory");
        EXPECT_THAT(newLog(), HasSubstr(fmt::format("[ERROR] DBUS (hostapd.service.{}) No Connection: "
                                                    "no such file or directory\n",
                                                    method)));
    }
    // Active needs two calls when the bus works, but without a connection it gets no further than
    // the first, so its log line names GetUnit.
    for (auto [query, method] : {std::pair<Query, const char*>{&Systemd::Active, "GetUnit"},
                                 std::pair<Query, const char*>{&Systemd::Enabled, "GetUnitFileState"}}) {
        EXPECT_FALSE((systemd_.*query)("hostapd.service")) << method;
        EXPECT_THAT(newLog(),
                    HasSubstr(fmt::format("[ERROR] DBUS (hostapd.service.{}) No Connection: ", method)));
    }
    // A bus address that does not even parse is no connection either.
    ScopedEnv bad("DBUS_SYSTEM_BUS_ADDRESS", "nonsense");
    EXPECT_FALSE(systemd_.Start("hostapd.service"));
}

TEST_F(SystemdTest, ErrorAnswersToChangesAreLoggedAsFailed) {
    // Unknown unit: systemd's own refusal, in its own words.
    auto start = systemd_.Start("nope.service");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().Message(), "Unit nope.service not found.");
    EXPECT_THAT(newLog(),
                HasSubstr("[ERROR] DBUS (nope.service.StartUnit) failed: Unit nope.service not found.\n"));

    // Every change turns an error answer into a failure with the peer's message.
    json fail = json::object();
    // Each method gets its own message, such as "denied StopUnit", so an answer attributed to the
    // wrong call would show up in the comparison below.
    for (const auto& [change, method] : allChanges())
        fail[std::string(method)] = {"org.freedesktop.DBus.Error.AccessDenied",
                                     "denied " + std::string(method)};
    bus_.SetUnit("dorvel-net.service", {{"fail", fail}});
    for (const auto& [change, method] : allChanges()) {
        auto done = (systemd_.*change)("dorvel-net.service");
        ASSERT_FALSE(done) << method;
        EXPECT_EQ(done.error().Message(), "denied " + std::string(method));
        EXPECT_THAT(newLog(),
                    HasSubstr(fmt::format("[ERROR] DBUS (dorvel-net.service.{}) failed: denied {}\n", method,
                                          method)));
    }
}

// The state is compared as a whole and with case: "Enabled" is refused although "enabled" counts.
// Static and indirect units count as enabled too, while linked ones do not.
TEST_F(SystemdTest, EnabledCountsOnlyEnabledForms) {
    const std::vector<std::pair<json, bool>> cases = {
        {"enabled", true},   {"enabled-runtime", true},
        {"static", true},    {"indirect", true},
        {"disabled", false}, {"masked", false},
        {"linked", false},   {"", false},
        {"Enabled", false},  {5, false},  // not a string
    };
    for (const auto& [state, want] : cases) {
        bus_.SetUnit("x.service", {{"file", state}});
        EXPECT_EQ(systemd_.Enabled("x.service"), want) << state;
    }
    EXPECT_EQ(bus_.Calls("GetUnitFileState").back(), json::array({"x.service"}));
    // An unknown unit and an error answer are plain "not enabled", without a log line.
    EXPECT_FALSE(systemd_.Enabled("unknown.service"));
    // The file state is "enabled" here, so a false answer can only come from the failing call and
    // not from the state itself.
    bus_.SetUnit("x.service",
                 {{"file", "enabled"}, {"fail", {{"GetUnitFileState", {"org.example.Boom", "boom"}}}}});
    EXPECT_FALSE(systemd_.Enabled("x.service"));
    // An error answer from a reachable manager stays quiet, whereas a missing connection is logged
    // even for queries.
    EXPECT_THAT(newLog(), IsEmpty());
}

TEST_F(SystemdTest, ActiveOnlyWhenLoadedAndActive) {
    const std::vector<std::pair<json, bool>> cases = {
        {{{"active", "active"}}, true},
        {{{"active", "activating"}}, false},
        {{{"active", "reloading"}}, false},
        {{{"active", "deactivating"}}, false},
        {{{"active", "inactive"}}, false},
        {{{"active", "failed"}}, false},
        {{{"active", "active"}, {"load", "not-found"}}, false},  // not loaded
        {{{"active", 1}}, false},                                // property not a string
        {{{"active", "active"}, {"fail", {{"Get", {"org.example.Boom", "x"}}}}}, false},
        {{{"active", "active"}, {"path", "/org/freedesktop/systemd1/unit/other_2eservice"}},
         false},  // no such object
    };
    for (const auto& [fields, want] : cases) {
        // Removing the unit first gives each case just its own fields, so that a failure or an
        // object path set by one case cannot decide the next.
        bus_.RemoveUnit("hostapd.service");
        bus_.SetUnit("hostapd.service", fields);
        EXPECT_EQ(systemd_.Active("hostapd.service"), want) << fields;
    }
    EXPECT_FALSE(systemd_.Active("unloaded.service"));
    EXPECT_THAT(newLog(), IsEmpty());

    // The state is read from the object GetUnit named, through the properties interface.
    bus_.ClearCalls();
    // The last case above pointed the unit at a foreign object path; starting from a fresh unit
    // makes GetUnit name the regular one again.
    bus_.RemoveUnit("hostapd.service");
    bus_.SetUnit("hostapd.service", {{"active", "active"}});
    ASSERT_TRUE(systemd_.Active("hostapd.service"));
    const auto calls = bus_.AllCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].member, "GetUnit");
    EXPECT_EQ(calls[0].args, json::array({"hostapd.service"}));
    EXPECT_EQ(calls[1].interface, "org.freedesktop.DBus.Properties");
    EXPECT_EQ(calls[1].member, "Get");
    // Object paths may not contain a dot, so it is written as an underscore and its hex code 2e:
    // hostapd.service becomes hostapd_2eservice.
    EXPECT_EQ(calls[1].path, "/org/freedesktop/systemd1/unit/hostapd_2eservice");
    EXPECT_EQ(calls[1].args, json::array({"org.freedesktop.systemd1.Unit", "ActiveState"}));
}

// The manager methods called since the last ClearCalls, in order.
std::vector<std::string> members(const SystemBus& bus) {
    std::vector<std::string> out;
    // The list keeps repeats and order, because the tests check both how often Reload is sent and
    // where it falls between the other calls.
    for (const auto& c : bus.AllCalls()) out.push_back(c.member);
    return out;
}

// A successful unit file change that alters a file leaves a reload pending. The next job, or
// ReloadUnitFiles, sends it once and clears it. The three parts below cover several changes before
// a job, changes that alter nothing, and an explicit reload without a job.
TEST_F(SystemdTest, UnitFileChangesReachSystemdBeforeTheNextJob) {
    using V = std::vector<std::string>;
    // Masked when systemd last read its files: unmasked and enabled now, it starts only because
    // the manager is reloaded first.
    bus_.SetUnit("hostapd@uap1.service", {{"file", "masked"}});
    bus_.SetUnit("hostapd.service", {{"active", "active"}, {"file", "enabled"}});
    ASSERT_TRUE(systemd_.Unmask("hostapd@uap1.service"));
    ASSERT_TRUE(systemd_.Enable("hostapd@uap1.service"));
    // This job concerns a different unit than the two changes before it, yet it triggers the
    // reload: what is pending belongs to the manager as a whole, not to one unit.
    ASSERT_TRUE(systemd_.Stop("hostapd.service"));
    ASSERT_TRUE(systemd_.Disable("hostapd.service"));
    ASSERT_TRUE(systemd_.Mask("hostapd.service"));
    ASSERT_TRUE(systemd_.Restart("hostapd@uap1.service"));
    // Nothing cleared the calls before, so the list runs from the start of the test. Unmask and
    // Enable share the first Reload, Disable and Mask share the second, and each Reload comes
    // directly before a job.
    EXPECT_EQ(members(bus_), (V{"UnmaskUnitFiles", "EnableUnitFiles", "Reload", "StopUnit",
                                "DisableUnitFiles", "MaskUnitFiles", "Reload", "RestartUnit"}));
    EXPECT_EQ(bus_.Unit("hostapd@uap1.service"), (json{{"active", "active"}, {"file", "enabled"}}));
    // The freshly masked unit can no longer be started.
    auto start = systemd_.Start("hostapd.service");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().Message(), "Unit hostapd.service is masked.");

    // Changes that change no file (already so) need no reload, and nothing pending means none.
    bus_.ClearCalls();
    // This unit was never set up on the bus. Disabling it still succeeds and changes no file, so
    // it leaves no reload pending.
    ASSERT_TRUE(systemd_.Disable("hostapd@uap0.service"));
    ASSERT_TRUE(systemd_.Unmask("hostapd@uap1.service"));
    ASSERT_TRUE(systemd_.Enable("hostapd@uap1.service"));
    ASSERT_TRUE(systemd_.Mask("hostapd.service"));
    // With nothing pending this succeeds without sending anything, which is why no Reload appears
    // in the expected list.
    ASSERT_TRUE(systemd_.ReloadUnitFiles());
    ASSERT_TRUE(systemd_.Restart("hostapd@uap1.service"));
    EXPECT_EQ(members(bus_),
              (V{"DisableUnitFiles", "UnmaskUnitFiles", "EnableUnitFiles", "MaskUnitFiles", "RestartUnit"}));

    // A route that starts nothing after its changes reloads once, however often it asks.
    bus_.ClearCalls();
    // The unit is enabled at this point, so this Disable really changes a file and makes a reload
    // due.
    ASSERT_TRUE(systemd_.Disable("hostapd@uap1.service"));
    ASSERT_TRUE(systemd_.ReloadUnitFiles());
    // The call before has already cleared the pending reload, so neither this one nor the Start
    // after it sends another.
    ASSERT_TRUE(systemd_.ReloadUnitFiles());
    ASSERT_TRUE(systemd_.Start("hostapd@uap1.service"));
    EXPECT_EQ(members(bus_), (V{"DisableUnitFiles", "Reload", "StartUnit"}));
    EXPECT_THAT(newLog(),
                HasSubstr("DBUS (hostapd.service.StartUnit) failed: Unit hostapd.service is masked.\n"));
}

TEST_F(SystemdTest, AFailedReloadFailsTheJobAndIsTriedAgain) {
    bus_.SetUnit("dorvel-net.service", json::object());
    // Reload names no unit, so its failure is set on an entry of its own and leaves the calls for
    // dorvel-net.service working.
    bus_.SetUnit("", {{"fail", {{"Reload", {"org.freedesktop.DBus.Error.AccessDenied", "reload denied"}}}}});
    // Enable itself succeeds and only leaves the reload pending; the failure surfaces at the next
    // step that needs it.
    ASSERT_TRUE(systemd_.Enable("dorvel-net.service"));
    bus_.ClearCalls();
    auto start = systemd_.Start("dorvel-net.service");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().Message(), "reload denied");
    EXPECT_EQ(members(bus_), std::vector<std::string>{"Reload"});  // the job was never asked for
    EXPECT_THAT(newLog(), HasSubstr("[ERROR] DBUS (Manager.Reload) failed: reload denied\n"));
    // The failed attempt did not clear the pending reload. Had it done so, this call would have
    // found nothing to send and returned success.
    EXPECT_FALSE(systemd_.ReloadUnitFiles());

    // Setting the field to null takes the failure away, so the same reload can now go through.
    bus_.SetUnit("", {{"fail", nullptr}});
    bus_.ClearCalls();
    EXPECT_TRUE(systemd_.Start("dorvel-net.service"));
    // Start sends the reload that is still owed before its job, although no unit file changed
    // since the failures.
    EXPECT_EQ(members(bus_), (std::vector<std::string>{"Reload", "StartUnit"}));
}

// A job is judged by the result it ends with, not by the reply that accepted it. Any result other
// than "done" is a failure that names the job and the result, and a job that outlasts the wait
// fails as well.
TEST_F(SystemdTest, JobsSucceedOnlyWhenTheyEndDone) {
    struct Case {
        json fields;
        Change change;
        bool ok;
        std::string_view reason;  // after "job /org/freedesktop/systemd1/job/<n> "
    };
    // The delays are in seconds and are chosen around the 500 ms wait below: 0.3 ends within it
    // but after the reply, while 3600 can only run into the limit.
    const std::vector<Case> cases = {
        {{{"result", "done"}, {"job_delay", 0.3}}, &Systemd::Restart, true, ""},  // ends after the reply
        {{{"result", "failed"}, {"job_delay", 0.3}}, &Systemd::Restart, false, "ended with result failed"},
        {{{"result", "failed"}}, &Systemd::Start, false, "ended with result failed"},
        {{{"result", "dependency"}}, &Systemd::Start, false, "ended with result dependency"},
        {{{"result", "canceled"}}, &Systemd::Stop, false, "ended with result canceled"},
        {{{"result", "timeout"}}, &Systemd::Reload, false, "ended with result timeout"},
        {{{"result", "done"}, {"job_delay", 3600}}, &Systemd::Start, false, "did not end within 0.5s"},
    };
    // A separate object with a short wait is used so that the case that never ends costs half a
    // second. The wait also appears in the message, as 0.5s.
    const BusSystemd systemd(std::chrono::milliseconds(500));
    for (const auto& c : cases) {
        bus_.RemoveUnit("hostapd@uap0.service");
        bus_.SetUnit("hostapd@uap0.service", c.fields);
        auto done = (systemd.*c.change)("hostapd@uap0.service");
        ASSERT_EQ(done.has_value(), c.ok) << c.fields;
        // A successful result carries no error, so the message checks below must not be reached
        // for it.
        if (c.ok) continue;
        // The job number is assigned by the bus and differs from run to run, so it is matched by
        // pattern while the rest of the message is fixed.
        EXPECT_THAT(
            done.error().Message(),
            ::testing::MatchesRegex("job /org/freedesktop/systemd1/job/[0-9]+ " + std::string(c.reason)))
            << c.fields;
        // The last call on the bus is the job request itself, which supplies the method name for
        // the expected log line, RestartUnit for a Restart.
        EXPECT_THAT(newLog(), HasSubstr(fmt::format("DBUS (hostapd@uap0.service.{}) failed: {}\n",
                                                    bus_.AllCalls().back().member, done.error().Message())));
    }
    EXPECT_EQ(bus_.Unit("hostapd@uap0.service").value("active", "inactive"),
              "inactive");  // the last job never ended

    // A job whose end this process will not see is only queued.
    bus_.SetUnit("systemd-reboot.service", {{"job_delay", 3600}});
    // The job would take an hour and the wait is 500 ms, so success here shows that Queue returns
    // once the job is accepted and does not wait for its end.
    EXPECT_TRUE(systemd.Queue(UnitChange::Restart, "systemd-reboot.service"));
    EXPECT_EQ(bus_.Calls("RestartUnit").back(), json::array({"systemd-reboot.service", "replace"}));
}

TEST_F(SystemdTest, ConcurrentCallsUseTheirOwnConnections) {
    // One slow unit must not hold back or confuse the answers of the others.
    bus_.SetUnit("slow.service", {{"active", "active"}, {"delay", 0.5}});
    bus_.SetUnit("on.service", {{"active", "active"}, {"file", "enabled"}});
    bus_.SetUnit("off.service", {{"active", "inactive"}, {"file", "masked"}});
    struct Job {
        std::function<bool()> call;
        const char* what;
        bool want;
        bool got = false;
    };
    const auto& s = systemd_;
    // The list is complete before any thread starts. Each thread keeps a reference to its element,
    // so adding jobs later could move them and leave those references dangling.
    std::vector<Job> jobs = {
        {[&] { return s.Active("slow.service"); }, "active slow", true},
        {[&] { return s.Active("on.service"); }, "active on", true},
        {[&] { return s.Active("off.service"); }, "active off", false},
        {[&] { return s.Enabled("on.service"); }, "enabled on", true},
        {[&] { return s.Enabled("off.service"); }, "enabled off", false},
        {[&] { return s.Stop("off.service").has_value(); }, "stop off", true},
        {[&] { return s.Start("missing.service").has_value(); }, "start missing", false},
        {[&] { return s.Active("slow.service"); }, "active slow again", true},
    };
    {
        // The inner scope makes the threads join when the vector is destroyed. Only after that may
        // the results be read, since each thread writes its own without a lock.
        std::vector<std::jthread> threads;
        for (auto& j : jobs) threads.emplace_back([&j] { j.got = j.call(); });
    }
    for (const auto& j : jobs) EXPECT_EQ(j.got, j.want) << j.what;
}

}  // namespace
}  // namespace taviro::device
