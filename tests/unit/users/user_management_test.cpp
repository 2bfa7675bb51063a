#include <gtest/gtest.h>
#include <sqlite3.h>

#include <tuple>

#include "internal/modules/auth/password.hpp"
#include "internal/modules/users/account_rights.hpp"
#include "internal/modules/users/sqlite_user_management_repository.hpp"
#include "internal/modules/users/user_management_usecase.hpp"
#include "internal/shared/files/files.hpp"
#include "support/support.hpp"

namespace taviro::modules::users {
namespace {

constexpr int64_t kAdmin = 2;  // the administrator's id below

// A real account database made from the device image's schema and seed (roles admin 1, operator 2,
// viewer 3), with accounts added straight through SQL.
class UsersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (dir_.Path() / "accounts.db").string();
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
        for (const char* file : {"db/schema.sql", "db/seed.sql"}) {
            auto sql = shared::files::ReadFile((testing::SourceDir() / file).string());
            ASSERT_TRUE(sql) << sql.error().Message();
            ASSERT_EQ(sqlite3_exec(raw, sql->c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(raw);
        }
        const char* accounts =
            "INSERT INTO t_users (id, username, password, role_id, active) VALUES "
            "(1, 'viewer', 'x', 3, 1), (2, 'admin', 'x', 1, 1), (3, 'operator', 'x', 2, 1), "
            "(4, 'Zed', 'x', 3, 0), (5, 'orphan', 'x', 99, 1);";
        ASSERT_EQ(sqlite3_exec(raw, accounts, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
        auto db = shared::database::Database::Open(path_);
        ASSERT_TRUE(db) << db.error().Message();
        db_ = *db;
        repo_ = std::make_shared<SQLiteUserManagementRepository>(
            db_, std::make_shared<shared::middleware::Sessions>(db_, shared::middleware::SessionKey{}));
        usecase_ = std::make_unique<UserManagementUsecase>(repo_);
    }

    [[nodiscard]] std::vector<std::string> names(const std::string& caller) {
        auto users = usecase_->ListUsers(caller);
        EXPECT_TRUE(users) << users.error().Message();
        std::vector<std::string> out;
        if (users)
            for (const auto& u : *users) out.push_back(u.Username);
        return out;
    }
    // role_id and active of an account, or nullopt when it does not exist.
    [[nodiscard]] std::optional<std::pair<int64_t, bool>> account(const std::string& name) {
        auto row = db_->QueryRow("SELECT role_id, active FROM t_users WHERE username = ?", {name});
        EXPECT_TRUE(row);
        if (!row || !*row) return std::nullopt;
        return std::pair{(*row)->Int(0), (*row)->Int(1) != 0};
    }

    testing::TempDir dir_;
    std::string path_;
    std::shared_ptr<shared::database::Database> db_;
    std::shared_ptr<SQLiteUserManagementRepository> repo_;
    std::unique_ptr<UserManagementUsecase> usecase_;
};

TEST_F(UsersTest, ListPutsTheCallerFirstThenNamesInByteOrder) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"operator", {"operator", "Zed", "admin", "viewer"}},
        {"admin", {"admin", "Zed", "operator", "viewer"}},
        {"viewer", {"viewer", "Zed", "admin", "operator"}},
        {"", {"Zed", "admin", "operator", "viewer"}},
    };
    for (const auto& [caller, want] : cases) EXPECT_EQ(names(caller), want) << caller;

