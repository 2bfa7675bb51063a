// The network repository on real files: the networkd file list and its actions in a temporary
// directory, addressing through the shared networkd rules, the link and reload commands, the Wi-Fi
// walk over a sysfs-like directory and the cellular summary.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <fmt/ranges.h>

#include "internal/modules/network/system_network_repository.hpp"
#include "support/fake_runner.hpp"
#include "support/fake_systemd.hpp"
#include "support/support.hpp"

namespace taviro::modules::network {
namespace {

namespace fs = std::filesystem;

// Runs SystemNetworkRepository on real files in a temporary directory, with fakes for the command
// runner, systemd, the inventory and telemetry. repo() wires these into a new repository that
// points back into the fixture, so inventory and telemetry are read as they stand at the call, and
// a repository must not outlive its test. runner_ gives the answers a test sets up and keeps the
// commands that ran; wpaAsked() and commands() split that one list in two. Tests then compare file
// contents, modes, command lines and the JSON form of results.
class NetworkRepositoryTest : public ::testing::Test {
  protected:
    NetworkRepositoryTest() {
        fs::create_directories(dir());
        fs::create_directories(sys());
    }

    SystemNetworkRepository repo() const {
        NetworkDevice d;
        d.Inventory = [this] { return inventory_; };
        d.Systemd = &systemd_;
        d.Runner = &runner_;
        d.Telemetry = [this](std::string_view p, std::string_view t) -> Result<double> {
            // Keys join publisher and tag with a slash, so tag gsm.q of publisher net is looked up
            // as net/gsm.q. A tag that was not set is an error, not 0.
            auto it = telemetry_.find(std::string(p) + "/" + std::string(t));
            if (it == telemetry_.end()) return Failf("tag {} not found in publisher {}", t, p);
            return it->second;
        };
        d.NetworkdDir = dir().string();
        d.SysClassNet = sys().string();
        return SystemNetworkRepository(std::move(d));
    }

    // `wpa_cli -i NAME status` prints `out` and exits with `status`.
    void wpaStatus(const std::string& name, std::string out, int status = 0) {
        runner_.On({"wpa_cli", "-i", name, "status"}, std::move(out), status);
    }
    // The interfaces wpa_cli was asked about, in order.
    std::vector<std::string> wpaAsked() const {
        std::vector<std::string> out;
        for (const auto& argv : runner_.Calls())
            if (argv.at(0) == "wpa_cli") out.push_back(argv.at(2));
        return out;
    }
    // The other commands run, each as one line.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& argv : runner_.Calls())
            if (argv.at(0) != "wpa_cli") out.push_back(fmt::format("{}", fmt::join(argv, " ")));
        return out;
    }

