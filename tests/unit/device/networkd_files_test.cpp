/*
 * Checks how systemd-networkd .network files are found, read, edited and written, each test
 * working in its own temporary directory. A request names an interface; the lookup picks that
 * interface's file, reading turns it into a DHCP flag and addresses, and an update passes its text
 * through modifyNetworkSection and writes the result back, or creates 10-<name>.network when the
 * lookup finds nothing. Names, addresses and gateways are validated before an update touches the
 * disk. Writers share one process-wide lock: UpdateInterfaceConfig waits for it by itself, while
 * the test that calls WriteNetworkdFile directly holds it around the calls.
 */
#include "internal/device/networkd_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "support/support.hpp"

namespace taviro::device {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Holds both a DHCP and an Address line, so an edit in either direction has something to rewrite:
// to static replaces both values, to DHCP with no address drops the last line.
constexpr std::string_view kSixLines = "[Match]\nName=eth0\n\n[Network]\nDHCP=yes\nAddress=10.0.0.5/24\n";

// The first pattern wants a dash right before the name and nothing between the name and .network;
// the second accepts the name anywhere in the file name. The second is consulted only when the
// first finds nothing.
TEST(NetworkConfigFind, PicksFirstOfFirstPatternThenFallsBackToSecond) {
    TempDir dir;
    NetworkConfig cfg(dir.Path().string());

    auto missing = cfg.FindInterfaceConfigFile("eth0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "no config file found for interface eth0");

    dir.Write("eth0.network", "");  // no dash before the name: only the second pattern sees it
    EXPECT_EQ(cfg.FindInterfaceConfigFile("eth0").value(), dir.Path() / "eth0.network");

    // 20- is written before 10-, so the expected 10- shows that the choice goes by name and not by
    // age. The older eth0.network now loses, because the first pattern has matches.
    dir.Write("20-eth0.network", "");
    dir.Write("10-eth0.network", "");
    EXPECT_EQ(cfg.FindInterfaceConfigFile("eth0").value(), dir.Path() / "10-eth0.network");

    // eth1 has no "*-eth1.network", so the second pattern looks; a file naming no interface counts.
    dir.Write("20-eth10.network", "");
    EXPECT_EQ(cfg.FindInterfaceConfigFile("eth1").value(), dir.Path() / "20-eth10.network");
}

// The loose pattern finds eth1 inside eth10, so the file's own [Match] section decides: a file
// naming another interface, or a list of several, is passed over. Without that check an update of
// eth1 would overwrite the settings of eth10.
TEST(NetworkConfigFind, ALooseMatchNamingAnotherInterfaceIsNotThisOnes) {
    TempDir dir;
    const std::string eth10 = "[Match]\nName=eth10\n\n[Network]\nAddress=10.10.0.1/24\n";
    dir.Write("20-eth10.network", eth10);
    dir.Write("30-eth1x.network", "[Match]\nName=eth1 eth10\n[Network]\nDHCP=yes\n");
    NetworkConfig cfg(dir.Path().string());

    // Reads: eth1 has no file, so it reads as a fresh interface.
    EXPECT_FALSE(cfg.FindInterfaceConfigFile("eth1"));
    // With no file the address list is empty, []; a file that exists but has no address lines
    // gives null instead, as the cases of NetworkConfigRead show.
    EXPECT_EQ(json::Dump(cfg.ReadInterfaceConfig("eth1")), R"({"dhcp":true,"staticIPs":[]})");
    // Writes: eth1 gets a new file of its own, exactly as when no file exists.
    ASSERT_TRUE(cfg.UpdateInterfaceConfig("eth1", false, "10.1.0.1/24"));
    EXPECT_EQ(dir.Read("10-eth1.network"), "[Match]\nName=eth1\n\n[Network]\nDHCP=no\nAddress=10.1.0.1/24\n");
    EXPECT_EQ(dir.Read("20-eth10.network"), eth10);
    // Whole-file writers too: "eth" is not eth0.
    const std::string eth0 = "[Match]\nName=eth0\n[Network]\nAddress=10.0.0.2/24\nGateway=10.0.0.1\n";
    dir.Write("10-eth0.network", eth0);
    // The second argument is the file name to use when the interface has no file yet. The loose
    // pattern finds "eth" in 10-eth0.network, but that file names eth0, so the fallback name is
    // created and eth0 keeps its file.
    ASSERT_TRUE(cfg.WriteInterfaceFile("eth", "20-eth.network", "[Match]\nName=eth\n"));
    EXPECT_EQ(dir.Read("10-eth0.network"), eth0);
    EXPECT_EQ(dir.Read("20-eth.network"), "[Match]\nName=eth\n");
    // A loose match naming exactly this interface is its own.
    dir.Write("lan-eth2-uplink.network", "[Match]\nName=eth2\n[Network]\nDHCP=no\n");
    EXPECT_EQ(cfg.FindInterfaceConfigFile("eth2").value(), dir.Path() / "lan-eth2-uplink.network");
    // Now a file of eth2's own exists, so its whole content is replaced under its present name and
    // the fallback name 20-eth2.network is not used. Creating it as well would leave two files for
    // one interface.
    ASSERT_TRUE(cfg.WriteInterfaceFile("eth2", "20-eth2.network", "[Match]\nName=eth2\n"));
    EXPECT_EQ(dir.Read("lan-eth2-uplink.network"), "[Match]\nName=eth2\n");
    EXPECT_FALSE(fs::exists(dir.Path() / "20-eth2.network"));
}

// One directory holds the three situations the writer must tell apart: a symbolic link, an
// existing regular file with its own mode, and a name that does not exist yet.
TEST(NetworkdWriter, ReplacesLinksKeepsModesAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto outside = dir.Write("outside/target.txt", "keep");
    fs::create_directory(dir.Path() / "network");
    const auto net = dir.Path() / "network";
    fs::create_symlink(outside, net / "10-eth0.network");
    dir.Write("network/20-eth1.network", "[Match]\nName=eth1\n");
    fs::permissions(net / "20-eth1.network", fs::perms(0640));

    // WriteNetworkdFile is called directly here, so the test takes the lock itself for the whole
    // sequence of writes.
    std::lock_guard lock(NetworkdLock());
    ASSERT_TRUE(WriteNetworkdFile((net / "10-eth0.network").string(), "new\n"));
    EXPECT_FALSE(fs::is_symlink(net / "10-eth0.network"));  // the link is replaced, not followed
    EXPECT_EQ(dir.Read("network/10-eth0.network"), "new\n");
    EXPECT_EQ(fs::status(net / "10-eth0.network").permissions(), fs::perms(0644));
    EXPECT_EQ(dir.Read("outside/target.txt"), "keep");

    ASSERT_TRUE(WriteNetworkdFile((net / "20-eth1.network").string(), "edited\n"));
    // 0640 differs from the 0644 given to new files, so this passes only if the mode of the old
    // file is carried over to its replacement.
    EXPECT_EQ(fs::status(net / "20-eth1.network").permissions(), fs::perms(0640));
    ASSERT_TRUE(WriteNetworkdFile((net / "30-new.network").string(), "x"));
    EXPECT_EQ(fs::status(net / "30-new.network").permissions(), fs::perms(0644));
    // The three entries are 10-eth0, 20-eth1 and 30-new; a temporary file left beside them would
    // make it four.
    EXPECT_EQ(std::distance(fs::directory_iterator(net), fs::directory_iterator()), 3);
}

// A name becomes part of a file pattern and of a path, so it is checked before either is built.
// 10-eth0.network exists on purpose: "*", "eth?" and "eth[0]" would find it if they were used as
// patterns. The last name has 16 bytes, one more than Linux allows. Each refusal reads like an
// ordinary missing file, with the name repeated unchanged.
TEST(NetworkConfigFind, RefusesNamesThatAreNotPlainInterfaceNames) {
    TempDir dir;
    dir.Write("10-eth0.network", "");
    NetworkConfig cfg(dir.Path().string());
    for (std::string name :
         {"", "*", "eth?", "eth[0]", "..", ".", "a/b", "eth0\n", "eth 0", "0123456789abcdef"}) {
        auto r = cfg.FindInterfaceConfigFile(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().Message(), "no config file found for interface " + name);
    }
    EXPECT_TRUE(IsValidInterfaceName("0123456789abcde"));  // 15 bytes is still a name
}

// An empty address is valid because it means that none was given. The prefix may be left out; when
// present it is plain decimal, at most 32 for IPv4 and 128 for IPv6.
TEST(NetworkdAddresses, WhatInetPtonReadsWithAnOptionalPrefix) {
    const std::string_view good[] = {
        "",   "192.0.2.1",  "192.0.2.1/24",    "0.0.0.0/0",          "10.0.0.1/32",
        "::", "fe80::1/64", "2001:db8::1/128", "::ffff:192.0.2.1/96"};
    for (auto a : good) EXPECT_TRUE(IsValidAddress(a)) << a;
    // The prefix cases rule out what a lenient number parser would let through: a sign, a space, a
    // leading zero, trailing text, and a number too large for 32 bits. The last entry needs its
    // explicit length of 9: the address has 8 characters, and without the length the view would
    // end before the zero byte and be valid.
    const std::string_view bad[] = {"192.0.2.300/24",
                                    "10.0.0.1/33",
                                    "fe80::1/129",
                                    "abc",
                                    "10.0.0.1/",
                                    "10.0.0.1/+8",
                                    "10.0.0.1/-1",
                                    "10.0.0.1/ 8",
                                    "10.0.0.1/8/8",
                                    "10.0.0.1/016",
                                    "10.0.0.1/08",
                                    " 10.0.0.1",
                                    "10.0.0.1 ",
                                    "10.0.1",
                                    "010.0.0.1",
                                    "fe80::1%eth0",
                                    "/24",
                                    "10.0.0.1/999999999999",
                                    std::string_view("10.0.0.1\0", 9)};
    for (auto a : bad) EXPECT_FALSE(IsValidAddress(a)) << a;

    // A gateway is a bare address: even /32, which names a single host, is refused. Empty again
    // means not given.
    for (auto g : {"", "10.0.0.1", "fe80::1"}) EXPECT_TRUE(IsValidGateway(g)) << g;
    for (auto g : {"10.0.0.1/24", "10.0.0.1/32", "abc", "192.0.2.300", "10.0.0.1/"})
        EXPECT_FALSE(IsValidGateway(g)) << g;
}

// Compares the JSON text as a whole, so it also fixes the key order and the difference between []
// for no file and null for a file without address lines.
TEST(NetworkConfigRead, DhcpAndStaticIPs) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        const char* want;
    };
    // DHCP counts as on when the text DHCP=yes occurs anywhere, even in a comment. A spaced line
    // has to be the exact key with the exact value yes or ipv4, so "yesno" and "#DHCP = yes" do
    // not count. An address is the piece between the first and the second equals sign:
    // "Address=fe80::1/64=x" yields fe80::1/64. Sections are not looked at, which is why the
    // [Route] address is listed too.
    const Case cases[] = {
        {"no file", nullptr, R"({"dhcp":true,"staticIPs":[]})"},
        {"no address lines", "[Network]\nDHCP=no\n", R"({"dhcp":false,"staticIPs":null})"},
        {"ipv4", "[Network]\nDHCP=ipv4\n", R"({"dhcp":true,"staticIPs":null})"},
        {"both", "[Network]\nDHCP=both\n", R"({"dhcp":false,"staticIPs":null})"},
        {"ipv6", "[Network]\nDHCP=ipv6\n", R"({"dhcp":false,"staticIPs":null})"},
        {"substring anywhere", "# DHCP=yes once\n[Network]\nDHCP=no\n", R"({"dhcp":true,"staticIPs":null})"},
        {"addresses of every section, trimmed, second piece",
         "[Network]\n  Address= 10.0.0.5/24 \nAddress=fe80::1/64=x\n[Route]\nAddress=1.2.3.4/32\n",
         R"({"dhcp":false,"staticIPs":["10.0.0.5/24","fe80::1/64","1.2.3.4/32"]})"},
        {"spaced keys are keys", "[Network]\nDHCP = no\nAddress = 10.0.0.5/24\nAddressX=1.1.1.1/8\n",
         R"({"dhcp":false,"staticIPs":["10.0.0.5/24"]})"},
        {"spaced dhcp", "[Network]\n DHCP\t=  ipv4\n", R"({"dhcp":true,"staticIPs":null})"},
        {"spaced dhcp no", "[Network]\nDHCP = yesno\n#DHCP = yes\n", R"({"dhcp":false,"staticIPs":null})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) dir.Write("10-eth0.network", c.content);
        EXPECT_EQ(json::Dump(NetworkConfig(dir.Path().string()).ReadInterfaceConfig("eth0")), c.want)
            << c.name;
    }
}

// Unlike the lookup, GetStaticIPs goes through all .network files of the directory in name order
// and collects from each one that belongs to the interface. The file name plays no part in that:
// 10-lan.network counts for eth0 because of its [Match] section.
TEST(NetworkConfigStaticIPs, OnlyFilesWhoseMatchNamesExactlyThisInterface) {
    TempDir dir;
    dir.Write("10-lan.network",
              "[Match]\nName=eth0\n\n[Network]\nAddress=10.0.0.5/24\n  Address=10.0.0.6/24  \n");
    dir.Write("20-both.network", "[Match]\nName=eth0 eth1\n[Network]\nAddress=10.1.0.1/24\n");
    dir.Write("30-glob.network", "[Match]\nName=eth*\n[Network]\nAddress=10.2.0.1/24\n");
    dir.Write("40-other.network",
              "[Network]\nName=eth0\n[Match]\nName=eth1\nName=eth0\n[Network]\nAddress=10.3.0.1/24\n");
    dir.Write("50-eth0.network", "[Match]\nName=eth0\n[Network]\nAddress=192.168.1.1/16\n");
    // Has the right section but the wrong extension, so its address is not collected.
    dir.Write("60-eth0.conf", "[Match]\nName=eth0\n[Network]\nAddress=10.4.0.1/24\n");
    dir.Write("70-eth0.network",
              "[Match]\nName=eth0\n[Network]\nAddress = 10.5.0.1/24 \nAddress= 10.6.0.1/24\n");
    dir.Write("80-spaced.network", "[Match]\nName = eth0\n[Network]\nAddress=10.7.0.1/24\n");
    NetworkConfig cfg(dir.Path().string());

    EXPECT_EQ(cfg.GetStaticIPs("eth0"),
              (std::vector<std::string>{"10.0.0.5/24", "10.0.0.6/24", "192.168.1.1/16", "10.5.0.1/24",
                                        " 10.6.0.1/24", "10.7.0.1/24"}));
    EXPECT_EQ(cfg.GetStaticIPs("eth1"), (std::vector<std::string>{"10.3.0.1/24"}));
    EXPECT_TRUE(cfg.GetStaticIPs("eth2").empty());
}

// modifyNetworkSection works on text alone, without touching a file. Existing DHCP and Address
// lines are replaced where they stand, an empty address removes the Address lines, and whatever is
// still missing is added at the end of the [Network] section. With no such section the text comes
// back unchanged.
TEST(NetworkConfigModify, EditsOnlyTheNetworkSection) {
    struct Case {
        const char* name;
        std::string_view in;
        bool dhcp;
        const char* address;
        std::string_view want;
    };
    const Case cases[] = {
        {"six lines to static", kSixLines, false, "192.168.1.20/24",
         "[Match]\nName=eth0\n\n[Network]\nDHCP=no\nAddress=192.168.1.20/24\n"},
        {"six lines to dhcp", kSixLines, true, "", "[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n"},
        {"missing lines go before the next section", "[Network]\nDNS=1.1.1.1\n[Route]\nGateway=10.0.0.1\n",
         false, "10.0.0.5/24",
         "[Network]\nDNS=1.1.1.1\nDHCP=no\nAddress=10.0.0.5/24\n[Route]\nGateway=10.0.0.1\n"},
        {"section header right after [Network]", "[Network]\n[Route]\nGateway=10.0.0.1", true, "10.0.0.5/24",
         "[Network]\nDHCP=yes\nAddress=10.0.0.5/24\n[Route]\nGateway=10.0.0.1"},
        {"address kept out of the following section", "[Network]\nDHCP=yes\n[Route]\nAddress=9.9.9.9/32\n",
         false, "10.0.0.5/24", "[Network]\nDHCP=no\nAddress=10.0.0.5/24\n[Route]\nAddress=9.9.9.9/32\n"},
        {"every old address line replaced", "[Network]\nAddress=1.1.1.1/8\nAddress=2.2.2.2/8\nDHCP=no", true,
         "3.3.3.3/8", "[Network]\nAddress=3.3.3.3/8\nAddress=3.3.3.3/8\nDHCP=yes"},
        {"added after the last line, even an empty one", "[Network]\nDNS=1.1.1.1\n", false, "10.0.0.5/24",
         "[Network]\nDNS=1.1.1.1\n\nDHCP=no\nAddress=10.0.0.5/24"},
        {"indented lines recognised", "[Network]\n  DHCP=yes  \n\tAddress=1.1.1.1/8\n", false, "",
         "[Network]\nDHCP=no\n"},
        {"no network section", "[Match]\nName=eth0\nDHCP=yes\n", false, "10.0.0.5/24",
         "[Match]\nName=eth0\nDHCP=yes\n"},
        {"empty content", "", true, "10.0.0.5/24", ""},
        {"spaced keys recognised, own lines unspaced", "[Network]\nDHCP = yes\n  Address\t= 10.0.0.5/24\n",
         false, "10.0.0.6/24", "[Network]\nDHCP=no\nAddress=10.0.0.6/24\n"},
        {"keys compared exactly", "[Network]\nDHCPServer=yes\naddress=1.1.1.1/8\nAddress\n#DHCP=yes\n", true,
         "", "[Network]\nDHCPServer=yes\naddress=1.1.1.1/8\nAddress\n#DHCP=yes\n\nDHCP=yes"},
    };
    for (const auto& c : cases) EXPECT_EQ(modifyNetworkSection(c.in, c.dhcp, c.address), c.want) << c.name;
}

// The gateway differs from the address in one point: an empty gateway leaves existing Gateway
// lines alone, while an empty address deletes the Address lines. A Gateway under [Route] is never
// the one meant.
TEST(NetworkConfigModify, GatewayIsEditedTheWayAddressIs) {
    struct Case {
        const char* name;
        std::string_view in;
        const char* address;
        const char* gateway;
        std::string_view want;
    };
    const Case cases[] = {
        {"added after the address line", "[Network]\nDHCP=yes\n[Route]\nGateway=9.9.9.9\n", "10.0.0.5/24",
         "10.0.0.1", "[Network]\nDHCP=no\nAddress=10.0.0.5/24\nGateway=10.0.0.1\n[Route]\nGateway=9.9.9.9\n"},
        {"every gateway line of the section replaced, spaced or not",
         "[Network]\nGateway = 1.1.1.1\nDHCP=no\nGateway=2.2.2.2\nAddress=10.0.0.5/24\n", "10.0.0.6/24",
         "10.0.0.1", "[Network]\nGateway=10.0.0.1\nDHCP=no\nGateway=10.0.0.1\nAddress=10.0.0.6/24\n"},
        {"no gateway given: existing lines stay", "[Network]\nDHCP=no\nGateway=10.0.0.1\nAddress=10.0.0.5/24",
         "10.0.0.6/24", "", "[Network]\nDHCP=no\nGateway=10.0.0.1\nAddress=10.0.0.6/24"},
        {"gateway alone added to a DHCP section", "[Network]\nDHCP=yes", "", "fe80::1",
         "[Network]\nDHCP=no\nGateway=fe80::1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modifyNetworkSection(c.in, false, c.address, c.gateway), c.want) << c.name;
}

// Several servers share one line, separated by spaces. The first DNS line of the section takes the
// new value and later ones are dropped, whereas repeated Address or Gateway lines are each
// rewritten. An empty list changes nothing.
TEST(NetworkConfigModify, DnsServersBecomeOneLine) {
    const std::vector<std::string> two = {"192.0.2.53", "2001:db8::53"};
    struct Case {
        const char* name;
        std::string_view in;
        std::vector<std::string> dns;
        std::string_view want;
    };
    const Case cases[] = {
        {"added at the end of the section", "[Network]\nDHCP=yes\n[Route]\nGateway=9.9.9.9\n", two,
         "[Network]\nDHCP=no\nAddress=10.0.0.5/24\nDNS=192.0.2.53 2001:db8::53\n[Route]\nGateway=9.9.9.9\n"},
        {"every DNS line of the section replaced by one",
         "[Network]\nDNS = 1.1.1.1\nDHCP=no\nDNS=8.8.8.8\nAddress=x", two,
         "[Network]\nDNS=192.0.2.53 2001:db8::53\nDHCP=no\nAddress=10.0.0.5/24"},
        {"none given: existing lines stay",
         "[Network]\nDNS=1.1.1.1\nDHCP=no",
         {},
         "[Network]\nDNS=1.1.1.1\nDHCP=no\nAddress=10.0.0.5/24"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modifyNetworkSection(c.in, false, "10.0.0.5/24", "", c.dns), c.want) << c.name;
    EXPECT_TRUE(IsValidDnsServers(two));
    EXPECT_TRUE(IsValidDnsServers({}));
    // Two addresses inside one entry are refused even though the joined line would look the same
    // as two entries. The last list holds nine valid addresses, so its count alone makes it fail.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{""},
                                                {"192.0.2.53/24"},
                                                {"x"},
                                                {"192.0.2.53 192.0.2.54"},
                                                std::vector<std::string>(9, "::1")})
        EXPECT_FALSE(IsValidDnsServers(bad));
}

TEST(NetworkConfigUpdate, EditsTheFoundFileKeepingItsMode) {
    TempDir dir;
    auto path = dir.Write("20-eth0.network", std::string(kSixLines));
    // 0600 is not the mode of a newly created file, so finding it again after the update proves
    // that it came from the old one.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    NetworkConfig cfg(dir.Path().string());

    ASSERT_TRUE(cfg.UpdateInterfaceConfig("eth0", false, "192.168.1.20/24"));
    EXPECT_EQ(dir.Read("20-eth0.network"),
              "[Match]\nName=eth0\n\n[Network]\nDHCP=no\nAddress=192.168.1.20/24\n");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
    // The update must stay in 20-eth0.network; a new 10-eth0.network would sort before it and
    // leave the interface with two files.
    EXPECT_FALSE(fs::exists(dir.Path() / "10-eth0.network"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()),
              1);  // no temp left
}

TEST(NetworkConfigUpdate, CreatesTheFileWhenThereIsNone) {
    TempDir dir;
    NetworkConfig cfg(dir.Path().string());
    // DHCP without an address writes no Address line at all, not an empty one.
    ASSERT_TRUE(cfg.UpdateInterfaceConfig("eth1", true, ""));
    EXPECT_EQ(dir.Read("10-eth1.network"), "[Match]\nName=eth1\n\n[Network]\nDHCP=yes\n");
    EXPECT_EQ(fs::status(dir.Path() / "10-eth1.network").permissions(), fs::perms(0644));

    ASSERT_TRUE(cfg.CreateInterfaceConfig("eth1", false, "10.0.0.5/24"));  // truncates
    EXPECT_EQ(dir.Read("10-eth1.network"), "[Match]\nName=eth1\n\n[Network]\nDHCP=no\nAddress=10.0.0.5/24\n");

    ASSERT_TRUE(cfg.UpdateInterfaceConfig("eth2", false, "10.0.0.5/24", "10.0.0.1"));
    EXPECT_EQ(dir.Read("10-eth2.network"),
              "[Match]\nName=eth2\n\n[Network]\nDHCP=no\nAddress=10.0.0.5/24\nGateway=10.0.0.1\n");
}

// Update and create share one check and one message, and both run it before opening anything. The
// existing file for eth0 makes a partial write visible: its text and the number of directory
// entries must be the same at the end.
TEST(NetworkConfigUpdate, RefusesBadInputAndTouchesNothing) {
    TempDir dir;
    dir.Write("10-eth0.network", std::string(kSixLines));
    NetworkConfig cfg(dir.Path().string());
    struct Bad {
        std::string name, address, gateway;
    };
    // A newline in a name, address or gateway would add a line of its own to the file, such as a
    // second Name or a DNS entry. The string with the explicit length of 13 is the 11 characters
    // of the address, a zero byte and an x; a check that stops at the zero byte would see a valid
    // address.
    const Bad bad[] = {
        {"eth0\nName=eth1", "10.0.0.1/24", ""},
        {"../x", "10.0.0.1/24", ""},
        {"eth*", "10.0.0.1/24", ""},
        {"", "10.0.0.1/24", ""},
        {"eth0", "10.0.0.1/24\nDNS=6.6.6.6", ""},
        {"eth0", "10.0.0.1/24\r", ""},
        {"eth0", std::string("10.0.0.1/24\0x", 13), ""},
        {"eth0", "192.0.2.300/24", ""},
        {"eth0", "10.0.0.1/24", "10.0.0.254/24"},
        {"eth0", "10.0.0.1/24", "10.0.0.254\nDNS=6.6.6.6"},
    };
    for (const auto& b : bad) {
        for (auto r : {cfg.UpdateInterfaceConfig(b.name, false, b.address, b.gateway),
                       cfg.CreateInterfaceConfig(b.name, false, b.address, b.gateway)}) {
            ASSERT_FALSE(r) << b.name << " " << b.address << " " << b.gateway;
            EXPECT_EQ(r.error().Message(), "invalid request");
        }
    }
    EXPECT_EQ(dir.Read("10-eth0.network"), kSixLines);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// The directory is not created on demand. The message names the final file and not a temporary
// one, so it stays the same however the write is carried out.
TEST(NetworkConfigUpdate, ReportsAMissingDirectory) {
    TempDir dir;
    NetworkConfig cfg((dir.Path() / "absent").string());
    auto r = cfg.UpdateInterfaceConfig("eth0", true, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "open " + (dir.Path() / "absent" / "10-eth0.network").string() + ": no such file or directory");
    EXPECT_FALSE(fs::exists(dir.Path() / "absent"));
}

TEST(NetworkConfigUpdate, WaitsForTheNetworkdLock) {
    TempDir dir;
    NetworkConfig cfg(dir.Path().string());
    // Held by this thread while the update runs on another one. The release has to come before
    // edit.get(), or the two would wait for each other forever.
    std::unique_lock held(NetworkdLock());
    // launch::async forces a thread of its own. Under the default policy the call might be
    // deferred until get(), and wait_for would then report deferred instead of timeout.
    auto edit = std::async(std::launch::async, [&] { return cfg.UpdateInterfaceConfig("eth0", true, ""); });
    EXPECT_EQ(edit.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(dir.Path() / "10-eth0.network"));
    held.unlock();
    EXPECT_TRUE(edit.get());
    EXPECT_TRUE(fs::exists(dir.Path() / "10-eth0.network"));
}

}  // namespace
}  // namespace taviro::device
