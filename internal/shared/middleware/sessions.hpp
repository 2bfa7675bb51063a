#pragma once
// Sessions: one row of t_sessions per sign-in, named by the sealed token, so a session can be
// listed and ended before its cookies expire. The gate admits a request only while its row exists
// and is younger than kSessionLifetime; the key is drawn anew at every start, so start-up empties
// the table.
//
// The sealed token text is the session id, ":", then the token text of session_token.hpp (user
// name, "_", sign-in time). The id is 16 random bytes in hexadecimal, never the token itself:
// knowing an id opens nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/database/database.hpp"
#include "internal/shared/http/ctx.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/middleware/session_token.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::middleware {

// Sessions one account may hold at once unless the configuration says otherwise; a sign-in
// beyond them ends the account's oldest.
inline constexpr int64_t kDefaultMaxSessionsPerAccount = 10;
// A session's last_seen is written at most this often.
inline constexpr std::chrono::seconds kLastSeenInterval{60};
// The User-Agent kept with a session: control characters removed, at most this many bytes.
inline constexpr size_t kMaxUserAgentBytes = 256;

struct SessionRow {
    std::string ID;
    int64_t Created = 0;   // seconds since the epoch
    int64_t LastSeen = 0;  // seconds since the epoch
    std::string Address;
    std::string UserAgent;
};

// The sessions of one account database, sealed under one key: made once by start-up, handed to
// the gate and to the modules that open, list and end sessions.
class Sessions {
  public:
    // `maxPerAccount` 0 or less: kDefaultMaxSessionsPerAccount.
    Sessions(std::shared_ptr<database::Database> db, const SessionKey& key, int64_t maxPerAccount = 0);
    ~Sessions();
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    // Start-up, once, before the server listens: makes the table in a database that lacks it and
    // ends every session of an earlier run.
    [[nodiscard]] Result<> Start();

    // Opens a session for the account and returns its sealed token; the account's oldest sessions
    // beyond the bound end in the same transaction.
    [[nodiscard]] Result<std::string> Open(
        int64_t accountID, std::string_view username, std::string_view address, std::string_view userAgent,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // The account's sessions, newest first.
    [[nodiscard]] Result<std::vector<SessionRow>> List(int64_t accountID) const;
    // Ends the account's session `id`; false when the account has no such session.
    [[nodiscard]] Result<bool> End(int64_t accountID, std::string_view id) const;
    // Ends the account's sessions but `keep` (none kept when empty); the number ended.
    [[nodiscard]] Result<int64_t> EndAll(int64_t accountID, std::string_view keep = {}) const;

    // The gate's question for one request: whether session `session` of account `accountID`
    // exists, is younger than kSessionLifetime, and its account is active and named `username`.
    // Notes the session as seen (written later, at most once per kLastSeenInterval).
    [[nodiscard]] bool Admits(std::string_view session, int64_t accountID, std::string_view username,
                              std::chrono::system_clock::time_point now);

    // The cipher the tokens are sealed and opened with.
    [[nodiscard]] const TokenCipher& Cipher() const { return cipher_; }

  private:
    struct SeenWriter;

    std::shared_ptr<database::Database> db_;
    const TokenCipher cipher_;
    const int64_t maxPerAccount_;
    std::unique_ptr<SeenWriter> seen_;  // last: stopped before the database handle goes
};

// Ends the account's sessions but `keep` inside a transaction of the caller's, so a change of the
// account and the end of its sessions are one.
[[nodiscard]] Result<int64_t> EndSessions(database::Conn& tx, int64_t accountID, std::string_view keep = {});

// {"sessions": [{"id", "created", "last_seen", "address", "user_agent", "current"}]}; `current` is
// true for the session `current` (none when empty).
[[nodiscard]] json::OrderedJson SessionsAnswer(const std::vector<SessionRow>& sessions,
                                               std::string_view current);

// The session a sealed token text names, and the token text after it.
struct SessionText {
    std::string session;
    TokenText token;
};
[[nodiscard]] std::string FormatSessionText(std::string_view session, std::string_view username,
                                            std::chrono::system_clock::time_point at);
[[nodiscard]] std::optional<SessionText> ParseSessionText(std::string_view text);

// A User-Agent as it is kept: control characters removed, cut to kMaxUserAgentBytes without
// splitting a character.
[[nodiscard]] std::string CleanUserAgent(std::string_view userAgent);

// The request local under which the gate leaves the id of the request's session.
inline constexpr std::string_view kSessionIDLocal = http::kSessionIDLocal;

}  // namespace taviro::shared::middleware
