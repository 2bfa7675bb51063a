#pragma once
// Network changes that undo themselves unless confirmed: the wrapper each network-changing route
// is registered with and the three routes of the pending change. This is not a module: main makes
// the one ChangeRoutes, hands it to the network and Wi-Fi modules, which wrap their routes with
// Tracked, and then registers its routes itself.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/network_changes/change_record.hpp"
#include "internal/network_changes/pending_changes.hpp"
#include "internal/shared/database/database.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/json/json.hpp"

namespace taviro::network_changes {

// A Confirm-Timeout value: whole seconds from kMinTimeout to kMaxTimeout, digits only.
[[nodiscard]] std::optional<int> ParseConfirmTimeout(std::string_view text);

// What a waiting change has changed so far, for the page that shows it: each file that differs
// from its state before the change with the lines removed and added (in file order, at most
// kMaxShownLines a file, each line at most kMaxShownLineBytes; more is marked truncated; the values
// of secret keys hidden), the Address= values of each file where they changed, and the units the
// change may switch or restart.
inline constexpr size_t kMaxShownLines = 200;
inline constexpr size_t kMaxShownLineBytes = 1024;
[[nodiscard]] json::OrderedJson DescribeChange(const ChangeRecord& record, const Snapshot& now);

namespace detail {
[[nodiscard]] shared::http::Handler tracked(std::shared_ptr<PendingChanges> pending, std::string module,
                                            std::function<Scope(shared::http::Ctx&)> scope,
                                            bool joins = false);
}  // namespace detail

class ChangeRoutes {
  public:
    // `pending` may be null: changes then cannot be confirmed here (a Confirm-Timeout is refused
    // with 500) and the routes run as they always did.
    explicit ChangeRoutes(std::shared_ptr<PendingChanges> pending) : pending_(std::move(pending)) {}

    // The step in front of a network-changing route guarded by `module`'s "edit" permission.
    // Without a Confirm-Timeout header the route runs as it always did, unless a change is pending
    // (409). With one, `scope` (what the adapters doing the route's work state they touch) is
    // recorded before the route runs and the answer carries Change-Id. Either way the route's body
    // may not name a member twice (json::Members::Unique).
    [[nodiscard]] shared::http::Handler Tracked(std::string module, Scope scope);

    // The same for a route that applies files a change wrote (a reload): while the same account's
    // change of the same module is waiting and covers `scope`, the route runs as part of that change
    // (its answer carries that change's Change-Id) instead of being refused.
    [[nodiscard]] shared::http::Handler TrackedJoining(std::string module, Scope scope);

    // The same for a route whose scope depends on its request: the body is decoded here once as the
    // route's own request type `Req`, and the route's BodyParser gets that same value. `scope` is
    // given nothing when the body cannot be decoded (the route refuses it); `reach` is what it may
    // give for any request.
    template <class Req>
    [[nodiscard]] shared::http::Handler Tracked(std::string module, std::function<Scope(const Req*)> scope,
                                                const Scope& reach) {
        allow(reach);
        return detail::tracked(pending_, std::move(module), [scope = std::move(scope)](shared::http::Ctx& c) {
            const auto& req = c.DecodedBody<Req>();
            return scope(req ? &*req : nullptr);
        });
    }

    // Everything the routes registered with Tracked so far may touch: the union of their scopes. A
    // unit "name@*.service" stands for that unit's instance of any plain interface name.
    [[nodiscard]] Scope Reach() const;

    // A change nobody confirmed before the last stop is undone, within Reach(): called once the
    // modules have registered their routes, before anything is served.
    void RecoverAtStart() const;

    // GET /api/network/changes and /api/network/changes/:id, POST /api/network/changes/:id/confirm,
    // .../revert and .../check, guarded with the permissions held in `db`.
    void RegisterRoutes(shared::http::App& app, const std::shared_ptr<shared::database::Database>& db) const;

  private:
    void allow(const Scope& scope);

    std::shared_ptr<PendingChanges> pending_;
    mutable std::mutex reachLock_;
    Scope reach_;
};

}  // namespace taviro::network_changes
