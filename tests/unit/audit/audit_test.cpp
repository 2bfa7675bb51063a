/*
 * Follows audit events from a request to the stored row. Requests go through App::Handle, where a
 * recording step placed ahead of the handler derives an event from the request and the answer;
 * RecordSystem adds events that have no request. The recorder is shared by the whole process and
 * writes apart from the caller, so each test runs between Start and Stop. To look at the result, a
 * test stops the recorder, reads the table through a store of its own and starts it again.
 */
#include "internal/shared/audit/audit.hpp"

#include <gtest/gtest.h>

#include "support/account_db.hpp"
#include "support/support.hpp"

namespace taviro::shared::audit {
namespace {

// The recorder and the route step over a real account database, driven through App::Handle.
class Recorder : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = testing::OpenAccountDatabase((dir_.Path() / "accounts.db").string(), {{"admin", "pw", 1}});
        ASSERT_TRUE(Start(db_, 0));
    }
    // Ends the recorder while the database and its directory still exist, as members are destroyed
    // only after TearDown.
    void TearDown() override { Stop(); }

    // Everything recorded so far, oldest first (the writer is stopped first, so all is stored).
    std::vector<Event> stored() {
        // Stop may come twice in a row, as in the lifetime test, which has already stopped the
        // recorder when it calls this.
        Stop();
        std::vector<Event> out;
        EXPECT_TRUE(Store(db_, 0).Each([&](const Event& e) -> Result<> {
            out.push_back(e);
            return {};
        }));
        // Starts again on the same database, so a test can go on recording after a look at the
        // rows.
        EXPECT_TRUE(Start(db_, 0));
        return out;
    }

    static http::Response send(const http::App& app, const std::string& method, const std::string& path,
                               const std::string& body = {}) {
        http::Request r;
        r.method = method;
        r.target = path;
        r.path = path;
        // The peer address is what the events are expected to carry as their address.
        r.peerIP = "10.1.2.3";
        r.body = body;
        r.headers.emplace_back("Content-Type", "application/json");
        return app.Handle(r);
    }

    testing::TempDir dir_;
    std::shared_ptr<database::Database> db_;
};

// The outcome is the answer's: 2xx and 3xx succeed, anything else fails with the answer's error
// text; the actor is the guard's "username"; a success names a change waiting for confirmation.
TEST_F(Recorder, StepRecordsTheAnswer) {
    http::App app;
    // Plays guard and handler in one. The name is set only here, after the recording step was
    // entered, so that step has to read the actor once the rest of the chain has run.
    const auto answerAs = [](http::Ctx& c) {
        c.Locals("username", "alice");
        const int status = std::stoi(c.Params("status"));
        if (status == 202) c.Set("Change-Id", "abc");
        if (status >= 400) return (void)c.Status(status).JSON(json::OrderedJson{{"error", "no such thing"}});
        // The body of a success holds a token, and the empty detail expected below shows that
        // nothing of it reaches the trail.
        c.Status(status).JSON(json::OrderedJson{{"success", true}, {"token", "secret-token"}});
    };
    app.Add("POST", "/api/x/:status", {Audited("network", "thing-changed", BodyMember({"interface"})), answerAs});
    app.Add("POST", "/api/y/:status", {Switched("cellular", "modem", Fixed("modem")), answerAs});
    // With two spellings of the member the target is eth0, from the exact name, which also comes
    // last. The next request shows that another spelling alone is still found.
    EXPECT_EQ(send(app, "POST", "/api/x/200", R"({"Interface": "eth1", "interface": "eth0"})").status, 200);
    EXPECT_EQ(send(app, "POST", "/api/x/202", R"({"INTERFACE": "wlan0"})").status, 202);
    // A body that is not JSON gives an empty target; the event is recorded all the same.
    EXPECT_EQ(send(app, "POST", "/api/x/404", "not json").status, 404);
    EXPECT_EQ(send(app, "POST", "/api/y/200", R"({"enabled": false})").status, 200);
    // "yes" is no boolean, so the direction is unknown and the action is the neutral
    // modem-switched, where false gave modem-disabled.
    EXPECT_EQ(send(app, "POST", "/api/y/500", R"({"enabled": "yes"})").status, 500);

    auto got = stored();
    // Must stop the test on a mismatch, because the loop below indexes `got` by the size of
    // `want`.
    ASSERT_EQ(got.size(), 5u);
    struct Want {
        std::string category, action, target, result, detail;
    };
    const std::vector<Want> want = {
        {"network", "thing-changed", "eth0", "success", ""},
        {"network", "thing-changed", "wlan0", "success", "change abc"},
        {"network", "thing-changed", "", "failure", "no such thing"},
        {"cellular", "modem-disabled", "modem", "success", ""},
        {"cellular", "modem-switched", "modem", "failure", "no such thing"},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        const Event& e = got[i];
        EXPECT_EQ((std::vector<std::string>{e.Category, e.Action, e.Target, e.Result, e.Detail}),
                  (std::vector<std::string>{want[i].category, want[i].action, want[i].target, want[i].result,
                                            want[i].detail}))
            << i;
        EXPECT_EQ(e.Actor, std::optional<std::string>("alice"));
        EXPECT_EQ(e.Address, "10.1.2.3");
        EXPECT_GT(e.Time, 0);
        if (i > 0) {
            EXPECT_GT(e.ID, got[i - 1].ID);
        }
    }
}

