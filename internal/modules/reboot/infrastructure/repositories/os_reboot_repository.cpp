#include "internal/modules/reboot/infrastructure/repositories/os_reboot_repository.hpp"

namespace taviro::modules::reboot {

Result<> OSRebootRepository::Reboot() const {
    (void)systemd_.HandleSDUnit(utils::kRestartUnit, kRebootUnit);
    return {};
}

}  // namespace taviro::modules::reboot
