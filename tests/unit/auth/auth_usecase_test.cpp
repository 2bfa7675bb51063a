#include <gtest/gtest.h>

#include <algorithm>

#include "internal/modules/auth/auth_usecase.hpp"
#include "internal/modules/auth/password.hpp"

namespace taviro::modules::auth {
namespace {

using namespace std::chrono_literals;

// An in-memory account store that can be told to fail.
class FakeRepository final : public UserRepository {
  public:
    std::vector<User> users;
    std::vector<LoginAttempt> attempts;
    bool failReads = false;
    bool failWrites = false;
    int lookups = 0;          // account reads
    int countings = 0;        // failed-attempt counts
    std::string keptSession;  // the session the last password change kept

    Result<User> GetByUsername(const std::string& name) override {
        ++lookups;
        for (const auto& u : users)
            if (u.Username == name) return u;
        return Fail("sql: no rows in result set");
    }
    Result<std::optional<User>> GetByID(int64_t id) override {
        if (failReads) return Fail("database is locked");
        for (const auto& u : users)
            if (u.ID == id) return u;
        return std::nullopt;
    }
    Result<bool> UpdatePassword(int64_t id, const std::string& hash, const std::string& keep) override {
        if (failWrites) return Fail("disk I/O error");
        keptSession = keep;
        for (auto& u : users)
            if (u.ID == id) u.Password = hash;
        return std::ranges::any_of(users, [&](const auto& u) { return u.ID == id; });
    }
    Result<int64_t> GetFailedAttempts(const std::string& name, int64_t since) override {
        ++countings;
        if (failReads) return Fail("database is locked");
        int64_t n = 0;
        for (const auto& a : attempts)
            n += a.Username == name && !a.Successful && a.Timestamp.time_since_epoch().count() > since;
        return n;
    }
    Result<std::vector<LoginAttempt>> GetRecentLoginAttempts(int64_t) override { return attempts; }
    Result<UserPermissions> GetUserPermissions(int64_t) override { return Fail("unused"); }
    Result<> RecordLoginAttempt(const LoginAttempt& a) override {
        if (failWrites) return Fail("disk I/O error");
        attempts.push_back(a);
        return {};
    }
    Result<> UpdateUserLanguage(int64_t, const std::string&) override { return {}; }
};

class Login : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string hash = *auth::HashPassword("right");
        repo_->users = {{1, "admin", hash, 1, true}, {2, "off", hash, 1, false}};
    }
    Result<User> login(const std::string& name, const std::string& password) {
        return usecase_.Login(name, password, "127.0.0.5");
    }
    std::shared_ptr<FakeRepository> repo_ = std::make_shared<FakeRepository>();
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1'700'000'000);
    AuthUsecase usecase_{repo_, [this] { return now_; }};
};

TEST_F(Login, LockoutAfterThreeFailuresUntilTheOldestIsFiveMinutesOld) {
    const auto start = now_;
    for (int i = 0; i < 3; ++i) {
        now_ = start + i * 10s;
        EXPECT_EQ(login("admin", "wrong").error().Message(), kErrInvalidCredentials);
    }
    ASSERT_EQ(repo_->attempts.size(), 3u);
    EXPECT_EQ(repo_->attempts[0].Timestamp.time_since_epoch().count(), 1'700'000'000);
    EXPECT_EQ(repo_->attempts[0].IPAddress, "127.0.0.5");

    now_ = start + 299s;
    const int lookups = repo_->lookups;
    EXPECT_EQ(login("admin", "right").error().Message(), kErrAccountLocked);
    EXPECT_EQ(repo_->lookups, lookups);     // the password was not even looked at
    EXPECT_EQ(repo_->attempts.size(), 3u);  // and nothing was recorded

    now_ = start + 300s;  // the first failure is exactly 300 s old: no longer counted
    auto ok = login("admin", "right");
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->ID, 1);
    EXPECT_TRUE(repo_->attempts.back().Successful);
    // A success resets nothing: two failures are still recent, one more locks again.
    EXPECT_FALSE(login("admin", "wrong"));
    EXPECT_EQ(login("admin", "right").error().Message(), kErrAccountLocked);
}

TEST_F(Login, FailuresAndWhatTheyRecord) {
    EXPECT_EQ(login("ghost", "right").error().Message(), kErrInvalidCredentials);
    ASSERT_EQ(repo_->attempts.size(), 1u);
    EXPECT_EQ(repo_->attempts[0].Username, "ghost");
    EXPECT_FALSE(repo_->attempts[0].Successful);

    EXPECT_EQ(login("off", "right").error().Message(), kErrAccountDisabled);
    EXPECT_EQ(repo_->attempts.size(), 1u);  // a disabled account leaves no record
    EXPECT_EQ(login("off", "wrong").error().Message(), kErrInvalidCredentials);
    EXPECT_EQ(repo_->attempts.size(), 2u);

    repo_->failWrites = true;  // a lost record does not change the outcome
    EXPECT_TRUE(login("admin", "right"));
    EXPECT_EQ(login("admin", "wrong").error().Message(), kErrInvalidCredentials);

    repo_->failReads = true;
    EXPECT_EQ(login("admin", "right").error().Message(), "database is locked");
}

