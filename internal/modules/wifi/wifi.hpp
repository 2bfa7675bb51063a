#pragma once
// The records of the Wi-Fi module: scanned networks, the station's state and configuration, an
// access point's configuration, and the bodies of the Wi-Fi routes.

#include <string>

#include "internal/shared/http/link_requests.hpp"
#include "internal/shared/json/record.hpp"

namespace taviro::modules::wifi {

// One scanned basic service set (one access point on one band).
struct WifiNetwork {
    std::string SSID;  // trimmed of white space
    std::string MAC;   // BSSID, lower-case hex pairs joined by ":"
    int Quality = 0;   // 1 to 5
    bool Encryption = false;
};

template <class F>
void Fields(F& f, WifiNetwork& r) {
    f("ssid", r.SSID);
    f("mac", r.MAC);
    f("quality", r.Quality);
    f("encryption", r.Encryption);
}

// The station's state.
struct WifiStatus {
    bool Connected = false;
    std::string SSID;
    bool Enabled = false;
    std::string Frequency;  // "2.4GHz", "5GHz" or empty
};

template <class F>
void Fields(F& f, WifiStatus& r) {
    f("connected", r.Connected);
    f("ssid", r.SSID);
    f("enabled", r.Enabled);
    f("frequency", r.Frequency);
}

// A station configuration: the network name and its WPA pass phrase.
struct WifiConfig {
    std::string SSID;
    std::string Password;
};

template <class F>
void Fields(F& f, WifiConfig& r) {
    f("ssid", r.SSID);
    f("password", r.Password);
}

// An access point configuration. The band follows from the channel; Frequency is accepted and
// ignored.
struct APConfig {
    std::string Interface;
    bool Enabled = false;
    std::string SSID;
    std::string Password;
    int Channel = 0;
    std::string Frequency;
};

template <class F>
void Fields(F& f, APConfig& r) {
    f("interface", r.Interface);
    f("enabled", r.Enabled);
    f("ssid", r.SSID);
    f("password", r.Password);
    f("channel", r.Channel);
    f("frequency", r.Frequency);
}

// The radio switch, an interface's addressing, and link up or down for an interface or an access
// point.
using shared::http::EnableRequest;
using shared::http::InterfaceConfigRequest;
using shared::http::ToggleRequest;

}  // namespace taviro::modules::wifi
