// The pending change's record, the undo rules and the one-at-a-time rule, on temporary directories
// and a fake device.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/device/systemd.hpp"
#include "internal/network_changes/change_routes.hpp"
#include "internal/network_changes/pending_changes.hpp"
#include "internal/shared/json/json.hpp"
#include "support/support.hpp"

namespace taviro::network_changes {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Links and units in memory; every change is recorded as "Method name", a systemd reload after unit
// file changes as "daemon reload", the networkd reload as "reload".
class FakeDevice final : public ChangeDevice {
  public:
    // Mutable because the interface's methods are const, while the fake must switch its state and
    // log calls within them.
    mutable std::map<std::string, bool> links;
    mutable std::map<std::string, UnitState> units;
    mutable std::vector<std::string> calls;
    std::set<std::string> failing;       // units whose calls fail
    // Matches the whole logged text, so one call on a unit can fail while the others on the same
    // unit succeed.
    std::set<std::string> failingCalls;  // single calls that fail, as recorded
    bool networkdReloadFails = false;
    // Set by a successful unit file change and cleared by ReloadUnitFiles, so the log shows a
    // daemon reload only when there was something to reload.
    mutable bool filesChanged = false;

    // The map hands links out sorted by name, which keeps the order of recorded links, and of the
    // calls expected from them, fixed.
    std::vector<LinkState> Links() const override {
        std::vector<LinkState> out;
        for (const auto& [name, up] : links) out.push_back({name, up});
        return out;
    }
    Result<> SetLink(const std::string& name, bool up) const override {
        calls.push_back(std::string(up ? "up " : "down ") + name);
        links[name] = up;
        return {};
    }
    // An unknown unit is answered with empty states instead of an error; the tests use the empty
    // file state for a unit systemd did not know.
    UnitState Unit(const std::string& name) const override {
        auto it = units.find(name);
        return it == units.end() ? UnitState{name, "", ""} : it->second;
    }
    // Logs the call first and only then decides whether it fails. A failing call thus shows up in
    // the log but leaves the unit's state and the filesChanged flag as they were, which lets tests
    // check both that a step was tried and that it had no effect.
    Result<> UnitCall(device::UnitChange op, const std::string& name) const override {
        calls.push_back(std::string(device::ManagerMethod(op)) + " " + name);
        if (failing.contains(name) || failingCalls.contains(calls.back()))
            return Failf("{} {} failed", device::ManagerMethod(op), name);
        auto& u = units[name];
        u.name = name;
        filesChanged = filesChanged || !device::IsJob(op);
        switch (op) {
            case device::UnitChange::Start:
            case device::UnitChange::Restart:
                u.active = "active";
                break;
            case device::UnitChange::Stop:
                u.active = "inactive";
                break;
            case device::UnitChange::Enable:
                u.file = "enabled";
                break;
            case device::UnitChange::Disable:
                u.file = "disabled";
                break;
            case device::UnitChange::Mask:
                u.file = "masked";
                break;
            // Unmasking leads to "disabled" whatever the unit was before masking. Getting from
            // "masked" back to "enabled" therefore takes two calls, unmask and then enable.
            case device::UnitChange::Unmask:
                u.file = "disabled";
                break;
            case device::UnitChange::Reload:
                break;
        }
        return {};
    }
    Result<> ReloadUnitFiles() const override {
        if (filesChanged) calls.push_back("daemon reload");
        filesChanged = false;
        return {};
    }
    // Logged even when it is set to fail, so a test can tell a failed reload from one that was
    // never tried.
    Result<> ReloadNetworkd() const override {
        calls.push_back("reload");
        if (networkdReloadFails) return Fail("exit status 1");
        return {};
    }
};

// Uses lstat, so for a link it reads the link itself and not its target. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
uint32_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Captures the files and the device as they are at the moment of the call, so a test must call it
// before making the change it wants undone.
ChangeRecord recordOf(const Scope& scope, const ChangeDevice& device) {
    ChangeRecord r;
    r.id = NewChangeID();
    r.route = "/api/network/config";
    r.user = "admin";
    r.module = "network";
    r.timeout = 60;
    r.scope = scope;
    auto before = Capture(scope, device);
    EXPECT_TRUE(before) << before.error().Message();
    r.before = *before;
    return r;
}

TEST(ChangeRecord, KeepsBytesModesLinksAndAbsenceThroughItsFile) {
    TempDir tmp;
    const std::string dir = (tmp.Path() / "net").string();
    fs::create_directory(dir);
    // The length is given because the data holds a zero byte, at which a plain C string would end.
    // The byte 0xff never occurs in valid UTF-8, so this content cannot pass through JSON as
    // ordinary text.
    const std::string binary("a\0\xff\n\"<&>\xe2\x80\xa8", 11);
    tmp.Write("net/10-eth0.network", binary);
    ::chmod((tmp.Path() / "net/10-eth0.network").c_str(), 0600);
    // Giving a file to another group like this needs root's rights; without them the test stops
    // here.
    ASSERT_EQ(::chown((tmp.Path() / "net/10-eth0.network").c_str(), 0, 4242), 0);
    ::symlink("/dev/null", (tmp.Path() / "net/99-off.network").c_str());
    FakeDevice device;
    device.links = {{"eth0", true}, {"eth1", false}};
    device.units["hostapd.service"] = {"hostapd.service", "active", "masked"};
    Scope scope;
    scope.dirs = {dir};
    // Never created, so the capture has to note its absence. Without that an undo could not tell a
    // file made by the change from one nobody recorded.
    scope.files = {(tmp.Path() / "missing.conf").string()};
    scope.links = true;
    scope.units = {"hostapd.service"};
    scope.restarts = {"hostapd.service"};

    ChangeRecord r = recordOf(scope, device);
    auto back = Decode(Encode(r));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->id, r.id);
    EXPECT_EQ(back->user, "admin");
    EXPECT_EQ(back->module, "network");
    EXPECT_EQ(back->timeout, 60);
    EXPECT_EQ(back->scope.dirs, scope.dirs);
    EXPECT_EQ(back->scope.restarts, scope.restarts);
    EXPECT_TRUE(back->scope.links);
    // Two entries come from the directory, sorted by name, and the third is the single file that
    // does not exist.
    ASSERT_EQ(back->before.files.size(), 3u);
    EXPECT_EQ(back->before.files[0],
              (FileState{dir + "/10-eth0.network", FileKind::File, 0600, binary, 0, 4242}));
    // For a link the data holds the target and the mode is kept as 0.
    EXPECT_EQ(back->before.files[1], (FileState{dir + "/99-off.network", FileKind::Symlink, 0, "/dev/null"}));
    EXPECT_EQ(back->before.files[2].kind, FileKind::Absent);
    EXPECT_EQ(back->before.links, (std::vector<LinkState>{{"eth0", true}, {"eth1", false}}));
    EXPECT_EQ(back->before.units, (std::vector<UnitState>{{"hostapd.service", "active", "masked"}}));
}

