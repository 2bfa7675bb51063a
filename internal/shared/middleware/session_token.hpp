#pragma once
// Session tokens: the text sealed at sign-in and the cipher that seals and opens it.
//
// A session is two cookies set at sign-in: the session token (the sealed token text, see
// TokenText) and the account id. The token is URL-safe base64 with padding of
// nonce (12 bytes) | AES-256-GCM ciphertext | tag (16 bytes), sealed under a key drawn at every start.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/shared/result.hpp"

namespace taviro::shared::middleware {

using SessionKey = std::array<uint8_t, 32>;

// A session opens for this long after sign-in (the cookies' own lifetime).
inline constexpr std::chrono::hours kSessionLifetime{24};

// Fills `out` from the kernel's cryptographic random source (at boot it waits until the source is
// seeded).
[[nodiscard]] Result<> FillRandom(std::span<unsigned char> out);

// AES-256-GCM under one key (or none: every call fails with "session key not initialized").
class TokenCipher {
  public:
    explicit TokenCipher(std::optional<SessionKey> key) : key_(key) {}
    [[nodiscard]] Result<std::string> Seal(std::string_view text) const;
    // Fails with "session key not initialized", the base64 decoder's error, "ciphertext too short"
    // or "cipher: message authentication failed".
    [[nodiscard]] Result<std::string> Open(std::string_view token) const;

  private:
    std::optional<SessionKey> key_;
};

// Token text: the user name, "_", and the sign-in time in local time as YYYYMMDDhhmmss.
struct TokenText {
    std::string username;  // everything before the last "_"
    std::chrono::system_clock::time_point signedIn;
};
[[nodiscard]] std::string FormatTokenText(std::string_view username,
                                          std::chrono::system_clock::time_point at);
[[nodiscard]] std::optional<TokenText> ParseTokenText(std::string_view text);

// URL-safe base64 with "=" padding (RFC 4648 section 5); decoding requires the padding.
[[nodiscard]] std::string Base64URLEncode(std::string_view bytes);
[[nodiscard]] Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace taviro::shared::middleware
