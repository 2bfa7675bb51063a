// The dashboard layout store over a real SQLite file, and the widgets handlers driven through App.

#include <gtest/gtest.h>

#include "internal/modules/modules.hpp"
#include "internal/modules/widgets/sqlite_widget_repository.hpp"
#include "internal/modules/widgets/widgets_handler.hpp"
#include "internal/shared/http/app.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/versions/versions.hpp"
#include "support/account_db.hpp"
#include "support/support.hpp"

namespace taviro::modules::widgets {
namespace {

using shared::http::Request;
using shared::http::Response;

// The store fixture opens a SQLite file with two accounts in a temporary directory and puts a
// repository over it; the handler fixture builds on it and routes App requests to a handler that
// shares the same repository. Store tests save through the repository and read the rows back with
// layout(), while handler tests compare status and body of the answers. To force failures, tests
// run SQL scripts against the same file, which adds triggers or drops the table. The handler
// fixture has to run the base SetUp before its own, because its handler takes repo_.
class WidgetStore : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (dir_.Path() / "accounts.db").string();
        // The tests save layouts for user ids 1 and 2, the second to check that a save for one
        // user leaves the other's rows alone.
        db_ = testing::OpenAccountDatabase(path_, {{"admin", "pw", 1}, {"viewer", "pw", 3}});
        repo_ = std::make_shared<SQLiteWidgetRepository>(db_);
    }

    // (widget_id, position, enabled) of the user's rows as stored.
    std::vector<std::tuple<std::string, int64_t, bool>> layout(int64_t user) {
        // The result has two levels: the outer one says whether the read worked, the inner one
        // whether a layout exists. A failed read is recorded with EXPECT because gtest's ASSERT
        // macros can't be used in a function that returns a value.
        auto got = repo_->GetUserWidgets(user);
        EXPECT_TRUE(got) << got.error().Message();
        std::vector<std::tuple<std::string, int64_t, bool>> out;
        // A user without a layout gives an empty vector here, as a failed read does, so tests that
        // must tell "no list" apart call GetUserWidgets directly.
        if (got && *got)
            for (const auto& w : **got) {
                EXPECT_EQ(w.UserID, user);
                out.emplace_back(w.WidgetID, w.Position, w.Enabled);
            }
        return out;
    }

    // Declared first and so destroyed last: repo_ and db_ let go of the database before its
    // directory is removed.
    testing::TempDir dir_;
    std::string path_;
    std::shared_ptr<shared::database::Database> db_;
    std::shared_ptr<SQLiteWidgetRepository> repo_;
};

using Layout = std::vector<std::tuple<std::string, int64_t, bool>>;

TEST_F(WidgetStore, NeverSavedIsNoListAndSavesReplaceInOrderPerUser) {
    // Having no layout is a successful read without a value, not an error.
    auto none = repo_->GetUserWidgets(1);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // Ids are stored as given: the repeated "a" keeps both places, an id that names no card is
    // accepted, and positions count from 0 in list order.
    ASSERT_TRUE(repo_->SaveUserWidgets(1, {"a", "b", "a", "not-a-card"}));
    ASSERT_TRUE(repo_->SaveUserWidgets(2, {"x"}));
    EXPECT_EQ(layout(1), (Layout{{"a", 0, true}, {"b", 1, true}, {"a", 2, true}, {"not-a-card", 3, true}}));

    // Going from four ids to two shows that old rows are removed; a save that merely overwrote
    // positions 0 and 1 would leave two rows behind.
    ASSERT_TRUE(repo_->SaveUserWidgets(1, {"c", "a"}));
    EXPECT_EQ(layout(1), (Layout{{"c", 0, true}, {"a", 1, true}}));
    EXPECT_EQ(layout(2), (Layout{{"x", 0, true}}));  // another user's layout is not touched

    // Saving an empty list succeeds and reads back like a user who never saved.
    ASSERT_TRUE(repo_->SaveUserWidgets(1, {}));
    auto cleared = repo_->GetUserWidgets(1);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->has_value());
}