TEST(ChangeRecord, RefusesRecordsThatDoNotHold) {
    FakeDevice device;
    ChangeRecord r = recordOf(Scope{}, device);
    // Put in by hand, as an empty scope captures no files and the cases below need a first entry
    // to spoil.
    r.before.files.push_back({"/etc/x", FileKind::File, 0644, "x"});
    const json::OrderedJson good = json::OrderedJson::parse(Encode(r));
    // Each edit works on a fresh copy of the good record, so a refusal can come only from that one
    // edit and not from an earlier case.
    auto with = [&](const std::function<void(json::OrderedJson&)>& edit) {
        json::OrderedJson doc = good;
        edit(doc);
        return doc.dump();
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"version\": 1,"},
        {"not an object", "[]"},
        {"another version", with([](auto& d) { d["version"] = 2; })},
        {"no id", with([](auto& d) { d.erase("id"); })},
        {"a number for a text", with([](auto& d) { d["user"] = 5; })},
        {"no scope", with([](auto& d) { d.erase("scope"); })},
        {"a unit that is not a text", with([](auto& d) { d["scope"]["units"] = {1}; })},
        {"an unknown kind", with([](auto& d) { d["files"][0]["kind"] = "fifo"; })},
        {"bytes that are not base64", with([](auto& d) { d["files"][0]["data"] = "@@@"; })},
        {"a relative path", with([](auto& d) { d["files"][0]["path"] = "etc/x"; })},
        {"a mode out of range", with([](auto& d) { d["files"][0]["mode"] = 070000; })},
    };
    // The untouched record must decode; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(Decode(good.dump()));
    for (const auto& [name, text] : cases) EXPECT_FALSE(Decode(text)) << name;
}

