#include "internal/modules/network/network_service.hpp"

#include "internal/device/links.hpp"

namespace taviro::modules::network {

bool isEthernetInterface(std::string_view name) {
    return name.starts_with("eth") || name.starts_with("enp");
}

Result<std::vector<NetworkInterface>> NetworkService::GetEthernetInterfaces() const {
    auto all = repo_->GetEnrichedInterfaces();
    if (!all) return std::unexpected(all.error());
    std::vector<NetworkInterface> out;
    for (auto& i : *all)
        if (isEthernetInterface(i.Name)) out.push_back(std::move(i));
    return out;
}

Result<NetworkWidget> NetworkService::GetNetworkInterfacesWidget() const {
    auto all = repo_->GetEnrichedInterfaces();
    if (!all) return std::unexpected(all.error());
    std::vector<NetworkInterface> active;
    for (auto& i : *all)
        if (i.Connected || i.State == "up") active.push_back(std::move(i));
    NetworkWidget card;
    card.Count = static_cast<int64_t>(active.size());
    card.Interfaces = OrNull(std::move(active));
    return card;
}

Result<NetworkStatus> NetworkService::GetNetworkStatus() const {
    auto all = repo_->GetEnrichedInterfaces();
    if (!all) return std::unexpected(all.error());
    auto wifi = repo_->GetWifiStatus();
    if (!wifi) return std::unexpected(wifi.error());
    auto cellular = repo_->GetCellularStatus();
    if (!cellular) return std::unexpected(cellular.error());
    return NetworkStatus{OrNull(std::move(*all)), std::move(*wifi), std::move(*cellular)};
}

Result<WifiStatusWidget> NetworkService::GetWifiStatus() const {
    WifiStatus status = repo_->GetWifiStatus().value_or(WifiStatus{});
    auto all = repo_->GetEnrichedInterfaces();
    if (!all) return std::unexpected(all.error());
    std::string frequency;
    for (const auto& i : *all) {
        if (device::IsOnboardWifiInterface(i.Name) && i.Connected) {
            frequency = i.Frequency;
            break;
        }
    }
    return WifiStatusWidget{status.Connected, status.SSID, status.Enabled, frequency};
}

}  // namespace taviro::modules::network
