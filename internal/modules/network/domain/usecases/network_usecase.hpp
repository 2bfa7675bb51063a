/*
 * Puts a forwarding layer over a shared NetworkService: arguments go down as given, and values and
 * errors come back unchanged. It adds no checks, caching or locking of its own.
 */
#pragma once

#include <memory>

#include "internal/modules/network/domain/services/network_service.hpp"

namespace taviro::modules::network {

// The network module's operations as the handlers call them; each forwards to the service.
class NetworkUsecase {
  public:
    // `service` must not be null, since every method dereferences it without a test.
    explicit NetworkUsecase(std::shared_ptr<const NetworkService> service) : service_(std::move(service)) {}

    [[nodiscard]] Result<NetworkStatus> GetNetworkStatus() const { return service_->GetNetworkStatus(); }
    [[nodiscard]] Result<std::vector<NetworkInterface>> GetEthernetInterfaces() const {
        return service_->GetEthernetInterfaces();
    }
    [[nodiscard]] Result<NetworkWidget> GetNetworkInterfacesWidget() const {
        return service_->GetNetworkInterfacesWidget();
    }
    [[nodiscard]] Result<WifiStatusWidget> GetWifiStatus() const { return service_->GetWifiStatus(); }
    // Const here means that this object keeps its state, not that the device is left alone; the
    // same holds for the toggle, reload and file methods below.
    [[nodiscard]] Result<> ConfigureInterface(const NetworkConfig& c) const {
        return service_->ConfigureInterface(c);
    }
    // Takes the wanted state as a bool, where ToggleInterfaceUpDown takes it as an action word.
    [[nodiscard]] Result<> ToggleInterface(const std::string& name, bool up) const {
        return service_->ToggleInterface(name, up);
    }
    [[nodiscard]] Result<> ToggleInterfaceUpDown(const std::string& name, const std::string& action) const {
        return service_->ToggleInterfaceUpDown(name, action);
    }
    [[nodiscard]] Result<> ReloadInterface(const std::string& name) const {
        return service_->ReloadInterface(name);
    }
    [[nodiscard]] Result<> ReloadSystemd() const { return service_->ReloadSystemd(); }
    [[nodiscard]] Result<std::vector<NetworkConfigFile>> ListConfigFiles() const {
        return service_->ListConfigFiles();
    }
    [[nodiscard]] Result<NetworkConfigFile> GetConfigFile(const std::string& name) const {
        return service_->GetConfigFile(name);
    }
    // One call covers every kind of file change; `op.Action` selects which.
    [[nodiscard]] Result<> ManageConfigFile(const ConfigFileOperation& op) const {
        return service_->ManageConfigFile(op);
    }

  private:
    std::shared_ptr<const NetworkService> service_;
};

}  // namespace taviro::modules::network