TEST(ChangeRecord, RefusesWhatItCannotRecordWhole) {
    TempDir tmp;
    // One byte over the bound. The capture has to fail as a whole, since a shortened copy written
    // back by an undo would destroy the rest of the file.
    tmp.Write("big/a", std::string(kMaxFileBytes + 1, 'x'));
    fs::create_directory(tmp.Path() / "fifo");
    ::mkfifo((tmp.Path() / "fifo/pipe").c_str(), 0600);
    Scope big;
    big.dirs = {(tmp.Path() / "big").string()};
    EXPECT_FALSE(CaptureFiles(big));
    Scope pipe;
    // A pipe is neither a file, a link nor absent, so the record has no kind for it and the
    // capture must fail.
    pipe.files = {(tmp.Path() / "fifo/pipe").string()};
    EXPECT_FALSE(CaptureFiles(pipe));
    Scope many;
    fs::create_directory(tmp.Path() / "many");
    // The loop includes the bound itself and so makes one entry more than is allowed.
    for (size_t i = 0; i <= kMaxDirEntries; ++i) tmp.Write("many/" + std::to_string(i), "");
    many.dirs = {(tmp.Path() / "many").string()};
    EXPECT_FALSE(CaptureFiles(many));
}

TEST(Revert, PutsEveryFileBackByteForByteWithItsMode) {
    TempDir tmp;
    const fs::path net = tmp.Path() / "net";
    const fs::path made = tmp.Path() / "made";  // absent before the change
    fs::create_directory(net);
    tmp.Write("net/10-eth0.network", "[Match]\nName=eth0\n");
    tmp.Write("net/20-uap0.network", "secret");
    ::chmod((net / "20-uap0.network").c_str(), 0600);
    tmp.Write("net/30-eth1.network", "[Match]\nName=eth1\n");
    ASSERT_EQ(::chown((net / "30-eth1.network").c_str(), 0, 4242), 0);
    ::chmod((net / "30-eth1.network").c_str(), 0640);
    ::symlink("/dev/null", (net / "80-off.network").c_str());
    tmp.Write("station.conf", "psk=\"old\"\n");
    FakeDevice device;
    Scope scope;
    // The second directory does not exist yet. Naming it in the scope is what lets the undo remove
    // it later.
    scope.dirs = {net.string(), made.string()};
    scope.files = {(tmp.Path() / "station.conf").string(), (tmp.Path() / "interfaces").string()};
    ChangeRecord r = recordOf(scope, device);

    // The change: edit, chmod, delete, rename, create, a file replaced by one of root's, and a
    // directory made with a file in it.
    tmp.Write("net/10-eth0.network", "[Match]\nName=eth0\n[Network]\nDHCP=no\n");
    // Deleting and rewriting the file leaves its bytes as they were but gives it a new owner,
    // group and mode. An undo that compared contents alone would miss this one.
    fs::remove(net / "30-eth1.network");
    tmp.Write("net/30-eth1.network", "[Match]\nName=eth1\n");
    ::chmod((net / "20-uap0.network").c_str(), 0644);
    fs::remove(net / "80-off.network");
    // The new name lies outside the scope, so the undo has to write station.conf again from the
    // record and cannot count on finding the renamed copy.
    fs::rename(tmp.Path() / "station.conf", tmp.Path() / "station.conf.bak");
    tmp.Write("net/05-mlan0.network", "new");
    tmp.Write("made/x.conf", "new");
    tmp.Write("interfaces", "new");
    // Shows that the comparison notices the change, which gives the opposite check after the undo
    // its meaning.
    ASSERT_TRUE(Differs(scope, r.before, device));

    EXPECT_EQ(Revert(r, device), std::vector<std::string>{});
    EXPECT_EQ(tmp.Read("net/10-eth0.network"), "[Match]\nName=eth0\n");
    EXPECT_EQ(modeOf(net / "20-uap0.network"), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat((net / "30-eth1.network").c_str(), &st), 0);
    // Group 4242 can only have come from the record, because the rewritten file was made without
    // it.
    EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(0u, 4242u));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(fs::read_symlink(net / "80-off.network"), "/dev/null");
    EXPECT_FALSE(fs::exists(net / "05-mlan0.network"));
    // The file made inside has to go first, then the directory itself, as it was absent when the
    // record was taken.
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(fs::exists(tmp.Path() / "interfaces"));
    EXPECT_EQ(tmp.Read("station.conf"), "psk=\"old\"\n");
    EXPECT_FALSE(Differs(scope, r.before, device));
    // The scope names no units or links, so reloading networkd is the only call on the device.
    EXPECT_EQ(device.calls, std::vector<std::string>{"reload"});
}

