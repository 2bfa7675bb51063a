/*
 * Runs the SQL for accounts, permissions and sign-in attempts, and turns the rows into structs
 * through strict column readers. Single-row queries hand back a Row, read column by column, while
 * the list of recent attempts is read in place through a RowView. Two statements that belong
 * together share a transaction: a password change with the ending of sessions, and a new attempt
 * with the pruning of old ones. Database and conversion failures come back as the error of the
 * Result; a missing account is an error in GetByUsername and GetUserPermissions, but nullopt in
 * GetByID.
 */
#include "internal/modules/auth/sqlite_user_repository.hpp"

#include <algorithm>
#include <charconv>

#include "internal/shared/json/json.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::modules::auth {
namespace {

using shared::database::ColumnType;
using shared::database::Row;
using shared::database::RowView;

// The error text for a lookup that found no row, which keeps that case apart from a failed query,
// whose own error is passed on.
constexpr std::string_view kNoRows = "sql: no rows in result set";

// The index counts from zero in SELECT order. A NULL role_id in readUser gives: sql: Scan error on
// column index 3, name "role_id": not an integer.
std::unexpected<Error> scanError(size_t index, std::string_view column, std::string_view why) {
    return Failf("sql: Scan error on column index {}, name \"{}\": {}", index, column, why);
}

// Strict readers: a column that does not hold a value of the field's kind is an error, as a NULL
// in a text or integer column is.
Result<int64_t> readInt(const Row& row, size_t i, std::string_view column) {
    // An integer is taken as it is, and a text only when all of it is a number: "42" gives 42,
    // while "42x", " 42", "+42" and "" are errors. A float is refused even when it is whole.
    const auto& v = row.At(i);
    if (const auto* n = std::get_if<int64_t>(&v)) return *n;
    if (const auto* s = std::get_if<std::string>(&v)) {
        int64_t out = 0;
        auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
        // from_chars stops at the first character that is no digit and still reports success, so
        // the end pointer has to be compared too; a number too large for int64_t is caught by ec.
        if (ec == std::errc() && ptr == s->data() + s->size() && !s->empty()) return out;
    }
    return scanError(i, column, "not an integer");
}

Result<std::string> readText(const Row& row, size_t i, std::string_view column) {
    // NULL is refused before the conversion, so a missing value never passes for a text.
    if (row.IsNull(i)) return scanError(i, column, "converting NULL to string is unsupported");
    return row.Text(i);
}

Result<bool> readBool(const Row& row, size_t i, std::string_view column) {
    auto n = readInt(row, i, column);
    if (!n) return std::unexpected(n.error());
    // Only 0 and 1 count as a boolean; a 2 is an error, not true. A text column holding "1" still
    // works, since readInt parses it first.
    if (*n != 0 && *n != 1) return scanError(i, column, "not a boolean");
    return *n == 1;
}

// The same readers over a row read in place; a text is a view valid while the row is read.
Result<int64_t> readInt(const RowView& row, size_t i, std::string_view column) {
    // Text and blob digits are parsed straight from the view, without a copy. Float and NULL
    // columns fall through to the error, as in the Row version.
    switch (row.Type(i)) {
        case ColumnType::Integer:
            return row.Int(i);
        case ColumnType::Text:
        case ColumnType::Blob: {
            const std::string_view s = row.Text(i);
            int64_t out = 0;
            auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            if (ec == std::errc() && ptr == s.data() + s.size() && !s.empty()) return out;
            break;
        }
        default:
            break;
    }
    return scanError(i, column, "not an integer");
}

// Calls `use` with the column's text: SQLite's own for a text or an integer, ours for a float (as
// Row::Text writes it).
template <class F>
Result<> withText(const RowView& row, size_t i, std::string_view column, F&& use) {
    // The view given to `use` must be copied if it is to be kept: the text of a float lives in a
    // local string that is gone on return. For a NULL `use` is not called, so its target keeps its
    // old value.
    switch (row.Type(i)) {
        case ColumnType::Null:
            return scanError(i, column, "converting NULL to string is unsupported");
        case ColumnType::Float: {
            std::string text;
            json::AppendFloat(text, row.Float(i));
            use(std::string_view(text));
            return {};
        }
        default:
            use(row.Text(i));
            return {};
    }
}

Result<bool> readBool(const RowView& row, size_t i, std::string_view column) {
    auto n = readInt(row, i, column);
    if (!n) return std::unexpected(n.error());
    if (*n != 0 && *n != 1) return scanError(i, column, "not a boolean");
    return *n == 1;
}

// GetRecentLoginAttempts reads these columns by position (0 username, 1 ts, 2 successful, 3
// ip_address), so a change of order here must be made there too.
const shared::database::Sql kRecentLoginAttempts(
    "SELECT username, ts, successful, ip_address FROM t_login_attempts ORDER BY ts DESC LIMIT ?");

// An account row: id, username, password, role_id, active.
Result<User> readUser(const Row& r) {
    // Columns are read by position, so the SELECTs of GetByUsername and GetByID must both keep
    // this order. The first bad column fails the whole account; no half-filled User is returned.
    auto id = readInt(r, 0, "id");
    if (!id) return std::unexpected(id.error());
    auto name = readText(r, 1, "username");
    if (!name) return std::unexpected(name.error());
    auto password = readText(r, 2, "password");
    if (!password) return std::unexpected(password.error());
    auto role = readInt(r, 3, "role_id");
    if (!role) return std::unexpected(role.error());
    auto active = readBool(r, 4, "active");
    if (!active) return std::unexpected(active.error());
    return User{*id, *name, *password, *role, *active};
}

}  // namespace

