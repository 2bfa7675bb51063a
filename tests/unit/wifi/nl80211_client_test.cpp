// The real nl80211 client on this machine: without Wi-Fi hardware the kernel has no nl80211 family
// (or, where it has one, a fresh network namespace has no Wi-Fi interface), and both ways the scan
// fails with a clear text instead of hanging or crashing.
#include "internal/modules/wifi/nl80211_client.hpp"

#include <gtest/gtest.h>

#include "internal/modules/wifi/wifiscan_wifi_repository.hpp"
#include "support/fake_systemd.hpp"
#include "support/sandbox.hpp"
#include "support/support.hpp"

namespace taviro::modules::wifi {
namespace {

TEST(Nl80211ClientTest, WithoutWifiHardware) {
    testing::TempDir tmp;
    testing::NetNamespace ns(tmp.Path() / "sys");
    const LibnlNl80211Client client;
    auto conn = client.Open();
    if (!conn) {
        EXPECT_EQ(conn.error().Message(), "nl80211 family not found");
    } else {
        auto ifaces = (*conn)->Interfaces();
        ASSERT_TRUE(ifaces) << ifaces.error().Message();
        EXPECT_TRUE(ifaces->empty());
    }

    const device::CommandRunner runner;
    const taviro::testing::FakeSystemd systemd;
    WifiscanWifiRepository repo(client, runner, systemd);
    auto scan = repo.ScanNetworks();
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().Message(),
              conn ? "no wifi interfaces found" : "error creating wifi client: nl80211 family not found");
}

TEST(Nl80211ClientTest, HardwareAddressText) {
    EXPECT_EQ(FormatHardwareAddress({0x02, 0xAB, 0x0c, 0x00, 0xff, 0x10}), "02:ab:0c:00:ff:10");
}

}  // namespace
}  // namespace taviro::modules::wifi
