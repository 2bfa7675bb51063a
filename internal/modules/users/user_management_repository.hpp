#pragma once

#include <string>
#include <vector>

#include "internal/modules/users/user_management.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::users {

// How a change of an account ended. An account can manage users while it is active and its role
// holds the permission (users, edit); the last such account is never deleted or disabled, so the
// device always keeps a way to manage its accounts.
enum class AccountChange { Done, LastUserManager };

// How a change of an account's role ended; only Done changed anything. Self (the caller's own
// account) is the use case's refusal.
enum class RoleChange { Done, Self, UserNotFound, RoleNotFound, LastUserManager };

class UserManagementRepository {
  public:
    virtual ~UserManagementRepository() = default;
    // Accounts with a known role: the caller's own first, the others by user name.
    [[nodiscard]] virtual Result<std::vector<UserManagement>> ListUsers(const std::string& caller) = 0;
    // Inserts an active account with the hash of the request's password and its role id.
    [[nodiscard]] virtual Result<> CreateUser(const CreateUserRequest& request) = 0;
    // Deletes the account, unless that would leave no active account that can manage users
    // (AccountChange::LastUserManager: nothing changed).
    [[nodiscard]] virtual Result<AccountChange> DeleteUser(int64_t id) = 0;
    // Flips the account's active flag, unless that would leave no active account that can manage
    // users (AccountChange::LastUserManager: nothing changed).
    [[nodiscard]] virtual Result<AccountChange> ToggleUserStatus(int64_t id) = 0;
    // Stores the hash of a new password for the account; false when no account has this id.
    [[nodiscard]] virtual Result<bool> SetPassword(int64_t id, const std::string& password) = 0;
    // Gives the account another role, unless the account or the role does not exist, or the
    // change would leave no active account that can manage users.
    [[nodiscard]] virtual Result<RoleChange> ChangeRole(int64_t id, int64_t roleID) = 0;
    // All roles by name.
    [[nodiscard]] virtual Result<std::vector<Role>> GetRoles() = 0;
};

}  // namespace taviro::modules::users
