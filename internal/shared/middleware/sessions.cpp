#include "internal/shared/middleware/sessions.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/shared/middleware/gate.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::shared::middleware {
namespace {

using std::chrono::system_clock;

constexpr size_t kSessionIDBytes = 16;

std::atomic<int64_t> maxSessionsPerAccount{kDefaultMaxSessionsPerAccount};

int64_t seconds(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<std::shared_ptr<database::Database>> handle() {
    auto db = Database();
    if (!db) return Fail("database not initialized");
    return db;
}

// ---------------------------------------------------------------- last_seen, written off the request path

// The gate runs on the I/O threads inside a read transaction and never waits for a write: it
// notes a session as seen here, and one thread writes the notes. A session is noted only when its
// row's last_seen is kLastSeenInterval old, so the notes are few and each names a live row.
std::mutex seenMutex;
std::condition_variable_any seenWake;
std::map<std::string, int64_t, std::less<>> seen;  // session id -> when
std::once_flag writerStarted;
std::jthread writer;  // declared last: stopped and joined before the notes go

void writeSeen(std::stop_token stop) {
    const database::Sql touch("UPDATE t_sessions SET last_seen = ? WHERE id = ? AND last_seen < ?");
    for (;;) {
        std::map<std::string, int64_t, std::less<>> batch;
        {
            std::unique_lock lock(seenMutex);
            if (!seenWake.wait(lock, stop, [] { return !seen.empty(); })) return;
            batch.swap(seen);
        }
        auto db = Database();
        if (!db) continue;
        // A lost note only leaves last_seen older than it could be.
        (void)db->Transaction([&](database::Conn& tx) -> Result<> {
            for (const auto& [id, at] : batch)
                if (auto done = tx.Exec(touch, {at, id, at}); !done) return std::unexpected(done.error());
            return {};
        });
    }
}

void noteSeen(std::string_view session, int64_t at) {
    std::call_once(writerStarted, [] { writer = std::jthread(writeSeen); });
    {
        std::lock_guard lock(seenMutex);
        if (auto it = seen.find(session); it != seen.end()) {
            it->second = at;
        } else {
            seen.emplace(std::string(session), at);
        }
    }
    seenWake.notify_one();
}

const database::Sql kSessionAccount(
    "SELECT u.username, u.active, s.created, s.last_seen FROM t_sessions s "
    "JOIN t_users u ON u.id = s.account_id WHERE s.id = ? AND s.account_id = ?");

}  // namespace

// ---------------------------------------------------------------- the table

Result<> StartSessions(int64_t maxPerAccount) {
    maxSessionsPerAccount = maxPerAccount > 0 ? maxPerAccount : kDefaultMaxSessionsPerAccount;
    auto db = handle();
    if (!db) return std::unexpected(db.error());
    // Databases made before sessions were kept lack the table (db/schema.sql holds the same).
    return (*db)->Transaction([](database::Conn& tx) -> Result<> {
        for (const char* sql : {
                 "CREATE TABLE IF NOT EXISTS t_sessions ("
                 "id TEXT PRIMARY KEY, account_id INTEGER NOT NULL, created INTEGER NOT NULL, "
                 "last_seen INTEGER NOT NULL, address TEXT NOT NULL, user_agent TEXT NOT NULL)",
                 "CREATE INDEX IF NOT EXISTS i_sessions_account ON t_sessions (account_id, created)",
                 "DELETE FROM t_sessions",
             })
            if (auto done = tx.Exec(sql); !done) return std::unexpected(done.error());
        return {};
    });
}

Result<std::string> OpenSession(int64_t accountID, std::string_view username, std::string_view address,
                                std::string_view userAgent, system_clock::time_point now) {
    auto db = handle();
    if (!db) return std::unexpected(db.error());
    unsigned char raw[kSessionIDBytes];
    if (auto drawn = FillRandom(raw); !drawn) return std::unexpected(drawn.error());
    std::string id;
    id.reserve(2 * kSessionIDBytes);
    for (unsigned char b : raw) {
        constexpr std::string_view kHex = "0123456789abcdef";
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 15]);
    }
    auto token = EncryptToken(FormatSessionText(id, username, now));
    if (!token) return std::unexpected(token.error());
    const int64_t at = seconds(now);
    auto opened = (*db)->Transaction([&](database::Conn& tx) -> Result<> {
        auto inserted = tx.Exec(
            "INSERT INTO t_sessions (id, account_id, created, last_seen, address, user_agent) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {id, accountID, at, at, std::string(address), CleanUserAgent(userAgent)});
        if (!inserted) return std::unexpected(inserted.error());
        auto trimmed = tx.Exec(
            "DELETE FROM t_sessions WHERE account_id = ? AND rowid NOT IN (SELECT rowid FROM t_sessions "
            "WHERE account_id = ? ORDER BY created DESC, rowid DESC LIMIT ?)",
            {accountID, accountID, maxSessionsPerAccount.load()});
        if (!trimmed) return std::unexpected(trimmed.error());
        return {};
    });
    if (!opened) return std::unexpected(opened.error());
    return std::move(*token);
}

