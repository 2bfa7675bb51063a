// Static files under a web root: confinement, index pages, content types, conditional requests and
// falling through to the routes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/shared/http/app.hpp"
#include "internal/shared/http/static_files.hpp"
#include "support/support.hpp"

namespace taviro::shared::http {
namespace {

namespace fs = std::filesystem;

class StaticFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_.Path() / "web";
        dir_.Write("web/index.html", "<h1>home</h1>");
        dir_.Write("web/login.html", "login");
        dir_.Write("web/css/style.css", "body{}");
        dir_.Write("web/js/app.js", "x()");
        dir_.Write("web/images/logo.PNG", "png");
        dir_.Write("web/data.bin", "bin");
        dir_.Write("web/docs/guide/index.html", "guide");
        dir_.Write("web/empty/readme.txt", "no index here");
        dir_.Write("secret.txt", "outside");  // beside the root, not in it
        dir_.Write("web2/x.txt", "sibling");  // a sibling whose name starts like the root
        fs::create_symlink(dir_.Path() / "secret.txt", root_ / "leak.txt");
        fs::create_symlink(dir_.Path(), root_ / "up");
        fs::create_symlink(dir_.Path() / "web2", root_ / "sib");
        fs::create_symlink(root_ / "css/style.css", root_ / "alias.css");  // stays inside: fine
        ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);            // must not block a worker

        app_.Static("/", root_.string());
        auto routes = app_.Group("");
        routes.Get("/api/ping", [](Ctx& c) { c.Send("pong"); });
        routes.Get("/fallthrough/:x", [](Ctx& c) { c.Send("route"); });
    }

    Response Get(const std::string& target, Headers headers = {}, std::string method = "GET") {
        Request r;
        r.method = std::move(method);
        const auto q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
        r.target = target;
        r.headers = std::move(headers);
        return app_.Handle(r);
    }

    // Reads the body of a static answer (sent as an open file).
    static std::string Body(Response& r) {
        if (!r.file.Open()) return r.body;
        std::string out(r.file.Size(), '\0');
        EXPECT_EQ(::pread(r.file.Fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
    }

    static std::string Header(const Response& r, std::string_view name) {
        const std::string* v = FindHeader(r.headers, name);
        return v ? *v : "";
    }

    testing::TempDir dir_;
    fs::path root_;
    App app_;
};

TEST_F(StaticFiles, ServesFilesWithTheirTypes) {
    struct Case {
        std::string path;
        std::string body;
        std::string type;
    };
    const Case cases[] = {
        {"/index.html", "<h1>home</h1>", "text/html; charset=utf-8"},
        {"/", "<h1>home</h1>", "text/html; charset=utf-8"},  // a directory answers its index.html
        {"/docs/guide", "guide", "text/html; charset=utf-8"},
        {"/docs/guide/", "guide", "text/html; charset=utf-8"},
        {"/css/style.css", "body{}", "text/css; charset=utf-8"},
        {"/js/app.js", "x()", "text/javascript; charset=utf-8"},
        {"/images/logo.PNG", "png", "image/png"},
        {"/data.bin", "bin", "application/octet-stream"},
        {"/alias.css", "body{}", "text/css; charset=utf-8"},  // a link that stays inside the root
    };
    for (const auto& tc : cases) {
        Response r = Get(tc.path);
        EXPECT_EQ(r.status, 200) << tc.path;
        EXPECT_EQ(Body(r), tc.body) << tc.path;
        EXPECT_EQ(Header(r, "Content-Type"), tc.type) << tc.path;
        EXPECT_FALSE(Header(r, "Last-Modified").empty()) << tc.path;
    }
}

TEST_F(StaticFiles, NeverLeavesTheRootAndNeverLists) {
    for (std::string p :
         {"/../secret.txt", "/css/../../secret.txt", "/css/..", "/..", "/leak.txt", "/up/secret.txt",
          "/sib/x.txt", "/empty", "/empty/", "/missing.html", "/index.html/x", "/pipe"}) {
        Response r = Get(p);
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_FALSE(r.file.Open()) << p;
        EXPECT_EQ(Body(r).find("outside"), std::string::npos) << p;
        EXPECT_EQ(Body(r).find("readme"), std::string::npos) << p;
    }
    // A path that names no file falls through to the routes behind.
    EXPECT_EQ(Get("/api/ping").body, "pong");
    EXPECT_EQ(Get("/fallthrough/..").body, "route");
    // Other methods are not served, they fall through (here to a 404).
    EXPECT_EQ(Get("/index.html", {}, "POST").status, 404);
}

TEST_F(StaticFiles, HeadAndIfModifiedSince) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "login.html").c_str(), &st), 0);
    auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);

    Response head = Get("/login.html", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.file.Size(), 5u);  // the server sends the length without the body

    Response first = Get("/login.html");
    std::string lastModified = Header(first, "Last-Modified");
    EXPECT_EQ(lastModified, HTTPDate(mtime));

    struct Case {
        std::string since;
        int status;
    };
    const Case cases[] = {
        {lastModified, 304},
        {HTTPDate(mtime + std::chrono::hours(1)), 304},
        {HTTPDate(mtime - std::chrono::seconds(1)), 200},
        {"not a date", 200},
    };
    for (const auto& tc : cases) {
        Response r = Get("/login.html", {{"If-Modified-Since", tc.since}});
        EXPECT_EQ(r.status, tc.status) << tc.since;
        // Every answer tells the browser to ask again before reusing its copy.
        EXPECT_EQ(Header(r, "Cache-Control"), "no-cache") << tc.since;
        if (tc.status == 304) {
            EXPECT_FALSE(r.file.Open());
        } else {
            EXPECT_EQ(Body(r), "login");
        }
    }
}

