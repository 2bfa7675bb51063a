/*
 * Declares the HTTP entry points of the Wi-Fi module. They return nothing, so success and failure
 * alike have to be answered through the request context they are given, and they share one use
 * case object.
 */
#pragma once

#include <memory>

#include "internal/modules/wifi/domain/usecases/wifi_usecase.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::wifi {

class WifiHandler {
  public:
    // Holds a share of the use case, keeping it alive as long as the handler.
    explicit WifiHandler(std::shared_ptr<WifiUsecase> usecase) : usecase_(std::move(usecase)) {}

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
    std::shared_ptr<WifiUsecase> usecase_;
};

}  // namespace taviro::modules::wifi
