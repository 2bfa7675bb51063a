#pragma once
// The records the network module answers with: its own twin of the inventory record, the status
// and card views built on it, and its Wi-Fi and cellular summaries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/device/links.hpp"
#include "internal/shared/json/record.hpp"

namespace taviro::modules::network {

// The inventory record with two more members, `speed` and `quality`, which nothing fills yet.
struct NetworkInterface {
    std::string Name;
    bool Connected = false;
    std::string IP;
    std::vector<std::string> IPs;
    std::vector<device::IPDetail> IPsDetailed;
    std::string State;
    std::string MAC;
    bool Carrier = false;
    uint64_t RxBytes = 0;
    uint64_t TxBytes = 0;
    int MTU = 0;
    int Speed = 0;
    std::string SSID;
    std::string Frequency;
    int Quality = 0;
    json::Json Config;

    // The same interface as the inventory reports it, member by member.
    static NetworkInterface FromInventory(const device::NetworkInterface& in);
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
    f("speed", r.Speed, json::kOmitEmpty);
    f("ssid", r.SSID, json::kOmitEmpty);
    f("frequency", r.Frequency, json::kOmitEmpty);
    f("quality", r.Quality, json::kOmitEmpty);
    f("config", r.Config, json::kOmitEmpty);
}

// A list that is written as null when nothing matched.
using InterfaceList = std::optional<std::vector<NetworkInterface>>;

// nullopt for an empty list, so it is written as null.
inline InterfaceList OrNull(std::vector<NetworkInterface> list) {
    if (list.empty()) return std::nullopt;
    return list;
}

struct WifiStatus {
    bool Connected = false;
    bool Enabled = false;
    std::string Iface;
    std::string SSID;
};

template <class F>
void Fields(F& f, WifiStatus& r) {
    f("connected", r.Connected);
    f("enabled", r.Enabled);
    f("iface", r.Iface);
    f("ssid", r.SSID);
}

struct WifiStatusWidget {
    bool Connected = false;
    std::string SSID;
    bool Enabled = false;
    std::string Frequency;
};

template <class F>
void Fields(F& f, WifiStatusWidget& r) {
    f("connected", r.Connected);
    f("ssid", r.SSID);
    f("enabled", r.Enabled);
    f("frequency", r.Frequency);
}

struct CellularStatus {
    bool Enabled = false;
    bool Connected = false;
    std::string Operator;
    std::string Signal;
    std::string Technology;
};

template <class F>
void Fields(F& f, CellularStatus& r) {
    f("enabled", r.Enabled);
    f("connected", r.Connected);
    f("operator", r.Operator);
    f("signal", r.Signal);
    f("technology", r.Technology);
}

struct NetworkStatus {
    InterfaceList Interfaces;
    WifiStatus Wifi;
    CellularStatus Cellular;
};

template <class F>
void Fields(F& f, NetworkStatus& r) {
    f("interfaces", r.Interfaces);
    f("wifi", r.Wifi);
    f("cellular", r.Cellular);
}

struct NetworkWidget {
    InterfaceList Interfaces;
    int64_t Count = 0;
};

template <class F>
void Fields(F& f, NetworkWidget& r) {
    f("interfaces", r.Interfaces);
    f("count", r.Count);
}

}  // namespace taviro::modules::network
