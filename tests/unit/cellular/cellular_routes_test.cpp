// The cellular handlers' own answers: the status card, and the identity checks that only matter
// when a route's guard left no user name (the end-to-end tests cover the guarded routes).

#include "internal/modules/cellular/cellular_routes.hpp"

#include "fixture.hpp"
#include "internal/shared/http/app.hpp"
#include "support/account_db.hpp"

namespace taviro::modules::cellular {
namespace {

// Checks the card's markup directly, then sends requests in process to handlers mounted without
// their guards. The card tests need no device, since the function builds its text from the status
// passed in. The handler tests share one app, account database and APN file, set up afresh for
// each test. Every request in them must end in 400 or 401, with the APN file unchanged afterwards.
TEST(CellularStatusCard, IconFollowsTheFirstDigitOfTheSignal) {
    struct Case {
        std::string signal;
        const char* icon;
    };
    // Only the first character counts: "31" is judged as 3 and gives the same icon as a plain "3".
    // Digits 1 to 5 give an icon one lower than themselves, 0 joins 1 at the bottom and 9 stays at
    // the top. A first character that is no digit also lands at the top, so "-1" shows full bars,
    // while an empty signal shows none.
    for (const auto& [signal, icon] : std::vector<Case>{{"5", "bi-reception-4"},
                                                        {"9", "bi-reception-4"},
                                                        {"4", "bi-reception-3"},
                                                        {"31", "bi-reception-2"},
                                                        {"2", "bi-reception-1"},
                                                        {"1", "bi-reception-0"},
                                                        {"0", "bi-reception-0"},
                                                        {"", "bi-reception-0"},
                                                        {"-1", "bi-reception-4"},
                                                        {"x", "bi-reception-4"}}) {
        std::string card = CellularStatusCard({true, true, "23450", signal, "4G"});
        EXPECT_NE(card.find(std::string("<i class=\"bi ") + icon + "\" style=\"font-size: 2rem;\"></i>"),
                  std::string::npos)
            << signal << ": " << card;
    }
    // One card is compared in full, tabs and newlines included, so any change to the markup shows
    // up here; the other checks look for fragments.
    EXPECT_EQ(CellularStatusCard({true, true, "23450", "3", "4G"}),
              "<div class=\"text-center p-2\" style=\"background-color: #d4edda; color: #155724; "
              "border-radius: 4px;\">\n"
              "\t<i class=\"bi bi-reception-2\" style=\"font-size: 2rem;\"></i>\n"
              "\t<div class=\"mt-1\">\n"
              "\t\t<strong>Cellular</strong><br>\n"
              "\t\t<small>23450 4G</small>\n"
              "\t</div>\n"
              "</div>");
    // The closing tag directly after the operator proves that no space is left behind when the
    // technology is empty.
    EXPECT_NE(CellularStatusCard({true, true, "Unknown", "2", ""}).find("<small>Unknown</small>"),
              std::string::npos)
        << "an empty technology leaves the operator alone";
    // Enabled but not connected. A signal of 5 would give bi-reception-4 if it were used, so
    // bi-reception-0 shows that the connection is checked first. The operator and technology give
    // way to "Disconnected".
    std::string off = CellularStatusCard({true, false, "23450", "5", "4G"});
    EXPECT_NE(off.find("background-color: #f8d7da; color: #721c24; border-radius: 4px;"), std::string::npos);
    EXPECT_NE(off.find("bi bi-reception-0"), std::string::npos) << "the signal is not consulted";
    EXPECT_NE(off.find("<small>Disconnected</small>"), std::string::npos);
}

// Each permission-aware route mounted without its guard, so no user name is stored.
class Unguarded : public testing::DeviceFixture {
  protected:
    // Puts an account and an APN entry in place, so that a 401 cannot be put down to an empty
    // database or a missing PLMN.
    void SetUp() override {
        db_ = taviro::testing::OpenAccountDatabase((dir_.Path() / "a.db").string(), {{"admin", "pw", 1}});
        writeAPN(R"({"23450": {"name": "x"}})");
        // The handlers and the permission rules share one adapter and therefore work on the same
        // APN file.
        auto modem = std::make_shared<const DorvelCellular>(device());
        auto h = std::make_shared<CellularRoutes>(modem, std::make_shared<const APNRules>(modem, db_));
        using shared::http::Ctx;
        // Each route captures h by value. The shared pointer keeps the handlers alive in app_
        // after this method returns; capturing by reference would leave the routes with a dangling
        // local.
        app_.Group("/api/cellular")
            .Get("/apn/:plmn", [h](Ctx& c) { h->GetAPNConfigWithPermissions(c); })
            .Get("/apn/:plmn/entries", [h](Ctx& c) { h->GetAPNEntriesWithPermissions(c); })
            .Post("/apn/:plmn/config", [h](Ctx& c) { h->SetAPNConfigOnly(c); })
            .Post("/apn/:plmn/entries", [h](Ctx& c) { h->SetAPNEntriesWithPermissions(c); })
            .Post("/apn", [h](Ctx& c) { h->SetAPNConfigWithPermissions(c); })
            .Get("/apnlist", [h](Ctx& c) { h->GetAPNListWithPermissions(c); })
            .Post("/apn/create", [h](Ctx& c) { h->CreateAPNWithPermissions(c); })
            .Delete("/apn/delete/:plmn", [h](Ctx& c) { h->DeleteAPNWithPermissions(c); });
    }
    // Hands the request straight to the app without a socket. Target and path are the same string,
    // so these requests carry no query, and the JSON content type is set only when there is a
    // body.
    shared::http::Response send(const std::string& method, const std::string& path,
                                const std::string& body = {}) {
        shared::http::Request r;
        r.method = method;
        r.target = r.path = path;
        r.peerIP = "127.0.0.1";
        r.body = body;
        if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
        return app_.Handle(r);
    }

