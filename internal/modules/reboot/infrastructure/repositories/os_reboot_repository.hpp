#pragma once
// Reboots the device by restarting systemd's reboot unit. systemd's answer is not waited on beyond
// the call: a refused request is logged by the unit control and the reboot is still reported as
// started.

#include "internal/modules/reboot/domain/repositories/reboot_repository.hpp"
#include "internal/shared/utils/dbus_utils.hpp"

namespace taviro::modules::reboot {

inline constexpr const char* kRebootUnit = "systemd-reboot.service";

class OSRebootRepository final : public RebootRepository {
  public:
    explicit OSRebootRepository(const utils::SystemdClient& systemd = utils::DefaultSystemd())
        : systemd_(systemd) {}

    [[nodiscard]] Result<> Reboot() const override;

  private:
    const utils::SystemdClient& systemd_;
};

}  // namespace taviro::modules::reboot
