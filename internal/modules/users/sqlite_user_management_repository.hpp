#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/modules/users/user_management.hpp"
#include "internal/shared/database/database.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::users {

// How a change of an account ended; only Done changed anything. An account can manage users while
// it is active and its role holds the permission (users, edit); the last such account is never
// deleted or disabled, so the device always keeps a way to manage its accounts. Denied: the change
// was above the caller's own rights (account_rights.hpp).
enum class AccountChange { Done, LastUserManager, Denied, UserNotFound };

// How a change of an account's role ended; only Done changed anything. Self (the caller's own
// account) is the use case's refusal.
enum class RoleChange { Done, Self, UserNotFound, RoleNotFound, LastUserManager, Denied };

// An account's sessions as another account asks for them: Done (with the list), UserNotFound or
// Denied.
struct SessionsOf {
    AccountChange outcome = AccountChange::Done;
    std::vector<shared::middleware::SessionRow> sessions;
};
struct SessionsEnded {
    AccountChange outcome = AccountChange::Done;
    int64_t ended = 0;
};

class SQLiteUserManagementRepository {
  public:
    // `sessions` are those of `db`.
    SQLiteUserManagementRepository(std::shared_ptr<shared::database::Database> db,
                                   std::shared_ptr<const shared::middleware::Sessions> sessions)
        : db_(std::move(db)), sessions_(std::move(sessions)) {}

    // Accounts with a known role: the caller's own first, the others by user name.
    [[nodiscard]] Result<std::vector<UserManagement>> ListUsers(const std::string& caller);
    // Every change below is made for the account `callerID` and refused (Denied) when it is above
    // that account's rights.
    //
    // Inserts an active account with the hash of the request's password and its role id (Done or
    // Denied). The password is hashed with bcrypt at cost 10; one over 72 bytes cannot be hashed
    // and fails.
    [[nodiscard]] Result<AccountChange> CreateUser(const CreateUserRequest& request, int64_t callerID);
    // A change of an existing account by another ends that account's sessions in the same
    // transaction (a password set, a new role, disabling, deleting).
    //
    // Deletes the account, unless that would leave no active account that can manage users
    // (AccountChange::LastUserManager: nothing changed).
    [[nodiscard]] Result<AccountChange> DeleteUser(int64_t id, int64_t callerID);
    // Flips the account's active flag, unless that would leave no active account that can manage
    // users (AccountChange::LastUserManager: nothing changed).
    [[nodiscard]] Result<AccountChange> ToggleUserStatus(int64_t id, int64_t callerID);
    // Stores the hash of a new password (hashed as CreateUser hashes it) for the account: Done,
    // UserNotFound or Denied.
    [[nodiscard]] Result<AccountChange> SetPassword(int64_t id, const std::string& password,
                                                    int64_t callerID);
    // Gives the account another role, unless the account or the role does not exist, or the
    // change would leave no active account that can manage users.
    [[nodiscard]] Result<RoleChange> ChangeRole(int64_t id, int64_t roleID, int64_t callerID);
    // The account's sessions, newest first.
    [[nodiscard]] Result<SessionsOf> ListSessions(int64_t id, int64_t callerID);
    // Ends all the account's sessions.
    [[nodiscard]] Result<SessionsEnded> EndSessions(int64_t id, int64_t callerID);
    // All roles by name.
    [[nodiscard]] Result<std::vector<Role>> GetRoles();

  private:
    // The rules every change of an existing account goes through (deletion, enabling and
    // disabling, roles): `change` runs in one transaction, only when account `id` is within the
    // caller's rights (else Denied), and is undone when it leaves no active account that can manage
    // users while one existed before.
    [[nodiscard]] Result<AccountChange> keepingAUserManager(
        int64_t id, int64_t callerID, const std::function<Result<>(shared::database::Conn&)>& change);

    std::shared_ptr<shared::database::Database> db_;
    std::shared_ptr<const shared::middleware::Sessions> sessions_;
};

}  // namespace taviro::modules::users
