#pragma once
// The account store behind the sign-in module.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/auth/user.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::auth {

class UserRepository {
  public:
    virtual ~UserRepository() = default;

    // The first account with this name; an error when there is none.
    [[nodiscard]] virtual Result<User> GetByUsername(const std::string& username) = 0;
    // The account with this id; nullopt when there is none.
    [[nodiscard]] virtual Result<std::optional<User>> GetByID(int64_t userID) = 0;
    // Stores a new password hash for the account and, in the same transaction, ends its sessions
    // but `keepSession`; false when no account has this id.
    [[nodiscard]] virtual Result<bool> UpdatePassword(int64_t userID, const std::string& hash,
                                                      const std::string& keepSession) = 0;
    // Failed attempts for the name recorded strictly after `since` (seconds since the epoch).
    [[nodiscard]] virtual Result<int64_t> GetFailedAttempts(const std::string& username, int64_t since) = 0;
    // At most `limit` attempts, newest first; empty when none were recorded.
    [[nodiscard]] virtual Result<std::vector<LoginAttempt>> GetRecentLoginAttempts(int64_t limit) = 0;
    // The account's name, language and role, and the role's permissions less those of the modules
    // the build variant closes.
    [[nodiscard]] virtual Result<UserPermissions> GetUserPermissions(int64_t userID) = 0;
    // Records the attempt and, in the same transaction, drops the attempts beyond the newest
    // kKeptLoginAttempts that lie outside the lockout window before it.
    [[nodiscard]] virtual Result<> RecordLoginAttempt(const LoginAttempt& attempt) = 0;
    // An id that names no account is not an error.
    [[nodiscard]] virtual Result<> UpdateUserLanguage(int64_t userID, const std::string& language) = 0;
};

}  // namespace taviro::modules::auth
