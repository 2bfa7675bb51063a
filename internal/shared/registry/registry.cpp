/*
 * Owns the modules and walks them in the order they were registered, skipping those that the
 * caller's map does not enable, to initialise them or gather their cards.
 */
#include "internal/shared/registry/registry.hpp"

namespace taviro::shared::registry {
namespace {
// A name absent from the map counts as disabled, the same as one set to false.
bool enabledIn(const EnabledModules& enabled, const std::string& name) {
    auto it = enabled.find(name);
    return it != enabled.end() && it->second;
}
}  // namespace

void Registry::Register(std::unique_ptr<Module> module) {
    modules_.push_back(std::move(module));
}

Result<> Registry::InitializeEnabled(http::App& app, const Dependencies& deps,
                                     const EnabledModules& enabled) {
    for (auto& m : modules_) {
        if (!enabledIn(enabled, m->Name())) continue;
        // Modules initialised before the failing one stay so; nothing is undone here.
        if (auto r = m->Initialize(app, deps); !r) return r;
    }
    return {};
}

std::vector<std::string> Registry::ListModuleNames() const {
    std::vector<std::string> names;
    names.reserve(modules_.size());
    for (const auto& m : modules_) names.push_back(m->Name());
    return names;
}

std::vector<Widget> Registry::GetAllWidgets(const EnabledModules& enabled) const {
    std::vector<Widget> all;
    for (const auto& m : modules_) {
        if (!enabledIn(enabled, m->Name())) continue;
        // WidgetProvider is no base of Module, so only the run-time type tells whether a module
        // offers cards; null means it does not.
        const auto* provider = dynamic_cast<const WidgetProvider*>(m.get());
        if (!provider) continue;
        auto cards = provider->GetWidgets();
        all.insert(all.end(), cards.begin(), cards.end());
    }
    return all;
}

}  // namespace taviro::shared::registry
