// The Wi-Fi adapter against a fake nl80211 client, fake programs and a fake systemd, writing into a
// temporary directory.
#include "internal/modules/wifi/wifiscan_wifi_repository.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "support/support.hpp"

namespace taviro::modules::wifi {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using taviro::testing::TempDir;
using ::testing::ElementsAre;
using testing::FakeNl80211Client;
using testing::FakeRunner;
using testing::FakeSystemd;
using ::testing::IsEmpty;

// The tests run the adapter against a fake kernel, a fake program runner and a fake systemd, and
// check what it returns, which files it leaves and in which order it calls out. A test prepares
// the fakes, calls the adapter once or more, and then reads the recorded calls and the files below
// the temporary directory. The fakes keep their scripted answers and their recorded calls between
// adapter calls, so tests clear them, or use local ones, where one step would disturb the next.
// The order of files, unit changes and reloads matters, because several failure tests check what
// has already happened when an error is returned.
Nl80211BSS bss(std::string ssid, int32_t signal, uint8_t last = 1, uint32_t freq = 2412) {
    Nl80211BSS b;
    b.BSSID = {0x02, 0xAB, 0x00, 0x00, 0x00, last};
    b.Frequency = freq;
    b.Signal = signal;
    b.SSID = std::move(ssid);
    return b;
}

// Keeps the permission bits and drops the file type, so the result compares directly with a value
// such as 0600. If stat fails, the test is marked failed and 0 comes back, because the structure
// starts zeroed.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Holds the fakes and the paths that every adapter made by repo() works on. They have to outlive
// that adapter, as the calls it makes are read back from them.
class WifiRepositoryTest : public ::testing::Test {
  protected:
    // The networkd directory, systemd/network, is left out on purpose: some tests need it missing,
    // and the others create it themselves. The directory called network holds only the classic
    // interfaces file.
    WifiRepositoryTest() {
        fs::create_directories(tmp_.Path() / "wpa_supplicant");
        fs::create_directories(tmp_.Path() / "hostapd");
        fs::create_directories(tmp_.Path() / "network");
        paths_.StationConfig = (tmp_.Path() / "wpa_supplicant" / "wpa_supplicant-mlan0.conf").string();
        paths_.NetworkdDir = (tmp_.Path() / "systemd" / "network").string();
        paths_.InterfacesFile = (tmp_.Path() / "network" / "interfaces").string();
        paths_.HostapdDir = (tmp_.Path() / "hostapd").string();
    }

    // Makes a new adapter from the current paths_, so a test that changes a path must do so before
    // it calls this.
    WifiscanWifiRepository repo() const { return WifiscanWifiRepository(wifi_, runner_, systemd_, paths_); }
    // Takes a full path, as stored in paths_, and turns it into the relative one that TempDir
    // expects.
    std::string read(const std::string& path) const { return tmp_.Read(fs::relative(path, tmp_.Path())); }

