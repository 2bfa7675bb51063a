#pragma once
// The one list of compiled-in modules: the registry main builds and hands to each module through
// its dependencies.

#include "internal/network_changes/change_routes.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules {

// Every compiled-in module, in the fixed registry order. The network and Wi-Fi modules register
// their network-changing routes with `changes`.
[[nodiscard]] shared::registry::Registry CompiledIn(network_changes::ChangeRoutes& changes);

}  // namespace taviro::modules