    auto users = usecase_->ListUsers("operator");
    ASSERT_TRUE(users);
    const auto& op = users->front();
    EXPECT_EQ(json::Write(op),
              R"({"id":3,"username":"operator","role_id":2,"role":"operator","active":true})");
    EXPECT_EQ(json::Write(users->at(1)),
              R"({"id":4,"username":"Zed","role_id":3,"role":"viewer","active":false})");
}

TEST_F(UsersTest, CreateResolvesRolesAndStoresABcryptHash) {
    ASSERT_TRUE(usecase_->CreateUser({"newop", "secret", "operator", 0}, kAdmin));
    EXPECT_EQ(account("newop"), (std::pair<int64_t, bool>{2, true}));
    auto hash = db_->QueryRow("SELECT password FROM t_users WHERE username = 'newop'");
    ASSERT_TRUE(hash && *hash);
    std::string stored = (*hash)->Text(0);
    EXPECT_TRUE(stored.starts_with("$2b$10$")) << stored;
    EXPECT_TRUE(modules::auth::CheckPassword(stored, "secret"));

    // The role name must match exactly; an unmatched name leaves role id 0.
    ASSERT_TRUE(usecase_->CreateUser({"casey", "secret", "Operator", 0}, kAdmin));
    EXPECT_EQ(account("casey"), (std::pair<int64_t, bool>{0, true}));
    // A role id wins over the name.
    ASSERT_TRUE(usecase_->CreateUser({"byid", "secret", "admin", 3}, kAdmin));
    EXPECT_EQ(account("byid"), (std::pair<int64_t, bool>{3, true}));
}

TEST_F(UsersTest, CreateFailuresLeaveNoAccount) {
    EXPECT_TRUE(usecase_->CreateUser({"max72", std::string(72, 'p'), "", 3}, kAdmin));
    EXPECT_FALSE(usecase_->CreateUser({"long73", std::string(73, 'p'), "", 3}, kAdmin));
    EXPECT_EQ(account("long73"), std::nullopt);
    EXPECT_FALSE(usecase_->CreateUser({"admin", "another", "", 1}, kAdmin));  // user names are unique
    // No account name is longer than a sign-in accepts.
    EXPECT_TRUE(usecase_->CreateUser({std::string(255, 'n'), "pw", "", 3}, kAdmin));
    EXPECT_FALSE(usecase_->CreateUser({std::string(256, 'n'), "pw", "", 3}, kAdmin));
    EXPECT_EQ(account(std::string(256, 'n')), std::nullopt);
    auto admin = db_->QueryRow("SELECT COUNT(*) FROM t_users WHERE username = 'admin'");
    ASSERT_TRUE(admin && *admin);
    EXPECT_EQ((*admin)->Int(0), 1);
}

TEST_F(UsersTest, ToggleProtectsOnlyTheCallersOwnActiveAccount) {
    auto self = usecase_->ToggleUserStatus(2, "admin", kAdmin);
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, ToggleOutcome::Self);
    EXPECT_EQ(account("admin")->second, true);

    // Another account twice: back where it was.
    for (bool want : {false, true}) {
        auto t = usecase_->ToggleUserStatus(1, "admin", kAdmin);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, ToggleOutcome::Toggled);
        EXPECT_EQ(account("viewer")->second, want);
    }
    // Unknown ids succeed and change nothing.
    auto missing = usecase_->ToggleUserStatus(999, "admin", kAdmin);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, ToggleOutcome::Toggled);
    EXPECT_TRUE(usecase_->DeleteUser(999, kAdmin));

    // Without a caller name the check is skipped (a second administrator keeps the accounts
    // manageable, so the admin may be disabled).
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO t_users (id, username, password, role_id, active) VALUES (6, 'admin2', 'x', 1, 1)"));
    auto anonymous = usecase_->ToggleUserStatus(2, "", kAdmin);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(*anonymous, ToggleOutcome::Toggled);
    EXPECT_EQ(account("admin")->second, false);
    // A disabled caller may enable the own account again.
    EXPECT_EQ(*usecase_->ToggleUserStatus(2, "admin", kAdmin), ToggleOutcome::Toggled);
    EXPECT_EQ(account("admin")->second, true);
}

// The last active account whose role may edit users is neither deleted nor disabled, so the device
// keeps a way to manage its accounts; the caller's own account still answers "Cannot disable
// yourself" first.
TEST_F(UsersTest, TheLastUserManagerStays) {
    auto exec = [&](const std::string& statement) { ASSERT_TRUE(db_->Exec(statement)) << statement; };
    // admin (2) is the only active account whose role holds (users, edit).
    EXPECT_EQ(usecase_->DeleteUser(2, kAdmin).value(), AccountChange::LastUserManager);
    EXPECT_EQ(usecase_->ToggleUserStatus(2, "viewer", 1).value(), ToggleOutcome::Denied);  // above the viewer
    EXPECT_EQ(usecase_->ToggleUserStatus(2, "", kAdmin).value(), ToggleOutcome::LastUserManager);
    EXPECT_EQ(usecase_->ToggleUserStatus(2, "admin", kAdmin).value(), ToggleOutcome::Self);
    EXPECT_EQ(account("admin"), (std::pair<int64_t, bool>{1, true}));
    EXPECT_EQ(usecase_->DeleteUser(3, kAdmin).value(), AccountChange::Done);  // others go as before

    // A disabled administrator does not count until enabled.
    exec("INSERT INTO t_users (id, username, password, role_id, active) VALUES (6, 'admin2', 'x', 1, 0)");
    EXPECT_EQ(usecase_->DeleteUser(2, kAdmin).value(), AccountChange::LastUserManager);
    EXPECT_EQ(usecase_->ToggleUserStatus(6, "admin", kAdmin).value(), ToggleOutcome::Toggled);
    EXPECT_EQ(usecase_->ToggleUserStatus(2, "admin2", 6).value(), ToggleOutcome::Toggled);
    EXPECT_EQ(usecase_->DeleteUser(6, kAdmin).value(), AccountChange::LastUserManager);
    EXPECT_EQ(account("admin2"), (std::pair<int64_t, bool>{1, true}));
    EXPECT_EQ(usecase_->DeleteUser(2, kAdmin).value(), AccountChange::Done);  // disabled: may go

    // Any role that holds the permission counts, not only the administrator role.
    exec("INSERT INTO t_role_permissions (role_id, permission_id) VALUES (3, 14)");  // viewers: (users, edit)
    EXPECT_EQ(usecase_->DeleteUser(6, 6).value(), AccountChange::Done);
    EXPECT_EQ(usecase_->ToggleUserStatus(1, "", 1).value(), ToggleOutcome::LastUserManager);
    EXPECT_EQ(usecase_->DeleteUser(999, kAdmin).value(), AccountChange::Done);  // no such account
}

