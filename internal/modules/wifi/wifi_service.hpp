#pragma once
// The Wi-Fi operations behind the routes: most go to the adapter; the interface list, the
// access-point status and the link and networkd changes of Wi-Fi interfaces are made here from the
// shared interface inventory, networkd files and network commands.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/device/links.hpp"
#include "internal/device/network_commands.hpp"
#include "internal/device/networkd_files.hpp"
#include "internal/device/process.hpp"
#include "internal/modules/wifi/wifiscan_wifi_repository.hpp"
#include "internal/shared/json/json.hpp"

namespace taviro::modules::wifi {

// Where the service reads the device; tests replace the parts they need.
struct WifiServiceSources {
    std::function<std::vector<device::NetworkInterface>()> Interfaces = [] {
        return device::GetNetworkInterfaces();
    };
    const device::CommandRunner* Runner = &device::DefaultRunner();
    std::string NetworkdDir = std::string(device::kNetworkdDir);
    std::string HostapdDir = "/etc/hostapd";
};

class WifiService {
  public:
    explicit WifiService(std::shared_ptr<WifiscanWifiRepository> repo, WifiServiceSources sources = {})
        : repo_(std::move(repo)),
          sources_(std::move(sources)),
          commands_(*sources_.Runner),
          networkd_(sources_.NetworkdDir) {}

    [[nodiscard]] Result<std::vector<WifiNetwork>> ScanNetworks() const { return repo_->ScanNetworks(); }
    [[nodiscard]] WifiStatus GetWifiStatus() const { return repo_->GetStatus(); }
    [[nodiscard]] Result<> ConfigureWifi(const WifiConfig& config) const { return repo_->Configure(config); }
    [[nodiscard]] Result<> SetWifiEnabled(bool on) const { return repo_->SetEnabled(on); }
    [[nodiscard]] bool IsNetworkdConfigured() const { return repo_->IsNetworkdConfigured(); }
    [[nodiscard]] Result<> SetupNetworkd() const { return repo_->SetupNetworkd(); }
    [[nodiscard]] Result<> ConfigureAP(const APConfig& config) const { return repo_->ConfigureAP(config); }

    // The Wi-Fi interfaces in inventory order, each an object with its members in key order; null
    // when there is none.
    [[nodiscard]] json::Json GetWifiInterfaces() const;
    // Edits (or creates) the interface's networkd file, then reloads networkd.
    [[nodiscard]] Result<> ConfigureInterface(const std::string& iface, bool dhcp,
                                              const std::string& address) const;
    // Sets the link up or down; nothing else changes.
    [[nodiscard]] Result<> ToggleInterface(const std::string& iface, bool up) const;
    [[nodiscard]] Result<> ToggleAP(const std::string& iface, bool up) const;
    // What ConfigureInterface, and ToggleInterface and ToggleAP, may change.
    [[nodiscard]] device::ChangeScope InterfaceScope() const { return networkd_.Scope(); }
    [[nodiscard]] static device::ChangeScope ToggleScope() { return device::NetworkCommands::ToggleScope(); }
    // {"uap0": {...}, "uap1": {...}}: both access points, from the live interfaces and the hostapd
    // files; never fails.
    [[nodiscard]] json::Json GetHotspotStatus() const;

    // The readers of GetHotspotStatus.
    [[nodiscard]] std::string getHostapdSSID(const std::string& iface) const;
    [[nodiscard]] int getHostapdChannel(const std::string& iface) const;
    [[nodiscard]] int getConnectedClients(const std::string& iface) const;

  private:
    std::shared_ptr<WifiscanWifiRepository> repo_;
    WifiServiceSources sources_;
    device::NetworkCommands commands_;
    device::NetworkConfig networkd_;
};

}  // namespace taviro::modules::wifi
