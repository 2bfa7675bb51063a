/*
 * Derives the module's read-only views from the repository it is handed and keeps no state between
 * calls. Each view reads the enriched interface list afresh, then filters, counts or bundles it.
 * An error from that list ends the call and goes back to the caller unchanged.
 */
#include "internal/modules/network/network_views.hpp"

#include "internal/device/links.hpp"

namespace taviro::modules::network {

bool isEthernetInterface(std::string_view name) {
    return name.starts_with("eth") || name.starts_with("enp");
}

Result<std::vector<NetworkInterface>> GetEthernetInterfaces(const NetworkRepository& repo) {
    auto all = repo.GetEnrichedInterfaces();
    if (!all) return std::unexpected(all.error());
    std::vector<NetworkInterface> out;
    for (auto& i : *all)
        if (isEthernetInterface(i.Name)) out.push_back(std::move(i));
    return out;
}

Result<NetworkWidget> GetNetworkInterfacesWidget(const NetworkRepository& repo) {
    auto all = repo.GetEnrichedInterfaces();
    if (!all) return std::unexpected(all.error());
    std::vector<NetworkInterface> active;
    for (auto& i : *all)
        if (i.Connected || i.State == "up") active.push_back(std::move(i));
    NetworkWidget card;
    // Counted first, because the move on the next line gives the vector's contents away.
    card.Count = static_cast<int64_t>(active.size());
    card.Interfaces = OrNull(std::move(active));
    return card;
}

Result<NetworkStatus> GetNetworkStatus(const NetworkRepository& repo) {
    auto all = repo.GetEnrichedInterfaces();
    if (!all) return std::unexpected(all.error());
    auto wifi = repo.GetWifiStatus();
    if (!wifi) return std::unexpected(wifi.error());
    auto cellular = repo.GetCellularStatus();
    if (!cellular) return std::unexpected(cellular.error());
    return NetworkStatus{OrNull(std::move(*all)), std::move(*wifi), std::move(*cellular)};
}

Result<WifiStatusWidget> GetWifiStatusWidget(const NetworkRepository& repo) {
    // A failed status read does not fail the card, while a failed inventory read below does.
    WifiStatus status = repo.GetWifiStatus().value_or(WifiStatus{});
    auto all = repo.GetEnrichedInterfaces();
    if (!all) return std::unexpected(all.error());
    std::string frequency;
    for (const auto& i : *all) {
        // Both conditions must hold; when no interface meets them, frequency stays empty and the
        // card is still returned.
        if (device::IsOnboardWifiInterface(i.Name) && i.Connected) {
            frequency = i.Frequency;
            break;
        }
    }
    return WifiStatusWidget{status.Connected, status.SSID, status.Enabled, frequency};
}

}  // namespace taviro::modules::network