TEST_F(UsersTest, SetPasswordStoresANewHashOfTheAccount) {
    ASSERT_EQ(usecase_->SetPassword(3, "operator-secret", kAdmin).value(), AccountChange::Done);
    auto hash = db_->QueryRow("SELECT password FROM t_users WHERE id = 3");
    ASSERT_TRUE(hash && *hash);
    EXPECT_TRUE((*hash)->Text(0).starts_with("$2b$10$"));
    EXPECT_TRUE(modules::auth::CheckPassword((*hash)->Text(0), "operator-secret"));
    EXPECT_EQ(usecase_->SetPassword(999, "whatever-1", kAdmin).value(),
              AccountChange::UserNotFound);                                // no such account
    EXPECT_FALSE(usecase_->SetPassword(3, std::string(73, 'p'), kAdmin));  // cannot be hashed
    EXPECT_TRUE(modules::auth::CheckPassword(
        db_->QueryRow("SELECT password FROM t_users WHERE id = 3").value()->Text(0), "operator-secret"));
}

// A role change is refused for the caller's own account, an unknown account or role, and when it
// would leave no active account that can manage users; nothing changes then.
TEST_F(UsersTest, ChangeRoleAndItsRefusals) {
    // A disabled administrator (6) may still act through a session it opened before; it does not
    // count as a manager.
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO t_users (id, username, password, role_id, active) VALUES (6, 'admin2', 'x', 1, 0)"));
    const std::vector<std::tuple<int64_t, int64_t, int64_t, RoleChange>> cases = {
        {2, 3, 2, RoleChange::Self},  // admin (2) on the own account
        {999, 1, 2, RoleChange::UserNotFound},
        {3, 99, 2, RoleChange::RoleNotFound},
        {3, 0, 2, RoleChange::RoleNotFound},     // no role id given
        {2, 3, 1, RoleChange::Denied},           // the viewer (1) on an administrator
        {3, 1, 2, RoleChange::Done},             // operator becomes an administrator
        {2, 3, 3, RoleChange::Done},             // and demotes the admin
        {3, 3, 6, RoleChange::LastUserManager},  // the only active manager left
    };
    for (const auto& [id, role, caller, want] : cases) {
        auto got = usecase_->ChangeRole(id, role, caller);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, want) << id << " to role " << role;
    }
    EXPECT_EQ(account("operator"), (std::pair<int64_t, bool>{1, true}));
    EXPECT_EQ(account("admin"), (std::pair<int64_t, bool>{3, true}));
    EXPECT_EQ(account("viewer"), (std::pair<int64_t, bool>{3, true}));
    db_->Close();
    EXPECT_FALSE(usecase_->ChangeRole(1, 2, 3));
}