    std::shared_ptr<shared::database::Database> db_;
    shared::http::App app_;
};

TEST_F(Unguarded, NoUserNameGets401AfterTheRequestChecks) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* answer;
    };
    // Handlers word a missing user in two ways, both with status 401. The table pins which route
    // uses which, so merging the texts would show up as a failure.
    const char* authRequired = R"({"error":"authentication required"})";
    const char* denied = R"({"error":"Access denied"})";
    const char* invalid = R"({"error":"invalid request"})";
    // The pairs for one route show the order of the checks: "{}" sent to the config route passes
    // the body check and gets 401, while "[1]" gets 400 although the user is missing there too.
    // The 400 rows also mark what counts as malformed: null in place of an object, an "apns"
    // element that is no object, a "config" that is a string and an empty "plmn".
    for (const auto& c : std::vector<Case>{
             {"GET", "/api/cellular/apn/23450", "", 401, authRequired},
             {"GET", "/api/cellular/apn/23450/entries", "", 401, authRequired},
             {"POST", "/api/cellular/apn/23450/config", "{}", 401, authRequired},
             {"POST", "/api/cellular/apn/23450/config", "[1]", 400, invalid},
             {"POST", "/api/cellular/apn/23450/entries", R"({"apns": []})", 401, authRequired},
             {"POST", "/api/cellular/apn/23450/entries", R"({"apns": [1]})", 400, invalid},
             {"POST", "/api/cellular/apn", "{}", 401, denied},
             {"POST", "/api/cellular/apn", "null", 400, invalid},
             {"GET", "/api/cellular/apnlist", "", 401, denied},
             {"POST", "/api/cellular/apn/create", R"({"plmn": "1", "config": {}})", 401, authRequired},
             {"POST", "/api/cellular/apn/create", R"({"plmn": "1", "config": "x"})", 400, invalid},
             {"POST", "/api/cellular/apn/create", R"({"plmn": "", "config": {}})", 400, invalid},
             {"DELETE", "/api/cellular/apn/delete/23450", "", 401, denied},
         }) {
        auto r = send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path << " " << c.body;
    }
    // Compared byte for byte with what SetUp wrote. Even a rewrite with equal content would fail,
    // because the adapter writes indented JSON.
    EXPECT_EQ(readAPN(), R"({"23450": {"name": "x"}})");
}

}  // namespace
}  // namespace taviro::modules::cellular
