#include "internal/modules/reboot/reboot_handler.hpp"

namespace taviro::modules::reboot {

void RebootHandler::Reboot(shared::http::Ctx& c) const {
    // Queued, not awaited: the job ends with this process going down.
    if (!systemd_.Queue(device::UnitChange::Restart, kRebootUnit))
        return c.Error(500, "failed to reboot system");
    c.JSON(json::Json{{"message", "System reboot initiated"}, {"success", true}});
}

}  // namespace taviro::modules::reboot
