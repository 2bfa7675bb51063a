#pragma once
// Accounts, permissions and sign-in attempts as the sign-in module sees them.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/shared/json/record.hpp"

namespace taviro::modules::auth {

struct User {
    int64_t ID = 0;
    std::string Username;
    std::string Password;  // the stored bcrypt hash; never written to JSON
    int64_t RoleID = 0;
    bool Active = false;
};
template <class F>
void Fields(F& f, User& u) {
    f("id", u.ID);
    f("username", u.Username);
    f("role_id", u.RoleID);
    f("active", u.Active);
}

struct Role {
    int64_t ID = 0;
    std::string Name;
};
template <class F>
void Fields(F& f, Role& r) {
    f("id", r.ID);
    f("name", r.Name);
}

struct Permission {
    int64_t ID = 0;
    std::string Name;    // the action: "view" or "edit"
    std::string Module;  // the permission module
};
template <class F>
void Fields(F& f, Permission& p) {
    f("id", p.ID);
    f("name", p.Name);
    f("module", p.Module);
}

// Failed sign-ins count against a name for this long (the lockout rule of the sign-in use case).
inline constexpr std::chrono::seconds kLockoutWindow{300};
// The attempts table keeps the newest this many attempts, and beyond them only those still inside
// the lockout window; older ones go as new ones are recorded.
inline constexpr int64_t kKeptLoginAttempts = 10000;

struct LoginAttempt {
    int64_t ID = 0;  // never read from the table
    std::string Username;
    std::chrono::sys_seconds Timestamp{};
    bool Successful = false;
    std::string IPAddress;
};
// Appends {"id", "username", "timestamp" (RFC 3339, local time, whole seconds), "successful",
// "ip_address"} as JSON text. Written straight from the record: every open dashboard polls the card
// that lists these.
void AppendLoginAttemptJSON(std::string& out, const LoginAttempt& a);

// RFC 3339 in the server's local time zone, whole seconds ("Z" when the offset is zero).
std::string FormatRFC3339Local(std::chrono::sys_seconds t);
// The same, appended to `out`.
void AppendRFC3339Local(std::string& out, std::chrono::sys_seconds t);

struct UserPermissions {
    int64_t UserID = 0;
    std::string Username;
    std::string Role;
    std::string Language;  // "en" when the account has none
    std::vector<Permission> Permissions;
};
template <class F>
void Fields(F& f, UserPermissions& u) {
    f("user_id", u.UserID);
    f("username", u.Username);
    f("role", u.Role);
    f("language", u.Language);
    f("permissions", u.Permissions);
}

}  // namespace taviro::modules::auth
