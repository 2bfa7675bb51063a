// The service's own operations: the Wi-Fi interface list, the access-point status and its readers,
// and the link and networkd changes, over fixed inventories, fake programs and temporary files.
#include "internal/modules/wifi/wifi_service.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "support/support.hpp"

namespace taviro::modules::wifi {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using device::NetworkInterface;
using taviro::testing::TempDir;
using ::testing::ElementsAre;
using testing::FakeRunner;

// The tests drive a service built over a fixed interface list, a scripted program runner and two
// temporary directories, then compare JSON dumps, written files and the recorded program calls.
// The fixture owns all of that state, and the service reads it while it works, so a test can
// change interfaces, files or program answers between two calls. Recorded program calls add up
// within a test until they are cleared, which is why some tests empty the runner before they check
// the exact list.
NetworkInterface iface(std::string name, std::string state, std::string mac = "") {
    NetworkInterface i;
    i.Name = std::move(name);
    i.State = std::move(state);
    i.MAC = std::move(mac);
    i.Config = {{"dhcp", true}, {"staticIPs", json::Json::array()}};
    return i;
}

// Owns everything the service points into. The service keeps a pointer to the runner and a lambda
// over this fixture, so it must not outlive the test body.
class WifiServiceTest : public ::testing::Test {
  protected:
    WifiServiceTest() {
        fs::create_directories(tmp_.Path() / "hostapd");
        fs::create_directories(tmp_.Path() / "network");
    }

    // Builds a new service on each call. The operations tested here work with a null first
    // argument.
    WifiService service() {
        WifiServiceSources s;
        // Reads the member when it is called, not when the service is built, and returns a copy. A
        // later assignment to interfaces_ therefore reaches a service that already exists.
        s.Interfaces = [this] { return interfaces_; };
        s.Runner = &runner_;
        s.NetworkdDir = (tmp_.Path() / "network").string();
        s.HostapdDir = (tmp_.Path() / "hostapd").string();
        return WifiService(nullptr, std::move(s));
    }

