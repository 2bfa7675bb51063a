// The permissions answer of the sign-in handler under concurrent requests (also run under the tsan
// preset): every answer is the account's as it is now, whatever changed it (its language, its role's
// permissions).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/modules/auth/auth_handler.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/json/record.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::modules::auth {
namespace {

// Accounts 1 to 4, each with one permission; counts its database reads. Safe for concurrent use.
class Accounts final : public UserRepository {
  public:
    Result<User> GetByUsername(const std::string&) override { return Fail("unused"); }
    Result<std::optional<User>> GetByID(int64_t) override { return Fail("unused"); }
    Result<bool> UpdatePassword(int64_t, const std::string&, const std::string&) override {
        return Fail("unused");
    }
    Result<int64_t> GetFailedAttempts(const std::string&, int64_t) override { return 0; }
    Result<std::vector<LoginAttempt>> GetRecentLoginAttempts(int64_t) override {
        return std::vector<LoginAttempt>{};
    }
    Result<UserPermissions> GetUserPermissions(int64_t id) override {
        ++reads;
        std::lock_guard lock(mu);
        UserPermissions p;
        p.UserID = id;
        p.Username = "user" + std::to_string(id);
        p.Role = "viewer";
        p.Language = languages[id];
        p.Permissions = permissions;
        return p;
    }
    Result<> RecordLoginAttempt(const LoginAttempt&) override { return {}; }
    Result<> UpdateUserLanguage(int64_t id, const std::string& language) override {
        std::lock_guard lock(mu);
        languages[id] = language;
        return {};
    }

    std::mutex mu;
    std::map<int64_t, std::string> languages{{1, "en"}, {2, "en"}, {3, "en"}, {4, "en"}};
    std::vector<Permission> permissions{{1, "view", "system"}};
    std::atomic<int> reads{0};
};

class PermissionsAnswer : public ::testing::Test {
  protected:
    void SetUp() override {
        handler_->SetEnabledModules({{"system", true}});
        auto h = handler_;
        app_.Group("/api/auth")
            .Get("/permissions", [h](shared::http::Ctx& c) { h->GetPermissions(c); })
            .Post("/language", [h](shared::http::Ctx& c) { h->UpdateLanguage(c); });
    }

    shared::http::Response send(const std::string& method, const std::string& path, int64_t id,
                                const std::string& body = {}) const {
        shared::http::Request r;
        r.method = method;
        r.target = r.path = path;
        r.peerIP = "127.0.0.1";
        r.headers.emplace_back("Cookie", versions::UserIDCookieName() + "=" + std::to_string(id));
        if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
        r.body = body;
        return app_.Handle(r);
    }

    std::shared_ptr<Accounts> accounts_ = std::make_shared<Accounts>();
    std::shared_ptr<AuthHandler> handler_ = NewAuthHandler(std::make_shared<AuthUsecase>(accounts_), nullptr);
    shared::http::App app_;
};

TEST_F(PermissionsAnswer, ConcurrentReadersAndChanges) {
    std::atomic<int> wrong{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const int64_t id = 1 + (t + i) % 4;
                auto res = send("GET", "/api/auth/permissions", id);
                auto body = json::ParseText(res.body);
                if (res.status != 200 || !body || (*body)["username"] != "user" + std::to_string(id) ||
                    (*body)["permissions"].size() != 1)
                    ++wrong;
                // Threads 0 and 1 keep changing the languages of accounts 1 and 2.
                if (t < 2 && i % 10 == 0) {
                    const std::string lang = i % 20 == 0 ? "es" : "en";
                    if (send("POST", "/api/auth/language", 1 + t, R"({"language":")" + lang + R"("})")
                            .status != 200)
                        ++wrong;
                }
            }
        });
    threads.clear();
    EXPECT_EQ(wrong.load(), 0);

    // Once the writers are done, a language change is seen by the next read.
    ASSERT_EQ(send("POST", "/api/auth/language", 3, R"({"language":"de"})").status, 200);
    auto answer = json::ParseText(send("GET", "/api/auth/permissions", 3).body);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["language"], "de");
    // A change of the role's permissions shows at the next read, with nothing else changed (an
    // answer kept from before would still name the old ones).
    {
        std::lock_guard lock(accounts_->mu);
        accounts_->permissions.push_back({2, "edit", "system"});
    }
    answer = json::ParseText(send("GET", "/api/auth/permissions", 4).body);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["permissions"].size(), 2u);
}

}  // namespace
}  // namespace taviro::modules::auth
