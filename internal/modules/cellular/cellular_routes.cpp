/*
 * Answers the HTTP requests of the cellular API. Where a handler needs a path parameter or a body,
 * it checks that first (400); where APN ownership matters it then looks at the caller's account
 * (401), and only after that does it call the modem adapter or the APN rules, whose failures
 * become a 500 with their message. Each refusal returns at once, so a request gets one answer.
 * Bodies are decoded through the Fields overloads, which tie JSON member names to struct members.
 * The handlers are const and keep nothing between requests.
 */
#include "internal/modules/cellular/cellular_routes.hpp"

#include <cstdint>

#include "internal/shared/http/link_requests.hpp"
#include "internal/shared/middleware/guard.hpp"
#include "internal/shared/text/text.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::modules::cellular {
namespace {

using json::Json;
using shared::http::Ctx;

using shared::http::EnableRequest;
using shared::http::ToggleRequest;

struct CreateAPNRequest {
    std::string PLMN;
    std::optional<std::string> ParentPLMN;  // absent or null: a top-level APN
    Json Config;                            // the new PLMN object
};
template <class F>
void Fields(F& f, CreateAPNRequest& r) {
    // The strings are the names clients send; changing one changes the API, while the struct
    // members can be renamed freely.
    f("plmn", r.PLMN);
    f("parent_plmn", r.ParentPLMN);
    f("config", r.Config);
}

struct EntriesRequest {
    std::vector<Json> APNs;
};
template <class F>
void Fields(F& f, EntriesRequest& r) {
    f("apns", r.APNs);
}

void succeed(Ctx& c) {
    // Sent only after the adapter or the rules have reported success, so a client may take the
    // change as done.
    c.JSON(json::OrderedJson{{"success", true}});
}

// A JSON object body; nothing when the body is not one.
std::optional<Json> objectBody(const Ctx& c) {
    Json body;
    // Valid JSON is not enough: a body of [1] or "x" parses too, but is refused here so that the
    // callers can rely on having members to work with.
    if (!c.BodyParser(body) || !body.is_object()) return std::nullopt;
    return body;
}

// The reception icon from the first character of the signal text.
const char* receptionIcon(const std::string& signal) {
    // The digit's value is its distance from '0': a text starting with "4" gives 52 - 48 = 4 and
    // so "bi-reception-3". An empty text counts as level 0.
    auto level = static_cast<uint8_t>(signal.empty() ? 0 : static_cast<unsigned char>(signal[0]) - '0');
    if (level >= 5) return "bi-reception-4";
    if (level == 4) return "bi-reception-3";
    if (level == 3) return "bi-reception-2";
    if (level == 2) return "bi-reception-1";
    return "bi-reception-0";
}

}  // namespace

// A disconnected modem gets the red colours, the weakest icon and a fixed word, whatever signal or
// operator the status still holds.
std::string CellularStatusCard(const CellularStatus& s) {
    const char* style = s.Connected ? "background-color: #d4edda; color: #155724; border-radius: 4px;"
                                    : "background-color: #f8d7da; color: #721c24; border-radius: 4px;";
    const char* icon = s.Connected ? receptionIcon(s.Signal) : "bi-reception-0";
    std::string text = "Disconnected";
    // Operator "Net" with technology "LTE" gives "Net LTE"; without a technology the operator
    // stands alone, with no trailing space.
    if (s.Connected) text = s.Technology.empty() ? s.Operator : s.Operator + " " + s.Technology;
    // The text comes from outside this code and is escaped before it enters the markup. Style and
    // icon are literals chosen above, so they go in as they are.
    return fmt::format(
        "<div class=\"text-center p-2\" style=\"{}\">\n"
        "\t<i class=\"bi {}\" style=\"font-size: 2rem;\"></i>\n"
        "\t<div class=\"mt-1\">\n"
        "\t\t<strong>Cellular</strong><br>\n"
        "\t\t<small>{}</small>\n"
        "\t</div>\n"
        "</div>",
        style, icon, shared::text::EscapeHTML(text));
}

// ---------------------------------------------------------------- caller identity

Caller CellularRoutes::caller(const Ctx& c) const {
    // A missing account becomes a default one instead of an error, which leaves the refusal to the
    // handlers. A new handler that passes a Caller to the rules has to test UserID itself, as the
    // others do.
    const auto account =
        shared::middleware::AdmittedAccountOf(c).value_or(shared::middleware::AdmittedAccount{});
    return Caller{account.ID, account.Admin, versions::GetVersion()};
}

// ---------------------------------------------------------------- modem and service

void CellularRoutes::GetInterfaces(Ctx& c) const {
    c.JSON(json::ToJson(modem_->GetInterfaces()));
}

void CellularRoutes::GetStatus(Ctx& c) const {
    c.JSON(modem_->GetStatus());
}

void CellularRoutes::SetEnabled(Ctx& c) const {
    EnableRequest req;
    // Error returns void, and a void function may return such an expression: answering and leaving
    // are one statement, so nothing below runs after a refusal.
    if (!c.BodyParser(req)) return c.Error(400, "invalid request");
    if (auto r = modem_->SetEnabled(req.Enabled); !r) return c.Error(500, r.error().Message());
    succeed(c);
}

