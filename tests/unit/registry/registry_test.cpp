// The module registry: which modules are initialised, in what order, and which cards are offered.

#include "internal/shared/registry/registry.hpp"

#include <gtest/gtest.h>

#include "internal/modules/modules.hpp"

namespace taviro::shared::registry {
namespace {

// A module that records its initialisation and can fail it.
class FakeModule : public Module {
  public:
    // The module only borrows the log pointer, so the vector has to outlive the registry that owns
    // the module. Several modules share one vector, which is what makes their relative order
    // visible.
    FakeModule(std::string name, std::vector<std::string>* log, bool fail = false)
        : name_(std::move(name)), log_(log), fail_(fail) {}
    // The name is logged and the route added before the failure is returned. A failing module
    // therefore still shows up in the log, which lets a test tell "ran and failed" from "was never
    // reached".
    Result<> Initialize(http::App& app, const Dependencies& deps) override {
        log_->push_back(name_);
        EXPECT_NE(deps.Enabled, nullptr);
        app.Group("/api/" + name_).Get("/ping", [](http::Ctx& c) { c.Send("pong"); });
        if (fail_) return Failf("{} failed", name_);
        return {};
    }
    std::string Name() const override { return name_; }
    bool RequiresDB() const override { return false; }

  private:
    std::string name_;
    std::vector<std::string>* log_;
    bool fail_;
};

// Being a WidgetProvider as well as a Module is what sets this fake apart from a plain FakeModule,
// which can be enabled and still adds no cards. It passes no fail flag, so its initialisation
// succeeds.
class FakeProvider : public FakeModule, public WidgetProvider {
  public:
    FakeProvider(std::string name, std::vector<std::string>* log, std::vector<std::string> cards)
        : FakeModule(std::move(name), log), cards_(std::move(cards)) {}
    // Only ID is filled in, in the order the cards were given; the other members keep their
    // defaults, so compare these widgets through IDs().
    std::vector<Widget> GetWidgets() const override {
        std::vector<Widget> out;
        for (const auto& id : cards_) {
            Widget w;
            w.ID = id;
            out.push_back(w);
        }
        return out;
    }

