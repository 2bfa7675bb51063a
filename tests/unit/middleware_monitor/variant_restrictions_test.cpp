// The product variant's closed modules and API paths, seen through the guard, the gate and the
// account repository.
#include "../middleware/pipeline_fixture.hpp"

#include <set>

#include "internal/modules/auth/sqlite_user_repository.hpp"

namespace taviro::shared::middleware {
namespace {

// The fixture builds its cookies through these same functions, so a changed name would go
// unnoticed in the other tests; the literals here pin it.
TEST(MonitorVariant, Names) {
    EXPECT_EQ(versions::GetVersion(), "monitor");
    EXPECT_EQ(versions::TokenCookieName(), "auth_token_monitor");
    EXPECT_EQ(versions::UserIDCookieName(), "user_id_monitor");
}

// Adds no app of its own, because the guard test must run without the gate that the next test
// installs.
class Restrictions : public Pipeline {};

TEST_F(Restrictions, GuardRefusesClosedModulesBeforeAnythingElse) {
    http::App app;
    for (std::string module : {"logs", "wifi", "ethernet", "advanced", "reboot", "system"})
        app.Group("/api/" + module).Get("/x", RequirePermission(nullptr, module, "view"), [](http::Ctx& c) {
            c.Send("ran");
        });
    // No database and no cookie: the variant decides first.
    for (std::string module : {"logs", "wifi", "ethernet", "advanced", "reboot"}) {
        auto r = send(app, "/api/" + module + "/x");
        EXPECT_EQ(r.status, 403) << module;
        EXPECT_EQ(r.body, R"({"error":"Module not available in this version"})") << module;
    }
    // An open module passes the variant check and is refused for its missing cookie. The answer is
    // 401, not the 500 of a null database, so the cookie is looked at first.
    EXPECT_EQ(send(app, "/api/system/x").status, 401);
}

TEST_F(Restrictions, GateRefusesClosedPathsInAnyLetterCase) {
    http::App app;
    app.Use(SessionGate(limiter_, *sessions_));
    // Both routes would answer 200, so a 403 below comes from the gate and not from a path that
    // has no handler.
    app.Group("/api/cellular").Get("/:op", [](http::Ctx& c) { c.Send("ran"); });
    app.Group("/api/cellular").Get("/enable/:more", [](http::Ctx& c) { c.Send("ran"); });
    const std::string session = sessionCookies("admin", "1");
    // "enabled" and "enable/x" are refused too, so a path that merely continues a closed one
    // counts as closed.
    for (std::string path : {"/api/cellular/enable", "/API/Cellular/Enable", "/api/cellular/disable",
                             "/api/cellular/TOGGLE", "/api/cellular/enabled", "/api/cellular/enable/x"}) {
        auto r = send(app, path, session);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, R"({"error":"API not available in this version"})") << path;
        EXPECT_EQ(send(app, path).status, 401) << path;  // no session: refused as such first
    }
    // Served by the same "/:op" route, which shows that the rest of the module stays open.
    EXPECT_EQ(send(app, "/api/cellular/status", session).status, 200);
}

TEST_F(Restrictions, PermissionListLeavesClosedModulesOut) {
    auto repo = modules::auth::NewSQLiteUserRepository(db_);
    auto perms = repo->GetUserPermissions(1);  // admin: every pair
    ASSERT_TRUE(perms) << perms.error().Message();
    // Reduces the pairs to module names. The role holds every pair, so a module absent here was
    // left out by the repository, and the exact comparison also catches one that appears
    // unexpectedly.
    std::set<std::string> seen;
    for (const auto& p : perms->Permissions) seen.insert(p.Module);
    // The audit trail is open in the product build.
    EXPECT_EQ(seen, (std::set<std::string>{"audit", "cellular", "dashboard", "network", "system", "users"}));
}

}  // namespace
}  // namespace taviro::shared::middleware
