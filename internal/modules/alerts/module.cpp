#include "internal/modules/alerts/module.hpp"

namespace taviro::modules::alerts {

Result<> AlertsModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> AlertsModule::GetWidgets() const {
    return {
        {"recent-errors", "Recent Errors", "Recent system errors from journal", "/api/widgets/alerts/system-errors", "medium", 60, "view:system", "list"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<AlertsModule>(); }

}  // namespace taviro::modules::alerts
