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

// The session a request's cookies name: views into the connection's memo (or into `kept`, for a
// request that came on no connection), valid while the request is handled.
struct Session {
    std::string_view id;
    std::string_view account;
};

// The request's session, if it carries one: both cookies, a token that opens under the key, names
// a session and is younger than the session lifetime, a numeric id, and that session's row for
// that id, of an active account whose user name is the one sealed in the token. Read anew for
// every request, so an ended session, a deleted or a disabled account is refused at once.
std::optional<Session> sessionOf(const http::Ctx& c, Sessions& sessions, http::ConnectionMemo& kept) {
    const std::string_view token = c.CookieView(versions::TokenCookieName());
    const std::string_view idText = c.CookieView(versions::UserIDCookieName());
    if (token.empty() || idText.empty()) return std::nullopt;
    // The token opened last on this connection is neither opened nor read again while its cookie is
    // the same: both are pure functions of the cookie under the key. Everything else is checked anew.
    http::ConnectionMemo& memo = c.Req().memo ? *c.Req().memo : kept;
    if (memo.sealed.empty() || memo.sealed != token) {
        memo.sealed.clear();
        auto opened = sessions.Cipher().Open(token);
        if (!opened) return std::nullopt;
        auto sealed = ParseSessionText(*opened);
        if (!sealed) return std::nullopt;
        memo.session = std::move(sealed->session);
        memo.username = std::move(sealed->token.username);
        memo.signedIn = sealed->token.signedIn;
        memo.sealed = token;
    }
    auto id = ParseUserID(idText);
    if (!id) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    if (now - memo.signedIn > kSessionLifetime) return std::nullopt;
    if (!sessions.Admits(memo.session, *id, memo.username, now)) return std::nullopt;
    return Session{memo.session, memo.username};
}

// `path` in lower case, in `buffer` when it fits, else in `spill`.
template <size_t N>
std::string_view lowerCase(std::string_view path, std::array<char, N>& buffer, std::string& spill) {
    char* out = buffer.data();
    if (path.size() > N) {
        spill.resize(path.size());
        out = spill.data();
    }
    std::transform(path.begin(), path.end(), out, [](char ch) { return text::ToLower(ch); });
    return {out, path.size()};
}

}  // namespace

http::HeadHandler SessionGate(RateLimiter& limiter, Sessions& sessions) {
    return {[&limiter, &sessions](http::Ctx& c) {
        // Routes match without regard to letter case, so every path test is made in lower case.
        std::array<char, 256> buffer;
        std::string spill;
        const std::string_view path = lowerCase(c.Path(), buffer, spill);
        if (!limiter.allow(c.IP())) return c.Error(429, "Rate limit exceeded");
        if (path.starts_with(kLoginPath)) return c.Next();
        http::ConnectionMemo kept;
        auto found = sessionOf(c, sessions, kept);
        const bool session = found.has_value();
        if (session) {
            c.Locals(kSessionAccountLocal, std::string(found->account));
            c.Locals(kSessionIDLocal, std::string(found->id));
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
