#pragma once
// The process-wide SQLite handle: a small pool of connections, prepared statements with positional
// `?` parameters, and transactions. Every connection waits on a busy database (busy time-out)
// instead of failing while another connection writes, and keeps its recently used statements
// compiled (keyed by their SQL text, or by a slot for the statements declared as Sql); results are
// never kept between calls.
//
// A ReadScope gives the thread that opens it a connection of its own and runs every read the thread
// makes meanwhile in one read transaction: the server opens one around the handlers of a request
// that run on an I/O thread, so the session gate's, the guard's and a cheap handler's reads cost one
// transaction on one connection, without the pool's lock.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/shared/result.hpp"

namespace taviro::shared::database {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
// A statement parameter as written at the call, e.g. {id, now}: a text is bound where it lies, not
// copied, which is safe as it outlives the statement's step (bindings are cleared at its reset).
struct Param : std::variant<std::nullptr_t, int64_t, double, std::string_view> {
    using variant::variant;
    Param(const Value& v)  // NOLINT: a Value where a Param is wanted is bound as it is
        : variant(std::visit(
              [](const auto& x) -> variant {
                  if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>)
                      return std::string_view(x);
                  else
                      return x;
              },
              v)) {}
};

// The parameters of one statement: a braced list of Params at the call (nothing is allocated), or a
// vector of Values built beforehand. A view: it lives no longer than the call it is passed to.
class Args {
  public:
    Args() = default;
    Args(std::initializer_list<Param> params) : params_(params), size_(params.size()) {}
    Args(const std::vector<Value>& values) : values_(values.data()), size_(values.size()) {}  // NOLINT
    [[nodiscard]] size_t Size() const { return size_; }
    // Calls f(value) with parameter i's alternative (a text as a std::string_view).
    template <class F>
    decltype(auto) Visit(size_t i, F&& f) const {
        if (!values_) return std::visit(f, static_cast<const Param::variant&>(params_.begin()[i]));
        return std::visit(
            [&](const auto& v) -> decltype(auto) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                    return f(std::string_view(v));
                else
                    return f(v);
            },
            values_[i]);
    }

  private:
    std::initializer_list<Param> params_;
    const Value* values_ = nullptr;
    size_t size_ = 0;
};

class Row {
  public:
    explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
    [[nodiscard]] size_t Size() const { return cols_.size(); }
    [[nodiscard]] bool IsNull(size_t i) const { return std::holds_alternative<std::nullptr_t>(cols_.at(i)); }
    // Integer value (text is parsed; NULL and bad text give 0).
    [[nodiscard]] int64_t Int(size_t i) const;
    // Text value (numbers are written out; NULL gives "").
    [[nodiscard]] std::string Text(size_t i) const;
    [[nodiscard]] const Value& At(size_t i) const { return cols_.at(i); }

  private:
    std::vector<Value> cols_;
};

// The kind of value a column holds in the row at hand.
enum class ColumnType { Null, Integer, Float, Text, Blob };

// A row read in place, for the moment a callback runs (ReadRow, ReadRows): no column is copied, and
// a text is a view into the statement's own storage, valid only until the callback returns. The
// values are read as Row reads them; a number read as text is SQLite's own rendering.
class RowView {
  public:
    explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
    // Ask before reading the value: a value read as another kind (Text of a blob or a number) is
    // converted in place, and its type then reads as the new kind.
    [[nodiscard]] ColumnType Type(size_t i) const;
    [[nodiscard]] bool IsNull(size_t i) const;
    [[nodiscard]] int64_t Int(size_t i) const;
    [[nodiscard]] double Float(size_t i) const;
    [[nodiscard]] std::string_view Text(size_t i) const;

  private:
    sqlite3_stmt* stmt_;
};

// The callback of ReadRow and ReadRows: a reference to the caller's callable (no copy of it, nothing
// allocated), valid for the call it is passed to.
class RowReader {
  public:
    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, RowReader> && std::is_invocable_v<F&, const RowView&>)
        RowReader(F&& f)  // NOLINT: made from the lambda at the call
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_(
              [](void* obj, const RowView& row) { (*static_cast<std::remove_reference_t<F>*>(obj))(row); }) {}
    void operator()(const RowView& row) const { call_(obj_, row); }

  private:
    void* obj_;
    void (*call_)(void*, const RowView&);
};

struct ExecResult {
    int64_t rowsAffected = 0;
    int64_t lastInsertId = 0;
};

class StatementCache;

// A statement known by a slot number fixed when it is declared (once, as a static), so a connection
// finds its compiled copy by index instead of by its text.
class Sql {
  public:
    explicit Sql(std::string text);
    [[nodiscard]] const std::string& Text() const { return text_; }
    [[nodiscard]] size_t Slot() const { return slot_; }

  private:
    std::string text_;
    size_t slot_;
};

