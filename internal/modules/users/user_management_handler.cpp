/*
 * Turns the HTTP requests of the account administration into use case calls and their outcomes
 * into answers. Routes that act on one account first parse its id from the path, then find the
 * signed-in account, then read the body if they need one, so a bad id is answered before the use
 * case is reached. A Result without a value is a failure; a refusal such as Denied or
 * LastUserManager arrives as an ordinary value and is tested after it.
 */
#include "internal/modules/users/user_management_handler.hpp"

#include "internal/modules/auth/password.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::users {
namespace {

// Shared by the changes that have nothing to report beyond success; CreateUser and EndUserSessions
// build their own answers.
void succeed(shared::http::Ctx& c) {
    c.JSON(json::OrderedJson{{"success", true}});
}

// Carries the password as plain text from the body to the use case; the repository stores only its
// hash.
struct SetPasswordRequest {
    std::string Password;
};
template <class F>
void Fields(F& f, SetPasswordRequest& r) {
    f("password", r.Password);
}

// RoleID starts at 0 and is not checked here: a role that does not exist comes back from the use
// case as RoleNotFound.
struct ChangeRoleRequest {
    int64_t RoleID = 0;
};
template <class F>
void Fields(F& f, ChangeRoleRequest& r) {
    f("role_id", r.RoleID);
}

// The signed-in user's name as the permission guard stored it; empty when it could not.
std::string callerName(const shared::http::Ctx& c) {
    // Locals gives a null pointer when no name is stored. The empty string returned then makes
    // ToggleUserStatus in the use case skip its test for the caller's own account.
    const std::string* name = c.Locals("username");
    return name ? *name : std::string();
}

// The signed-in account the guard admitted; the routes that change accounts act for it.
std::optional<int64_t> callerID(const shared::http::Ctx& c) {
    // With nullopt the routes that need a caller deny access and never reach the use case, so no
    // change is made on behalf of an unknown account.
    auto admitted = shared::middleware::AdmittedAccountOf(c);
    if (!admitted) return std::nullopt;
    return admitted->ID;
}

}  // namespace

void UserManagementHandler::ListUsers(shared::http::Ctx& c) {
    // The name only decides the order of the list, the caller's own account first, so an empty one
    // is passed on as it is.
    auto users = usecase_->ListUsers(callerName(c));
    if (!users) return c.Error(500, "Database error");
    c.JSON(json::ToJson(*users));
}

void UserManagementHandler::CreateUser(shared::http::Ctx& c) {
    auto caller = callerID(c);
    // The caller is settled before the body is read, so a request without an admitted account is
    // denied whatever it contains.
    if (!caller) return shared::middleware::DenyAccess(c);
    CreateUserRequest req;
    if (!c.BodyParser(req)) return c.Error(400, "Invalid request");
    // Either form of the role is enough: a role name with role_id 0 passes, and so does role_id 3
    // without a name. Only a request with neither is refused here.
    if (req.Username.empty() || req.Password.empty() || (req.Role.empty() && req.RoleID == 0))
        return c.Error(400, "Missing required fields");
    // The request is moved into the use case, which may fill in its RoleID; req must not be read
    // after this line.
    auto created = usecase_->CreateUser(std::move(req), *caller);
    // Failures here include bad input, such as a user name that is too long or a password that
    // cannot be hashed, so the answer is 400 where the other routes give 500.
    if (!created) return c.Error(400, "User creation failed");
    if (*created == AccountChange::Denied) return shared::middleware::DenyAccess(c);
    c.Status(201).Send("User created successfully");
}

void UserManagementHandler::DeleteUser(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return c.Error(400, "User ID required");
    auto caller = callerID(c);
    if (!caller) return shared::middleware::DenyAccess(c);
    auto deleted = usecase_->DeleteUser(*id, *caller);
    if (!deleted) return c.Error(500, "Database error");
    if (*deleted == AccountChange::Denied) return shared::middleware::DenyAccess(c);
    // The last account able to manage users was kept and nothing was changed, so this is answered
    // as a refused request, not as a server failure.
    if (*deleted == AccountChange::LastUserManager) return c.Error(400, kErrLastUserManager);
    succeed(c);
}

