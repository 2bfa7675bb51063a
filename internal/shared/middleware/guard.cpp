/*
 * Decides whether an account may use a module's action, reading its role from the database anew
 * for each check, so a changed role counts from the next request. The route guard and the check
 * for callers outside a request share one query. The guard turns the outcome into an error
 * response, or leaves the account's id and admin flag in the request's locals for later handlers
 * to read back. It takes the id from the cookie alone, so the gate, which ties that cookie to the
 * session, has to run first.
 */
#include "internal/shared/middleware/guard.hpp"

#include <charconv>

#include "internal/shared/audit/audit.hpp"
#include "internal/shared/middleware/gate.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::shared::middleware {
namespace {

// Whether the account's role holds the pair, and whether that role is the administrators' (the
// account's row found once); no row for an account that does not exist.
const database::Sql kHoldsPermission(
    "SELECT EXISTS (SELECT 1 FROM t_permissions p "
    "JOIN t_role_permissions rp ON rp.permission_id = p.id "
    "WHERE rp.role_id = u.role_id AND p.name = ? AND p.module = ?), u.role_id = 1 "
    "FROM t_users u WHERE u.id = ?");

// The request locals under which the guard leaves the admitted account for the handlers.
constexpr std::string_view kAdmittedIDLocal = http::kAdmittedIDLocal;
constexpr std::string_view kAdmittedAdminLocal = http::kAdmittedAdminLocal;

const database::Sql kUsernameByID("SELECT username FROM t_users WHERE id = ?");

struct Holding {
    bool held = false;
    bool admin = false;
};

// Takes the action before the module, the reverse of HoldsPermission and RequirePermission; both
// are strings, so the compiler will not catch a swap. The bound values follow the query's
// placeholders: name, module, account id.
Result<Holding> checkUserPermission(const std::shared_ptr<database::Database>& db, int64_t userID,
                                    const std::string& action, const std::string& module) {
    if (!db) return Fail("database not initialized");
    // Both flags start false, so a read that succeeds without delivering a row leaves the account
    // without the permission.
    Holding holding;
    auto read = db->ReadRow(kHoldsPermission, {action, module, userID}, [&](const database::RowView& r) {
        holding = Holding{r.Int(0) > 0, r.Int(1) > 0};
    });
    if (!read) return Wrap("permission query failed", read.error());
    return holding;
}

Result<std::string> getUsernameByID(const std::shared_ptr<database::Database>& db, int64_t userID) {
    if (!db) return Fail("database not initialized");
    auto row = db->QueryRow(kUsernameByID, {userID});
    if (!row) return Wrap("username query failed", row.error());
    // The test above catches a query that failed; this one catches a query that ran and found no
    // such account.
    if (!*row) return Fail("username query failed: sql: no rows in result set");
    return (*row)->Text(0);
}

}  // namespace

Result<bool> HoldsPermission(const std::shared_ptr<database::Database>& db, int64_t accountID,
                             const std::string& module, const std::string& action) {
    // Tested before the database is touched, so a closed module answers false even when the handle
    // is null.
    if (!versions::IsModuleAllowed(module)) return false;
    auto held = checkUserPermission(db, accountID, action, module);
    if (!held) return std::unexpected(held.error());
    return held->held;
}

void DenyAccess(http::Ctx& c) {
    c.Error(401, "Access denied");
}

std::optional<int64_t> ParseUserID(std::string_view text) {
    int64_t id = 0;
    if (text.empty()) return std::nullopt;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (*begin == '+') ++begin;  // a leading sign is accepted, as decimal parsing does
    auto [ptr, ec] = std::from_chars(begin, end, id);
    // Trailing text fails because parsing stops early: "12x" leaves ptr at the x. A number too
    // large for 64 bits sets ec, and a lone "+" leaves nothing to parse.
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return id;
}

std::optional<AdmittedAccount> AdmittedAccountOf(const http::Ctx& c) {
    const std::string* id = c.Locals(kAdmittedIDLocal);
    const std::string* admin = c.Locals(kAdmittedAdminLocal);
    if (!id || !admin) return std::nullopt;
    auto parsed = ParseUserID(*id);
    if (!parsed) return std::nullopt;
    return AdmittedAccount{*parsed, *admin == "1"};
}

http::HeadHandler RequirePermission(std::shared_ptr<database::Database> db, std::string module,
                                    std::string action) {
    return {[db = std::move(db), module = std::move(module), action = std::move(action)](http::Ctx& c) {
        if (!versions::IsModuleAllowed(module)) return c.Error(403, "Module not available in this version");
        const std::string_view cookie = c.CookieView(versions::UserIDCookieName());
        if (cookie.empty()) return c.Error(401, "not authenticated");
        auto id = ParseUserID(cookie);
        if (!id) return DenyAccess(c);
        auto held = checkUserPermission(db, *id, action, module);
        if (!held) return c.Error(500, "permission check failed");
        // Only a well-formed id whose role lacks the pair is audited; a missing or malformed
        // cookie and a failed query return earlier without a record.
        if (!held->held) {
            audit::RecordAccessDenied(c);
            return DenyAccess(c);
        }
        // The gate has read the session's account in this same request (and, on the server, in
        // the same read transaction); only without it is the name read here.
        if (const std::string* name = c.Locals(kSessionAccountLocal))
            c.Locals(http::kUsernameLocal, *name);
        else if (auto read = getUsernameByID(db, *id))
            c.Locals(http::kUsernameLocal, std::move(*read));
        // Written only once every check has passed, so these two locals mark the request as
        // admitted. A failed name lookup does not stop it: the request goes on without the guard
        // setting the user name.
        c.Locals(kAdmittedIDLocal, std::to_string(*id));
        c.Locals(kAdmittedAdminLocal, held->admin ? "1" : "0");
        c.Next();
    }};
}

}  // namespace taviro::shared::middleware
