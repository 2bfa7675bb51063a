/*
 * Exercises the audit trail's storage against a real account database in a temporary directory.
 * Each test prepares a store on that database, appends generated events and reads them back by
 * page, by filter or by a full walk. Append writes the new ids into the events it is given, and
 * the tests use these ids as page positions and to check the order. Several stores can share one
 * database, which is how a restart with another bound is played through.
 */
#include "internal/shared/audit/audit_store.hpp"

#include <gtest/gtest.h>

#include "support/account_db.hpp"
#include "support/support.hpp"

namespace taviro::shared::audit {
namespace {

class AuditStore : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (dir_.Path() / "accounts.db").string();
        db_ = testing::OpenAccountDatabase(path_, {{"admin", "pw", 1}});
    }
    // Prepare has to come before any other use: it creates what is missing and applies the bound
    // to events already stored.
    Store store(int64_t max) {
        Store s(db_, max);
        EXPECT_TRUE(s.Prepare());
        return s;
    }
    // Events e<first>..e<last>, alternating category and result; actors a0, a1, a2 and none.
    static std::vector<Event> events(int first, int last) {
        // Every field follows from the number: e3 has time 1003, no actor (3 % 4 is 3), category
        // wifi (odd) and result failure (3 % 3 is 0). The filter tests rely on these rules.
        std::vector<Event> out;
        for (int i = first; i <= last; ++i) {
            Event e;
            e.Time = 1000 + i;
            if (i % 4 != 3) e.Actor = "a" + std::to_string(i % 4);
            e.Address = "10.0.0." + std::to_string(i);
            e.Category = i % 2 ? "wifi" : "auth";
            e.Action = "act";
            e.Target = "e" + std::to_string(i);
            e.Result = std::string(i % 3 ? kSuccess : kFailure);
            out.push_back(e);
        }
        return out;
    }
    // An empty text or an absent `before` leaves that field unrestricted, so a test names only
    // what it filters by.
    static Filter F(std::optional<int64_t> before = {}, std::string category = {}, std::string actor = {},
                    std::string result = {}, int64_t limit = kDefaultPageSize) {
        Filter f;
        f.Before = before;
        f.Category = std::move(category);
        f.Actor = std::move(actor);
        f.Result = std::move(result);
        f.Limit = limit;
        return f;
    }
    static std::vector<std::string> targets(const std::vector<Event>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e.Target);
        return out;
    }
    std::vector<std::string> listed(const Store& s, Filter f) {
        // The error is read only when the expectation fails, since gtest evaluates the streamed
        // message only then. A failed read yields an empty list and lets the test go on.
        auto page = s.List(f);
        EXPECT_TRUE(page) << page.error().Message();
        return page ? targets(page->Events) : std::vector<std::string>{};
    }

    // Members are destroyed in reverse order, so the database handle is released before the
    // directory.
    testing::TempDir dir_;
    std::string path_;
    std::shared_ptr<database::Database> db_;
};

// The oldest go first once the bound is reached; ids only ever increase.
TEST_F(AuditStore, BoundKeepsTheNewest) {
    Store s = store(3);
    auto first = events(1, 2);
    ASSERT_TRUE(s.Append(first));
    // The ids were filled in by Append, and one batch gets consecutive ones.
    EXPECT_EQ(first[0].ID + 1, first[1].ID);
    auto second = events(3, 5);
    ASSERT_TRUE(s.Append(second));
    // The numbering continues across batches, although this append also pushes e1 and e2 out: five
    // events against a bound of three.
    EXPECT_EQ(second[0].ID, first[1].ID + 1);
    EXPECT_EQ(listed(s, {}), (std::vector<std::string>{"e5", "e4", "e3"}));

    // A lower bound at the next start holds at once.
    Store lower = store(2);
    // Nothing was appended through this store yet, so Prepare alone removed e3.
    EXPECT_EQ(listed(lower, {}), (std::vector<std::string>{"e5", "e4"}));
    auto third = events(6, 6);
    ASSERT_TRUE(lower.Append(third));
    EXPECT_GT(third[0].ID, second[2].ID);
    EXPECT_EQ(listed(lower, {}), (std::vector<std::string>{"e6", "e5"}));
}

