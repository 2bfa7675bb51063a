#include "internal/modules/users/user_management_handler.hpp"

#include "internal/shared/middleware/guard.hpp"
#include "internal/modules/auth/password.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::modules::users {
namespace {

void fail(shared::http::Ctx& c, int status, std::string_view message) {
    c.Status(status).JSON(json::OrderedJson{{"error", message}});
}

void succeed(shared::http::Ctx& c) {
    c.JSON(json::OrderedJson{{"success", true}});
}

struct SetPasswordRequest {
    std::string Password;
};
template <class F>
void Fields(F& f, SetPasswordRequest& r) {
    f("password", r.Password);
}

struct ChangeRoleRequest {
    int64_t RoleID = 0;
};
template <class F>
void Fields(F& f, ChangeRoleRequest& r) {
    f("role_id", r.RoleID);
}

// The signed-in user's name as the permission guard stored it; empty when it could not.
std::string callerName(const shared::http::Ctx& c) {
    const std::string* name = c.Locals("username");
    return name ? *name : std::string();
}

}  // namespace

void UserManagementHandler::ListUsers(shared::http::Ctx& c) {
    auto users = usecase_->ListUsers(callerName(c));
    if (!users) return fail(c, 500, "Database error");
    c.JSON(json::ToJson(*users));
}

void UserManagementHandler::CreateUser(shared::http::Ctx& c) {
    CreateUserRequest req;
    if (!c.BodyParser(req)) return fail(c, 400, "Invalid request");
    if (req.Username.empty() || req.Password.empty() || (req.Role.empty() && req.RoleID == 0))
        return fail(c, 400, "Missing required fields");
    if (!usecase_->CreateUser(std::move(req))) return fail(c, 400, "User creation failed");
    c.Status(201).Send("User created successfully");
}

void UserManagementHandler::DeleteUser(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return fail(c, 400, "User ID required");
    auto deleted = usecase_->DeleteUser(*id);
    if (!deleted) return fail(c, 500, "Database error");
    if (*deleted == AccountChange::LastUserManager) return fail(c, 400, kErrLastUserManager);
    succeed(c);
}

void UserManagementHandler::ToggleUserStatus(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return fail(c, 400, "User ID required");
    auto outcome = usecase_->ToggleUserStatus(*id, callerName(c));
    if (!outcome) return fail(c, 500, "Database error");
    if (*outcome == ToggleOutcome::Self) return fail(c, 400, "Cannot disable yourself");
    if (*outcome == ToggleOutcome::LastUserManager) return fail(c, 400, kErrLastUserManager);
    succeed(c);
}

void UserManagementHandler::SetUserPassword(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return fail(c, 400, "User ID required");
    SetPasswordRequest req;
    if (!c.BodyParser(req)) return fail(c, 400, "Invalid request");
    if (!modules::auth::AcceptableNewPassword(req.Password))
        return fail(c, 400, modules::auth::kErrPasswordLength);
    auto stored = usecase_->SetPassword(*id, req.Password);
    if (!stored) return fail(c, 500, "Database error");
    if (!*stored) return fail(c, 404, "User not found");
    succeed(c);
}

void UserManagementHandler::ChangeUserRole(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return fail(c, 400, "User ID required");
    // The guard admitted the request on this cookie, so it names the caller's account.
    auto caller = shared::middleware::ParseUserID(c.Cookies(versions::UserIDCookieName()));
    if (!caller) return fail(c, 401, "Access denied");
    ChangeRoleRequest req;
    if (!c.BodyParser(req)) return fail(c, 400, "Invalid request");
    auto changed = usecase_->ChangeRole(*id, req.RoleID, *caller);
    if (!changed) return fail(c, 500, "Database error");
    switch (*changed) {
        case RoleChange::Done: return succeed(c);
        case RoleChange::Self: return fail(c, 400, "Cannot change your own role");
        case RoleChange::UserNotFound: return fail(c, 404, "User not found");
        case RoleChange::RoleNotFound: return fail(c, 400, "Role not found");
        case RoleChange::LastUserManager: return fail(c, 400, kErrLastUserManager);
    }
}

void UserManagementHandler::GetRoles(shared::http::Ctx& c) {
    auto roles = usecase_->GetRoles();
    if (!roles) return fail(c, 500, "Database error");
    c.JSON(json::ToJson(*roles));
}

}  // namespace taviro::modules::users
