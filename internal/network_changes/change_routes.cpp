#include "internal/network_changes/change_routes.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "internal/shared/audit/audit.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::network_changes {
namespace {

using json::OrderedJson;
using shared::http::Ctx;

std::shared_ptr<PendingChanges>& installed() {
    static std::shared_ptr<PendingChanges> changes;
    return changes;
}

void answer(Ctx& c, int status, std::string_view error) {
    c.Status(status).JSON(OrderedJson{{"error", error}});
}

void busy(Ctx& c) {
    answer(c, 409, "a network change is waiting for confirmation");
}

void noPendingChange(Ctx& c) {
    answer(c, 404, "no pending change");
}

// The guard of the confirm and revert routes: the edit permission of the change's own module.
shared::http::HeadHandler requirePendingEdit() {
    return {[](Ctx& c) {
        PendingChanges* p = Installed();
        auto current = p ? p->Current() : std::nullopt;
        if (!current || current->id != c.Params("id")) return noPendingChange(c);
        shared::middleware::RequirePermission(current->module, "edit").fn(c);
    }};
}

// The event of settling the pending change :id, in the area the change touched.
shared::http::Handler settled(std::string action) {
    return shared::audit::Audited("network", [action = std::move(action)](Ctx& c) {
        shared::audit::Act act{action, c.Params("id")};
        PendingChanges* p = Installed();
        if (auto current = p ? p->Current() : std::nullopt; current && current->id == act.target) {
            act.category = AuditCategory(current->module);
            act.detail = current->route;
        }
        return act;
    });
}

}  // namespace

void Install(std::shared_ptr<PendingChanges> changes) {
    installed() = std::move(changes);
}

PendingChanges* Installed() {
    return installed().get();
}

std::optional<int> ParseConfirmTimeout(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.front() == '-') return std::nullopt;
    if (value < kMinTimeout || value > kMaxTimeout) return std::nullopt;
    return value;
}

namespace {

std::mutex reachLock;
Scope& reachOfRoutes() {
    static Scope reach;
    return reach;
}

void addAll(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& item : from)
        if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
}

}  // namespace

void detail::allow(const Scope& scope) {
    std::lock_guard lock(reachLock);
    Scope& reach = reachOfRoutes();
    addAll(reach.dirs, scope.dirs);
    addAll(reach.files, scope.files);
    addAll(reach.units, scope.units);
    addAll(reach.restarts, scope.restarts);
    reach.links = reach.links || scope.links;
}

Scope Reach() {
    std::lock_guard lock(reachLock);
    return reachOfRoutes();
}

shared::http::Handler Tracked(std::string module, Scope scope) {
    detail::allow(scope);
    return detail::tracked(std::move(module), [scope = std::move(scope)](Ctx&) { return scope; });
}

shared::http::Handler detail::tracked(std::string module, std::function<Scope(Ctx&)> scope) {
    return [module = std::move(module), scope = std::move(scope)](Ctx& c) {
        // The route and its record read one decoded request, which names each member once.
        c.RefuseRepeatedMembers();
        PendingChanges* p = Installed();
        const std::string* header = shared::http::FindHeader(c.Req().headers, "Confirm-Timeout");
        if (header == nullptr) {
            if (p == nullptr) return c.Next();
            if (!p->RunUntracked([&] { c.Next(); })) busy(c);
            return;
        }
        auto timeout = ParseConfirmTimeout(*header);
        if (!timeout) return answer(c, 400, "invalid Confirm-Timeout");
        if (p == nullptr) return answer(c, 500, "network changes cannot be confirmed here");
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
                return answer(c, 500, out.error);
            case PendingChanges::Start::Kept:
                c.Set("Change-Id", out.id);
                return;
            case PendingChanges::Start::Dropped:
                return;
        }
    };
}

void RegisterRoutes(shared::http::App& app) {
    using shared::middleware::RequirePermission;
    auto group = app.Group("/api/network/changes");
    group.Get("", shared::http::Lane::Inline, RequirePermission("network", "view"), [](Ctx& c) {
        PendingChanges* p = Installed();
        auto current = p ? p->Current() : std::nullopt;
        if (!current) return c.JSON(OrderedJson(nullptr));
        c.JSON(OrderedJson{{"id", current->id},
                           {"route", current->route},
                           {"user", current->user},
                           {"seconds_left", current->secondsLeft}});
    });
    group.Post("/:id/confirm", requirePendingEdit(), settled("change-confirmed"), [](Ctx& c) {
        std::string error;
        switch (Installed()->Confirm(c.Params("id"), &error)) {
            case PendingChanges::Settle::Done:
                return c.JSON(OrderedJson{{"success", true}});
            case PendingChanges::Settle::NotFound:
                return noPendingChange(c);
            case PendingChanges::Settle::Failed:
                return answer(c, 500, error);
        }
    });
    group.Post("/:id/revert", requirePendingEdit(), settled("change-undone"), [](Ctx& c) {
        const std::string* user = c.Locals("username");
        std::vector<std::string> failures;
        switch (Installed()->Undo(c.Params("id"), user ? *user : std::string(), &failures)) {
            case PendingChanges::Settle::Done:
                return c.JSON(OrderedJson{{"success", true}});
            case PendingChanges::Settle::NotFound:
                return noPendingChange(c);
            case PendingChanges::Settle::Failed:
                return answer(c, 500, fmt::format("reverted with errors: {}", fmt::join(failures, "; ")));
        }
    });
}

}  // namespace taviro::network_changes
