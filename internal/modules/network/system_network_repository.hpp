#pragma once
// The network module's device access: the interface inventory, `wpa_cli` for the Wi-Fi summary,
// systemd and telemetry for the cellular summary, networkd addressing through the shared networkd
// file rules, link and reload commands, and the .network files of the networkd directory.
//
// File actions hold the networkd directory lock and write through the one networkd file writer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/device/links.hpp"
#include "internal/device/network_commands.hpp"
#include "internal/device/networkd_files.hpp"
#include "internal/device/process.hpp"
#include "internal/device/systemd.hpp"
#include "internal/device/telemetry.hpp"
#include "internal/modules/network/network_repository.hpp"

namespace taviro::modules::network {

// Where the repository reaches the device; the defaults are the device's own.
struct NetworkDevice {
    std::function<std::vector<device::NetworkInterface>()> Inventory = [] {
        return device::GetNetworkInterfaces();
    };
    const device::Systemd* Systemd = &device::DefaultSystemd();
    const device::CommandRunner* Runner = &device::DefaultRunner();
    std::function<Result<double>(std::string_view publisher, std::string_view tag)> Telemetry =
        [](std::string_view p, std::string_view t) { return device::GetDorvelValue(p, t); };
    std::string NetworkdDir = std::string(device::kNetworkdDir);
    std::string SysClassNet = std::string(device::kSysClassNet);
};

class SystemNetworkRepository final : public NetworkRepository {
  public:
    explicit SystemNetworkRepository(NetworkDevice device = {});

    [[nodiscard]] Result<std::vector<NetworkInterface>> GetEnrichedInterfaces() const override;
    [[nodiscard]] Result<WifiStatus> GetWifiStatus() const override;
    [[nodiscard]] Result<CellularStatus> GetCellularStatus() const override;
    [[nodiscard]] Result<> ConfigureInterface(const NetworkConfig& config) const override;
    [[nodiscard]] Result<> ToggleInterface(const std::string& name, bool up) const override;
    [[nodiscard]] Result<> ToggleInterfaceUpDown(const std::string& name,
                                                 const std::string& action) const override;
    [[nodiscard]] Result<> ReloadInterface(const std::string& name) const override;
    [[nodiscard]] Result<> ReloadSystemd() const override;
    [[nodiscard]] Result<std::vector<NetworkConfigFile>> ListConfigFiles() const override;
    [[nodiscard]] Result<NetworkConfigFile> GetConfigFile(const std::string& filename) const override;
    [[nodiscard]] Result<> ManageConfigFile(const ConfigFileOperation& operation) const override;

    // What its changes may touch: the networkd directory (addressing, file actions and reloads) and,
    // for the toggles, the links.
    [[nodiscard]] device::ChangeScope FilesScope() const { return config_.Scope(); }
    [[nodiscard]] static device::ChangeScope ToggleScope() { return device::NetworkCommands::ToggleScope(); }

  private:
    // One walk of the Wi-Fi status over the interfaces whose names begin with `prefix`.
    void walkWifi(std::string_view prefix, WifiStatus& status) const;
    [[nodiscard]] std::string path(std::string_view filename) const;
    // The link and reload commands, run through the device's runner.
    [[nodiscard]] device::NetworkCommands commands() const {
        return device::NetworkCommands(*device_.Runner, *device_.Systemd);
    }

    NetworkDevice device_;
    device::NetworkConfig config_;
};

}  // namespace taviro::modules::network
