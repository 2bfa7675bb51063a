#include <gtest/gtest.h>

#include "internal/modules/auth/domain/usecases/auth_usecase.hpp"
#include "internal/shared/utils/password.hpp"

namespace taviro::modules::auth::usecases {
namespace {

using namespace std::chrono_literals;

// An in-memory account store that can be told to fail.
class FakeRepository final : public repositories::UserRepository {
  public:
    std::vector<entities::User> users;
    std::vector<entities::LoginAttempt> attempts;
    bool failReads = false;
    bool failWrites = false;
    int lookups = 0;

    Result<entities::User> GetByUsername(const std::string& name) override {
        ++lookups;
        for (const auto& u : users)
            if (u.Username == name) return u;
        return Fail("sql: no rows in result set");
    }
    Result<int64_t> GetFailedAttempts(const std::string& name, int64_t since) override {
        if (failReads) return Fail("database is locked");
        int64_t n = 0;
        for (const auto& a : attempts)
            n += a.Username == name && !a.Successful && a.Timestamp.time_since_epoch().count() > since;
        return n;
    }
    Result<std::vector<entities::LoginAttempt>> GetRecentLoginAttempts(int64_t) override { return attempts; }
    Result<entities::UserPermissions> GetUserPermissions(int64_t) override { return Fail("unused"); }
    Result<> RecordLoginAttempt(const entities::LoginAttempt& a) override {
        if (failWrites) return Fail("disk I/O error");
        attempts.push_back(a);
        return {};
    }
    Result<> UpdateUserLanguage(int64_t, const std::string&) override { return {}; }
};

class Login : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string hash = *utils::HashPassword("right");
        repo_->users = {{1, "admin", hash, 1, true}, {2, "off", hash, 1, false}};
    }
    Result<entities::User> login(const std::string& name, const std::string& password) {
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

}  // namespace
}  // namespace taviro::modules::auth::usecases
