#include "internal/modules/users/module.hpp"

#include "internal/modules/users/user_management_handler.hpp"
#include "internal/modules/users/sqlite_user_management_repository.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::users {

Result<> UsersModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    auto repo = std::make_shared<SQLiteUserManagementRepository>(deps.DB);
    handler_ = std::make_shared<UserManagementHandler>(std::make_shared<UserManagementUsecase>(repo));
    using shared::http::Ctx;
    using shared::http::Lane;
    using shared::middleware::RequirePermission;
    auto h = handler_;
    app.Group("/api/users")
        .Get("/", Lane::Inline, RequirePermission("users", "view"), [h](Ctx& c) { h->ListUsers(c); })
        .Post("/", Lane::Slow, RequirePermission("users", "edit"), [h](Ctx& c) { h->CreateUser(c); })
        .Delete("/:id", Lane::Worker, RequirePermission("users", "edit"), [h](Ctx& c) { h->DeleteUser(c); })
        .Put("/:id/toggle", Lane::Worker, RequirePermission("users", "edit"), [h](Ctx& c) { h->ToggleUserStatus(c); })
        .Get("/roles", Lane::Inline, RequirePermission("users", "view"), [h](Ctx& c) { h->GetRoles(c); })
        .Get("/:id/sessions", Lane::Inline, RequirePermission("users", "view"), [h](Ctx& c) { h->ListUserSessions(c); })
        .Delete("/:id/sessions", Lane::Worker, RequirePermission("users", "edit"), [h](Ctx& c) { h->EndUserSessions(c); });
    // A password (bcrypt: slow lane) or a role id: small bodies.
    app.Group("/api/users").BodyLimit(4 * 1024)
        .Put("/:id/password", Lane::Slow, RequirePermission("users", "edit"), [h](Ctx& c) { h->SetUserPassword(c); })
        .Put("/:id/role", Lane::Worker, RequirePermission("users", "edit"), [h](Ctx& c) { h->ChangeUserRole(c); });
    return {};
}

std::vector<shared::registry::Widget> UsersModule::GetWidgets() const {
    return {};
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<UsersModule>();
}

}  // namespace taviro::modules::users
