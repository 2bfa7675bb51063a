/*
 * Settles what must be known before the repository changes an account: the role id behind a role
 * name, and whether a toggle would disable the caller's own account.
 */
#include "internal/modules/users/domain/usecases/user_management_usecase.hpp"

namespace taviro::modules::users {

Result<> UserManagementUsecase::CreateUser(CreateUserRequest request) {
    // A role id given by the request wins over the name. A name that matches no role leaves the id
    // at 0.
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
    return repo_->CreateUser(request);
}

Result<ToggleOutcome> UserManagementUsecase::ToggleUserStatus(int64_t id, const std::string& caller) {
    if (!caller.empty()) {
        if (auto users = repo_->ListUsers(caller)) {
            // Only an active own account is stopped, as toggling it would disable it.
            for (const auto& u : *users)
                if (u.ID == id && u.Username == caller && u.Active) return ToggleOutcome::Self;
        }
    }
    if (auto ok = repo_->ToggleUserStatus(id); !ok) return std::unexpected(ok.error());
    return ToggleOutcome::Toggled;
}

}  // namespace taviro::modules::users
