#pragma once
// The audit trail's table in the account database: one row per security-relevant act, newest with
// the highest id, bounded by a count (the oldest go first) and kept across restarts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/database/database.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::audit {

// Events kept unless the configuration says otherwise.
inline constexpr int64_t kDefaultMaxEvents = 10000;
// Bounds of a page of GET /api/audit.
inline constexpr int64_t kDefaultPageSize = 100;
inline constexpr int64_t kMaxPageSize = 1000;

// Bytes kept of a target and of a detail (cut without splitting a character).
inline constexpr size_t kMaxTextBytes = 256;

inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailure = "failure";

struct Event {
    int64_t ID = 0;    // given by the store
    int64_t Time = 0;  // seconds since the epoch
    std::optional<std::string> Actor;  // nothing before sign-in and for the system's own acts
    std::string Address;
    std::string Category;
    std::string Action;
    std::string Target;
    std::string Result;  // kSuccess or kFailure
    std::string Detail;
};

// {"id", "time", "actor", "address", "category", "action", "target", "result", "detail"}.
[[nodiscard]] json::OrderedJson EventJSON(const Event& e);

// A page's filters; empty texts and absent bounds filter nothing.
struct Filter {
    std::optional<int64_t> Before;  // only events with a lower id
    std::string Category;
    std::string Actor;
    std::string Result;
    int64_t Limit = kDefaultPageSize;
};
struct Page {
    std::vector<Event> Events;      // newest first
    std::optional<int64_t> Next;    // the `before` of the next page, when there may be one
};

class Store {
public:
    Store(std::shared_ptr<database::Database> db, int64_t maxEvents);

    // Makes the table in a database that lacks it and gives ("audit", "view") to the
    // administrators' role (an existing database gets both too).
    [[nodiscard]] Result<> Prepare() const;
    // Stores the events in one transaction, in order, and drops the oldest beyond the bound. Each
    // stored event gets its id.
    [[nodiscard]] Result<> Append(std::vector<Event>& events) const;
    [[nodiscard]] Result<Page> List(const Filter& filter) const;
    // Every kept event, oldest first, a bounded page at a time; stops at the first failure of `each`.
    [[nodiscard]] Result<> Each(const std::function<Result<>(const Event&)>& each) const;

    [[nodiscard]] int64_t MaxEvents() const { return maxEvents_; }

private:
    std::shared_ptr<database::Database> db_;
    int64_t maxEvents_;
};

}  // namespace taviro::shared::audit
