#include "internal/shared/database/database.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/shared/json/json.hpp"

namespace taviro::shared::database {

// The compiled statements of one connection by SQL text, most recently used first. A statement is
// lent out while it runs and given back reset, with its parameters cleared, so between uses it
// holds neither a lock nor a row: only the compiled program is kept. Lending and giving back keep
// the entry (its text and its place in the index), so a statement used again costs no allocation.
class StatementCache {
  public:
    explicit StatementCache(size_t capacity) : capacity_(capacity) {}
    ~StatementCache() { Clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The cached statement for `sql`, lent out (its entry stays, empty), or null.
    sqlite3_stmt* Take(std::string_view sql) {
        auto it = index_.find(sql);
        if (it == index_.end() || !it->second->stmt) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return std::exchange(it->second->stmt, nullptr);
    }

    // Keeps a statement that has just run; the least recently used beyond the capacity is finalized.
    void Put(std::string_view sql, sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (capacity_ == 0) {
            sqlite3_finalize(stmt);
            return;
        }
        if (auto it = index_.find(sql); it != index_.end()) {
            // Back into its empty entry; a second copy (compiled while the first was lent) goes.
            if (it->second->stmt)
                sqlite3_finalize(stmt);
            else
                it->second->stmt = stmt;
            return;
        }
        order_.push_front(Entry{std::string(sql), stmt});
        index_.emplace(order_.front().sql, order_.begin());
        if (order_.size() > capacity_) {
            index_.erase(order_.back().sql);
            if (order_.back().stmt) sqlite3_finalize(order_.back().stmt);
            order_.pop_back();
        }
    }

    // The compiled statement of slot `slot`, taken out, or null.
    sqlite3_stmt* TakeSlot(size_t slot) {
        if (slot >= slots_.size()) return nullptr;
        return std::exchange(slots_[slot], nullptr);
    }

    void PutSlot(size_t slot, sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (slot >= slots_.size()) slots_.resize(slot + 1, nullptr);
        if (slots_[slot]) {
            sqlite3_finalize(stmt);
            return;
        }
        slots_[slot] = stmt;
    }

    void Clear() {
        for (auto& entry : order_) sqlite3_finalize(entry.stmt);
        index_.clear();
        order_.clear();
        for (auto*& stmt : slots_) sqlite3_finalize(std::exchange(stmt, nullptr));
    }

  private:
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;  // null while lent out
    };
    std::vector<sqlite3_stmt*> slots_;  // by Sql::Slot()
    size_t capacity_;
    std::list<Entry> order_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view into order_
};

struct Database::Pooled {
    explicit Pooled(sqlite3* handle) : db(handle), statements(kStatementsPerConnection) {}
    ~Pooled() {
        statements.Clear();  // a connection with live statements does not close
        sqlite3_close(db);
    }
    Pooled(const Pooled&) = delete;
    Pooled& operator=(const Pooled&) = delete;

    sqlite3* db;
    StatementCache statements;
};

struct Database::ThreadConn {
    std::mutex mu;                 // held by the thread's scope while it lives, and by Close
    std::unique_ptr<Pooled> conn;  // null once the database is closed
};

struct ReadScope::State {
    const Database* db = nullptr;
    std::shared_ptr<Database::ThreadConn> conn;
    std::unique_lock<std::mutex> hold;
    bool begun = false;  // the read transaction is open
};

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::atomic<size_t> nextSlot{0};
std::atomic<uint64_t> nextDatabaseID{1};

// The scope open on this thread (scopes do not nest), and its storage.
thread_local ReadScope::State* openScope = nullptr;
thread_local ReadScope::State scopeStorage;

const Sql kBegin("BEGIN");
const Sql kCommit("COMMIT");
const Sql kRollback("ROLLBACK");

Error sqliteError(sqlite3* db) {
    return Error(sqlite3_errmsg(db));
}

// A statement in use; when done it goes back to the connection's cache (or is finalized).
class Statement {
  public:
    Statement(sqlite3_stmt* stmt, std::string_view sql, StatementCache* cache)
        : stmt_(stmt), sql_(sql), cache_(cache) {}
    Statement(sqlite3_stmt* stmt, size_t slot, StatementCache* cache)
        : stmt_(stmt), slot_(slot), cache_(cache) {}
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)),
          sql_(other.sql_),
          slot_(other.slot_),
          cache_(other.cache_) {}
    ~Statement() {
        if (!stmt_) return;
        if (!cache_)
            sqlite3_finalize(stmt_);
        else if (slot_)
            cache_->PutSlot(*slot_, stmt_);
        else
            cache_->Put(sql_, stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    [[nodiscard]] sqlite3_stmt* Get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_;
    std::string_view sql_;
    std::optional<size_t> slot_;
    StatementCache* cache_;
};

Result<sqlite3_stmt*> compile(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        Error e = sqliteError(db);
        sqlite3_finalize(raw);
        return std::unexpected(e);
    }
    if (!raw) return Fail("sql: empty statement");  // only blanks or a comment
    return raw;
}

