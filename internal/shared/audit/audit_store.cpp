/*
 * Keeps audit events in one SQLite table, limited to the newest maxEvents_ rows and ordered by
 * rising id. Prepare has to succeed first, as it creates the table the other methods use. Append
 * inserts a batch and trims the excess in the same transaction, while List reads pages from the
 * newest event back and Each walks from the oldest forward. Both readers continue from an id
 * rather than a row count, so rows added or trimmed between queries do not shift their position.
 */
#include "internal/shared/audit/audit_store.hpp"

namespace taviro::shared::audit {
namespace {

// Rows read per query when every event is walked.
constexpr int64_t kWalkPage = 500;

// AUTOINCREMENT keeps ids of deleted rows from being reused, so a higher id is a later insert even
// after trimming. Only actor may be NULL, which stands for an event without an account.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS t_audit_events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, actor TEXT, address TEXT NOT NULL, "
    "category TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL, result TEXT NOT NULL, "
    "detail TEXT NOT NULL)";

const database::Sql kInsert(
    "INSERT INTO t_audit_events (time, actor, address, category, action, target, result, detail) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
// Everything older than the newest `?` events.
const database::Sql kTrim(
    "DELETE FROM t_audit_events WHERE id <= "
    "(SELECT id FROM t_audit_events ORDER BY id DESC LIMIT 1 OFFSET ?)");

// The order is tied to the column numbers in eventOf; change both together.
const char* const kColumns = "id, time, actor, address, category, action, target, result, detail";

Event eventOf(const database::Row& r) {
    Event e;
    e.ID = r.Int(0);
    e.Time = r.Int(1);
    // NULL leaves Actor unset, which keeps "no account" distinct from an empty name.
    if (!r.IsNull(2)) e.Actor = r.Text(2);
    e.Address = r.Text(3);
    e.Category = r.Text(4);
    e.Action = r.Text(5);
    e.Target = r.Text(6);
    e.Result = r.Text(7);
    e.Detail = r.Text(8);
    return e;
}

}  // namespace

json::OrderedJson EventJSON(const Event& e) {
    return json::OrderedJson{{"id", e.ID},
                             {"time", e.Time},
                             {"actor", e.Actor ? json::OrderedJson(*e.Actor) : json::OrderedJson(nullptr)},
                             {"address", e.Address},
                             {"category", e.Category},
                             {"action", e.Action},
                             {"target", e.Target},
                             {"result", e.Result},
                             {"detail", e.Detail}};
}

// A bound of 0 must not get through: the trim would then pick the newest row itself and delete the
// whole trail.
Store::Store(std::shared_ptr<database::Database> db, int64_t maxEvents)
    : db_(std::move(db)), maxEvents_(maxEvents > 0 ? maxEvents : kDefaultMaxEvents) {}

Result<> Store::Prepare() const {
    if (!db_) return Fail("database not initialized");
    // Databases made before the trail was kept lack the table and the permission (db/schema.sql and
    // db/seed.sql hold the same for new ones).
    return db_->Transaction([&](database::Conn& tx) -> Result<> {
        if (auto done = tx.Exec(kCreateTable); !done) return std::unexpected(done.error());
        // The affected-row count shows whether the permission is new. It shares a transaction with
        // the grant below, since a permission stored without its grant would count as old at the
        // next start and the grant would be skipped.
        auto added = tx.Exec("INSERT OR IGNORE INTO t_permissions (module, name) VALUES ('audit', 'view')");
        if (!added) return std::unexpected(added.error());
        // Given to the administrators' role once, when the permission first appears: a grant
        // taken away later stays taken away.
        if (added->rowsAffected > 0) {
            // The select yields one row if both the role with id 1 and the permission exist;
            // without that role nothing is granted and start-up still goes on.
            auto granted = tx.Exec(
                "INSERT OR IGNORE INTO t_role_permissions (role_id, permission_id) "
                "SELECT r.id, p.id FROM t_roles r, t_permissions p "
                "WHERE r.id = 1 AND p.module = 'audit' AND p.name = 'view'");
            if (!granted) return std::unexpected(granted.error());
        }
        // A bound lowered since the last start holds from the start.
        if (auto trimmed = tx.Exec(kTrim, {maxEvents_}); !trimmed) return std::unexpected(trimmed.error());
        return {};
    });
}

// Writes the new ids back into `events`. After a failure some may already be set, so the caller
// must not rely on them.
Result<> Store::Append(std::vector<Event>& events) const {
    if (!db_) return Fail("database not initialized");
    if (events.empty()) return {};
    return db_->Transaction([&](database::Conn& tx) -> Result<> {
        for (Event& e : events) {
            database::Value actor = e.Actor ? database::Value(*e.Actor) : database::Value(nullptr);
            auto inserted = tx.Exec(
                kInsert, {e.Time, actor, e.Address, e.Category, e.Action, e.Target, e.Result, e.Detail});
            if (!inserted) return std::unexpected(inserted.error());
            e.ID = inserted->lastInsertId;
        }
        // With a bound of 3 and ids 1 to 5, the offset skips 5, 4 and 3 and finds 2, so 1 and 2
        // are deleted. With 3 rows or fewer the subquery is NULL, the comparison matches nothing
        // and all rows stay.
        if (auto trimmed = tx.Exec(kTrim, {maxEvents_}); !trimmed) return std::unexpected(trimmed.error());
        return {};
    });
}

Result<Page> Store::List(const Filter& f) const {
    if (!db_) return Fail("database not initialized");
    // At least 1, so a limit of 0 or less still gives an event and page.Events.back() below has an
    // element to read.
    const int64_t limit = std::clamp<int64_t>(f.Limit, 1, kMaxPageSize);
    // NULL switches the id condition off and gives the newest page; the empty strings in the other
    // filters work the same way.
    database::Value before = f.Before ? database::Value(*f.Before) : database::Value(nullptr);
    // One more than asked for tells whether a next page exists.
    auto rows = db_->Query(std::string("SELECT ") + kColumns +
                               " FROM t_audit_events WHERE (?1 IS NULL OR id < ?1) AND (?2 = '' OR category = ?2) "
                               "AND (?3 = '' OR actor = ?3) AND (?4 = '' OR result = ?4) ORDER BY id DESC LIMIT ?5",
                           {before, f.Category, f.Actor, f.Result, limit + 1});
    if (!rows) return std::unexpected(rows.error());
    Page page;
    for (const auto& r : *rows) {
        // Reached only by the extra row: with limit 2 and rows 9, 8, 7 the page holds 9 and 8 and
        // Next is 8, and asking again with Before 8 starts at 7.
        if (static_cast<int64_t>(page.Events.size()) == limit) {
            page.Next = page.Events.back().ID;
            break;
        }
        page.Events.push_back(eventOf(r));
    }
    return page;
}

Result<> Store::Each(const std::function<Result<>(const Event&)>& each) const {
    if (!db_) return Fail("database not initialized");
    // SQLite numbers these rows from 1, so 0 lies before the first.
    int64_t after = 0;
    for (;;) {
        auto rows = db_->Query(
            std::string("SELECT ") + kColumns + " FROM t_audit_events WHERE id > ? ORDER BY id LIMIT ?",
            {after, kWalkPage});
        if (!rows) return std::unexpected(rows.error());
        for (const auto& r : *rows) {
            Event e = eventOf(r);
            after = e.ID;
            // An error from the callback ends the walk at once and becomes its result.
            if (auto ok = each(e); !ok) return ok;
        }
        // A short page is the last one. Exactly 1000 events take two full pages and a third, empty
        // query.
        if (static_cast<int64_t>(rows->size()) < kWalkPage) return {};
    }
}

}  // namespace taviro::shared::audit
