#pragma once
// GET /api/events: the caller's event stream (text/event-stream), for any signed-in account.

#include <cstdint>
#include <optional>

#include "internal/shared/events/hub.hpp"
#include "internal/shared/http/app.hpp"

namespace taviro::shared::events {

// Registers the route; `hub` outlives the application.
void RegisterRoutes(http::App& app, Hub& hub);

}  // namespace taviro::shared::events

namespace taviro::shared::events {

// The account a route acts on: its ":id" parameter; and the caller's own (the user-id cookie the
// gate tied to the session).
[[nodiscard]] std::optional<int64_t> RouteAccount(const http::Ctx& c);
[[nodiscard]] std::optional<int64_t> CallerAccount(const http::Ctx& c);

// What a route may change about an account's streams.
enum class Touches { Sessions, Rights };
// Runs `handler`; when it answered below 400, tells `hub` (none when null) about the account
// `account` names: its sessions may have ended, or its rights changed.
[[nodiscard]] http::Handler Noting(Hub* hub, Touches what,
                                   std::optional<int64_t> (*account)(const http::Ctx&),
                                   http::Handler handler);

}  // namespace taviro::shared::events
