/*
 * Implements the account store with SQL over a database handle that is given at construction and
 * used by each method. Callers obtain it from the factory function as a UserRepository, so they
 * depend on the interface and not on this class.
 */
#pragma once
// The account store over the shared SQLite pool. Nothing is cached: every call reads the database.

#include <memory>

#include "internal/modules/auth/user_repository.hpp"
#include "internal/shared/database/database.hpp"

namespace taviro::modules::auth {

// Holds no state but the database handle, so a change made by one call is seen by the next one
// through the database.
class SQLiteUserRepository final : public UserRepository {
  public:
    explicit SQLiteUserRepository(std::shared_ptr<shared::database::Database> db) : db_(std::move(db)) {}

    [[nodiscard]] Result<User> GetByUsername(const std::string& username) override;
    [[nodiscard]] Result<std::optional<User>> GetByID(int64_t userID) override;
    [[nodiscard]] Result<bool> UpdatePassword(int64_t userID, const std::string& hash,
                                              const std::string& keepSession) override;
    [[nodiscard]] Result<int64_t> GetFailedAttempts(const std::string& username, int64_t since) override;
    [[nodiscard]] Result<std::vector<LoginAttempt>> GetRecentLoginAttempts(int64_t limit) override;
    [[nodiscard]] Result<UserPermissions> GetUserPermissions(int64_t userID) override;
    [[nodiscard]] Result<> RecordLoginAttempt(const LoginAttempt& attempt) override;
    [[nodiscard]] Result<> UpdateUserLanguage(int64_t userID, const std::string& language) override;

  private:
    // Shared ownership keeps the database object alive as long as the repository. It is used
    // without a null check, so the constructor needs a real one.
    std::shared_ptr<shared::database::Database> db_;
};

std::shared_ptr<UserRepository> NewSQLiteUserRepository(std::shared_ptr<shared::database::Database> db);

}  // namespace taviro::modules::auth
