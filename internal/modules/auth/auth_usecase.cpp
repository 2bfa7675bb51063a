#include "internal/modules/auth/auth_usecase.hpp"

namespace taviro::modules::auth::usecases {

Result<entities::User> AuthUsecase::Login(const std::string& username, const std::string& password,
                                          const std::string& clientIP) {
    // No account has such a name: answered as a wrong password, without a lookup or a record.
    if (username.size() > auth::kMaxUsernameBytes) return Fail(std::string(kErrInvalidCredentials));

    const auto since = std::chrono::floor<std::chrono::seconds>(now_() - kLockoutWindow);
    auto failed = repo_->GetFailedAttempts(username, since.time_since_epoch().count());
    if (!failed) return std::unexpected(failed.error());
    if (*failed >= kMaxFailedAttempts) return Fail(std::string(kErrAccountLocked));

    auto user = repo_->GetByUsername(username);
    const bool matches =
        check_(user ? std::string_view(user->Password) : auth::kDummyPasswordHash, password);
    if (!user || !matches) {
        recordFailedAttempt(username, clientIP);
        return Fail(std::string(kErrInvalidCredentials));
    }
    if (!user->Active) return Fail(std::string(kErrAccountDisabled));

    recordAttempt(username, clientIP, true);
    return *user;
}

Result<entities::UserPermissions> AuthUsecase::GetUserPermissions(int64_t userID) {
    return repo_->GetUserPermissions(userID);
}

Result<> AuthUsecase::UpdateUserLanguage(int64_t userID, const std::string& language) {
    return repo_->UpdateUserLanguage(userID, language);
}

Result<std::vector<entities::LoginAttempt>> AuthUsecase::GetRecentLoginAttempts(int64_t limit) {
    return repo_->GetRecentLoginAttempts(limit);
}

void AuthUsecase::recordAttempt(const std::string& username, const std::string& clientIP, bool successful) {
    entities::LoginAttempt a;
    a.Username = username;
    a.Timestamp = std::chrono::floor<std::chrono::seconds>(now_());
    a.Successful = successful;
    a.IPAddress = clientIP;
    (void)repo_->RecordLoginAttempt(a);  // a lost record must not change the sign-in's outcome
}

void AuthUsecase::recordFailedAttempt(const std::string& username, const std::string& clientIP) {
    recordAttempt(username, clientIP, false);
}

std::shared_ptr<AuthUsecase> NewAuthUsecase(std::shared_ptr<repositories::UserRepository> repo) {
    return std::make_shared<AuthUsecase>(std::move(repo));
}

}  // namespace taviro::modules::auth::usecases
