// What a waiting change has changed, as its details route tells it: line differences, files made
// and removed, links, hidden secrets, addresses and the bounds.

#include <string>

#include <gtest/gtest.h>

#include "internal/network_changes/change_routes.hpp"
#include "internal/shared/json/json.hpp"

namespace taviro::network_changes {
namespace {

using json::OrderedJson;

// The owner fields are left unset because the tests here compare paths, kinds and text only.
FileState file(std::string path, std::string data) {
    return FileState{std::move(path), FileKind::File, 0644, std::move(data)};
}

// Builds both states in memory: the earlier one goes into the record, the present one into a bare
// Snapshot, and DescribeChange compares the two. The paths are therefore only labels and need not
// exist on the machine running the test.
OrderedJson describe(std::vector<FileState> before, std::vector<FileState> after, Scope scope = {}) {
    ChangeRecord record;
    record.id = "c1";
    record.route = "/api/network/config";
    record.user = "admin";
    record.scope = std::move(scope);
    record.before.files = std::move(before);
    Snapshot now;
    now.files = std::move(after);
    return DescribeChange(record, now);
}

TEST(DescribeChange, TellsTheLinesRemovedAndAddedInFileOrder) {
    struct Case {
        const char* name;
        std::string before, after;
        std::vector<std::string> removed, added;
    };
    // Lines are matched by count, not by position. With two equal DNS lines before and one after,
    // 2 - 1 leaves exactly one removed; two swapped lines cancel out completely.
    const Case cases[] = {
        {"a line replaced",
         "[Network]\nDHCP=yes\n",
         "[Network]\nAddress=10.0.0.2/24\n",
         {"DHCP=yes"},
         {"Address=10.0.0.2/24"}},
        {"a repeated line counted as often as it occurs",
         "DNS=1.1.1.1\nDNS=1.1.1.1\n",
         "DNS=1.1.1.1\n",
         {"DNS=1.1.1.1"},
         {}},
        {"lines that only moved are neither", "a=1\nb=2\n", "b=2\na=1\n", {}, {}},
        {"no final line break", "a=1", "a=1\nb=2", {}, {"b=2"}},
    };
    for (const auto& c : cases) {
        auto d = describe({file("/etc/x.network", c.before)}, {file("/etc/x.network", c.after)});
        // Stops before the indexing below. The case of moved lines passes here too, so a file
        // whose lists both come out empty still has its entry.
        ASSERT_EQ(d["files"].size(), 1u) << c.name;
        EXPECT_EQ(d["files"][0]["removed"].get<std::vector<std::string>>(), c.removed) << c.name;
        EXPECT_EQ(d["files"][0]["added"].get<std::vector<std::string>>(), c.added) << c.name;
    }
}

TEST(DescribeChange, FilesMadeRemovedAndLinks) {
    FileState link{"/etc/systemd/network/99-x.network", FileKind::Symlink, 0777, "/dev/null"};
    auto d = describe({file("/etc/a.network", "A=1\n"), link}, {file("/etc/b.network", "B=1\n")});
    // Three distinct paths over both sides give three entries, although no path occurs on both.
    ASSERT_EQ(d["files"].size(), 3u);
    // Sorted by path: a removed, b made, the link gone.
    EXPECT_EQ(d["files"][0]["path"], "/etc/a.network");
    EXPECT_EQ(d["files"][0]["before"], "file");
    EXPECT_EQ(d["files"][0]["after"], "absent");
    EXPECT_EQ(d["files"][0]["removed"], OrderedJson::array({"A=1"}));
    EXPECT_EQ(d["files"][1]["before"], "absent");
    EXPECT_EQ(d["files"][1]["added"], OrderedJson::array({"B=1"}));
    EXPECT_EQ(d["files"][2]["before"], "link");
    // A link's target has a field of its own and is not treated as a line of text, which is why
    // the removed list stays empty.
    EXPECT_EQ(d["files"][2]["link_before"], "/dev/null");
    EXPECT_EQ(d["files"][2]["after"], "absent");
    EXPECT_TRUE(d["files"][2]["removed"].empty());
}

TEST(DescribeChange, HidesSecretValuesAndKeepsTheirKeys) {
    // The key is spelled psk before and PSK after, so hiding has to ignore case. The later
    // sections add further secret keys, each with a value that can be searched for.
    auto d = describe({file("/etc/wpa.conf", "network={\n  psk=\"old secret\"\n  key_mgmt=WPA-PSK\n}\n")},
                      {file("/etc/wpa.conf",
                            "network={\n  PSK=\"new secret\"\n  key_mgmt=SAE\n  sae_password=s3\n}\n"
                            "[WireGuard]\nPrivateKey=abc\n[WireGuardPeer]\nPresharedKey=def\n")});
    const std::string text = json::Dump(d);
    // Searches the whole answer rather than the line lists, so a secret that slipped into any
    // other field would fail the test as well.
    for (const char* secret : {"old secret", "new secret", "s3", "abc", "def"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The opening and closing brace lines occur on both sides and so are not listed. Indentation
    // and key survive, and only the value is masked.
    EXPECT_EQ(d["files"][0]["removed"], OrderedJson::array({"  psk=********", "  key_mgmt=WPA-PSK"}));
    EXPECT_EQ(d["files"][0]["added"][0], "  PSK=********");
    EXPECT_EQ(d["files"][0]["added"][1], "  key_mgmt=SAE");
}

TEST(DescribeChange, AddressesBeforeAndAfterWhereTheyChanged) {
    auto d = describe(
        {file("/etc/systemd/network/10-eth0.network", "[Network]\nAddress=10.0.0.1/24\nDNS=1.1.1.1\n"),
         file("/etc/network/interfaces", "iface eth1 inet static\n  address 10.1.0.1/24\n")},
        {file("/etc/systemd/network/10-eth0.network", "[Network]\nAddress=10.0.0.2/24\nDNS=1.1.1.1\n"),
         file("/etc/network/interfaces", "iface eth1 inet static\n  address 10.1.0.1/24\n# x\n")});
    // The interfaces file changed too, but only by a comment line. Its address is the same on both
    // sides, so it gets no entry here.
    ASSERT_EQ(d["addresses"].size(), 1u);
    EXPECT_EQ(d["addresses"][0], (OrderedJson{{"path", "/etc/systemd/network/10-eth0.network"},
                                              {"before", {"10.0.0.1/24"}},
                                              {"after", {"10.0.0.2/24"}}}));
    // A hand-written line with spaces around "=" is an address as networkd reads it.
    auto spaced =
        describe({file("/etc/systemd/network/10-eth0.network", "[Network]\nAddress = 10.0.0.1/24\n")},
                 {file("/etc/systemd/network/10-eth0.network", "[Network]\nAddress=10.0.0.2/24\n")});
    ASSERT_EQ(spaced["addresses"].size(), 1u);
    EXPECT_EQ(spaced["addresses"][0]["before"], OrderedJson({"10.0.0.1/24"}));
}

TEST(DescribeChange, BoundsLinesPerFileAndLineLength) {
    std::string many;
    // Numbers the lines from 0 to 299, so the last line shown tells where the list was cut: "#
    // 199" means the first 200 were kept.
    for (int i = 0; i < 300; ++i) many += "# " + std::to_string(i) + "\n";
    const std::string longLine(5000, 'x');
    auto d =
        describe({file("/etc/a", ""), file("/etc/b", "")}, {file("/etc/a", many), file("/etc/b", longLine)});
    EXPECT_EQ(d["files"][0]["added"].size(), kMaxShownLines);
    EXPECT_EQ(d["files"][0]["added"].back(), "# 199");
    EXPECT_TRUE(d["files"][0]["truncated"].get<bool>());
    EXPECT_EQ(d["files"][1]["added"][0].get<std::string>().size(), kMaxShownLineBytes);
    // One line is well within the line count, so here the flag is set by the shortened line alone.
    EXPECT_TRUE(d["files"][1]["truncated"].get<bool>());
}

TEST(DescribeChange, UnitsOfTheScopeOnce) {
    Scope scope;
    scope.units = {"hostapd.service", "wpa_supplicant@mlan0.service"};
    // One unit stands in both lists. Four names give three, units first, then the restarts not yet
    // named.
    scope.restarts = {"wpa_supplicant@mlan0.service", "systemd-networkd.service"};
    auto d = describe({}, {}, scope);
    EXPECT_EQ(d["units"], OrderedJson::array({"hostapd.service", "wpa_supplicant@mlan0.service",
                                              "systemd-networkd.service"}));
    EXPECT_TRUE(d["files"].empty());
    EXPECT_EQ(d["user"], "admin");
}

}  // namespace
}  // namespace taviro::network_changes
