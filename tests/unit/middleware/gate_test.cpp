#include "pipeline_fixture.hpp"

namespace taviro::shared::middleware {
namespace {

using namespace std::chrono_literals;

class Gate : public Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        app_.Use(AuthMiddleware());
        app_.Group("").Get("/api/probe", [](http::Ctx& c) { c.Send("probe"); });
        app_.Group("").Get("/index.html", [](http::Ctx& c) { c.Send("page"); });
    }
    http::App app_;
};

TEST_F(Gate, SessionNeedsBothCookiesBoundToTheSameAccount) {
    auto token = *EncryptToken(FormatTokenText("admin", std::chrono::system_clock::now()));
    const std::string tokenCookie = versions::TokenCookieName() + "=" + token;
    const std::string idCookie = versions::UserIDCookieName();
    struct Case {
        std::string name;
        std::string cookies;
        bool session;
    };
    const Case cases[] = {
        {"both", tokenCookie + "; " + idCookie + "=1", true},
        {"token only", tokenCookie, false},
        {"id only", idCookie + "=1", false},
        {"empty token", versions::TokenCookieName() + "=; " + idCookie + "=1", false},
        {"id not a number", tokenCookie + "; " + idCookie + "=1x", false},
        {"id of another account", tokenCookie + "; " + idCookie + "=2", false},
        {"no such account", tokenCookie + "; " + idCookie + "=99", false},
        {"token of another key",
         versions::TokenCookieName() + "=" +
             *TokenCipher(SessionKey{}).Seal(FormatTokenText("admin", std::chrono::system_clock::now())) +
             "; " + idCookie + "=1",
         false},
        {"underscore in the name", sessionCookies("ops_2", "3"), true},
    };
    for (const auto& c : cases) {
        auto api = send(app_, "/api/probe", c.cookies);
        EXPECT_EQ(api.status, c.session ? 200 : 401) << c.name;
        if (!c.session) {
            EXPECT_EQ(api.body, R"({"error":"Access denied"})") << c.name;
        }
        auto page = send(app_, "/index.html", c.cookies);
        EXPECT_EQ(page.status, c.session ? 200 : 302) << c.name;
    }
}

TEST_F(Gate, ADisabledAccountHasNoSessionUntilEnabledAgain) {
    const std::string cookies = sessionCookies("admin", "1");
    EXPECT_EQ(send(app_, "/api/probe", cookies).status, 200);
    sql("UPDATE t_users SET active = 0 WHERE id = 1");
    auto api = send(app_, "/api/probe", cookies);
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(api.body, R"({"error":"Access denied"})");
    EXPECT_EQ(send(app_, "/index.html", cookies).status, 302);
    sql("UPDATE t_users SET active = 1 WHERE id = 1");
    EXPECT_EQ(send(app_, "/api/probe", cookies).status, 200);
}

TEST_F(Gate, TokenOlderThanTheCookieLifetimeOpensNoSession) {
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(send(app_, "/api/probe", sessionCookies("admin", "1", now - 23h)).status, 200);
    EXPECT_EQ(send(app_, "/api/probe", sessionCookies("admin", "1", now - 25h)).status, 401);
    EXPECT_EQ(send(app_, "/index.html", sessionCookies("admin", "1", now - 25h)).status, 302);
    // A well-sealed text that is not a token of ours opens no session either.
    auto odd = *EncryptToken("admin");
    EXPECT_EQ(send(app_, "/api/probe",
                   versions::TokenCookieName() + "=" + odd + "; " + versions::UserIDCookieName() + "=1")
                  .status,
              401);
}

TEST_F(Gate, DatabaseErrorMeansNoSession) {
    sql("DROP TABLE t_users;");
    EXPECT_EQ(send(app_, "/api/probe", sessionCookies("admin", "1")).status, 401);
}

TEST_F(Gate, PathsWithoutSession) {
    struct Case {
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"/", 302},
        {"/login.html", 404},  // passed on (no file here), not redirected
        {"/LOGIN.HTML", 404},
        {"/css/style.css", 404},
        {"/js/bootstrap.bundle.min.js", 404},
        {"/login.html.bak", 302},
        {"/index.html", 302},
        {"/api/auth/login", 404},  // exempt from the session test
        {"/API/Auth/Login", 404},
        {"/api/auth/logout", 401},
        {"/api", 302},
    };
    for (const auto& c : cases) {
        auto r = send(app_, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 302) {
            EXPECT_EQ(*http::FindHeader(r.headers, "Location"), "/login.html") << c.path;
            EXPECT_EQ(r.body, "") << c.path;
        }
    }
}

}  // namespace
}  // namespace taviro::shared::middleware