    TempDir tmp_;
    FakeRunner runner_;
    std::vector<NetworkInterface> interfaces_;
};

TEST_F(WifiServiceTest, InterfaceListKeepsWifiInterfacesOnly) {
    // With nothing to list the result dumps as null, not as an empty array. The same holds when
    // interfaces exist but none is kept.
    EXPECT_EQ(json::Dump(service().GetWifiInterfaces()), "null");
    interfaces_ = {iface("eth0", "up"), iface("uap0", "up")};
    EXPECT_EQ(json::Dump(service().GetWifiInterfaces()), "null");

    auto mlan = iface("mlan0", "up", "02:00:00:00:00:01");
    mlan.Connected = true;
    mlan.SSID = "Home";
    mlan.IPs = {"192.168.1.20/24", "fe80::1/64"};
    mlan.IPsDetailed = {{"192.168.1.20/24", "DHCP"}, {"fe80::1/64", "DHCP"}};
    // Of the six entries, mlan0, wlan1 and wlp2s0 are kept. The name xmlan0 contains mlan0 but
    // does not begin with it, so it is dropped, and the states down and dormant do not remove an
    // interface.
    interfaces_ = {iface("eth0", "up"),    iface("uap0", "up"),        mlan,
                   iface("wlan1", "down"), iface("wlp2s0", "dormant"), iface("xmlan0", "up")};
    auto list = service().GetWifiInterfaces();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(
        json::Dump(list[0]),
        R"({"config":{"dhcp":true,"staticIPs":[]},"connected":true,"enabled":true,"frequency":"",)"
        R"("ips":["192.168.1.20/24","fe80::1/64"],"ips_detailed":[{"address":"192.168.1.20/24","type":"DHCP"},)"
        R"({"address":"fe80::1/64","type":"DHCP"}],"mac":"02:00:00:00:00:01","name":"mlan0","ssid":"Home",)"
        R"("state":"up"})");
    // Empty address lists inside an entry dump as [], unlike the list as a whole.
    EXPECT_EQ(json::Dump(list[1]),
              R"({"config":{"dhcp":true,"staticIPs":[]},"connected":false,"enabled":false,"frequency":"",)"
              R"("ips":[],"ips_detailed":[],"mac":"","name":"wlan1","ssid":"","state":"down"})");
    EXPECT_EQ(list[2]["name"], "wlp2s0");
    // The state dormant counts as not enabled, just as down does; the entry in state up was
    // enabled.
    EXPECT_EQ(list[2]["enabled"], false);
}

TEST_F(WifiServiceTest, HotspotStatusDefaultsWithoutAccessPoints) {
    interfaces_ = {iface("eth0", "up")};
    // Both access points are reported even though the inventory has neither, each with its own
    // default channel: 6 for uap0 and 11 for uap1.
    EXPECT_EQ(
        json::Dump(service().GetHotspotStatus()),
        R"({"uap0":{"channel":6,"clients":0,"enabled":false,"ips":[],"mac":"","ssid":"","status":"inactive"},)"
        R"("uap1":{"channel":11,"clients":0,"enabled":false,"ips":[],"mac":"","ssid":"","status":"inactive"}})");
    EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(WifiServiceTest, HotspotStatusFromInterfacesFilesAndClients) {
    auto uap0 = iface("uap0", "up", "02:00:00:00:00:aa");
    uap0.IPs = {"192.168.20.1/24"};
    interfaces_ = {uap0, iface("uap1", "down", "02:00:00:00:00:bb")};
    // The name is trimmed to "Gate AP". The channel lines "word" and the empty one hold no number
    // and are passed over, 44 is taken, and the later 3 no longer counts.
    tmp_.Write("hostapd/uap0.conf",
               "interface=uap0\n  ssid=Gate AP  \nchannel=word\nchannel=\nchannel=44\nchannel=3\n");
    // Neither the second name nor channel 0 may show up in the status: uap1 is expected with an
    // empty name and channel 11.
    tmp_.Write("hostapd/uap1.conf", "ssid=\nssid=Later\nchannel=0\n");
    runner_.On({"hostapd_cli", "-i", "uap0", "list_sta"}, "02:11:22:33:44:55\n02:11:22:33:44:66\n\n");
    // Scripted so that a wrong query for uap1 would return one client and change the expected
    // count of 0.
    runner_.On({"hostapd_cli", "-i", "uap1"}, "02:11:22:33:44:77\n");
    EXPECT_EQ(
        json::Dump(service().GetHotspotStatus()),
        R"({"uap0":{"channel":44,"clients":2,"enabled":true,"ips":["192.168.20.1/24"],)"
        R"("mac":"02:00:00:00:00:aa","ssid":"Gate AP","status":"active"},)"
        R"("uap1":{"channel":11,"clients":0,"enabled":false,"ips":[],"mac":"02:00:00:00:00:bb","ssid":"",)"
        R"("status":"inactive"}})");
    // Clients are only counted on an access point that is up.
    EXPECT_THAT(runner_.Calls(), ElementsAre(Args{"hostapd_cli", "-i", "uap0", "list_sta"}));
}

TEST_F(WifiServiceTest, HostapdReaders) {
    auto svc = service();
    // A missing file gives an empty name and channel 0, not an error. The file written below is
    // picked up by the same service, so it is read on every call.
    EXPECT_EQ(svc.getHostapdSSID("uap0"), "");
    EXPECT_EQ(svc.getHostapdChannel("uap0"), 0);
    // The key has to start the line, so "#ssid" and "bssid" do not match. The value is all that
    // follows the first equals sign, which keeps "A = B" whole, and the first ssid line wins. A
    // negative channel is returned as it stands.
    tmp_.Write("hostapd/uap0.conf", "#ssid=no\nbssid=x\nssid=A = B\nssid=C\nchannel=-3\n");
    EXPECT_EQ(svc.getHostapdSSID("uap0"), "A = B");
    EXPECT_EQ(svc.getHostapdChannel("uap0"), -3);

    struct Case {
        std::string out;
        int status;
        int clients;
    };
    // Clients are the lines that are not blank, so the fourth case counts "a" and "b" and gives 2.
    // A failing exit status gives 0 even though an address was printed.
    const Case cases[] = {
        {"02:11:22:33:44:55\n02:11:22:33:44:66\n\n", 0, 2},
        {"\n\n", 0, 0},
        {"", 0, 0},
        {"  a\n\n  \nb  \n", 0, 2},
        {"02:11:22:33:44:55\n", 1, 0},
    };
    for (const auto& c : cases) {
        runner_.Reset();
        runner_.On({"hostapd_cli"}, c.out, c.status);
        EXPECT_EQ(svc.getConnectedClients("uap0"), c.clients) << c.out;
    }
    // A program that cannot be found counts as no clients.
    runner_.Reset();
    runner_.Missing({"hostapd_cli"});
    EXPECT_EQ(svc.getConnectedClients("uap0"), 0);
}

TEST_F(WifiServiceTest, InterfaceChanges) {
    auto svc = service();
    ASSERT_TRUE(svc.ConfigureInterface("mlan0", false, "192.168.5.2/24"));
    EXPECT_EQ(tmp_.Read("network/10-mlan0.network"),
              "[Match]\nName=mlan0\n\n[Network]\nDHCP=no\nAddress=192.168.5.2/24\n");
    EXPECT_THAT(runner_.Calls(), ElementsAre(Args{"networkctl", "reload"}));

    // The file is written before the reload, so a failing reload returns an error but leaves the
    // new content in place: the static address is gone and DHCP is on.
    runner_.On({"networkctl"}, "", 1);
    auto reload = svc.ConfigureInterface("mlan0", true, "");
    ASSERT_FALSE(reload);
    EXPECT_EQ(reload.error().Message(), "exit status 1");
    EXPECT_EQ(tmp_.Read("network/10-mlan0.network"), "[Match]\nName=mlan0\n\n[Network]\nDHCP=yes\n");

    runner_.Clear();
    ASSERT_TRUE(svc.ToggleAP("uap0", false));
    ASSERT_TRUE(svc.ToggleInterface("mlan0", true));
    // Set only after the two successful switches, so just the last one fails. The failed command
    // is still recorded, which gives three calls.
    runner_.On({"ip"}, "", 2);
    auto down = svc.ToggleInterface("nope0", false);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().Message(), "exit status 2");
    EXPECT_THAT(runner_.Calls(), ElementsAre(Args{"ip", "link", "set", "uap0", "down"},
                                             Args{"ip", "link", "set", "mlan0", "up"},
                                             Args{"ip", "link", "set", "nope0", "down"}));
}

}  // namespace
}  // namespace taviro::modules::wifi
