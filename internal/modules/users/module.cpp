/*
 * Wires account management into the HTTP app: a repository on the database and the sessions goes
 * into a use case, that into a handler, and the routes call the handler. Reads ask for the view
 * permission on users and changes for edit. Every change is also audited, and the changes to an
 * existing account are wrapped in Noting, which is given the event sink and the kind of thing
 * touched. Audit entries name the account by reading it from the database here, apart from the
 * handler's own work.
 */
#include "internal/modules/users/module.hpp"

#include "internal/modules/users/sqlite_user_management_repository.hpp"
#include "internal/modules/users/user_management_handler.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/events/events_route.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::users {
namespace {

namespace audit = shared::audit;

// The account a route acts on, read before the route changes it: its name (the id as given when
// there is no such account) and whether it is active.
struct Account {
    std::string name;
    bool active = false;
};
// Never fails: a malformed id, a null database, a failed query or a missing row all give back the
// id text with active false, so the audit entry still has something to name.
Account accountOf(const std::shared_ptr<shared::database::Database>& db, const shared::http::Ctx& c) {
    const std::string given = c.Params("id");
    auto id = shared::middleware::ParseUserID(given);
    if (!id || !db) return {given};
    auto row = db->QueryRow("SELECT username, active FROM t_users WHERE id = ?", {*id});
    if (!row || !*row) return {given};
    return {(*row)->Text(0), (*row)->Int(1) != 0};
}

// The event of a route on the account :id.
shared::http::Handler onAccount(std::shared_ptr<shared::database::Database> db, std::string action) {
    // The lambda owns the database pointer and the action text, since it runs per request, long
    // after this function has returned.
    return audit::Audited("accounts", [db = std::move(db), action = std::move(action)](shared::http::Ctx& c) {
        return audit::Act{action, accountOf(db, c).name};
    });
}

}  // namespace

Result<> UsersModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    // Checked before anything is built or registered, so a failure leaves the app without any of
    // these routes.
    if (!deps.Sessions) return Fail("users module requires the sessions");
    auto repo = std::make_shared<SQLiteUserManagementRepository>(deps.DB, deps.Sessions);
    handler_ = std::make_shared<UserManagementHandler>(std::make_shared<UserManagementUsecase>(repo));
    using shared::events::Noting;
    using shared::events::RouteAccount;
    using shared::events::Touches;
    using shared::http::Ctx;
    using shared::http::Lane;
    using shared::middleware::RequirePermission;
    // Copied into each route lambda, which keeps the handler alive for as long as the routes
    // exist.
    auto h = handler_;
    const auto& db = deps.DB;
    // Enabling or disabling is decided by the account's state before the toggle.
    const auto toggled = audit::Audited("accounts", [db](Ctx& c) {
        // Has to read the state before the handler flips it: an active account is about to be
        // disabled, so active true gives user-disabled. Read after the toggle, the two names would
        // be swapped.
        Account a = accountOf(db, c);
        return audit::Act{a.active ? "user-disabled" : "user-enabled", a.name};
    });
    // Creating an account takes the slow lane because it hashes a password, and its audit entry
    // takes the name from the body, as there is no id yet. The other changes here write to the
    // database on a worker.
    app.Group("/api/users")
        .Get("/", Lane::Inline, RequirePermission(db, "users", "view"), [h](Ctx& c) { h->ListUsers(c); })
        .Post("/", Lane::Slow, RequirePermission(db, "users", "edit"),
              audit::Audited("accounts", "user-created", audit::BodyMember({"username"})),
              [h](Ctx& c) { h->CreateUser(c); })
        .Delete("/:id", Lane::Worker, RequirePermission(db, "users", "edit"), onAccount(db, "user-deleted"),
                Noting(deps.Events, Touches::Sessions, RouteAccount, [h](Ctx& c) { h->DeleteUser(c); }))
        .Put("/:id/toggle", Lane::Worker, RequirePermission(db, "users", "edit"), toggled,
             Noting(deps.Events, Touches::Sessions, RouteAccount, [h](Ctx& c) { h->ToggleUserStatus(c); }))
        .Get("/roles", Lane::Inline, RequirePermission(db, "users", "view"), [h](Ctx& c) { h->GetRoles(c); })
        .Get("/:id/sessions", Lane::Inline, RequirePermission(db, "users", "view"),
             [h](Ctx& c) { h->ListUserSessions(c); })
        .Delete("/:id/sessions", Lane::Worker, RequirePermission(db, "users", "edit"),
                onAccount(db, "sessions-ended"),
                Noting(deps.Events, Touches::Sessions, RouteAccount, [h](Ctx& c) { h->EndUserSessions(c); }));
    // A password (bcrypt: slow lane) or a role id: small bodies.
    app.Group("/api/users")
        .BodyLimit(4 * 1024)
        .Put("/:id/password", Lane::Slow, RequirePermission(db, "users", "edit"),
             onAccount(db, "password-set"),
             Noting(deps.Events, Touches::Sessions, RouteAccount, [h](Ctx& c) { h->SetUserPassword(c); }))
        .Put("/:id/role", Lane::Worker, RequirePermission(db, "users", "edit"), onAccount(db, "role-changed"),
             Noting(deps.Events, Touches::Rights, RouteAccount, [h](Ctx& c) { h->ChangeUserRole(c); }));
    return {};
}

// The module offers no dashboard cards.
std::vector<shared::registry::Widget> UsersModule::GetWidgets() const {
    return {};
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<UsersModule>();
}

}  // namespace taviro::modules::users