    fs::path dir() const { return tmp_.Path() / "network"; }
    fs::path sys() const { return tmp_.Path() / "sys"; }
    std::string file(const std::string& name) const { return tmp_.Read("network/" + name); }
    void write(const std::string& name, const std::string& content) const {
        tmp_.Write("network/" + name, content);
    }
    mode_t mode(const std::string& name) const {
        struct stat st {};
        // lstat looks at the entry itself, so a link would report its own mode and not its
        // target's. The mask drops the file type bits and keeps the permission bits, 0644 for
        // example.
        EXPECT_EQ(::lstat((dir() / name).c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted before a test compares
        // them.
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::TempDir tmp_;
    std::vector<device::NetworkInterface> inventory_;
    taviro::testing::FakeSystemd systemd_;
    taviro::testing::FakeRunner runner_;
    std::map<std::string, double> telemetry_;
};

// The whole text before the first dash must be a number that fits 64 bits, otherwise the priority
// is 999. +7 and 007 both give 7, while 1e3 is not read as a number. In -5-x the first dash is the
// first character, so nothing stands before it, and the long row of nines overflows.
TEST(NetworkConfigFileNames, PriorityIsTheNumberBeforeTheFirstDash) {
    const std::pair<const char*, int64_t> cases[] = {
        {"10-eth0.network", 10}, {"eth0.network", 999},  {"abc-eth0.network", 999},
        {"-5-x.network", 999},   {"+7-x.network", 7},    {"007-x-y.network", 7},
        {"1e3-x.network", 999},  {"++7-x.network", 999}, {"99999999999999999999-x.network", 999},
    };
    for (const auto& [name, priority] : cases) EXPECT_EQ(extractPriority(name), priority) << name;
}

// The name must end in .network and hold no slash, no NUL and no two dots in a row, even inside a
// word as in a..b. The suffix alone and a name with a blank are accepted.
TEST(NetworkConfigFileNames, OnlyBareNetworkFileNamesAreAccepted) {
    for (std::string ok : {"10-eth0.network", "eth0.network", ".network", "a b.network"})
        EXPECT_TRUE(IsValidConfigFileName(ok)) << ok;
    // The length 10 is given because the literal holds a NUL: built from the pointer alone, the
    // string would end after x and be refused for its missing suffix instead.
    for (const std::string& bad : std::vector<std::string>{
             "", "eth0.conf", "../x.network", "x/../y.network", "sub/x.network", "a..b.network",
             "/etc/x.network", std::string("x\0.network", 10), "eth0.network.bak"})
        EXPECT_FALSE(IsValidConfigFileName(bad)) << bad;
}

// The files are written out of order and come back sorted by name. The .netdev file and the name
// with a leading dot are passed over, and names without a number before a dash get 999.
TEST_F(NetworkRepositoryTest, ListsNetworkFilesInNameOrderWithPriorities) {
    write("20-wlan0.network", "[Match]\nName=wlan0\n");
    write("10-eth0.network", "[Match]\nName=eth0\n");
    write("eth1.network", "");
    write("eth0.netdev", "not listed");
    write(".hidden.network", "not listed either");
    fs::create_directory(dir() / "dir.network");  // listed as the pattern would, with no content

    auto files = repo().ListConfigFiles();
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_EQ(
        json::Write(*files),
        R"([{"filename":"10-eth0.network","priority":10,"content":"[Match]\nName=eth0\n","exists":true},)"
        R"({"filename":"20-wlan0.network","priority":20,"content":"[Match]\nName=wlan0\n","exists":true},)"
        R"({"filename":"dir.network","priority":999,"content":"","exists":true},)"
        R"({"filename":"eth1.network","priority":999,"content":"","exists":true}])");
}

TEST_F(NetworkRepositoryTest, EmptyOrMissingDirectoryListsNothing) {
    auto files = repo().ListConfigFiles();
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
    // This remove works because the directory is still empty; with a file in it, the call would
    // throw.
    fs::remove(dir());
    files = repo().ListConfigFiles();
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
}

TEST_F(NetworkRepositoryTest, ReadsOneFileAndReportsAMissingOneAsAbsent) {
    write("10-eth0.network", "[Network]\nDHCP=yes\n");
    auto found = repo().GetConfigFile("10-eth0.network");
    ASSERT_TRUE(found);
    EXPECT_EQ(
        json::Write(*found),
        R"({"filename":"10-eth0.network","priority":10,"content":"[Network]\nDHCP=yes\n","exists":true})");
    // A missing file is a success with exists false, not an error. The priority still comes from
    // the name, 999 here for want of a dash.
    auto missing = repo().GetConfigFile("missing.network");
    ASSERT_TRUE(missing);
    EXPECT_EQ(json::Write(*missing),
              R"({"filename":"missing.network","priority":999,"content":"","exists":false})");
}

TEST_F(NetworkRepositoryTest, CreateUpdateDeleteAndRename) {
    auto r = repo();
    // The members are filename, content, action and new name, in that order; the last is filled
    // for a rename.
    ASSERT_TRUE(r.ManageConfigFile({"30-x.network", "[Match]\nName=x\n", "create", ""}));
    EXPECT_EQ(file("30-x.network"), "[Match]\nName=x\n");
    EXPECT_EQ(mode("30-x.network"), 0644u);

    // An update replaces the content and keeps the mode the file had.
    fs::permissions(dir() / "30-x.network", fs::perms(0600));
    ASSERT_TRUE(r.ManageConfigFile({"30-x.network", "new", "update", ""}));
    EXPECT_EQ(file("30-x.network"), "new");
    EXPECT_EQ(mode("30-x.network"), 0600u);

    // Renaming onto an existing file replaces it.
    write("40-y.network", "old y");
    ASSERT_TRUE(r.ManageConfigFile({"30-x.network", "", "rename", "40-y.network"}));
    EXPECT_EQ(names(), std::vector<std::string>{"40-y.network"});
    EXPECT_EQ(file("40-y.network"), "new");

    ASSERT_TRUE(r.ManageConfigFile({"40-y.network", "", "delete", ""}));
    EXPECT_TRUE(names().empty());
    // No action reloads networkd.
    EXPECT_TRUE(commands().empty());
}

// The link points out of the directory. The entry itself must become a regular file with the new
// content, while the target keeps its own.
TEST_F(NetworkRepositoryTest, WriteReplacesALinkInsteadOfWritingThroughIt) {
    tmp_.Write("outside.txt", "keep");
    fs::create_symlink(tmp_.Path() / "outside.txt", dir() / "10-l.network");
    ASSERT_TRUE(repo().ManageConfigFile({"10-l.network", "mine", "update", ""}));
    EXPECT_EQ(tmp_.Read("outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir() / "10-l.network"));
    EXPECT_EQ(file("10-l.network"), "mine");
}

// Messages are compared whole, path and system text included. Action words are compared with their
// case, so Create, which the handler passes on, fails here.
TEST_F(NetworkRepositoryTest, FileActionFailuresCarryTheFileSystemText) {
    const std::string d = dir().string();
    auto r = repo();
    struct Case {
        ConfigFileOperation op;
        std::string error;
    };
    const Case cases[] = {
        {{"10-eth0.network", "x", "Create", ""}, "invalid action: Create"},
        {{"10-eth0.network", "x", "", ""}, "invalid action: "},
        {{"gone.network", "", "delete", ""}, "remove " + d + "/gone.network: no such file or directory"},
        {{"gone.network", "", "rename", "b.network"},
         "rename " + d + "/gone.network " + d + "/b.network: no such file or directory"},
    };
    for (const auto& tc : cases) {
        auto done = r.ManageConfigFile(tc.op);
        ASSERT_FALSE(done) << tc.op.Action;
        EXPECT_EQ(done.error().Message(), tc.error);
    }
    EXPECT_TRUE(names().empty());

    fs::remove(dir());
    // The directory is not created on demand, and the message names the file that was asked for.
    auto done = r.ManageConfigFile({"10-eth0.network", "x", "create", ""});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "open " + d + "/10-eth0.network: no such file or directory");
}

// NetworkConfig is given as interface, address, gateway, DHCP and DNS servers. The existing
// 10-eth0.network is edited: DHCP goes from yes to no, the address is replaced in its line, other
// lines stay, and networkctl reload runs once.
TEST_F(NetworkRepositoryTest, ConfigureInterfaceEditsThenReloads) {
    write("10-eth0.network", "[Match]\nName=eth0\n\n[Network]\nDHCP=yes\nAddress=10.0.0.5/24\n");
    auto r = repo();
    ASSERT_TRUE(r.ConfigureInterface({"eth0", "192.168.1.20/24", "192.168.1.1", false}));
    // Added after the section's last line, the empty one after the final line break, as Address= is.
    EXPECT_EQ(file("10-eth0.network"),
              "[Match]\nName=eth0\n\n[Network]\nDHCP=no\nAddress=192.168.1.20/24\n\nGateway=192.168.1.1");
    EXPECT_EQ(commands(), std::vector<std::string>{"networkctl reload"});
    // Without a gateway the one written stays.
    ASSERT_TRUE(r.ConfigureInterface({"eth0", "192.168.1.21/24", "", false}));
    EXPECT_EQ(file("10-eth0.network"),
              "[Match]\nName=eth0\n\n[Network]\nDHCP=no\nAddress=192.168.1.21/24\n\nGateway=192.168.1.1");

    // A refused name, address, gateway or DNS server changes nothing and reloads nothing.
    runner_.Clear();
    // The refusals are tried against the file as just edited. A line break in the name or in a
    // server would add a line of its own to the file, and 33 is more than an IPv4 prefix can be.
    // An empty server is refused, and so is a list of nine, although its entries carry no prefix
    // or line break.
    const std::string before = file("10-eth0.network");
    for (NetworkConfig bad :
         {NetworkConfig{"eth0\nDNS=1.1.1.1", "", "", true}, NetworkConfig{"eth0", "10.0.0.1/33", "", false},
          NetworkConfig{"eth0", "10.0.0.1/24", "10.0.0.254/24", false},
          NetworkConfig{"eth0", "10.0.0.1/24", "", false, {"10.0.0.53/24"}},
          NetworkConfig{"eth0", "10.0.0.1/24", "", false, {"10.0.0.53\nDHCP=yes"}},
          NetworkConfig{"eth0", "10.0.0.1/24", "", false, {""}},
          NetworkConfig{"eth0", "10.0.0.1/24", "", false, std::vector<std::string>(9, "10.0.0.53")}}) {
        auto refused = r.ConfigureInterface(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Message(), "invalid request");
    }
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(file("10-eth0.network"), before);

    // A failed reload is reported; the file stays changed.
    runner_.On({"networkctl", "reload"}, "", 1);
    // eth1 has no file yet, so one is created as 10-eth1.network with a [Match] section for the
    // name. The write comes before the reload, whose exit status 1 does not undo it.
    auto failed = r.ConfigureInterface({"eth1", "", "", true});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "exit status 1");
    EXPECT_EQ(file("10-eth1.network"), "[Match]\nName=eth1\n\n[Network]\nDHCP=yes\n");
}

// Of the actions tried, the exact word up raises the link, while UP and the empty string take it
// down. ReloadInterface runs reload and then reconfigure for its name, or reload alone when the
// name is empty, so these eight calls make nine commands.
TEST_F(NetworkRepositoryTest, LinkTogglesAndReloads) {
    auto r = repo();
    ASSERT_TRUE(r.ToggleInterfaceUpDown("eth0", "up"));
    ASSERT_TRUE(r.ToggleInterfaceUpDown("eth0", "UP"));
    ASSERT_TRUE(r.ToggleInterfaceUpDown("eth0", ""));
    ASSERT_TRUE(r.ToggleInterface("eth1", true));
    ASSERT_TRUE(r.ToggleInterface("eth1", false));
    ASSERT_TRUE(r.ReloadInterface("eth0"));
    ASSERT_TRUE(r.ReloadInterface(""));
    ASSERT_TRUE(r.ReloadSystemd());
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "ip link set eth0 up", "ip link set eth0 down", "ip link set eth0 down",
                              "ip link set eth1 up", "ip link set eth1 down", "networkctl reload",
                              "networkctl reconfigure eth0", "networkctl reload", "networkctl reload"}));
    // The fake matches by leading words, so this answer also covers "ip link set eth1 up".
    runner_.On({"ip", "link"}, "", 1);
    auto failed = r.ToggleInterface("eth1", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "exit status 1");

