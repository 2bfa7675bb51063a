#pragma once
// Reboots the device by restarting systemd's reboot unit. The reboot counts as started once systemd
// has queued the job (its end is not awaited: it ends with this process); a refused job, or no
// system bus, is a failure (logged by the unit control with systemd's words).

#include "internal/device/systemd.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::reboot {

inline constexpr const char* kRebootUnit = "systemd-reboot.service";

class RebootHandler {
  public:
    explicit RebootHandler(const device::Systemd& systemd = device::DefaultSystemd()) : systemd_(systemd) {}

    void Reboot(shared::http::Ctx& c) const;

  private:
    const device::Systemd& systemd_;
};

}  // namespace taviro::modules::reboot
