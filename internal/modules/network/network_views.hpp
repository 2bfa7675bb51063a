#pragma once
// The views the network module builds from its repository: the Ethernet list, the two cards and the
// status. Every other call goes to the repository itself.

#include <string_view>
#include <vector>

#include "internal/modules/network/network_repository.hpp"

namespace taviro::modules::network {

// Names beginning with "eth" or "enp".
[[nodiscard]] bool isEthernetInterface(std::string_view name);

// The Ethernet interfaces, in inventory order.
[[nodiscard]] Result<std::vector<NetworkInterface>> GetEthernetInterfaces(const NetworkRepository& repo);
// The interfaces that are connected or whose state is "up", and their number.
[[nodiscard]] Result<NetworkWidget> GetNetworkInterfacesWidget(const NetworkRepository& repo);
// All interfaces, the Wi-Fi status and the cellular status; the first failure and nothing else.
[[nodiscard]] Result<NetworkStatus> GetNetworkStatus(const NetworkRepository& repo);
// The Wi-Fi card: the repository's status (all empty when it fails) and the frequency of the first
// connected Wi-Fi interface of the inventory.
[[nodiscard]] Result<WifiStatusWidget> GetWifiStatusWidget(const NetworkRepository& repo);

}  // namespace taviro::modules::network
