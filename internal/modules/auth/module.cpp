#include "internal/modules/auth/module.hpp"

namespace taviro::modules::auth {

Result<> AuthModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> AuthModule::GetWidgets() const {
    return {
        {"login-attempts", "Recent Login Attempts", "Latest user login attempts", "/api/widgets/auth/login-attempts", "medium", 30, "view:users", "list"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<AuthModule>(); }

}  // namespace taviro::modules::auth