// A file asked for under its content's version is kept by the browser for good; pages and files
// asked for without a version are asked again every time (also when a 304 answers).
TEST_F(StaticFiles, VersionedFilesAreKeptForGood) {
    constexpr std::string_view kForGood = "public, max-age=31536000, immutable";
    struct Case {
        std::string target;
        Headers headers;
        int status;
        std::string_view cache;
    };
    const Case cases[] = {
        {"/js/app.js?v=0123abcd", {}, 200, kForGood},
        {"/css/style.css?x=1&v=ff", {}, 200, kForGood},
        {"/js/app.js?v=0123abcd",
         {{"If-Modified-Since", HTTPDate(std::chrono::system_clock::now())}},
         304,
         kForGood},
        {"/js/app.js", {}, 200, "no-cache"},
        {"/js/app.js?v=", {}, 200, "no-cache"},
        {"/js/app.js?version=1", {}, 200, "no-cache"},
        {"/login.html?v=0123abcd", {}, 200, "no-cache"},
        {"/?v=0123abcd", {}, 200, "no-cache"},
    };
    for (const auto& tc : cases) {
        Response r = Get(tc.target, tc.headers);
        EXPECT_EQ(r.status, tc.status) << tc.target;
        EXPECT_EQ(Header(r, "Cache-Control"), tc.cache) << tc.target;
    }
}

TEST_F(StaticFiles, AMissingRootServesNothing) {
    App app;
    app.Static("/", (dir_.Path() / "no-such-dir").string());
    app.Group("").Get("/x", [](Ctx& c) { c.Send("route"); });
    Request r;
    r.method = "GET";
    r.path = "/x";
    EXPECT_EQ(app.Handle(r).body, "route");
    r.path = "/";
    EXPECT_EQ(app.Handle(r).status, 404);
}

TEST(ContentTypeFor, KnownAndUnknownExtensions) {
    EXPECT_EQ(ContentTypeFor("a.svg"), "image/svg+xml");
    EXPECT_EQ(ContentTypeFor("a.JSON"), "application/json");
    EXPECT_EQ(ContentTypeFor("font.woff2"), "font/woff2");
    EXPECT_EQ(ContentTypeFor("noext"), "application/octet-stream");
    EXPECT_EQ(ContentTypeFor("a.tar.xyz"), "application/octet-stream");
}

}  // namespace
}  // namespace taviro::shared::http