Result<> bind(sqlite3* db, sqlite3_stmt* raw, Args args);

Result<Statement> prepare(sqlite3* db, StatementCache* cache, const Sql& sql, Args args) {
    sqlite3_stmt* raw = cache ? cache->TakeSlot(sql.Slot()) : nullptr;
    if (!raw) {
        auto made = compile(db, sql.Text());
        if (!made) return std::unexpected(made.error());
        raw = *made;
    }
    Statement stmt(raw, sql.Slot(), cache);
    if (auto ok = bind(db, raw, args); !ok) return std::unexpected(ok.error());
    return stmt;
}

Result<Statement> prepare(sqlite3* db, StatementCache* cache, std::string_view sql, Args args) {
    sqlite3_stmt* raw = cache ? cache->Take(sql) : nullptr;
    if (!raw) {
        auto made = compile(db, sql);
        if (!made) return std::unexpected(made.error());
        raw = *made;
    }
    Statement stmt(raw, sql, cache);
    if (auto ok = bind(db, raw, args); !ok) return std::unexpected(ok.error());
    return stmt;
}

Result<> bind(sqlite3* db, sqlite3_stmt* raw, Args args) {
    if (static_cast<size_t>(sqlite3_bind_parameter_count(raw)) != args.Size())
        return Failf("sql: expected {} arguments, got {}", sqlite3_bind_parameter_count(raw), args.Size());
    for (size_t i = 0; i < args.Size(); ++i) {
        int idx = static_cast<int>(i) + 1;
        int rc = args.Visit(i, [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                return sqlite3_bind_null(raw, idx);
            else if constexpr (std::is_same_v<T, int64_t>)
                return sqlite3_bind_int64(raw, idx, v);
            else if constexpr (std::is_same_v<T, double>)
                return sqlite3_bind_double(raw, idx, v);
            else  // the text outlives the step; the binding is cleared when the statement is reset
                return sqlite3_bind_text(raw, idx, v.data() ? v.data() : "", static_cast<int>(v.size()),
                                         SQLITE_STATIC);
        });
        if (rc != SQLITE_OK) return std::unexpected(sqliteError(db));
    }
    return {};
}

Value column(sqlite3_stmt* stmt, int i);
Row rowAt(sqlite3_stmt* stmt);

// Steps a prepared statement through its rows.
Result<std::vector<Row>> rowsOf(sqlite3* db, sqlite3_stmt* stmt) {
    std::vector<Row> rows;
    while (true) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(sqliteError(db));
        rows.push_back(rowAt(stmt));
    }
    return rows;
}

// The row a statement has just stepped to. Its columns are counted after the step: a cached
// statement recompiled for a changed schema may have other columns than before it ran.
Row rowAt(sqlite3_stmt* stmt) {
    const int n = sqlite3_column_count(stmt);
    std::vector<Value> cols;
    cols.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cols.push_back(column(stmt, i));
    return Row(std::move(cols));
}

// The first row of a prepared statement, or none; the rest are never stepped to.
Result<std::optional<Row>> firstRowOf(sqlite3* db, sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return std::optional<Row>();
    if (rc != SQLITE_ROW) return std::unexpected(sqliteError(db));
    return std::optional<Row>(rowAt(stmt));
}

Result<ExecResult> stepDone(sqlite3* db, sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(sqliteError(db));
    return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

Value column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, i);
        case SQLITE_NULL:
            return nullptr;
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

ColumnType RowView::Type(size_t i) const {
    switch (sqlite3_column_type(stmt_, static_cast<int>(i))) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_NULL:
            return ColumnType::Null;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Text;
    }
}

double RowView::Float(size_t i) const {
    return sqlite3_column_double(stmt_, static_cast<int>(i));
}

bool RowView::IsNull(size_t i) const {
    return sqlite3_column_type(stmt_, static_cast<int>(i)) == SQLITE_NULL;
}

int64_t RowView::Int(size_t i) const {
    const int col = static_cast<int>(i);
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt_, col);
        case SQLITE_FLOAT:
            return static_cast<int64_t>(sqlite3_column_double(stmt_, col));
        case SQLITE_NULL:
            return 0;
        default: {
            const std::string_view text = Text(i);
            int64_t out = 0;
            std::from_chars(text.data(), text.data() + text.size(), out);
            return out;
        }
    }
}

