// The request pipeline's per-request cost: the session gate (rate limit, token opening, account
// read) and the permission guard (permission count, user name read) over a real SQLite file.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/modules/auth/password.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/middleware/gate.hpp"
#include "internal/shared/middleware/guard.hpp"
#include "internal/shared/middleware/rate_limiter.hpp"
#include "internal/shared/middleware/session_token.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/versions/versions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace taviro;
using namespace taviro::shared;

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One account database and one application for the whole run.
struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("taviro-auth-bench-" + std::to_string(::getpid()));
    http::App app;
    std::string cookies;

    Fixture() {
        fs::create_directories(dir);
        // The compiler may be given this file's path relative to the build directory (ccache
        // rewrites absolute paths so), which holds bench/micro_bench.
        fs::path file = __FILE__;
        if (file.is_relative()) file = fs::canonical("/proc/self/exe").parent_path().parent_path() / file;
        const fs::path source = file.parent_path().parent_path().parent_path();
        const std::string dbPath = (dir / "accounts.db").string();
        std::string sql = readFile(source / "db/schema.sql") + readFile(source / "db/seed.sql");
        sql += "INSERT INTO t_users (username, password, role_id, active) VALUES ('admin', '" +
               modules::auth::HashPassword("bench-pass").value() + "', 1, 1);";
        sqlite3* raw = nullptr;
        sqlite3_open(dbPath.c_str(), &raw);
        if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("schema");
        sqlite3_close(raw);

        middleware::SessionKey key;
        key.fill(0x42);
        db = database::Database::Open(dbPath).value();
        sessions = std::make_unique<middleware::Sessions>(db, key);
        app.Use(middleware::SessionGate(*limiter, *sessions));
        app.Group("/api/system")
            .Get("/stats", middleware::RequirePermission(db, "system", "view"),
                 [](http::Ctx& c) { c.Send("ok"); });
        auto token = sessions->Open(1, "admin", "10.0.0.1", "bench");
        cookies =
            versions::TokenCookieName() + "=" + token.value() + "; " + versions::UserIDCookieName() + "=1";
    }
    std::unique_ptr<middleware::RateLimiter> limiter =
        middleware::NewRateLimiter(middleware::kRequestsPerWindow, middleware::kRequestWindow);
    std::shared_ptr<database::Database> db;
    std::unique_ptr<middleware::Sessions> sessions;
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Addresses cycle through 65536 values, far fewer than 50 uses of one per 5 s at any speed here.
std::string address(uint32_t n) {
    return "10.1." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

void BM_TokenOpen(benchmark::State& state) {
    auto& f = fixture();
    auto token = f.sessions->Cipher().Seal("admin_20250101120000").value();
    for (auto _ : state) benchmark::DoNotOptimize(f.sessions->Cipher().Open(token));
}
BENCHMARK(BM_TokenOpen);

void BM_RateLimiterAllow(benchmark::State& state) {
    middleware::RateLimiter limiter(50, std::chrono::seconds(5));
    std::vector<std::string> addresses;
    for (uint32_t i = 0; i < 65536; ++i) addresses.push_back(address(i));
    uint32_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(limiter.allow(addresses[n++ & 0xffff]));
}
BENCHMARK(BM_RateLimiterAllow);

// Gate and guard for signed-in requests to a guarded route, their reads in one read transaction
// on the thread's own connection, as the server runs them on its I/O thread. With `memo`, the
// requests come on one keep-alive connection: the gate keeps the token it opened in the
// connection's memo (the session row, the account and the permission are still read every time).
void runGateAndGuard(benchmark::State& state, http::ConnectionMemo* memo) {
    auto& f = fixture();
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/api/system/stats";
    req.headers.emplace_back("Cookie", f.cookies);
    req.memo = memo;
    uint32_t n = 0;
    for (auto _ : state) {
        req.peerIP = address(n++ & 0xffff);
        database::ReadScope scope(*f.db);
        auto res = f.app.Handle(req);
        if (res.status != 200) {
            state.SkipWithError("request refused");
            break;
        }
    }
}

void BM_GateAndGuard(benchmark::State& state) {
    runGateAndGuard(state, nullptr);
}
BENCHMARK(BM_GateAndGuard);

void BM_GateAndGuardOneConnection(benchmark::State& state) {
    http::ConnectionMemo memo;
    runGateAndGuard(state, &memo);
}
BENCHMARK(BM_GateAndGuardOneConnection);

}  // namespace