void CellularRoutes::ToggleInterface(Ctx& c) const {
    ToggleRequest req;
    // The name is the client's, so one that is not a modem platform interface is refused before
    // the adapter is asked to switch it. The order matters: Interface is looked at only once the
    // body has been parsed.
    if (!c.BodyParser(req) || !device::IsModemPlatformInterface(req.Interface))
        return c.Error(400, "invalid request");
    if (auto r = modem_->ToggleInterface(req.Interface, req.Enabled); !r)
        return c.Error(500, r.error().Message());
    succeed(c);
}

// ---------------------------------------------------------------- APNs

void CellularRoutes::GetAPNConfig(Ctx& c) const {
    // Takes the PLMN from the query string and goes straight to the adapter, without the caller's
    // identity; the permission-aware reads below go through the rules instead.
    auto config = modem_->GetAPNConfig(c.Query("plmn"));
    if (!config) return c.Error(500, config.error().Message());
    c.JSON(*config);
}

void CellularRoutes::GetAPNConfigWithPermissions(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return c.Error(400, "PLMN parameter required");
    const Caller who = caller(c);
    // Id 0 stands for no admitted account, so the request ends here rather than reaching the
    // ownership rules with an identity that belongs to nobody.
    if (who.UserID == 0) return c.Error(401, "authentication required");
    auto config = rules_->GetAPNConfigWithPermissions(plmn, who);
    if (!config) return c.Error(500, config.error().Message());
    c.JSON(*config);
}

void CellularRoutes::GetAPNEntriesWithPermissions(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return c.Error(400, "PLMN parameter required");
    const Caller who = caller(c);
    if (who.UserID == 0) return c.Error(401, "authentication required");
    auto entries = rules_->GetAPNEntriesWithPermissions(plmn, who);
    if (!entries) return c.Error(500, entries.error().Message());
    c.JSON(*entries);
}

void CellularRoutes::SetAPNConfigOnly(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return c.Error(400, "PLMN parameter required");
    // The body holds the fields of the one PLMN named in the path, unlike
    // SetAPNConfigWithPermissions, where the path names none and the body alone says what changes.
    auto fields = objectBody(c);
    if (!fields) return c.Error(400, "invalid request");
    const Caller who = caller(c);
    if (who.UserID == 0) return c.Error(401, "authentication required");
    if (auto r = rules_->SetAPNConfigOnly(plmn, *fields, who); !r) return c.Error(500, r.error().Message());
    succeed(c);
}

void CellularRoutes::SetAPNEntriesWithPermissions(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return c.Error(400, "PLMN parameter required");
    EntriesRequest req;
    if (!c.BodyParser(req)) return c.Error(400, "invalid request");
    // The list's elements are declared as plain Json, so their type is tested here. One wrong
    // element refuses the whole request before the rules are called: [{}, 5] changes nothing.
    for (const Json& entry : req.APNs)
        if (!entry.is_object()) return c.Error(400, "invalid request");
    const Caller who = caller(c);
    if (who.UserID == 0) return c.Error(401, "authentication required");
    if (auto r = rules_->SetAPNEntriesWithPermissions(plmn, req.APNs, who); !r)
        return c.Error(500, r.error().Message());
    succeed(c);
}

void CellularRoutes::SetAPNConfigWithPermissions(Ctx& c) const {
    auto changes = objectBody(c);
    if (!changes) return c.Error(400, "invalid request");
    const Caller who = caller(c);
    if (who.UserID == 0) return c.Error(401, "Access denied");
    if (auto r = rules_->SetAPNConfigWithPermissions(*changes, who); !r)
        return c.Error(500, r.error().Message());
    succeed(c);
}

void CellularRoutes::GetAPNListWithPermissions(Ctx& c) const {
    const Caller who = caller(c);
    if (who.UserID == 0) return c.Error(401, "Access denied");
    auto list = rules_->GetAPNListWithPermissions(who);
    if (!list) return c.Error(500, list.error().Message());
    c.JSON(*list);
}

void CellularRoutes::CreateAPNWithPermissions(Ctx& c) const {
    CreateAPNRequest req;
    if (!c.BodyParser(req)) return c.Error(400, "invalid request");
    // An APN needs a key, and its configuration is an object (an empty one when none is sent).
    if (req.PLMN.empty() || !(req.Config.is_object() || req.Config.is_null()))
        return c.Error(400, "invalid request");
    // From here on the rules get an object whether or not the client sent a configuration.
    if (req.Config.is_null()) req.Config = Json::object();
    // An empty parent counts as none, so "" and null both ask for a top-level APN.
    if (req.ParentPLMN && req.ParentPLMN->empty()) req.ParentPLMN.reset();
    const Caller who = caller(c);
    if (who.UserID == 0) return c.Error(401, "authentication required");
    if (auto r = rules_->CreateAPNWithPermissions(req.PLMN, req.ParentPLMN, req.Config, who); !r)
        return c.Error(500, r.error().Message());
    succeed(c);
}

void CellularRoutes::DeleteAPNWithPermissions(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return c.Error(400, "PLMN parameter required");
    const Caller who = caller(c);
    if (who.UserID == 0) return c.Error(401, "Access denied");
    if (auto r = rules_->DeleteAPNWithPermissions(plmn, who); !r) return c.Error(500, r.error().Message());
    succeed(c);
}

void CellularRoutes::GetCellularStatusWidget(Ctx& c) const {
    // The card is rendered here and travels as one JSON string member, so the client only has to
    // insert it.
    c.JSON(json::OrderedJson{{"content", CellularStatusCard(modem_->GetStatus())}});
}

}  // namespace taviro::modules::cellular
