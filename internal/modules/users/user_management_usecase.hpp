#pragma once

#include <memory>
#include <string_view>

#include "internal/modules/users/sqlite_user_management_repository.hpp"

namespace taviro::modules::users {

enum class ToggleOutcome { Toggled, Self, LastUserManager, Denied };

// The answer to a deletion or a disabling that would leave no active account able to manage users.
inline constexpr std::string_view kErrLastUserManager =
    "At least one active account must be able to manage users";

// Every change is made for the signed-in account `callerID` and refused (Denied) when it is above
// that account's own rights (account_rights.hpp).
class UserManagementUsecase {
  public:
    explicit UserManagementUsecase(std::shared_ptr<SQLiteUserManagementRepository> repo)
        : repo_(std::move(repo)) {}

    [[nodiscard]] Result<std::vector<UserManagement>> ListUsers(const std::string& caller) {
        return repo_->ListUsers(caller);
    }
    // A role given by name only is looked up by its exact name; a role id, when given, wins. A user
    // name longer than modules::auth::kMaxUsernameBytes is refused. Done or Denied.
    [[nodiscard]] Result<AccountChange> CreateUser(CreateUserRequest request, int64_t callerID);
    [[nodiscard]] Result<AccountChange> DeleteUser(int64_t id, int64_t callerID) {
        return repo_->DeleteUser(id, callerID);
    }
    // Refuses (ToggleOutcome::Self) to disable the caller's own active account; an empty caller name
    // or an unreadable account list skips that check. Refuses (ToggleOutcome::LastUserManager) to
    // disable the last active account that can manage users.
    [[nodiscard]] Result<ToggleOutcome> ToggleUserStatus(int64_t id, const std::string& caller,
                                                         int64_t callerID);
    // Done, UserNotFound or Denied. The password's bounds are the caller's to check.
    [[nodiscard]] Result<AccountChange> SetPassword(int64_t id, const std::string& password,
                                                    int64_t callerID) {
        return repo_->SetPassword(id, password, callerID);
    }
    // Refuses (RoleChange::Self) to change the caller's own role, before anything is read.
    [[nodiscard]] Result<RoleChange> ChangeRole(int64_t id, int64_t roleID, int64_t callerID) {
        if (id == callerID) return RoleChange::Self;
        return repo_->ChangeRole(id, roleID, callerID);
    }
    [[nodiscard]] Result<SessionsOf> ListSessions(int64_t id, int64_t callerID) {
        return repo_->ListSessions(id, callerID);
    }
    [[nodiscard]] Result<SessionsEnded> EndSessions(int64_t id, int64_t callerID) {
        return repo_->EndSessions(id, callerID);
    }
    [[nodiscard]] Result<std::vector<Role>> GetRoles() { return repo_->GetRoles(); }

  private:
    std::shared_ptr<SQLiteUserManagementRepository> repo_;
};

}  // namespace taviro::modules::users
