#include <gtest/gtest.h>

#include "internal/modules/auth/sqlite_user_repository.hpp"
#include "support/account_db.hpp"
#include "support/support.hpp"

namespace taviro::modules::auth {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

class Repository : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (dir_.Path() / "accounts.db").string();
        db_ = testing::OpenAccountDatabase(path_, {{"admin", "pw", 1}, {"viewer", "pw", 3, false}});
        repo_ = NewSQLiteUserRepository(db_);
    }
    void sql(const std::string& s) { testing::ExecScript(path_, s); }

    testing::TempDir dir_;
    std::string path_;
    std::shared_ptr<shared::database::Database> db_;
    std::shared_ptr<UserRepository> repo_;
};

TEST_F(Repository, GetByUsername) {
    auto admin = repo_->GetByUsername("admin");
    ASSERT_TRUE(admin) << admin.error().Message();
    EXPECT_EQ(admin->ID, 1);
    EXPECT_EQ(admin->RoleID, 1);
    EXPECT_TRUE(admin->Active);
    EXPECT_TRUE(admin->Password.starts_with("$2b$10$"));
    EXPECT_FALSE(repo_->GetByUsername("viewer")->Active);
    EXPECT_FALSE(repo_->GetByUsername("Admin"));  // names compare with letter case
    EXPECT_FALSE(repo_->GetByUsername("nobody"));
}

TEST_F(Repository, GetByUsernameRefusesRowsThatDoNotFit) {
    // A table as loose as SQLite allows: values that cannot be read into the account's fields.
    sql("DROP TABLE t_users; CREATE TABLE t_users (id INTEGER PRIMARY KEY, username TEXT, password TEXT,"
        " role_id INTEGER, active INTEGER, language TEXT);"
        "INSERT INTO t_users VALUES (1, 'nullpw', NULL, 1, 1, NULL), (2, 'textrole', 'x', 'one', 1, NULL),"
        " (3, 'active2', 'x', 1, 2, NULL), (4, 'fine', 'x', '7', 0, NULL);");
    for (std::string name : {"nullpw", "textrole", "active2"})
        EXPECT_FALSE(repo_->GetByUsername(name)) << name;
    auto fine = repo_->GetByUsername("fine");
    ASSERT_TRUE(fine) << fine.error().Message();
    EXPECT_EQ(fine->RoleID, 7);
}

TEST_F(Repository, FailedAttemptsCountStrictlyAfterTheTime) {
    const int64_t t = 1'700'000'000;
    for (auto [name, ts, ok] : std::initializer_list<std::tuple<const char*, int64_t, bool>>{
             {"admin", t, false},      // at the boundary: not counted
             {"admin", t + 1, false},  // counted
             {"admin", t + 2, false},  // counted
             {"admin", t + 3, true},   // a success: not counted, resets nothing
             {"Admin", t + 4, false},  // another name
             {"viewer", t + 5, false}}) {
        ASSERT_TRUE(repo_->RecordLoginAttempt({0, name, sys_seconds(seconds(ts)), ok, "127.0.0.9"}));
    }
    EXPECT_EQ(repo_->GetFailedAttempts("admin", t).value(), 2);
    EXPECT_EQ(repo_->GetFailedAttempts("admin", t - 1).value(), 3);
    EXPECT_EQ(repo_->GetFailedAttempts("nobody", 0).value(), 0);
}

TEST_F(Repository, RecentAttemptsNewestFirstWithinTheLimit) {
    auto none = repo_->GetRecentLoginAttempts(10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    for (int64_t i = 0; i < 12; ++i)
        ASSERT_TRUE(repo_->RecordLoginAttempt({0, "u" + std::to_string(i), sys_seconds(seconds(1000 + i)),
                                               i % 2 == 0, "10.0.0." + std::to_string(i)}));
    auto recent = repo_->GetRecentLoginAttempts(10);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 10u);
    EXPECT_EQ(recent->front().Username, "u11");
    EXPECT_EQ(recent->front().Timestamp, sys_seconds(seconds(1011)));
    EXPECT_FALSE(recent->front().Successful);
    EXPECT_EQ(recent->front().IPAddress, "10.0.0.11");
    EXPECT_EQ(recent->front().ID, 0);
    EXPECT_EQ(recent->back().Username, "u2");
    EXPECT_TRUE(recent->back().Successful);
}

