/*
 * Turns sign-in, account and session requests into calls on AuthUsecase and Sessions, and their
 * outcomes into status codes and JSON. Login opens a session and sets two cookies, the sealed
 * token and the user id. Later requests take the account from the user-id cookie, and those that
 * concern sessions also take the session id the gate left in the request's locals. Logout and the
 * session routes get both through callerOf. Errors from the use case are told apart by their
 * message text, so the kErr constants must stay the same on both sides.
 */
#include "internal/modules/auth/auth_handler.hpp"

#include "internal/modules/auth/password.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/middleware/guard.hpp"
#include "internal/shared/middleware/session_token.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::modules::auth {
namespace {

using json::OrderedJson;
using shared::http::Ctx;
using std::chrono::system_clock;

// How many attempts the card asks the use case for.
constexpr int64_t kRecentAttempts = 10;

// The name may come as "user" or "username"; Login takes "user" unless it is empty.
struct LoginRequest {
    std::string User;
    std::string Username;
    std::string Password;
};
template <class F>
void Fields(F& f, LoginRequest& r) {
    f("user", r.User);
    f("username", r.Username);
    f("password", r.Password);
}

struct LanguageRequest {
    std::string Language;
};
template <class F>
void Fields(F& f, LanguageRequest& r) {
    f("language", r.Language);
}

struct PasswordChangeRequest {
    std::string CurrentPassword;
    std::string NewPassword;
};
template <class F>
void Fields(F& f, PasswordChangeRequest& r) {
    f("current_password", r.CurrentPassword);
    f("new_password", r.NewPassword);
}

// Sign-in answers: {"message", "success"} (members in name order).
void loginAnswer(Ctx& c, int status, std::string_view message) {
    c.Status(status).JSON(OrderedJson{{"message", message}, {"success", false}});
}

// The request's session as the gate found it: the account (the user-id cookie the gate tied to the
// session) and the session's id.
struct Caller {
    int64_t account = 0;
    std::string session;
};
// Gives nothing when the cookie does not parse as an id or the gate left no session id. The
// session routes answer that with 401, while Logout goes on to clear the cookies.
std::optional<Caller> callerOf(const Ctx& c) {
    auto id = shared::middleware::ParseUserID(c.Cookies(versions::UserIDCookieName()));
    const std::string* session = c.Locals(std::string(shared::middleware::kSessionIDLocal));
    if (!id || !session) return std::nullopt;
    return Caller{*id, *session};
}

}  // namespace

// Sign-in and sign-out both come through here, so the names and path agree; a browser replaces or
// drops a cookie only when these match.
void AuthHandler::setSessionCookies(Ctx& c, const std::string& token, const std::string& userID,
                                    system_clock::time_point expires) const {
    shared::http::Cookie cookie;
    cookie.path = "/";
    cookie.expires = expires;
    cookie.sameSite = "Lax";
    // Follows the request: a browser would not keep a Secure cookie set over plain HTTP.
    cookie.secure = c.Secure();
    cookie.name = versions::TokenCookieName();
    cookie.value = token;
    cookie.httpOnly = true;  // page scripts never need the sealed token
    c.Cookie(cookie);
    // The same object is reused, so path, expiry, SameSite and Secure are common to both cookies;
    // only name, value and httpOnly change.
    cookie.name = versions::UserIDCookieName();
    cookie.value = userID;
    // Unlike the token, the user id can be read by page scripts.
    cookie.httpOnly = false;
    c.Cookie(cookie);
}

void AuthHandler::Login(Ctx& c) {
    LoginRequest req;
    if (!c.BodyParser(req)) return loginAnswer(c, 400, "Invalid request");
    const std::string& name = req.User.empty() ? req.Username : req.User;

    auto user = authUsecase_->Login(name, req.Password, c.IP());
    if (!user) {
        // Only a lockout has its own status. A disabled account or a database error gets the same
        // 401 as a wrong password, so the answer does not say which it was.
        if (user.error().Message() == kErrAccountLocked) return loginAnswer(c, 423, kErrAccountLocked);
        return loginAnswer(c, 401, "Invalid credentials");
    }

    // Taken once, so the session's opening time and the cookies' expiry are counted from the same
    // moment.
    const auto now = system_clock::now();
    // The session is opened before any cookie is set; if that fails, the client gets a 500 and no
    // cookies.
    auto token = sessions_->Open(user->ID, user->Username, c.IP(), c.Get("User-Agent"), now);
    if (!token) return loginAnswer(c, 500, "Token generation failed");
    setSessionCookies(c, *token, std::to_string(user->ID), now + shared::middleware::kSessionLifetime);
    c.JSON(OrderedJson{{"message", "Login successful"}, {"success", true}, {"token", *token}});
}

void AuthHandler::Logout(Ctx& c) {
    // The session ends on the server too: its cookies open nothing from now on.
    if (auto caller = callerOf(c)) {
        // A failure here is only logged: the cookies are still cleared and the answer is still
        // success. Ending a session that is already gone is not logged, as only an error makes
        // `ended` false.
        if (auto ended = sessions_->End(caller->account, caller->session); !ended)
            shared::logger::Error("Failed to end session at sign-out: {}", ended.error().Message());
    }
    // An expiry one hour in the past makes the browser delete both cookies.
    setSessionCookies(c, "", "", system_clock::now() - std::chrono::hours(1));
    c.JSON(OrderedJson{{"success", true}});
}

