// taviro-web: start-up, serving and orderly shutdown.

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cmd/server/changepass.hpp"
#include "cmd/server/initdb.hpp"
#include "internal/device/system_sampler.hpp"
#include "internal/device/telemetry.hpp"
#include "internal/network_changes/change_routes.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/database/database.hpp"
#include "internal/shared/http/server.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/middleware/gate.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/shared/middleware/rate_limiter.hpp"
#include "internal/shared/middleware/session_token.hpp"
#include "internal/shared/registry/registry.hpp"
#include "internal/versions/versions.hpp"

namespace {

using namespace taviro;
namespace log = taviro::shared::logger;

std::string bracketList(const std::vector<std::string>& items) {
    return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

std::string mapText(const shared::registry::EnabledModules& m) {
    std::vector<std::string> pairs;
    for (const auto& [k, v] : m) pairs.push_back(k + ":" + (v ? "true" : "false"));
    return "map[" + fmt::format("{}", fmt::join(pairs, " ")) + "]";
}

// 32 bytes from the kernel's cryptographic random source, drawn without the TLS library, so a server
// that serves plain HTTP loads its cipher code only when the first session is opened.
Result<> drawSessionKey(shared::middleware::SessionKey& key) {
    return shared::middleware::FillRandom(key);
}

// Process initialisation that does not depend on the configuration: the module registry and the
// background tasks.
void initializeProcess() {
    (void)shared::registry::Default();
    (void)shared::middleware::ProcessRateLimiter();  // the limiter and its sweeper
    device::StartSystemCache();                       // filled once, then its three samplers
    device::StartDorvelReaders();                     // the "net" and "gps" telemetry tasks
}

int runServer() {
    // The configuration: the first candidate file that loads.
    auto candidates = shared::config::Candidates();
    auto loaded = shared::config::LoadFirst(candidates);
    if (!loaded) {
        std::printf("Error loading configuration from any path: %s\n", loaded.error().Message().c_str());
        std::printf("Tried paths: %s\n", bracketList(candidates).c_str());
        std::fflush(stdout);
        return 1;
    }
    const shared::config::Config& cfg = loaded->config;
    // Where it came from and which build runs, on standard output before the log exists.
    std::printf("Configuration loaded from: %s\n", loaded->path.c_str());
    std::printf("Build type: %s\n", versions::GetVersion().c_str());
    std::fflush(stdout);
    // The log file, and the same two facts in it.
    if (auto ok = log::Initialize(cfg.Log.Path); !ok) {
        std::printf("Failed to initialize logger: %s\n", ok.error().Message().c_str());
        std::fflush(stdout);
        return 1;
    }
    log::Info("Taviro Web Server starting...");
    log::Info("Configuration loaded from: {}", loaded->path);
    log::Info("Build type: {}", versions::GetVersion());
    // The account database.
    auto db = shared::database::NewSQLiteConnection(cfg.Database.Path);
    if (!db) {
        log::Error("Error connecting to database: {}", db.error());
        return 1;
    }
    // A fresh session key, handed to the gate and guard with the database.
    shared::middleware::SessionKey key{};
    if (auto drawn = drawSessionKey(key); !drawn) {
        log::Error("Error generating session key: {}", drawn.error());
        return 1;
    }
    // The pending network change, before the modules wrap their routes with it.
    {
        namespace nc = network_changes;
        const std::string& dir = cfg.NetworkChanges.PendingDir;
        nc::Install(
            std::make_shared<nc::PendingChanges>(dir.empty() ? shared::config::kDefaultPendingDir : dir,
                                                 std::make_shared<nc::SystemChangeDevice>()));
    }
    shared::middleware::SetDatabase(*db);
    shared::middleware::SetSessionKey(key);
    // Sessions of an earlier run cannot open under the new key: their rows go.
    if (auto ok = shared::middleware::StartSessions(cfg.Auth.MaxSessionsPerAccount); !ok) {
        log::Error("Error preparing the session table: {}", ok.error());
        return 1;
    }
    // The audit trail: its table, and its writer, which runs until the database closes.
    if (auto ok = shared::audit::Start(*db, cfg.Audit.MaxEvents); !ok) {
        log::Error("Error preparing the audit trail: {}", ok.error());
        return 1;
    }
    // Without TLS, OpenSSL serves only the session cipher, from its built-in provider: its
    // configuration file (TLS defaults, provider choice) is then not read, which spares the 0.6 MiB
    // that reading it costs.
    if (!cfg.Server.HTTPS.Enabled) OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // The application: the gate first, then the static front-end.
    shared::http::App app;
    // The handlers that run on an I/O thread read the database in one transaction per request.
    app.Scope([handle = *db]() -> std::shared_ptr<void> {
        return std::make_shared<shared::database::ReadScope>(*handle);
    });
    app.Use(shared::middleware::AuthMiddleware());
    app.Static("/", cfg.Web.Path);
    // The modules the configuration enables, and what is available.
    shared::registry::EnabledModules enabled;
    for (const auto& [name, m] : cfg.Modules) enabled[name] = m.Enabled;
    shared::registry::Dependencies deps{*db, &enabled};
    auto& registry = shared::registry::Default();
    log::Info("Database: {}", cfg.Database.Path);
    log::Info("Static files: {}", cfg.Web.Path);
    log::Info("Available modules: {}", bracketList(registry.ListModuleNames()));
    log::Info("Enabled modules: {}", mapText(enabled));
    // Each enabled module registers its routes (and cards) in the registry's order.
    if (auto ok = registry.InitializeEnabled(app, deps, enabled); !ok) {
        log::Error("Error initializing modules: {}", ok.error());
        return 1;
    }
    log::Info("All modules initialized successfully");
    // A network change nobody confirmed before the last stop is undone before anything is served,
    // within what the routes just registered may touch.
    network_changes::Installed()->RecoverAtStart(network_changes::Reach());
    // Changes of links and units that undo themselves unless confirmed.
    network_changes::RegisterRoutes(app);
    // The server, listening on its own thread. SIGINT and SIGTERM are blocked in every thread (see
    // main) and taken with sigwait below.
    shared::http::ServerOptions options;
    if (cfg.Server.MaxConnectionsPerAddress > 0)
        options.maxConnectionsPerAddress = static_cast<size_t>(cfg.Server.MaxConnectionsPerAddress);
    options.notice = [](const std::string& text) { log::Info("{}", text); };
    shared::http::Server server(app, std::move(options));
    std::thread listener([&] {
        const auto& s = cfg.Server;
        Result<> served;
        if (s.HTTPS.Enabled) {
            log::Info("Server running on https://localhost:{}", s.Port);
            served = server.ListenTLS(s.Port, s.HTTPS.CertFile, s.HTTPS.KeyFile);
            if (!served) {
                log::Error("Error starting HTTPS server: {}", served.error());
                std::fflush(stdout);
                _exit(1);
            }
        } else {
            log::Info("Server running on http://localhost:{}", s.Port);
            served = server.Listen(s.Port);
            if (!served) {
                log::Error("Error starting server: {}", served.error());
                std::fflush(stdout);
                _exit(1);
            }
        }
    });
    // Wait for SIGINT or SIGTERM.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int sig = 0;
    sigwait(&signals, &sig);
    // Graceful shutdown: requests in progress finish, then the database and the log close.
    log::Info("Shutting down server...");
    if (auto ok = server.Shutdown(); !ok) log::Error("Error shutting down server: {}", ok.error());
    listener.join();
    shared::audit::Stop();
    (*db)->Close();
    log::Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every thread inherits this mask, so the signals reach only the main task's sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // `initdb` needs none of the server's background tasks.
    if (argc > 1 && std::strcmp(argv[1], "initdb") == 0) return taviro::cmd::RunInitDB();
    initializeProcess();
    if (argc > 1 && std::strcmp(argv[1], "changepass") == 0) return taviro::cmd::RunChangePass();
    return runServer();
}