// A name longer than any account name can be is answered as a wrong password at once: no read of
// the database and no attempt row (such names filled the table and its index).
TEST_F(Login, OverlongNamesAreRefusedWithoutALookupOrARecord) {
    const std::string longest(auth::kMaxUsernameBytes, 'n');
    EXPECT_EQ(login(longest, "x").error().Message(), kErrInvalidCredentials);
    EXPECT_EQ(repo_->countings, 1);
    EXPECT_EQ(repo_->lookups, 1);
    ASSERT_EQ(repo_->attempts.size(), 1u);  // a possible name: counted, looked up, recorded

    for (size_t size : {auth::kMaxUsernameBytes + 1, size_t{4} << 20}) {
        EXPECT_EQ(login(std::string(size, 'n'), "x").error().Message(), kErrInvalidCredentials);
        EXPECT_EQ(repo_->countings, 1);
        EXPECT_EQ(repo_->lookups, 1);
        EXPECT_EQ(repo_->attempts.size(), 1u);
    }
}

// Every sign-in that reaches the password costs one comparison with a hash of our cost: an
// unknown name is compared with the fixed dummy hash, so its answer takes as long as a wrong
// password's and does not tell which names exist.
TEST_F(Login, UnknownNamesCostOneComparisonWithTheDummyHash) {
    std::vector<std::string> compared;
    AuthUsecase usecase(
        repo_, [this] { return now_; },
        [&](std::string_view hash, std::string_view password) {
            compared.emplace_back(hash);
            return auth::CheckPassword(hash, password);
        });
    const std::string stored = repo_->users[0].Password;
    EXPECT_EQ(usecase.Login("ghost", "right", "127.0.0.5").error().Message(), kErrInvalidCredentials);
    EXPECT_EQ(usecase.Login("admin", "wrong", "127.0.0.5").error().Message(), kErrInvalidCredentials);
    EXPECT_EQ(usecase.Login("off", "right", "127.0.0.5").error().Message(), kErrAccountDisabled);
    EXPECT_TRUE(usecase.Login("admin", "right", "127.0.0.5"));
    EXPECT_EQ(compared,
              (std::vector<std::string>{std::string(auth::kDummyPasswordHash), stored, stored, stored}));
    EXPECT_TRUE(auth::kDummyPasswordHash.starts_with("$2b$10$"));  // the cost of the stored hashes
    EXPECT_TRUE(stored.starts_with("$2b$10$"));
}

// The own password change checks the current password as a sign-in does: a wrong one is a failed
// attempt of the account's name, three lock the name for both, and only a right one stores a new
// bcrypt hash.
TEST_F(Login, PasswordChangeCountsAsASignIn) {
    auto change = [&](const std::string& current, const std::string& next) {
        return usecase_.ChangePassword(1, current, next, "127.0.0.9", "own-session");
    };
    EXPECT_EQ(change("wrong", "new-secret").error().Message(), kErrInvalidCredentials);
    ASSERT_EQ(repo_->attempts.size(), 1u);
    EXPECT_EQ(repo_->attempts[0].Username, "admin");
    EXPECT_FALSE(repo_->attempts[0].Successful);
    EXPECT_EQ(repo_->attempts[0].IPAddress, "127.0.0.9");
    EXPECT_TRUE(CheckPassword(repo_->users[0].Password, "right"));  // unchanged

    ASSERT_TRUE(change("right", "new-secret"));
    EXPECT_TRUE(repo_->users[0].Password.starts_with("$2b$10$"));
    EXPECT_TRUE(CheckPassword(repo_->users[0].Password, "new-secret"));
    EXPECT_EQ(repo_->keptSession, "own-session");  // the others end with the change
    EXPECT_EQ(repo_->attempts.size(), 1u);         // a success is no sign-in record
    EXPECT_EQ(login("admin", "new-secret")->ID, 1);

    EXPECT_FALSE(change("wrong", "x-secret-2"));
    EXPECT_FALSE(change("wrong", "x-secret-2"));  // three failures of "admin" within 5 minutes
    EXPECT_EQ(change("new-secret", "x-secret-2").error().Message(), kErrAccountLocked);
    EXPECT_EQ(login("admin", "new-secret").error().Message(), kErrAccountLocked);
    EXPECT_TRUE(CheckPassword(repo_->users[0].Password, "new-secret"));

    EXPECT_EQ(usecase_.ChangePassword(99, "right", "new-secret", "", "").error().Message(),
              kErrInvalidCredentials);
    repo_->failReads = true;
    EXPECT_EQ(change("right", "x-secret-2").error().Message(), "database is locked");
}

}  // namespace
}  // namespace taviro::modules::auth
