#pragma once
// The audit trail's recorder: every security-relevant act is handed to Record once its outcome is
// known; one writer thread stores it (audit_store.hpp) and writes it to the log as one line, so no
// request thread ever waits for the write.
//
// Routes are recorded by one step in their chain, right after the permission guard: Audited runs
// the rest of the chain and records the outcome from the answer's status. Which route is which
// event is said there, where the route is registered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/audit/audit_store.hpp"
#include "internal/shared/database/database.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::audit {

// Events waiting for the writer at most; beyond that an event is dropped (and the drop logged).
inline constexpr size_t kMaxQueued = 4096;

// Start-up, once, before the server listens: prepares the table (Store::Prepare) and starts the
// writer. 0 or less for maxEvents: the default.
[[nodiscard]] Result<> Start(std::shared_ptr<database::Database> db, int64_t maxEvents);
// Shutdown, before the database closes: the writer stores what is queued and ends.
void Stop();
// The store Start made (null before).
[[nodiscard]] std::shared_ptr<const Store> Installed();

// Queues the event (its time set now when 0); never blocks on the database. Nothing happens before
// Start or after Stop.
void Record(Event event);

// An act of the system itself (no actor, no address).
void RecordSystem(std::string category, std::string action, std::string target, bool success,
                  std::string detail = {});

// The signed-in account of a request: the guard's "username", else the session the gate found.
[[nodiscard]] std::optional<std::string> ActorOf(const http::Ctx& c);

// The access-denied event of a signed-in account the guard refused: target "METHOD /path".
void RecordAccessDenied(const http::Ctx& c);

// What a route does, worked out from its request before the route runs.
struct Act {
    Act(std::string action, std::string target) : action(std::move(action)), target(std::move(target)) {}
    std::string action;
    std::string target;
    // Sign-in: the account acts from the moment it succeeds (the actor is then the target).
    bool signsIn = false;
    // The category when it depends on the request (empty: the step's own).
    std::string category;
    // The detail of a success (a failure's is the answer's error text).
    std::string detail;
};
using Describe = std::function<Act(http::Ctx&)>;

// The step recording a route: describes the request, runs the rest of the chain, then records one
// event of `category` whose result is "success" for a 2xx or 3xx answer and "failure" otherwise,
// with the answer's error text as detail on failure and the Change-Id of a
// change waiting for confirmation on success. Runs on the route's own lane.
[[nodiscard]] http::Handler Audited(std::string category, Describe describe);
[[nodiscard]] http::Handler Audited(std::string category, std::string action,
                                    std::function<std::string(http::Ctx&)> target);

// A route switching `what` on or off by the body's boolean "enabled": the action is what + "-enabled"
// or what + "-disabled" ("-switched" when the body holds no such boolean).
[[nodiscard]] http::Handler Switched(std::string category, std::string what,
                                     std::function<std::string(http::Ctx&)> target);

// Targets taken from a request.
// A string member of the JSON body's top-level object (names matched without regard to letter case,
// an exact match preferred); the first non-empty of `names`.
[[nodiscard]] std::function<std::string(http::Ctx&)> BodyMember(std::vector<std::string> names);
// The top-level member names of the JSON body's object, separated by blanks.
[[nodiscard]] std::function<std::string(http::Ctx&)> BodyKeys();
[[nodiscard]] std::function<std::string(http::Ctx&)> Param(std::string name);
[[nodiscard]] std::function<std::string(http::Ctx&)> QueryValue(std::string name);
[[nodiscard]] std::function<std::string(http::Ctx&)> Fixed(std::string target);
// The signed-in account itself (ActorOf).
[[nodiscard]] std::function<std::string(http::Ctx&)> Self();
// A boolean member of the body (as BodyMember finds it); nothing when absent or not a boolean.
[[nodiscard]] std::optional<bool> BodyFlag(const http::Ctx& c, std::string_view name);

// `text` cut to kMaxTextBytes without splitting a UTF-8 character.
[[nodiscard]] std::string Bounded(std::string_view text);

}  // namespace taviro::shared::audit