void AuthHandler::GetPermissions(Ctx& c) {
    const std::string cookie = c.Cookies(versions::UserIDCookieName());
    if (cookie.empty()) return c.Error(401, "Access denied");
    auto id = shared::middleware::ParseUserID(cookie);
    // A missing cookie is answered with 401, one that does not parse as an id with 400.
    if (!id) return c.Error(400, "Access denied");

    // Read anew each time (one read of the account, its role and its permissions): a change of role
    // or of the role's permissions shows at once.
    auto perms = authUsecase_->GetUserPermissions(*id);
    if (!perms) return c.Error(500, "Access denied");
    OrderedJson kept = OrderedJson::array();
    // A permission is kept only if its module is in the map and switched on. A module missing from
    // the map counts as off, so until SetEnabledModules is called the list is empty.
    for (const auto& p : perms->Permissions) {
        auto on = enabledModules_.find(p.Module);
        if (on != enabledModules_.end() && on->second) kept.push_back(json::ToJson(p));
    }
    OrderedJson answer{
        {"language", perms->Language}, {"permissions", std::move(kept)}, {"username", perms->Username}};
    c.JSON(answer);
}

void AuthHandler::UpdateLanguage(Ctx& c) {
    const std::string cookie = c.Cookies(versions::UserIDCookieName());
    if (cookie.empty()) return c.Error(401, "Access denied");
    auto id = shared::middleware::ParseUserID(cookie);
    if (!id) return c.Error(400, "Invalid user ID");
    LanguageRequest req;
    if (!c.BodyParser(req)) return c.Error(400, "Invalid request");
    if (!authUsecase_->UpdateUserLanguage(*id, req.Language))
        return c.Error(500, "Failed to update language");
    c.JSON(OrderedJson{{"success", true}});
}

// The new password's bounds are checked here, before the use case, which leaves them to its
// caller; a bad length thus costs no bcrypt run and no failed attempt.
void AuthHandler::ChangePassword(Ctx& c) {
    const std::string cookie = c.Cookies(versions::UserIDCookieName());
    if (cookie.empty()) return c.Error(401, "Access denied");
    auto id = shared::middleware::ParseUserID(cookie);
    if (!id) return c.Error(400, "Invalid user ID");
    PasswordChangeRequest req;
    if (!c.BodyParser(req)) return c.Error(400, "Invalid request");
    if (!AcceptableNewPassword(req.NewPassword)) return c.Error(400, kErrPasswordLength);

    const std::string* session = c.Locals(std::string(shared::middleware::kSessionIDLocal));
    // Without a session id from the gate an empty one is passed, which names no session of the
    // caller's to keep.
    auto changed = authUsecase_->ChangePassword(*id, req.CurrentPassword, req.NewPassword, c.IP(),
                                                session ? *session : std::string());
    if (!changed) {
        const std::string& why = changed.error().Message();
        // `why` refers into `changed`, which must outlive these comparisons. Messages other than
        // these two, such as wrapped hashing or storage errors, become a 500.
        if (why == kErrAccountLocked) return c.Error(423, kErrAccountLocked);
        if (why == kErrInvalidCredentials) return c.Error(401, "Invalid credentials");
        return c.Error(500, "Failed to change password");
    }
    c.JSON(OrderedJson{{"success", true}});
}

void AuthHandler::GetLoginAttemptsWidget(Ctx& c) {
    auto attempts = authUsecase_->GetRecentLoginAttempts(kRecentAttempts);
    if (!attempts) return c.Error(500, "Failed to get login attempts");
    std::string body;
    // Ten attempts reserve 48 + 160 * 10 = 1648 bytes; this is an estimate, and a longer body
    // still grows as needed.
    body.reserve(48 +
                 160 * attempts->size());  // an attempt's JSON with its names: grown once, not by doubling
    body += R"({"attempts":)";
    // With no attempts the body is {"attempts":null,"total":0}, so a client must accept null in
    // place of an array.
    if (attempts->empty()) {
        body += "null";  // no attempts at all
    } else {
        body += '[';
        for (size_t i = 0; i < attempts->size(); ++i) {
            if (i > 0) body += ',';
            AppendLoginAttemptJSON(body, (*attempts)[i]);
        }
        body += ']';
    }
    body += R"(,"total":)";
    // Counts the attempts in this answer, not those in the database.
    body += std::to_string(attempts->size());
    body += '}';
    c.JSONText(std::move(body));
}

void AuthHandler::ListSessions(Ctx& c) {
    auto caller = callerOf(c);
    if (!caller) return c.Error(401, "Access denied");
    auto sessions = sessions_->List(caller->account);
    if (!sessions) return c.Error(500, "Database error");
    // The caller's own session id goes along with the list, so the answer can be built with regard
    // to the current session.
    c.JSON(shared::middleware::SessionsAnswer(*sessions, caller->session));
}

void AuthHandler::EndSession(Ctx& c) {
    auto caller = callerOf(c);
    if (!caller) return c.Error(401, "Access denied");
    // The id comes from the path but the account from the caller, so the two are looked up
    // together.
    auto ended = sessions_->End(caller->account, c.Params("id"));
    if (!ended) return c.Error(500, "Database error");
    // Two levels: an empty result is a failed call (500), while a false value inside it means no
    // session was ended (404).
    if (!*ended) return c.Error(404, "Session not found");
    c.JSON(OrderedJson{{"success", true}});
}

void AuthHandler::EndOtherSessions(Ctx& c) {
    auto caller = callerOf(c);
    if (!caller) return c.Error(401, "Access denied");
    // The second argument is the session to spare, so the caller stays signed in.
    auto ended = sessions_->EndAll(caller->account, caller->session);
    if (!ended) return c.Error(500, "Database error");
    c.JSON(OrderedJson{{"success", true}, {"ended", *ended}});
}

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<AuthUsecase> authUsecase,
                                            std::shared_ptr<shared::middleware::Sessions> sessions) {
    return std::make_shared<AuthHandler>(std::move(authUsecase), std::move(sessions));
}

}  // namespace taviro::modules::auth
