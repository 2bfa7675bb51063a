#pragma once

#include <memory>

#include "internal/modules/users/domain/repositories/user_management_repository.hpp"
#include "internal/shared/database/database.hpp"

namespace taviro::modules::users {

class SQLiteUserManagementRepository final : public UserManagementRepository {
  public:
    explicit SQLiteUserManagementRepository(std::shared_ptr<shared::database::Database> db)
        : db_(std::move(db)) {}

    [[nodiscard]] Result<std::vector<UserManagement>> ListUsers(const std::string& caller) override;
    // The password is hashed with bcrypt at cost 10; one over 72 bytes cannot be hashed and fails.
    [[nodiscard]] Result<> CreateUser(const CreateUserRequest& request) override;
    [[nodiscard]] Result<> DeleteUser(int64_t id) override;
    [[nodiscard]] Result<> ToggleUserStatus(int64_t id) override;
    [[nodiscard]] Result<std::vector<Role>> GetRoles() override;

  private:
    std::shared_ptr<shared::database::Database> db_;
};

}  // namespace taviro::modules::users
