#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/modules/network/network_views.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::network {

class NetworkHandler {
  public:
    explicit NetworkHandler(std::shared_ptr<const NetworkRepository> repo) : repo_(std::move(repo)) {}

    void GetNetworkStatus(shared::http::Ctx& c) const;
    void ConfigureNetwork(shared::http::Ctx& c) const;
    void ListConfigFiles(shared::http::Ctx& c) const;
    void GetConfigFile(shared::http::Ctx& c) const;
    void ManageConfigFile(shared::http::Ctx& c) const;
    void ReloadInterface(shared::http::Ctx& c) const;
    void ToggleInterfaceUpDown(shared::http::Ctx& c) const;
    void ReloadSystemd(shared::http::Ctx& c) const;
    void GetEthernetInterfaces(shared::http::Ctx& c) const;
    void ConfigureInterface(shared::http::Ctx& c) const;
    void ToggleInterface(shared::http::Ctx& c) const;
    void GetNetworkInterfacesWidget(shared::http::Ctx& c) const;
    void GetWiFiStatusWidget(shared::http::Ctx& c) const;

    // Steps in front of the change-tracking step of the routes that take these bodies
    // (ConfigureNetwork, ConfigureInterface, ReloadInterface, ManageConfigFile): a body the handler
    // would refuse is answered 400 "invalid request" here, so no change is recorded for it.
    static void CheckNetworkConfig(shared::http::Ctx& c);
    static void CheckInterfaceConfig(shared::http::Ctx& c);
    static void CheckInterfaceReload(shared::http::Ctx& c);
    static void CheckConfigFileOperation(shared::http::Ctx& c);

  private:
    std::shared_ptr<const NetworkRepository> repo_;
};

// The Wi-Fi card's HTML: green with the SSID (and the frequency in brackets when known) when
// connected, red with "Disconnected" otherwise. Texts are HTML-escaped.
[[nodiscard]] std::string WifiCardHTML(const WifiStatusWidget& status);

}  // namespace taviro::modules::network
