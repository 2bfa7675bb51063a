#include "internal/modules/wifi/wifi_handler.hpp"

#include "internal/device/networkd_files.hpp"
#include "internal/modules/wifi/wpa_rules.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::modules::wifi {
namespace {

void invalid(shared::http::Ctx& c) {
    c.Error(400, "invalid request");
}

void succeed(shared::http::Ctx& c) {
    c.JSON(json::OrderedJson{{"success", true}});
}

void status(shared::http::Ctx& c, std::string_view word) {
    c.JSON(json::OrderedJson{{"status", word}});
}

// Station values are written between double quotes, one per line.
bool safeStationValue(std::string_view s) {
    return !shared::text::HasControlCharacter(s) && s.find('"') == std::string_view::npos;
}

// The channels an access point file can carry: 0 (the radio picks one), 1 to 14 on 2.4 GHz, 36 to
// 196 on 5 GHz.
bool validChannel(int channel) {
    return (channel >= 0 && channel <= 14) || (channel >= 36 && channel <= 196);
}

}  // namespace

void WifiHandler::GetWifiInterfaces(shared::http::Ctx& c) {
    c.JSON(service_->GetWifiInterfaces());
}

void WifiHandler::ConfigureInterface(shared::http::Ctx& c) {
    InterfaceConfigRequest req;
    if (!c.BodyParser(req) || !device::IsValidInterfaceName(req.Interface) ||
        !device::IsValidAddress(req.Address))
        return invalid(c);
    if (auto ok = service_->ConfigureInterface(req.Interface, req.DHCP, req.Address); !ok)
        return c.Error(500, ok.error().Message());
    status(c, "configured");
}

void WifiHandler::ToggleInterface(shared::http::Ctx& c) {
    ToggleRequest req;
    if (!c.BodyParser(req)) return invalid(c);
    if (auto ok = service_->ToggleInterface(req.Interface, req.Enabled); !ok)
        return c.Error(500, ok.error().Message());
    status(c, "success");
}

void WifiHandler::GetHotspotStatus(shared::http::Ctx& c) {
    c.JSON(service_->GetHotspotStatus());
}

void WifiHandler::ScanNetworks(shared::http::Ctx& c) {
    auto networks = service_->ScanNetworks();
    if (!networks) return c.Error(500, networks.error().Message());
    // Only hidden networks in sight: no list at all.
    c.JSON(networks->empty() ? json::OrderedJson(nullptr) : json::ToJson(*networks));
}

void WifiHandler::GetWifiStatus(shared::http::Ctx& c) {
    c.JSON(service_->GetWifiStatus());
}

void WifiHandler::ConfigureWifi(shared::http::Ctx& c) {
    WifiConfig req;
    // The station file always carries a WPA pass phrase or key; wpa_supplicant refuses the whole file
    // when the name or the key is out of its bounds.
    if (!c.BodyParser(req) || !safeStationValue(req.SSID) || !safeStationValue(req.Password) ||
        !IsValidSSID(req.SSID) || !IsValidKey(req.Password))
        return invalid(c);
    if (auto ok = service_->ConfigureWifi(req); !ok) return c.Error(500, ok.error().Message());
    succeed(c);
}

void WifiHandler::SetWifiEnabled(shared::http::Ctx& c) {
    EnableRequest req;
    if (!c.BodyParser(req)) return invalid(c);
    if (req.Enabled && !service_->IsNetworkdConfigured()) {
        c.Status(409).JSON(json::OrderedJson{{"error", "networkd_not_configured"},
                                             {"message", "systemd-networkd is not configured for WiFi"}});
        return;
    }
    if (auto ok = service_->SetWifiEnabled(req.Enabled); !ok) return c.Error(500, ok.error().Message());
    succeed(c);
}

void WifiHandler::SetupNetworkd(shared::http::Ctx& c) {
    if (auto ok = service_->SetupNetworkd(); !ok) return c.Error(500, ok.error().Message());
    succeed(c);
}

void WifiHandler::ConfigureAP(shared::http::Ctx& c) {
    APConfig req;
    // Values are written one per line of the hostapd file; the channel only when the point starts.
    // An empty name or a pass phrase under 8 bytes is the adapter's own refusal; what hostapd refuses
    // beyond that (a name over 32 bytes, a pass phrase over 63 bytes that is no raw key) is refused here.
    if (!c.BodyParser(req) || !device::IsValidInterfaceName(req.Interface) ||
        shared::text::HasControlCharacter(req.SSID) || shared::text::HasControlCharacter(req.Password) ||
        (req.Enabled && (!validChannel(req.Channel) || req.SSID.size() > kMaxSSIDBytes ||
                         (req.Password.size() > kMaxPassphraseBytes && !IsRawKey(req.Password)))))
        return invalid(c);
    if (auto ok = service_->ConfigureAP(req); !ok) return c.Error(500, ok.error().Message());
    succeed(c);
}

void WifiHandler::ToggleAP(shared::http::Ctx& c) {
    ToggleRequest req;
    if (!c.BodyParser(req)) return invalid(c);
    if (auto ok = service_->ToggleAP(req.Interface, req.Enabled); !ok)
        return c.Error(500, ok.error().Message());
    succeed(c);
}

}  // namespace taviro::modules::wifi