std::string_view RowView::Text(size_t i) const {
    const int col = static_cast<int>(i);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (!text) return {};
    return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

Sql::Sql(std::string text) : text_(std::move(text)), slot_(nextSlot.fetch_add(1)) {}

Result<std::vector<Row>> Conn::Query(std::string_view sql, Args args) {
    auto prepared = prepare(db_, statements_, sql, args);
    if (!prepared) return std::unexpected(prepared.error());
    return rowsOf(db_, prepared->Get());
}

Result<std::optional<Row>> Conn::QueryRow(std::string_view sql, Args args) {
    auto prepared = prepare(db_, statements_, sql, args);
    if (!prepared) return std::unexpected(prepared.error());
    return firstRowOf(db_, prepared->Get());
}

Result<ExecResult> Conn::Exec(std::string_view sql, Args args) {
    auto prepared = prepare(db_, statements_, sql, args);
    if (!prepared) return std::unexpected(prepared.error());
    return stepDone(db_, prepared->Get());
}

Result<std::optional<Row>> Conn::QueryRow(const Sql& sql, Args args) {
    auto prepared = prepare(db_, statements_, sql, args);
    if (!prepared) return std::unexpected(prepared.error());
    return firstRowOf(db_, prepared->Get());
}

Result<bool> Conn::ReadRow(const Sql& sql, Args args, RowReader read) {
    auto prepared = prepare(db_, statements_, sql, args);
    if (!prepared) return std::unexpected(prepared.error());
    const int rc = sqlite3_step(prepared->Get());
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return std::unexpected(sqliteError(db_));
    read(RowView(prepared->Get()));
    return true;
}

Result<size_t> Conn::ReadRows(const Sql& sql, Args args, RowReader read) {
    auto prepared = prepare(db_, statements_, sql, args);
    if (!prepared) return std::unexpected(prepared.error());
    const RowView row(prepared->Get());
    size_t rows = 0;
    while (true) {
        const int rc = sqlite3_step(prepared->Get());
        if (rc == SQLITE_DONE) return rows;
        if (rc != SQLITE_ROW) return std::unexpected(sqliteError(db_));
        read(row);
        ++rows;
    }
}

Result<ExecResult> Conn::Exec(const Sql& sql, Args args) {
    auto prepared = prepare(db_, statements_, sql, args);
    if (!prepared) return std::unexpected(prepared.error());
    return stepDone(db_, prepared->Get());
}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, size_t maxConnections) {
    // SQLite counts every allocation it makes under one process-wide mutex unless told otherwise
    // before it starts; nothing here reads those counts.
    static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)uncounted;
    std::shared_ptr<Database> db(new Database(path, maxConnections == 0 ? 1 : maxConnections));
    if (auto ok = db->Ping(); !ok) return std::unexpected(ok.error());
    db->preferWriteAheadLog();
    return db;
}

// A database that holds tables is switched to write-ahead logging, once (SQLite keeps the mode in
// the file): readers then neither lock the file nor wait for a writer's commit, so a sign-in
// writing its attempt row never stalls the session checks of other requests, and each point read
// costs a third of the system calls. An empty file stays empty, and where the switch is refused
// (a read-only directory, another process holding a lock) the database keeps its journal mode.
void Database::preferWriteAheadLog() {
    (void)withConn([](Conn& c) -> Result<> {
        auto pages = c.QueryRow("PRAGMA page_count");
        if (!pages || !*pages || (**pages).Int(0) == 0) return {};
        auto mode = c.QueryRow("PRAGMA journal_mode");
        if (!mode || !*mode || (**mode).Text(0) == "wal") return {};
        (void)c.Query("PRAGMA journal_mode=WAL");
        return {};
    });
}

Database::Database(std::string path, size_t maxConnections)
    : id_(nextDatabaseID.fetch_add(1)), path_(std::move(path)), max_(maxConnections) {}

Database::~Database() {
    Close();
}

Result<std::unique_ptr<Database::Pooled>> Database::acquire() {
    std::unique_lock lock(mu_);
    while (true) {
        if (closed_) return Fail("sql: database is closed");
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return conn;
        }
        if (open_ < max_) break;
        cv_.wait(lock);
    }
    ++open_;
    lock.unlock();
    auto conn = openConnection();
    if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
    }
    return conn;
}

Result<std::unique_ptr<Database::Pooled>> Database::openConnection() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return std::unexpected(e);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return std::make_unique<Pooled>(db);
}

