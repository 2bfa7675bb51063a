/*
 * Lets a network change be undone unless the client confirms it in time. Tracked wraps a route: it
 * checks the Confirm-Timeout header, builds a record with the scope the route may touch, and has
 * the installed PendingChanges run the route. The functions in scopes supply that description,
 * some of them from the request body. The client then uses the returned Change-Id with the confirm
 * or revert route, whose guard checks the permission of the module that made the change. Install
 * must run before requests arrive, since the handlers look the shared object up on each call.
 */
#include "internal/modules/network_changes/change_routes.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "internal/device/networkd_files.hpp"
#include "internal/modules/wifi/unit_steps.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::network_changes {
namespace {

using json::OrderedJson;
using shared::http::Ctx;

// A function-local static is created on first use, so it does not depend on the start-up order of
// other globals. It is returned by reference so that Install can replace it.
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

// The device files and units the Wi-Fi routes write and switch.
constexpr std::string_view kStationConfig = "/etc/wpa_supplicant/wpa_supplicant-mlan0.conf";
constexpr std::string_view kStationService = "wpa_supplicant@mlan0.service";
constexpr std::string_view kInterfacesFile = "/etc/network/interfaces";
constexpr std::string_view kHostapdDir = "/etc/hostapd";

std::string networkdDir() {
    return std::string(device::kNetworkdDir);
}

// The access point's interface named by the body, when it is a plain interface name.
std::optional<std::string> bodyInterface(std::string_view body) {
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the object
    // check below and ends as nullopt.
    auto doc = OrderedJson::parse(body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    // Keys match in any letter case, so "Interface" works like "interface". Non-string values are
    // skipped, and the first matching string decides: if it is not a valid name, the search ends.
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string()) continue;
        std::string lower = key;
        // std::tolower is undefined for negative values, hence the detour through unsigned char.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower != "interface") continue;
        auto name = value.get<std::string>();
        if (!device::IsValidInterfaceName(name)) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

// The guard of the confirm and revert routes: the edit permission of the change's own module.
shared::http::HeadHandler requirePendingEdit() {
    // The module is known only once a change is pending, so the permission check is built per
    // request instead of at registration.
    return {[](Ctx& c) {
        PendingChanges* p = Installed();
        auto current = p ? p->Current() : std::nullopt;
        // An outdated id gets the same 404 as no change at all, before permissions are looked at.
        if (!current || current->id != c.Params("id")) return noPendingChange(c);
        shared::middleware::RequirePermission(current->module, "edit").fn(c);
    }};
}

}  // namespace

void Install(std::shared_ptr<PendingChanges> changes) {
    installed() = std::move(changes);
}

PendingChanges* Installed() {
    return installed().get();
}

std::optional<int> ParseConfirmTimeout(std::string_view text) {
    // Nine digits give at most 999999999, which fits a 32-bit int.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12x" parses as 12 but stops at the "x" and is rejected.
    // from_chars accepts a minus sign, so that is ruled out separately.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.front() == '-') return std::nullopt;
    if (value < kMinTimeout || value > kMaxTimeout) return std::nullopt;
    return value;
}

shared::http::Handler Tracked(std::string module, ScopeOf scope) {
    return [module = std::move(module), scope = std::move(scope)](Ctx& c) {
        PendingChanges* p = Installed();
        const std::string* header = shared::http::FindHeader(c.Req().headers, "Confirm-Timeout");
        if (header == nullptr) {
            if (p == nullptr) return c.Next();
            // The route runs inside the callback; a false return means a change is pending and the
            // request is answered with 409.
            if (!p->RunUntracked([&] { c.Next(); })) busy(c);
            return;
        }
        auto timeout = ParseConfirmTimeout(*header);
        // Checked before the installed object, so a malformed header gives 400 even where tracking
        // is unavailable.
        if (!timeout) return answer(c, 400, "invalid Confirm-Timeout");
        if (p == nullptr) return answer(c, 500, "network changes cannot be confirmed here");
        ChangeRecord record;
        record.id = NewChangeID();
        record.route = c.Path();
        if (const std::string* user = c.Locals("username")) record.user = *user;
        record.module = module;
        record.timeout = *timeout;
        record.scope = scope(c.Body());
        // The callback runs the rest of the chain and hands back the resulting status code, which
        // is how RunTracked learns the route's outcome.
        auto out = p->RunTracked(std::move(record), [&] {
            c.Next();
            return c.StatusCode();
        });
        switch (out.start) {
            case PendingChanges::Start::Busy:
                return busy(c);
            case PendingChanges::Start::Failed:
                return answer(c, 500, out.error);
            // The route has already written its answer; this adds the id the client needs to
            // confirm or revert. Dropped leaves that answer without an id.
            case PendingChanges::Start::Kept:
                c.Set("Change-Id", out.id);
                return;
            case PendingChanges::Start::Dropped:
                return;
        }
    };
}

namespace scopes {

Scope Networkd(std::string_view) {
    Scope s;
    s.dirs = {networkdDir()};
    return s;
}

Scope Links(std::string_view) {
    Scope s;
    s.links = true;
    return s;
}

Scope Station(std::string_view) {
    Scope s;
    s.files = {std::string(kStationConfig)};
    s.units = {std::string(kStationService)};
    // The station's unit is listed both as a unit the route affects and as one to restart.
    s.restarts = s.units;
    return s;
}

// Shares the scope of Links, so no files or units are named for the radio switch.
Scope Radio(std::string_view body) {
    return Links(body);
}

Scope NetworkdSetup(std::string_view) {
    const std::string interfaces(kInterfacesFile);
    Scope s;
    s.dirs = {networkdDir()};
    // The third entry is the ".bak" file beside the interfaces file, so the scope covers both.
    s.files = {std::string(kStationConfig), interfaces, interfaces + ".bak"};
    s.units = {"networking.service",       "dnsmasq.service",         "wpa_supplicant.service",
               "systemd-networkd.service", "wpa_supplicant@.service", std::string(kStationService)};
    s.ignored = wifi::SetupNetworkdIgnoredSteps();
    // networkd usually does not run yet on a device leaving the classic scripts.
    s.reload = Scope::NetworkdReload::Ignored;
    return s;
}

Scope AccessPoint(std::string_view body) {
    Scope s;
    s.dirs = {networkdDir(), std::string(kHostapdDir)};
    s.units = {"hostapd.service"};
    // Without a plain interface name the route changes no per-interface unit.
    const auto iface = bodyInterface(body);
    const std::string unit = iface ? "hostapd@" + *iface + ".service" : std::string();
    s.ignored = wifi::AccessPointHandoverSteps(unit);
    std::erase_if(s.ignored, [](const device::UnitStep& step) { return step.unit.empty(); });
    if (iface) {
        s.units.push_back(unit);
        s.restarts.push_back(unit);
        // Appended after the erase, which is fine because the unit name is known to be set here.
        for (auto& step : wifi::AccessPointStopSteps(unit)) s.ignored.push_back(std::move(step));
    }
    // The route counts a failed networkd reload only while networkd runs.
    s.reload = Scope::NetworkdReload::CountsWhileNetworkdRuns;
    return s;
}

}  // namespace scopes

void RegisterRoutes(shared::http::App& app) {
    using shared::middleware::RequirePermission;
    auto group = app.Group("/api/network/changes");
    group.Get("", shared::http::Lane::Inline, RequirePermission("network", "view"), [](Ctx& c) {
        PendingChanges* p = Installed();
        auto current = p ? p->Current() : std::nullopt;
        // Having nothing pending is a normal answer here: JSON null, not a 404.
        if (!current) return c.JSON(OrderedJson(nullptr));
        c.JSON(OrderedJson{{"id", current->id},
                           {"route", current->route},
                           {"user", current->user},
                           {"seconds_left", current->secondsLeft}});
    });
    group.Post("/:id/confirm", requirePendingEdit(), [](Ctx& c) {
        std::string error;
        // The guard has already answered 404 when nothing is installed, so the pointer is used
        // directly. NotFound is still handled because the change may end between the guard and
        // this call.
        switch (Installed()->Confirm(c.Params("id"), &error)) {
            case PendingChanges::Settle::Done:
                return c.JSON(OrderedJson{{"success", true}});
            case PendingChanges::Settle::NotFound:
                return noPendingChange(c);
            case PendingChanges::Settle::Failed:
                return answer(c, 500, error);
        }
    });
    group.Post("/:id/revert", requirePendingEdit(), [](Ctx& c) {
        const std::string* user = c.Locals("username");
        std::vector<std::string> failures;
        switch (Installed()->Undo(c.Params("id"), user ? *user : std::string(), &failures)) {
            case PendingChanges::Settle::Done:
                return c.JSON(OrderedJson{{"success", true}});
            case PendingChanges::Settle::NotFound:
                return noPendingChange(c);
            case PendingChanges::Settle::Failed:
                // Failures are joined into one message, such as "reverted with errors: a; b".
                return answer(c, 500, fmt::format("reverted with errors: {}", fmt::join(failures, "; ")));
        }
    });
}

}  // namespace taviro::modules::network_changes
