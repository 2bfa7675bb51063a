#pragma once
// The modem summary and the cellular network interfaces, as the cellular API answers them.

#include <string>
#include <vector>

#include "internal/device/links.hpp"
#include "internal/shared/json/record.hpp"

namespace taviro::modules::cellular {

struct CellularStatus {
    bool Enabled = false;    // dorvel-net.service is active
    bool Connected = false;  // telemetry "connected" equals 1
    std::string Operator;    // PLMN code as decimal text, or "Unknown"
    std::string Signal;      // signal quality as decimal text, or "0"
    std::string Technology;  // "2G", "3G", "4G", "5G" or "Unknown"
};

template <class F>
void Fields(F& f, CellularStatus& r) {
    f("enabled", r.Enabled);
    f("connected", r.Connected);
    f("operator", r.Operator);
    f("signal", r.Signal);
    f("technology", r.Technology);
}

struct CellularInterface {
    std::string Name;
    bool Connected = false;  // modem connected and the interface holds an address
    std::string Signal;
    std::string Operator;
    std::string Technology;
    std::string APN;  // the APN in use, or "Unknown"
    std::vector<device::IPDetail> IPsDetailed;
};

template <class F>
void Fields(F& f, CellularInterface& r) {
    f("name", r.Name);
    f("connected", r.Connected);
    f("signal", r.Signal);
    f("operator", r.Operator);
    f("technology", r.Technology);
    f("apn", r.APN);
    f("ips_detailed", r.IPsDetailed);
}

}  // namespace taviro::modules::cellular
