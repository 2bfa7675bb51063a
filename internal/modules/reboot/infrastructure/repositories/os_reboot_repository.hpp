#pragma once
// Reboots the device by restarting systemd's reboot unit. The reboot counts as started once systemd
// has queued the job; a refused job, or no system bus, is a failure (logged by the unit control with
// systemd's words).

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
