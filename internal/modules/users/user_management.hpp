#pragma once
// Accounts and roles as the administration pages see them.

#include <cstdint>
#include <string>

#include "internal/shared/json/record.hpp"

namespace taviro::modules::users {

struct UserManagement {
    int64_t ID = 0;
    std::string Username;
    int64_t RoleID = 0;
    std::string Role;
    bool Active = false;
};

template <class F>
void Fields(F& f, UserManagement& u) {
    f("id", u.ID);
    f("username", u.Username);
    f("role_id", u.RoleID);
    f("role", u.Role);
    f("active", u.Active);
}

// The body of an account creation; the password is plain text and only its hash is stored.
struct CreateUserRequest {
    std::string Username;
    std::string Password;
    std::string Role;
    int64_t RoleID = 0;
};

template <class F>
void Fields(F& f, CreateUserRequest& r) {
    f("username", r.Username);
    f("password", r.Password);
    f("role", r.Role);
    f("role_id", r.RoleID);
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

}  // namespace taviro::modules::users
