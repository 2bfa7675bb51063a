/*
 * Holds the two account operations that need more than a single repository call; the rest are
 * forwarded in the header. Creation settles the role id before the insert, and a status change
 * first rules out the caller's own account. The caller's rights and the last user manager are left
 * to the repository.
 */
#include "internal/modules/users/user_management_usecase.hpp"

#include "internal/modules/auth/password.hpp"

namespace taviro::modules::users {

Result<AccountChange> UserManagementUsecase::CreateUser(CreateUserRequest request, int64_t callerID) {
    if (request.Username.size() > modules::auth::kMaxUsernameBytes)
        return Failf("user name longer than {} bytes", modules::auth::kMaxUsernameBytes);
    // A name is looked up only without an id: with role_id 0 the role list is read, with role_id 3
    // the name is ignored. A name that matches no role leaves RoleID at 0.
    if (!request.Role.empty() && request.RoleID == 0) {
        auto roles = repo_->GetRoles();
        if (!roles) return Wrap("failed to read roles", roles.error());
        for (const auto& role : *roles) {
            if (role.Name == request.Role) {
                request.RoleID = role.ID;
                break;
            }
        }
    }
    return repo_->CreateUser(request, callerID);
}

Result<ToggleOutcome> UserManagementUsecase::ToggleUserStatus(int64_t id, const std::string& caller,
                                                              int64_t callerID) {
    if (!caller.empty()) {
        if (auto users = repo_->ListUsers(caller)) {
            // Id, name and active flag must all match, so only switching off one's own active
            // account is refused here. The list is read before the repository makes its change.
            for (const auto& u : *users)
                if (u.ID == id && u.Username == caller && u.Active) return ToggleOutcome::Self;
        }
    }
    auto changed = repo_->ToggleUserStatus(id, callerID);
    if (!changed) return std::unexpected(changed.error());
    switch (*changed) {
        case AccountChange::LastUserManager:
            return ToggleOutcome::LastUserManager;
        case AccountChange::Denied:
            return ToggleOutcome::Denied;
        default:
            return ToggleOutcome::Toggled;
    }
}

}  // namespace taviro::modules::users
