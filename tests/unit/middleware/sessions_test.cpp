/*
 * Runs Sessions against the account database and checks which rows are left after sign-ins,
 * endings and restarts, then tests the text helpers on their own. The table tests open a session,
 * unseal the returned token to learn which row it names, and compare that id with the account's
 * list. Start empties the table, so a session has to be opened after it to be seen.
 */
#include "internal/shared/middleware/sessions.hpp"

#include "pipeline_fixture.hpp"

namespace taviro::shared::middleware {
namespace {

using namespace std::chrono_literals;

// Gives the tests two views of a session, the ids listed for an account and the id sealed in a
// token; comparing them tells which sign-ins still have a row.
class SessionTable : public Pipeline {
  protected:
    // Keeps the order that List returns, so that callers can check the order as well as the
    // content.
    std::vector<std::string> ids(int64_t account) {
        std::vector<std::string> out;
        const auto rows = sessions_->List(account);
        EXPECT_TRUE(rows);
        for (const auto& s : rows.value()) out.push_back(s.ID);
        return out;
    }
    // Takes only tokens made by the current sessions_: one sealed under another key would not
    // open, and the results are used unchecked.
    std::string sessionOf(const std::string& token) {
        return ParseSessionText(*sessions_->Cipher().Open(token))->session;
    }
};

// A database from before sessions were kept gets the table at start, and a start ends every
// session of the run before.
TEST_F(SessionTable, StartMakesTheTableAndEmptiesIt) {
    sql("DROP TABLE t_sessions;");
    // Open does not create the table itself; it fails until Start has run.
    EXPECT_FALSE(sessions_->Open(1, "admin", "", "", std::chrono::system_clock::now()));
    ASSERT_TRUE(sessions_->Start());
    ASSERT_TRUE(sessions_->Open(1, "admin", "10.0.0.1", "ua"));
    EXPECT_EQ(ids(1).size(), 1u);
    ASSERT_TRUE(sessions_->Start());
    EXPECT_TRUE(ids(1).empty());
}

// Newest first; the sign-in beyond the bound ends the account's oldest, and only its own.
TEST_F(SessionTable, AnAccountHoldsAtMostTheBound) {
    // Replaces the fixture's object with one bounded at 3 sessions per account, over the same
    // database, so the fourth sign-in already goes past the bound.
    sessions_ = std::make_shared<Sessions>(db_, SessionKey{}, 3);
    const auto t0 = std::chrono::system_clock::now() - 1h;
    std::vector<std::string> opened;
    for (int i = 0; i < 4; ++i)
        opened.push_back(sessionOf(*sessions_->Open(1, "admin", "", "", t0 + i * 1s)));
    // As old as the admin's first session, yet it stays, because the bound is counted for each
    // account apart.
    const std::string viewer = sessionOf(*sessions_->Open(2, "viewer", "", "", t0));
    EXPECT_EQ(ids(1), (std::vector<std::string>{opened[3], opened[2], opened[1]}));
    EXPECT_EQ(ids(2), std::vector<std::string>{viewer});
    // Within one second the later sign-in is still the newer.
    const std::string same = sessionOf(*sessions_->Open(1, "admin", "", "", t0 + 3s));
    // same shares its second with opened[3] but is listed before it, and opened[1], now the
    // oldest, is the one that ended.
    EXPECT_EQ(ids(1), (std::vector<std::string>{same, opened[3], opened[2]}));

    // The second argument names a session to spare: two of the three rows end and the count is 2.
    // Without it the last row goes too, which gives 1.
    EXPECT_EQ(sessions_->EndAll(1, same).value(), 2);
    EXPECT_EQ(ids(1), std::vector<std::string>{same});
    EXPECT_EQ(sessions_->EndAll(1).value(), 1);
    EXPECT_EQ(ids(2), std::vector<std::string>{viewer});
}

TEST_F(SessionTable, WhatARowKeeps) {
    const auto now = std::chrono::system_clock::now();
    // CR, LF, DEL and the two-byte control U+0085 must vanish from the user agent, while the space
    // and the ä stay.
    const std::string token =
        *sessions_->Open(3, "ops_2", "10.1.2.3", "Agent\r\n/1.0\x7f\xc2\x85 \xc3\xa4", now);
    const auto rows = sessions_->List(3).value();
    ASSERT_EQ(rows.size(), 1u);
    // Rows hold whole seconds since the epoch, and a new session starts with both times equal.
    const int64_t at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    EXPECT_EQ(rows[0].Created, at);
    EXPECT_EQ(rows[0].LastSeen, at);
    EXPECT_EQ(rows[0].Address, "10.1.2.3");
    EXPECT_EQ(rows[0].UserAgent, "Agent/1.0 \xc3\xa4");
    // 16 random bytes in hexadecimal, not the token, and the token names it.
    EXPECT_EQ(rows[0].ID.size(), 32u);
    EXPECT_EQ(token.find(rows[0].ID), std::string::npos);
    auto text = ParseSessionText(*sessions_->Cipher().Open(token));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->session, rows[0].ID);
    EXPECT_EQ(text->token.username, "ops_2");
    // The row's own id is passed as the current session, hence "current":true. The ä is written as
    // itself, not as an escape.
    EXPECT_EQ(json::Dump(SessionsAnswer(rows, rows[0].ID)),
              R"({"sessions":[{"id":")" + rows[0].ID + R"(","created":)" + std::to_string(at) +
                  R"(,"last_seen":)" + std::to_string(at) +
                  R"(,"address":"10.1.2.3","user_agent":"Agent/1.0 ä","current":true}]})");
}

TEST(SessionText, ParseRefusesWhatWasNotMadeBySignIn) {
    const auto now = std::chrono::system_clock::now();
    const std::string id(32, 'f');
    // The name contains both separators. It still comes back whole, since the id ends at the first
    // colon and the time begins after the last underscore.
    EXPECT_TRUE(ParseSessionText(FormatSessionText(id, "a:b_c", now)));
    EXPECT_EQ(ParseSessionText(FormatSessionText(id, "a:b_c", now))->token.username, "a:b_c");
    // Refused are a token text without a session id, ids of 31 or 33 characters, upper-case
    // digits, and a good id with no name and time after it.
    for (const std::string& text :
         {FormatTokenText("admin", now), FormatSessionText(std::string(31, 'f'), "admin", now),
          FormatSessionText(std::string(32, 'F'), "admin", now),
          FormatSessionText(std::string(33, 'f'), "admin", now), id + ":", id + ":admin"})
        EXPECT_FALSE(ParseSessionText(text)) << text;
}

TEST(SessionText, UserAgentIsCleanedAndCut) {
    const std::string a(255, 'a');
    // The bound is 256 bytes: 255 letters and a two-byte ä would make 257, so the ä is dropped
    // whole, while 254 and 2 fit exactly. One literal is split after \x7f because the hex escape
    // would otherwise swallow the c.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Mozilla/5.0 (X11)", "Mozilla/5.0 (X11)"},
        {"a\tb\x01\x1f\x7f"
         "c",
         "abc"},
        {"a\xc2\x80\xc2\x9f\xc2\xa0", "a\xc2\xa0"},  // C1 controls go, U+00A0 stays
        {std::string(300, 'x'), std::string(256, 'x')},
        {a + "\xc3\xa4", a},      // a two-byte character across the bound is left out
        {a + "\x01\xc3\xa4", a},  // counted after the controls are gone
        {std::string(254, 'a') + "\xc3\xa4", std::string(254, 'a') + "\xc3\xa4"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(CleanUserAgent(in), want) << in;
}

}  // namespace
}  // namespace taviro::shared::middleware