// The query does not filter on `active`: a disabled account is returned with Active false, and the
// caller has to look at that field.
Result<User> SQLiteUserRepository::GetByUsername(const std::string& username) {
    auto row = db_->QueryRow(
        "SELECT id, username, password, role_id, active FROM t_users WHERE username = ? LIMIT 1", {username});
    // There are two layers to unwrap: the outer Result tells of a failed query, the inner optional
    // of a query that matched nothing.
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail(std::string(kNoRows));
    return readUser(**row);
}

Result<std::optional<User>> SQLiteUserRepository::GetByID(int64_t userID) {
    auto row =
        db_->QueryRow("SELECT id, username, password, role_id, active FROM t_users WHERE id = ?", {userID});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    auto user = readUser(**row);
    if (!user) return std::unexpected(user.error());
    return *user;
}

Result<bool> SQLiteUserRepository::UpdatePassword(int64_t userID, const std::string& hash,
                                                  const std::string& keepSession) {
    // Set inside the transaction and read after it, and only when the transaction succeeded.
    bool found = false;
    auto done = db_->Transaction([&](shared::database::Conn& tx) -> Result<> {
        auto set = tx.Exec("UPDATE t_users SET password = ? WHERE id = ?", {hash, userID});
        if (!set) return std::unexpected(set.error());
        // SQLite counts the rows an UPDATE matched, so storing the same hash again still counts as
        // found.
        found = set->rowsAffected > 0;
        // Runs for an unknown id as well. An error here is returned from the lambda, so the whole
        // password change is reported as failed.
        if (auto ended = shared::middleware::EndSessions(tx, userID, keepSession); !ended)
            return std::unexpected(ended.error());
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return found;
}

Result<int64_t> SQLiteUserRepository::GetFailedAttempts(const std::string& username, int64_t since) {
    // The bound is strict: with `since` 1000 an attempt at 1000 is left out and one at 1001
    // counts. Pruning in RecordLoginAttempt uses the matching "at or before", so it takes no row
    // that a count over the lockout window still needs.
    auto row = db_->QueryRow(
        "SELECT COUNT(*) FROM t_login_attempts WHERE username = ? AND successful = 0 AND ts > ?",
        {username, since});
    if (!row) return std::unexpected(row.error());
    return *row ? (*row)->Int(0) : 0;
}

Result<std::vector<LoginAttempt>> SQLiteUserRepository::GetRecentLoginAttempts(int64_t limit) {
    std::vector<LoginAttempt> out;
    // Reserves at most 64 places, so a huge limit does not allocate up front: 20 reserves 20, 500
    // reserves 64 and the vector grows from there. A negative limit must not reach the cast, where
    // it would become an enormous size.
    if (limit > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(limit, 64)));
    // Each row is read where SQLite holds it; the first bad column ends the reading.
    Result<> bad;
    auto read = db_->ReadRows(kRecentLoginAttempts, {limit}, [&](const RowView& r) {
        // The callback returns nothing to stop the reading with, so the rows after a bad column
        // are passed over here.
        if (!bad) return;
        LoginAttempt a;
        auto ts = readInt(r, 1, "ts");
        // When ts is bad its error is carried along, so `ok` always holds something; the chain
        // below tests ts first and reports that error under its own column.
        auto ok = ts ? readBool(r, 2, "successful") : Result<bool>(std::unexpected(ts.error()));
        if (auto name = withText(r, 0, "username", [&](std::string_view t) { a.Username = t; }); !name) {
            bad = name;
        } else if (!ts) {
            bad = std::unexpected(ts.error());
        } else if (!ok) {
            bad = std::unexpected(ok.error());
        } else if (auto ip = withText(r, 3, "ip_address", [&](std::string_view t) { a.IPAddress = t; });
                   !ip) {
            bad = ip;
        } else {
            // ts is whole seconds since the epoch, the form RecordLoginAttempt writes.
            a.Timestamp = std::chrono::sys_seconds(std::chrono::seconds(*ts));
            a.Successful = *ok;
            out.push_back(std::move(a));
        }
    });
    if (!read) return std::unexpected(read.error());
    // Rows collected before the bad one are dropped: the caller gets the full list or an error.
    if (!bad) return std::unexpected(bad.error());
    return out;
}

Result<UserPermissions> SQLiteUserRepository::GetUserPermissions(int64_t userID) {
    // The inner join means that an account whose role does not exist gives no row, and so the same
    // error as an unknown id. COALESCE replaces only a NULL language; an empty one stays empty.
    auto row = db_->QueryRow(
        "SELECT u.id, u.username, COALESCE(u.language, 'en'), r.name "
        "FROM t_users u JOIN t_roles r ON r.id = u.role_id WHERE u.id = ?",
        {userID});
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail(std::string(kNoRows));
    const Row& r = **row;
    auto id = readInt(r, 0, "id");
    if (!id) return std::unexpected(id.error());
    auto name = readText(r, 1, "username");
    if (!name) return std::unexpected(name.error());
    auto language = readText(r, 2, "language");
    if (!language) return std::unexpected(language.error());
    auto role = readText(r, 3, "name");
    if (!role) return std::unexpected(role.error());
    UserPermissions out{*id, *name, *role, *language, {}};

    // The IN list yields a permission once even if it is assigned to the role twice. A role
    // without permissions gives an empty list, not an error.
    auto rows = db_->Query(
        "SELECT id, name, module FROM t_permissions WHERE id IN "
        "(SELECT permission_id FROM t_role_permissions WHERE role_id = (SELECT role_id FROM t_users WHERE id "
        "= ?))",
        {userID});
    if (!rows) return std::unexpected(rows.error());
    for (const Row& p : *rows) {
        auto pid = readInt(p, 0, "id");
        if (!pid) return std::unexpected(pid.error());
        auto action = readText(p, 1, "name");
        if (!action) return std::unexpected(action.error());
        auto module = readText(p, 2, "module");
        if (!module) return std::unexpected(module.error());
        // Closed modules are left out after the row was read, so a bad column fails the call even
        // in a row that would have been skipped.
        if (!versions::IsModuleAllowed(*module)) continue;
        out.Permissions.push_back({*pid, *action, *module});
    }
    return out;
}

Result<> SQLiteUserRepository::RecordLoginAttempt(const LoginAttempt& a) {
    const int64_t ts = a.Timestamp.time_since_epoch().count();
    return db_->Transaction([&](shared::database::Conn& tx) -> Result<> {
        // The insert comes first, so that the new row is the max(rowid) the prune counts back
        // from. The flag is stored as 0 or 1, the only values readBool accepts.
        auto done =
            tx.Exec("INSERT INTO t_login_attempts (username, ts, successful, ip_address) VALUES (?, ?, ?, ?)",
                    {a.Username, ts, static_cast<int64_t>(a.Successful ? 1 : 0), a.IPAddress});
        if (!done) return std::unexpected(done.error());
        // Rows are numbered in the order they were recorded, so the oldest are reached through the
        // row number without a scan (the "+" keeps the planner off an index on ts, which would walk
        // every kept row). A failed prune keeps the attempt: the next one prunes again.
        (void)tx.Exec(
            "DELETE FROM t_login_attempts "
            "WHERE rowid <= (SELECT max(rowid) FROM t_login_attempts) - ? AND +ts <= ?",
            {kKeptLoginAttempts, ts - kLockoutWindow.count()});
        // With a highest row number of 10050 and an attempt at 5000, the prune removes rows
        // numbered up to 50 whose ts is at most 4700; row 40 with ts 4800 stays.
        return {};
    });
}

Result<> SQLiteUserRepository::UpdateUserLanguage(int64_t userID, const std::string& language) {
    auto done = db_->Exec("UPDATE t_users SET language = ? WHERE id = ?", {language, userID});
    if (!done) return std::unexpected(done.error());
    return {};
}

std::shared_ptr<UserRepository> NewSQLiteUserRepository(std::shared_ptr<shared::database::Database> db) {
    return std::make_shared<SQLiteUserRepository>(std::move(db));
}

}  // namespace taviro::modules::auth
