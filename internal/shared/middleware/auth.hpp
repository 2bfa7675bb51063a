#pragma once
// The session gate in front of every path, and the cipher that seals and opens session tokens.
//
// A session is two cookies set at sign-in: the session token (the sealed token text, see
// TokenText) and the account id. The token is URL-safe base64 with padding of
// nonce (12 bytes) | AES-256-GCM ciphertext | tag (16 bytes), sealed under a key drawn at every start.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/shared/database/database.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::middleware {

using SessionKey = std::array<uint8_t, 32>;

// A session opens for this long after sign-in (the cookies' own lifetime).
inline constexpr std::chrono::hours kSessionLifetime{24};

// Called once by start-up, before the server listens.
void SetSessionKey(const SessionKey& key);
void SetDatabase(std::shared_ptr<database::Database> db);
// The handle given to SetDatabase (null before).
std::shared_ptr<database::Database> Database();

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

// The cipher under the process's session key.
[[nodiscard]] Result<std::string> EncryptToken(std::string_view text);
[[nodiscard]] Result<std::string> decryptToken(std::string_view token);
[[nodiscard]] bool isValidEncryptedCookie(std::string_view token);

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

// The gate: rate limit, session test, variant restrictions, redirect to the sign-in page. It judges
// the request on its head alone, before any body is read.
http::HeadHandler AuthMiddleware();

// The request local under which the gate leaves the session's account name for the guard (read in
// the same request, so never stale).
inline constexpr std::string_view kSessionAccountLocal = "taviro.session-account";

}  // namespace taviro::shared::middleware
