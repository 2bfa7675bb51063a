/*
 * Builds the registry by registering one fresh module after another, in alphabetical order of
 * their namespaces.
 */
#include "internal/modules/modules.hpp"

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

namespace taviro::modules {

shared::registry::Registry CompiledIn(network_changes::ChangeRoutes& changes) {
    shared::registry::Registry r;
    r.Register(alerts::NewModule());
    r.Register(audit::NewModule());
    r.Register(auth::NewModule());
    r.Register(cellular::NewModule());
    r.Register(gps::NewModule());
    r.Register(logs::NewModule());
    // The network module keeps a reference to `changes`, not a copy, so the object passed in must
    // outlive the modules built here. The Wi-Fi module is handed the same object, which puts the
    // changing routes of both under one tracker.
    r.Register(network::NewModule(changes));
    r.Register(reboot::NewModule());
    r.Register(system::NewModule());
    r.Register(users::NewModule());
    r.Register(widgets::NewModule());
    r.Register(wifi::NewModule(changes));
    return r;
}

}  // namespace taviro::modules
