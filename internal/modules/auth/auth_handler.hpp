#pragma once
// HTTP side of sign-in: sign-in and sign-out, the signed-in user's permissions and language, and
// the recent sign-in attempts card.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/modules/auth/auth_usecase.hpp"
#include "internal/shared/http/ctx.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::auth {

class AuthHandler {
  public:
    // `sessions` opens the session of a sign-in and lists and ends the caller's sessions.
    AuthHandler(std::shared_ptr<AuthUsecase> authUsecase,
                std::shared_ptr<shared::middleware::Sessions> sessions)
        : authUsecase_(std::move(authUsecase)), sessions_(std::move(sessions)) {}

    // Replaces the enabled-module map (called once while the module is set up).
    void SetEnabledModules(shared::registry::EnabledModules modules) { enabledModules_ = std::move(modules); }

    void Login(shared::http::Ctx& c);
    void Logout(shared::http::Ctx& c);
    void GetPermissions(shared::http::Ctx& c);
    void UpdateLanguage(shared::http::Ctx& c);
    // The signed-in account's own password, given its current one.
    void ChangePassword(shared::http::Ctx& c);
    void GetLoginAttemptsWidget(shared::http::Ctx& c);
    // The signed-in account's own sessions: the list, ending one, ending all but the current.
    void ListSessions(shared::http::Ctx& c);
    void EndSession(shared::http::Ctx& c);
    void EndOtherSessions(shared::http::Ctx& c);

  private:
    void setSessionCookies(shared::http::Ctx& c, const std::string& token, const std::string& userID,
                           std::chrono::system_clock::time_point expires) const;

    std::shared_ptr<AuthUsecase> authUsecase_;
    std::shared_ptr<shared::middleware::Sessions> sessions_;
    shared::registry::EnabledModules enabledModules_;
};

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<AuthUsecase> authUsecase,
                                            std::shared_ptr<shared::middleware::Sessions> sessions);

}  // namespace taviro::modules::auth
