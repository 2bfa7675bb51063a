/*
 * Keeps sign-in sessions as rows of t_sessions and decides for each request whether its session
 * still counts. Open draws an id, seals it into a token and inserts the row; ParseSessionText
 * splits such a token text back into the id and name that Admits checks against that row. Admits
 * itself only reads: when last_seen is due it passes the id to SeenWriter, whose own thread does
 * the update. List, End and EndAll select by account id, so an id alone never reaches another
 * account's row. Start has to run first, because it makes the table the others use and empties it.
 */
#include "internal/shared/middleware/sessions.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/shared/text/text.hpp"

namespace taviro::shared::middleware {
namespace {

using std::chrono::system_clock;

// Open writes these as 32 hexadecimal characters, and ParseSessionText derives the length it
// expects from the same constant.
constexpr size_t kSessionIDBytes = 16;

// Whole seconds with the fraction dropped, the one unit in which times are stored and compared
// here.
int64_t seconds(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The join gives no row when the account is gone or the session belongs to another account. Admits
// reads the columns by position, so their order matters.
const database::Sql kSessionAccount(
    "SELECT u.username, u.active, s.created, s.last_seen FROM t_sessions s "
    "JOIN t_users u ON u.id = s.account_id WHERE s.id = ? AND s.account_id = ?");

}  // namespace

// ---------------------------------------------------------------- last_seen, written off the request path

// The gate runs on the I/O threads inside a read transaction and never waits for a write: it
// notes a session as seen here, and one thread writes the notes. A session is noted only when its
// row's last_seen is kLastSeenInterval old, so the notes are few and each names a live row.
struct Sessions::SeenWriter {
    explicit SeenWriter(std::shared_ptr<database::Database> handle) : db(std::move(handle)) {}

    // Called from many threads. Repeated notes of one session before the writer wakes collapse
    // into one map entry, hence one update.
    void Note(std::string_view session, int64_t at) {
        // The thread starts with the first note, so a Sessions object that never notes anything
        // has none.
        std::call_once(started,
                       [this] { writer = std::jthread([this](std::stop_token stop) { run(stop); }); });
        {
            // The lock ends before the notify, so the woken writer does not at once block on the
            // mutex.
            std::lock_guard lock(mutex);
            // The map's std::less<> lets find take the string_view directly; a string is built
            // only for a session not yet noted.
            if (auto it = seen.find(session); it != seen.end()) {
                it->second = at;
            } else {
                seen.emplace(std::string(session), at);
            }
        }
        wake.notify_one();
    }

    void run(std::stop_token stop) {
        // The last condition keeps last_seen from moving back: a note of 100 leaves a row at 160
        // as it is.
        const database::Sql touch("UPDATE t_sessions SET last_seen = ? WHERE id = ? AND last_seen < ?");
        for (;;) {
            std::map<std::string, int64_t, std::less<>> batch;
            {
                std::unique_lock lock(mutex);
                // Returns false only when a stop is requested and no notes are left, so notes
                // pending at shutdown still get one pass. The wait that takes a stop token is why
                // wake is a condition_variable_any.
                if (!wake.wait(lock, stop, [this] { return !seen.empty(); })) return;
                // Taking the whole map under the lock lets the database work run without it, so
                // Note never waits for a write.
                batch.swap(seen);
            }
            // A lost note only leaves last_seen older than it could be.
            (void)db->Transaction([&](database::Conn& tx) -> Result<> {
                for (const auto& [id, at] : batch)
                    if (auto done = tx.Exec(touch, {at, id, at}); !done) return std::unexpected(done.error());
                return {};
            });
        }
    }

