#pragma once
// The configuration record and its loading.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/shared/json/record.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::config {

struct HTTPSConfig {
    bool Enabled = false;
    std::string CertFile;
    std::string KeyFile;
};
struct ServerConfig {
    std::string Port;
    HTTPSConfig HTTPS;
    // Connections one client address may hold open at once; 0 or absent: the server's default, 256.
    int64_t MaxConnectionsPerAddress = 0;
};
struct DatabaseConfig {
    std::string Path;
};
struct WebConfig {
    std::string Path;
};
struct LogConfig {
    std::string Path;
};
struct NetworkChangesConfig {
    // Where a network change waiting for confirmation keeps its record; empty: the default.
    std::string PendingDir;
};
inline constexpr const char* kDefaultPendingDir = "/var/lib/taviro/pending";
struct AuthConfig {
    // Sessions one account may hold at once (the oldest ends at the next sign-in); 0 or absent:
    // the default, 10.
    int64_t MaxSessionsPerAccount = 0;
};
struct AuditConfig {
    // Audit events kept (the oldest go first); 0 or absent: the default, 10000.
    int64_t MaxEvents = 0;
};
struct ModuleConfig {
    bool Enabled = false;
};
using ModulesConfig = std::map<std::string, ModuleConfig>;

struct Config {
    ServerConfig Server;
    DatabaseConfig Database;
    WebConfig Web;
    LogConfig Log;
    ModulesConfig Modules;
    NetworkChangesConfig NetworkChanges;
    AuthConfig Auth;
    AuditConfig Audit;
};

template <class F>
void Fields(F& f, HTTPSConfig& c) {
    f("enabled", c.Enabled);
    f("cert_file", c.CertFile);
    f("key_file", c.KeyFile);
}
template <class F>
void Fields(F& f, ServerConfig& c) {
    f("port", c.Port);
    f("https", c.HTTPS);
    f("max_connections_per_address", c.MaxConnectionsPerAddress);
}
template <class F>
void Fields(F& f, DatabaseConfig& c) {
    f("path", c.Path);
}
template <class F>
void Fields(F& f, WebConfig& c) {
    f("path", c.Path);
}
template <class F>
void Fields(F& f, LogConfig& c) {
    f("path", c.Path);
}
template <class F>
void Fields(F& f, ModuleConfig& c) {
    f("enabled", c.Enabled);
}
template <class F>
void Fields(F& f, NetworkChangesConfig& c) {
    f("pending_dir", c.PendingDir);
}
template <class F>
void Fields(F& f, AuthConfig& c) {
    f("max_sessions_per_account", c.MaxSessionsPerAccount);
}
template <class F>
void Fields(F& f, AuditConfig& c) {
    f("max_events", c.MaxEvents);
}
template <class F>
void Fields(F& f, Config& c) {
    f("server", c.Server);
    f("database", c.Database);
    f("web", c.Web);
    f("log", c.Log);
    f("modules", c.Modules);
    f("network_changes", c.NetworkChanges);
    f("auth", c.Auth);
    f("audit", c.Audit);
}

// Reads and decodes one configuration file; the read or decode error is returned as it is.
[[nodiscard]] Result<Config> Load(const std::string& path);

// The candidate files in the order they are tried: $TAVIRO_CONFIG (empty when unset), "./config.json",
// "/etc/taviro/<variant>/config.json".
std::vector<std::string> Candidates();

struct Loaded {
    Config config;
    std::string path;
};
// Tries each non-empty candidate with Load; the first that loads wins. On failure the error is that
// of the last candidate tried.
[[nodiscard]] Result<Loaded> LoadFirst(const std::vector<std::string>& candidates);

}  // namespace taviro::shared::config
