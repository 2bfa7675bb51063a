#pragma once
// The interface inventory: every network interface but the loopback, with its state, counters, MAC,
// addresses typed static or DHCP, its networkd configuration, the SSID of Wi-Fi stations and, for
// cellular links, the connection state the dorvel platform reports. Sources: the kernel's link list
// over netlink, the interface and address list of getifaddrs, /sys/class/net/<name>/, `wpa_cli` and
// `dorvel-cli`. It only observes: whatever cannot be read keeps its fallback value.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/device/networkd_files.hpp"
#include "internal/device/process.hpp"
#include "internal/shared/json/record.hpp"

struct nl_sock;

namespace taviro::device {

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

struct IPDetail {
    std::string Address;
    std::string Type;  // "Static" or "DHCP"
};

template <class F>
void Fields(F& f, IPDetail& r) {
    f("address", r.Address);
    f("type", r.Type);
}

struct NetworkInterface {
    std::string Name;
    bool Connected = false;
    std::string IP;                     // first IPv4 address with its prefix length
    std::vector<std::string> IPs;       // every address with its prefix length, kernel order
    std::vector<IPDetail> IPsDetailed;  // one per entry of IPs
    std::string State;                  // operational state
    std::string MAC;                    // lower-case hex pairs joined by ":"
    bool Carrier = false;
    uint64_t RxBytes = 0;
    uint64_t TxBytes = 0;
    int MTU = 0;
    std::string SSID;
    std::string Frequency;  // never filled here
    json::Json Config;      // NetworkConfig::ReadInterfaceConfig; null leaves it out
};

template <class F>
void Fields(F& f, NetworkInterface& r) {
    f("name", r.Name);
    f("connected", r.Connected);
    f("ip", r.IP, json::kOmitEmpty);
    f("ips", r.IPs, json::kOmitEmpty);
    f("ips_detailed", r.IPsDetailed, json::kOmitEmpty);
    f("state", r.State, json::kOmitEmpty);
    f("mac", r.MAC, json::kOmitEmpty);
    f("carrier", r.Carrier, json::kOmitEmpty);
    f("rx_bytes", r.RxBytes, json::kOmitEmpty);
    f("tx_bytes", r.TxBytes, json::kOmitEmpty);
    f("mtu", r.MTU, json::kOmitEmpty);
    f("ssid", r.SSID, json::kOmitEmpty);
    f("frequency", r.Frequency, json::kOmitEmpty);
    f("config", r.Config, json::kOmitEmpty);
}

// Wi-Fi interfaces: names beginning with "wlan", "wlp" or "mlan".
[[nodiscard]] bool IsWifiInterface(std::string_view name);
// The device's own radios, which the Wi-Fi card and the network summary look at, in the order they
// look: names beginning with "wlan", then with "mlan" (an added "wlp" card is not shown there).
inline constexpr std::array<std::string_view, 2> kOnboardWifiPrefixes = {"wlan", "mlan"};
[[nodiscard]] bool IsOnboardWifiInterface(std::string_view name);
// Cellular interfaces, by two rules that differ on purpose. The inventory calls every modem link
// cellular, "ppp" (a link dialled over PPP) and "wwan" (a modem the kernel drives itself) alike, so
// the network pages show either kind as cellular. The cellular module lists and switches only the
// links the modem platform brings up, which are PPP links: a "wwan" link is shown there, never
// operated by it.
[[nodiscard]] bool IsCellularInterface(std::string_view name);
[[nodiscard]] bool IsModemPlatformInterface(std::string_view name);

class NetworkInterfaces {
  public:
    explicit NetworkInterfaces(const CommandRunner& runner = DefaultRunner(),
                               std::string sysClassNet = std::string(kSysClassNet),
                               NetworkConfig config = NetworkConfig())
        : runner_(runner), sys_(std::move(sysClassNet)), config_(std::move(config)) {}

    // Records in the kernel's link order, then interfaces only the getifaddrs list knows. Empty when
    // either enumeration fails.
    [[nodiscard]] std::vector<NetworkInterface> GetNetworkInterfaces() const;

    // Whether `dorvel-cli -g net -j` reports {"connected": {"value": 1}}.
    [[nodiscard]] bool getCellularConnectionStatus() const;

  private:
    void enrichSystemData(NetworkInterface& record, nl_sock* sock) const;

    const CommandRunner& runner_;
    std::string sys_;
    NetworkConfig config_;
};

// An address the device holds now, with its prefix length ("192.0.2.10/24").
struct HeldAddress {
    std::string Interface;
    std::string Address;
};

template <class F>
void Fields(F& f, HeldAddress& r) {
    f("interface", r.Interface);
    f("address", r.Address);
}

// Every IPv4 and IPv6 address of every interface but the loopback, in the system's order.
[[nodiscard]] std::vector<HeldAddress> HeldAddresses();

// The inventory with the device's own paths and programs.
[[nodiscard]] std::vector<NetworkInterface> GetNetworkInterfaces();

}  // namespace taviro::device