// A sign-in names the account tried; it is the actor only once the sign-in succeeded.
TEST_F(Recorder, SignInActsFromItsSuccess) {
    http::App app;
    const auto signIn = Audited("auth", [](http::Ctx& c) {
        // BodyMember returns a function, which is called here at once. It takes the first of the
        // names with a non-empty value: an empty "user" falls through to "username", which gives
        // "eve".
        Act act("sign-in", BodyMember({"user", "username"})(c));
        act.signsIn = true;
        return act;
    });
    // No "username" local is set here, so bob can become the actor only through signsIn.
    app.Add("POST", "/login/:status", {signIn, [](http::Ctx& c) {
                                           c.Status(std::stoi(c.Params("status")))
                                               .JSON(json::OrderedJson{{"message", "Invalid credentials"}});
                                       }});
    (void)send(app, "POST", "/login/200", R"({"username": "bob"})");
    (void)send(app, "POST", "/login/401", R"({"user": "", "username": "eve"})");
    auto got = stored();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Actor, std::optional<std::string>("bob"));
    EXPECT_EQ(got[0].Target, "bob");
    EXPECT_FALSE(got[1].Actor);
    EXPECT_EQ(got[1].Target, "eve");
    // This answer has no "error" member, so the detail comes from "message".
    EXPECT_EQ(got[1].Detail, "Invalid credentials");
}

// Long texts are cut at a character boundary; nothing is recorded before Start or after Stop.
TEST_F(Recorder, BoundsAndLifetime) {
    EXPECT_EQ(Bounded(std::string(300, 'x')), std::string(256, 'x'));
    // The two bytes of é are numbers 256 and 257. A cut at 256 would leave half a character, so
    // the result ends at 255.
    const std::string wide = std::string(255, 'x') + "\xc3\xa9" + "yz";  // é straddles byte 256
    EXPECT_EQ(Bounded(wide), std::string(255, 'x'));
    EXPECT_EQ(Bounded("short"), "short");

    // Without a request there is no actor and the address is empty; false is stored as "failure".
    RecordSystem("network", "change-expired", std::string(300, 't'), false, "timeout");
    Stop();
    // The recorder is stopped at this point, so this event is dropped and does not wait for the
    // next Start.
    RecordSystem("network", "lost", "after stop", true);
    auto got = stored();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Target, std::string(256, 't'));
    EXPECT_FALSE(got[0].Actor);
    EXPECT_EQ(got[0].Address, "");
    EXPECT_EQ(got[0].Result, "failure");
}

}  // namespace
}  // namespace taviro::shared::audit
