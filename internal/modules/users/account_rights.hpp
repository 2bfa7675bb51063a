#pragma once
// What one account may do to others: no account acts above its own rights. It may give only roles
// whose permissions its own role holds, and act only on accounts whose role holds no permission
// it lacks; accounts at its level or below stay its to manage. Every change of accounts asks
// these two questions in the transaction that makes the change, so a refusal changes nothing.

#include <cstdint>

#include "internal/shared/database/database.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::users {

// Whether every permission of role `roleID` is held by the role of account `callerID`. A role with
// no permissions (or none at all) is within everyone's rights; an unknown caller holds nothing.
[[nodiscard]] Result<bool> MayGiveRole(shared::database::Conn& tx, int64_t callerID, int64_t roleID);

// Whether the role of account `accountID` holds no permission that the role of `callerID` lacks.
// An account that does not exist holds nothing, so the change goes on to find it missing.
[[nodiscard]] Result<bool> MayActOn(shared::database::Conn& tx, int64_t callerID, int64_t accountID);
// The same question for a read outside a transaction (in the request's read scope).
[[nodiscard]] Result<bool> MayActOn(shared::database::Database& db, int64_t callerID, int64_t accountID);

}  // namespace taviro::modules::users