std::shared_ptr<Database::ThreadConn> Database::threadConn() {
    // This thread's connections by database id; entries of databases gone are dropped.
    thread_local std::vector<std::pair<uint64_t, std::weak_ptr<ThreadConn>>> mine;
    for (auto& [id, weak] : mine)
        if (id == id_)
            if (auto tc = weak.lock()) return tc;
    std::erase_if(mine, [&](const auto& e) { return e.first == id_ || e.second.expired(); });
    {
        std::lock_guard lock(mu_);
        if (closed_) return nullptr;
    }
    auto conn = openConnection();
    if (!conn) return nullptr;
    auto tc = std::make_shared<ThreadConn>();
    tc->conn = std::move(*conn);
    {
        std::lock_guard lock(mu_);
        if (closed_) return nullptr;
        threadConns_.push_back(tc);
    }
    mine.emplace_back(id_, tc);
    return tc;
}

ReadScope::State* Database::scopeHere() const {
    return openScope && openScope->db == this ? openScope : nullptr;
}

void Database::endReadHere() const {
    ReadScope::State* s = scopeHere();
    if (!s || !s->begun) return;
    Conn c(s->conn->conn->db, &s->conn->conn->statements);
    if (!c.Exec(kCommit)) (void)c.Exec(kRollback);
    s->begun = false;
}

ReadScope::ReadScope(Database& db) {
    if (openScope) return;  // nested: the outer scope goes on
    auto tc = db.threadConn();
    if (!tc) return;
    std::unique_lock hold(tc->mu);
    if (!tc->conn) return;  // closed meanwhile
    state_ = &scopeStorage;
    state_->db = &db;
    state_->conn = std::move(tc);
    state_->hold = std::move(hold);
    state_->begun = false;
    openScope = state_;
}

ReadScope::~ReadScope() {
    if (!state_) return;
    if (state_->begun) {
        Conn c(state_->conn->conn->db, &state_->conn->conn->statements);
        if (!c.Exec(kCommit)) (void)c.Exec(kRollback);
    }
    openScope = nullptr;
    state_->db = nullptr;
    state_->hold.unlock();
    state_->hold = {};
    state_->conn.reset();
}

void Database::release(std::unique_ptr<Pooled> conn) {
    std::lock_guard lock(mu_);
    if (closed_) {
        conn.reset();  // finalizes its statements and closes it
        --open_;
    } else {
        idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
}

template <class F>
auto Database::withConn(F&& f) -> decltype(f(std::declval<Conn&>())) {
    auto pooled = acquire();
    if (!pooled) return std::unexpected(pooled.error());
    Conn conn((*pooled)->db, &(*pooled)->statements);
    auto result = f(conn);
    release(std::move(*pooled));
    return result;
}

Result<> Database::Ping() {
    return withConn([](Conn& c) -> Result<> {
        auto r = c.Query("SELECT 1");
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

template <class F>
auto Database::withReadConn(F&& f) -> decltype(f(std::declval<Conn&>())) {
    ReadScope::State* s = scopeHere();
    if (!s) return withConn(std::forward<F>(f));
    Conn c(s->conn->conn->db, &s->conn->conn->statements);
    if (!s->begun) {
        if (auto b = c.Exec(kBegin); !b) return std::unexpected(b.error());
        s->begun = true;
    }
    return f(c);
}

Result<std::vector<Row>> Database::Query(std::string_view sql, Args args) {
    return withReadConn([&](Conn& c) { return c.Query(sql, args); });
}

Result<std::optional<Row>> Database::QueryRow(std::string_view sql, Args args) {
    return withReadConn([&](Conn& c) { return c.QueryRow(sql, args); });
}

Result<std::optional<Row>> Database::QueryRow(const Sql& sql, Args args) {
    return withReadConn([&](Conn& c) { return c.QueryRow(sql, args); });
}

Result<bool> Database::ReadRow(const Sql& sql, Args args, RowReader read) {
    return withReadConn([&](Conn& c) { return c.ReadRow(sql, args, read); });
}

Result<size_t> Database::ReadRows(const Sql& sql, Args args, RowReader read) {
    return withReadConn([&](Conn& c) { return c.ReadRows(sql, args, read); });
}

Result<ExecResult> Database::Exec(std::string_view sql, Args args) {
    endReadHere();
    return withConn([&](Conn& c) { return c.Exec(sql, args); });
}

Result<> Database::Transaction(const std::function<Result<>(Conn&)>& body) {
    endReadHere();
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
    std::vector<std::shared_ptr<ThreadConn>> threads;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        open_ -= idle_.size();
        idle_.clear();  // finalizes their statements and closes them
        threads.swap(threadConns_);
        cv_.notify_all();
    }
    // A thread's connection in use by a scope is closed once that scope ends (a read in progress
    // finishes first).
    for (auto& tc : threads) {
        std::lock_guard lock(tc->mu);
        tc->conn.reset();
    }
}

}  // namespace taviro::shared::database
