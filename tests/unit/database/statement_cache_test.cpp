// The pool keeps each connection's statements compiled between calls. What must not change with it:
// a statement between uses holds no lock and no bound value, a schema change is seen, the number
// kept per connection is bounded, and closing finalizes everything.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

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

}  // namespace
}  // namespace taviro::shared::database
