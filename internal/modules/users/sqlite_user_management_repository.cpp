/*
 * Reads and changes accounts in SQLite while keeping two rules: no caller acts above its own
 * rights, and a change never takes away the last active account that can edit users. Changes run
 * in one transaction together with their checks, and a refusal is returned as a failure so that
 * the transaction rolls back. The real reason travels beside it in a captured variable, which must
 * be looked at before the transaction's own result. Deleting, disabling, a new password and a new
 * role also end the account's sessions in the same transaction.
 */
#include "internal/modules/users/sqlite_user_management_repository.hpp"

#include <optional>
#include <tuple>

#include "internal/modules/users/account_rights.hpp"

#include "internal/modules/auth/password.hpp"
#include "internal/shared/middleware/sessions.hpp"

namespace taviro::modules::users {

Result<std::vector<UserManagement>> SQLiteUserManagementRepository::ListUsers(const std::string& caller) {
    // The sort key is 0 for the caller and 1 for the rest: with caller mia, the accounts ann, mia
    // and zed come out as mia, ann, zed. The inner join drops accounts whose role does not exist.
    auto rows = db_->Query(
        "SELECT u.id, u.username, u.role_id, r.name, u.active FROM t_users u "
        "JOIN t_roles r ON r.id = u.role_id "
        "ORDER BY CASE WHEN u.username = ? THEN 0 ELSE 1 END, u.username",
        {caller});
    if (!rows) return std::unexpected(rows.error());
    std::vector<UserManagement> users;
    users.reserve(rows->size());
    for (const auto& row : *rows)
        users.push_back(UserManagement{row.Int(0), row.Text(1), row.Int(2), row.Text(3), row.Int(4) != 0});
    return users;
}

namespace {

// A refusal found inside a transaction: the transaction is rolled back and the outcome reported.
Result<> refuse(std::optional<AccountChange>& outcome, AccountChange why) {
    // Both steps are needed: the failure undoes the transaction, and the outcome tells the caller
    // that this was a refusal and not a database error.
    outcome = why;
    return Fail("refused");
}

// A password set by another account, a new role, disabling or deleting: the account's sessions
// end with the change.
Result<> endSessions(shared::database::Conn& tx, int64_t id) {
    // Drops the count of ended sessions and passes on only success or the error.
    auto ended = shared::middleware::EndSessions(tx, id);
    if (!ended) return std::unexpected(ended.error());
    return {};
}

}  // namespace

Result<AccountChange> SQLiteUserManagementRepository::CreateUser(const CreateUserRequest& request,
                                                                 int64_t callerID) {
    // Hashed before the transaction opens, so that the slow bcrypt work does not hold it open.
    auto hash = modules::auth::HashPassword(request.Password);
    if (!hash) return Wrap("failed to hash password", hash.error());
    std::optional<AccountChange> refused;
    auto done = db_->Transaction([&](shared::database::Conn& tx) -> Result<> {
        // Asked inside the transaction, so the rights are judged on the same data the insert is
        // made against.
        auto may = MayGiveRole(tx, callerID, request.RoleID);
        if (!may) return std::unexpected(may.error());
        if (!*may) return refuse(refused, AccountChange::Denied);
        if (auto inserted =
                tx.Exec("INSERT INTO t_users (username, password, role_id, active) VALUES (?, ?, ?, 1)",
                        {request.Username, *hash, request.RoleID});
            !inserted)
            return std::unexpected(inserted.error());
        return {};
    });
    // Comes before the check of done: a refusal makes done fail too, and would otherwise be
    // reported as a failed creation.
    if (refused) return *refused;
    if (!done) return Wrap("failed to create user", done.error());
    return AccountChange::Done;
}

Result<AccountChange> SQLiteUserManagementRepository::DeleteUser(int64_t id, int64_t callerID) {
    // Runs under the user manager check, so deleting the last account able to edit users is
    // undone, its ended sessions included.
    return keepingAUserManager(id, callerID, [id](shared::database::Conn& tx) -> Result<> {
        if (auto done = tx.Exec("DELETE FROM t_users WHERE id = ?", {id}); !done)
            return std::unexpected(done.error());
        return endSessions(tx, id);
    });
}

Result<AccountChange> SQLiteUserManagementRepository::ToggleUserStatus(int64_t id, int64_t callerID) {
    return keepingAUserManager(id, callerID, [id](shared::database::Conn& tx) -> Result<> {
        // The flip is done in SQL, with no earlier read to go stale. Any value other than 1
        // becomes 1.
        auto done =
            tx.Exec("UPDATE t_users SET active = CASE WHEN active = 1 THEN 0 ELSE 1 END WHERE id = ?", {id});
        if (!done) return std::unexpected(done.error());
        // Reads the state after the flip: going from 1 to 0 finds a row and ends the sessions,
        // going from 0 to 1 finds none and leaves them alone.
        auto disabled = tx.QueryRow("SELECT 1 FROM t_users WHERE id = ? AND active = 0", {id});
        if (!disabled) return std::unexpected(disabled.error());
        return *disabled ? endSessions(tx, id) : Result<>{};
    });
}

Result<AccountChange> SQLiteUserManagementRepository::SetPassword(int64_t id, const std::string& password,
                                                                  int64_t callerID) {
    // Kept out of the transaction for the same reason as in CreateUser.
    auto hash = modules::auth::HashPassword(password);
    if (!hash) return Wrap("failed to hash password", hash.error());
    std::optional<AccountChange> refused;
    auto done = db_->Transaction([&](shared::database::Conn& tx) -> Result<> {
        auto may = MayActOn(tx, callerID, id);
        if (!may) return std::unexpected(may.error());
        if (!*may) return refuse(refused, AccountChange::Denied);
        auto set = tx.Exec("UPDATE t_users SET password = ? WHERE id = ?", {*hash, id});
        if (!set) return std::unexpected(set.error());
        // MayActOn lets a missing account through, since it holds no permissions, so a missing id
        // shows up only here, as no row updated.
        if (set->rowsAffected == 0) return refuse(refused, AccountChange::UserNotFound);
        return endSessions(tx, id);
    });
    if (refused) return *refused;
    if (!done) return Wrap("failed to set password", done.error());
    return AccountChange::Done;
}

Result<RoleChange> SQLiteUserManagementRepository::ChangeRole(int64_t id, int64_t roleID, int64_t callerID) {
    // Done stands for no refusal here; the lambda overwrites it before failing.
    RoleChange refused = RoleChange::Done;
    auto changed = keepingAUserManager(id, callerID, [&](shared::database::Conn& tx) -> Result<> {
        // The account is looked up before the role, so when both are missing the answer is
        // UserNotFound. The rights over the account have already been checked by
        // keepingAUserManager.
        for (auto [sql, arg, why] :
             {std::tuple{"SELECT 1 FROM t_users WHERE id = ?", id, RoleChange::UserNotFound},
              std::tuple{"SELECT 1 FROM t_roles WHERE id = ?", roleID, RoleChange::RoleNotFound}}) {
            auto row = tx.QueryRow(sql, {arg});
            if (!row) return std::unexpected(row.error());
            if (!*row) {
                refused = why;
                return Fail("nothing to change");
            }
        }
        // Has to follow the lookup of the role: an unknown role has no permissions and would pass
        // this question.
        auto may = MayGiveRole(tx, callerID, roleID);
        if (!may) return std::unexpected(may.error());
        if (!*may) {
            refused = RoleChange::Denied;
            return Fail("above the caller's rights");
        }
        if (auto done = tx.Exec("UPDATE t_users SET role_id = ? WHERE id = ?", {roleID, id}); !done)
            return std::unexpected(done.error());
        return endSessions(tx, id);
    });
    // Refusals made in the lambda come first, as they also leave changed holding an error.
    if (refused != RoleChange::Done) return refused;
    if (!changed) return std::unexpected(changed.error());
    // What remains are the outcomes keepingAUserManager finds itself, translated into the role
    // change's own type.
    switch (*changed) {
        case AccountChange::LastUserManager:
            return RoleChange::LastUserManager;
        case AccountChange::Denied:
            return RoleChange::Denied;
        default:
            return RoleChange::Done;
    }
}

// Runs a change between two counts of the accounts that can edit users and undoes it if the count
// falls to zero. The change must work only through the connection it is given, or the rollback
// would not cover it. Its own failure is passed on unchanged.
Result<AccountChange> SQLiteUserManagementRepository::keepingAUserManager(
    int64_t id, int64_t callerID, const std::function<Result<>(shared::database::Conn&)>& change) {
    // Counts active accounts whose role holds the edit permission on users. The roles are matched
    // with IN, so an account counts once even if its role has that permission listed twice.
    auto managers = [](shared::database::Conn& tx) -> Result<int64_t> {
        auto row = tx.QueryRow(
            "SELECT COUNT(*) FROM t_users WHERE active = 1 AND role_id IN ("
            "SELECT rp.role_id FROM t_role_permissions rp JOIN t_permissions p ON p.id = rp.permission_id "
            "WHERE p.module = 'users' AND p.name = 'edit')");
        if (!row) return std::unexpected(row.error());
        return *row ? (*row)->Int(0) : 0;
    };
    std::optional<AccountChange> refused;
    auto done = db_->Transaction([&](shared::database::Conn& tx) -> Result<> {
        auto may = MayActOn(tx, callerID, id);
        if (!may) return std::unexpected(may.error());
        if (!*may) return refuse(refused, AccountChange::Denied);
        auto before = managers(tx);
        if (!before) return std::unexpected(before.error());
        if (auto changed = change(tx); !changed) return changed;
        auto after = managers(tx);
        if (!after) return std::unexpected(after.error());
        // Disabling the only manager gives 1 before and 0 after, so it is refused; with two
        // managers it gives 2 and 1 and goes through. When there was none to begin with, the
        // change is allowed, as it takes nothing away.
        if (*before > 0 && *after == 0)
            return refuse(refused, AccountChange::LastUserManager);  // rolled back
        return {};
    });
    if (refused) return *refused;
    if (!done) return std::unexpected(done.error());
    return AccountChange::Done;
}

Result<SessionsOf> SQLiteUserManagementRepository::ListSessions(int64_t id, int64_t callerID) {
    // Rights come before existence: a missing account passes here and is reported as UserNotFound
    // by the next query. A refusal is a normal result with an empty list, not an error.
    auto may = MayActOn(*db_, callerID, id);
    if (!may) return std::unexpected(may.error());
    if (!*may) return SessionsOf{AccountChange::Denied, {}};
    auto exists = db_->QueryRow("SELECT 1 FROM t_users WHERE id = ?", {id});
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return SessionsOf{AccountChange::UserNotFound, {}};
    auto sessions = sessions_->List(id);
    if (!sessions) return std::unexpected(sessions.error());
    return SessionsOf{AccountChange::Done, std::move(*sessions)};
}

Result<SessionsEnded> SQLiteUserManagementRepository::EndSessions(int64_t id, int64_t callerID) {
    std::optional<AccountChange> refused;
    // Set inside the transaction and returned only once that has succeeded.
    int64_t ended = 0;
    auto done = db_->Transaction([&](shared::database::Conn& tx) -> Result<> {
        auto may = MayActOn(tx, callerID, id);
        if (!may) return std::unexpected(may.error());
        if (!*may) return refuse(refused, AccountChange::Denied);
        // Without this lookup a missing account would look the same as one with no sessions, both
        // ending 0.
        auto exists = tx.QueryRow("SELECT 1 FROM t_users WHERE id = ?", {id});
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) return refuse(refused, AccountChange::UserNotFound);
        auto n = shared::middleware::EndSessions(tx, id);
        if (!n) return std::unexpected(n.error());
        ended = *n;
        return {};
    });
    // A refusal carries a count of 0, as nothing was ended.
    if (refused) return SessionsEnded{*refused, 0};
    if (!done) return std::unexpected(done.error());
    return SessionsEnded{AccountChange::Done, ended};
}

Result<std::vector<Role>> SQLiteUserManagementRepository::GetRoles() {
    auto rows = db_->Query("SELECT id, name FROM t_roles ORDER BY name");
    if (!rows) return std::unexpected(rows.error());
    std::vector<Role> roles;
    roles.reserve(rows->size());
    for (const auto& row : *rows) roles.push_back(Role{row.Int(0), row.Text(1)});
    return roles;
}

}  // namespace taviro::modules::users
