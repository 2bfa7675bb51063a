#include "internal/modules/reboot/module.hpp"

namespace taviro::modules::reboot {

Result<> RebootModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> RebootModule::GetWidgets() const { return {}; }

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<RebootModule>(); }

}  // namespace taviro::modules::reboot
