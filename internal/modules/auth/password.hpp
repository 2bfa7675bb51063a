#pragma once
// Account credentials: the bounds of account names and passwords, and password hashing for the
// account table (bcrypt of cost 10 through libcrypt).

#include <string>
#include <string_view>

#include "internal/shared/result.hpp"

namespace taviro::modules::auth {

// bcrypt only reads the first 72 bytes of a password; longer ones are refused rather than cut.
inline constexpr size_t kMaxPasswordBytes = 72;

// The longest account name in bytes: no account is created with a longer one, so a longer name
// given at sign-in names no account.
inline constexpr size_t kMaxUsernameBytes = 255;

// A bcrypt hash of cost 10 of a random secret that was thrown away: compared with when a sign-in
// names no usable account, so that it takes as long as one that does.
inline constexpr std::string_view kDummyPasswordHash =
    "$2b$10$SxThV7YEYkEqfUwAmAbNq.yNAzfzOWi8EtnB.T0iZKGcmLt0sd7fS";

// A password chosen in the browser (own change, set by an administrator) has at least 8 characters
// (UTF-8 code points) and at most 72 bytes, and no NUL byte; anything else is answered with
// kErrPasswordLength.
inline constexpr size_t kMinNewPasswordChars = 8;
inline constexpr std::string_view kErrPasswordLength = "password must be 8 to 72 bytes";
[[nodiscard]] bool AcceptableNewPassword(std::string_view password);

// A new "$2b$10$..." hash with a fresh random salt. Fails for passwords over 72 bytes or holding a
// NUL byte (the hash would silently stop at it).
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the stored bcrypt hash ($2a$, $2b$ or $2y$). A stored text that is
// not a bcrypt hash, and a password that HashPassword would refuse, never match; they cost one
// comparison with kDummyPasswordHash all the same, so no answer is quicker than a real comparison.
[[nodiscard]] bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace taviro::modules::auth
