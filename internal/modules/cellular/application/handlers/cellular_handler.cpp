/*
 * Answers the cellular API: it parses and checks requests, calls the use case and writes the
 * result as JSON. Bad input ends with 400, a failed use case with 500 and its error text. The
 * permission-based APN handlers also need an account id from getAuthenticatedUserID, answer 401
 * when it is 0, and pass the use case a Caller built from it. Input is checked before the account,
 * so a malformed request without an account gets 400. The status widget is the exception in form:
 * its JSON carries a finished HTML card.
 */
#include "internal/modules/cellular/application/handlers/cellular_handler.hpp"

#include <cstdint>

#include "internal/modules/cellular/infrastructure/repositories/dorvel_cellular_repository.hpp"
#include "internal/shared/middleware/guard.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::modules::cellular {
namespace {

using json::Json;
using shared::http::Ctx;

struct EnableRequest {
    bool Enabled = false;
};
// Ties JSON member names to fields for the visitor it is given. The strings are the API's member
// names, so changing one changes what clients must send.
template <class F>
void Fields(F& f, EnableRequest& r) {
    f("enabled", r.Enabled);
}

struct ToggleRequest {
    std::string Interface;
    bool Enabled = false;
};
template <class F>
void Fields(F& f, ToggleRequest& r) {
    f("interface", r.Interface);
    f("enabled", r.Enabled);
}

struct CreateAPNRequest {
    std::string PLMN;
    std::optional<std::string> ParentPLMN;  // absent or null: a top-level APN
    // A default-built Json is null, which is why the create handler accepts null as well as an
    // object.
    Json Config;                            // the new PLMN object
};
template <class F>
void Fields(F& f, CreateAPNRequest& r) {
    f("plmn", r.PLMN);
    f("parent_plmn", r.ParentPLMN);
    f("config", r.Config);
}

// The elements may be JSON of whatever kind after parsing; the handler itself checks that they are
// objects.
struct EntriesRequest {
    std::vector<Json> APNs;
};
template <class F>
void Fields(F& f, EntriesRequest& r) {
    f("apns", r.APNs);
}

// Returns void so that a handler can answer and leave in one statement, "return fail(...)".
void fail(Ctx& c, int status, std::string_view message) {
    c.Status(status).JSON(json::OrderedJson{{"error", message}});
}

void succeed(Ctx& c) {
    c.JSON(json::OrderedJson{{"success", true}});
}

// A JSON object body; nothing when the body is not one.
std::optional<Json> objectBody(const Ctx& c) {
    Json body;
    // Valid JSON is not enough: a body such as [1] or null parses but is still refused, because
    // the use case walks the result by member name.
    if (!c.BodyParser(body) || !body.is_object()) return std::nullopt;
    return body;
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again: "A&B
// <x>" becomes "A&amp;B &lt;x&gt;". Other bytes, those of multi-byte characters included, pass
// unchanged.
std::string escapeHTML(std::string_view text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

// The reception icon from the first character of the signal text.
const char* receptionIcon(const std::string& signal) {
    // Empty text counts as level 0 without touching signal[0]. A text of "3" gives 51 - 48 = 3 and
    // so bi-reception-2.
    auto level = static_cast<uint8_t>(signal.empty() ? 0 : static_cast<unsigned char>(signal[0]) - '0');
    if (level >= 5) return "bi-reception-4";
    if (level == 4) return "bi-reception-3";
    if (level == 3) return "bi-reception-2";
    if (level == 2) return "bi-reception-1";
    return "bi-reception-0";
}

}  // namespace

// Style and icon are fixed strings chosen here; the text comes from modem data and is therefore
// escaped before it enters the markup.
std::string CellularStatusCard(const CellularStatus& s) {
    const char* style = s.Connected ? "background-color: #d4edda; color: #155724; border-radius: 4px;"
                                    : "background-color: #f8d7da; color: #721c24; border-radius: 4px;";
    // Without a connection the signal is ignored and the lowest icon is shown.
    const char* icon = s.Connected ? receptionIcon(s.Signal) : "bi-reception-0";
    std::string text = "Disconnected";
    // Operator "23450" with technology "4G" shows as "23450 4G"; an empty technology leaves no
    // trailing space.
    if (s.Connected) text = s.Technology.empty() ? s.Operator : s.Operator + " " + s.Technology;
    return fmt::format(
        "<div class=\"text-center p-2\" style=\"{}\">\n"
        "\t<i class=\"bi {}\" style=\"font-size: 2rem;\"></i>\n"
        "\t<div class=\"mt-1\">\n"
        "\t\t<strong>Cellular</strong><br>\n"
        "\t\t<small>{}</small>\n"
        "\t</div>\n"
        "</div>",
        style, icon, escapeHTML(text));
}

// ---------------------------------------------------------------- caller identity

int64_t CellularHandler::getAuthenticatedUserID(const Ctx& c) const {
    // A missing or empty "username" local gives 0, the value the handlers read as "no account",
    // and spares the lookup.
    const std::string* name = c.Locals("username");
    if (!name || name->empty()) return 0;
    return usecase_->GetUserIDByUsername(*name);
}

int64_t CellularHandler::getUserID(const Ctx& c) const {
    return shared::middleware::ParseUserID(c.Cookies(versions::UserIDCookieName())).value_or(0);
}

bool CellularHandler::isAdmin(const Ctx& c) const {
    return usecase_->IsUserAdmin(getUserID(c));
}

// Handlers call this after ruling out 0, so the ownership rules work with a non-zero account id.
Caller CellularHandler::caller(const Ctx& c, int64_t userID) const {
    return Caller{userID, isAdmin(c), versions::GetVersion()};
}

// ---------------------------------------------------------------- modem and service

void CellularHandler::GetInterfaces(Ctx& c) const {
    c.JSON(json::ToJson(usecase_->GetInterfaces()));
}

void CellularHandler::GetStatus(Ctx& c) const {
    c.JSON(usecase_->GetStatus());
}

void CellularHandler::SetEnabled(Ctx& c) const {
    EnableRequest req;
    if (!c.BodyParser(req)) return fail(c, 400, "invalid request");
    if (auto r = usecase_->SetEnabled(req.Enabled); !r) return fail(c, 500, r.error().Message());
    succeed(c);
}

void CellularHandler::ToggleInterface(Ctx& c) const {
    ToggleRequest req;
    // The parse runs first, so the name is tested only when the body was read. The name test keeps
    // this route from switching network links that are not cellular.
    if (!c.BodyParser(req) || !isCellularInterface(req.Interface)) return fail(c, 400, "invalid request");
    if (auto r = usecase_->ToggleInterface(req.Interface, req.Enabled); !r)
        return fail(c, 500, r.error().Message());
    succeed(c);
}

// ---------------------------------------------------------------- APNs

void CellularHandler::GetAPNConfig(Ctx& c) const {
    // An absent plmn is not refused here, unlike in the routes that take it from the path: for an
    // empty key the adapter picks the entry itself.
    auto config = usecase_->GetAPNConfig(c.Query("plmn"));
    if (!config) return fail(c, 500, config.error().Message());
    c.JSON(*config);
}

void CellularHandler::GetAPNConfigWithPermissions(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return fail(c, 400, "PLMN parameter required");
    int64_t user = getAuthenticatedUserID(c);
    if (user == 0) return fail(c, 401, "authentication required");
    auto config = usecase_->GetAPNConfigWithPermissions(plmn, caller(c, user));
    if (!config) return fail(c, 500, config.error().Message());
    c.JSON(*config);
}

void CellularHandler::GetAPNEntriesWithPermissions(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return fail(c, 400, "PLMN parameter required");
    int64_t user = getAuthenticatedUserID(c);
    if (user == 0) return fail(c, 401, "authentication required");
    auto entries = usecase_->GetAPNEntriesWithPermissions(plmn, caller(c, user));
    if (!entries) return fail(c, 500, entries.error().Message());
    c.JSON(*entries);
}

void CellularHandler::SetAPNConfigOnly(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return fail(c, 400, "PLMN parameter required");
    auto fields = objectBody(c);
    if (!fields) return fail(c, 400, "invalid request");
    int64_t user = getAuthenticatedUserID(c);
    if (user == 0) return fail(c, 401, "authentication required");
    if (auto r = usecase_->SetAPNConfigOnly(plmn, *fields, caller(c, user)); !r)
        return fail(c, 500, r.error().Message());
    succeed(c);
}

void CellularHandler::SetAPNEntriesWithPermissions(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return fail(c, 400, "PLMN parameter required");
    EntriesRequest req;
    if (!c.BodyParser(req)) return fail(c, 400, "invalid request");
    // The whole list is checked before the use case runs, so one element that is not an object
    // refuses the request with nothing written. An empty list passes.
    for (const Json& entry : req.APNs)
        if (!entry.is_object()) return fail(c, 400, "invalid request");
    int64_t user = getAuthenticatedUserID(c);
    if (user == 0) return fail(c, 401, "authentication required");
    if (auto r = usecase_->SetAPNEntriesWithPermissions(plmn, req.APNs, caller(c, user)); !r)
        return fail(c, 500, r.error().Message());
    succeed(c);
}

void CellularHandler::SetAPNConfigWithPermissions(Ctx& c) const {
    // There is no plmn parameter on this route: the member names of the body say which APNs
    // change.
    auto changes = objectBody(c);
    if (!changes) return fail(c, 400, "invalid request");
    int64_t user = getAuthenticatedUserID(c);
    if (user == 0) return fail(c, 401, "Access denied");
    if (auto r = usecase_->SetAPNConfigWithPermissions(*changes, caller(c, user)); !r)
        return fail(c, 500, r.error().Message());
    succeed(c);
}

void CellularHandler::GetAPNListWithPermissions(Ctx& c) const {
    int64_t user = getAuthenticatedUserID(c);
    if (user == 0) return fail(c, 401, "Access denied");
    auto list = usecase_->GetAPNListWithPermissions(caller(c, user));
    if (!list) return fail(c, 500, list.error().Message());
    c.JSON(*list);
}

void CellularHandler::CreateAPNWithPermissions(Ctx& c) const {
    CreateAPNRequest req;
    if (!c.BodyParser(req)) return fail(c, 400, "invalid request");
    // An APN needs a key, and its configuration is an object (an empty one when none is sent).
    if (req.PLMN.empty() || !(req.Config.is_object() || req.Config.is_null()))
        return fail(c, 400, "invalid request");
    // Done after the check above, so the use case receives an object and never null.
    if (req.Config.is_null()) req.Config = Json::object();
    // An empty parent means the same as none. Left in place, "" would be taken for the key of a
    // parent APN.
    if (req.ParentPLMN && req.ParentPLMN->empty()) req.ParentPLMN.reset();
    int64_t user = getAuthenticatedUserID(c);
    if (user == 0) return fail(c, 401, "authentication required");
    if (auto r = usecase_->CreateAPNWithPermissions(req.PLMN, req.ParentPLMN, req.Config, caller(c, user));
        !r)
        return fail(c, 500, r.error().Message());
    succeed(c);
}

void CellularHandler::DeleteAPNWithPermissions(Ctx& c) const {
    std::string plmn = c.Params("plmn");
    if (plmn.empty()) return fail(c, 400, "PLMN parameter required");
    int64_t user = getAuthenticatedUserID(c);
    if (user == 0) return fail(c, 401, "Access denied");
    if (auto r = usecase_->DeleteAPNWithPermissions(plmn, caller(c, user)); !r)
        return fail(c, 500, r.error().Message());
    succeed(c);
}

void CellularHandler::GetCellularStatusWidget(Ctx& c) const {
    // The card is HTML inside a JSON string; the JSON encoding is separate from the HTML escaping
    // done in the card.
    c.JSON(json::OrderedJson{{"content", CellularStatusCard(usecase_->GetStatus())}});
}

}  // namespace taviro::modules::cellular
