// The application driven directly with request records: routing, the request accessors, the answer
// helpers and the body binder.

#include <gtest/gtest.h>

#include <chrono>

#include "internal/shared/http/app.hpp"

namespace taviro::shared::http {
namespace {

// Builds a request as the router expects it: the path is taken as already decoded, while the query
// after the first '?' stays encoded in rawQuery. The target set here leaves the query out.
Request Req(std::string method, std::string path, Headers headers = {}, std::string body = {}) {
    Request r;
    r.method = std::move(method);
    auto q = path.find('?');
    if (q != std::string::npos) {
        r.rawQuery = path.substr(q + 1);
        path.resize(q);
    }
    // Copied before the next line moves the path away.
    r.target = path;
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.peerIP = "127.0.0.9";
    return r;
}

// An answer naming the route that produced it.
Handler Tag(std::string name) {
    return [name = std::move(name)](Ctx& c) { c.Send(name); };
}

// One table of paths against four routes: a fixed one, one with a parameter, one with two, and the
// root.
TEST(Router, MatchesPathsAsTheRulesSay) {
    App app;
    auto api = app.Group("/api");
    api.Get("/system/stats", Tag("stats"));
    api.Get("/users/:name", [](Ctx& c) { c.Send("user=" + c.Params("name")); });
    api.Get("/files/:dir/:file", [](Ctx& c) { c.Send(c.Params("dir") + "|" + c.Params("file")); });
    app.Group("").Get("/", Tag("root"));

    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/api/system/stats", 200, "stats"},
        {"/API/System/STATS", 200, "stats"},   // literal segments ignore letter case
        {"/api/system/stats/", 200, "stats"},  // one optional trailing slash
        {"/api/system/stats//", 404, ""},      // but only one
        {"/api//system/stats", 404, ""},       // empty segments are not collapsed
        {"/api/system/x/../stats", 404, ""},   // nor is ".." resolved
        {"/api/system", 404, ""},
        {"/api/system/stats/more", 404, ""},
        {"/api/users/AdMin", 200, "user=AdMin"},  // parameter values keep their case
        {"/api/users/J%41", 200, "user=J%41"},    // the path is already decoded once: no second decode
        {"/api/users/", 404, ""},                 // a parameter needs a non-empty segment
        {"/api/users//", 404, ""},
        {"/api/files/a/b.txt", 200, "a|b.txt"},
        {"/", 200, "root"},
    };
    for (const auto& tc : cases) {
        Response res = app.Handle(Req("GET", tc.path));
        EXPECT_EQ(res.status, tc.status) << tc.path;
        // The body is compared for answered rows only; the 404 rows leave theirs empty although
        // the framework does send a text.
        if (tc.status == 200) {
            EXPECT_EQ(res.body, tc.body) << tc.path;
        }
    }
    // The framework's 404 names the method and the path.
    EXPECT_EQ(app.Handle(Req("GET", "/nowhere")).body, "Cannot GET /nowhere");
}

// "/api/items/new" fits both of the first two routes, and the parameter route wins because it was
// registered first, not because of its form. The third differs from the first only in letter case,
// so it matches the same paths and is never reached.
TEST(Router, FirstRegisteredMatchWins) {
    App app;
    app.Group("").Get("/api/items/:id", Tag("param"));
    app.Group("").Get("/api/items/new", Tag("literal"));
    app.Group("").Get("/api/ITEMS/:id", Tag("second"));
    EXPECT_EQ(app.Handle(Req("GET", "/api/items/new")).body, "param");
    EXPECT_EQ(app.Handle(Req("GET", "/api/items/7")).body, "param");
}

TEST(Router, HeadRunsGetRoutesAndOtherMethodsGet405WithAllow) {
    App app;
    int runs = 0;
    app.Group("").Get("/api/x", [&](Ctx& c) {
        ++runs;
        c.Send("x");
    });
    app.Group("").Put("/api/x", Tag("put"));
    app.Group("").Post("/api/y", Tag("post"));

    Response head = app.Handle(Req("HEAD", "/api/x"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(runs, 1);  // the GET handler answered the HEAD request (the server drops the body)

    EXPECT_EQ(app.Handle(Req("PUT", "/api/x")).body, "put");

    // The Allow list is gathered by the same matching rules as routing, so other letter case and a
    // trailing slash still find both routes. HEAD is listed because GET is there; below, a path
    // with POST alone lists neither.
    Response del = app.Handle(Req("DELETE", "/API/x/"));
    EXPECT_EQ(del.status, 405);
    ASSERT_NE(FindHeader(del.headers, "Allow"), nullptr);
    EXPECT_EQ(*FindHeader(del.headers, "Allow"), "GET, HEAD, PUT");

    Response get = app.Handle(Req("GET", "/api/y"));
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(*FindHeader(get.headers, "Allow"), "POST");
    // A method matched further down the stack is not a 405.
    EXPECT_EQ(app.Handle(Req("POST", "/api/y")).status, 200);
}

// Head() walks the chain as far as the request's head allows. It returns true when that already
// gave an answer; otherwise the walk stands before a handler, and StoppedLane and StoppedBodyLimit
// tell where to run it and how much body it accepts.
TEST(Router, AWalkStopsAtItsRoutesLaneAndBodyLimit) {
    App app;
    // This has to be a HeadHandler: a plain middleware would stop the walk right here, and each
    // row would then report the middleware's lane instead of its route's.
    app.Use(HeadHandler{[](Ctx& c) { c.Next(); }});
    auto api = app.Group("/api/auth");
    // The limit holds for the login route alone. Logout is registered on the same group afterwards
    // and still reports 0, so BodyLimit leaves the group itself unchanged.
    api.BodyLimit(64).Post("/login", Lane::Slow, Tag("login"));
    api.Post("/logout", Lane::Inline, Tag("logout"));
    app.Group("/api/users").Put("/:id", Lane::Slow, Tag("update"));
    app.Group("/api/slow").Sub("/pages").Get("/big", Lane::Inline, Tag("big"));
    // The route's own head handler is passed through as well, so the walk stops only at the last
    // handler.
    app.Group("/api/cards").Get("/cpu", HeadHandler{[](Ctx& c) { c.Next(); }}, Tag("cpu"));
    struct Case {
        std::string method, path;
        bool answered;
        Lane lane;
        size_t limit;
    };
    const Case cases[] = {
        {"POST", "/api/auth/login", false, Lane::Slow, 64},
        {"POST", "/API/Auth/Login/", false, Lane::Slow, 64},   // the router's own rules
        {"GET", "/api/auth/login", true, Lane::Worker, 0},     // 405 on the head: no body needed
        {"POST", "/api/auth/login/x", true, Lane::Worker, 0},  // 404 likewise
        {"POST", "/api/auth/logout", false, Lane::Inline, 0},
        {"PUT", "/api/users/7", false, Lane::Slow, 0},
        {"HEAD", "/api/slow/pages/big", false, Lane::Inline, 0},  // HEAD runs the GET route, on its lane
        {"GET", "/api/cards/cpu", false, Lane::Worker, 0},        // unmarked: the workers
    };
    for (const auto& tc : cases) {
        Exchange ex(app, Req(tc.method, tc.path));
        EXPECT_EQ(ex.Head(), tc.answered) << tc.method << " " << tc.path;
        // An answered walk did not stop at a route, so the lane and limit in those rows are mere
        // fillers.
        if (tc.answered) continue;
        EXPECT_EQ(ex.StoppedLane(), tc.lane) << tc.method << " " << tc.path;
        EXPECT_EQ(ex.StoppedBodyLimit(), tc.limit) << tc.method << " " << tc.path;
    }
    // The lane changes where a route runs, not what it answers.
    EXPECT_EQ(app.Handle(Req("POST", "/api/auth/login")).body, "login");
}

TEST(Router, HeadHandlersJudgeBeforeTheBodyAndTheRestRunsAfter) {
    App app;
    std::string trail;
    app.Use(HeadHandler{[&](Ctx& c) {
        trail += "gate;";
        // Returning without Next ends the walk with this answer. The cast to void lets the call
        // stand in the return of a lambda that returns nothing.
        if (c.Get("X-Block") == "1") return (void)c.Status(401).Send("blocked");
        c.Locals("who", "alice");
        c.Next();
    }});
    app.Group("/api").Post("/items/:id", HeadHandler{[&](Ctx& c) {
                               trail += "guard;";
                               c.Next();
                           }},
                           [&](Ctx& c) {
                               trail += "handler;";
                               c.Send(*c.Locals("who") + " " + c.Params("id") + " " + std::string(c.Body()));
                           });

    // The gate refuses on the header alone, so neither the guard nor the handler leaves a mark in
    // the trail.
    Exchange refused(app, Req("POST", "/api/items/7", {{"X-Block", "1"}}));
    EXPECT_TRUE(refused.Head());
    EXPECT_EQ(refused.Res().status, 401);
    EXPECT_EQ(trail, "gate;");

    trail.clear();
    Exchange passed(app, Req("POST", "/api/items/7"));
    EXPECT_FALSE(passed.Head());
    EXPECT_EQ(trail, "gate;guard;");  // stopped before the handler that needs the body
    passed.Req().body = "body";       // read only now
    // Finish goes on from where Head stopped and does not start over: gate and guard appear once
    // in the trail, and the local and the parameter found on the way are still there.
    passed.Finish();
    EXPECT_EQ(trail, "gate;guard;handler;");
    EXPECT_EQ(passed.Res().body, "alice 7 body");

    // A plain middleware may read the body: the walk stops in front of it.
    App plain;
    plain.Use([](Ctx& c) { c.Next(); });
    plain.Group("").Get("/x", Lane::Inline, Tag("x"));
    Exchange ex(plain, Req("GET", "/x"));
    EXPECT_FALSE(ex.Head());
    // The route asks for Inline, but the walk stopped earlier, at the middleware, which names no
    // lane and so gets the workers.
    EXPECT_EQ(ex.StoppedLane(), Lane::Worker);
}

// Next runs the rest of the chain and then returns, so code after it sees the finished request.
// The trail records this nesting: the gate's second mark comes after the handler's.
TEST(Router, MiddlewareAndHandlerChainsRunInOrderAndShareLocals) {
    App app;
    std::string trail;
    app.Use([&](Ctx& c) {
        trail += "gate;";
        if (c.Get("X-Block") == "1") {
            c.Status(401).Send("blocked");
            // Without Next the chain ends here, so "gate-after;" is missing from the trail too.
            return;
        }
        c.Locals("username", "alice");
        c.Next();
        trail += "gate-after;";
    });
    auto guard = [&](Ctx& c) {
        trail += "guard;";
        c.Next();
    };
    app.Group("").Get("/api/me", guard, [&](Ctx& c) {
        trail += "handler;";
        // Locals gives a pointer, null for a key that was not set, so an absent value can be told
        // from an empty one.
        const std::string* user = c.Locals("username");
        c.Send(user ? *user : "none");
        EXPECT_EQ(c.Locals("absent"), nullptr);
        EXPECT_EQ(c.Locals(kSessionIDLocal), nullptr);  // a fixed slot never set
        c.Locals(kSessionIDLocal, "s1");
        c.Locals(std::string(kSessionIDLocal), "s2");  // the same key, however it is written
        c.Locals("taviro.other", "o");
        // Read back by plain text, the slot holds the later "s2": the constant, a string and a
        // literal with the same text all reach one value.
        EXPECT_EQ(*c.Locals("taviro.session-id"), "s2");
        EXPECT_EQ(*c.Locals("taviro.other"), "o");
    });

    Response ok = app.Handle(Req("GET", "/api/me"));
    EXPECT_EQ(ok.body, "alice");
    EXPECT_EQ(trail, "gate;guard;handler;gate-after;");

    trail.clear();
    // The header is sent as "x-block" and asked for as "X-Block"; names match in any letter case.
    Response blocked = app.Handle(Req("GET", "/api/me", {{"x-block", "1"}}));
    EXPECT_EQ(blocked.status, 401);
    EXPECT_EQ(trail, "gate;");

    // Locals belong to one request.
    App other;
    other.Use([](Ctx& c) {
        if (c.Path() == "/set") {
            c.Locals("k", "v");
            c.Locals(kUsernameLocal, "alice");
        }
        c.Next();
    });
    other.Group("").Get("/:any", [](Ctx& c) {
        // One key is free text and the other a fixed slot; both must be set or both be absent, so
        // that neither kind lingers from an earlier request.
        EXPECT_EQ(c.Locals("k") == nullptr, c.Locals(kUsernameLocal) == nullptr);
        c.Send(c.Locals("k") ? "seen" : "unseen");
    });
    EXPECT_EQ(other.Handle(Req("GET", "/set")).body, "seen");
    // Runs after "/set" on the same App, which is what would show a value left behind.
    EXPECT_EQ(other.Handle(Req("GET", "/get")).body, "unseen");
}

// The gate, the static files and the router all judge Request::path, the target decoded once. The
// server builds it (see server_test.cpp); here a gate that closes "/api/x" by prefix must see every
// spelling that reaches the route.
TEST(Router, GateAndRouterJudgeTheSamePath) {
    App app;
    app.Use([](Ctx& c) {
        std::string lower = c.Path();
        // tolower is undefined for negative values, which a plain char can hold for bytes above
        // 127; hence the cast to unsigned first.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.starts_with("/api/x")) {
            c.Status(403).Send("closed");
            return;
        }
        c.Next();
    });
    app.Group("").Get("/api/x", Tag("open"));
    // The first three spellings start with the closed prefix once lowered and are refused by the
    // gate. The other three slip past the prefix, but the router neither collapses "//" nor
    // resolves dots, so they match no route. If it began to do so, they would reach the route
    // ungated and this test would fail.
    for (std::string p : {"/api/x", "/API/X", "/api/x/", "/api//x", "/api/y/../x", "/api/./x"}) {
        Response r = app.Handle(Req("GET", p));
        EXPECT_NE(r.body, "open") << p;
    }
}

TEST(Ctx, CookiesQueryAndHeaders) {
    App app;
    std::string seen;
    app.Group("").Get("/q", [&](Ctx& c) {
        // The cookies come from two headers whose names differ in letter case. A pair splits at
        // its first '=', so "a=b=c" gives "b=c", and spaces and quotes around a value are removed.
        seen = c.Cookies("auth_token_monitor") + "|" + c.Cookies("user_id_monitor") + "|" +
               c.Cookies("quoted") + "|" + c.Cookies("missing") + "|" + c.Cookies("a");
        // The fallback serves only a name that is absent. A name given with an empty value yields
        // the empty text, and so does one with a broken escape such as "%zz". Names are decoded
        // too: "k%20ey" is found as "k ey".
        seen += "#" + c.Query("name") + "|" + c.Query("plus") + "|" + c.Query("empty", "fb") + "|" +
                c.Query("absent", "fb") + "|" + c.Query("bad", "fb") + "|" + c.Query("k ey");
        seen += "#" + c.Get("x-custom") + "|" + c.Get("X-CUSTOM") + "|" + c.Get("absent") + "|" + c.IP() +
                "|" + c.Method() + "|" + c.Path();
        c.Send("ok");
    });
    Response r = app.Handle(Req("GET", "/q?name=J%C3%BCrgen%26Co&plus=a+b&empty=&bad=%zz&k%20ey=v",
                                {{"Cookie", "auth_token_monitor=abc==; user_id_monitor=12"},
                                 {"cookie", " quoted=\"q v\" ;a=b=c"},
                                 {"X-Custom", "val"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(seen,
              "abc==|12|q v||b=c"
              "#J\xC3\xBCrgen&Co|a b||fb||v"
              "#val|val||127.0.0.9|GET|/q");
}

TEST(Ctx, SetCookieAndHeaderSafety) {
    App app;
    app.Group("").Get("/c", [](Ctx& c) {
        // Only name, value, expiry and SameSite are set, so the expected text also shows the
        // defaults: Path=/ and neither HttpOnly nor Secure.
        Cookie session;
        session.name = "auth_token_monitor";
        session.value = "tok=";
        session.expires = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
        session.sameSite = "Lax";
        c.Cookie(session);
        Cookie strict;
        strict.name = "s";
        strict.value = "1";
        strict.path = "/api";
        strict.httpOnly = strict.secure = true;
        strict.sameSite = "Strict";
        c.Cookie(strict);
        // A line break in the value would begin a header of its own, so the whole cookie is left
        // out; that is why two cookies are counted below, not three.
        Cookie evil;
        evil.name = "evil";
        evil.value = "x\r\nSet-Cookie: y=1";
        c.Cookie(evil);
        // Set reports a refusal by returning false and adds nothing. A line break is refused in
        // the value, even a lone "\n", and in the name.
        EXPECT_TRUE(c.Set("X-Ok", "fine"));
        EXPECT_FALSE(c.Set("X-Bad", "a\r\nInjected: 1"));
        EXPECT_FALSE(c.Set("X-Bad2", "a\nb"));
        EXPECT_FALSE(c.Set("X-Bad\r\nInjected", "v"));
        c.Redirect("/login\r\nX: 1");  // refused: no Location, status unchanged
        c.Send("body");
    });
    Response r = app.Handle(Req("GET", "/c"));
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> cookies;
    for (const auto& [k, v] : r.headers) {
        if (k == "Set-Cookie") cookies.push_back(v);
        // Checked over every header, so a break let in by any of the calls above would show here.
        EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << k;
    }
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0],
              "auth_token_monitor=tok=; Path=/; Expires=Mon, 02 Jan 2006 15:04:05 GMT; SameSite=Lax");
    EXPECT_EQ(cookies[1], "s=1; Path=/api; HttpOnly; Secure; SameSite=Strict");
    EXPECT_EQ(*FindHeader(r.headers, "x-ok"), "fine");
    EXPECT_EQ(FindHeader(r.headers, "X-Bad"), nullptr);
    EXPECT_EQ(FindHeader(r.headers, "Location"), nullptr);

    App redirect;
    redirect.Group("").Get("/", [](Ctx& c) { c.Redirect("/login.html"); });
    Response rr = redirect.Handle(Req("GET", "/"));
    EXPECT_EQ(rr.status, 302);
    EXPECT_EQ(*FindHeader(rr.headers, "Location"), "/login.html");
    EXPECT_TRUE(rr.body.empty());
}

// Every module's refusals go through Error: the status, JSON with the writer's escaping, and a text
// from outside (a file name, a program's words) kept as one string member.
TEST(Ctx, ErrorWritesTheErrorAnswer) {
    App app;
    app.Group("").Get("/e", [](Ctx& c) { c.Error(409, c.Query("m")); });
    Response r = app.Handle(Req("GET", "/e?m=%22a%22%3Cb%3E%26%5C%0A%E2%80%A8"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(*FindHeader(r.headers, "Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"\"a\"\u003cb\u003e\u0026\\\n\u2028"})");
}

TEST(HTTPDate, FormatsAndParsesRFC1123) {
    // Whole seconds, as the text holds nothing finer; otherwise parsing it back would not give an
    // equal time.
    auto t = std::chrono::system_clock::from_time_t(1700000000);
    EXPECT_EQ(HTTPDate(t), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), t);
    // A date without its zone is refused rather than taken as GMT.
    EXPECT_FALSE(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20"));
    EXPECT_FALSE(ParseHTTPDate("yesterday"));
    EXPECT_FALSE(ParseHTTPDate(""));
}

struct Login {
    std::string Username;
    std::string Password;
    int Attempts = 0;
};
// Ties each JSON name to a member by reference, so one list tells the parser what to fill. A
// member missing here would not be read from a body.
template <class F>
void Fields(F& f, Login& r) {
    f("username", r.Username);
    f("password", r.Password);
    f("attempts", r.Attempts);
}

TEST(Ctx, BodyParserTakesOnlyJSONThatFitsTheRecord) {
    App app;
    app.Group("").Post("/login", [](Ctx& c) {
        Login in;
        if (auto ok = c.BodyParser(in); !ok) {
            c.Status(400).Send("unparsable");
            return;
        }
        // The members are given as user, pass, n but expected as n, pass, user: the writer puts
        // them in order of name.
        c.JSON(json::Json{{"user", in.Username}, {"pass", in.Password}, {"n", in.Attempts}});
    });
    struct Case {
        std::string contentType;
        std::string body;
        int status;
        std::string answer;
    };
    // Names match in any letter case, unknown members are skipped, and null leaves the member at
    // its default. The content type may vary in case and carry parameters, but it must be there
    // and be JSON, even if the body would parse.
    const Case cases[] = {
        {"application/json", R"({"username":"bob","password":"p<w>","attempts":2})", 200,
         R"({"n":2,"pass":"p\u003cw\u003e","user":"bob"})"},
        {"Application/JSON; charset=utf-8", R"({"USERNAME":"bob","extra":[1]})", 200,
         R"({"n":0,"pass":"","user":"bob"})"},
        {"application/json", R"({"username":null})", 200, R"({"n":0,"pass":"","user":""})"},
        {"application/json", R"({"attempts":"2"})", 400, ""},   // a type that does not fit
        {"application/json", R"({"username":"bob")", 400, ""},  // not JSON
        {"application/json", "", 400, ""},
        {"text/plain", R"({"username":"bob"})", 400, ""},  // not a JSON body
        {"application/x-www-form-urlencoded", "username=bob", 400, ""},
        {"", R"({"username":"bob"})", 400, ""},
    };
    for (const auto& tc : cases) {
        Headers h;
        // An empty type in the table stands for a request without the header, not for one with an
        // empty value.
        if (!tc.contentType.empty()) h.emplace_back("Content-Type", tc.contentType);
        Response r = app.Handle(Req("POST", "/login", h, tc.body));
        EXPECT_EQ(r.status, tc.status) << tc.contentType << " " << tc.body;
        if (tc.status == 200) {
            EXPECT_EQ(r.body, tc.answer);
            EXPECT_EQ(*FindHeader(r.headers, "Content-Type"), "application/json");
        }
    }
}

TEST(PercentDecode, DecodesOnceAndRejectsMalformedEscapes) {
    EXPECT_EQ(PercentDecode("/api/%78", false), "/api/x");
    // "%25" becomes "%", and the "41" behind it stays plain text; a second pass would turn it into
    // "A".
    EXPECT_EQ(PercentDecode("%2541", false), "%41");
    EXPECT_EQ(PercentDecode("a+b", false), "a+b");
    // The second argument makes '+' a space, as query strings need; in a path it stays a plus.
    EXPECT_EQ(PercentDecode("a+b", true), "a b");
    EXPECT_EQ(PercentDecode("%e2%82%AC", false), "\xE2\x82\xAC");
    // One bad escape refuses the whole text, even when it comes last after good characters, as in
    // "a%".
    for (std::string_view bad : {"%", "%4", "%zz", "%4g", "a%"})
        EXPECT_FALSE(PercentDecode(bad, false)) << bad;
}

}  // namespace
}  // namespace taviro::shared::http