TEST_F(WidgetStore, FailedStepRollsBackAndTracesOnStandardOutput) {
    ASSERT_TRUE(repo_->SaveUserWidgets(1, {"old-1", "old-2"}));
    // The triggers make SQLite refuse one chosen step. RAISE(ABORT) undoes just the failing
    // statement and leaves the transaction open, so earlier steps vanish only if the repository
    // rolls back. A delete trigger fires per row, which is why user 2 is given the row 'kept'.
    testing::ExecScript(
        path_,
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON t_user_widgets WHEN NEW.widget_id = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;"
        "CREATE TRIGGER refuse_delete BEFORE DELETE ON t_user_widgets WHEN OLD.user_id = 2 "
        "BEGIN SELECT RAISE(ABORT, 'delete refused'); END;"
        "INSERT INTO t_user_widgets (user_id, widget_id, position, enabled) VALUES (2, 'kept', 0, 1);");
    struct Case {
        const char* name;
        int64_t user;
        std::vector<std::string> ids;
        std::string line;  // the trace line's beginning
    };
    // When "boom" is refused, the old rows are already deleted and new-1 and new-2 inserted, so
    // the comparison with the earlier layout covers both kinds of change.
    const Case cases[] = {
        {"third insert fails",
         1,
         {"new-1", "new-2", "boom", "never-tried"},
         "Repository: Error inserting widget boom: "},
        {"delete fails", 2, {"y"}, "Repository: Error deleting widgets: "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto before = layout(tc.user);
        ::testing::internal::CaptureStdout();
        auto saved = repo_->SaveUserWidgets(tc.user, tc.ids);
        // The capture is ended before the fatal assertion below, which could otherwise leave the
        // test with output still captured.
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(saved);
        // rfind with start position 0 can match only at the beginning, so this is a prefix check.
        EXPECT_EQ(out.rfind(tc.line, 0), 0u) << out;
        EXPECT_NE(out.find("refused"), std::string::npos) << out;
        // Exactly one newline means one trace line: neither the rollback nor the id after the
        // failing one adds another.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(layout(tc.user), before);
    }

    // This comes last because the fixture's database can't be used afterwards; here the
    // transaction can't even begin, so the trace differs from both cases above.
    db_->Close();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(repo_->SaveUserWidgets(1, {"z"}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Repository: Error beginning transaction: sql: database is closed\n");
}

// ---- handlers

class WidgetsHandlerTest : public WidgetStore {
  protected:
    void SetUp() override {
        WidgetStore::SetUp();
        // The catalogue test assigns enabled_ after this point and expects the answers to follow,
        // so the handler must see the fixture's own object, not a copy.
        handler_ = std::make_unique<WidgetsHandler>(enabled_, repo_, registry_);
        auto g = app_.Group("/api/widgets");
        g.Get("/available", [this](shared::http::Ctx& c) { handler_->GetAvailableWidgets(c); });
        g.Get("/user", [this](shared::http::Ctx& c) { handler_->GetUserWidgets(c); });
        g.Post("/user", [this](shared::http::Ctx& c) { handler_->SaveUserWidgets(c); });
    }

    // An empty userID sends no cookie at all, and an empty body sends no Content-Type, so the type
    // argument counts only together with a body.
    Response send(const std::string& method, const std::string& path, const std::string& userID,
                  const std::string& body = {}, const std::string& type = "application/json") {
        Request r;
        r.method = method;
        r.target = r.path = path;
        r.peerIP = "127.0.0.1";
        if (!userID.empty()) r.headers.emplace_back("Cookie", versions::UserIDCookieName() + "=" + userID);
        if (!body.empty()) r.headers.emplace_back("Content-Type", type);
        r.body = body;
        return app_.Handle(r);
    }

    shared::registry::EnabledModules enabled_;
    network_changes::ChangeRoutes changes_{nullptr};
    // Built from changes_, which therefore has to be declared above it. The handler and the app
    // come later and are destroyed first.
    const shared::registry::Registry registry_ = modules::CompiledIn(changes_);
    std::unique_ptr<WidgetsHandler> handler_;
    shared::http::App app_;
};

TEST_F(WidgetsHandlerTest, AnswersByCase) {
    struct Case {
        const char* method;
        const char* userID;
        const char* body;
        const char* type;
        int status;
        const char* answer;
    };
    // The rows share one database and run in order: the GET after the accepted POST expects ids 1
    // to 3, so the refused POSTs must have stored nothing. "1x" shows that the whole cookie has to
    // be a number, "Widgets" that the key's case doesn't matter, and "{}" that a missing list
    // clears the layout.
    const Case cases[] = {
        {"GET", "", "", "application/json", 401, R"({"error":"not authenticated"})"},
        {"GET", "abc", "", "application/json", 400, R"({"error":"invalid user id"})"},
        {"GET", "1x", "", "application/json", 400, R"({"error":"invalid user id"})"},
        {"GET", "1", "", "application/json", 200, "null"},
        {"POST", "", R"({"widgets":["a"]})", "application/json", 401, R"({"error":"not authenticated"})"},
        {"POST", "abc", R"({"widgets":["a"]})", "application/json", 400, R"({"error":"invalid user id"})"},
        {"POST", "1", R"({"widgets":"a"})", "application/json", 400, R"({"error":"invalid request"})"},
        {"POST", "1", R"({"widgets":[1]})", "application/json", 400, R"({"error":"invalid request"})"},
        {"POST", "1", R"({"widgets":["a"])", "application/json", 400, R"({"error":"invalid request"})"},
        {"POST", "1", R"({"widgets":["a"]})", "text/plain", 400, R"({"error":"invalid request"})"},
        {"POST", "1", R"({"Widgets":["a","b","a"]})", "application/json", 200, R"({"success":true})"},
        {"GET", "1", "", "application/json", 200,
         R"([{"id":1,"user_id":1,"widget_id":"a","position":0,"enabled":true},)"
         R"({"id":2,"user_id":1,"widget_id":"b","position":1,"enabled":true},)"
         R"({"id":3,"user_id":1,"widget_id":"a","position":2,"enabled":true}])"},
        {"GET", "2", "", "application/json", 200, "null"},  // each user sees only the own layout
        {"POST", "1", "{}", "application/json", 200, R"({"success":true})"},
        {"GET", "1", "", "application/json", 200, "null"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.method) + " user=" + tc.userID + " body=" + tc.body);
        auto res = send(tc.method, "/api/widgets/user", tc.userID, tc.body, tc.type);
        EXPECT_EQ(res.status, tc.status);
        EXPECT_EQ(res.body, tc.answer);
    }
}

TEST_F(WidgetsHandlerTest, DatabaseFailureIsLoggedAndAnswered500) {
    auto logPath = (dir_.Path() / "log.txt").string();
    ASSERT_TRUE(shared::logger::Initialize(logPath));
    // The database stays open, so a transaction can still begin and the delete is the first step
    // to fail.
    testing::ExecScript(path_, "DROP TABLE t_user_widgets");
    ::testing::internal::CaptureStdout();
    auto saved = send("POST", "/api/widgets/user", "2", R"({"widgets":["a"]})");
    std::string out = ::testing::internal::GetCapturedStdout();
    auto read = send("GET", "/api/widgets/user", "2");
    // The log is closed before it is read below and before its directory is removed.
    shared::logger::Close();

    EXPECT_EQ(saved.status, 500);
    EXPECT_EQ(saved.body, R"({"error":"database error"})");
    EXPECT_EQ(read.status, 500);
    EXPECT_EQ(read.body, R"({"error":"database error"})");
    // The same failure shows in two places: the repository's trace on standard output and the
    // handler's log entry with the user id. The client gets just the general text.
    EXPECT_EQ(out.rfind("Repository: Error deleting widgets: no such table: t_user_widgets", 0), 0u) << out;
    std::string log = dir_.Read("log.txt");
    EXPECT_NE(log.find("[ERROR] Error saving widgets for user 2: no such table: t_user_widgets\n"),
              std::string::npos)
        << log;
}

TEST_F(WidgetsHandlerTest, CatalogueOfEnabledProvidersOrNull) {
    enabled_ = {{"widgets", true}, {"users", true}, {"logs", true}};  // no provider with cards
    // No cookie is sent, and the catalogue still answers 200, unlike the /user routes.
    auto empty = send("GET", "/api/widgets/available", "");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "null");

    // "cellular" is listed but false, so being present in the map is not enough to contribute
    // cards.
    enabled_ = {{"system", true}, {"gps", true}, {"cellular", false}};
    auto res = send("GET", "/api/widgets/available", "");
    ASSERT_EQ(res.status, 200);
    auto cards = json::ParseText(res.body);
    ASSERT_TRUE(cards);
    // Fatal, because the checks below index up to card 6.
    ASSERT_EQ(cards->size(), 7u);
    // The gps card comes first although "system" is named first above, so the order is not that of
    // the assignment.
    EXPECT_EQ((*cards)[0]["id"], "gps-location");
    EXPECT_EQ((*cards)[6]["id"], "system-snapshot");
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(
        json::Dump((*cards)[1]),
        R"({"id":"system-cpu","title":"CPU Usage","description":"Current CPU usage percentage",)"
        R"("endpoint":"/api/widgets/system/cpu","size":"small","refresh_rate":5,"permission":"view:system",)"
        R"("type":"progressbar"})");
}

}  // namespace
}  // namespace taviro::modules::widgets
