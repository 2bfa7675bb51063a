#pragma once
// The account store over the shared SQLite pool. Nothing is cached: every call reads the database.

#include <memory>

#include "internal/modules/auth/user_repository.hpp"
#include "internal/shared/database/database.hpp"

namespace taviro::modules::auth::repositories {

class SQLiteUserRepository final : public UserRepository {
  public:
    explicit SQLiteUserRepository(std::shared_ptr<shared::database::Database> db) : db_(std::move(db)) {}

    [[nodiscard]] Result<entities::User> GetByUsername(const std::string& username) override;
    [[nodiscard]] Result<std::optional<entities::User>> GetByID(int64_t userID) override;
    [[nodiscard]] Result<bool> UpdatePassword(int64_t userID, const std::string& hash) override;
    [[nodiscard]] Result<int64_t> GetFailedAttempts(const std::string& username, int64_t since) override;
    [[nodiscard]] Result<std::vector<entities::LoginAttempt>> GetRecentLoginAttempts(int64_t limit) override;
    [[nodiscard]] Result<entities::UserPermissions> GetUserPermissions(int64_t userID) override;
    [[nodiscard]] Result<> RecordLoginAttempt(const entities::LoginAttempt& attempt) override;
    [[nodiscard]] Result<> UpdateUserLanguage(int64_t userID, const std::string& language) override;

  private:
    std::shared_ptr<shared::database::Database> db_;
};

std::shared_ptr<UserRepository> NewSQLiteUserRepository(std::shared_ptr<shared::database::Database> db);

}  // namespace taviro::modules::auth::repositories
