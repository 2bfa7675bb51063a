#include "internal/modules/users/module.hpp"

namespace taviro::modules::users {

Result<> UsersModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> UsersModule::GetWidgets() const { return {}; }

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<UsersModule>(); }

}  // namespace taviro::modules::users
