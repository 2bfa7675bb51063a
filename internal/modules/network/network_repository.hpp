#pragma once

#include <string>
#include <vector>

#include "internal/modules/network/network_config_file.hpp"
#include "internal/modules/network/network_interface.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::network {

// The device as the network module sees it: interfaces, Wi-Fi and cellular summaries, addressing,
// links and the networkd files.
class NetworkRepository {
  public:
    virtual ~NetworkRepository() = default;

    // Every interface of the inventory, in inventory order.
    [[nodiscard]] virtual Result<std::vector<NetworkInterface>> GetEnrichedInterfaces() const = 0;
    [[nodiscard]] virtual Result<WifiStatus> GetWifiStatus() const = 0;
    [[nodiscard]] virtual Result<CellularStatus> GetCellularStatus() const = 0;

    // Rewrites the interface's networkd file (address, DHCP and gateway), then reloads networkd.
    [[nodiscard]] virtual Result<> ConfigureInterface(const NetworkConfig& config) const = 0;
    [[nodiscard]] virtual Result<> ToggleInterface(const std::string& name, bool up) const = 0;
    // Sets the link up only for the action "up"; any other action sets it down.
    [[nodiscard]] virtual Result<> ToggleInterfaceUpDown(const std::string& name,
                                                         const std::string& action) const = 0;
    // Reloads networkd, then has it apply the interface's file again (a reload alone leaves an
    // unchanged file's link as it is); an empty name reloads only.
    [[nodiscard]] virtual Result<> ReloadInterface(const std::string& name) const = 0;
    [[nodiscard]] virtual Result<> ReloadSystemd() const = 0;

    // The .network files of the networkd directory, in file name order.
    [[nodiscard]] virtual Result<std::vector<NetworkConfigFile>> ListConfigFiles() const = 0;
    [[nodiscard]] virtual Result<NetworkConfigFile> GetConfigFile(const std::string& filename) const = 0;
    [[nodiscard]] virtual Result<> ManageConfigFile(const ConfigFileOperation& operation) const = 0;
};

}  // namespace taviro::modules::network
