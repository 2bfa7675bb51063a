#include "internal/modules/users/account_rights.hpp"

#include <string>

namespace taviro::modules::users {
namespace {

// No permission of the role chosen by `role` (a subquery of one `?`) that the caller's role lacks.
// Permissions are compared by their pair (module, action), as the guard asks for them.
std::string withinRights(const std::string& role) {
    return "SELECT NOT EXISTS (SELECT 1 FROM t_role_permissions rp "
           "JOIN t_permissions p ON p.id = rp.permission_id "
           "WHERE rp.role_id = (" +
           role +
           ") AND NOT EXISTS (SELECT 1 FROM t_users c "
           "JOIN t_role_permissions cp ON cp.role_id = c.role_id "
           "JOIN t_permissions q ON q.id = cp.permission_id "
           "WHERE c.id = ? AND q.module = p.module AND q.name = p.name))";
}

const shared::database::Sql kRoleWithinRights(withinRights("?"));
const shared::database::Sql kAccountWithinRights(withinRights("SELECT role_id FROM t_users WHERE id = ?"));

// `reader`: a connection in a transaction, or the database (read in the request's read scope).
template <class Reader>
Result<bool> ask(Reader& reader, const shared::database::Sql& sql, int64_t subject, int64_t callerID) {
    auto row = reader.QueryRow(sql, {subject, callerID});
    if (!row) return std::unexpected(row.error());
    return *row && (*row)->Int(0) != 0;
}

}  // namespace

Result<bool> MayGiveRole(shared::database::Conn& tx, int64_t callerID, int64_t roleID) {
    return ask(tx, kRoleWithinRights, roleID, callerID);
}

Result<bool> MayActOn(shared::database::Conn& tx, int64_t callerID, int64_t accountID) {
    return ask(tx, kAccountWithinRights, accountID, callerID);
}

Result<bool> MayActOn(shared::database::Database& db, int64_t callerID, int64_t accountID) {
    return ask(db, kAccountWithinRights, accountID, callerID);
}

}  // namespace taviro::modules::users
