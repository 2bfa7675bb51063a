/*
 * Sends requests through RequirePermission with no session gate in front, so the user-id cookie
 * alone names the account and the reply shows what the guard decided. The fixture puts guarded
 * routes over the account database that Pipeline opens, and their handlers echo what the guard
 * left in the context. Tests then alter the role tables with SQL between requests to show that the
 * next request reads them afresh.
 */
#include "pipeline_fixture.hpp"

namespace taviro::shared::middleware {
namespace {

// The guard alone (no gate in front), as on a route of a module.
class Guard : public Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        auto echo = [](http::Ctx& c) {
            const std::string* name = c.Locals("username");
            c.Send(name ? *name : "<none>");
        };
        app_.Group("").Get("/api/system/view", RequirePermission(db_, "system", "view"), echo);
        app_.Group("").Get("/api/system/edit", RequirePermission(db_, "system", "edit"), echo);
        app_.Group("").Get("/api/system/who", RequirePermission(db_, "system", "view"), [](http::Ctx& c) {
            auto account = AdmittedAccountOf(c);
            c.Send(account ? fmt::format("{} {}", account->ID, account->Admin ? "admin" : "user") : "<none>");
        });
    }
    std::string idCookie(const std::string& id) { return versions::UserIDCookieName() + "=" + id; }
    http::App app_;
};

TEST_F(Guard, ChecksTheRolesPermissionPair) {
    struct Case {
        std::string path;
        std::string cookies;
        int status;
        std::string body;
    };
    // The two 401 bodies differ by cause: a missing or empty id cookie is "not authenticated",
    // while an id that is no number, names no account or lacks the pair is "Access denied".
    const Case cases[] = {
        {"/api/system/view", idCookie("1"), 200, "admin"},
        {"/api/system/edit", idCookie("1"), 401, R"({"error":"Access denied"})"},  // nobody holds it
        {"/api/system/view", idCookie("2"), 200, "viewer"},
        {"/api/system/view", "", 401, R"({"error":"not authenticated"})"},
        {"/api/system/view", idCookie(""), 401, R"({"error":"not authenticated"})"},
        {"/api/system/view", idCookie("one"), 401, R"({"error":"Access denied"})"},
        {"/api/system/view", idCookie("42"), 401, R"({"error":"Access denied"})"},
    };
    for (const auto& c : cases) {
        auto r = send(app_, c.path, c.cookies);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.cookies;
        EXPECT_EQ(r.body, c.body) << c.path << " " << c.cookies;
    }
}

TEST_F(Guard, LeavesTheAdmittedAccountForTheHandler) {
    EXPECT_EQ(send(app_, "/api/system/who", idCookie("1")).body, "1 admin");
    // A leading plus sign is accepted, so "+2" is read as account 2.
    EXPECT_EQ(send(app_, "/api/system/who", idCookie("+2")).body, "2 user");
    // The role is read with the permissions, so a change shows on the next request.
    sql("UPDATE t_users SET role_id = 1 WHERE id = 2;");
    EXPECT_EQ(send(app_, "/api/system/who", idCookie("2")).body, "2 admin");
}

TEST_F(Guard, RoleChangesTakeEffectOnTheNextRequest) {
    ASSERT_EQ(send(app_, "/api/system/view", idCookie("2")).status, 200);
    // The viewer has role 3 and the admin role 1, so removing this one row must refuse account 2
    // and leave account 1 as it was.
    sql("DELETE FROM t_role_permissions WHERE role_id = 3 AND permission_id = "
        "(SELECT id FROM t_permissions WHERE module = 'system' AND name = 'view');");
    EXPECT_EQ(send(app_, "/api/system/view", idCookie("2")).status, 401);
    EXPECT_EQ(send(app_, "/api/system/view", idCookie("1")).status, 200);
}

TEST_F(Guard, UnreadablePermissionsAreAServerError) {
    // A failed permission query must answer 500, not a 401 that would look like a plain refusal.
    sql("DROP TABLE t_role_permissions;");
    auto r = send(app_, "/api/system/view", idCookie("1"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"permission check failed"})");
    // A null database gives the same 500 instead of reaching the handler.
    http::App unconnected;
    unconnected.Group("").Get("/api/system/view", RequirePermission(nullptr, "system", "view"),
                              [](http::Ctx& c) { c.Send("ran"); });
    EXPECT_EQ(send(unconnected, "/api/system/view", idCookie("1")).status, 500);
}

}  // namespace
}  // namespace taviro::shared::middleware