Result<std::vector<SessionRow>> ListSessions(int64_t accountID) {
    auto db = handle();
    if (!db) return std::unexpected(db.error());
    auto rows = (*db)->Query(
        "SELECT id, created, last_seen, address, user_agent FROM t_sessions WHERE account_id = ? "
        "ORDER BY created DESC, rowid DESC",
        {accountID});
    if (!rows) return std::unexpected(rows.error());
    std::vector<SessionRow> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back({r.Text(0), r.Int(1), r.Int(2), r.Text(3), r.Text(4)});
    return out;
}

Result<bool> EndSession(int64_t accountID, std::string_view id) {
    auto db = handle();
    if (!db) return std::unexpected(db.error());
    auto done =
        (*db)->Exec("DELETE FROM t_sessions WHERE id = ? AND account_id = ?", {std::string(id), accountID});
    if (!done) return std::unexpected(done.error());
    return done->rowsAffected > 0;
}

Result<int64_t> EndSessions(int64_t accountID, std::string_view keep) {
    auto db = handle();
    if (!db) return std::unexpected(db.error());
    int64_t ended = 0;
    auto done = (*db)->Transaction([&](database::Conn& tx) -> Result<> {
        auto n = EndSessions(tx, accountID, keep);
        if (!n) return std::unexpected(n.error());
        ended = *n;
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return ended;
}

Result<int64_t> EndSessions(database::Conn& tx, int64_t accountID, std::string_view keep) {
    auto done =
        tx.Exec("DELETE FROM t_sessions WHERE account_id = ? AND id <> ?", {accountID, std::string(keep)});
    if (!done) return std::unexpected(done.error());
    return done->rowsAffected;
}

json::OrderedJson SessionsAnswer(const std::vector<SessionRow>& sessions, std::string_view current) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& s : sessions)
        list.push_back(json::OrderedJson{{"id", s.ID},
                                         {"created", s.Created},
                                         {"last_seen", s.LastSeen},
                                         {"address", s.Address},
                                         {"user_agent", s.UserAgent},
                                         {"current", !current.empty() && s.ID == current}});
    return json::OrderedJson{{"sessions", std::move(list)}};
}

// ---------------------------------------------------------------- the gate's question

bool SessionAdmits(std::string_view session, int64_t accountID, std::string_view username,
                   system_clock::time_point now) {
    auto db = Database();
    if (!db) return false;
    const int64_t at = seconds(now);
    constexpr int64_t lifetime = std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count();
    bool admitted = false;
    bool seenDue = false;
    // Read in place: the name is compared where SQLite holds it.
    auto read =
        db->ReadRow(kSessionAccount, {std::string(session), accountID}, [&](const database::RowView& r) {
            if (r.IsNull(0) || r.Int(1) == 0 || at - r.Int(2) > lifetime || r.Text(0) != username) return;
            admitted = true;
            seenDue = at - r.Int(3) >= kLastSeenInterval.count();
        });
    if (!read || !*read || !admitted) return false;
    if (seenDue) noteSeen(session, at);
    return true;
}

// ---------------------------------------------------------------- texts

std::string FormatSessionText(std::string_view session, std::string_view username,
                              system_clock::time_point at) {
    std::string text(session);
    text += ':';
    text += FormatTokenText(username, at);
    return text;
}

std::optional<SessionText> ParseSessionText(std::string_view text) {
    constexpr size_t kIDSize = 2 * kSessionIDBytes;
    if (text.size() <= kIDSize || text[kIDSize] != ':') return std::nullopt;
    const std::string_view id = text.substr(0, kIDSize);
    if (!std::all_of(id.begin(), id.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }))
        return std::nullopt;
    auto token = ParseTokenText(text.substr(kIDSize + 1));
    if (!token) return std::nullopt;
    return SessionText{std::string(id), std::move(*token)};
}

std::string CleanUserAgent(std::string_view userAgent) {
    std::string out;
    out.reserve(std::min(userAgent.size(), kMaxUserAgentBytes));
    for (size_t i = 0; i < userAgent.size(); ++i) {
        const auto ch = static_cast<unsigned char>(userAgent[i]);
        if (text::IsControl(ch)) continue;
        // U+0080 to U+009F, written in UTF-8 as C2 80 to C2 9F.
        if (ch == 0xc2 && i + 1 < userAgent.size() && static_cast<unsigned char>(userAgent[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(userAgent[i + 1]) <= 0x9f) {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(ch));
    }
    if (out.size() > kMaxUserAgentBytes) {
        size_t cut = kMaxUserAgentBytes;
        // Not inside a character: back off over continuation bytes to the byte that starts it.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

}  // namespace taviro::shared::middleware