    const std::shared_ptr<database::Database> db;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::map<std::string, int64_t, std::less<>> seen;  // session id -> when
    std::once_flag started;
    std::jthread writer;  // declared last: stopped and joined before the notes go
};

// ---------------------------------------------------------------- the table

Sessions::Sessions(std::shared_ptr<database::Database> db, const SessionKey& key, int64_t maxPerAccount)
    : db_(std::move(db)),
      cipher_(key),
      maxPerAccount_(maxPerAccount > 0 ? maxPerAccount : kDefaultMaxSessionsPerAccount),
      seen_(std::make_unique<SeenWriter>(db_)) {}

// Defaulted here because deleting seen_ needs the complete SeenWriter, which the header only
// declares.
Sessions::~Sessions() = default;

Result<> Sessions::Start() {
    // Databases made before sessions were kept lack the table (db/schema.sql holds the same).
    return db_->Transaction([](database::Conn& tx) -> Result<> {
        // Order matters: the index and the DELETE both need the table. On a database that already
        // has the table and index, only the DELETE has an effect.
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

Result<std::string> Sessions::Open(int64_t accountID, std::string_view username, std::string_view address,
                                   std::string_view userAgent, system_clock::time_point now) {
    unsigned char raw[kSessionIDBytes];
    if (auto drawn = FillRandom(raw); !drawn) return std::unexpected(drawn.error());
    std::string id;
    id.reserve(2 * kSessionIDBytes);
    // High half of each byte first: 0xa7 becomes "a7".
    for (unsigned char b : raw) {
        constexpr std::string_view kHex = "0123456789abcdef";
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 15]);
    }
    // Sealed before the insert, so a failure here leaves no row behind; the token is returned only
    // once the row is stored.
    auto token = cipher_.Seal(FormatSessionText(id, username, now));
    if (!token) return std::unexpected(token.error());
    const int64_t at = seconds(now);
    auto opened = db_->Transaction([&](database::Conn& tx) -> Result<> {
        auto inserted = tx.Exec(
            "INSERT INTO t_sessions (id, account_id, created, last_seen, address, user_agent) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {id, accountID, at, at, std::string(address), CleanUserAgent(userAgent)});
        if (!inserted) return std::unexpected(inserted.error());
        // The new row counts too: with a bound of 10 and 10 sessions already held, the insert
        // makes 11 and the oldest goes. Sessions created in the same second are ranked by rowid,
        // the larger counting as newer.
        auto trimmed = tx.Exec(
            "DELETE FROM t_sessions WHERE account_id = ? AND rowid NOT IN (SELECT rowid FROM t_sessions "
            "WHERE account_id = ? ORDER BY created DESC, rowid DESC LIMIT ?)",
            {accountID, accountID, maxPerAccount_});
        if (!trimmed) return std::unexpected(trimmed.error());
        return {};
    });
    if (!opened) return std::unexpected(opened.error());
    return std::move(*token);
}

Result<std::vector<SessionRow>> Sessions::List(int64_t accountID) const {
    auto rows = db_->Query(
        "SELECT id, created, last_seen, address, user_agent FROM t_sessions WHERE account_id = ? "
        "ORDER BY created DESC, rowid DESC",
        {accountID});
    if (!rows) return std::unexpected(rows.error());
    std::vector<SessionRow> out;
    out.reserve(rows->size());
    // The column positions follow the SELECT, whose order is also that of the fields of
    // SessionRow.
    for (const auto& r : *rows) out.push_back({r.Text(0), r.Int(1), r.Int(2), r.Text(3), r.Text(4)});
    return out;
}

// Another account's id matches no row and gives false, just like an unknown id.
Result<bool> Sessions::End(int64_t accountID, std::string_view id) const {
    auto done =
        db_->Exec("DELETE FROM t_sessions WHERE id = ? AND account_id = ?", {std::string(id), accountID});
    if (!done) return std::unexpected(done.error());
    return done->rowsAffected > 0;
}

Result<int64_t> Sessions::EndAll(int64_t accountID, std::string_view keep) const {
    // The transaction's result carries no value, so the count leaves the lambda through this
    // variable.
    int64_t ended = 0;
    auto done = db_->Transaction([&](database::Conn& tx) -> Result<> {
        auto n = EndSessions(tx, accountID, keep);
        if (!n) return std::unexpected(n.error());
        ended = *n;
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return ended;
}

// An empty `keep` needs no case of its own: stored ids have 32 characters, so the inequality holds
// for every row of the account.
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

bool Sessions::Admits(std::string_view session, int64_t accountID, std::string_view username,
                      system_clock::time_point now) {
    const int64_t at = seconds(now);
    constexpr int64_t lifetime = std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count();
    bool admitted = false;
    bool seenDue = false;
    // Read in place: the name is compared where SQLite holds it.
    auto read = db_->ReadRow(kSessionAccount, {session, accountID}, [&](const database::RowView& r) {
        // A session exactly 86400 seconds old still passes, one of 86401 does not. Comparing the
        // name refuses a token sealed under a name the account no longer has.
        if (r.IsNull(0) || r.Int(1) == 0 || at - r.Int(2) > lifetime || r.Text(0) != username) return;
        admitted = true;
        // With last_seen at 1000, a request at 1059 leaves it alone and one at 1060 asks for an
        // update.
        seenDue = at - r.Int(3) >= kLastSeenInterval.count();
    });
    // A failed read refuses the request just as a missing row does.
    if (!read || !*read || !admitted) return false;
    if (seenDue) seen_->Note(session, at);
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

// Cuts by length, not by searching for ":", so a user name may hold that character: the id is
// characters 0 to 31, the colon is 32, the token text starts at 33.
std::optional<SessionText> ParseSessionText(std::string_view text) {
    constexpr size_t kIDSize = 2 * kSessionIDBytes;
    // The size test comes first because it also makes the index valid.
    if (text.size() <= kIDSize || text[kIDSize] != ':') return std::nullopt;
    const std::string_view id = text.substr(0, kIDSize);
    // Lower case only, as Open writes it.
    if (!std::all_of(id.begin(), id.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }))
        return std::nullopt;
    auto token = ParseTokenText(text.substr(kIDSize + 1));
    if (!token) return std::nullopt;
    return SessionText{std::string(id), std::move(*token)};
}

// Removal comes before the cut, so the limit counts only bytes that are kept.
std::string CleanUserAgent(std::string_view userAgent) {
    std::string out;
    out.reserve(std::min(userAgent.size(), kMaxUserAgentBytes));
    for (size_t i = 0; i < userAgent.size(); ++i) {
        const auto ch = static_cast<unsigned char>(userAgent[i]);
        if (text::IsControl(ch)) continue;
        // U+0080 to U+009F, written in UTF-8 as C2 80 to C2 9F.
        if (ch == 0xc2 && i + 1 < userAgent.size() && static_cast<unsigned char>(userAgent[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(userAgent[i + 1]) <= 0x9f) {
            // Skips the second byte of the pair as well: C2 85 vanishes whole, while C2 A9 is
            // kept.
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(ch));
    }
    if (out.size() > kMaxUserAgentBytes) {
        // The string is longer than the limit, so out[cut] exists. A three-byte character at 254
        // to 256 moves the cut from 256 back to 254 and is dropped whole.
        size_t cut = kMaxUserAgentBytes;
        // Not inside a character: back off over continuation bytes to the byte that starts it.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

}  // namespace taviro::shared::middleware