    TempDir tmp_;
    FakeNl80211Client wifi_;
    FakeRunner runner_;
    FakeSystemd systemd_;
    WifiPaths paths_;
};

// ---------------------------------------------------------------- scan

TEST_F(WifiRepositoryTest, ScanRunsOnTheStationInterface) {
    struct Case {
        std::vector<Nl80211Interface> ifaces;
        std::string chosen;
    };
    // The exact name mlan0 wins wherever it stands in the list; without it the first interface is
    // used. The third case shows that a longer name starting the same way, mlan0x, is not taken
    // for it.
    const Case cases[] = {
        {{{3, "uap0"}, {4, "mlan0"}}, "mlan0"},
        {{{3, "uap0"}, {5, "wlan1"}}, "uap0"},
        {{{7, "mlan0x"}, {8, "mlan0"}}, "mlan0"},
    };
    for (const auto& c : cases) {
        // The calls are cleared for each case, so the check below sees one scan only: list the
        // interfaces, scan on the chosen one, then fetch its results.
        wifi_.kernel.calls.clear();
        wifi_.kernel.interfaces = c.ifaces;
        wifi_.kernel.results = std::vector{bss("Home", -5500)};
        auto networks = repo().ScanNetworks();
        ASSERT_TRUE(networks) << networks.error().Message();
        EXPECT_THAT(wifi_.kernel.calls, ElementsAre("interfaces", "scan " + c.chosen, "results " + c.chosen));
    }
    EXPECT_EQ(wifi_.kernel.deadline, std::chrono::seconds(8));
    // Each opened client must be closed again, over all three scans.
    EXPECT_EQ(wifi_.kernel.opened, wifi_.kernel.closed);
}

TEST_F(WifiRepositoryTest, ScanListsEveryVisibleResultInKernelOrder) {
    wifi_.kernel.interfaces = std::vector<Nl80211Interface>{{4, "mlan0"}};
    auto secured = bss("  Office ", -4200, 2, 5180);
    // Only this result carries an RSN entry, and only this one is expected as encrypted.
    secured.RSN = RSNInfo{1, 0x000FAC04, {0x000FAC04}, {0x000FAC02}};
    // The results with blank and empty names are dropped and the rest keep their order. Nothing is
    // merged or sorted: both "Home" entries stay, with their own addresses, and the stronger
    // "Office" remains second.
    wifi_.kernel.results = std::vector{bss("Home", -8000, 1), bss("   ", -4000, 9), secured,
                                       bss("", -3000, 3), bss("Home", -2999, 4)};
    auto networks = repo().ScanNetworks();
    ASSERT_TRUE(networks);
    // The name "  Office " comes out trimmed. Its signal of -4200 gives quality 5, while -8000 and
    // -2999 both give 1, as in the threshold table below.
    EXPECT_EQ(json::Write(*networks),
              R"([{"ssid":"Home","mac":"02:ab:00:00:00:01","quality":1,"encryption":false},)"
              R"({"ssid":"Office","mac":"02:ab:00:00:00:02","quality":5,"encryption":true},)"
              R"({"ssid":"Home","mac":"02:ab:00:00:00:04","quality":1,"encryption":false}])");

    // Only hidden networks: an empty list, not an error.
    wifi_.kernel.results = std::vector{bss(" ", -5000), bss("", -6000)};
    networks = repo().ScanNetworks();
    ASSERT_TRUE(networks);
    EXPECT_THAT(*networks, IsEmpty());
}

TEST(SignalQualityTest, Thresholds) {
    // Signals are in hundredths of a dBm, so -5000 means -50 dBm. The pairs sit on both sides of
    // each limit: -8000 still gives 1 and -7999 gives 2, -5000 still gives 4 and -4999 gives 5.
    // From -2999 upwards the value is 1 again.
    const std::pair<int32_t, int> cases[] = {{-9000, 1}, {-8000, 1}, {-7999, 2}, {-7000, 2}, {-6999, 3},
                                             {-6000, 3}, {-5001, 4}, {-5000, 4}, {-4999, 5}, {-3000, 5},
                                             {-2999, 1}, {0, 1},     {1200, 1}};
    for (auto [mbm, quality] : cases) EXPECT_EQ(SignalQuality(mbm), quality) << mbm;
}

TEST_F(WifiRepositoryTest, ScanFailuresAreWrapped) {
    // Each setup breaks one step of a kernel that would otherwise deliver a network, so the
    // message shows which step failed.
    struct Case {
        std::function<void(testing::FakeWifiKernel&)> setup;
        std::string error;
    };
    // The cases follow the order of a scan: open the client, list interfaces, request the scan,
    // read the results. A failing step puts its own prefix before the cause, while an empty list
    // of interfaces or results is an error with a fixed text.
    const Case cases[] = {
        {[](auto& k) { k.openError = "nl80211 family not found"; },
         "error creating wifi client: nl80211 family not found"},
        {[](auto& k) { k.interfaces = Fail("netlink receive: permission denied"); },
         "error getting interfaces: netlink receive: permission denied"},
        {[](auto& k) { k.interfaces = std::vector<Nl80211Interface>{}; }, "no wifi interfaces found"},
        {[](auto& k) { k.scan = Fail("timed out waiting for scan results"); },
         "error requesting scan: timed out waiting for scan results"},
        {[](auto& k) { k.results = Fail("netlink receive: no such device"); },
         "error getting access points: netlink receive: no such device"},
        {[](auto& k) { k.results = std::vector<Nl80211BSS>{}; }, "no networks found"},
    };
    for (const auto& c : cases) {
        // A local client for each case keeps one case's failure from reaching the next.
        FakeNl80211Client wifi;
        wifi.kernel.interfaces = std::vector<Nl80211Interface>{{4, "mlan0"}};
        wifi.kernel.results = std::vector{bss("Home", -5000)};
        c.setup(wifi.kernel);
        auto networks = WifiscanWifiRepository(wifi, runner_, systemd_, paths_).ScanNetworks();
        ASSERT_FALSE(networks) << c.error;
        EXPECT_EQ(networks.error().Message(), c.error);
        // The client has to be closed on the error paths too, not only after a successful scan.
        EXPECT_EQ(wifi.kernel.opened, wifi.kernel.closed) << c.error;
    }
}

// ---------------------------------------------------------------- status

TEST_F(WifiRepositoryTest, StatusFromWpaCli) {
    struct Case {
        std::string out;
        std::string json;
    };
    // Connected needs both the state COMPLETED, in capitals, and a name; either one alone gives
    // false. Frequencies from 5000 count as 5GHz and 4999 as 2.4GHz, and a later value that is no
    // number leaves the earlier one in place. Of two ssid lines the last wins, and the bssid line
    // is not taken for one. Whatever the text, even none, a successful wpa_cli means the radio is
    // enabled.
    const Case cases[] = {
        {"bssid=02:ab:00:00:00:01\nfreq=5180\nssid=Home\nid=0\nwpa_state=COMPLETED\nip_address=10.0.0.2\n",
         R"({"connected":true,"ssid":"Home","enabled":true,"frequency":"5GHz"})"},
        {"wpa_state=SCANNING\nssid=Old Net \n",
         R"({"connected":false,"ssid":"Old Net","enabled":true,"frequency":""})"},
        {"wpa_state=COMPLETED\nfreq=2412\n",
         R"({"connected":false,"ssid":"","enabled":true,"frequency":"2.4GHz"})"},
        {"freq=4999\n", R"({"connected":false,"ssid":"","enabled":true,"frequency":"2.4GHz"})"},
        {"freq=5000\n", R"({"connected":false,"ssid":"","enabled":true,"frequency":"5GHz"})"},
        {"freq=2412\nfreq=abc\n", R"({"connected":false,"ssid":"","enabled":true,"frequency":"2.4GHz"})"},
        {"freq=abc\n", R"({"connected":false,"ssid":"","enabled":true,"frequency":""})"},
        {"  wpa_state=COMPLETED\r\n  ssid=A\r\nssid=B\n",
         R"({"connected":true,"ssid":"B","enabled":true,"frequency":""})"},
        {"wpa_state=completed\nssid=A\n", R"({"connected":false,"ssid":"A","enabled":true,"frequency":""})"},
        // wpa_cli's escapes are decoded after the line is trimmed; a byte that is no UTF-8 shows as U+FFFD.
        {"wpa_state=COMPLETED\nssid=Caf\\xc3\\xa9 \\\\ #1\n",
         R"({"connected":true,"ssid":"Café \\ #1","enabled":true,"frequency":""})"},
        {"wpa_state=COMPLETED\nssid=\\\"q\\\" \\xff\\t\n",
         R"({"connected":true,"ssid":"\"q\" \ufffd\t","enabled":true,"frequency":""})"},
        {"", R"({"connected":false,"ssid":"","enabled":true,"frequency":""})"},
    };
    // If the adapter turned to nl80211 here, opening would fail and the status would say enabled
    // false, which no case expects.
    wifi_.kernel.openError = "must not be asked";
    for (const auto& c : cases) {
        runner_.Reset();
        runner_.On({"wpa_cli"}, c.out);
        EXPECT_EQ(json::Write(repo().GetStatus()), c.json) << c.out;
    }
    // The station interface is named in the command itself, so the query does not depend on any
    // interface list.
    EXPECT_EQ(runner_.Calls().back(), (Args{"wpa_cli", "-i", "mlan0", "status"}));
}

TEST_F(WifiRepositoryTest, StatusFallsBackToNl80211) {
    // The exit status makes the adapter fall back. The printed text alone would be read as a
    // status without any known line, which reports the radio as enabled.
    runner_.On({"wpa_cli"}, "Failed to connect to non-global ctrl_ifname: mlan0\n", 255);
    auto status = [&] { return json::Write(repo().GetStatus()); };

    // Without a client nothing can be said about the radio, so it is reported as disabled. The two
    // cases after it, no interfaces and a failed interface list, end the same way.
    wifi_.kernel.openError = "nl80211 family not found";
    EXPECT_EQ(status(), R"({"connected":false,"ssid":"","enabled":false,"frequency":""})");
    wifi_.kernel.openError.reset();

    wifi_.kernel.interfaces = std::vector<Nl80211Interface>{};
    EXPECT_EQ(status(), R"({"connected":false,"ssid":"","enabled":false,"frequency":""})");
    wifi_.kernel.interfaces = Fail("netlink receive: permission denied");
    EXPECT_EQ(status(), R"({"connected":false,"ssid":"","enabled":false,"frequency":""})");

    // An interface is enough for enabled. Without a station the adapter is not connected, even
    // though a result for "Home" is waiting, and a failing station query is treated the same way.
    wifi_.kernel.interfaces = std::vector<Nl80211Interface>{{3, "uap0"}, {4, "mlan0"}};
    wifi_.kernel.stations = std::vector<Nl80211Station>{};
    wifi_.kernel.results = std::vector{bss("Home", -5000)};
    EXPECT_EQ(status(), R"({"connected":false,"ssid":"","enabled":true,"frequency":""})");
    wifi_.kernel.stations = Fail("netlink receive: no such device");
    EXPECT_EQ(status(), R"({"connected":false,"ssid":"","enabled":true,"frequency":""})");

    // Associated, no station matching a result: the strongest result (the first on a tie).
    wifi_.kernel.stations = std::vector{Nl80211Station{{0x0E, 0, 0, 0, 0, 0x99}}};
    // "Strong" and "Tie" share the signal -4000 and the first of them is taken. Its name is
    // trimmed, and its frequency of 5745 is reported as 5GHz.
    wifi_.kernel.results =
        std::vector{bss("Weak", -7000, 1), bss(" Strong ", -4000, 2, 5745), bss("Tie", -4000, 3, 2437)};
    // Cleared so that the list below holds a single status call. It contains no scan: the status
    // uses results the kernel already has.
    wifi_.kernel.calls.clear();
    EXPECT_EQ(status(), R"({"connected":true,"ssid":"Strong","enabled":true,"frequency":"5GHz"})");
    EXPECT_THAT(wifi_.kernel.calls, ElementsAre("interfaces", "stations mlan0", "results mlan0"));

    // The result whose BSSID is the associated access point names the network, however weak.
    wifi_.kernel.stations = std::vector{Nl80211Station{{0x02, 0xAB, 0, 0, 0, 1}}};
    // The station's address ends in 1, which is that of "Weak". It beats "Strong" despite -7000
    // against -4000, and its default frequency of 2412 gives 2.4GHz.
    EXPECT_EQ(status(), R"({"connected":true,"ssid":"Weak","enabled":true,"frequency":"2.4GHz"})");

    // A station alone does not make a connection here: with no results, or when they cannot be
    // read, there is no name to report and connected is false.
    wifi_.kernel.results = std::vector<Nl80211BSS>{};
    EXPECT_EQ(status(), R"({"connected":false,"ssid":"","enabled":true,"frequency":""})");
    wifi_.kernel.results = Fail("netlink receive: no such device");
    EXPECT_EQ(status(), R"({"connected":false,"ssid":"","enabled":true,"frequency":""})");
    // Holds for every path taken above, including those that ended early on an error.
    EXPECT_EQ(wifi_.kernel.opened, wifi_.kernel.closed);

    // wpa_cli missing altogether falls back the same way.
    runner_.Reset();
    runner_.Missing({"wpa_cli"});
    wifi_.kernel.openError = "nl80211 family not found";
    EXPECT_EQ(status(), R"({"connected":false,"ssid":"","enabled":false,"frequency":""})");
}

// ---------------------------------------------------------------- station configuration and radio

TEST_F(WifiRepositoryTest, ConfigureWritesTheStationFileAndRestartsTheService) {
    // The old content, mode and group differ from what the adapter writes, so the checks below can
    // tell what is replaced and what is kept.
    tmp_.Write("wpa_supplicant/wpa_supplicant-mlan0.conf", "old\nautoscan=periodic:10\n");
    fs::permissions(paths_.StationConfig, fs::perms(0644));
    // Giving a file to another group in this way normally needs root, and the test stops here when
    // it is refused.
    ASSERT_EQ(::chown(paths_.StationConfig.c_str(), 0, 4242), 0);
    ASSERT_TRUE(repo().Configure({"My Net", "s3cret pass\\"}));
    // The file is replaced as a whole, so the old autoscan line is gone. The backslash at the end
    // of the pass phrase is written as it is, just before the closing quote.
    EXPECT_EQ(
        read(paths_.StationConfig),
        "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=root\nupdate_config=1\nap_scan=1\n\n"
        "network={\n   ssid=\"My Net\"\n   psk=\"s3cret pass\\\"\n}\n");
    // The file was 0644 before. As it now holds the pass phrase, only its owner may read it.
    EXPECT_EQ(modeOf(paths_.StationConfig), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(paths_.StationConfig.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4242u);  // the group stays
    EXPECT_THAT(systemd_.Calls(), ElementsAre("RestartUnit wpa_supplicant@mlan0.service"));

    // The file is written before the restart and is not put back when the restart fails, so it
    // already names "Other" when the error is returned.
    systemd_.Fail(device::UnitChange::Restart, "wpa_supplicant@mlan0.service");
    auto restarted = repo().Configure({"Other", "password"});
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().Message(), "failed to restart wpa_supplicant service");
    EXPECT_THAT(read(paths_.StationConfig), ::testing::HasSubstr("ssid=\"Other\""));

    // A file that cannot be written: its error as it is, and no restart.
    systemd_.Clear();
    // Changed before repo() is called, since the adapter receives its paths when it is built.
    paths_.StationConfig = (tmp_.Path() / "missing" / "wpa.conf").string();
    auto written = repo().Configure({"Other", "password"});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), "open " + paths_.StationConfig + ": no such file or directory");
    EXPECT_THAT(systemd_.Calls(), IsEmpty());
}