  private:
    std::vector<std::string> cards_;
};

std::vector<std::string> IDs(const std::vector<Widget>& widgets) {
    std::vector<std::string> out;
    for (const auto& w : widgets) out.push_back(w.ID);
    return out;
}

// Sends a GET straight into the app and keeps just the status. A 404 means that no route was
// registered for the path, which is how the tests see that a module was left out.
int Status(const http::App& app, const std::string& path) {
    http::Request r;
    r.method = "GET";
    r.path = path;
    return app.Handle(r).status;
}

TEST(Registry, InitializesEnabledModulesInRegistryOrder) {
    std::vector<std::string> log;
    Registry reg;
    // Registered out of alphabetical order on purpose: registry order is what counts.
    reg.Register(std::make_unique<FakeProvider>("zeta", &log, std::vector<std::string>{"z1", "z2"}));
    reg.Register(std::make_unique<FakeModule>("mid", &log));
    reg.Register(std::make_unique<FakeProvider>("alpha", &log, std::vector<std::string>{"a1"}));
    reg.Register(std::make_unique<FakeProvider>("off", &log, std::vector<std::string>{"o1"}));

    // Three kinds of name are mixed here: enabled modules, "off", which is registered but
    // disabled, and "ghost", which is enabled but was never registered. The last must be passed
    // over without an error.
    EnabledModules enabled{{"alpha", true}, {"zeta", true}, {"mid", true}, {"off", false}, {"ghost", true}};
    http::App app;
    // The fakes look at nothing but deps.Enabled, so the first member can stay null.
    Dependencies deps{nullptr, &enabled};
    ASSERT_TRUE(reg.InitializeEnabled(app, deps, enabled));
    EXPECT_EQ(log, (std::vector<std::string>{"zeta", "mid", "alpha"}));
    EXPECT_EQ(Status(app, "/api/alpha/ping"), 200);
    EXPECT_EQ(Status(app, "/api/off/ping"), 404);  // disabled: no routes
    EXPECT_EQ(Status(app, "/api/ghost/ping"), 404);

    // Disabled and unknown names change nothing here; every registered module is listed.
    EXPECT_EQ(reg.ListModuleNames(), (std::vector<std::string>{"zeta", "mid", "alpha", "off"}));
    EXPECT_EQ(IDs(reg.GetAllWidgets(enabled)), (std::vector<std::string>{"z1", "z2", "a1"}));
    // A module missing from the map counts as disabled, so an empty map yields no cards at all.
    EXPECT_TRUE(reg.GetAllWidgets({}).empty());
    EXPECT_TRUE(reg.GetAllWidgets({{"mid", true}}).empty());  // enabled but no provider
}

TEST(Registry, FirstInitializationErrorStopsTheWalk) {
    std::vector<std::string> log;
    Registry reg;
    reg.Register(std::make_unique<FakeModule>("one", &log));
    reg.Register(std::make_unique<FakeModule>("two", &log, /*fail=*/true));
    // The third module would fail too. If the walk went on after "two", the log would gain
    // "three", and the error might become "three failed".
    reg.Register(std::make_unique<FakeModule>("three", &log, /*fail=*/true));
    EnabledModules enabled{{"one", true}, {"two", true}, {"three", true}};
    http::App app;
    auto r = reg.InitializeEnabled(app, {nullptr, &enabled}, enabled);
    // This has to be fatal, because error() is read on the next line and is meaningful only for a
    // failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "two failed");  // unchanged
    EXPECT_EQ(log, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(Status(app, "/api/one/ping"), 200);  // earlier ones stay initialised
}

// The compiled-in modules: names in their fixed order and the dashboard cards they offer.
TEST(Registry, CompiledInModulesAndCards) {
    // Declared before the registry, so it is destroyed after the modules that were built with it.
    network_changes::ChangeRoutes changes(nullptr);
    const Registry reg = modules::CompiledIn(changes);
    EXPECT_EQ(reg.ListModuleNames(),
              (std::vector<std::string>{"alerts", "audit", "auth", "cellular", "gps", "logs", "network",
                                        "reboot", "system", "users", "widgets", "wifi"}));
    // Built from the registry's own list, so a newly added module is switched on here by itself.
    // If it offers cards, the table below needs matching rows.
    EnabledModules all;
    for (const auto& n : reg.ListModuleNames()) all[n] = true;
    // Rows follow the module order, then each module's own card order. "wifi-status" comes from
    // the network module, not from wifi, and so stands right after "network-interfaces". The
    // values are positional: reordering the members of Widget would shift them.
    const std::vector<Widget> expected = {
        {"recent-errors", "Recent Errors", "Recent system errors from journal",
         "/api/widgets/alerts/system-errors", "medium", 60, "view:system", "list"},
        {"login-attempts", "Recent Login Attempts", "Latest user login attempts",
         "/api/widgets/auth/login-attempts", "medium", 30, "view:users", "list"},
        {"cellular-status", "Cellular Status", "Cellular connection status", "/api/widgets/cellular/status",
         "small", 15, "view:cellular", "status"},
        {"gps-location", "GPS Location", "Current GPS location and status", "/api/widgets/gps/location",
         "large", 30, "view:system", "map"},
        {"network-interfaces", "Network Interfaces", "Active network interfaces",
         "/api/widgets/network/interfaces", "medium", 30, "view:network", "list"},
        {"wifi-status", "WiFi Status", "WiFi connection status", "/api/widgets/network/wifi/status", "small",
         15, "view:wifi", "status"},
        {"system-cpu", "CPU Usage", "Current CPU usage percentage", "/api/widgets/system/cpu", "small", 5,
         "view:system", "progressbar"},
        {"system-memory", "Memory Usage", "Current memory usage percentage", "/api/widgets/system/memory",
         "small", 5, "view:system", "progressbar"},
        {"system-disk", "Disk Usage", "Current disk usage percentage", "/api/widgets/system/disk", "small",
         20, "view:system", "progressbar"},
        {"system-stats", "System Stats", "Complete system statistics", "/api/widgets/system/stats", "medium",
         20, "view:system", "list"},
        {"system-details", "System Details", "System information: serial, firmware, uptime, datetime",
         "/api/widgets/system/details", "medium", 1, "view:system", "info"},
        {"system-snapshot", "Log Snapshot", "Download complete system logs snapshot",
         "/api/widgets/system/snapshot", "small", 0, "view:system", "button"},
    };
    // Comparing the JSON text checks the cards in the form clients receive, every written field
    // and the order included.
    EXPECT_EQ(json::Dump(json::ToJson(reg.GetAllWidgets(all))), json::Dump(json::ToJson(expected)));

    struct Case {
        EnabledModules enabled;
        std::vector<std::string> ids;
    };
    const std::vector<std::string> systemCards = {"system-cpu",   "system-memory",  "system-disk",
                                                  "system-stats", "system-details", "system-snapshot"};
    // "gps" comes before "system" in the module list, so its card leads even though the case below
    // names system first.
    std::vector<std::string> gpsThenSystem = {"gps-location"};
    gpsThenSystem.insert(gpsThenSystem.end(), systemCards.begin(), systemCards.end());
    const Case cases[] = {
        {{{"system", true}}, systemCards},
        {{{"system", true}, {"gps", true}}, gpsThenSystem},
        {{{"widgets", true}}, {}},                       // not a provider
        {{{"logs", true}, {"users", true}}, {}},         // providers without cards
        {{{"system", false}, {"dashboard", true}}, {}},  // disabled, and a name of no module
        {{{"network", true}}, {"network-interfaces", "wifi-status"}},
    };
    for (const auto& tc : cases) EXPECT_EQ(IDs(reg.GetAllWidgets(tc.enabled)), tc.ids);
}

}  // namespace
}  // namespace taviro::shared::registry
