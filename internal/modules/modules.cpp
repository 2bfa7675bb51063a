// The one list of compiled-in modules, in the fixed registry order.
#include "internal/modules/alerts/module.hpp"
#include "internal/modules/audit/module.hpp"
#include "internal/modules/auth/module.hpp"
#include "internal/modules/cellular/module.hpp"
#include "internal/modules/gps/module.hpp"
#include "internal/modules/logs/module.hpp"
#include "internal/modules/network/module.hpp"
#include "internal/modules/reboot/module.hpp"
#include "internal/modules/system/module.hpp"
#include "internal/modules/users/module.hpp"
#include "internal/modules/widgets/module.hpp"
#include "internal/modules/wifi/module.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::shared::registry {

Registry& Default() {
    static Registry registry = [] {
        namespace modules = taviro::modules;
        using namespace modules;
        Registry r;
        r.Register(alerts::NewModule());
        r.Register(modules::audit::NewModule());
        r.Register(auth::NewModule());
        r.Register(cellular::NewModule());
        r.Register(gps::NewModule());
        r.Register(logs::NewModule());
        r.Register(network::NewModule());
        r.Register(reboot::NewModule());
        r.Register(system::NewModule());
        r.Register(users::NewModule());
        r.Register(widgets::NewModule());
        r.Register(wifi::NewModule());
        return r;
    }();
    return registry;
}

}  // namespace taviro::shared::registry
