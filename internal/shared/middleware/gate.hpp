#pragma once
// The session gate in front of every path: rate limit, session test, the build variant's closed
// paths, and the redirect to the sign-in page.

#include <string_view>

#include "internal/shared/http/app.hpp"

namespace taviro::shared::middleware {

class RateLimiter;
class Sessions;

// The session gate. It judges the request on its head alone, before any body is read; `limiter`
// admits each address's requests first, and `sessions` opens the request's session (both outlive
// the gate).
http::HeadHandler SessionGate(RateLimiter& limiter, Sessions& sessions);

// The request local under which the gate leaves the session's account name for the guard (read in
// the same request, so never stale) and for the server, which charges a body being read to it.
inline constexpr std::string_view kSessionAccountLocal = http::kSessionLocal;

}  // namespace taviro::shared::middleware
