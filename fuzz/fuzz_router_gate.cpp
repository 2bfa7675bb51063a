// The request path through the session gate, the static files, the router and the permission
// guard of the product's build variant, over a real account database. Whatever the method, the
// request target and the cookies, no handler behind the guard runs without a session bound to an
// account holding the route's permission, nothing the variant closes is ever reached (however the
// path is written: letter case, %-escapes, "//", "..", a trailing slash), and no file outside the
// web root is ever sent.
//
// Input: byte 0 picks the session and the method; then the request target up to the first line
// feed; the rest is a Cookie header used when byte 0 asks for a client-made one.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/middleware/gate.hpp"
#include "internal/shared/middleware/guard.hpp"
#include "internal/shared/middleware/rate_limiter.hpp"
#include "internal/shared/middleware/session_token.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/versions/versions.hpp"
#include "support/account_db.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
namespace http = taviro::shared::http;
namespace mw = taviro::shared::middleware;
namespace versions = taviro::versions;

namespace {

[[noreturn]] void fault(const char* what, const std::string& target) {
    std::fprintf(stderr, "target %s\n", target.c_str());
    taviro::fuzz::Fault("fuzz_router_gate", what);
}

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-WEB-ROOT";

// What the last request reached, set by the probe handlers.
enum class Reached { Nothing, Login, ViewRoute, EditRoute, ClosedPath, ClosedModule };
Reached reached = Reached::Nothing;

http::Handler probe(Reached what) {
    return [what](http::Ctx& c) {
        reached = what;
        c.JSON(taviro::json::OrderedJson{{"ok", true}});
    };
}

struct World {
    taviro::testing::TempDir tmp;
    std::string adminCookies, viewerCookies, mismatchedCookies;
    std::unique_ptr<mw::RateLimiter> limiter = mw::NewRateLimiter(mw::kRequestsPerWindow, mw::kRequestWindow);
    std::shared_ptr<taviro::shared::database::Database> db;
    std::unique_ptr<mw::Sessions> sessions;
    http::App app;

    World() {
        // admin (id 1, role admin), viewer (id 2, role viewer).
        db = taviro::testing::OpenAccountDatabase((tmp.Path() / "accounts.db").string(),
                                                  {{"admin", "pw-admin", 1}, {"viewer", "pw-view", 3}});
        mw::SessionKey key;
        key.fill(0x42);
        sessions = std::make_unique<mw::Sessions>(db, key);
        adminCookies = cookies("admin", 1, "1");
        viewerCookies = cookies("viewer", 2, "2");
        mismatchedCookies = cookies("viewer", 2, "1");

        const fs::path web = tmp.Path() / "web";
        tmp.Write("web/index.html", "<html>index</html>");
        tmp.Write("web/login.html", "<html>login</html>");
        tmp.Write("web/css/style.css", "body{}");
        tmp.Write("secret.txt", std::string(kSecret));
        tmp.Write("webby/secret.txt", std::string(kSecret));  // a sibling whose name starts like the root
        fs::create_symlink(tmp.Path() / "secret.txt", web / "link.txt");
        fs::create_directory_symlink(tmp.Path(), web / "up");

        app.Use(mw::SessionGate(*limiter, *sessions));
        app.Static("/", web.string());
        app.Group("/api/auth").Post("/login", probe(Reached::Login));
        app.Group("/api/cellular")
            .Get("/status", mw::RequirePermission(db, "cellular", "view"), probe(Reached::ViewRoute))
            .Get("/apn/:plmn", mw::RequirePermission(db, "cellular", "view"), probe(Reached::ViewRoute))
            .Post("/apn/:plmn/config", mw::RequirePermission(db, "cellular", "edit"),
                  probe(Reached::EditRoute))
            .Post("/enable", mw::RequirePermission(db, "cellular", "edit"), probe(Reached::ClosedPath))
            .Post("/disable", mw::RequirePermission(db, "cellular", "edit"), probe(Reached::ClosedPath))
            .Post("/toggle", mw::RequirePermission(db, "cellular", "edit"), probe(Reached::ClosedPath));
        app.Group("/api/logs")
            .Get("/files", mw::RequirePermission(db, "logs", "view"), probe(Reached::ClosedModule));
        app.Group("/api/reboot")
            .Post("/", mw::RequirePermission(db, "reboot", "edit"), probe(Reached::ClosedModule));
        app.Group("/api/wifi")
            .Get("/status", mw::RequirePermission(db, "wifi", "view"), probe(Reached::ClosedModule));
    }