    // The reconfigure's failure is the answer; a failed reload is not followed by it.
    runner_.Clear();
    runner_.On({"networkctl", "reconfigure"}, "", 1);
    failed = r.ReloadInterface("eth9");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "exit status 1");
    runner_.On({"networkctl", "reload"}, "", 2);
    failed = r.ReloadInterface("eth0");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "exit status 2");
    // Two commands come from the eth9 call, where reload succeeded and reconfigure exited with 1,
    // and one from the eth0 call, which stopped at reload's status 2.
    EXPECT_EQ(commands(), (std::vector<std::string>{"networkctl reload", "networkctl reconfigure eth9",
                                                    "networkctl reload"}));
}

// One result is carried through both walks. wlan0 is associated, so connected becomes true, the
// SSID is Home Net and wlan1 is not asked. mlan0 is still scanning: it replaces iface but leaves
// connected and the SSID as they were, and its own SSID, Other, is not taken. eth0 and xwlan9
// begin with neither prefix and are not asked.
TEST_F(NetworkRepositoryTest, WifiWalkVisitsWlanThenMlanWithoutResetting) {
    for (const char* n : {"wlan0", "wlan1", "mlan0", "eth0", "xwlan9"}) fs::create_directory(sys() / n);
    // bssid ends in ssid but is a different key. Blanks around the SSID are trimmed while the one
    // inside stays, and of two ssid lines the first counts.
    wpaStatus("wlan0", "bssid=aa:bb:cc:dd:ee:ff\n  ssid= Home Net  \nwpa_state=COMPLETED\nssid=second\n");
    wpaStatus("mlan0", "wpa_state=SCANNING\nssid=Other\n");

    auto s = repo().GetWifiStatus();
    ASSERT_TRUE(s);
    EXPECT_EQ(json::Write(*s), R"({"connected":true,"enabled":true,"iface":"mlan0","ssid":"Home Net"})");
    // The wlan walk stops at the first associated interface.
    EXPECT_EQ(wpaAsked(), (std::vector<std::string>{"wlan0", "mlan0"}));
}

