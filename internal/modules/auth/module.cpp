#include "internal/modules/auth/module.hpp"

#include "internal/modules/auth/auth_handler.hpp"
#include "internal/modules/auth/auth_usecase.hpp"
#include "internal/modules/auth/sqlite_user_repository.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/events/events_route.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::modules::auth {

Result<> AuthModule::Initialize(shared::http::App& app, const shared::registry::Dependencies& deps) {
    auto repo = NewSQLiteUserRepository(deps.DB);
    auto usecase = NewAuthUsecase(repo);
    if (!deps.Sessions) return Fail("auth module requires the sessions");
    handler_ = NewAuthHandler(usecase, deps.Sessions);
    if (deps.Enabled) handler_->SetEnabledModules(*deps.Enabled);

    auto h = handler_;
    namespace audit = shared::audit;
    // The sign-in event names the account tried, which acts from the moment it succeeds.
    const auto signIn =
        audit::Audited("auth", [name = audit::BodyMember({"user", "username"})](shared::http::Ctx& c) {
            audit::Act act("sign-in", name(c));
            act.signsIn = true;
            return act;
        });
    auto api = app.Group("/api/auth");
    // Sign-in checks a bcrypt hash, tens of milliseconds of CPU: it runs on the slow lane, so a
    // burst of sign-ins never holds every request worker. Its body is a name and a password.
    api.BodyLimit(4 * 1024).Post("/login", shared::http::Lane::Slow, signIn,
                                 [h](shared::http::Ctx& c) { h->Login(c); });
    // Sign-out deletes the session's row: a write, off the I/O thread.
    // Routes that end sessions end their event streams too.
    using shared::events::CallerAccount;
    using shared::events::Noting;
    using shared::events::Touches;
    api.Post(
        "/logout", shared::http::Lane::Worker, audit::Audited("auth", "sign-out", audit::Self()),
        Noting(deps.Events, Touches::Sessions, CallerAccount, [h](shared::http::Ctx& c) { h->Logout(c); }));
    api.Get("/permissions", shared::http::Lane::Inline, [h](shared::http::Ctx& c) { h->GetPermissions(c); });
    api.Post("/language", shared::http::Lane::Worker, [h](shared::http::Ctx& c) { h->UpdateLanguage(c); });
    // Two bcrypt runs (the check and the new hash): slow lane. The body is two passwords.
    api.BodyLimit(4 * 1024).Post("/password", shared::http::Lane::Slow,
                                 audit::Audited("auth", "password-changed", audit::Self()),
                                 Noting(deps.Events, Touches::Sessions, CallerAccount,
                                        [h](shared::http::Ctx& c) { h->ChangePassword(c); }));
    // The account's own sessions.
    api.Get("/sessions", shared::http::Lane::Inline, [h](shared::http::Ctx& c) { h->ListSessions(c); });
    api.Delete("/sessions", shared::http::Lane::Worker,
               audit::Audited("accounts", "sessions-ended", audit::Self()),
               Noting(deps.Events, Touches::Sessions, CallerAccount,
                      [h](shared::http::Ctx& c) { h->EndOtherSessions(c); }));
    api.Delete("/sessions/:id", shared::http::Lane::Worker,
               audit::Audited("accounts", "sessions-ended", audit::Self()),
               Noting(deps.Events, Touches::Sessions, CallerAccount,
                      [h](shared::http::Ctx& c) { h->EndSession(c); }));

    auto widgets = app.Group("/api/widgets/auth");
    widgets.Get("/login-attempts", shared::http::Lane::Inline,
                shared::middleware::RequirePermission(deps.DB, "users", "view"),
                [h](shared::http::Ctx& c) { h->GetLoginAttemptsWidget(c); });
    return {};
}

std::vector<shared::registry::Widget> AuthModule::GetWidgets() const {
    return {
        {"login-attempts", "Recent Login Attempts", "Latest user login attempts",
         "/api/widgets/auth/login-attempts", "medium", 30, "view:users", "list"},
    };
}

std::unique_ptr<shared::registry::Module> NewModule() {
    return std::make_unique<AuthModule>();
}

}  // namespace taviro::modules::auth
