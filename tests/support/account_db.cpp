/*
 * Builds an SQLite account file for tests and opens the shared pool over it. One script is
 * assembled in memory from the schema, the seed and an INSERT per account, then run on a
 * connection of its own that is closed before the pool opens. Failures surface as
 * std::runtime_error.
 */
#include "support/account_db.hpp"

#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/modules/auth/password.hpp"
#include "support/support.hpp"

namespace taviro::testing {
namespace {

std::string readSource(const std::string& relative) {
    std::ifstream in(SourceDir() / relative);
    if (!in) throw std::runtime_error("cannot read " + relative);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes an SQL string literal by doubling each single quote: O'Brien becomes 'O''Brien'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    return out + "'";
}

}  // namespace

// sqlite3_exec stops at the first failing statement; those before it stay applied unless the
// script opened a transaction.
void ExecScript(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + path);
    // The server under test writes from its own threads too (last_seen): wait for them as it does.
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // Copied before sqlite3_free releases the buffer, so the text can still be thrown after the
    // connection is closed.
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("sql: " + message);
}

void MakeAccountDatabase(const std::string& path, const std::vector<TestAccount>& accounts) {
    // The schema comes first because the seed and the account rows need its tables.
    std::string sql = readSource("db/schema.sql") + readSource("db/seed.sql");
    for (const auto& a : accounts) {
        auto hash = modules::auth::HashPassword(a.password);
        if (!hash) throw std::runtime_error(hash.error().Message());
        sql += "INSERT INTO t_users (username, password, role_id, active) VALUES (" + quote(a.username) +
               ", " + quote(*hash) + ", " + std::to_string(a.roleID) + ", " + (a.active ? "1" : "0") + ");\n";
    }
    ExecScript(path, sql);
}

std::shared_ptr<shared::database::Database> OpenAccountDatabase(const std::string& path,
                                                                const std::vector<TestAccount>& accounts) {
    MakeAccountDatabase(path, accounts);
    auto db = shared::database::Database::Open(path);
    if (!db) throw std::runtime_error(db.error().Message());
    return *db;
}

}  // namespace taviro::testing
