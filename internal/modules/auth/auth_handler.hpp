#pragma once
// HTTP side of sign-in: sign-in and sign-out, the signed-in user's permissions and language, and
// the recent sign-in attempts card.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/modules/auth/auth_usecase.hpp"
#include "internal/shared/http/ctx.hpp"
#include "internal/shared/registry/registry.hpp"

namespace taviro::modules::auth {

class AuthHandler {
  public:
    explicit AuthHandler(std::shared_ptr<AuthUsecase> authUsecase) : authUsecase_(std::move(authUsecase)) {}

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
    shared::registry::EnabledModules enabledModules_;
};

std::shared_ptr<AuthHandler> NewAuthHandler(std::shared_ptr<AuthUsecase> authUsecase);

}  // namespace taviro::modules::auth
