// A read scope: the reads a thread makes meanwhile share one read transaction on the thread's own
// connection. What must hold: one scope sees one state of the database, the next scope sees the
// changes made in between (nothing is kept from one request to the next), a write on the thread
// ends the transaction so the thread reads its own write, the pool is not used, and closing works.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <string>

#include "internal/shared/database/database.hpp"
#include "support/support.hpp"

namespace taviro::shared::database {
namespace {

const Sql kName("SELECT name FROM t WHERE id = ?");

class ReadScopeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (tmp_.Path() / "scope.db").string();
        exec(
            "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); "
            "INSERT INTO t (name) VALUES ('a');");
        auto opened = Database::Open(path_, 1);  // one pooled connection
        ASSERT_TRUE(opened) << opened.error().Message();
        db_ = *opened;
    }

    // A change made by another handle on the file, as another request's write would be.
    void exec(const std::string& sql) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }

    std::string name() {
        auto row = db_->QueryRow(kName, {int64_t{1}});
        EXPECT_TRUE(row && *row);
        return row && *row ? (*row)->Text(0) : "";
    }

    testing::TempDir tmp_;
    std::string path_;
    std::shared_ptr<Database> db_;
};

TEST_F(ReadScopeTest, OneScopeSeesOneStateAndTheNextSeesTheChanges) {
    {
        ReadScope scope(*db_);
        EXPECT_EQ(name(), "a");
        exec("UPDATE t SET name = 'b' WHERE id = 1");
        EXPECT_EQ(name(), "a");                                        // the same read transaction
        auto text = db_->QueryRow("SELECT name FROM t WHERE id = 1");  // by text too
        ASSERT_TRUE(text && *text);
        EXPECT_EQ((*text)->Text(0), "a");
    }
    {
        ReadScope scope(*db_);
        EXPECT_EQ(name(), "b");  // a new request reads anew
    }
    EXPECT_EQ(name(), "b");  // and without a scope, through the pool
}

TEST_F(ReadScopeTest, AWriteOnTheThreadEndsTheReadTransaction) {
    ReadScope scope(*db_);
    EXPECT_EQ(name(), "a");
    ASSERT_TRUE(db_->Exec("UPDATE t SET name = 'c' WHERE id = 1"));
    EXPECT_EQ(name(), "c");
    ASSERT_TRUE(db_->Transaction([](Conn& c) -> Result<> {
        auto r = c.Exec("UPDATE t SET name = 'd' WHERE id = 1");
        if (!r) return std::unexpected(r.error());
        return {};
    }));
    EXPECT_EQ(name(), "d");
}

TEST_F(ReadScopeTest, ReadsInAScopeTakeNoPooledConnection) {
    // The pool's only connection is held by a transaction on another thread; a scope still reads.
    std::promise<void> holding, release;
    auto holder = std::async(std::launch::async, [&] {
        return db_->Transaction([&](Conn&) -> Result<> {
            holding.set_value();
            release.get_future().wait();
            return {};
        });
    });
    holding.get_future().wait();
    {
        ReadScope scope(*db_);
        EXPECT_EQ(name(), "a");
        ReadScope inner(*db_);  // nested: inert, the outer one goes on
        EXPECT_EQ(name(), "a");
    }
    release.set_value();
    EXPECT_TRUE(holder.get());
}

TEST_F(ReadScopeTest, ClosingTheDatabaseClosesTheThreadsConnections) {
    {
        ReadScope scope(*db_);
        EXPECT_EQ(name(), "a");
    }
    db_->Close();
    ReadScope scope(*db_);  // inert now: the read goes to the closed pool
    auto row = db_->QueryRow(kName, {int64_t{1}});
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().Message(), "sql: database is closed");
}

}  // namespace
}  // namespace taviro::shared::database
