#pragma once
// The kernel's Wi-Fi interface (nl80211 over generic netlink) as far as the Wi-Fi module needs it:
// list the Wi-Fi interfaces, scan and read the scan results, list the associated stations. A
// connection is opened per operation and closed when its object goes away.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/wifi/information_elements.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::wifi {

using HardwareAddress = std::array<uint8_t, 6>;

struct Nl80211Interface {
    int Index = 0;
    std::string Name;
};

// One basic service set of the scan results.
struct Nl80211BSS {
    HardwareAddress BSSID{};
    uint32_t Frequency = 0;  // MHz
    int32_t Signal = 0;      // mBm (hundredths of dBm); 0 when the driver reports none
    std::string SSID;        // the SSID element's bytes
    std::optional<RSNInfo> RSN;
};

struct Nl80211Station {
    HardwareAddress MAC{};
};

// An open connection; destroying it closes it.
class Nl80211Connection {
  public:
    virtual ~Nl80211Connection() = default;
    [[nodiscard]] virtual Result<std::vector<Nl80211Interface>> Interfaces() = 0;
    // Starts a scan on `iface` and waits until the kernel reports new scan results for it, at most
    // `deadline`.
    [[nodiscard]] virtual Result<> Scan(const Nl80211Interface& iface,
                                        std::chrono::milliseconds deadline) = 0;
    [[nodiscard]] virtual Result<std::vector<Nl80211BSS>> ScanResults(const Nl80211Interface& iface) = 0;
    [[nodiscard]] virtual Result<std::vector<Nl80211Station>> Stations(const Nl80211Interface& iface) = 0;
};

class Nl80211Client {
  public:
    virtual ~Nl80211Client() = default;
    [[nodiscard]] virtual Result<std::unique_ptr<Nl80211Connection>> Open() const = 0;
};

// The real client over libnl-genl.
class LibnlNl80211Client final : public Nl80211Client {
  public:
    [[nodiscard]] Result<std::unique_ptr<Nl80211Connection>> Open() const override;
};

// The client used in production.
const Nl80211Client& DefaultNl80211Client();

// "aa:bb:cc:dd:ee:ff", lower case.
[[nodiscard]] std::string FormatHardwareAddress(const HardwareAddress& mac);

}  // namespace taviro::modules::wifi
