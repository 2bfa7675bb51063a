#include "internal/shared/database/database.hpp"

#include <charconv>
#include <condition_variable>

#include "internal/shared/json/json.hpp"

namespace taviro::shared::database {
namespace {

constexpr int kBusyTimeoutMs = 5000;

Error sqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

Result<sqlite3_stmt*> prepare(sqlite3* db, std::string_view sql, const std::vector<Value>& args) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        Error e = sqliteError(db);
        sqlite3_finalize(stmt);
        return std::unexpected(e);
    }
    if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != args.size()) {
        int want = sqlite3_bind_parameter_count(stmt);
        sqlite3_finalize(stmt);
        return Failf("sql: expected {} arguments, got {}", want, args.size());
    }
    for (size_t i = 0; i < args.size(); ++i) {
        int idx = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(stmt, idx);
                else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(stmt, idx, v);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt, idx, v);
                else return sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            },
            args[i]);
        if (rc != SQLITE_OK) {
            Error e = sqliteError(db);
            sqlite3_finalize(stmt);
            return std::unexpected(e);
        }
    }
    return stmt;
}

Value column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_NULL: return nullptr;
        default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        }
    }
}

}  // namespace

int64_t Row::Int(size_t i) const {
    const Value& v = cols_.at(i);
    if (const auto* n = std::get_if<int64_t>(&v)) return *n;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v)) {
        int64_t out = 0;
        std::from_chars(s->data(), s->data() + s->size(), out);
        return out;
    }
    return 0;
}

double Row::Float(size_t i) const {
    const Value& v = cols_.at(i);
    if (const auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* s = std::get_if<std::string>(&v)) {
        double out = 0;
        std::from_chars(s->data(), s->data() + s->size(), out);
        return out;
    }
    return 0;
}

std::string Row::Text(size_t i) const {
    const Value& v = cols_.at(i);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (const auto* d = std::get_if<double>(&v)) {
        std::string out;
        json::AppendFloat(out, *d);
        return out;
    }
    return {};
}

Result<std::vector<Row>> Conn::Query(std::string_view sql, const std::vector<Value>& args) {
    auto stmt = prepare(db_, sql, args);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Row> rows;
    int n = sqlite3_column_count(*stmt);
    while (true) {
        int rc = sqlite3_step(*stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            Error e = sqliteError(db_);
            sqlite3_finalize(*stmt);
            return std::unexpected(e);
        }
        std::vector<Value> cols;
        cols.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) cols.push_back(column(*stmt, i));
        rows.emplace_back(std::move(cols));
    }
    sqlite3_finalize(*stmt);
    return rows;
}

Result<std::optional<Row>> Conn::QueryRow(std::string_view sql, const std::vector<Value>& args) {
    auto rows = Query(sql, args);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows->front()));
}

Result<ExecResult> Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
    auto stmt = prepare(db_, sql, args);
    if (!stmt) return std::unexpected(stmt.error());
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        Error e = sqliteError(db_);
        sqlite3_finalize(*stmt);
        return std::unexpected(e);
    }
    sqlite3_finalize(*stmt);
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, size_t maxConnections) {
    std::shared_ptr<Database> db(new Database(path, maxConnections == 0 ? 1 : maxConnections));
    if (auto ok = db->Ping(); !ok) return std::unexpected(ok.error());
    return db;
}

Database::~Database() { Close(); }

Result<sqlite3*> Database::acquire() {
    std::unique_lock lock(mu_);
    while (true) {
        if (closed_) return Fail("sql: database is closed");
        if (!idle_.empty()) {
            sqlite3* db = idle_.back();
            idle_.pop_back();
            return db;
        }
        if (open_ < max_) break;
        cv_.wait(lock);
    }
    ++open_;
    lock.unlock();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        lock.lock();
        --open_;
        cv_.notify_one();
        return std::unexpected(e);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

void Database::release(sqlite3* db) {
    std::lock_guard lock(mu_);
    if (closed_) {
        sqlite3_close(db);
        --open_;
    } else {
        idle_.push_back(db);
    }
    cv_.notify_one();
}

template <class F>
auto Database::withConn(F&& f) -> decltype(f(std::declval<Conn&>())) {
    auto db = acquire();
    if (!db) return std::unexpected(db.error());
    Conn conn(*db);
    auto result = f(conn);
    release(*db);
    return result;
}

Result<> Database::Ping() {
    return withConn([](Conn& c) -> Result<> {
        auto r = c.Query("SELECT 1");
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

Result<std::vector<Row>> Database::Query(std::string_view sql, const std::vector<Value>& args) {
    return withConn([&](Conn& c) { return c.Query(sql, args); });
}

Result<std::optional<Row>> Database::QueryRow(std::string_view sql, const std::vector<Value>& args) {
    return withConn([&](Conn& c) { return c.QueryRow(sql, args); });
}

Result<ExecResult> Database::Exec(std::string_view sql, const std::vector<Value>& args) {
    return withConn([&](Conn& c) { return c.Exec(sql, args); });
}

Result<> Database::Transaction(const std::function<Result<>(Conn&)>& body) {
    return withConn([&](Conn& c) -> Result<> {
        if (auto b = c.Exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
        auto r = body(c);
        if (!r) {
            (void)c.Exec("ROLLBACK");
            return r;
        }
        if (auto done = c.Exec("COMMIT"); !done) {
            (void)c.Exec("ROLLBACK");
            return std::unexpected(done.error());
        }
        return {};
    });
}

void Database::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (sqlite3* db : idle_) {
        sqlite3_close(db);
        --open_;
    }
    idle_.clear();
    cv_.notify_all();
}

}  // namespace taviro::shared::database