// The command for mlan0 is missing, and the one for mlan1 exits with 1, so its COMPLETED and the
// SSID Lab are ignored although they were printed. mlan2 is associated without an ssid line, which
// gives connected true and an empty SSID.
TEST_F(NetworkRepositoryTest, WifiWalkGoesOnPastFailingInterfaces) {
    for (const char* n : {"mlan0", "mlan1", "mlan2"}) fs::create_directory(sys() / n);
    runner_.Missing({"wpa_cli", "-i", "mlan0"});
    wpaStatus("mlan1", "wpa_state=COMPLETED\nssid=Lab\n", 1);  // exit status 1
    wpaStatus("mlan2", "wpa_state=COMPLETED\n");               // no ssid line
    auto s = repo().GetWifiStatus();
    ASSERT_TRUE(s);
    EXPECT_EQ(json::Write(*s), R"({"connected":true,"enabled":true,"iface":"mlan2","ssid":""})");

    fs::remove_all(sys());
    // Without the directory there is nothing to walk; the answer is still a success, not an error.
    s = repo().GetWifiStatus();
    ASSERT_TRUE(s);
    EXPECT_EQ(json::Write(*s), R"({"connected":false,"enabled":false,"iface":"","ssid":""})");
}

TEST_F(NetworkRepositoryTest, CellularSummaryFromSystemdAndTelemetry) {
    // Values arrive as doubles and leave as text: 23450 is written without a fraction, 17.9 is cut
    // to 17 rather than rounded to 18, and 7 is shown as 4G. enabled comes from systemd, which the
    // fake answers as active here without any setup.
    telemetry_ = {
        {"net/connected", 1}, {"net/gsm.cell0.plmn", 23450}, {"net/gsm.q", 17.9}, {"net/gsm.rat", 7}};
    auto s = repo().GetCellularStatus();
    ASSERT_TRUE(s);
    EXPECT_EQ(json::Write(*s),
              R"({"enabled":true,"connected":true,"operator":"23450","signal":"17","technology":"4G"})");
    EXPECT_EQ(systemd_.Calls(), (std::vector<std::string>{"GetUnit dorvel-net.service"}));

    systemd_.Answer(device::UnitQuery::Active, "dorvel-net.service", false);
    // A value of 2 does not count as connected, unlike the 1 above. The three tags now missing do
    // not fail the summary: operator and technology become Unknown and the signal 0.
    telemetry_ = {{"net/connected", 2}};
    s = repo().GetCellularStatus();
    ASSERT_TRUE(s);
    EXPECT_EQ(
        json::Write(*s),
        R"({"enabled":false,"connected":false,"operator":"Unknown","signal":"0","technology":"Unknown"})");
}

