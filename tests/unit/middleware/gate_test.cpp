#include <thread>

#include "pipeline_fixture.hpp"

namespace taviro::shared::middleware {
namespace {

using namespace std::chrono_literals;

class Gate : public Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        app_.Use(SessionGate(limiter_, *sessions_));
        app_.Group("").Get("/api/probe", [](http::Ctx& c) { c.Send("probe"); });
        app_.Group("").Get("/index.html", [](http::Ctx& c) { c.Send("page"); });
    }
    http::App app_;
};

TEST_F(Gate, SessionNeedsBothCookiesBoundToTheSameAccount) {
    const auto now = std::chrono::system_clock::now();
    auto token = *sessions_->Open(1, "admin", "10.0.0.1", "test", now);
    auto opened = ParseSessionText(*sessions_->Cipher().Open(token));
    ASSERT_TRUE(opened);
    const std::string session = opened->session;
    const std::string viewerSession =
        ParseSessionText(*sessions_->Cipher().Open(*sessions_->Open(2, "viewer", "", "", now)))->session;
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
         cookiesOf(*TokenCipher(SessionKey{}).Seal(FormatSessionText(session, "admin", now)), "1"), false},
        {"token naming no session", cookiesOf(*sessions_->Cipher().Seal(FormatTokenText("admin", now)), "1"),
         false},
        {"unknown session",
         cookiesOf(*sessions_->Cipher().Seal(FormatSessionText(std::string(32, 'a'), "admin", now)), "1"),
         false},
        {"another account's session",
         cookiesOf(*sessions_->Cipher().Seal(FormatSessionText(viewerSession, "admin", now)), "1"), false},
        {"another account's session and id",
         cookiesOf(*sessions_->Cipher().Seal(FormatSessionText(viewerSession, "admin", now)), "2"), false},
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
    // A session row older than a day opens nothing, whatever its token says.
    const std::string fresh = sessionCookies("viewer", "2");
    EXPECT_EQ(send(app_, "/api/probe", fresh).status, 200);
    sql("UPDATE t_sessions SET created = created - 86401 WHERE account_id = 2");
    EXPECT_EQ(send(app_, "/api/probe", fresh).status, 401);
    // A well-sealed text that is not a token of ours opens no session either.
    auto odd = *sessions_->Cipher().Seal("admin");
    EXPECT_EQ(send(app_, "/api/probe",
                   versions::TokenCookieName() + "=" + odd + "; " + versions::UserIDCookieName() + "=1")
                  .status,
              401);
}

// A session lasts while its row does: ending it refuses its cookies at once, and a restart (which
// empties the table) ends them all.
TEST_F(Gate, ASessionLastsWhileItsRowExists) {
    const std::string admin = sessionCookies("admin", "1");
    const std::string viewer = sessionCookies("viewer", "2");
    EXPECT_EQ(send(app_, "/api/probe", admin).status, 200);
    auto row = db_->QueryRow("SELECT id FROM t_sessions WHERE account_id = 1");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(sessions_->End(2, (*row)->Text(0)).value(), false);  // not the viewer's to end
    EXPECT_EQ(sessions_->End(1, (*row)->Text(0)).value(), true);
    EXPECT_EQ(send(app_, "/api/probe", admin).status, 401);
    EXPECT_EQ(send(app_, "/index.html", admin).status, 302);
    EXPECT_EQ(send(app_, "/api/probe", viewer).status, 200);
    ASSERT_TRUE(sessions_->Start());
    EXPECT_EQ(send(app_, "/api/probe", viewer).status, 401);
}

// A connection's requests share its memo: the token opened for one is not opened again while the
// cookie is the same, but the session, the account and its name are still read for each.
TEST_F(Gate, TheConnectionKeepsItsOpenedTokenButEveryRequestReadsItsSession) {
    const std::string admin = sessionCookies("admin", "1");
    const std::string viewer = sessionCookies("viewer", "2");
    http::ConnectionMemo memo;
    auto onConnection = [&](const std::string& cookies) {
        http::Request r;
        r.method = "GET";
        r.target = r.path = "/api/probe";
        r.peerIP = "10.8.0.1";
        r.headers.emplace_back("Cookie", cookies);
        r.memo = &memo;
        return app_.Handle(r).status;
    };
    EXPECT_EQ(onConnection(admin), 200);
    EXPECT_FALSE(memo.sealed.empty());
    // Another account's cookie on the same connection is its own session.
    EXPECT_EQ(onConnection(viewer), 200);
    EXPECT_EQ(onConnection(admin), 200);
    // The admin's token with the viewer's id: the token opens (kept) but the session is not 2's.
    const std::string token = admin.substr(0, admin.find(';'));
    EXPECT_EQ(onConnection(token + "; " + versions::UserIDCookieName() + "=2"), 401);
    // Ended elsewhere: the next request on the connection is refused though its token is kept.
    ASSERT_TRUE(sessions_->EndAll(1));
    EXPECT_EQ(onConnection(admin), 401);
    sql("UPDATE t_users SET active = 0 WHERE id = 2");
    EXPECT_EQ(onConnection(viewer), 401);
    // A cookie that does not open is never taken for the one kept.
    EXPECT_EQ(onConnection(token + "x; " + versions::UserIDCookieName() + "=1"), 401);
}

// last_seen is written off the request path, and only once it is a minute old.
TEST_F(Gate, LastSeenIsWrittenAtMostOnceAMinute) {
    const std::string a = sessionCookies("admin", "1");
    const std::string b = sessionCookies("viewer", "2");
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    sql("UPDATE t_sessions SET last_seen = " + std::to_string(now - 30) + " WHERE account_id = 1;" +
        "UPDATE t_sessions SET last_seen = " + std::to_string(now - 120) + " WHERE account_id = 2;");
    auto lastSeen = [&](int account) {
        return db_->QueryRow("SELECT last_seen FROM t_sessions WHERE account_id = ?", {account})
            .value()
            ->Int(0);
    };
    EXPECT_EQ(send(app_, "/api/probe", a).status, 200);
    EXPECT_EQ(send(app_, "/api/probe", b).status, 200);
    // The writer takes the notes in order: once b's is written, a's would have been too.
    for (int i = 0; i < 500 && lastSeen(2) == now - 120; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(lastSeen(2), now);
    EXPECT_EQ(lastSeen(1), now - 30);
}

TEST_F(Gate, DatabaseErrorMeansNoSession) {
    const std::string cookies = sessionCookies("admin", "1");
    sql("DROP TABLE t_users;");
    EXPECT_EQ(send(app_, "/api/probe", cookies).status, 401);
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
