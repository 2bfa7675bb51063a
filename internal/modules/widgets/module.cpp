#include "internal/modules/widgets/module.hpp"

namespace taviro::modules::widgets {

Result<> WidgetsModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<WidgetsModule>(); }

}  // namespace taviro::modules::widgets
