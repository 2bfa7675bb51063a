#pragma once
// The session gate in front of every path, and the cipher that seals and opens session tokens.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/shared/database/database.hpp"
#include "internal/shared/http/ctx.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::middleware {

using SessionKey = std::array<uint8_t, 32>;

// Called once by start-up, before the server listens.
void SetSessionKey(const SessionKey& key);
void SetDatabase(std::shared_ptr<database::Database> db);
// The handle given to SetDatabase (null before).
std::shared_ptr<database::Database> Database();

// The gate: rate limit, session test, variant restrictions, redirect to the sign-in page.
http::Handler AuthMiddleware();

}  // namespace taviro::shared::middleware