TEST(Revert, SwitchesUnitFilesLinksAndUnitsBack) {
    struct Case {
        std::string before, now;
        std::vector<std::string> calls;
    };
    // Each row gives the unit file state recorded, the state found at the undo and the calls that
    // lead back. For enabled from masked, the unmask leaves the unit disabled and the enable then
    // finishes the way.
    const std::vector<Case> cases = {
        {"disabled", "masked", {"UnmaskUnitFiles u"}},
        {"masked", "disabled", {"MaskUnitFiles u"}},
        {"enabled", "masked", {"UnmaskUnitFiles u", "EnableUnitFiles u"}},
        {"enabled", "disabled", {"EnableUnitFiles u"}},
        {"disabled", "enabled", {"DisableUnitFiles u"}},
        {"static", "masked", {"UnmaskUnitFiles u"}},
        {"enabled", "enabled", {}},
        {"", "enabled", {}},  // a unit systemd did not know before is left alone
    };
    for (const auto& c : cases) {
        FakeDevice device;
        device.units["u"] = {"u", "inactive", c.before};
        Scope scope;
        scope.units = {"u"};
        ChangeRecord r = recordOf(scope, device);
        // Only the file state is altered. The unit is inactive on both sides, so no start or stop
        // may appear among the calls.
        device.units["u"].file = c.now;
        device.calls.clear();
        EXPECT_EQ(Revert(r, device), std::vector<std::string>{});
        auto calls = c.calls;
        // Any unit file call must be followed by a daemon reload, and the networkd reload comes
        // after it. A row without unit file calls expects the networkd reload alone.
        if (!calls.empty()) calls.push_back("daemon reload");
        calls.push_back("reload");
        EXPECT_EQ(device.calls, calls) << c.before << " <- " << c.now;
    }

    FakeDevice device;
    device.links = {{"eth0", true}, {"uap0", false}, {"gone0", true}};
    device.units = {{"a", {"a", "active", "enabled"}},     // stopped by the change: started again
                    {"b", {"b", "inactive", "disabled"}},  // started by the change: stopped again
                    {"c", {"c", "active", "enabled"}}};    // restarted by the change: restarted again
    Scope scope;
    scope.links = true;
    scope.units = {"a", "b", "c"};
    scope.restarts = {"a", "b", "c"};
    ChangeRecord r = recordOf(scope, device);
    // The link gone0 is recorded but no longer there, while new0 is there but not recorded. The
    // first must be reported and the second left untouched.
    device.links = {{"eth0", false}, {"uap0", true}, {"new0", false}};
    device.units["a"].active = "inactive";
    device.units["b"].active = "active";
    device.calls.clear();
    // A vanished link costs one message and no call, and the links and units after it are still
    // handled.
    EXPECT_EQ(Revert(r, device), std::vector<std::string>{"link gone0 is gone"});
    // The order matters: networkd first, then links, then units. All three units are listed as
    // restarts, yet only c is restarted, since it is active on both sides; a is started and b
    // stopped to match the record.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"reload", "up eth0", "down uap0", "StartUnit a",
                                                      "StopUnit b", "RestartUnit c"}));
}

