#pragma once
// The session gate in front of every path: rate limit, session test, the build variant's closed
// paths, and the redirect to the sign-in page.

#include <memory>
#include <string_view>

#include "internal/shared/database/database.hpp"
#include "internal/shared/http/app.hpp"

namespace taviro::shared::middleware {

// The account database the gate and the guard read. Set once by start-up, before the server
// listens.
void SetDatabase(std::shared_ptr<database::Database> db);
// The handle given to SetDatabase (null before).
std::shared_ptr<database::Database> Database();

class RateLimiter;

// The session gate. It judges the request on its head alone, before any body is read; `limiter`
// (which outlives the gate) admits each address's requests first.
http::HeadHandler SessionGate(RateLimiter& limiter);

// The request local under which the gate leaves the session's account name for the guard (read in
// the same request, so never stale) and for the server, which charges a body being read to it.
inline constexpr std::string_view kSessionAccountLocal = http::kSessionLocal;

}  // namespace taviro::shared::middleware
