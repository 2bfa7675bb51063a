/*
 * Checks how the interface list is put together from four sources: the kernel's links and
 * addresses, files under a class/net directory, networkd files, and the output of command line
 * tools. Most tests build real veth links inside a private network namespace, then pass
 * NetworkInterfaces a FakeRunner, a sysfs path and a temporary networkd directory. Links must be
 * created and settled before the list is taken, since it is a snapshot. The last test needs no
 * links and exercises just the parsing of the cellular tool's answer. Creating the namespaces
 * takes administrator rights.
 */
#include "internal/shared/utils/network_interfaces.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/shared/utils/fsutil.hpp"
#include "support/support.hpp"

namespace taviro::utils {
namespace {

using testing::TempDir;

// Answers device programs from a table keyed by the whole argument vector; programs not in the
// table are missing from PATH. Every call is recorded.
class FakeRunner : public CommandRunner {
  public:
    // A second answer for the same arguments replaces the first. A non-zero status stands for a
    // program that ran and failed, which differs from a missing one.
    void Answer(std::vector<std::string> argv, std::string out, int status = 0) {
        answers_[std::move(argv)] = CommandOutput{std::move(out), "", status};
    }
    void Forget() { answers_.clear(); }
    [[nodiscard]] std::vector<std::vector<std::string>> Calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }

    // The call is recorded before the lookup, so an attempt to run a missing program counts as
    // well. The lock covers calls_ but not answers_, so the table has to be filled before the
    // runner is put to use.
    Result<CommandOutput> Run(const std::vector<std::string>& argv, std::string_view) const override {
        {
            std::lock_guard g(mu_);
            calls_.push_back(argv);
        }
        auto it = answers_.find(argv);
        if (it == answers_.end())
            return Failf("exec: \"{}\": executable file not found in $PATH", argv.at(0));
        return it->second;
    }

  private:
    std::map<std::vector<std::string>, CommandOutput> answers_;
    // Run is const in the interface, so the call record and its lock must be mutable.
    mutable std::mutex mu_;
    mutable std::vector<std::vector<std::string>> calls_;
};

// Lookup compares the whole vector, so a changed flag or order makes the tool look missing.
const std::vector<std::string> kDorvel = {"dorvel-cli", "-g", "net", "-j"};

// Runs `body` on a thread of its own inside fresh network and mount namespaces, with a sysfs of
// that network namespace mounted; `body` gets its class/net directory. The namespaces end with
// the thread.
void InFreshNetns(const std::function<void(const std::string& sysClassNet)>& body) {
    // Lives outside the thread and is removed after the join, when the thread's mount on it is
    // gone.
    TempDir mnt;
    std::thread t([&] {
        // unshare affects the calling thread, so the rest of the test process keeps its own
        // namespaces. A failed ASSERT returns from this lambda, which means the body is skipped
        // and the join still happens.
        ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << std::strerror(errno);
        // Without making the tree private first, the mount below could propagate back to the
        // parent mount namespace.
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        // A sysfs mount shows the network devices of the namespace it was mounted from, so this
        // has to follow unshare.
        ASSERT_EQ(::mount("sysfs", mnt.Path().c_str(), "sysfs", 0, nullptr), 0) << std::strerror(errno);
        body((mnt.Path() / "class/net").string());
    });
    t.join();
}

// Runs `ip` with the arguments in the calling thread's namespaces.
void Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = DefaultRunner().Run(args);
    // A fatal failure here leaves this helper only; the calling body carries on with its next
    // step.
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 0) << r->err;
}

