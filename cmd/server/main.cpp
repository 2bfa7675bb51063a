// taviro-web: start-up, serving and orderly shutdown.

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cmd/server/changepass.hpp"
#include "cmd/server/initdb.hpp"
#include "internal/device/system_sampler.hpp"
#include "internal/device/telemetry.hpp"
#include "internal/modules/modules.hpp"
#include "internal/network_changes/change_routes.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/database/database.hpp"
#include "internal/shared/events/events_route.hpp"
#include "internal/shared/events/hub.hpp"
#include "internal/shared/http/server.hpp"
#include "internal/shared/json/record.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/middleware/gate.hpp"
#include "internal/shared/middleware/guard.hpp"
#include "internal/shared/middleware/rate_limiter.hpp"
#include "internal/shared/middleware/session_token.hpp"
#include "internal/shared/middleware/sessions.hpp"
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

// Background tasks that do not depend on the configuration.
void startBackgroundTasks() {
    device::StartSystemCache();    // filled once, then its three samplers
    device::StartDorvelReaders();  // the "net" and "gps" telemetry tasks
}

// The configuration: the first candidate file that loads; where it came from and which build runs,
// on standard output before the log exists, then the log file with the same two facts in it.
std::optional<shared::config::Loaded> loadConfigurationAndLog() {
    auto candidates = shared::config::Candidates();
    auto loaded = shared::config::LoadFirst(candidates);
    if (!loaded) {
        std::printf("Error loading configuration from any path: %s\n", loaded.error().Message().c_str());
        std::printf("Tried paths: %s\n", bracketList(candidates).c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    std::printf("Configuration loaded from: %s\n", loaded->path.c_str());
    std::printf("Build type: %s\n", versions::GetVersion().c_str());
    std::fflush(stdout);
    if (auto ok = log::Initialize(loaded->config.Log.Path); !ok) {
        std::printf("Failed to initialize logger: %s\n", ok.error().Message().c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    log::Info("Taviro Web Server starting...");
    log::Info("Configuration loaded from: {}", loaded->path);
    log::Info("Build type: {}", versions::GetVersion());
    return std::move(*loaded);
}

// What the server is made of, built once here before it listens and handed down to what uses it.
struct Services {
    std::shared_ptr<shared::database::Database> db;
    std::shared_ptr<shared::middleware::Sessions> sessions;
    std::unique_ptr<shared::middleware::RateLimiter> limiter;
    std::unique_ptr<network_changes::ChangeRoutes> changes;
    shared::registry::Registry modules;
    shared::registry::EnabledModules enabled;
    std::unique_ptr<shared::events::Hub> events;  // the pages' event streams
};

// The event streams' hub: the figures of GET /api/system/stats for accounts that may read them, and
// a stream's session judged as the gate judges it.
std::unique_ptr<shared::events::Hub> newEventHub(const Services& s) {
    shared::events::HubSources sources;
    sources.stats = [] { return json::Dump(json::ToJson(device::GetCachedSystemStats())); };
    sources.mayViewStats = [&enabled = s.enabled, db = s.db](int64_t account) {
        auto on = enabled.find("system");
        if (on == enabled.end() || !on->second) return false;
        auto held = shared::middleware::HoldsPermission(db, account, "system", "view");
        return held && *held;
    };
    sources.sessionOpen = [sessions = s.sessions](const shared::events::StreamOwner& owner) {
        return sessions->Admits(owner.session, owner.account, owner.username,
                                std::chrono::system_clock::now());
    };
    return std::make_unique<shared::events::Hub>(std::move(sources));
}

// The account database, a fresh session key, the pending network change and the sessions. False
// (logged) when any of them fails.
bool openServices(const shared::config::Config& cfg, Services& s) {
    auto db = shared::database::NewSQLiteConnection(cfg.Database.Path);
    if (!db) {
        log::Error("Error connecting to database: {}", db.error());
        return false;
    }
    s.db = *db;
    shared::middleware::SessionKey key{};
    if (auto drawn = drawSessionKey(key); !drawn) {
        log::Error("Error generating session key: {}", drawn.error());
        return false;
    }
    // The sessions live in the database and their tokens open under the key.
    s.sessions = std::make_shared<shared::middleware::Sessions>(s.db, key, cfg.Auth.MaxSessionsPerAccount);
    // The pending network change, before the modules wrap their routes with it.
    const std::string& dir = cfg.NetworkChanges.PendingDir;
    s.events = newEventHub(s);
    auto pending = std::make_shared<network_changes::PendingChanges>(
        dir.empty() ? shared::config::kDefaultPendingDir : dir,
        std::make_shared<network_changes::SystemChangeDevice>());
    pending->OnState([hub = s.events.get()](const std::string& id, std::string_view state) {
        hub->ChangeState(id, state);
    });
    s.changes = std::make_unique<network_changes::ChangeRoutes>(std::move(pending));
    s.modules = modules::CompiledIn(*s.changes);
    for (const auto& [name, m] : cfg.Modules) s.enabled[name] = m.Enabled;
    s.limiter = shared::middleware::NewRateLimiter(shared::middleware::kRequestsPerWindow,
                                                   shared::middleware::kRequestWindow);
    // Sessions of an earlier run cannot open under the new key: their rows go.
    if (auto ok = s.sessions->Start(); !ok) {
        log::Error("Error preparing the session table: {}", ok.error());
        return false;
    }
    // The audit trail: its table, and its writer, which runs until the database closes.
    if (auto ok = shared::audit::Start(s.db, cfg.Audit.MaxEvents); !ok) {
        log::Error("Error preparing the audit trail: {}", ok.error());
        return false;
    }
    return true;
}

// The application: the gate first, then the static front-end, the enabled modules' routes and the
// routes of the pending change. False (logged) when a module fails to initialise.
bool buildApp(const shared::config::Config& cfg, Services& s, shared::http::App& app) {
    // The handlers that run on an I/O thread read the database in one transaction per request.
    app.Scope([handle = s.db]() -> std::shared_ptr<void> {
        return std::make_shared<shared::database::ReadScope>(*handle);
    });
    app.Use(shared::middleware::SessionGate(*s.limiter, *s.sessions));
    app.Static("/", cfg.Web.Path);
    log::Info("Database: {}", cfg.Database.Path);
    log::Info("Static files: {}", cfg.Web.Path);
    log::Info("Available modules: {}", bracketList(s.modules.ListModuleNames()));
    log::Info("Enabled modules: {}", mapText(s.enabled));
    // Each enabled module registers its routes (and cards) in the registry's order.
    const shared::registry::Dependencies deps{s.db, &s.enabled, &s.modules, s.sessions, s.events.get()};
    if (auto ok = s.modules.InitializeEnabled(app, deps, s.enabled); !ok) {
        log::Error("Error initializing modules: {}", ok.error());
        return false;
    }
    log::Info("All modules initialized successfully");
    // A network change nobody confirmed before the last stop is undone before anything is served,
    // within what the routes just registered may touch.
    s.changes->RecoverAtStart();
    // Changes of links and units that undo themselves unless confirmed.
    s.changes->RegisterRoutes(app, s.db);
    // The pages' event streams.
    shared::events::RegisterRoutes(app, *s.events);
    return true;
}

// The signals that stop the server: SIGINT and SIGTERM.
sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Serves until SIGINT or SIGTERM (blocked in every thread, see main, and taken with sigwait here),
// then shuts down gracefully: requests in progress finish.
void serve(const shared::config::Config& cfg, const shared::http::App& app) {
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
    const sigset_t signals = stopSignals();
    int sig = 0;
    sigwait(&signals, &sig);
    log::Info("Shutting down server...");
    if (auto ok = server.Shutdown(); !ok) log::Error("Error shutting down server: {}", ok.error());
    listener.join();
}

int runServer() {
    auto loaded = loadConfigurationAndLog();
    if (!loaded) return 1;
    const shared::config::Config& cfg = loaded->config;
    Services services;
    if (!openServices(cfg, services)) return 1;
    // Without TLS, OpenSSL serves only the session cipher, from its built-in provider: its
    // configuration file (TLS defaults, provider choice) is then not read, which spares the 0.6 MiB
    // that reading it costs.
    if (!cfg.Server.HTTPS.Enabled) OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    shared::http::App app;
    if (!buildApp(cfg, services, app)) return 1;
    serve(cfg, app);
    // The event streams' ticks read the database: they stop first.
    services.events->Stop();
    // The audit trail's writer, then the database and the log close last.
    shared::audit::Stop();
    services.db->Close();
    log::Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every thread inherits this mask, so the signals reach only the main task's sigwait.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // `initdb` needs none of the server's background tasks.
    if (argc > 1 && std::strcmp(argv[1], "initdb") == 0) return taviro::cmd::RunInitDB();
    startBackgroundTasks();
    if (argc > 1 && std::strcmp(argv[1], "changepass") == 0) return taviro::cmd::RunChangePass();
    return runServer();
}