TEST_F(WifiRepositoryTest, ConfigureWritesARawKeyUnquoted) {
    // 64 hexadecimal digits are the key itself; one digit fewer, or one that is no digit, a pass phrase.
    const std::string key = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string network = "network={\n   ssid=\"Net\"\n   psk=";
    // Capital and small digits may be mixed in a key. The two calls that follow use 63 digits, and
    // 64 characters beginning with "g"; both are quoted.
    ASSERT_TRUE(repo().Configure({"Net", key}));
    // Only the end of the file is compared, because the lines before the network block are covered
    // by the test above.
    EXPECT_THAT(read(paths_.StationConfig), ::testing::EndsWith(network + key + "\n}\n"));
    ASSERT_TRUE(repo().Configure({"Net", key.substr(1)}));
    EXPECT_THAT(read(paths_.StationConfig), ::testing::EndsWith(network + "\"" + key.substr(1) + "\"\n}\n"));
    ASSERT_TRUE(repo().Configure({"Net", "g" + key.substr(1)}));
    EXPECT_THAT(read(paths_.StationConfig), ::testing::EndsWith(network + "\"g" + key.substr(1) + "\"\n}\n"));
}

TEST_F(WifiRepositoryTest, SetEnabledRunsTheRadioTool) {
    ASSERT_TRUE(repo().SetEnabled(true));
    // Scripted after the first call, so switching on succeeds and only switching off fails. The
    // exit status is passed on as the error.
    runner_.On({"ulvane-bt-wifi", "0"}, "", 1);
    auto off = repo().SetEnabled(false);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().Message(), "exit status 1");
    EXPECT_THAT(runner_.Calls(), ElementsAre(Args{"ulvane-bt-wifi", "1"}, Args{"ulvane-bt-wifi", "0"}));
    // The radio is switched by the program alone; no unit is started or stopped.
    EXPECT_THAT(systemd_.Calls(), IsEmpty());
}

