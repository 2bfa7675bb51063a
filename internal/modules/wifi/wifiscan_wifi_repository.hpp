#pragma once
// The Wi-Fi adapter: scans and the station's link state over nl80211, the station's state from
// wpa_cli, the wpa_supplicant, hostapd and networkd files, the radio tool and the units of
// systemd-networkd, wpa_supplicant and hostapd. It keeps no state between calls.

#include <chrono>
#include <string>
#include <vector>

#include "internal/device/network_commands.hpp"
#include "internal/device/networkd_files.hpp"
#include "internal/device/process.hpp"
#include "internal/device/systemd.hpp"
#include "internal/modules/wifi/nl80211_client.hpp"
#include "internal/modules/wifi/wifi.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::wifi {

inline constexpr std::string_view kStationInterface = "mlan0";
inline constexpr std::string_view kStationService = "wpa_supplicant@mlan0.service";
inline constexpr std::string_view kNetworkdService = "systemd-networkd.service";
inline constexpr std::chrono::seconds kScanDeadline{8};

// The device files the adapter writes; tests point them into a temporary directory.
struct WifiPaths {
    std::string StationConfig = "/etc/wpa_supplicant/wpa_supplicant-mlan0.conf";
    std::string NetworkdDir = std::string(device::kNetworkdDir);
    std::string InterfacesFile = "/etc/network/interfaces";
    std::string HostapdDir = "/etc/hostapd";
};

// Quality 1 to 5 from a signal in mBm; a signal above -30 dBm (0 when the driver reports none)
// counts as 1.
[[nodiscard]] int SignalQuality(int32_t mbm);
// "2.4GHz" below 5000 MHz, "5GHz" from 5000 MHz up.
[[nodiscard]] std::string BandOf(int64_t mhz);

class WifiscanWifiRepository {
  public:
    explicit WifiscanWifiRepository(const Nl80211Client& wifi = DefaultNl80211Client(),
                                    const device::CommandRunner& runner = device::DefaultRunner(),
                                    const device::Systemd& systemd = device::DefaultSystemd(),
                                    WifiPaths paths = {})
        : wifi_(wifi),
          runner_(runner),
          systemd_(systemd),
          commands_(runner, systemd),
          networkd_(paths.NetworkdDir),
          paths_(std::move(paths)) {}

    // The networks in sight, one per access point and band; hidden networks are left out, so the
    // list can be empty. Finding nothing at all is an error.
    [[nodiscard]] Result<std::vector<WifiNetwork>> ScanNetworks() const;
    // Never fails: what cannot be read stays false or empty.
    [[nodiscard]] WifiStatus GetStatus() const;
    // Writes the station configuration and restarts the station service.
    [[nodiscard]] Result<> Configure(const WifiConfig& config) const;
    // Switches the Wi-Fi radio on or off.
    [[nodiscard]] Result<> SetEnabled(bool on) const;
    // Whether networkd and the station service run the Wi-Fi instead of the classic scripts.
    [[nodiscard]] bool IsNetworkdConfigured() const;
    [[nodiscard]] Result<> SetupNetworkd() const;
    // Writes an access point's files and starts its service, or stops it.
    [[nodiscard]] Result<> ConfigureAP(const APConfig& config) const;

    // What each change above may touch, for undoing it. `iface` is the access point's interface;
    // without a plain interface name no per-interface unit is changed.
    [[nodiscard]] device::ChangeScope ConfigureScope() const;
    [[nodiscard]] static device::ChangeScope SetEnabledScope();
    [[nodiscard]] device::ChangeScope SetupNetworkdScope() const;
    [[nodiscard]] device::ChangeScope ConfigureAPScope(std::string_view iface) const;
    // ConfigureAPScope of any interface: its unit written "hostapd@*.service".
    [[nodiscard]] device::ChangeScope ConfigureAPReach() const;

  private:
    [[nodiscard]] WifiStatus nl80211Status() const;

    const Nl80211Client& wifi_;
    const device::CommandRunner& runner_;
    const device::Systemd& systemd_;
    device::NetworkCommands commands_;
    device::NetworkConfig networkd_;
    WifiPaths paths_;
};

}  // namespace taviro::modules::wifi
