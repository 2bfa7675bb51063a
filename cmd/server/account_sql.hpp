#pragma once
// The account database's schema and the roles and permissions of a new device, compiled in from
// db/schema.sql and db/seed.sql (their one home; the build copies them into account_sql.cpp).

#include <string_view>

namespace taviro::cmd {

extern const std::string_view kAccountSchemaSql;
extern const std::string_view kAccountSeedSql;

}  // namespace taviro::cmd
