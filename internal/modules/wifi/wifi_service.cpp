/*
 * Builds the JSON views of Wi-Fi interfaces and access points, and applies link and networkd
 * changes. Both views start from a fresh read of the interface inventory; the access-point view
 * then adds the name and channel from the hostapd files and a client count from hostapd_cli. A
 * source that cannot be read leaves a default in the view, while changes return their errors.
 */
#include "internal/modules/wifi/wifi_service.hpp"

#include <charconv>

#include <fmt/format.h>

#include "internal/shared/files/files.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::modules::wifi {
namespace {

using shared::text::Trim;

// Calls `fn` with each line of `text`, trimmed, until it returns true.
template <class F>
void eachTrimmedLine(std::string_view text, F&& fn) {
    // The last line needs no newline: with npos, substr takes the whole rest. "a\n" gives "a" and
    // then an empty line, and empty text still gives one call, so callbacks must accept empty
    // lines.
    while (true) {
        const auto nl = text.find('\n');
        if (fn(Trim(text.substr(0, nl)))) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

json::Json defaultHotspot(int channel) {
    return {{"enabled", false},     {"ssid", ""}, {"channel", channel},
            {"status", "inactive"}, {"mac", ""},  {"ips", json::Json::array()},
            {"clients", 0}};
}

}  // namespace

json::Json WifiService::GetWifiInterfaces() const {
    json::Json list = nullptr;
    for (const auto& i : sources_.Interfaces()) {
        if (!device::IsWifiInterface(i.Name)) continue;  // "mlan", "wlan" or "wlp"
        if (list.is_null()) list = json::Json::array();
        list.push_back({{"name", i.Name},
                        {"enabled", i.State == "up"},
                        {"connected", i.Connected},
                        {"mac", i.MAC},
                        {"ssid", i.SSID},
                        {"frequency", i.Frequency},
                        {"ips", i.IPs},
                        {"ips_detailed", json::Json(json::ToJson(i.IPsDetailed))},
                        {"config", i.Config},
                        {"state", i.State}});
    }
    return list;
}

Result<> WifiService::ConfigureInterface(const std::string& iface, bool dhcp,
                                         const std::string& address) const {
    // The file is edited first because the reload makes networkd read it. A failed edit skips the
    // reload; after a failed reload the edited file stays.
    if (auto ok = networkd_.UpdateInterfaceConfig(iface, dhcp, address); !ok) return ok;
    return commands_.ReloadNetworkd();
}

Result<> WifiService::ToggleInterface(const std::string& iface, bool up) const {
    return commands_.ToggleInterface(iface, up);
}

Result<> WifiService::ToggleAP(const std::string& iface, bool up) const {
    return commands_.ToggleInterface(iface, up);
}

json::Json WifiService::GetHotspotStatus() const {
    // Both keys exist from the start, so an access point absent from the inventory is still
    // reported, with channel 6 or 11.
    json::Json status = {{"uap0", defaultHotspot(6)}, {"uap1", defaultHotspot(11)}};
    for (const auto& i : sources_.Interfaces()) {
        if (i.Name != "uap0" && i.Name != "uap1") continue;
        auto& entry = status[i.Name];
        const bool up = i.State == "up";
        entry["enabled"] = up;
        entry["mac"] = i.MAC;
        entry["ips"] = i.IPs;
        entry["status"] = "inactive";
        // The file is read even when the link is down: uap1 down with "channel=36" shows inactive,
        // channel 36 and 0 clients.
        if (auto ssid = getHostapdSSID(i.Name); !ssid.empty()) entry["ssid"] = ssid;
        if (auto channel = getHostapdChannel(i.Name); channel > 0) entry["channel"] = channel;
        if (up) {
            entry["status"] = "active";
            entry["clients"] = getConnectedClients(i.Name);
        }
    }
    return status;
}

std::string WifiService::getHostapdSSID(const std::string& iface) const {
    auto content = shared::files::ReadFile(fmt::format("{}/{}.conf", sources_.HostapdDir, iface));
    if (!content) return {};
    std::string ssid;
    eachTrimmedLine(*content, [&](std::string_view line) {
        if (!line.starts_with("ssid=")) return false;
        ssid = std::string(line.substr(5));
        return true;
    });
    return ssid;
}

int WifiService::getHostapdChannel(const std::string& iface) const {
    auto content = shared::files::ReadFile(fmt::format("{}/{}.conf", sources_.HostapdDir, iface));
    if (!content) return 0;
    int channel = 0;
    eachTrimmedLine(*content, [&](std::string_view line) {
        if (!line.starts_with("channel=")) return false;
        auto rest = line.substr(8);
        // std::from_chars takes no leading plus sign.
        if (rest.starts_with('+')) rest.remove_prefix(1);
        int v = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        // The number must fill the rest of the line: "channel=36" gives 36, while "channel=6x" or
        // an overflowing value is passed over and the search goes on.
        if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) return false;
        channel = v;
        return true;
    });
    return channel;
}

int WifiService::getConnectedClients(const std::string& iface) const {
    auto out = sources_.Runner->Output({"hostapd_cli", "-i", iface, "list_sta"});
    // A failed command counts as no clients.
    if (!out) return 0;
    const auto text = Trim(*out);
    if (text.empty()) return 0;
    int clients = 0;
    eachTrimmedLine(text, [&](std::string_view line) {
        if (!line.empty()) ++clients;
        // Returning false keeps the walk going to the last line.
        return false;
    });
    return clients;
}

}  // namespace taviro::modules::wifi
