#pragma once
// The request bodies of the routes that switch or address a link, read alike by the network, Wi-Fi
// and cellular routes.

#include <string>

namespace taviro::shared::http {

// A radio or service switched on or off as a whole: {"enabled": true}.
struct EnableRequest {
    bool Enabled = false;
};

template <class F>
void Fields(F& f, EnableRequest& r) {
    f("enabled", r.Enabled);
}

// One interface's link up or down: {"interface": "eth0", "enabled": true}.
struct ToggleRequest {
    std::string Interface;
    bool Enabled = false;
};

template <class F>
void Fields(F& f, ToggleRequest& r) {
    f("interface", r.Interface);
    f("enabled", r.Enabled);
}

// DHCP or a static address for one interface.
struct InterfaceConfigRequest {
    std::string Interface;
    bool DHCP = false;
    std::string Address;
};

template <class F>
void Fields(F& f, InterfaceConfigRequest& r) {
    f("interface", r.Interface);
    f("dhcp", r.DHCP);
    f("address", r.Address);
}

}  // namespace taviro::shared::http
