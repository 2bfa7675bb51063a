#pragma once
// Network changes that undo themselves unless confirmed: the wrapper each network-changing route
// is registered with, the scopes of those routes, and the three routes of the pending change.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/modules/network_changes/change_record.hpp"
#include "internal/modules/network_changes/pending_changes.hpp"
#include "internal/shared/http/app.hpp"

namespace taviro::modules::network_changes {

// The process-wide pending change, set once at start-up before anything is served.
void Install(std::shared_ptr<PendingChanges> changes);
[[nodiscard]] PendingChanges* Installed();

// A Confirm-Timeout value: whole seconds from kMinTimeout to kMaxTimeout, digits only.
[[nodiscard]] std::optional<int> ParseConfirmTimeout(std::string_view text);

// What a route may touch, from its request body.
using ScopeOf = std::function<Scope(std::string_view body)>;

// The step in front of a network-changing route guarded by `module`'s "edit" permission. Without
// a Confirm-Timeout header the route runs as it always did, unless a change is pending (409).
// With one, the scope is recorded before the route runs and the answer carries Change-Id.
[[nodiscard]] shared::http::Handler Tracked(std::string module, ScopeOf scope);

// Scopes of the network-changing routes (device paths as the adapters use them).
namespace scopes {
Scope Networkd(std::string_view body);       // networkd files: addressing, file actions, reloads
Scope Links(std::string_view body);          // links up or down
Scope Station(std::string_view body);        // the Wi-Fi station's file and its wpa_supplicant
Scope Radio(std::string_view body);          // the Wi-Fi radio switch
Scope NetworkdSetup(std::string_view body);  // the move of the Wi-Fi to networkd
Scope AccessPoint(std::string_view body);    // an access point's files and units
}  // namespace scopes

// GET /api/network/changes, POST /api/network/changes/:id/confirm and .../revert.
void RegisterRoutes(shared::http::App& app);

}  // namespace taviro::modules::network_changes
