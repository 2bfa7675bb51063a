#pragma once
// GET /api/audit (a page of the trail, newest first) and GET /api/audit/export (every kept event,
// oldest first, as JSON Lines).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/audit/audit_store.hpp"
#include "internal/shared/http/ctx.hpp"

namespace taviro::modules::audit {

// The filter a query asks for, or nothing when a value is out of its bounds: `limit` 1 to 1000,
// `before` an event id (digits, at least 1), `result` "success" or "failure", `category` and
// `actor` at most 256 bytes. An empty value is the same as an absent one.
[[nodiscard]] std::optional<shared::audit::Filter> ParseFilter(std::string_view limit, std::string_view before,
                                                               std::string_view category, std::string_view actor,
                                                               std::string_view result);

// Where an export is written before it is sent: the database's own directory (a file system on
// disk, where a temporary file costs no memory).
[[nodiscard]] std::string SpoolDirFor(const std::string& databasePath);

class AuditHandler {
  public:
    AuditHandler(std::shared_ptr<const shared::audit::Store> store, std::string spoolDir)
        : store_(std::move(store)), spoolDir_(std::move(spoolDir)) {}

    void ListEvents(shared::http::Ctx& c) const;
    void ExportEvents(shared::http::Ctx& c) const;

  private:
    std::shared_ptr<const shared::audit::Store> store_;
    std::string spoolDir_;
};

}  // namespace taviro::modules::audit
