#pragma once
// An in-process request pipeline over a real account database: the gate, the guard and a probe
// route, driven through App::Handle.

#include <gtest/gtest.h>

#include <atomic>

#include "internal/shared/http/app.hpp"
#include "internal/shared/middleware/gate.hpp"
#include "internal/shared/middleware/guard.hpp"
#include "internal/shared/middleware/rate_limiter.hpp"
#include "internal/shared/middleware/session_token.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/versions/versions.hpp"
#include "support/account_db.hpp"
#include "support/support.hpp"

namespace taviro::shared::middleware {

class Pipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.Path() / "accounts.db";
        // admin (id 1, role admin), viewer (id 2, role viewer), ops_2 (id 3, role operator)
        db_ = testing::OpenAccountDatabase(
            path_.string(), {{"admin", "pw-admin", 1}, {"viewer", "pw-viewer", 3}, {"ops_2", "pw-ops", 2}});
        SessionKey key;
        key.fill(0x5a);
        sessions_ = std::make_shared<Sessions>(db_, key);
    }

    // Cookies of a session of account `username` opened at `at` (its row in t_sessions), with
    // `id` as the user-id cookie.
    std::string sessionCookies(const std::string& username, const std::string& id,
                               std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
        auto row = db_->QueryRow("SELECT id FROM t_users WHERE username = ?", {username});
        EXPECT_TRUE(row && *row) << username;
        auto token = sessions_->Open(row && *row ? (*row)->Int(0) : 0, username, "10.0.0.1", "test", at);
        EXPECT_TRUE(token) << token.error().Message();
        return cookiesOf(token.value_or(""), id);
    }
    static std::string cookiesOf(const std::string& token, const std::string& id) {
        return versions::TokenCookieName() + "=" + token + "; " + versions::UserIDCookieName() + "=" + id;
    }

    // Each request comes from a new address, so the gate's rate limiter never interferes.
    static http::Response send(const http::App& app, const std::string& path, const std::string& cookies = {},
                               const std::string& method = "GET") {
        static std::atomic<int> next{1};
        int n = next++;
        http::Request r;
        r.method = method;
        r.target = path;
        r.path = path;
        r.peerIP = "10.9." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
        if (!cookies.empty()) r.headers.emplace_back("Cookie", cookies);
        return app.Handle(r);
    }

    void sql(const std::string& statement) { testing::ExecScript(path_.string(), statement); }

    testing::TempDir dir_;
    std::filesystem::path path_;
    std::shared_ptr<database::Database> db_;
    std::shared_ptr<Sessions> sessions_;
    RateLimiter limiter_{kRequestsPerWindow, kRequestWindow};
};

}  // namespace taviro::shared::middleware