// ---------------------------------------------------------------- networkd

TEST_F(WifiRepositoryTest, IsNetworkdConfigured) {
    // A value of 0 makes the fake answer that the unit is enabled, and any other value that it is
    // not. The last field is how many units the adapter asks about before it decides.
    struct Case {
        int networkd, networking, station;
        bool configured;
        size_t queries;
    };
    // The units are asked about in the order networkd, networking, station, and the first wrong
    // answer ends it. The case {-1, -1, 0} stops after one query because networkd is off, and {0,
    // 0, 0} after two because the classic networking is still on. Only networkd on, networking off
    // and station on gives true.
    const Case cases[] = {
        {0, -1, 0, true, 3}, {-1, -1, 0, false, 1}, {0, 0, 0, false, 2},
        {0, -2, 0, true, 3}, {0, -1, -1, false, 3}, {-2, -1, 0, false, 1},
    };
    for (const auto& c : cases) {
        // A new fake for each case, as the number of recorded calls is part of the check.
        FakeSystemd systemd;
        systemd.Answer(device::UnitQuery::Enabled, "systemd-networkd.service", c.networkd == 0);
        systemd.Answer(device::UnitQuery::Enabled, "networking.service", c.networking == 0);
        systemd.Answer(device::UnitQuery::Enabled, "wpa_supplicant@mlan0.service", c.station == 0);
        EXPECT_EQ(WifiscanWifiRepository(wifi_, runner_, systemd, paths_).IsNetworkdConfigured(),
                  c.configured);
        EXPECT_EQ(systemd.Calls().size(), c.queries);
    }
}

const char* const kPlaceholder =
    "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=root\nupdate_config=1\nap_scan=1\n\n"
    "autoscan=periodic:10\ndisable_scan_offload=1\n\nnetwork={\n   ssid=\"<yourssid>\"\n   "
    "psk=\"<wifi_key_here>\"\n}\n";
// Expected for the station interface both in a new file and in one that setup finds and rewrites.
const char* const kStationNetworkd =
    "[Match]\nName=mlan0\n\n[Network]\nDHCP=yes\nIgnoreCarrierLoss=3s\n\n[DHCP]\nRouteMetric=1\n";

