// Opening a database that holds tables switches it to write-ahead logging: a reader then goes on
// while another process holds the write lock. An empty or absent file is left as SQLite makes it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "internal/shared/database/database.hpp"
#include "support/support.hpp"

namespace taviro::shared::database {
namespace {

std::string journalMode(Database& db) {
    auto row = db.QueryRow("PRAGMA journal_mode");
    return row && *row ? (*row)->Text(0) : "";
}

TEST(JournalModeTest, ADatabaseWithTablesReadsWhileAnotherProcessWrites) {
    testing::TempDir tmp;
    const std::string path = (tmp.Path() / "accounts.db").string();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('old')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);

    auto db = Database::Open(path);
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(journalMode(**db), "wal");

    // Another handle holds the write lock with an uncommitted change: reads answer at once, with
    // the committed value.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE t SET v = 'new'", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    auto row = (*db)->QueryRow("SELECT v FROM t");
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().Message());
    EXPECT_EQ((*row)->Text(0), "old");
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    row = (*db)->QueryRow("SELECT v FROM t");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Text(0), "new");
}

TEST(JournalModeTest, AnAbsentFileIsCreatedEmpty) {
    testing::TempDir tmp;
    const auto path = tmp.Path() / "absent.db";
    auto db = Database::Open(path.string());
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_NE(journalMode(**db), "wal");
}

}  // namespace
}  // namespace taviro::shared::database
