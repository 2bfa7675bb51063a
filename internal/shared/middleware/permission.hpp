#pragma once
// The per-route permission guard: the first step of every guarded route's chain.

#include <string>

#include "internal/shared/http/ctx.hpp"

namespace taviro::shared::middleware {

// A guard for the permission pair (module, action): refuses modules closed by the build variant,
// checks that the signed-in account's role holds the pair, and stores the account's user name in the
// request's local values under "username".
http::Handler RequirePermission(std::string module, std::string action);

}  // namespace taviro::shared::middleware
