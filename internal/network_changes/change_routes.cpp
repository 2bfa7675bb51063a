#include "internal/network_changes/change_routes.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "internal/device/connectivity.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::network_changes {
namespace {

using json::OrderedJson;
using shared::http::Ctx;

void busy(Ctx& c) {
    c.Error(409, "a network change is waiting for confirmation");
}

void noPendingChange(Ctx& c) {
    c.Error(404, "no pending change");
}

// The guard of the confirm and revert routes: the edit permission of the change's own module.
shared::http::HeadHandler requirePendingEdit(const std::shared_ptr<PendingChanges>& pending,
                                             const std::shared_ptr<shared::database::Database>& db) {
    return {[pending, db](Ctx& c) {
        auto current = pending ? pending->Current() : std::nullopt;
        if (!current || current->id != c.Params("id")) return noPendingChange(c);
        shared::middleware::RequirePermission(db, current->module, "edit").fn(c);
    }};
}

// The name resolved by a check unless the request names another.
constexpr std::string_view kDefaultCheckName = "example.com";

struct CheckRequest {
    std::string Name;
};

template <class F>
void Fields(F& f, CheckRequest& r) {
    f("name", r.Name);
}

// The event of settling the pending change :id, in the area the change touched.
shared::http::Handler settled(std::shared_ptr<PendingChanges> pending, std::string action) {
    return shared::audit::Audited(
        "network", [pending = std::move(pending), action = std::move(action)](Ctx& c) {
            shared::audit::Act act{action, c.Params("id")};
            PendingChanges* p = pending.get();
            if (auto current = p ? p->Current() : std::nullopt; current && current->id == act.target) {
                act.category = AuditCategory(current->module);
                act.detail = current->route;
            }
            return act;
        });
}

}  // namespace

std::optional<int> ParseConfirmTimeout(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.front() == '-') return std::nullopt;
    if (value < kMinTimeout || value > kMaxTimeout) return std::nullopt;
    return value;
}

namespace {

void addAll(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& item : from)
        if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
}

}  // namespace

void ChangeRoutes::allow(const Scope& scope) {
    std::lock_guard lock(reachLock_);
    addAll(reach_.dirs, scope.dirs);
    addAll(reach_.files, scope.files);
    addAll(reach_.units, scope.units);
    addAll(reach_.restarts, scope.restarts);
    reach_.links = reach_.links || scope.links;
}

Scope ChangeRoutes::Reach() const {
    std::lock_guard lock(reachLock_);
    return reach_;
}

void ChangeRoutes::RecoverAtStart() const {
    if (pending_) pending_->RecoverAtStart(Reach());
}

shared::http::Handler ChangeRoutes::Tracked(std::string module, Scope scope) {
    allow(scope);
    return detail::tracked(pending_, std::move(module), [scope = std::move(scope)](Ctx&) { return scope; });
}

shared::http::Handler ChangeRoutes::TrackedJoining(std::string module, Scope scope) {
    allow(scope);
    return detail::tracked(
        pending_, std::move(module), [scope = std::move(scope)](Ctx&) { return scope; }, true);
}

shared::http::Handler detail::tracked(std::shared_ptr<PendingChanges> pending, std::string module,
                                      std::function<Scope(Ctx&)> scope, bool joins) {
    return
        [pending = std::move(pending), module = std::move(module), scope = std::move(scope), joins](Ctx& c) {
            // The route and its record read one decoded request, which names each member once.
            c.RefuseRepeatedMembers();
            PendingChanges* p = pending.get();
            if (joins && p != nullptr) {
                const std::string* user = c.Locals("username");
                if (user != nullptr) {
                    auto joined = p->RunJoined(*user, module, scope(c), c.Path(), [&] { c.Next(); });
                    if (joined) {
                        c.Set("Change-Id", *joined);
                        return;
                    }
                }
            }
            const std::string* header = shared::http::FindHeader(c.Req().headers, "Confirm-Timeout");
            if (header == nullptr) {
                if (p == nullptr) return c.Next();
                if (!p->RunUntracked([&] { c.Next(); })) busy(c);
                return;
            }
            auto timeout = ParseConfirmTimeout(*header);
            if (!timeout) return c.Error(400, "invalid Confirm-Timeout");
            if (p == nullptr) return c.Error(500, "network changes cannot be confirmed here");
            ChangeRecord record;
            record.id = NewChangeID();
            record.route = c.Path();
            if (const std::string* user = c.Locals("username")) record.user = *user;
            record.module = module;
            record.timeout = *timeout;
            record.scope = scope(c);
            auto out = p->RunTracked(std::move(record), [&] {
                c.Next();
                return c.StatusCode();
            });
            switch (out.start) {
                case PendingChanges::Start::Busy:
                    return busy(c);
                case PendingChanges::Start::Failed:
                    return c.Error(500, out.error);
                case PendingChanges::Start::Kept:
                    c.Set("Change-Id", out.id);
                    return;
                case PendingChanges::Start::Dropped:
                    return;
            }
        };
}

void ChangeRoutes::RegisterRoutes(shared::http::App& app,
                                  const std::shared_ptr<shared::database::Database>& db) const {
    using shared::middleware::RequirePermission;
    auto group = app.Group("/api/network/changes");
    group.Get("", shared::http::Lane::Inline, RequirePermission(db, "network", "view"),
              [p = pending_](Ctx& c) {
                  auto current = p ? p->Current() : std::nullopt;
                  if (!current) return c.JSON(OrderedJson(nullptr));
                  c.JSON(OrderedJson{{"id", current->id},
                                     {"route", current->route},
                                     {"user", current->user},
                                     {"seconds_left", current->secondsLeft}});
              });
    group.Post("/:id/confirm", requirePendingEdit(pending_, db), settled(pending_, "change-confirmed"),
               [p = pending_](Ctx& c) {
                   std::string error;
                   switch (p->Confirm(c.Params("id"), &error)) {
                       case PendingChanges::Settle::Done:
                           return c.JSON(OrderedJson{{"success", true}});
                       case PendingChanges::Settle::NotFound:
                           return noPendingChange(c);
                       case PendingChanges::Settle::Failed:
                           return c.Error(500, error);
                   }
               });
    group.Post("/:id/revert", requirePendingEdit(pending_, db), settled(pending_, "change-undone"),
               [p = pending_](Ctx& c) {
                   const std::string* user = c.Locals("username");
                   std::vector<std::string> failures;
                   switch (p->Undo(c.Params("id"), user ? *user : std::string(), &failures)) {
                       case PendingChanges::Settle::Done:
                           return c.JSON(OrderedJson{{"success", true}});
                       case PendingChanges::Settle::NotFound:
                           return noPendingChange(c);
                       case PendingChanges::Settle::Failed:
                           return c.Error(500,
                                          fmt::format("reverted with errors: {}", fmt::join(failures, "; ")));
                   }
               });
    // What the device reaches while the change waits: its gateway, a name, the addresses it holds.
    group.Post("/:id/check", requirePendingEdit(pending_, db), [](Ctx& c) {
        CheckRequest req;
        if (!c.Body().empty() && !c.BodyParser(req)) return c.Error(400, "invalid request");
        if (req.Name.empty()) req.Name = kDefaultCheckName;
        if (!device::IsValidHostName(req.Name)) return c.Error(400, "invalid request");
        static const device::Connectivity connectivity;
        c.JSON(json::ToJson(connectivity.Check(req.Name)));
    });
}

}  // namespace taviro::network_changes
