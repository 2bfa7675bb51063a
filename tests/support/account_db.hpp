#pragma once
// A real account database for tests: db/schema.sql and db/seed.sql loaded into an SQLite file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/shared/database/database.hpp"

namespace taviro::testing {

struct TestAccount {
    std::string username;
    std::string password;  // stored as a bcrypt hash
    int64_t roleID = 1;
    bool active = true;
};

// Creates `path` from the schema and seed files and adds `accounts` (ids 1, 2, ... in order).
// Aborts the test program when the files cannot be loaded.
void MakeAccountDatabase(const std::string& path, const std::vector<TestAccount>& accounts);

// Runs a script of several statements on the file (outside any pool).
void ExecScript(const std::string& path, const std::string& sql);

// MakeAccountDatabase, then the shared pool over it.
std::shared_ptr<shared::database::Database> OpenAccountDatabase(const std::string& path,
                                                                const std::vector<TestAccount>& accounts);

}  // namespace taviro::testing
