#include "internal/modules/system/module.hpp"

namespace taviro::modules::system {

Result<> SystemModule::Initialize(shared::http::App&, const shared::registry::Dependencies&) { return {}; }

std::vector<shared::registry::Widget> SystemModule::GetWidgets() const {
    return {
        {"system-cpu", "CPU Usage", "Current CPU usage percentage", "/api/widgets/system/cpu", "small", 5, "view:system", "progressbar"},
        {"system-memory", "Memory Usage", "Current memory usage percentage", "/api/widgets/system/memory", "small", 5, "view:system", "progressbar"},
        {"system-disk", "Disk Usage", "Current disk usage percentage", "/api/widgets/system/disk", "small", 20, "view:system", "progressbar"},
        {"system-stats", "System Stats", "Complete system statistics", "/api/widgets/system/stats", "medium", 20, "view:system", "list"},
        {"system-details", "System Details", "System information: serial, firmware, uptime, datetime", "/api/widgets/system/details", "medium", 1, "view:system", "info"},
        {"system-snapshot", "Log Snapshot", "Download complete system logs snapshot", "/api/widgets/system/snapshot", "small", 0, "view:system", "button"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() { return std::make_unique<SystemModule>(); }

}  // namespace taviro::modules::system
