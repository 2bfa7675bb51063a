#include "internal/shared/middleware/gate.hpp"

#include <algorithm>
#include <array>

#include "internal/shared/middleware/guard.hpp"
#include "internal/shared/middleware/rate_limiter.hpp"
#include "internal/shared/middleware/session_token.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/shared/text/text.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::shared::middleware {
namespace {

// Paths an unsigned browser may fetch (compared whole, in lower case). The sign-in page's script is
// a file of its own, since pages run no inline script.
constexpr std::array<std::string_view, 7> kPublicPages = {
    "/login.html",
    "/js/login.js",
    "/css/style.css",
    "/css/bootstrap.min.css",
    "/css/bootstrap-icons.css",
    "/images/logo_ulvane.png",
    "/js/bootstrap.bundle.min.js",
};
constexpr std::string_view kLoginPath = "/api/auth/login";
constexpr std::string_view kLoginPage = "/login.html";

struct Session {
    std::string id;
    std::string account;
};

// The request's session, if it carries one: both cookies, a token that opens under the key, names
// a session and is younger than the session lifetime, a numeric id, and that session's row for
// that id, of an active account whose user name is the one sealed in the token. Read anew for
// every request, so an ended session, a deleted or a disabled account is refused at once.
std::optional<Session> sessionOf(const http::Ctx& c, Sessions& sessions) {
    const std::string token = c.Cookies(versions::TokenCookieName());
    const std::string idText = c.Cookies(versions::UserIDCookieName());
    if (token.empty() || idText.empty()) return std::nullopt;
    // The token opened last on this connection is not opened again while its cookie is the same:
    // opening is a pure function of the cookie under the key. Everything else is checked anew.
    http::ConnectionMemo* memo = c.Req().memo;
    std::string openedHere;
    std::string_view text;
    if (memo && memo->sealed == token) {
        text = memo->opened;
    } else {
        auto opened = sessions.Cipher().Open(token);
        if (!opened) return std::nullopt;
        std::string& kept = memo ? memo->opened : openedHere;
        kept = std::move(*opened);
        if (memo) memo->sealed = token;
        text = kept;
    }
    auto id = ParseUserID(idText);
    if (!id) return std::nullopt;
    auto sealed = ParseSessionText(text);
    if (!sealed) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    if (now - sealed->token.signedIn > kSessionLifetime) return std::nullopt;
    if (!sessions.Admits(sealed->session, *id, sealed->token.username, now)) return std::nullopt;
    return Session{std::move(sealed->session), std::move(sealed->token.username)};
}

}  // namespace

http::HeadHandler SessionGate(RateLimiter& limiter, Sessions& sessions) {
    return {[&limiter, &sessions](http::Ctx& c) {
        // Routes match without regard to letter case, so every path test is made in lower case.
        const std::string path = text::ToLower(c.Path());
        if (!limiter.allow(c.IP())) return c.Error(429, "Rate limit exceeded");
        if (path.starts_with(kLoginPath)) return c.Next();
        auto found = sessionOf(c, sessions);
        const bool session = found.has_value();
        if (session) {
            c.Locals(std::string(kSessionAccountLocal), std::move(found->account));
            c.Locals(std::string(kSessionIDLocal), std::move(found->id));
        }
        if (path.starts_with("/api/")) {
            if (!session) return c.Error(401, "Access denied");
            if (!versions::IsAPIAllowed(path)) return c.Error(403, "API not available in this version");
            return c.Next();
        }
        if (session) return c.Next();
        if (path != "/" && std::find(kPublicPages.begin(), kPublicPages.end(), path) != kPublicPages.end())
            return c.Next();
        c.Redirect(kLoginPage);
    }};
}

}  // namespace taviro::shared::middleware