TEST(Revert, GoesOnPastAFailureAndReportsEach) {
    TempDir tmp;
    fs::create_directory(tmp.Path() / "net");
    tmp.Write("net/a.network", "old");
    FakeDevice device;
    device.units = {{"x", {"x", "active", "enabled"}}, {"y", {"y", "active", "enabled"}}};
    // Makes each call on x fail. Taking the record still works, because reading a unit's state is
    // not affected by this set.
    device.failing = {"x"};
    Scope scope;
    scope.dirs = {(tmp.Path() / "net").string()};
    scope.units = {"x", "y"};
    ChangeRecord r = recordOf(scope, device);
    tmp.Write("net/a.network", "new");
    device.units["x"].active = "inactive";
    device.units["y"].active = "inactive";
    // The failure of x is the only one reported. The checks below show that neither the file nor
    // the unit after x was held up by it.
    EXPECT_EQ(Revert(r, device), std::vector<std::string>{"StartUnit x failed"});
    EXPECT_EQ(tmp.Read("net/a.network"), "old");
    EXPECT_EQ(device.units["y"].active, "active");
}

TEST(Revert, CountsOnlyTheStepsTheRouteCounts) {
    // An access point switched on: hostapd.service gave way (stopped, disabled, masked; the route
    // counts none of it), hostapd@uap0.service was enabled and started (both counted).
    using C = device::UnitChange;
    Scope scope;
    // The networkd unit is in the scope so that the record holds whether it ran, which one of the
    // reload settings depends on.
    scope.units = {"hostapd.service", "hostapd@uap0.service", "systemd-networkd.service"};
    scope.restarts = {"hostapd@uap0.service"};
    // The pairs name the steps of the change, not those of the undo. Starting hostapd.service
    // undoes its stop, and since that stop is listed here, a failure of the start is not reported.
    scope.ignored = {{C::Stop, "hostapd.service"},
                     {C::Disable, "hostapd.service"},
                     {C::Mask, "hostapd.service"},
                     {C::Unmask, "hostapd@uap0.service"}};
    struct Case {
        Scope::NetworkdReload reload;
        bool networkdRuns;
        std::vector<std::string> failures;
    };
    // The failed stop that undoes the start of the access point. That start is not among the
    // ignored steps, so this message is expected in every row.
    const std::string started = "StopUnit hostapd@uap0.service failed";
    // The networkd reload fails in each row, but its message is expected only when it counts: with
    // networkd running under the first setting, in no case when ignored, and even with networkd
    // stopped under the last.
    const std::vector<Case> cases = {
        {Scope::NetworkdReload::CountsWhileNetworkdRuns,
         false,
         {"DisableUnitFiles hostapd@uap0.service failed", started}},
        {Scope::NetworkdReload::CountsWhileNetworkdRuns,
         true,
         {"DisableUnitFiles hostapd@uap0.service failed", "networkctl reload: exit status 1", started}},
        {Scope::NetworkdReload::Ignored, true, {"DisableUnitFiles hostapd@uap0.service failed", started}},
        {Scope::NetworkdReload::Counts,
         false,
         {"DisableUnitFiles hostapd@uap0.service failed", "networkctl reload: exit status 1", started}},
    };
    for (const auto& c : cases) {
        FakeDevice device;
        device.units = {{"hostapd.service", {"hostapd.service", "active", "enabled"}},
                        {"hostapd@uap0.service", {"hostapd@uap0.service", "inactive", "disabled"}},
                        {"systemd-networkd.service",
                         {"systemd-networkd.service", c.networkdRuns ? "active" : "inactive", "enabled"}}};
        scope.reload = c.reload;
        ChangeRecord r = recordOf(scope, device);
        auto back = Decode(Encode(r));  // the judgement is kept with the record
        ASSERT_TRUE(back) << back.error().Message();
        // Sets the changed state directly instead of going through UnitCall, so nothing from the
        // change itself is logged or fails.
        device.units["hostapd.service"] = {"hostapd.service", "inactive", "masked"};
        device.units["hostapd@uap0.service"] = {"hostapd@uap0.service", "active", "enabled"};
        device.failingCalls = {"StartUnit hostapd.service", "DisableUnitFiles hostapd@uap0.service",
                               "StopUnit hostapd@uap0.service"};
        device.networkdReloadFails = true;
        device.calls.clear();
        EXPECT_EQ(Revert(*back, device), c.failures) << static_cast<int>(c.reload) << c.networkdRuns;
        // Every step was still tried.
        EXPECT_EQ(device.calls, (std::vector<std::string>{
                                    "UnmaskUnitFiles hostapd.service", "EnableUnitFiles hostapd.service",
                                    "DisableUnitFiles hostapd@uap0.service", "daemon reload", "reload",
                                    "StartUnit hostapd.service", "StopUnit hostapd@uap0.service"}));
    }
}