// Waits (up to 10 s) until the kernel reports `name` as up; link state changes settle asynchronously.
void WaitUp(const std::string& sys, const std::string& name) {
    for (int i = 0; i < 200; ++i) {
        auto state = fsutil::ReadFile(sys + "/" + name + "/operstate");
        // The file ends with a newline, hence the exact "up\n". A file that cannot be read counts
        // as not up yet and is tried again.
        if (state && *state == "up\n") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << name << " did not come up";
}

// The result points into the list, so the list must stay alive and unchanged while it is used. An
// absent name gives nullptr.
const NetworkInterface* Find(const std::vector<NetworkInterface>& list, std::string_view name) {
    for (const auto& i : list)
        if (i.Name == name) return &i;
    return nullptr;
}

TEST(NetworkInterfaces, OnlyLoopbackGivesAnEmptyList) {
    InFreshNetns([](const std::string& sys) {
        // Loopback is brought up so that the empty list cannot be put down to a link that is
        // merely down.
        Ip({"link", "set", "lo", "up"});
        FakeRunner runner;
        TempDir networkd;
        auto list =
            NetworkInterfaces(runner, sys, NetworkConfig(networkd.Path().string())).GetNetworkInterfaces();
        EXPECT_EQ(json::Write(list), "[]");
    });
}

TEST(NetworkInterfaces, DownEthernetInKernelOrder) {
    InFreshNetns([](const std::string& sys) {
        // One command creates both ends of a veth pair, hence two interfaces below. The fixed MAC
        // addresses allow an exact comparison of the JSON.
        Ip({"link", "add", "eth0", "address", "02:00:00:00:00:01", "type", "veth", "peer", "name", "eth1",
            "address", "02:00:00:00:00:02"});
        FakeRunner runner;
        TempDir networkd;
        auto list =
            NetworkInterfaces(runner, sys, NetworkConfig(networkd.Path().string())).GetNetworkInterfaces();
        ASSERT_EQ(list.size(), 2u);

        // The kernel lists links by index.
        auto index = [&](const std::string& n) {
            return std::stoi(fsutil::ReadFile(sys + "/" + n + "/ifindex").value());
        };
        EXPECT_LT(index(list[0].Name), index(list[1].Name));

        const auto* eth0 = Find(list, "eth0");
        ASSERT_NE(eth0, nullptr);
        // Unset members such as the address and the SSID are left out of the text. With no
        // networkd file, the configuration reads as DHCP with no static addresses.
        EXPECT_EQ(json::Write(*eth0),
                  R"({"name":"eth0","connected":false,"state":"down","mac":"02:00:00:00:00:01","mtu":1500,)"
                  R"("config":{"dhcp":true,"staticIPs":[]}})");
        // An Ethernet name must start neither the Wi-Fi nor the cellular tool.
        EXPECT_TRUE(runner.Calls().empty());
    });
}

TEST(NetworkInterfaces, AddressesTypedByTheNetworkdFile) {
    InFreshNetns([](const std::string& sys) {
        Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"});
        Ip({"link", "set", "eth0", "mtu", "1400"});
        Ip({"addr", "add", "192.168.50.2/24", "dev", "eth0"});
        Ip({"addr", "add", "10.9.0.1/8", "dev", "eth0"});
        // nodad skips duplicate address detection, which would otherwise leave the address
        // tentative for a while.
        Ip({"addr", "add", "2001:db8::5/64", "dev", "eth0", "nodad"});
        Ip({"addr", "add", "2001:db8::9/64", "dev", "eth1", "nodad"});
        Ip({"link", "set", "eth0", "up"});
        // A veth end has a carrier only when its peer is up too, so eth0 could not come up without
        // this.
        Ip({"link", "set", "eth1", "up"});
        WaitUp(sys, "eth0");
        TempDir networkd;
        networkd.Write(
            "10-eth0.network",
            "[Match]\nName=eth0\n\n[Network]\nDHCP=no\nAddress=192.168.50.2/16\nAddress=2001:db8::5/128\n");
        FakeRunner runner;
        auto list =
            NetworkInterfaces(runner, sys, NetworkConfig(networkd.Path().string())).GetNetworkInterfaces();

        const auto* eth0 = Find(list, "eth0");
        ASSERT_NE(eth0, nullptr);
        EXPECT_EQ(eth0->IP, "192.168.50.2/24");
        // The kernel can add a link-local IPv6 address once the link is up, so the count is a
        // minimum and just the first three are compared.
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
        // The configuration keeps the file's own prefix lengths, /16 and /128, beside the live /24
        // and /64.
        EXPECT_EQ(json::Dump(eth0->Config),
                  R"({"dhcp":false,"staticIPs":["192.168.50.2/16","2001:db8::5/128"]})");

        const auto* eth1 = Find(list, "eth1");  // IPv6 only
        ASSERT_NE(eth1, nullptr);
        ASSERT_FALSE(eth1->IPs.empty());
        EXPECT_EQ(eth1->IPs[0], "2001:db8::9/64");
        for (const auto& d : eth1->IPsDetailed) EXPECT_EQ(d.Type, "DHCP");
        auto written = json::ToJson(*eth1);
        // The single "ip" value is left out here, although the IPv6 address is present in the
        // list.
        EXPECT_FALSE(written.contains("ip"));
        EXPECT_FALSE(written.contains("frequency"));
        EXPECT_TRUE(written.contains("ips_detailed"));
    });
}

TEST(NetworkInterfaces, WifiSsidAndConnection) {
    InFreshNetns([](const std::string& sys) {
        // All four links are veth devices to the kernel, so Wi-Fi handling can only follow from
        // the name.
        Ip({"link", "add", "wlan0", "type", "veth", "peer", "name", "mlan0"});
        Ip({"link", "add", "wlp2s0", "type", "veth", "peer", "name", "eth5"});
        for (auto n : {"wlan0", "mlan0", "wlp2s0", "eth5"}) Ip({"link", "set", n, "up"});
        for (auto n : {"wlan0", "mlan0", "wlp2s0", "eth5"}) WaitUp(sys, n);

        // /sys as the device shows it at this moment; the kernel's link list says "up" for all four.
        TempDir fakeSys;
        fakeSys.Write("wlan0/operstate", "dormant\n");
        fakeSys.Write("wlan0/carrier", "1\n");
        fakeSys.Write("eth5/operstate", "dormant\n");
        fakeSys.Write("eth5/carrier", "1\n");
        fakeSys.Write("mlan0/operstate", "up\n");
        // This is the largest unsigned 64-bit value, and the blanks around it must be trimmed. The
        // "12x" below is not a number as a whole, so it counts as 0 rather than 12.
        fakeSys.Write("mlan0/statistics/rx_bytes", " 18446744073709551615\n");
        fakeSys.Write("mlan0/statistics/tx_bytes", "12x\n");
        fakeSys.Write("mlan0/mtu", "1500\n");

        FakeRunner runner;
        // The bssid line also contains "ssid=", so the key must match from the start of the
        // trimmed line. The value is trimmed too, giving "Home Net".
        runner.Answer({"wpa_cli", "-i", "wlan0", "status"},
                      "bssid=aa:bb:cc:dd:ee:ff\n  ssid= Home Net \nid=0\n");
        runner.Answer({"wpa_cli", "-i", "mlan0", "status"}, "bssid=aa:bb:cc:dd:ee:ff\nwpa_state=SCANNING\n");
        // The exit status is 1, so the SSID in this output must be ignored.
        runner.Answer({"wpa_cli", "-i", "wlp2s0", "status"}, "ssid=Stale\n", 1);
        TempDir networkd;
        auto list =
            NetworkInterfaces(runner, fakeSys.Path().string(), NetworkConfig(networkd.Path().string()))
                .GetNetworkInterfaces();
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
        // An operstate file saying "up" is enough here without a carrier file, whereas wlp2s0
        // below has "up" from netlink alone and does not count as connected.
        EXPECT_TRUE(mlan0->Connected);
        EXPECT_EQ(mlan0->RxBytes, 18446744073709551615u);
        EXPECT_EQ(mlan0->TxBytes, 0u);
        EXPECT_FALSE(json::ToJson(*mlan0).contains("ssid"));

        const auto* wlp = Find(list, "wlp2s0");  // no /sys files: netlink's state, no carrier
        ASSERT_NE(wlp, nullptr);
        EXPECT_EQ(wlp->State, "up");
        EXPECT_FALSE(wlp->Connected);
        EXPECT_EQ(wlp->SSID, "");
        // With no mtu file the value stays 0; the link's real MTU is not filled in from netlink.
        EXPECT_EQ(wlp->MTU, 0);

        auto calls = runner.Calls();
        // One status query for each of wlan0, mlan0 and wlp2s0, and none for eth5.
        EXPECT_EQ(calls.size(), 3u);
        for (const auto& c : calls) EXPECT_EQ(c.at(0), "wpa_cli");
    });
}

TEST(NetworkInterfaces, CellularFollowsTheDorvelConnectionState) {
    InFreshNetns([](const std::string& sys) {
        Ip({"link", "add", "ppp0", "type", "veth", "peer", "name", "wwan0"});
        Ip({"addr", "add", "10.64.0.2/30", "dev", "ppp0"});
        Ip({"link", "set", "ppp0", "up"});  // wwan0 stays down, without any address
        TempDir networkd;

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
        // The links stay the same in every case, so a different result can come only from the
        // tool's answer. A new runner each time keeps the call count per case.
        for (const auto& c : cases) {
            FakeRunner runner;
            if (c.answer) runner.Answer(kDorvel, c.answer);
            auto list = NetworkInterfaces(runner, sys, NetworkConfig(networkd.Path().string()))
                            .GetNetworkInterfaces();
            const auto* ppp0 = Find(list, "ppp0");
            const auto* wwan0 = Find(list, "wwan0");
            ASSERT_NE(ppp0, nullptr);
            ASSERT_NE(wwan0, nullptr);
            EXPECT_EQ(ppp0->Connected, c.up) << c.name;
            // The peer wwan0 is down, so ppp0 has no carrier of its own; "up" in the first case
            // comes from the tool's answer overriding the link state.
            EXPECT_EQ(ppp0->State, c.up ? "up" : "down") << c.name;
            EXPECT_EQ(ppp0->IP, "10.64.0.2/30");
            EXPECT_FALSE(wwan0->Connected) << c.name;  // no address
            EXPECT_EQ(wwan0->State, "down") << c.name;
            // The tool is asked once per cellular interface, even for wwan0, which has no address.
            EXPECT_EQ(runner.Calls(), (std::vector<std::vector<std::string>>{kDorvel, kDorvel})) << c.name;
        }
    });
}

TEST(NetworkInterfaces, CellularConnectionStatusShapes) {
    struct Case {
        const char* answer;
        int status;
        bool want;
    };
    // Only a top-level object whose connected.value is the number 1 counts, so 1.0 passes while
    // true and 2 do not. A good body with exit status 1 fails, as does a good object followed by
    // other text.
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
        FakeRunner runner;
        runner.Answer(kDorvel, c.answer, c.status);
        EXPECT_EQ(NetworkInterfaces(runner).getCellularConnectionStatus(), c.want)
            << c.answer << " " << c.status;
    }
    // With an empty table Run returns an error instead of output, and that must read as not
    // connected.
    FakeRunner missing;
    EXPECT_FALSE(NetworkInterfaces(missing).getCellularConnectionStatus());
}

}  // namespace
}  // namespace taviro::utils