    // A session of account `account` (its row), with `id` as the user-id cookie.
    std::string cookies(const std::string& user, int64_t account, const std::string& id) {
        auto token = sessions->Open(account, user, "10.0.0.1", "fuzz");
        if (!token) fault("cannot seal a token", user);
        return versions::TokenCookieName() + "=" + *token + "; " + versions::UserIDCookieName() + "=" + id;
    }
};

// The request as the server makes it from the target: split at '?', path %-decoded once; a
// target that does not start with '/', holds a bad escape or decodes to a NUL is answered 400 by
// the server and never reaches the application.
bool toRequest(std::string_view target, http::Request& r) {
    r.target = std::string(target);
    auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    auto decoded = http::PercentDecode(rawPath, false);
    if (!rawPath.starts_with('/') || !decoded || decoded->find('\0') != std::string::npos) return false;
    r.path = std::move(*decoded);
    return true;
}

std::string sentBytes(const http::Response& res) {
    if (!res.file.Open()) return res.body;
    std::string out(res.file.Size(), '\0');
    ssize_t n = ::pread(res.file.Fd(), out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    static uint32_t client = 0;
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto nl = rest.find('\n');
    const std::string_view target = rest.substr(0, nl);
    const std::string_view clientCookies =
        nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);

    http::Request req;
    if (!toRequest(target, req)) return 0;
    constexpr std::array<const char*, 6> kMethods = {"GET", "POST", "HEAD", "DELETE", "PUT", "OPTIONS"};
    req.method = kMethods[(mode >> 2) % kMethods.size()];
    // A new address for every request keeps the rate limiter out of the way.
    ++client;
    req.peerIP = "10." + std::to_string((client >> 16) & 255) + "." + std::to_string((client >> 8) & 255) +
                 "." + std::to_string(client & 255);
    enum Session { None, Admin, Viewer, Mismatched, ClientMade };
    const auto session = static_cast<Session>(mode % 5);
    switch (session) {
        case Admin:
            req.headers.emplace_back("Cookie", world->adminCookies);
            break;
        case Viewer:
            req.headers.emplace_back("Cookie", world->viewerCookies);
            break;
        case Mismatched:
            req.headers.emplace_back("Cookie", world->mismatchedCookies);
            break;
        case ClientMade:
            req.headers.emplace_back("Cookie", std::string(clientCookies));
            break;
        case None:
            break;
    }

    reached = Reached::Nothing;
    const http::Response res = world->app.Handle(req);
    const std::string& t = req.target;
    const bool signedIn = session == Admin || session == Viewer;

    switch (reached) {
        case Reached::ClosedPath:
            fault("a path closed by the variant was reached", t);
        case Reached::ClosedModule:
            fault("a module closed by the variant was reached", t);
        case Reached::EditRoute:
            if (session != Admin) fault("an edit route ran without the edit permission", t);
            break;
        case Reached::ViewRoute:
            if (!signedIn) fault("a guarded route ran without a session", t);
            break;
        default:
            break;
    }
    std::string lowerPath = req.path;
    for (char& ch : lowerPath) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lowerPath.starts_with("/api/") && !lowerPath.starts_with("/api/auth/login") && !signedIn &&
        res.status != 401 && res.status != 429)
        fault("an API path without a session was not refused with 401", t);
    // A file sent from outside the root (answers that echo the path may hold the marker text).
    if ((res.file.Open() && sentBytes(res).find(kSecret) != std::string::npos) || res.body == kSecret)
        fault("a file outside the web root was sent", t);
    return 0;
}