// What a record found at start-up may touch: what the routes may, never more.
TEST(ChangeRecord, WithinReachOnlyWhatTheRoutesMayTouch) {
    // The outer bound. A record has to pass two checks: its scope must lie within this reach, and
    // the state it holds must lie within its own scope.
    Scope reach;
    reach.dirs = {"/etc/systemd/network", "/etc/hostapd"};
    reach.files = {"/etc/wpa_supplicant/wpa_supplicant-mlan0.conf"};
    reach.links = true;
    reach.units = {"hostapd.service", "hostapd@*.service"};
    // Uses each kind of entry once in an acceptable form, so that every case below can spoil a
    // single thing.
    ChangeRecord good;
    good.scope.dirs = {"/etc/systemd/network"};
    good.scope.files = {"/etc/wpa_supplicant/wpa_supplicant-mlan0.conf"};
    good.scope.links = true;
    good.scope.units = {"hostapd.service", "hostapd@uap0.service"};
    good.scope.restarts = {"hostapd@uap0.service"};
    good.before.dirs = {{"/etc/systemd/network", true}};
    // Owned by root, with a group other than root's and mode 0640, which is accepted. The cases
    // below show that another owner, set-id bits or write access for group or others is not.
    good.before.files = {{"/etc/systemd/network/10-eth0.network", FileKind::File, 0640, "x", 0, 998},
                         {"/etc/systemd/network/99-off.network", FileKind::Symlink, 0, "/dev/null"},
                         {"/etc/wpa_supplicant/wpa_supplicant-mlan0.conf", FileKind::Absent, 0, ""}};
    good.before.links = {{"eth0", false}};
    good.before.units = {{"hostapd@uap0.service", "active", "enabled"}};
    ASSERT_TRUE(WithinReach(good, reach));

    const std::vector<std::pair<std::string, std::function<void(ChangeRecord&)>>> cases = {
        {"a directory under /etc", [](auto& r) { r.scope.dirs.push_back("/etc/ssh"); }},
        {"a file out of reach", [](auto& r) { r.scope.files.push_back("/etc/shadow"); }},
        {"a file out of its scope", [](auto& r) { r.before.files[0].path = "/etc/shadow"; }},
        {"a file climbing out", [](auto& r) { r.before.files[0].path = "/etc/systemd/network/.."; }},
        {"a directory out of its scope",
         [](auto& r) {
             r.before.dirs.push_back({"/etc/ssh", false});
         }},
        {"a set-uid file", [](auto& r) { r.before.files[0].mode = 04755; }},
        {"a set-gid file", [](auto& r) { r.before.files[0].mode = 02640; }},
        {"a file anyone may write", [](auto& r) { r.before.files[0].mode = 0646; }},
        {"a file a group may write", [](auto& r) { r.before.files[0].mode = 0660; }},
        {"a file of another owner", [](auto& r) { r.before.files[0].uid = 1000; }},
        {"a link elsewhere", [](auto& r) { r.before.files[1].data = "/etc/shadow"; }},
        {"a unit out of reach", [](auto& r) { r.scope.units.push_back("ssh.service"); }},
        {"an instance of another unit", [](auto& r) { r.scope.units.push_back("getty@tty1.service"); }},
        {"an instance that is no interface", [](auto& r) { r.scope.units.push_back("hostapd@a/b.service"); }},
        {"a restart out of its scope", [](auto& r) { r.scope.restarts.push_back("hostapd@uap1.service"); }},
        {"a unit state out of its scope",
         [](auto& r) {
             r.before.units.push_back({"ssh.service", "", ""});
         }},
        {"links without their scope", [](auto& r) { r.scope.links = false; }},
    };
    for (const auto& [name, edit] : cases) {
        ChangeRecord r = good;
        edit(r);
        EXPECT_FALSE(WithinReach(r, reach)) << name;
    }
    // The record itself is unchanged here. It asks for links, which a reach without links does not
    // grant.
    Scope noLinks = reach;
    noLinks.links = false;
    EXPECT_FALSE(WithinReach(good, noLinks));
}