// Newest first, a page at a time; `next` names the last event of a page that has a successor.
TEST_F(AuditStore, PagesAndFilters) {
    Store s = store(100);
    // Starting at 0 makes all[i] the event e<i>, and twelve events stay far below the bound of
    // 100.
    auto all = events(0, 11);
    ASSERT_TRUE(s.Append(all));
    auto page = s.List(F({}, "", "", "", 5));
    ASSERT_TRUE(page);
    EXPECT_EQ(targets(page->Events), (std::vector<std::string>{"e11", "e10", "e9", "e8", "e7"}));
    ASSERT_TRUE(page->Next);
    // `Before` is exclusive: passing the id of e7 makes the next page start at e6, with no event
    // repeated or skipped.
    EXPECT_EQ(*page->Next, all[7].ID);
    page = s.List(F(page->Next, "", "", "", 5));
    EXPECT_EQ(targets(page->Events), (std::vector<std::string>{"e6", "e5", "e4", "e3", "e2"}));
    page = s.List(F(page->Next, "", "", "", 5));
    EXPECT_EQ(targets(page->Events), (std::vector<std::string>{"e1", "e0"}));
    EXPECT_FALSE(page->Next);
    // Exactly a page left: no next.
    page = s.List(F(all[2].ID, "", "", "", 2));
    EXPECT_EQ(targets(page->Events), (std::vector<std::string>{"e1", "e0"}));
    // A full page alone does not mean that more follows; here two events fill a page of two and
    // nothing older exists.
    EXPECT_FALSE(page->Next);

    struct Case {
        Filter filter;
        std::vector<std::string> want;
    };
    // Conditions combine: a1 has e1, e5 and e9, and only 9 is divisible by 3, so "failure" leaves
    // e9. The limit counts matching events only, so two auth events before e6 are e4 and e2, with
    // e5 and e3 passed over.
    const std::vector<Case> cases = {
        {F({}, "auth"), {"e10", "e8", "e6", "e4", "e2", "e0"}},
        {F({}, "", "a1"), {"e9", "e5", "e1"}},
        {F({}, "", "a1", "failure"), {"e9"}},
        {F({}, "wifi", "", "success"), {"e11", "e7", "e5", "e1"}},
        {F(all[6].ID, "auth", "", "", 2), {"e4", "e2"}},
        {F({}, "", "nobody"), {}},
        {F({}, "AUTH"), {}},  // exact values
    };
    for (const auto& c : cases) EXPECT_EQ(listed(s, c.filter), c.want);

    // Fields come back as stored; no actor stays null.
    page = s.List(F(all[4].ID, "", "", "", 1));
    // Asking for one event before e4 singles out e3, the first event without an actor.
    ASSERT_EQ(page->Events.size(), 1u);
    const Event& e3 = page->Events[0];
    EXPECT_EQ(e3.ID, all[3].ID);
    EXPECT_EQ(e3.Time, 1003);
    EXPECT_FALSE(e3.Actor);
    EXPECT_EQ(json::Dump(EventJSON(e3)),
              R"({"id":)" + std::to_string(e3.ID) +
                  R"(,"time":1003,"actor":null,"address":"10.0.0.3","category":"wifi","action":"act","target":"e3","result":"failure","detail":""})");
}

// Every kept event, oldest first, across the pages the walk reads; a failing callback stops it.
TEST_F(AuditStore, EachWalksOldestFirst) {
    Store s = store(2000);
    // These are 1201 events, and the bound of 2000 keeps them all.
    auto all = events(0, 1200);
    ASSERT_TRUE(s.Append(all));
    std::vector<int64_t> ids;
    ASSERT_TRUE(s.Each([&](const Event& e) -> Result<> {
        ids.push_back(e.ID);
        return {};
    }));
    ASSERT_EQ(ids.size(), all.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], all[i].ID);
    size_t seen = 0;
    auto stopped = s.Each([&](const Event&) -> Result<> {
        if (++seen == 3) return Fail("stop");
        return {};
    });
    EXPECT_FALSE(stopped);
    // The third call fails and there is no fourth, so the walk ends at once and hands the failure
    // back.
    EXPECT_EQ(seen, 3u);
}

// A database made before the trail gets the table and ("audit", "view") for the administrators'
// role only, once: a grant taken away later is not given back.
TEST_F(AuditStore, PrepareAddsTableAndPermissionOnce) {
    // Takes the database back to its state before the trail. The grants go first, because their
    // subquery needs the permission rows that the last statement deletes.
    testing::ExecScript(path_,
                        "DROP TABLE t_audit_events; DELETE FROM t_role_permissions WHERE permission_id IN "
                        "(SELECT id FROM t_permissions WHERE module = 'audit'); "
                        "DELETE FROM t_permissions WHERE module = 'audit';");
    auto roles = [&] {
        std::vector<int64_t> out;
        auto rows = db_->Query(
            "SELECT rp.role_id FROM t_role_permissions rp JOIN t_permissions p ON p.id = rp.permission_id "
            "WHERE p.module = 'audit' AND p.name = 'view' ORDER BY 1");
        EXPECT_TRUE(rows);
        for (const auto& r : rows.value()) out.push_back(r.Int(0));
        return out;
    };
    // Built directly, as store() would already call Prepare. A bound of 0 selects the default.
    Store s(db_, 0);
    EXPECT_EQ(s.MaxEvents(), kDefaultMaxEvents);
    ASSERT_TRUE(s.Prepare());
    EXPECT_EQ(roles(), std::vector<int64_t>{1});
    auto one = events(1, 1);
    EXPECT_TRUE(s.Append(one));
    // Takes away only the grant; the permission row stays, and the second Prepare must not grant
    // it anew.
    testing::ExecScript(path_, "DELETE FROM t_role_permissions WHERE permission_id IN "
                               "(SELECT id FROM t_permissions WHERE module = 'audit');");
    ASSERT_TRUE(s.Prepare());
    EXPECT_TRUE(roles().empty());
    // The second Prepare also leaves the existing table and its event alone.
    EXPECT_EQ(listed(s, {}), std::vector<std::string>{"e1"});
}

}  // namespace
}  // namespace taviro::shared::audit