// The attempts are read where SQLite holds them, as strictly as an account row: a value that reads
// as the field's kind is taken (a number as a name, a numeric text as a time), any other fails the
// whole list.
TEST_F(Repository, RecentAttemptsReadFromLooseRows) {
    const std::string loose =
        "DROP TABLE t_login_attempts; CREATE TABLE t_login_attempts (id INTEGER PRIMARY KEY, username,"
        " ts, successful, ip_address); INSERT INTO t_login_attempts (username, ts, successful, ip_address)"
        " VALUES (42, '1700', '1', 1.5), ('old', 5, 0, X'3132372e302e302e31');";
    sql(loose);
    auto read = repo_->GetRecentLoginAttempts(10);
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].Username, "42");
    EXPECT_EQ((*read)[0].Timestamp, sys_seconds(seconds(1700)));
    EXPECT_TRUE((*read)[0].Successful);
    EXPECT_EQ((*read)[0].IPAddress, "1.5");
    EXPECT_EQ((*read)[1].IPAddress, "127.0.0.1");
    for (auto [row, why] : std::initializer_list<std::pair<const char*, const char*>>{
             {"(NULL, 9, 1, 'x')", R"(column index 0, name "username": converting NULL)"},
             {"('a', 9.5, 1, 'x')", R"(column index 1, name "ts": not an integer)"},
             {"('a', '9x', 1, 'x')", R"(column index 1, name "ts": not an integer)"},
             {"('a', 9, 2, 'x')", R"(column index 2, name "successful": not a boolean)"},
             {"('a', 9, 1, NULL)", R"(column index 3, name "ip_address": converting NULL)"}}) {
        sql(loose + "INSERT INTO t_login_attempts (username, ts, successful, ip_address) VALUES " + row);
        auto bad = repo_->GetRecentLoginAttempts(10);
        ASSERT_FALSE(bad) << row;
        EXPECT_NE(bad.error().Message().find(why), std::string::npos) << row << ": " << bad.error().Message();
    }
}

// The attempts table keeps the newest kKeptLoginAttempts rows, pruned as each attempt is recorded,
// and never a row the lockout still counts; the attempts card reads the newest as before.
TEST_F(Repository, AttemptsTableStaysBounded) {
    const int64_t t = 1'700'000'000;
    const int64_t kept = kKeptLoginAttempts;
    // `rows` failed attempts of `name`, the first at `firstTs`, each `step` seconds after the last.
    auto fill = [&](int64_t rows, int64_t firstTs, int64_t step, const char* name) {
        sql("INSERT INTO t_login_attempts (username, ts, successful, ip_address) "
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
            std::to_string(rows) + ") SELECT '" + name + "', " + std::to_string(firstTs) + " + i * " +
            std::to_string(step) + ", 0, '10.0.0.1' FROM n;");
    };
    auto rows = [&] {
        return db_->QueryRow("SELECT COUNT(*), MIN(ts) FROM t_login_attempts").value().value();
    };

    fill(kept + 50, t - 100000, 1, "old");  // long outside the lockout window
    ASSERT_TRUE(repo_->RecordLoginAttempt({0, "admin", sys_seconds(seconds(t)), false, "127.0.0.9"}));
    EXPECT_EQ(rows().Int(0), kept);
    EXPECT_EQ(rows().Int(1), t - 100000 + 51);  // the 51 oldest went
    auto recent = repo_->GetRecentLoginAttempts(10);
    ASSERT_TRUE(recent && recent->size() == 10u);
    EXPECT_EQ(recent->front().Username, "admin");

    // Failures inside the lockout window stay, however many: pruning never lifts a lockout.
    sql("DELETE FROM t_login_attempts;");
    fill(kept + 50, t - 299, 0, "victim");
    ASSERT_TRUE(repo_->RecordLoginAttempt({0, "admin", sys_seconds(seconds(t)), false, "127.0.0.9"}));
    EXPECT_EQ(rows().Int(0), kept + 51);
    EXPECT_EQ(repo_->GetFailedAttempts("victim", t - 300).value(), kept + 50);
    // Once they have left the window, the next attempt prunes them.
    ASSERT_TRUE(repo_->RecordLoginAttempt({0, "admin", sys_seconds(seconds(t + 400)), false, "127.0.0.9"}));
    EXPECT_EQ(rows().Int(0), kept);
}

TEST_F(Repository, UserPermissions) {
    auto viewer = repo_->GetUserPermissions(2);
    ASSERT_TRUE(viewer) << viewer.error().Message();
    EXPECT_EQ(viewer->UserID, 2);
    EXPECT_EQ(viewer->Username, "viewer");
    EXPECT_EQ(viewer->Role, "viewer");
    EXPECT_EQ(viewer->Language, "en");          // NULL in the table
    EXPECT_EQ(viewer->Permissions.size(), 6u);  // the "full" build closes no module
    for (const auto& p : viewer->Permissions) EXPECT_EQ(p.Name, "view");

    ASSERT_TRUE(repo_->UpdateUserLanguage(2, "de"));
    EXPECT_EQ(repo_->GetUserPermissions(2)->Language, "de");
    EXPECT_TRUE(repo_->UpdateUserLanguage(99, "fr"));  // no such account: not an error

    sql("INSERT INTO t_roles (id, name) VALUES (9, 'empty'); UPDATE t_users SET role_id = 9 WHERE id = 2;");
    auto empty = repo_->GetUserPermissions(2);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Permissions.empty());

    sql("UPDATE t_users SET role_id = 77 WHERE id = 2;");  // a role that does not exist
    EXPECT_FALSE(repo_->GetUserPermissions(2));
    EXPECT_FALSE(repo_->GetUserPermissions(99));
}

TEST_F(Repository, ErrorsComeBackUnchanged) {
    sql("DROP TABLE t_login_attempts;");
    auto count = repo_->GetFailedAttempts("admin", 0);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().Message(), "no such table: t_login_attempts");
    EXPECT_FALSE(repo_->RecordLoginAttempt({0, "admin", sys_seconds(seconds(1)), true, "x"}));
    EXPECT_FALSE(repo_->GetRecentLoginAttempts(10));
}

}  // namespace
}  // namespace taviro::modules::auth
