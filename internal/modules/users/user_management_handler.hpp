#pragma once

#include <memory>

#include "internal/modules/users/user_management_usecase.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::users {

class UserManagementHandler {
  public:
    explicit UserManagementHandler(std::shared_ptr<UserManagementUsecase> usecase)
        : usecase_(std::move(usecase)) {}

    void ListUsers(shared::http::Ctx& c);
    void CreateUser(shared::http::Ctx& c);
    void DeleteUser(shared::http::Ctx& c);
    void ToggleUserStatus(shared::http::Ctx& c);
    void SetUserPassword(shared::http::Ctx& c);
    void ChangeUserRole(shared::http::Ctx& c);
    void GetRoles(shared::http::Ctx& c);
    // Another account's sessions: the list (none of them the caller's current one) and ending
    // them all.
    void ListUserSessions(shared::http::Ctx& c);
    void EndUserSessions(shared::http::Ctx& c);

  private:
    std::shared_ptr<UserManagementUsecase> usecase_;
};

}  // namespace taviro::modules::users
