#include "internal/modules/logs/module.hpp"

namespace taviro::modules::logs {

Result<> LogsModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> LogsModule::GetWidgets() const { return {}; }

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<LogsModule>(); }

}  // namespace taviro::modules::logs