TEST_F(WifiRepositoryTest, SetupNetworkdInOrder) {
    tmp_.Write("network/interfaces", "auto lo\n");
    // An older backup is put in place to show that setup replaces it and does not stop because of
    // it.
    tmp_.Write("network/interfaces.bak", "older backup\n");
    systemd_.Fail(device::UnitChange::Stop, "dnsmasq.service");  // ignored
    ASSERT_TRUE(repo().SetupNetworkd());

    using namespace device;
    // The classic services are stopped, disabled and masked before the new ones are unmasked and
    // enabled. Unmasking must come before enabling, because systemd refuses to enable a masked
    // unit. It is done on the template wpa_supplicant@.service, while the instance for mlan0 is
    // what gets enabled. One reload of systemd closes the sequence, and no unit is started.
    EXPECT_THAT(
        systemd_.Calls(),
        ElementsAre("StopUnit networking.service", "StopUnit dnsmasq.service",
                    "DisableUnitFiles networking.service", "DisableUnitFiles dnsmasq.service",
                    "DisableUnitFiles wpa_supplicant.service", "MaskUnitFiles networking.service",
                    "MaskUnitFiles dnsmasq.service", "MaskUnitFiles wpa_supplicant.service",
                    "UnmaskUnitFiles systemd-networkd.service", "UnmaskUnitFiles wpa_supplicant@.service",
                    "EnableUnitFiles systemd-networkd.service",
                    "EnableUnitFiles wpa_supplicant@mlan0.service", "Reload"));
    // The classic file is moved and not copied: it is gone under its own name, and its content now
    // stands in the backup.
    EXPECT_FALSE(fs::exists(paths_.InterfacesFile));
    EXPECT_EQ(tmp_.Read("network/interfaces.bak"), "auto lo\n");
    EXPECT_EQ(read(paths_.StationConfig), kPlaceholder);
    EXPECT_EQ(modeOf(paths_.StationConfig), 0600u);
    const std::string networkd = paths_.NetworkdDir + "/05-mlan0.network";
    EXPECT_EQ(read(networkd), kStationNetworkd);
    // Unlike the station file, this one holds no key and must be readable for networkd, which runs
    // under its own user.
    EXPECT_EQ(modeOf(networkd), 0644u);
    // The fixture did not create this directory, so setup made it, along with its parent.
    EXPECT_EQ(modeOf(paths_.NetworkdDir), 0755u);
    EXPECT_THAT(runner_.Calls(), ElementsAre(Args{"networkctl", "reload"}));
}

TEST_F(WifiRepositoryTest, SetupNetworkdWithoutInterfacesFileAndWithAnExistingStationFile) {
    const std::string existing = paths_.NetworkdDir + "/25-mlan0.network";
    fs::create_directories(paths_.NetworkdDir);
    // The station already has a networkd file, with the number 25. Setup rewrites that one and
    // adds no second file numbered 05, while the file for eth0 must stay as it is.
    tmp_.Write("systemd/network/25-mlan0.network", "[Match]\nName=mlan0\n\n[Network]\nDHCP=no\n");
    tmp_.Write("systemd/network/10-eth0.network", "[Match]\nName=eth0\n");
    runner_.On({"networkctl"}, "", 1);  // ignored
    ASSERT_TRUE(repo().SetupNetworkd());
    // With no interfaces file there is nothing to back up. Setup still succeeds and leaves no
    // empty backup behind.
    EXPECT_FALSE(fs::exists(paths_.InterfacesFile + ".bak"));
    EXPECT_EQ(read(existing), kStationNetworkd);
    EXPECT_FALSE(fs::exists(paths_.NetworkdDir + "/05-mlan0.network"));
    EXPECT_EQ(tmp_.Read("systemd/network/10-eth0.network"), "[Match]\nName=eth0\n");
}

TEST_F(WifiRepositoryTest, SetupNetworkdStopsAtTheFirstFailureThatCounts) {
    struct Case {
        // Receives copies for one case only, so a setup may change a path or make a unit fail
        // without touching the fixture.
        std::function<void(FakeSystemd&, WifiPaths&)> setup;
        std::string error;
    };
    const fs::path root = tmp_.Path();
    // A plain file used as a parent directory makes mkdir fail for root as well, whereas missing
    // permissions would not stop root.
    tmp_.Write("blocker", "a file where a directory should be\n");
    // Enabling a unit, reloading systemd, writing the station file and creating the networkd
    // directory all count. The last case names the blocking file itself, not the directory below
    // it, since that is where the creation fails.
    const Case cases[] = {
        {[](auto& s, auto&) { s.Fail(device::UnitChange::Enable, "systemd-networkd.service"); },
         "failed to enable systemd-networkd"},
        {[](auto& s, auto&) { s.Fail(device::UnitChange::Enable, "wpa_supplicant@mlan0.service"); },
         "failed to enable wpa_supplicant@mlan0"},
        {[](auto& s, auto&) { s.FailReload("access denied"); }, "failed to reload systemd: access denied"},
        {[&](auto&, auto& p) { p.StationConfig = (root / "nowhere" / "wpa.conf").string(); },
         "failed to create wpa_supplicant config: open " + (root / "nowhere" / "wpa.conf").string() +
             ": no such file or directory"},
        {[&](auto&, auto& p) { p.NetworkdDir = (root / "blocker" / "network").string(); },
         "failed to create network directory: mkdir " + (root / "blocker").string() + ": not a directory"},
    };
    for (const auto& c : cases) {
        FakeSystemd systemd;
        // A copy, so a path broken for one case does not carry over to the next.
        WifiPaths paths = paths_;
        c.setup(systemd, paths);
        FakeRunner runner;
        auto done = WifiscanWifiRepository(wifi_, runner, systemd, paths).SetupNetworkd();
        ASSERT_FALSE(done) << c.error;
        EXPECT_EQ(done.error().Message(), c.error);
        // The reload of networkd comes after every step broken here, so it must never have been
        // run.
        EXPECT_THAT(runner.Calls(), IsEmpty()) << c.error;
    }
}

