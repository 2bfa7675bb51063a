// The pool keeps each connection's statements compiled between calls. What must not change with it:
// a statement between uses holds no lock and no bound value, a schema change is seen, the number
// kept per connection is bounded, and closing finalizes everything.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/shared/database/database.hpp"
#include "support/support.hpp"

namespace taviro::shared::database {
namespace {

class StatementCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (tmp_.Path() / "cache.db").string();
        auto opened = Database::Open(path_, 1);  // one connection: every call reuses its statements
        ASSERT_TRUE(opened) << opened.error().Message();
        db_ = *opened;
        ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
        ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES (?), (?)", {std::string("a"), std::string("b")}));
    }

    // A second, independent handle on the same file, as another process would have.
    sqlite3* other() {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
        sqlite3_busy_timeout(raw, 0);  // a held lock shows as SQLITE_BUSY at once
        return raw;
    }

    // Statements compiled on the pool's connection, counted from inside a transaction (which itself
    // has put its BEGIN back by then).
    size_t liveStatements() {
        size_t n = 0;
        EXPECT_TRUE(db_->Transaction([&](Conn& c) -> Result<> {
            for (sqlite3_stmt* s = sqlite3_next_stmt(c.Raw(), nullptr); s; s = sqlite3_next_stmt(c.Raw(), s))
                ++n;
            return {};
        }));
        return n;
    }

    testing::TempDir tmp_;
    std::string path_;
    std::shared_ptr<Database> db_;
};

TEST_F(StatementCacheTest, AStatementBetweenUsesHoldsNoLock) {
    // Reads, including one that fails half-way, then another handle takes the write lock at once.
    for (int i = 0; i < 3; ++i) {
        auto row = db_->QueryRow("SELECT name FROM t WHERE id = ?", {int64_t{1}});
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->Text(0), "a");
    }
    EXPECT_FALSE(db_->Query("SELECT abs(-9223372036854775807 - 1) FROM t"));  // integer overflow on a step
    sqlite3* w = other();
    EXPECT_EQ(sqlite3_exec(w, "BEGIN EXCLUSIVE; UPDATE t SET name = 'z' WHERE id = 1; COMMIT", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(w);
    sqlite3_close(w);
    // And the cached statement sees the new value: no result is kept between calls.
    auto row = db_->QueryRow("SELECT name FROM t WHERE id = ?", {int64_t{1}});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Text(0), "z");
}

TEST_F(StatementCacheTest, ReusedStatementsStartFromFreshParameters) {
    const std::string sql = "SELECT count(*) FROM t WHERE name = ?";
    auto one = db_->QueryRow(sql, {std::string("a")});
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->Int(0), 1);
    auto none = db_->QueryRow(sql, {std::string("nobody")});
    ASSERT_TRUE(none && *none);
    EXPECT_EQ((*none)->Int(0), 0);
    // A call with too few arguments is refused, never run with the previous call's value.
    auto missing = db_->QueryRow(sql);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "sql: expected 1 arguments, got 0");
    auto again = db_->QueryRow(sql, {std::string("b")});
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->Int(0), 1);
}

