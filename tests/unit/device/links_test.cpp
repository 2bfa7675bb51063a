/*
 * Checks the interface inventory against real kernel links. Each fixture test builds veth pairs in
 * its own network namespace and gives them Ethernet, Wi-Fi or cellular names, since the name
 * decides how an interface is treated. The inventory then merges the kernel's link list with sysfs
 * files, networkd files and the output of wpa_cli or dorvel-cli, which are replaced by prepared
 * answers. Links, addresses and files must be in place before List is called, because it takes its
 * picture at that moment. The last two tests need no namespace and check parsing and name rules
 * alone.
 */
#include "internal/device/links.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "internal/shared/files/files.hpp"
#include "support/fake_runner.hpp"
#include "support/sandbox.hpp"
#include "support/support.hpp"

namespace taviro::device {
namespace {

using testing::TempDir;

using taviro::testing::FakeRunner;

// The exact command line: it selects the prepared answer in FakeRunner and is compared with the
// recorded calls.
const std::vector<std::string> kDorvel = {"dorvel-cli", "-g", "net", "-j"};

// A fresh network namespace with its own sysfs, and an empty networkd directory.
class InventoryInNetns : public ::testing::Test {
  protected:
    [[nodiscard]] std::string Sys() const { return (ns_.Sys() / "class/net").string(); }
    void Ip(const std::vector<std::string>& args) const { ns_.Ip(args); }
    // Waits (up to 10 s) until the kernel reports `name` as up; link state settles asynchronously.
    void WaitUp(const std::string& name) const {
        for (int i = 0; i < 200; ++i) {
            auto state = shared::files::ReadFile(Sys() + "/" + name + "/operstate");
            if (state && *state == "up\n") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // FAIL needs a void function and leaves only this helper; the calling test goes on with
        // the failure recorded.
        FAIL() << name << " did not come up";
    }
    // A default argument cannot call Sys(), so an empty path stands for the namespace's own sysfs.
    // Each call builds a new NetworkInterfaces, so no object state passes from one listing to the
    // next.
    [[nodiscard]] std::vector<NetworkInterface> List(const CommandRunner& runner,
                                                     std::string sys = {}) const {
        if (sys.empty()) sys = Sys();
        return NetworkInterfaces(runner, sys, NetworkConfig(networkd_.Path().string()))
            .GetNetworkInterfaces();
    }

    // Order matters: ns_ is built from tmp_'s path, so tmp_ must be declared before it, and is
    // destroyed after it.
    TempDir tmp_;
    testing::NetNamespace ns_{tmp_.Path() / "sys"};
    TempDir networkd_;
};

// The pointer leads into the caller's list, which must stay alive and unchanged while it is used.
// An absent name gives nullptr.
const NetworkInterface* Find(const std::vector<NetworkInterface>& list, std::string_view name) {
    for (const auto& i : list)
        if (i.Name == name) return &i;
    return nullptr;
}

TEST_F(InventoryInNetns, OnlyLoopbackGivesAnEmptyList) {
    FakeRunner runner(FakeRunner::Unmatched::Missing);
    EXPECT_EQ(json::Write(List(runner)), "[]");
}

// Fixed MAC addresses make the JSON predictable. The links are never set up, so the state is
// "down", and without a networkd file the configuration falls back to DHCP with no static
// addresses.
TEST_F(InventoryInNetns, DownEthernetInKernelOrder) {
    Ip({"link", "add", "eth0", "address", "02:00:00:00:00:01", "type", "veth", "peer", "name", "eth1",
        "address", "02:00:00:00:00:02"});
    FakeRunner runner(FakeRunner::Unmatched::Missing);
    auto list = List(runner);
    ASSERT_EQ(list.size(), 2u);

    // The kernel lists links by index.
    auto index = [&](const std::string& n) {
        // Order is compared by ifindex, not by name, because the kernel need not give eth0 the
        // lower number.
        return std::stoi(shared::files::ReadFile(Sys() + "/" + n + "/ifindex").value());
    };
    EXPECT_LT(index(list[0].Name), index(list[1].Name));

    const auto* eth0 = Find(list, "eth0");
    ASSERT_NE(eth0, nullptr);
    EXPECT_EQ(json::Write(*eth0),
              R"({"name":"eth0","connected":false,"state":"down","mac":"02:00:00:00:00:01","mtu":1500,)"
              R"("config":{"dhcp":true,"staticIPs":[]}})");
    // Ethernet names need no outside program.
    EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(InventoryInNetns, AddressesTypedByTheNetworkdFile) {
    Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"});
    Ip({"link", "set", "eth0", "mtu", "1400"});
    Ip({"addr", "add", "192.168.50.2/24", "dev", "eth0"});
    Ip({"addr", "add", "10.9.0.1/8", "dev", "eth0"});
    // With nodad the kernel skips duplicate address detection, so the address is usable at once.
    Ip({"addr", "add", "2001:db8::5/64", "dev", "eth0", "nodad"});
    Ip({"addr", "add", "2001:db8::9/64", "dev", "eth1", "nodad"});
    // A veth end has a carrier only while both ends are up.
    Ip({"link", "set", "eth0", "up"});
    Ip({"link", "set", "eth1", "up"});
    WaitUp("eth0");
    networkd_.Write(
        "10-eth0.network",
        "[Match]\nName=eth0\n\n[Network]\nDHCP=no\nAddress=192.168.50.2/16\nAddress=2001:db8::5/128\n");
    FakeRunner runner(FakeRunner::Unmatched::Missing);
    auto list = List(runner);

    const auto* eth0 = Find(list, "eth0");
    ASSERT_NE(eth0, nullptr);
    EXPECT_EQ(eth0->IP, "192.168.50.2/24");
    // The kernel can add an fe80:: address of its own once the link is up, so at least three are
    // expected and only the first three compared.
    ASSERT_GE(eth0->IPs.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(eth0->IPs.begin(), eth0->IPs.begin() + 3),
              (std::vector<std::string>{"192.168.50.2/24", "10.9.0.1/8", "2001:db8::5/64"}));
    ASSERT_EQ(eth0->IPsDetailed.size(), eth0->IPs.size());
    for (size_t i = 0; i < eth0->IPs.size(); ++i) {
        EXPECT_EQ(eth0->IPsDetailed[i].Address, eth0->IPs[i]);
        const bool isStatic = i == 0 || i == 2;  // equal before "/", whatever the prefix length
        EXPECT_EQ(eth0->IPsDetailed[i].Type, isStatic ? "Static" : "DHCP") << eth0->IPs[i];
    }
    EXPECT_TRUE(eth0->Connected);
    EXPECT_TRUE(eth0->Carrier);
    EXPECT_EQ(eth0->State, "up");
    EXPECT_EQ(eth0->MTU, 1400);
    EXPECT_EQ(json::Dump(eth0->Config),
              R"({"dhcp":false,"staticIPs":["192.168.50.2/16","2001:db8::5/128"]})");

    const auto* eth1 = Find(list, "eth1");  // IPv6 only
    ASSERT_NE(eth1, nullptr);
    ASSERT_FALSE(eth1->IPs.empty());
    EXPECT_EQ(eth1->IPs[0], "2001:db8::9/64");
    for (const auto& d : eth1->IPsDetailed) EXPECT_EQ(d.Type, "DHCP");
    auto written = json::ToJson(*eth1);
    // The "ip" key holds an IPv4 address only, so it is left out here although "ips" is filled.
    EXPECT_FALSE(written.contains("ip"));
    EXPECT_FALSE(written.contains("frequency"));
    EXPECT_TRUE(written.contains("ips_detailed"));
}

TEST_F(InventoryInNetns, WifiSsidAndConnection) {
    Ip({"link", "add", "wlan0", "type", "veth", "peer", "name", "mlan0"});
    Ip({"link", "add", "wlp2s0", "type", "veth", "peer", "name", "eth5"});
    for (auto n : {"wlan0", "mlan0", "wlp2s0", "eth5"}) Ip({"link", "set", n, "up"});
    for (auto n : {"wlan0", "mlan0", "wlp2s0", "eth5"}) WaitUp(n);

    // /sys as the device shows it at this moment; the kernel's link list says "up" for all four.
    TempDir fakeSys;
    fakeSys.Write("wlan0/operstate", "dormant\n");
    fakeSys.Write("wlan0/carrier", "1\n");
    fakeSys.Write("eth5/operstate", "dormant\n");
    fakeSys.Write("eth5/carrier", "1\n");
    fakeSys.Write("mlan0/operstate", "up\n");
    // The largest unsigned 64-bit value must survive, with the blanks around it ignored. "12x"
    // below counts as 0, not as 12.
    fakeSys.Write("mlan0/statistics/rx_bytes", " 18446744073709551615\n");
    fakeSys.Write("mlan0/statistics/tx_bytes", "12x\n");
    fakeSys.Write("mlan0/mtu", "1500\n");

    testing::FakePrograms fakes(tmp_.Path() / "fakes");
    // The SSID is trimmed, and a "bssid=" line must not be taken for it, which mlan0's answer
    // would show. The wlp2s0 answer exits with status 1, so its SSID is dropped.
    fakes.Set("wpa_cli",
              nlohmann::json::array({
                  {{"args", {"-i", "wlan0", "status"}},
                   {"stdout", "bssid=aa:bb:cc:dd:ee:ff\n  ssid= Home Net \nid=0\n"}},
                  {{"args", {"-i", "mlan0", "status"}},
                   {"stdout", "bssid=aa:bb:cc:dd:ee:ff\nwpa_state=SCANNING\n"}},
                  {{"args", {"-i", "wlp2s0", "status"}}, {"stdout", "ssid=Stale\n"}, {"status", 1}},
              }));
    CommandRunner runner;
    auto list = List(runner, fakeSys.Path().string());
    ASSERT_EQ(list.size(), 4u);

    const auto* wlan0 = Find(list, "wlan0");
    ASSERT_NE(wlan0, nullptr);
    EXPECT_EQ(wlan0->State, "dormant");
    EXPECT_TRUE(wlan0->Connected);  // netlink up and a carrier
    EXPECT_EQ(wlan0->SSID, "Home Net");

    const auto* eth5 = Find(list, "eth5");  // the same files, but not a Wi-Fi name
    ASSERT_NE(eth5, nullptr);
    EXPECT_FALSE(eth5->Connected);

    const auto* mlan0 = Find(list, "mlan0");
    ASSERT_NE(mlan0, nullptr);
    EXPECT_TRUE(mlan0->Connected);
    EXPECT_EQ(mlan0->RxBytes, 18446744073709551615u);
    EXPECT_EQ(mlan0->TxBytes, 0u);
    EXPECT_FALSE(json::ToJson(*mlan0).contains("ssid"));

    const auto* wlp = Find(list, "wlp2s0");  // no /sys files: netlink's state, no carrier
    ASSERT_NE(wlp, nullptr);
    EXPECT_EQ(wlp->State, "up");
    EXPECT_FALSE(wlp->Connected);
    EXPECT_EQ(wlp->SSID, "");
    EXPECT_EQ(wlp->MTU, 0);

    auto calls = fakes.Calls("wpa_cli");
    // Sorting keeps the check free of the order of the calls. The list also shows that eth5 was
    // not asked about.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                         {"-i", "mlan0", "status"}, {"-i", "wlan0", "status"}, {"-i", "wlp2s0", "status"}}));
}

// For cellular names the tool's answer overrides the kernel's link state. The peer wwan0 is down,
// so ppp0 has no carrier, yet value 1 reports it as connected and "up"; any other case reports
// "down". An address is needed as well, so wwan0 stays down even with value 1.
TEST_F(InventoryInNetns, CellularFollowsTheDorvelConnectionState) {
    Ip({"link", "add", "ppp0", "type", "veth", "peer", "name", "wwan0"});
    Ip({"addr", "add", "10.64.0.2/30", "dev", "ppp0"});
    Ip({"link", "set", "ppp0", "up"});  // wwan0 stays down, without any address

    testing::FakePrograms fakes(tmp_.Path() / "fakes");
    CommandRunner real;
    FakeRunner missing(FakeRunner::Unmatched::Missing);
    struct Case {
        const char* name;
        const char* answer;  // nullptr: the tool is missing
        bool up;
    };
    const Case cases[] = {
        {"value 1", R"({"connected":{"value":1},"rssi":{"value":-70}})", true},
        {"value 0", R"({"connected":{"value":0}})", false},
        {"string 1", R"({"connected":{"value":"1"}})", false},
        {"tool missing", nullptr, false},
    };
    for (const auto& c : cases) {
        fakes.Clear("dorvel-cli");
        if (c.answer) fakes.Set("dorvel-cli", {{"args", {"-g", "net", "-j"}}, {"stdout", c.answer}});
        auto list = c.answer ? List(real) : List(missing);
        const auto* ppp0 = Find(list, "ppp0");
        const auto* wwan0 = Find(list, "wwan0");
        ASSERT_NE(ppp0, nullptr);
        ASSERT_NE(wwan0, nullptr);
        EXPECT_EQ(ppp0->Connected, c.up) << c.name;
        EXPECT_EQ(ppp0->State, c.up ? "up" : "down") << c.name;
        EXPECT_EQ(ppp0->IP, "10.64.0.2/30");
        EXPECT_FALSE(wwan0->Connected) << c.name;  // no address
        EXPECT_EQ(wwan0->State, "down") << c.name;
        // Two calls per listing, one for each cellular name: wwan0 is asked about even though it
        // has no address.
        if (c.answer) {
            EXPECT_EQ(fakes.Calls("dorvel-cli"),
                      (std::vector<std::vector<std::string>>(2, {"-g", "net", "-j"})));
        } else {
            EXPECT_EQ(missing.Calls(), (std::vector<std::vector<std::string>>(2, kDorvel)));
        }
    }
}

TEST(NetworkInterfaces, CellularConnectionStatusShapes) {
    struct Case {
        const char* answer;
        int status;
        bool want;
    };
    const Case cases[] = {
        {R"({"connected":{"value":1}})", 0, true},
        {R"( {"connected":{"value":1.0,"unit":"bool"}} )", 0, true},
        {R"({"connected":{"value":1}})", 1, false},
        {R"({"connected":{"value":true}})", 0, false},
        {R"({"connected":{"value":2}})", 0, false},
        {R"({"connected":{"value":null}})", 0, false},
        {R"({"connected":{}})", 0, false},
        {R"({"connected":1})", 0, false},
        {R"({"state":{"value":1}})", 0, false},
        {R"([{"connected":{"value":1}}])", 0, false},
        {R"({"connected":{"value":1}} trailing)", 0, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        FakeRunner runner(FakeRunner::Unmatched::Missing);
        runner.On(kDorvel, c.answer, c.status);
        EXPECT_EQ(NetworkInterfaces(runner).getCellularConnectionStatus(), c.want)
            << c.answer << " " << c.status;
    }
    FakeRunner missing(FakeRunner::Unmatched::Missing);
    EXPECT_FALSE(NetworkInterfaces(missing).getCellularConnectionStatus());
}

// The inventory's rule is wider than the cellular module's: a kernel-driven modem ("wwan") is shown
// as cellular but is not the modem platform's to operate.
TEST(CellularNames, TheInventorysRuleAndTheModemPlatformsDiffer) {
    // Both rules go by prefix: "ppp" alone is enough, "pp" is too short, and wwan0 meets only the
    // wider rule.
    struct Case {
        const char* name;
        bool cellular, platform;
    };
    const Case cases[] = {
        {"ppp", true, true},  {"ppp0", true, true},   {"wwan0", true, false},
        {"pp", false, false}, {"eth0", false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsCellularInterface(c.name), c.cellular) << c.name;
        EXPECT_EQ(IsModemPlatformInterface(c.name), c.platform) << c.name;
    }
}

}  // namespace
}  // namespace taviro::device
