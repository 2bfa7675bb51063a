#pragma once
// Sign-in rules: lockout after repeated failures, bcrypt check, disabled accounts, attempt records.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/modules/auth/password.hpp"
#include "internal/modules/auth/user_repository.hpp"

namespace taviro::modules::auth {

inline constexpr std::string_view kErrAccountLocked = "account locked due to too many failed attempts";
inline constexpr std::string_view kErrInvalidCredentials = "invalid credentials";
inline constexpr std::string_view kErrAccountDisabled = "account is disabled";

// A name is locked while this many failures lie within the lockout window (kLockoutWindow).
inline constexpr int64_t kMaxFailedAttempts = 3;

class AuthUsecase {
  public:
    using Now = std::function<std::chrono::system_clock::time_point()>;
    // Whether a password matches a stored hash (auth::CheckPassword).
    using PasswordCheck = std::function<bool(std::string_view hash, std::string_view password)>;

    explicit AuthUsecase(std::shared_ptr<UserRepository> repo, Now now = std::chrono::system_clock::now,
                         PasswordCheck check = auth::CheckPassword)
        : repo_(std::move(repo)), now_(std::move(now)), check_(std::move(check)) {}

    // The account when the name is not locked, the password matches and the account is active.
    // Errors: kErrAccountLocked, kErrInvalidCredentials, kErrAccountDisabled, or a database error.
    // A name longer than any account name fails at once, unrecorded; an unknown name costs one
    // password comparison as a known one does, so the answer's time does not tell them apart.
    [[nodiscard]] Result<User> Login(const std::string& username, const std::string& password,
                                     const std::string& clientIP);
    // Sets the account's own password after checking its current one, which counts as a sign-in:
    // a locked name is refused (kErrAccountLocked) and a wrong password is recorded as a failed
    // attempt (kErrInvalidCredentials). The new password's bounds are the caller's to check. The
    // account's other sessions end with the change; `session` (the caller's own) stays.
    [[nodiscard]] Result<> ChangePassword(int64_t userID, const std::string& currentPassword,
                                          const std::string& newPassword, const std::string& clientIP,
                                          const std::string& session);
    [[nodiscard]] Result<UserPermissions> GetUserPermissions(int64_t userID);
    [[nodiscard]] Result<> UpdateUserLanguage(int64_t userID, const std::string& language);
    [[nodiscard]] Result<std::vector<LoginAttempt>> GetRecentLoginAttempts(int64_t limit);

  private:
    // Whether the name has kMaxFailedAttempts failures within the lockout window.
    [[nodiscard]] Result<bool> locked(const std::string& username);
    void recordAttempt(const std::string& username, const std::string& clientIP, bool successful);
    void recordFailedAttempt(const std::string& username, const std::string& clientIP);

    std::shared_ptr<UserRepository> repo_;
    Now now_;
    PasswordCheck check_;
};

std::shared_ptr<AuthUsecase> NewAuthUsecase(std::shared_ptr<UserRepository> repo);

}  // namespace taviro::modules::auth
