#pragma once

#include <functional>
#include <memory>

#include "internal/modules/users/user_management_repository.hpp"
#include "internal/shared/database/database.hpp"

namespace taviro::modules::users {

class SQLiteUserManagementRepository final : public UserManagementRepository {
  public:
    explicit SQLiteUserManagementRepository(std::shared_ptr<shared::database::Database> db)
        : db_(std::move(db)) {}

    [[nodiscard]] Result<std::vector<UserManagement>> ListUsers(const std::string& caller) override;
    // The password is hashed with bcrypt at cost 10; one over 72 bytes cannot be hashed and fails.
    [[nodiscard]] Result<> CreateUser(const CreateUserRequest& request) override;
    [[nodiscard]] Result<AccountChange> DeleteUser(int64_t id) override;
    [[nodiscard]] Result<AccountChange> ToggleUserStatus(int64_t id) override;
    // The password is hashed as CreateUser hashes it.
    [[nodiscard]] Result<bool> SetPassword(int64_t id, const std::string& password) override;
    [[nodiscard]] Result<RoleChange> ChangeRole(int64_t id, int64_t roleID) override;
    [[nodiscard]] Result<std::vector<Role>> GetRoles() override;

  private:
    // The rule every change of accounts goes through (deletion, enabling and disabling, and any
    // later change of roles): `change` runs in one transaction, which is undone when it leaves no
    // active account that can manage users while one existed before.
    [[nodiscard]] Result<AccountChange> keepingAUserManager(
        const std::function<Result<>(shared::database::Conn&)>& change);

    std::shared_ptr<shared::database::Database> db_;
};

}  // namespace taviro::modules::users
