#pragma once
// The module contract and the ordered registry of modules (main fills it with the compiled-in ones,
// internal/modules/modules.hpp).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/shared/database/database.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/json/record.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::middleware {
class Sessions;
}
namespace taviro::shared::events {
class Hub;  // internal/shared/events/hub.hpp
}  // namespace taviro::shared::events

namespace taviro::shared::registry {

using EnabledModules = std::map<std::string, bool>;

class Registry;

// What start-up hands every module: made once by main before the server listens, read-only after.
struct Dependencies {
    std::shared_ptr<database::Database> DB;  // shared, never closed by a module
    const EnabledModules* Enabled = nullptr;
    const Registry* Modules = nullptr;  // every compiled-in module (the dashboard asks their cards)
    std::shared_ptr<middleware::Sessions> Sessions = nullptr;  // the sign-in sessions kept in DB
    events::Hub* Events = nullptr;                             // the pages' event streams; none when null
};

// A dashboard card.
struct Widget {
    std::string ID;
    std::string Title;
    std::string Description;
    std::string Endpoint;
    std::string Size;
    int RefreshRate = 0;
    std::string Permission;
    std::string Type;
};
template <class F>
void Fields(F& f, Widget& w) {
    f("id", w.ID);
    f("title", w.Title);
    f("description", w.Description);
    f("endpoint", w.Endpoint);
    f("size", w.Size);
    f("refresh_rate", w.RefreshRate);
    f("permission", w.Permission);
    f("type", w.Type);
}

class Module {
  public:
    virtual ~Module() = default;
    // Builds the module's objects and registers its routes.
    [[nodiscard]] virtual Result<> Initialize(http::App& app, const Dependencies& deps) = 0;
    [[nodiscard]] virtual std::string Name() const = 0;
    [[nodiscard]] virtual bool RequiresDB() const = 0;
};

// Optional: a module that offers dashboard cards.
class WidgetProvider {
  public:
    virtual ~WidgetProvider() = default;
    [[nodiscard]] virtual std::vector<Widget> GetWidgets() const = 0;
};

class Registry {
  public:
    void Register(std::unique_ptr<Module> module);
    // Initialises the enabled modules in registry order; the first error stops and is returned unchanged.
    [[nodiscard]] Result<> InitializeEnabled(http::App& app, const Dependencies& deps,
                                             const EnabledModules& enabled);
    [[nodiscard]] std::vector<std::string> ListModuleNames() const;
    // The cards of the enabled providers, concatenated in registry order.
    [[nodiscard]] std::vector<Widget> GetAllWidgets(const EnabledModules& enabled) const;

  private:
    std::vector<std::unique_ptr<Module>> modules_;
};

}  // namespace taviro::shared::registry