// dummy0 keeps its defaults, so its JSON holds just name and connected; members without a value
// are left out. eth0 fixes the order in which members are written, and its config passes through
// as given.
TEST_F(NetworkRepositoryTest, InterfacesAreCopiedMemberByMember) {
    device::NetworkInterface eth;
    eth.Name = "eth0";
    eth.Connected = true;
    eth.IP = "10.0.0.2/24";
    eth.IPs = {"10.0.0.2/24"};
    eth.IPsDetailed = {{"10.0.0.2/24", "Static"}};
    eth.State = "up";
    eth.MAC = "02:00:00:00:00:01";
    eth.Carrier = true;
    eth.RxBytes = 5;
    eth.TxBytes = 6;
    eth.MTU = 1500;
    eth.Config = json::Json{{"dhcp", false}, {"staticIPs", {"10.0.0.2/24"}}};
    device::NetworkInterface bare;
    bare.Name = "dummy0";
    inventory_ = {eth, bare};

    auto list = repo().GetEnrichedInterfaces();
    ASSERT_TRUE(list);
    EXPECT_EQ(
        json::Write(*list),
        R"([{"name":"eth0","connected":true,"ip":"10.0.0.2/24","ips":["10.0.0.2/24"],)"
        R"("ips_detailed":[{"address":"10.0.0.2/24","type":"Static"}],"state":"up","mac":"02:00:00:00:00:01",)"
        R"("carrier":true,"rx_bytes":5,"tx_bytes":6,"mtu":1500,"config":{"dhcp":false,"staticIPs":["10.0.0.2/24"]}},)"
        R"({"name":"dummy0","connected":false}])");

    // Speed and quality have their places when set.
    NetworkInterface full = NetworkInterface::FromInventory(bare);
    full.Speed = 1000;
    full.SSID = "s";
    full.Quality = 70;
    EXPECT_EQ(json::Write(full),
              R"({"name":"dummy0","connected":false,"speed":1000,"ssid":"s","quality":70})");
}

}  // namespace
}  // namespace taviro::modules::network
