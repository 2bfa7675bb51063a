/*
 * Decides whether a sign-in or a password change may go ahead, and records the attempts that later
 * decisions rest on. Both paths ask locked() before they compare a password, and both record a
 * wrong one through recordFailedAttempt, so failures in either count towards the same lockout of
 * the name. Time comes from now_ and the comparison from check_, both given at construction. The
 * remaining methods pass straight through to the repository.
 */
#include "internal/modules/auth/auth_usecase.hpp"

namespace taviro::modules::auth {

Result<User> AuthUsecase::Login(const std::string& username, const std::string& password,
                                const std::string& clientIP) {
    // No account has such a name: answered as a wrong password, without a lookup or a record.
    if (username.size() > auth::kMaxUsernameBytes) return Fail(std::string(kErrInvalidCredentials));

    auto isLocked = locked(username);
    if (!isLocked) return std::unexpected(isLocked.error());
    // While the name is locked even the right password is refused. No attempt is recorded on this
    // path, so further tries do not prolong the lockout.
    if (*isLocked) return Fail(std::string(kErrAccountLocked));

    auto user = repo_->GetByUsername(username);
    // Must run before the test of `user`: without an account the dummy hash is compared, so that
    // the time taken is like that for a known name.
    const bool matches = check_(user ? std::string_view(user->Password) : auth::kDummyPasswordHash, password);
    if (!user || !matches) {
        // Recorded under the name tried, whether or not an account has it.
        recordFailedAttempt(username, clientIP);
        return Fail(std::string(kErrInvalidCredentials));
    }
    // Tested after the password, so only someone who knows it learns that the account is disabled.
    // Neither a success nor a failure is recorded.
    if (!user->Active) return Fail(std::string(kErrAccountDisabled));

    recordAttempt(username, clientIP, true);
    return *user;
}

Result<> AuthUsecase::ChangePassword(int64_t userID, const std::string& currentPassword,
                                     const std::string& newPassword, const std::string& clientIP,
                                     const std::string& session) {
    auto user = repo_->GetByID(userID);
    // The outer result holds a database error, the inner value says whether the account exists.
    if (!user) return std::unexpected(user.error());
    if (!*user) return Fail(std::string(kErrInvalidCredentials));  // the account went meanwhile

    // The current password is a sign-in in all but name: the same lockout, the same record.
    auto isLocked = locked((*user)->Username);
    if (!isLocked) return std::unexpected(isLocked.error());
    if (*isLocked) return Fail(std::string(kErrAccountLocked));
    if (!check_((*user)->Password, currentPassword)) {
        recordFailedAttempt((*user)->Username, clientIP);
        return Fail(std::string(kErrInvalidCredentials));
    }

    // Hashing is slow by design, so it waits until the current password has passed.
    auto hash = HashPassword(newPassword);
    if (!hash) return Wrap("failed to hash password", hash.error());
    auto stored = repo_->UpdatePassword(userID, *hash, session);
    if (!stored) return Wrap("failed to store password", stored.error());
    // False means the repository stored nothing; it is answered like an account that is gone.
    if (!*stored) return Fail(std::string(kErrInvalidCredentials));
    return {};
}

Result<UserPermissions> AuthUsecase::GetUserPermissions(int64_t userID) {
    return repo_->GetUserPermissions(userID);
}

Result<> AuthUsecase::UpdateUserLanguage(int64_t userID, const std::string& language) {
    return repo_->UpdateUserLanguage(userID, language);
}

Result<std::vector<LoginAttempt>> AuthUsecase::GetRecentLoginAttempts(int64_t limit) {
    return repo_->GetRecentLoginAttempts(limit);
}

// Counts failures since the start of the window. With a limit of 3, two failures leave the name
// open and the third locks it. An error from the count is passed on, so a sign-in is refused when
// the lockout cannot be checked.
Result<bool> AuthUsecase::locked(const std::string& username) {
    const auto since = std::chrono::floor<std::chrono::seconds>(now_() - kLockoutWindow);
    auto failed = repo_->GetFailedAttempts(username, since.time_since_epoch().count());
    if (!failed) return std::unexpected(failed.error());
    return *failed >= kMaxFailedAttempts;
}

void AuthUsecase::recordAttempt(const std::string& username, const std::string& clientIP, bool successful) {
    LoginAttempt a;
    a.Username = username;
    // Cut to whole seconds, as the start of the window is in locked().
    a.Timestamp = std::chrono::floor<std::chrono::seconds>(now_());
    a.Successful = successful;
    a.IPAddress = clientIP;
    (void)repo_->RecordLoginAttempt(a);  // a lost record must not change the sign-in's outcome
}

void AuthUsecase::recordFailedAttempt(const std::string& username, const std::string& clientIP) {
    recordAttempt(username, clientIP, false);
}

std::shared_ptr<AuthUsecase> NewAuthUsecase(std::shared_ptr<UserRepository> repo) {
    return std::make_shared<AuthUsecase>(std::move(repo));
}

}  // namespace taviro::modules::auth