TEST(ConfirmTimeout, TakesWholeSecondsFromTenToSixHundred) {
    // Both ends, 10 and 600, are allowed. A leading zero does not mean octal: "060" gives 60, not
    // 48. Signs, spaces, fractions and units are refused, and so is the last number, which is too
    // large even for 64 bits and must not wrap round into the range.
    for (const auto& [text, want] :
         std::vector<std::pair<std::string, std::optional<int>>>{{"10", 10},
                                                                 {"600", 600},
                                                                 {"060", 60},
                                                                 {"9", std::nullopt},
                                                                 {"601", std::nullopt},
                                                                 {"", std::nullopt},
                                                                 {"-10", std::nullopt},
                                                                 {"+60", std::nullopt},
                                                                 {"60.0", std::nullopt},
                                                                 {"60s", std::nullopt},
                                                                 {" 60", std::nullopt},
                                                                 {"0x3c", std::nullopt},
                                                                 {"99999999999999999999", std::nullopt}})
        EXPECT_EQ(ParseConfirmTimeout(text), want) << text;
}

// Waits until no change is pending (the timer's undo runs on its own thread).
bool settles(const PendingChanges& p) {
    // Gives up after 500 waits of 10 ms, about five seconds, so an undo that never comes fails the
    // test instead of hanging it.
    for (int i = 0; i < 500 && p.Current(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !p.Current();
}

TEST(PendingChanges, OneAtATimeUntilConfirmedOrUndone) {
    TempDir tmp;
    tmp.Write("net/a.network", "old");
    auto device = std::make_shared<FakeDevice>();
    PendingChanges p((tmp.Path() / "pending").string(), device);
    Scope scope;
    scope.dirs = {(tmp.Path() / "net").string()};
    // Leaves the earlier state empty. RunTracked has to capture it before running the action, or
    // the undos further down would have nothing to put back.
    auto record = [&](int timeout) {
        ChangeRecord r;
        r.id = NewChangeID();
        r.module = "network";
        r.timeout = timeout;
        r.scope = scope;
        return r;
    };

    // A route that fails and changes nothing leaves nothing behind.
    auto failed = p.RunTracked(record(60), [] { return 500; });
    EXPECT_EQ(failed.start, PendingChanges::Start::Dropped);
    EXPECT_FALSE(p.Current());
    EXPECT_TRUE(fs::is_empty(tmp.Path() / "pending"));

    // A kept change: its record is on disk, everything else is refused until it is confirmed.
    auto kept = p.RunTracked(record(60), [&] {
        // Runs inside the change and already finds one file, so the record is on disk before
        // anything is altered. If the process died halfway, the next start would have something to
        // undo from.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Path() / "pending"), fs::directory_iterator()), 1);
        tmp.Write("net/a.network", "new");
        return 200;
    });
    ASSERT_EQ(kept.start, PendingChanges::Start::Kept);
    ASSERT_TRUE(fs::exists(tmp.Path() / "pending" / (kept.id + ".json")));
    ASSERT_TRUE(p.Current());
    EXPECT_EQ(p.Current()->id, kept.id);
    // Refused although the action would have succeeded; the answer depends only on the change
    // still waiting.
    EXPECT_EQ(p.RunTracked(record(60), [] { return 200; }).start, PendingChanges::Start::Busy);
    bool ran = false;
    EXPECT_FALSE(p.RunUntracked([&] { ran = true; }));
    EXPECT_FALSE(ran);
    std::string error;
    // A wrong id must not settle the waiting change, which the next line then confirms.
    EXPECT_EQ(p.Confirm("not-the-id", &error), PendingChanges::Settle::NotFound);
    EXPECT_EQ(p.Confirm(kept.id, &error), PendingChanges::Settle::Done);
    EXPECT_EQ(tmp.Read("net/a.network"), "new");
    EXPECT_TRUE(fs::is_empty(tmp.Path() / "pending"));
    EXPECT_TRUE(p.RunUntracked([&] { ran = true; }));
    EXPECT_TRUE(ran);

    // Undone at once, then at its deadline.
    auto undone = p.RunTracked(record(60), [&] {
        tmp.Write("net/a.network", "newer");
        return 200;
    });
    std::vector<std::string> failures;
    EXPECT_EQ(p.Undo(undone.id, "admin", &failures), PendingChanges::Settle::Done);
    // The undo goes back to the state confirmed above, "new", and not to the very first content.
    EXPECT_EQ(tmp.Read("net/a.network"), "new");
    // A settled change is forgotten, so its id cannot be used a second time.
    EXPECT_EQ(p.Confirm(undone.id, &error), PendingChanges::Settle::NotFound);

    // A timeout of 0 is below what ParseConfirmTimeout accepts, but a record built directly may
    // carry it. The deadline is then due at once and the test need not wait.
    auto timed = p.RunTracked(record(0), [&] {
        tmp.Write("net/a.network", "newest");
        return 200;
    });
    ASSERT_EQ(timed.start, PendingChanges::Start::Kept);
    ASSERT_TRUE(settles(p));
    EXPECT_EQ(tmp.Read("net/a.network"), "new");
    EXPECT_TRUE(fs::is_empty(tmp.Path() / "pending"));
}

TEST(PendingChanges, StartUpUndoesWhatItFindsAndSetsAsideWhatItCannotRead) {
    TempDir tmp;
    tmp.Write("net/a.network", "old");
    auto device = std::make_shared<FakeDevice>();
    Scope scope;
    scope.dirs = {(tmp.Path() / "net").string()};
    ChangeRecord r = recordOf(scope, *device);
    // With the record below, this leaves the disk as a process that ended while its change was
    // waiting would: the new content in place and the old one in the record.
    tmp.Write("net/a.network", "new");
    tmp.Write("pending/" + r.id + ".json", Encode(r));
    // Cut off in the middle, as a half-written record would be.
    tmp.Write("pending/0badc0de.json", "{\"version\": 1, \"id\": ");
    // Changed only after the first record was written under its own id, so this affects just the
    // copy stored on the next line.
    r.id = "another";
    tmp.Write("pending/renamed.json", Encode(r));  // its id is not its name
    tmp.Write("pending/x.json.tmp-AbC123", "half");
    // Records nobody may obey: one that would empty a directory out of reach, one nested too deep to
    // read within the bounds of a request body.
    tmp.Write("victim/keep.conf", "keep");
    Scope far;
    far.dirs = {(tmp.Path() / "victim").string()};
    ChangeRecord outOfReach = recordOf(far, *device);
    // With no files listed, the record claims the directory was empty. An undo that obeyed it
    // would delete keep.conf.
    outOfReach.before.files.clear();
    tmp.Write("pending/" + outOfReach.id + ".json", Encode(outOfReach));
    // About a million opening brackets, 1 << 20, which a parser descending one level per bracket
    // could not follow without a bound on depth.
    tmp.Write("pending/deep.json", std::string(1 << 20, '['));

    PendingChanges p((tmp.Path() / "pending").string(), device);
    // The scope passed in serves as the reach: the first record lies within it, the one for the
    // victim directory does not.
    p.RecoverAtStart(scope);
    EXPECT_EQ(tmp.Read("net/a.network"), "old");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.Path() / "pending"))
        left.insert(e.path().filename().string());
    // The good record is gone because it was undone, and the half-written temporary file is gone
    // too. The four refused ones remain under a new ending.
    EXPECT_EQ(left, (std::set<std::string>{"0badc0de.json.corrupt", "renamed.json.corrupt",
                                           outOfReach.id + ".json.corrupt", "deep.json.corrupt"}));
    EXPECT_EQ(tmp.Read("victim/keep.conf"), "keep");
    // Setting a record aside only renames it; its bytes stay as found for someone to look at.
    EXPECT_EQ(tmp.Read("pending/0badc0de.json.corrupt"), "{\"version\": 1, \"id\": ");
    // Neither the undone record nor those set aside may count as waiting, or new changes would be
    // refused after a start.
    EXPECT_FALSE(p.Current());
}

}  // namespace
}  // namespace taviro::network_changes