// One connection, leased from the pool for a statement or a transaction.
class Conn {
  public:
    // `statements` (may be null) keeps compiled statements for reuse on this connection.
    explicit Conn(sqlite3* db, StatementCache* statements = nullptr) : db_(db), statements_(statements) {}
    [[nodiscard]] Result<std::vector<Row>> Query(std::string_view sql, Args args = {});
    // The first row, or std::nullopt when there is none.
    [[nodiscard]] Result<std::optional<Row>> QueryRow(std::string_view sql, Args args = {});
    [[nodiscard]] Result<ExecResult> Exec(std::string_view sql, Args args = {});
    [[nodiscard]] Result<std::optional<Row>> QueryRow(const Sql& sql, Args args = {});
    // The first row, read in place by `read`; false (and `read` not called) when there is none.
    [[nodiscard]] Result<bool> ReadRow(const Sql& sql, Args args, RowReader read);
    // Every row, each read in place by `read` while the statement is stepped; the number of rows.
    [[nodiscard]] Result<size_t> ReadRows(const Sql& sql, Args args, RowReader read);
    [[nodiscard]] Result<ExecResult> Exec(const Sql& sql, Args args = {});
    [[nodiscard]] sqlite3* Raw() const { return db_; }

  private:
    sqlite3* db_;
    StatementCache* statements_;
};

class Database;

// While it lives, the reads (Query, QueryRow) made on this thread through `db` go to this thread's
// own connection, in one read transaction begun at the first of them. A write through `db` on this
// thread (Exec, Transaction) ends that transaction first, so the reads after it see the write.
// Scopes do not nest: one opened inside another on the same thread does nothing.
class ReadScope {
  public:
    explicit ReadScope(Database& db);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

    struct State;

  private:
    State* state_ = nullptr;  // null when inert
};

class Database {
  public:
    // Opens (creating an absent file, read-write) and pings the database. The error is SQLite's own.
    [[nodiscard]] static Result<std::shared_ptr<Database>> Open(const std::string& path,
                                                                size_t maxConnections = 4);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    [[nodiscard]] Result<> Ping();
    [[nodiscard]] Result<std::vector<Row>> Query(std::string_view sql, Args args = {});
    [[nodiscard]] Result<std::optional<Row>> QueryRow(std::string_view sql, Args args = {});
    [[nodiscard]] Result<ExecResult> Exec(std::string_view sql, Args args = {});
    [[nodiscard]] Result<std::optional<Row>> QueryRow(const Sql& sql, Args args = {});
    // The first row, read in place by `read` (see RowView); false when there is none.
    [[nodiscard]] Result<bool> ReadRow(const Sql& sql, Args args, RowReader read);
    // Every row, each read in place by `read` (see RowView); the number of rows. A failure met after
    // some rows were read is returned as the failure, those rows having been seen by `read`.
    [[nodiscard]] Result<size_t> ReadRows(const Sql& sql, Args args, RowReader read);

    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT on one connection; a failing body (or commit)
    // rolls back and its error is returned.
    [[nodiscard]] Result<> Transaction(const std::function<Result<>(Conn&)>& body);

    // Closes every idle connection; later calls fail with "sql: database is closed".
    void Close();

    [[nodiscard]] const std::string& Path() const { return path_; }

    // Statements kept compiled per connection; the least recently used beyond this are finalized.
    static constexpr size_t kStatementsPerConnection = 32;

    struct Pooled;      // an open connection and its compiled statements
    struct ThreadConn;  // a connection kept for one thread's read scopes

  private:
    friend class ReadScope;
    Database(std::string path, size_t maxConnections);

    void preferWriteAheadLog();
    [[nodiscard]] Result<std::unique_ptr<Pooled>> acquire();
    void release(std::unique_ptr<Pooled> conn);
    template <class F>
    auto withConn(F&& f) -> decltype(f(std::declval<Conn&>()));
    // Through this thread's read scope when one is open over this database, else the pool.
    template <class F>
    auto withReadConn(F&& f) -> decltype(f(std::declval<Conn&>()));

    [[nodiscard]] Result<std::unique_ptr<Pooled>> openConnection();
    // This thread's connection, made on first use; null once the database is closed.
    std::shared_ptr<ThreadConn> threadConn();
    // The read scope open on this thread over this database, or null.
    [[nodiscard]] ReadScope::State* scopeHere() const;
    // Ends this thread's read transaction over this database, if one is open (before a write).
    void endReadHere() const;

    const uint64_t id_;  // never reused, unlike addresses
    std::string path_;
    size_t max_;
    std::vector<std::shared_ptr<ThreadConn>> threadConns_;  // under mu_
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Pooled>> idle_;
    size_t open_ = 0;
    bool closed_ = false;
};

// "NewSQLiteConnection": opens and pings.
[[nodiscard]] inline Result<std::shared_ptr<Database>> NewSQLiteConnection(const std::string& path) {
    return Database::Open(path);
}

}  // namespace taviro::shared::database
