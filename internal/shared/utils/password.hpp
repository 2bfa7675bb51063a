#pragma once
// Password hashing for the account table: bcrypt of cost 10 through libcrypt.

#include <string>
#include <string_view>

#include "internal/shared/result.hpp"

namespace taviro::utils {

// bcrypt only reads the first 72 bytes of a password; longer ones are refused rather than cut.
inline constexpr size_t kMaxPasswordBytes = 72;

// A new "$2b$10$..." hash with a fresh random salt. Fails for passwords over 72 bytes or holding a
// NUL byte (the hash would silently stop at it).
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the stored bcrypt hash ($2a$, $2b$ or $2y$). A stored text that is
// not a bcrypt hash, and a password that HashPassword would refuse, never match.
[[nodiscard]] bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace taviro::utils
