#pragma once
// The unit steps the Wi-Fi routes take without counting their result, in the order they take them.
// Each fails where a unit was never installed or is already as asked (stopping what is not loaded),
// which changes nothing for the route; a real refusal is logged by the unit control. Undoing a change
// of these routes judges its own steps on the same units the same way.

#include <string>
#include <vector>

#include "internal/device/systemd.hpp"

namespace taviro::modules::wifi {

// SetupNetworkd: the classic scripts give way to networkd and the per-interface station service.
inline std::vector<device::UnitStep> SetupNetworkdIgnoredSteps() {
    using C = device::UnitChange;
    return {
        {C::Stop, "networking.service"},
        {C::Stop, "dnsmasq.service"},
        {C::Disable, "networking.service"},
        {C::Disable, "dnsmasq.service"},
        {C::Disable, "wpa_supplicant.service"},
        {C::Mask, "networking.service"},
        {C::Mask, "dnsmasq.service"},
        {C::Mask, "wpa_supplicant.service"},
        {C::Unmask, "systemd-networkd.service"},
        {C::Unmask, "wpa_supplicant@.service"},
    };
}

// ConfigureAP switching an access point on: the single hostapd instance gives way to the
// per-interface `unit` (rarely masked, so usually nothing to unmask).
inline std::vector<device::UnitStep> AccessPointHandoverSteps(const std::string& unit) {
    using C = device::UnitChange;
    return {{C::Stop, "hostapd.service"},
            {C::Disable, "hostapd.service"},
            {C::Mask, "hostapd.service"},
            {C::Unmask, unit}};
}

// ConfigureAP switching an access point off: an access point that never ran has no unit loaded to
// stop or links to remove.
inline std::vector<device::UnitStep> AccessPointStopSteps(const std::string& unit) {
    using C = device::UnitChange;
    return {{C::Stop, unit}, {C::Disable, unit}};
}

}  // namespace taviro::modules::wifi
