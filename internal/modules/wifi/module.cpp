#include "internal/modules/wifi/module.hpp"

namespace taviro::modules::wifi {

Result<> WifiModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> WifiModule::GetWidgets() const { return {}; }

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<WifiModule>(); }

}  // namespace taviro::modules::wifi