// ---------------------------------------------------------------- access points

std::string hostapd24(std::string_view iface, std::string_view ssid, int channel, std::string_view pass) {
    return fmt::format(
        "ctrl_interface=/var/run/hostapd\nctrl_interface_group=0\ninterface={}\ndriver=nl80211\nssid={}\n"
        "ignore_broadcast_ssid=0\nhw_mode=g\nchannel={}\nmacaddr_acl=0\nauth_algs=1\nwpa=2\n"
        "wpa_passphrase={}\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\n",
        iface, ssid, channel, pass);
}

std::string apNetworkd(std::string_view iface, std::string_view prefix) {
    return fmt::format(
        "[Match]\nName={}\n\n[Network]\nDHCPServer=yes\nAddress={}.1/24\nIPForward=ipv4\nIPMasquerade=yes\n\n"
        "[DHCPServer]\n# From {}.[100-120]\nPoolOffset=100\nPoolSize=20\nEmitDNS=yes\nDNS=1.1.1.1\n",
        iface, prefix, prefix);
}

TEST_F(WifiRepositoryTest, ConfigureAPWritesTheBandsFileAndStartsTheInstance) {
    // Configuring an access point does not create this directory, as a later test shows, so it has
    // to exist first.
    fs::create_directories(paths_.NetworkdDir);
    // The channel decides the band, not the frequency text: 36 gives the 5 GHz file with hw_mode=a
    // although 2.4GHz is passed.
    ASSERT_TRUE(repo().ConfigureAP({"uap0", true, "Gate AP", "12345678", 36, "2.4GHz"}));
    EXPECT_EQ(
        read(paths_.HostapdDir + "/uap0.conf"),
        "ctrl_interface=/var/run/hostapd\nctrl_interface_group=0\ninterface=uap0\ndriver=nl80211\nhw_mode=a\n"
        "ieee80211d=1\ncountry_code=ES\nieee80211n=1\nieee80211ac=1\nwmm_enabled=1\nssid=Gate AP\n"
        "wpa_passphrase=12345678\nauth_algs=1\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nchannel=36\n");
    // The hostapd file holds the pass phrase and is closed to others; the networkd file below
    // holds none and stays readable.
    EXPECT_EQ(modeOf(paths_.HostapdDir + "/uap0.conf"), 0600u);
    EXPECT_EQ(read(paths_.NetworkdDir + "/20-uap0.network"), apNetworkd("uap0", "192.168.20"));
    EXPECT_EQ(modeOf(paths_.NetworkdDir + "/20-uap0.network"), 0644u);

    using namespace device;
    // The general hostapd.service is stopped, disabled and masked before the instance for this
    // interface is set up. The reload of systemd comes before the restart, and the restart also
    // starts an instance that was not running.
    EXPECT_THAT(
        systemd_.Calls(),
        ElementsAre("StopUnit hostapd.service", "DisableUnitFiles hostapd.service",
                    "MaskUnitFiles hostapd.service", "UnmaskUnitFiles hostapd@uap0.service",
                    "EnableUnitFiles hostapd@uap0.service", "Reload", "RestartUnit hostapd@uap0.service"));
    EXPECT_THAT(runner_.Calls(), ElementsAre(Args{"networkctl", "reload"}));

    // Below channel 36 the 2.4 GHz file, the number written as given; the frequency is ignored.
    for (int channel : {35, 0, -1, 6}) {
        // Each pass writes the same file again, so the comparison also shows that nothing of the
        // previous channel is left.
        ASSERT_TRUE(repo().ConfigureAP({"uap1", true, "Side", "abcdefgh", channel, "5GHz"}));
        EXPECT_EQ(read(paths_.HostapdDir + "/uap1.conf"), hostapd24("uap1", "Side", channel, "abcdefgh"));
    }
    // The subnet follows the interface name: uap1 gets 192.168.21, while uap0 and a name such as
    // wlan5 get 192.168.20.
    EXPECT_EQ(read(paths_.NetworkdDir + "/20-uap1.network"), apNetworkd("uap1", "192.168.21"));
    ASSERT_TRUE(repo().ConfigureAP({"wlan5", true, "Odd", "abcdefgh", 1, ""}));
    EXPECT_EQ(read(paths_.NetworkdDir + "/20-wlan5.network"), apNetworkd("wlan5", "192.168.20"));
}

TEST_F(WifiRepositoryTest, ConfigureAPWritesARawKeyAsWpaPsk) {
    fs::create_directories(paths_.NetworkdDir);
    const std::string key = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    // With 64 hexadecimal digits the adapter writes wpa_psk in the place of wpa_passphrase and
    // leaves the other lines alone.
    ASSERT_TRUE(repo().ConfigureAP({"uap0", true, "AP", key, 6, ""}));
    std::string want = hostapd24("uap0", "AP", 6, key);
    // The 15 characters replaced are the key name and its equals sign; the digits after them stay.
    want.replace(want.find("wpa_passphrase="), 15, "wpa_psk=");
    EXPECT_EQ(read(paths_.HostapdDir + "/uap0.conf"), want);
    // Channel 149 gives the 5 GHz file. The raw key must be recognised there as well, and it
    // stands where the pass phrase would be.
    ASSERT_TRUE(repo().ConfigureAP({"uap0", true, "AP", key, 149, ""}));
    EXPECT_EQ(
        read(paths_.HostapdDir + "/uap0.conf"),
        "ctrl_interface=/var/run/hostapd\nctrl_interface_group=0\ninterface=uap0\ndriver=nl80211\nhw_mode=a\n"
        "ieee80211d=1\ncountry_code=ES\nieee80211n=1\nieee80211ac=1\nwmm_enabled=1\nssid=AP\nwpa_psk=" +
            key + "\nauth_algs=1\nwpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nchannel=149\n");
    // 63 digits are a pass phrase.
    ASSERT_TRUE(repo().ConfigureAP({"uap0", true, "AP", key.substr(1), 6, ""}));
    EXPECT_EQ(read(paths_.HostapdDir + "/uap0.conf"), hostapd24("uap0", "AP", 6, key.substr(1)));
}

