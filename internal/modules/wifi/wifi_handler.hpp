/*
 * HTTP entry points for the Wi-Fi routes, holding nothing but a shared service. Request bodies are
 * parsed and checked before the service is called; a bad one answers 400, a failed service call
 * 500 with its message, and success answers JSON.
 */
#pragma once

#include <memory>

#include "internal/modules/wifi/wifi_service.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::wifi {

class WifiHandler {
  public:
    explicit WifiHandler(std::shared_ptr<WifiService> service) : service_(std::move(service)) {}

    void GetWifiInterfaces(shared::http::Ctx& c);
    void ConfigureInterface(shared::http::Ctx& c);
    void ToggleInterface(shared::http::Ctx& c);
    void GetHotspotStatus(shared::http::Ctx& c);
    void ScanNetworks(shared::http::Ctx& c);
    void GetWifiStatus(shared::http::Ctx& c);
    void ConfigureWifi(shared::http::Ctx& c);
    void SetWifiEnabled(shared::http::Ctx& c);
    void SetupNetworkd(shared::http::Ctx& c);
    void ConfigureAP(shared::http::Ctx& c);
    void ToggleAP(shared::http::Ctx& c);

  private:
    std::shared_ptr<WifiService> service_;
};

}  // namespace taviro::modules::wifi
