#pragma once
// The per-route permission guard: the first step of every guarded route's chain.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/database/database.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::middleware {

// A guard for the permission pair (module, action): refuses modules closed by the build variant,
// checks that the signed-in account's role holds the pair, and stores the account's user name in the
// request's local values under "username". It judges the request on its head alone, before any body
// is read. The role and its permissions are read from `db`, the account database.
http::HeadHandler RequirePermission(std::shared_ptr<database::Database> db, std::string module,
                                    std::string action);

// The account a guard admitted to this request: its id (the user-id cookie the gate tied to the
// session) and whether its role is the administrators' (role id 1), both read by the guard's own
// permission query. Nothing when no guard admitted the request.
struct AdmittedAccount {
    int64_t ID = 0;
    bool Admin = false;
};
[[nodiscard]] std::optional<AdmittedAccount> AdmittedAccountOf(const http::Ctx& c);

// Whether the account's role holds the pair (module, action) now, and the build variant leaves the
// module open: what RequirePermission asks, for a caller outside a request (an event stream).
[[nodiscard]] Result<bool> HoldsPermission(const std::shared_ptr<database::Database>& db, int64_t accountID,
                                           const std::string& module, const std::string& action);

// The guard's refusal of an account that lacks the rights: 401 {"error": "Access denied"}. Handlers
// that find a request above the caller's rights answer with it too.
void DenyAccess(http::Ctx& c);

// The user-id cookie's decimal integer ("+5" and "-3" parse as integers do; anything else fails).
std::optional<int64_t> ParseUserID(std::string_view text);

}  // namespace taviro::shared::middleware
