#pragma once
// The cellular API: turns requests into calls of the modem adapter and of the APN ownership rules,
// passes the caller's identity to the permission-aware operations and writes the answers.

#include <memory>

#include "internal/modules/cellular/apn_rules.hpp"
#include "internal/modules/cellular/cellular_device.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::cellular {

class CellularRoutes {
  public:
    CellularRoutes(std::shared_ptr<const DorvelCellular> modem, std::shared_ptr<const APNRules> rules)
        : modem_(std::move(modem)), rules_(std::move(rules)) {}

    void GetInterfaces(shared::http::Ctx& c) const;
    void GetStatus(shared::http::Ctx& c) const;
    void SetEnabled(shared::http::Ctx& c) const;
    void ToggleInterface(shared::http::Ctx& c) const;
    void GetAPNConfig(shared::http::Ctx& c) const;
    void GetAPNConfigWithPermissions(shared::http::Ctx& c) const;
    void GetAPNEntriesWithPermissions(shared::http::Ctx& c) const;
    void SetAPNConfigOnly(shared::http::Ctx& c) const;
    void SetAPNEntriesWithPermissions(shared::http::Ctx& c) const;
    void SetAPNConfigWithPermissions(shared::http::Ctx& c) const;
    void GetAPNListWithPermissions(shared::http::Ctx& c) const;
    void CreateAPNWithPermissions(shared::http::Ctx& c) const;
    void DeleteAPNWithPermissions(shared::http::Ctx& c) const;
    void GetCellularStatusWidget(shared::http::Ctx& c) const;

  private:
    // The caller as the route's guard admitted it: its account id (0 without a guard) and whether
    // it is an administrator.
    [[nodiscard]] Caller caller(const shared::http::Ctx& c) const;

    std::shared_ptr<const DorvelCellular> modem_;
    std::shared_ptr<const APNRules> rules_;
};

// The status card's HTML fragment.
[[nodiscard]] std::string CellularStatusCard(const CellularStatus& status);

}  // namespace taviro::modules::cellular