TEST_F(WifiRepositoryTest, ConfigureAPOverwritesTheInterfacesNetworkdFile) {
    fs::create_directories(paths_.NetworkdDir);
    // The interface's file carries the number 30 here, not the 20 that a new one gets. It must be
    // found and reused, or two files would match uap0.
    tmp_.Write("systemd/network/30-uap0.network", "[Match]\nName=uap0\n");
    // Differs from the 0644 of a new file, so the check below can tell a kept mode from a newly
    // set one.
    fs::permissions(paths_.NetworkdDir + "/30-uap0.network", fs::perms(0600));
    ASSERT_TRUE(repo().ConfigureAP({"uap0", true, "AP", "abcdefgh", 11, ""}));
    EXPECT_EQ(read(paths_.NetworkdDir + "/30-uap0.network"), apNetworkd("uap0", "192.168.20"));
    EXPECT_EQ(modeOf(paths_.NetworkdDir + "/30-uap0.network"), 0600u);  // kept, as by every networkd writer
    EXPECT_FALSE(fs::exists(paths_.NetworkdDir + "/20-uap0.network"));
}

TEST_F(WifiRepositoryTest, ConfigureAPChecksAndFailures) {
    fs::create_directories(paths_.NetworkdDir);
    const std::string rule = "SSID required and password must be at least 8 characters";
    // Seven characters are one too few; the eight of "12345678" are accepted elsewhere. A missing
    // name gives the same message.
    auto seven = repo().ConfigureAP({"uap0", true, "AP", "1234567", 6, ""});
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().Message(), rule);
    auto nameless = repo().ConfigureAP({"uap0", true, "", "12345678", 6, ""});
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().Message(), rule);
    // The check comes before any work: a refused request writes no file and touches no unit.
    EXPECT_FALSE(fs::exists(paths_.HostapdDir + "/uap0.conf"));
    EXPECT_THAT(systemd_.Calls(), IsEmpty());

    // Switching off needs neither name nor pass phrase and leaves the files alone.
    tmp_.Write("hostapd/uap0.conf", "ssid=Kept\n");
    // The instance is stopped and disabled and systemd is reloaded. Nothing is masked, so it can
    // be switched on again.
    ASSERT_TRUE(repo().ConfigureAP({"uap0", false, "", "", 0, ""}));
    EXPECT_THAT(systemd_.Calls(), ElementsAre("StopUnit hostapd@uap0.service",
                                              "DisableUnitFiles hostapd@uap0.service", "Reload"));
    EXPECT_EQ(tmp_.Read("hostapd/uap0.conf"), "ssid=Kept\n");
    // A unit that cannot be stopped does not make switching off fail.
    systemd_.Fail(device::UnitChange::Stop, "hostapd@uap0.service");
    EXPECT_TRUE(repo().ConfigureAP({"uap0", false, "", "", 0, ""}));

    // The unit cannot be enabled, or started.
    systemd_.Fail(device::UnitChange::Enable, "hostapd@uap0.service");
    auto enable = repo().ConfigureAP({"uap0", true, "AP", "12345678", 6, ""});
    ASSERT_FALSE(enable);
    EXPECT_EQ(enable.error().Message(), "failed to enable hostapd@uap0.service");
    // The failure to enable has to go first. Enabling comes before the restart, so it would
    // otherwise end the call before the restart is reached.
    systemd_.Reset();
    systemd_.Fail(device::UnitChange::Restart, "hostapd@uap0.service");
    auto start = repo().ConfigureAP({"uap0", true, "AP", "12345678", 6, ""});
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().Message(), "failed to start hostapd@uap0.service");
    // systemd cannot be told of the changed unit files: the unit is not started.
    systemd_.Reset();
    // The call before this one recorded a restart of the same unit, and the last check would find
    // it if the list were not emptied.
    systemd_.Clear();
    systemd_.FailReload();
    auto stale = repo().ConfigureAP({"uap0", true, "AP", "12345678", 6, ""});
    ASSERT_FALSE(stale);
    // The message is the same as for a failed restart, so only the list of calls shows that the
    // restart was not tried.
    EXPECT_EQ(stale.error().Message(), "failed to start hostapd@uap0.service");
    EXPECT_THAT(systemd_.Calls(), ::testing::Not(::testing::Contains("RestartUnit hostapd@uap0.service")));

    // No hostapd directory.
    paths_.HostapdDir = (tmp_.Path() / "no-hostapd").string();
    auto hostapd = repo().ConfigureAP({"uap0", true, "AP", "12345678", 6, ""});
    ASSERT_FALSE(hostapd);
    EXPECT_EQ(hostapd.error().Message(), "failed to write hostapd config: open " + paths_.HostapdDir +
                                             "/uap0.conf: no such file or directory");
}

