/*
 * Stands between the Wi-Fi handlers and the Wi-Fi service and forwards calls without adding checks
 * or state. Request records for interfaces and toggles are taken apart here, so the service
 * receives plain values; station and access point configurations pass through whole.
 */
#pragma once

#include <memory>

#include "internal/modules/wifi/domain/services/wifi_service.hpp"

namespace taviro::modules::wifi {

class WifiUsecase {
  public:
    explicit WifiUsecase(std::shared_ptr<WifiService> service) : service_(std::move(service)) {}

    [[nodiscard]] Result<std::vector<WifiNetwork>> ScanNetworks() const { return service_->ScanNetworks(); }
    // Returns a bare status, not a Result, so a caller gets no error to act on.
    [[nodiscard]] WifiStatus GetWifiStatus() const { return service_->GetWifiStatus(); }
    [[nodiscard]] Result<> ConfigureWifi(const WifiConfig& config) const {
        return service_->ConfigureWifi(config);
    }
    [[nodiscard]] Result<> SetWifiEnabled(bool on) const { return service_->SetWifiEnabled(on); }
    [[nodiscard]] bool IsNetworkdConfigured() const { return service_->IsNetworkdConfigured(); }
    [[nodiscard]] Result<> SetupNetworkd() const { return service_->SetupNetworkd(); }
    [[nodiscard]] Result<> ConfigureAP(const APConfig& config) const { return service_->ConfigureAP(config); }
    [[nodiscard]] json::Json GetWifiInterfaces() const { return service_->GetWifiInterfaces(); }
    [[nodiscard]] json::Json GetHotspotStatus() const { return service_->GetHotspotStatus(); }
    // The order matters: interface, then the DHCP choice, then the address.
    [[nodiscard]] Result<> ConfigureInterface(const InterfaceConfigRequest& req) const {
        return service_->ConfigureInterface(req.Interface, req.DHCP, req.Address);
    }
    [[nodiscard]] Result<> ToggleInterface(const ToggleRequest& req) const {
        return service_->ToggleInterface(req.Interface, req.Enabled);
    }
    // Takes the same request record as ToggleInterface but reaches a different service call, so
    // the two are easy to swap by mistake.
    [[nodiscard]] Result<> ToggleAP(const ToggleRequest& req) const {
        return service_->ToggleAP(req.Interface, req.Enabled);
    }

  private:
    std::shared_ptr<WifiService> service_;
};

}  // namespace taviro::modules::wifi
