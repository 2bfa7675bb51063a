#include "internal/modules/reboot/infrastructure/repositories/os_reboot_repository.hpp"

namespace taviro::modules::reboot {

Result<> OSRebootRepository::Reboot() const {
    // The unit control has already logged systemd's own words for a refusal or a missing bus.
    if (systemd_.HandleSDUnit(utils::kRestartUnit, kRebootUnit) != utils::kSDSuccess)
        return Failf("systemd did not take the {} job", kRebootUnit);
    return {};
}

}  // namespace taviro::modules::reboot
