#include "internal/modules/users/sqlite_user_management_repository.hpp"

#include <tuple>

#include "internal/modules/auth/password.hpp"

namespace taviro::modules::users {

Result<std::vector<UserManagement>> SQLiteUserManagementRepository::ListUsers(const std::string& caller) {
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

Result<> SQLiteUserManagementRepository::CreateUser(const CreateUserRequest& request) {
    auto hash = modules::auth::HashPassword(request.Password);
    if (!hash) return Wrap("failed to hash password", hash.error());
    auto done = db_->Exec("INSERT INTO t_users (username, password, role_id, active) VALUES (?, ?, ?, 1)",
                          {request.Username, *hash, request.RoleID});
    if (!done) return Wrap("failed to create user", done.error());
    return {};
}

Result<AccountChange> SQLiteUserManagementRepository::DeleteUser(int64_t id) {
    return keepingAUserManager([id](shared::database::Conn& tx) -> Result<> {
        if (auto done = tx.Exec("DELETE FROM t_users WHERE id = ?", {id}); !done)
            return std::unexpected(done.error());
        return {};
    });
}

Result<AccountChange> SQLiteUserManagementRepository::ToggleUserStatus(int64_t id) {
    return keepingAUserManager([id](shared::database::Conn& tx) -> Result<> {
        auto done =
            tx.Exec("UPDATE t_users SET active = CASE WHEN active = 1 THEN 0 ELSE 1 END WHERE id = ?", {id});
        if (!done) return std::unexpected(done.error());
        return {};
    });
}

Result<bool> SQLiteUserManagementRepository::SetPassword(int64_t id, const std::string& password) {
    auto hash = modules::auth::HashPassword(password);
    if (!hash) return Wrap("failed to hash password", hash.error());
    auto done = db_->Exec("UPDATE t_users SET password = ? WHERE id = ?", {*hash, id});
    if (!done) return Wrap("failed to set password", done.error());
    return done->rowsAffected > 0;
}

Result<RoleChange> SQLiteUserManagementRepository::ChangeRole(int64_t id, int64_t roleID) {
    RoleChange refused = RoleChange::Done;
    auto changed = keepingAUserManager([&](shared::database::Conn& tx) -> Result<> {
        for (auto [sql, arg, why] : {std::tuple{"SELECT 1 FROM t_users WHERE id = ?", id, RoleChange::UserNotFound},
                                     std::tuple{"SELECT 1 FROM t_roles WHERE id = ?", roleID, RoleChange::RoleNotFound}}) {
            auto row = tx.QueryRow(sql, {arg});
            if (!row) return std::unexpected(row.error());
            if (!*row) {
                refused = why;
                return Fail("nothing to change");
            }
        }
        if (auto done = tx.Exec("UPDATE t_users SET role_id = ? WHERE id = ?", {roleID, id}); !done)
            return std::unexpected(done.error());
        return {};
    });
    if (refused != RoleChange::Done) return refused;
    if (!changed) return std::unexpected(changed.error());
    return *changed == AccountChange::LastUserManager ? RoleChange::LastUserManager : RoleChange::Done;
}

Result<AccountChange> SQLiteUserManagementRepository::keepingAUserManager(
    const std::function<Result<>(shared::database::Conn&)>& change) {
    auto managers = [](shared::database::Conn& tx) -> Result<int64_t> {
        auto row = tx.QueryRow(
            "SELECT COUNT(*) FROM t_users WHERE active = 1 AND role_id IN ("
            "SELECT rp.role_id FROM t_role_permissions rp JOIN t_permissions p ON p.id = rp.permission_id "
            "WHERE p.module = 'users' AND p.name = 'edit')");
        if (!row) return std::unexpected(row.error());
        return *row ? (*row)->Int(0) : 0;
    };
    bool lastManager = false;
    auto done = db_->Transaction([&](shared::database::Conn& tx) -> Result<> {
        auto before = managers(tx);
        if (!before) return std::unexpected(before.error());
        if (auto changed = change(tx); !changed) return changed;
        auto after = managers(tx);
        if (!after) return std::unexpected(after.error());
        lastManager = *before > 0 && *after == 0;
        if (lastManager)
            return Fail("the change would leave no account that can manage users");  // rolled back
        return {};
    });
    if (lastManager) return AccountChange::LastUserManager;
    if (!done) return std::unexpected(done.error());
    return AccountChange::Done;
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
