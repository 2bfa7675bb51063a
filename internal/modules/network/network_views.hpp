#pragma once
// The views the network module builds on its repository: the Ethernet list, the two cards and the
// status. Every other call passes through unchanged.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/network/network_repository.hpp"

namespace taviro::modules::network {

// Names beginning with "eth" or "enp".
[[nodiscard]] bool isEthernetInterface(std::string_view name);

class NetworkService {
  public:
    explicit NetworkService(std::shared_ptr<const NetworkRepository> repo) : repo_(std::move(repo)) {}

    [[nodiscard]] Result<std::vector<NetworkInterface>> GetNetworkInterfaces() const {
        return repo_->GetEnrichedInterfaces();
    }
    // The Ethernet interfaces, in inventory order.
    [[nodiscard]] Result<std::vector<NetworkInterface>> GetEthernetInterfaces() const;
    // The interfaces that are connected or whose state is "up", and their number.
    [[nodiscard]] Result<NetworkWidget> GetNetworkInterfacesWidget() const;
    // All interfaces, the Wi-Fi status and the cellular status; the first failure and nothing else.
    [[nodiscard]] Result<NetworkStatus> GetNetworkStatus() const;
    // The Wi-Fi card: the repository's status (all empty when it fails) and the frequency of the
    // first connected Wi-Fi interface of the inventory.
    [[nodiscard]] Result<WifiStatusWidget> GetWifiStatus() const;

    [[nodiscard]] Result<> ConfigureInterface(const NetworkConfig& c) const {
        return repo_->ConfigureInterface(c);
    }
    [[nodiscard]] Result<> ToggleInterface(const std::string& name, bool up) const {
        return repo_->ToggleInterface(name, up);
    }
    [[nodiscard]] Result<> ToggleInterfaceUpDown(const std::string& name, const std::string& action) const {
        return repo_->ToggleInterfaceUpDown(name, action);
    }
    [[nodiscard]] Result<> ReloadInterface(const std::string& name) const {
        return repo_->ReloadInterface(name);
    }
    [[nodiscard]] Result<> ReloadSystemd() const { return repo_->ReloadSystemd(); }
    [[nodiscard]] Result<std::vector<NetworkConfigFile>> ListConfigFiles() const {
        return repo_->ListConfigFiles();
    }
    [[nodiscard]] Result<NetworkConfigFile> GetConfigFile(const std::string& name) const {
        return repo_->GetConfigFile(name);
    }
    [[nodiscard]] Result<> ManageConfigFile(const ConfigFileOperation& op) const {
        return repo_->ManageConfigFile(op);
    }

  private:
    std::shared_ptr<const NetworkRepository> repo_;
};

}  // namespace taviro::modules::network