TEST_F(StatementCacheTest, SchemaChangesAreSeenByCachedStatements) {
    auto before = db_->Query("SELECT * FROM t ORDER BY id");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->front().Size(), 2u);
    sqlite3* w = other();
    ASSERT_EQ(sqlite3_exec(w, "ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(w);
    auto after = db_->Query("SELECT * FROM t ORDER BY id");
    ASSERT_TRUE(after) << after.error().Message();
    ASSERT_EQ(after->front().Size(), 3u);
    EXPECT_EQ(after->front().Text(2), "x");
    // A statement whose table went away fails, and works again once the table is back.
    ASSERT_TRUE(db_->Exec("DROP TABLE t"));
    EXPECT_FALSE(db_->Query("SELECT * FROM t ORDER BY id"));
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    auto recreated = db_->Query("SELECT * FROM t ORDER BY id");
    ASSERT_TRUE(recreated) << recreated.error().Message();
    EXPECT_TRUE(recreated->empty());
}

TEST_F(StatementCacheTest, KeepsABoundedNumberPerConnectionAndCloseFinalizesThem) {
    for (int i = 0; i < 100; ++i) {
        auto row = db_->QueryRow("SELECT " + std::to_string(i) + " + count(*) FROM t");
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->Int(0), i + 2);
    }
    EXPECT_LE(liveStatements(), Database::kStatementsPerConnection);
    // The most recent ones are still right after the others were dropped.
    auto last = db_->QueryRow("SELECT 99 + count(*) FROM t");
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->Int(0), 101);
    // Closing with statements kept: later calls fail, and the file can be opened exclusively.
    db_->Close();
    auto closed = db_->QueryRow("SELECT 1");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), "sql: database is closed");
    sqlite3* w = other();
    EXPECT_EQ(sqlite3_exec(w, "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(w);
}

// A row read in place: its values as Row reads them, no call for no row, and the statement given
// back to the cache afterwards (the same connection then runs it again).
TEST_F(StatementCacheTest, ARowReadInPlace) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t (id, name) VALUES (7, NULL), (8, '42x')"));
    const Sql byID("SELECT id, name, id * 1.5 FROM t WHERE id = ?");
    struct Seen {
        int64_t id = 0;
        std::string name;
        bool nameNull = false;
        int64_t nameAsInt = 0;
        int64_t scaled = 0;
    };
    auto read = [&](int64_t id) -> std::optional<Seen> {
        Seen seen;
        auto found = db_->ReadRow(byID, {id}, [&](const RowView& r) {
            seen = Seen{r.Int(0), std::string(r.Text(1)), r.IsNull(1), r.Int(1), r.Int(2)};
        });
        EXPECT_TRUE(found) << found.error().Message();
        if (!found || !*found) return std::nullopt;
        return seen;
    };
    auto a = read(1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(a->name, "a");
    EXPECT_FALSE(a->nameNull);
    auto null = read(7);
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->nameNull);
    EXPECT_EQ(null->name, "");
    EXPECT_EQ(null->nameAsInt, 0);
    auto text = read(8);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->nameAsInt, 42);  // leading digits, as Row::Int
    EXPECT_EQ(text->scaled, 12);     // a real, cut toward zero
    EXPECT_FALSE(read(99));
    // A failing statement is an error, not "no row".
    const Sql bad("SELECT nothing FROM t WHERE id = ?");
    auto failed = db_->ReadRow(bad, {int64_t{1}}, [](const RowView&) {});
    EXPECT_FALSE(failed);
}

// Every row read in place, in the statement's order, each value's kind told; none for an empty
// result; an error for a statement that fails while it steps (the rows before it were seen); and
// the statement given back to the cache so the same call runs again.
TEST_F(StatementCacheTest, RowsReadInPlace) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t (id, name) VALUES (7, NULL), (8, X'6869')"));
    const Sql all("SELECT id, name, id * 0.5 FROM t WHERE id >= ? ORDER BY id DESC");
    for (int round = 0; round < 2; ++round) {
        std::vector<std::tuple<int64_t, std::string, ColumnType, double>> seen;
        auto rows = db_->ReadRows(all, {int64_t{7}}, [&](const RowView& r) {
            const ColumnType type = r.Type(1);  // before the value is read as text, which converts it
            seen.emplace_back(r.Int(0), std::string(r.Text(1)), type, r.Float(2));
        });
        ASSERT_TRUE(rows) << rows.error().Message();
        EXPECT_EQ(*rows, 2u);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], std::make_tuple(int64_t{8}, std::string("hi"), ColumnType::Blob, 4.0));
        EXPECT_EQ(seen[1], std::make_tuple(int64_t{7}, std::string(), ColumnType::Null, 3.5));
    }
    size_t calls = 0;
    auto none = db_->ReadRows(all, {int64_t{100}}, [&](const RowView&) { ++calls; });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(calls, 0u);
    // abs() of the smallest integer overflows when that row is reached: the rows before it were read.
    ASSERT_TRUE(db_->Exec("INSERT INTO t (id, name) VALUES (-9223372036854775808, 'min')"));
    const Sql failing("SELECT abs(id) FROM t ORDER BY id DESC");
    auto failed = db_->ReadRows(failing, {}, [&](const RowView&) { ++calls; });
    EXPECT_FALSE(failed);
    EXPECT_GT(calls, 0u);
}

}  // namespace
}  // namespace taviro::shared::database