void UserManagementHandler::ToggleUserStatus(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return c.Error(400, "User ID required");
    auto caller = callerID(c);
    if (!caller) return shared::middleware::DenyAccess(c);
    // The caller goes in twice: the name serves the check for the caller's own account, the id
    // serves the check of rights.
    auto outcome = usecase_->ToggleUserStatus(*id, callerName(c), *caller);
    if (!outcome) return c.Error(500, "Database error");
    if (*outcome == ToggleOutcome::Denied) return shared::middleware::DenyAccess(c);
    if (*outcome == ToggleOutcome::Self) return c.Error(400, "Cannot disable yourself");
    if (*outcome == ToggleOutcome::LastUserManager) return c.Error(400, kErrLastUserManager);
    succeed(c);
}

void UserManagementHandler::SetUserPassword(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return c.Error(400, "User ID required");
    auto caller = callerID(c);
    if (!caller) return shared::middleware::DenyAccess(c);
    SetPasswordRequest req;
    if (!c.BodyParser(req)) return c.Error(400, "Invalid request");
    // The use case leaves the password's bounds to its caller, so they have to be checked before
    // SetPassword is called.
    if (!modules::auth::AcceptableNewPassword(req.Password))
        return c.Error(400, modules::auth::kErrPasswordLength);
    auto stored = usecase_->SetPassword(*id, req.Password, *caller);
    if (!stored) return c.Error(500, "Database error");
    if (*stored == AccountChange::Denied) return shared::middleware::DenyAccess(c);
    if (*stored == AccountChange::UserNotFound) return c.Error(404, "User not found");
    succeed(c);
}

void UserManagementHandler::ChangeUserRole(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return c.Error(400, "User ID required");
    auto caller = callerID(c);
    if (!caller) return shared::middleware::DenyAccess(c);
    ChangeRoleRequest req;
    if (!c.BodyParser(req)) return c.Error(400, "Invalid request");
    auto changed = usecase_->ChangeRole(*id, req.RoleID, *caller);
    if (!changed) return c.Error(500, "Database error");
    // Each RoleChange value has its own case and there is no default, so a compiler can warn when
    // a value is added. Without a case for it the function would return with no answer set.
    switch (*changed) {
        case RoleChange::Done:
            return succeed(c);
        case RoleChange::Self:
            return c.Error(400, "Cannot change your own role");
        case RoleChange::UserNotFound:
            return c.Error(404, "User not found");
        case RoleChange::RoleNotFound:
            return c.Error(400, "Role not found");
        case RoleChange::LastUserManager:
            return c.Error(400, kErrLastUserManager);
        case RoleChange::Denied:
            return shared::middleware::DenyAccess(c);
    }
}

void UserManagementHandler::ListUserSessions(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return c.Error(400, "User ID required");
    auto caller = callerID(c);
    if (!caller) return shared::middleware::DenyAccess(c);
    auto listed = usecase_->ListSessions(*id, *caller);
    if (!listed) return c.Error(500, "Database error");
    // The outcome is tested before the list is used, because the list belongs to Done only; an
    // empty list alone would not tell a refusal from an account without sessions.
    if (listed->outcome == AccountChange::Denied) return shared::middleware::DenyAccess(c);
    if (listed->outcome == AccountChange::UserNotFound) return c.Error(404, "User not found");
    c.JSON(shared::middleware::SessionsAnswer(listed->sessions, {}));
}

void UserManagementHandler::EndUserSessions(shared::http::Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Params("id"));
    if (!id) return c.Error(400, "User ID required");
    auto caller = callerID(c);
    if (!caller) return shared::middleware::DenyAccess(c);
    auto ended = usecase_->EndSessions(*id, *caller);
    if (!ended) return c.Error(500, "Database error");
    if (ended->outcome == AccountChange::Denied) return shared::middleware::DenyAccess(c);
    if (ended->outcome == AccountChange::UserNotFound) return c.Error(404, "User not found");
    // The count lets the page say how many sessions were closed; 0 is answered as a success too.
    c.JSON(json::OrderedJson{{"success", true}, {"ended", ended->ended}});
}

void UserManagementHandler::GetRoles(shared::http::Ctx& c) {
    auto roles = usecase_->GetRoles();
    if (!roles) return c.Error(500, "Database error");
    c.JSON(json::ToJson(*roles));
}

}  // namespace taviro::modules::users
