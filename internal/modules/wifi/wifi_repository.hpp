#pragma once
// What the Wi-Fi module needs of the device: the station (scan, state, configuration, radio), the
// move to systemd-networkd, and the access points.

#include <vector>

#include "internal/modules/wifi/wifi.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::wifi {

class WifiRepository {
  public:
    virtual ~WifiRepository() = default;

    // The networks in sight, one per access point and band; hidden networks are left out, so the
    // list can be empty. Finding nothing at all is an error.
    [[nodiscard]] virtual Result<std::vector<WifiNetwork>> ScanNetworks() const = 0;
    // Never fails: what cannot be read stays false or empty.
    [[nodiscard]] virtual WifiStatus GetStatus() const = 0;
    // Writes the station configuration and restarts the station service.
    [[nodiscard]] virtual Result<> Configure(const WifiConfig& config) const = 0;
    // Switches the Wi-Fi radio on or off.
    [[nodiscard]] virtual Result<> SetEnabled(bool on) const = 0;
    // Whether networkd and the station service run the Wi-Fi instead of the classic scripts.
    [[nodiscard]] virtual bool IsNetworkdConfigured() const = 0;
    [[nodiscard]] virtual Result<> SetupNetworkd() const = 0;
    // Writes an access point's files and starts its service, or stops it.
    [[nodiscard]] virtual Result<> ConfigureAP(const APConfig& config) const = 0;
};

}  // namespace taviro::modules::wifi