// No account acts above its own rights: a role that manages users but holds less than the
// administrators' may neither give a role it does not fully hold nor touch an account whose role
// holds more than its own; its equals and those below it stay its to manage.
TEST_F(UsersTest, NoAccountActsAboveItsOwnRights) {
    auto exec = [&](const std::string& statement) { ASSERT_TRUE(db_->Exec(statement)) << statement; };
    // manager (role 4): the operator's permissions and (users, view/edit); mgr is account 7.
    exec("INSERT INTO t_roles (id, name) VALUES (4, 'manager')");
    exec(
        "INSERT INTO t_role_permissions (role_id, permission_id) SELECT 4, permission_id FROM "
        "t_role_permissions WHERE role_id = 2 UNION SELECT 4, id FROM t_permissions WHERE module = 'users'");
    exec("INSERT INTO t_users (id, username, password, role_id, active) VALUES (7, 'mgr', 'x', 4, 1)");

    struct Case {
        int64_t caller, subject;
        bool role, want;  // subject is a role (MayGiveRole) or an account (MayActOn)
    };
    const std::vector<Case> cases = {
        {7, 1, true, false},
        {7, 2, true, true},
        {7, 3, true, true},
        {7, 4, true, true},
        {7, 99, true, true},  // a role without permissions
        {2, 4, true, true},
        {1, 2, true, false},
        {5, 3, true, false},  // orphan (5) holds nothing
        {999, 3, true, false},
        {999, 99, true, true},
        {7, 2, false, false},
        {7, 3, false, true},
        {7, 7, false, true},
        {7, 1, false, true},
        {7, 999, false, true},  // no such account: the change
                                // finds it missing
        {2, 7, false, true},
        {1, 3, false, false},
        {3, 1, false, true},
        {3, 7, false, false},
    };
    for (const auto& k : cases) {
        Result<bool> got = Fail("unset");
        ASSERT_TRUE(db_->Transaction([&](shared::database::Conn& tx) -> Result<> {
            got = k.role ? MayGiveRole(tx, k.caller, k.subject) : MayActOn(tx, k.caller, k.subject);
            return {};
        }));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, k.want) << k.caller << (k.role ? " gives role " : " acts on ") << k.subject;
    }

    // Every change refuses what is above it, and nothing changes.
    const auto hash = [&](int64_t id) {
        return db_->QueryRow("SELECT password FROM t_users WHERE id = ?", {id}).value()->Text(0);
    };
    EXPECT_EQ(usecase_->SetPassword(2, "taken-over", 7).value(), AccountChange::Denied);
    EXPECT_EQ(hash(2), "x");
    EXPECT_EQ(usecase_->ChangeRole(7, 1, 7).value(), RoleChange::Self);
    EXPECT_EQ(usecase_->ChangeRole(3, 1, 7).value(), RoleChange::Denied);
    EXPECT_EQ(usecase_->ChangeRole(2, 3, 7).value(), RoleChange::Denied);
    EXPECT_EQ(usecase_->CreateUser({"boss", "secret", "admin", 0}, 7).value(), AccountChange::Denied);
    EXPECT_EQ(usecase_->CreateUser({"boss", "secret", "", 1}, 7).value(), AccountChange::Denied);
    EXPECT_EQ(usecase_->ToggleUserStatus(2, "mgr", 7).value(), ToggleOutcome::Denied);
    EXPECT_EQ(usecase_->DeleteUser(2, 7).value(), AccountChange::Denied);
    EXPECT_EQ(account("admin"), (std::pair<int64_t, bool>{1, true}));
    EXPECT_EQ(account("operator"), (std::pair<int64_t, bool>{2, true}));
    EXPECT_EQ(account("boss"), std::nullopt);

    // Below it, all goes on as before.
    EXPECT_EQ(usecase_->SetPassword(3, "set-by-mgr", 7).value(), AccountChange::Done);
    EXPECT_NE(hash(3), "x");
    EXPECT_EQ(usecase_->ChangeRole(1, 2, 7).value(), RoleChange::Done);
    EXPECT_EQ(usecase_->CreateUser({"helper", "secret", "manager", 0}, 7).value(), AccountChange::Done);
    EXPECT_EQ(usecase_->ToggleUserStatus(1, "mgr", 7).value(), ToggleOutcome::Toggled);
    EXPECT_EQ(usecase_->DeleteUser(3, 7).value(), AccountChange::Done);
    EXPECT_EQ(account("viewer"), (std::pair<int64_t, bool>{2, false}));
    EXPECT_EQ(account("helper"), (std::pair<int64_t, bool>{4, true}));
    EXPECT_EQ(account("operator"), std::nullopt);
}

TEST_F(UsersTest, RolesByNameAndDelete) {
    auto roles = usecase_->GetRoles();
    ASSERT_TRUE(roles);
    EXPECT_EQ(json::Write(*roles),
              R"([{"id":1,"name":"admin"},{"id":2,"name":"operator"},{"id":3,"name":"viewer"}])");
    ASSERT_TRUE(usecase_->DeleteUser(3, kAdmin));
    EXPECT_EQ(account("operator"), std::nullopt);
}

TEST_F(UsersTest, DatabaseFailuresAreReported) {
    db_->Close();
    EXPECT_FALSE(usecase_->ListUsers("admin"));
    EXPECT_FALSE(usecase_->GetRoles());
    EXPECT_FALSE(usecase_->DeleteUser(1, kAdmin));
    EXPECT_FALSE(usecase_->ToggleUserStatus(1, "admin", kAdmin));  // the list fails, then the update
    EXPECT_FALSE(usecase_->CreateUser({"x", "secret", "admin", 0}, kAdmin));  // the role lookup fails
}

}  // namespace
}  // namespace taviro::modules::users