TEST_F(WifiRepositoryTest, ConfigureAPCountsTheReloadOfARunningNetworkd) {
    using namespace device;
    fs::create_directories(paths_.NetworkdDir);
    // The reload fails in both halves of the test. Whether that counts depends only on the answer
    // about networkd given below.
    runner_.On({"networkctl", "reload"}, "", 1);
    // networkd runs: without the reload the interface keeps its old address, so the point is not started.
    systemd_.Answer(device::UnitQuery::Active, "systemd-networkd.service", true);
    auto done = repo().ConfigureAP({"uap0", true, "AP", "12345678", 6, ""});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "failed to reload networkd: exit status 1");
    EXPECT_THAT(systemd_.Calls(), ::testing::Not(::testing::Contains("RestartUnit hostapd@uap0.service")));
    // The networkd file is already written when the reload fails, and it stays.
    EXPECT_EQ(read(paths_.NetworkdDir + "/20-uap0.network"), apNetworkd("uap0", "192.168.20"));

    // networkd does not run (the classic scripts serve): it reads the file when it starts.
    systemd_.Clear();
    systemd_.Answer(device::UnitQuery::Active, "systemd-networkd.service", false);
    ASSERT_TRUE(repo().ConfigureAP({"uap0", true, "AP", "12345678", 6, ""}));
    EXPECT_THAT(systemd_.Calls(), ::testing::Contains("RestartUnit hostapd@uap0.service"));
}

TEST_F(WifiRepositoryTest, ConfigureAPWithoutNetworkdDirectoryFailsAfterTheHostapdFile) {
    // States the premise: were the directory there, the write below would succeed.
    ASSERT_FALSE(fs::exists(paths_.NetworkdDir));
    auto done = repo().ConfigureAP({"uap1", true, "AP", "12345678", 6, ""});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "failed to write network config: open " + paths_.NetworkdDir +
                                          "/20-uap1.network: no such file or directory");
    // The hostapd file comes first and is not removed when the networkd file fails. The units come
    // after both files, so none has been changed.
    EXPECT_EQ(read(paths_.HostapdDir + "/uap1.conf"), hostapd24("uap1", "AP", 6, "12345678"));
    EXPECT_FALSE(fs::exists(paths_.NetworkdDir));
    EXPECT_THAT(systemd_.Calls(), IsEmpty());
}

// ---------------------------------------------------------------- scopes

// Every file each change writes, renames or creates, and every unit it switches, lies in the scope
// it states, so that undoing the change finds it recorded.
TEST_F(WifiRepositoryTest, EachChangeStaysWithinTheScopeItStates) {
    fs::create_directories(paths_.NetworkdDir);
    tmp_.Write("network/interfaces", "auto lo\n");
    tmp_.Write("hostapd/uap1.conf", "old\n");
    // The same adapter makes the changes and states the scopes, so both come from the same paths.
    const auto r = repo();
    struct Case {
        std::string name;
        std::function<Result<>()> change;
        device::ChangeScope scope;
    };
    // The cases run one after another over the same directory and fake systemd. That is why each
    // is measured against a snapshot taken just before it.
    const std::vector<Case> cases = {
        {"station",
         [&] {
             return r.Configure({"Home", "pass-phrase"});
         },
         r.ConfigureScope()},
        {"setup", [&] { return r.SetupNetworkd(); }, r.SetupNetworkdScope()},
        {"access point on",
         [&] {
             return r.ConfigureAP({"uap1", true, "Gate", "12345678", 6, ""});
         },
         r.ConfigureAPScope("uap1")},
        {"access point off",
         [&] {
             return r.ConfigureAP({"uap0", false, "", "", 0, ""});
         },
         r.ConfigureAPScope("uap0")},
    };
    // Takes a snapshot of all files below the temporary directory, path against content.
    // Directories are left out, so one that is newly created shows only through the files in it.
    auto files = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp_.Path()))
            if (!e.is_directory()) out[e.path().string()] = tmp_.Read(fs::relative(e.path(), tmp_.Path()));
        return out;
    };
    // A path is covered when it is listed itself or when its direct parent directory is listed. A
    // file two levels below a listed directory is not covered.
    auto covers = [](const device::ChangeScope& scope, const std::string& path) {
        const std::string dir = fs::path(path).parent_path().string();
        return std::find(scope.files.begin(), scope.files.end(), path) != scope.files.end() ||
               std::find(scope.dirs.begin(), scope.dirs.end(), dir) != scope.dirs.end();
    };
    for (const auto& c : cases) {
        const auto before = files();
        // Earlier cases have left their calls in the fake, so only those from this position on
        // belong to the current change.
        const size_t calls = systemd_.Calls().size();
        ASSERT_TRUE(c.change()) << c.name;
        auto after = files();
        std::set<std::string> changed;
        // The first pass finds files that were removed or altered, the second those that are new.
        // Renaming the interfaces file thus gives two paths, the old name and the backup, and both
        // must be in the scope.
        for (const auto& [path, content] : before)
            if (!after.contains(path) || after[path] != content) changed.insert(path);
        for (const auto& [path, content] : after)
            if (!before.contains(path)) changed.insert(path);
        for (const auto& path : changed) EXPECT_TRUE(covers(c.scope, path)) << c.name << ": " << path;
        const auto made = systemd_.Calls();
        for (size_t i = calls; i < made.size(); ++i) {
            // A recorded call is the operation and the unit with a space between them: "StopUnit
            // networking.service" gives networking.service.
            const auto space = made[i].find(' ');
            if (space == std::string::npos) continue;  // the manager's reload
            const std::string unit = made[i].substr(space + 1);
            EXPECT_NE(std::find(c.scope.units.begin(), c.scope.units.end(), unit), c.scope.units.end())
                << c.name << ": " << made[i];
        }
    }
    // Switching the radio writes no file here and changes no unit, so its scope is checked by its
    // links flag alone.
    EXPECT_TRUE(r.SetEnabledScope().links);
}

}  // namespace
}  // namespace taviro::modules::wifi
