#pragma once

#include <string>
#include <vector>

#include "internal/modules/users/domain/entities/user_management.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::users {

class UserManagementRepository {
  public:
    virtual ~UserManagementRepository() = default;
    // Accounts with a known role: the caller's own first, the others by user name.
    [[nodiscard]] virtual Result<std::vector<UserManagement>> ListUsers(const std::string& caller) = 0;
    // Inserts an active account with the hash of the request's password and its role id.
    [[nodiscard]] virtual Result<> CreateUser(const CreateUserRequest& request) = 0;
    [[nodiscard]] virtual Result<> DeleteUser(int64_t id) = 0;
    // Flips the account's active flag.
    [[nodiscard]] virtual Result<> ToggleUserStatus(int64_t id) = 0;
    // All roles by name.
    [[nodiscard]] virtual Result<std::vector<Role>> GetRoles() = 0;
};

}  // namespace taviro::modules::users
