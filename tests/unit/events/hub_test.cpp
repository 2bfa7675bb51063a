// The event hub with streams nobody reads over a socket: what each stream is sent, the bound per
// session, the end of a stream with its session and of a reader that falls behind.

#include "internal/shared/events/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace taviro::shared::events {
namespace {

using namespace std::chrono_literals;
using http::StreamBody;

// What the hub asks, answered from tables the test changes.
struct World {
    std::mutex mu;
    std::set<int64_t> mayView{1};
    std::set<std::string> closed;  // sessions ended
    std::atomic<int> statsBuilt{0};

    HubSources Sources() {
        HubSources s;
        s.stats = [this] { return R"({"cpu":)" + std::to_string(++statsBuilt) + "}"; };
        s.mayViewStats = [this](int64_t account) {
            std::lock_guard lock(mu);
            return mayView.contains(account);
        };
        s.sessionOpen = [this](const StreamOwner& o) {
            std::lock_guard lock(mu);
            return !closed.contains(o.session);
        };
        return s;
    }
};

HubOptions fast() {
    HubOptions o;
    o.statsPeriod = 50ms;
    o.keepAlivePeriod = 80ms;
    return o;
}

// The frames a stream has been sent so far, as the pieces themselves (so a piece shared between
// streams shows as the same pointer).
std::vector<StreamBody::Piece> drain(StreamBody& body) {
    return body.Take().pieces;
}

std::vector<std::string> texts(const std::vector<StreamBody::Piece>& pieces) {
    std::vector<std::string> out;
    for (const auto& p : pieces) out.push_back(*p);
    return out;
}

// Waits until `done` holds (false after a generous while).
template <class F>
bool eventually(F done) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(2ms))
        if (done()) return true;
    return false;
}

std::shared_ptr<StreamBody> body(size_t limit = 64 * 1024) {
    return std::make_shared<StreamBody>(limit);
}

TEST(Hub, FourStreamsPerSessionAndNoneAfterStop) {
    World w;
    Hub hub(w.Sources(), fast());
    std::vector<std::shared_ptr<StreamBody>> mine;
    for (int i = 0; i < 4; ++i) {
        mine.push_back(body());
        ASSERT_EQ(hub.Open({"s1", 1, "admin"}, mine.back()), Hub::Opened::Yes);
    }
    EXPECT_EQ(hub.Open({"s1", 1, "admin"}, body()), Hub::Opened::TooMany);
    // Another session of the same account, and another account, have their own.
    auto other = body();
    EXPECT_EQ(hub.Open({"s2", 1, "admin"}, other), Hub::Opened::Yes);
    // A stream that ended (its connection gone, or dropped) frees its place.
    mine[0]->Detach();
    auto again = body();
    EXPECT_EQ(hub.Open({"s1", 1, "admin"}, again), Hub::Opened::Yes);
    mine[1].reset();  // a connection that went away altogether
    auto fourth = body();
    EXPECT_EQ(hub.Open({"s1", 1, "admin"}, fourth), Hub::Opened::Yes);
    EXPECT_EQ(hub.Count(), 5u);

    hub.Stop();
    EXPECT_TRUE(other->Ended() && again->Ended());
    EXPECT_EQ(hub.Open({"s3", 1, "admin"}, body()), Hub::Opened::Stopped);
    EXPECT_EQ(hub.Count(), 0u);
}

TEST(Hub, FiguresOnlyForThoseWhoMaySeeThemWrittenOncePerTick) {
    World w;
    Hub hub(w.Sources(), fast());
    auto a = body(), b = body(), viewerless = body();
    ASSERT_EQ(hub.Open({"s1", 1, "admin"}, a), Hub::Opened::Yes);
    ASSERT_EQ(hub.Open({"s2", 1, "admin"}, b), Hub::Opened::Yes);
    ASSERT_EQ(hub.Open({"s3", 2, "guest"}, viewerless), Hub::Opened::Yes);
    // At once on opening.
    auto first = texts(drain(*a));
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first[0].starts_with("event: stats\ndata: {\"cpu\":")) << first[0];
    drain(*b);

    // The ticks: the same piece for every stream, and a keep-alive comment among them.
    std::vector<StreamBody::Piece> gotA, gotB;
    ASSERT_TRUE(eventually([&] {
        for (auto& p : drain(*a)) gotA.push_back(p);
        for (auto& p : drain(*b)) gotB.push_back(p);
        return std::count_if(gotA.begin(), gotA.end(),
                             [](auto& p) { return p->starts_with("event: stats"); }) >= 2 &&
               std::count_if(gotA.begin(), gotA.end(), [](auto& p) { return *p == Hub::kKeepAlive; }) >= 1;
    }));
    std::set<const std::string*> ofA, ofB;
    for (auto& p : gotA)
        if (p->starts_with("event: stats")) ofA.insert(p.get());
    for (auto& p : gotB)
        if (p->starts_with("event: stats")) ofB.insert(p.get());
    std::set<const std::string*> both;
    std::set_intersection(ofA.begin(), ofA.end(), ofB.begin(), ofB.end(), std::inserter(both, both.end()));
    EXPECT_FALSE(both.empty());  // a tick's frame written once, shared

    // The account without the permission gets only comments...
    for (const auto& t : texts(drain(*viewerless))) EXPECT_EQ(t, Hub::kKeepAlive);
    // ... until its rights change: the news, then the figures.
    {
        std::lock_guard lock(w.mu);
        w.mayView.insert(2);
    }
    hub.RightsChanged(2);
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        for (auto& t : texts(drain(*viewerless))) got.push_back(t);
        return std::find_if(got.begin(), got.end(), [](auto& t) { return t.starts_with("event: stats"); }) !=
               got.end();
    }));
    auto rights = std::find(got.begin(), got.end(), "event: rights\ndata: {}\n\n");
    ASSERT_NE(rights, got.end());
    EXPECT_LT(rights - got.begin(), std::find_if(got.begin(), got.end(), [](auto& t) {
                                        return t.starts_with("event: stats");
                                    }) - got.begin());
    // Others' rights are not its business.
    for (const auto& t : texts(drain(*a))) EXPECT_NE(t, "event: rights\ndata: {}\n\n");
}

TEST(Hub, ChangesGoToEveryStream) {
    World w;
    Hub hub(w.Sources(), HubOptions{});  // no tick comes in this test's time
    auto a = body(), b = body();
    ASSERT_EQ(hub.Open({"s1", 1, "admin"}, a), Hub::Opened::Yes);
    ASSERT_EQ(hub.Open({"s2", 2, "guest"}, b), Hub::Opened::Yes);
    drain(*a);
    for (const char* state : {"pending", "kept", "undone", "expired"}) hub.ChangeState("0a1b", state);
    const std::vector<std::string> want{
        "event: change\ndata: {\"id\":\"0a1b\",\"state\":\"pending\"}\n\n",
        "event: change\ndata: {\"id\":\"0a1b\",\"state\":\"kept\"}\n\n",
        "event: change\ndata: {\"id\":\"0a1b\",\"state\":\"undone\"}\n\n",
        "event: change\ndata: {\"id\":\"0a1b\",\"state\":\"expired\"}\n\n",
    };
    EXPECT_EQ(texts(drain(*a)), want);
    EXPECT_EQ(texts(drain(*b)), want);
}

TEST(Hub, AStreamOpenedWhileAChangeWaitsHearsOfItFirst) {
    World w;
    Hub hub(w.Sources(), HubOptions{});
    const std::string pending = "event: change\ndata: {\"id\":\"0a1b\",\"state\":\"pending\"}\n\n";
    hub.ChangeState("0a1b", "pending");
    auto guest = body();
    ASSERT_EQ(hub.Open({"s2", 2, "guest"}, guest), Hub::Opened::Yes);  // no figures for this account
    EXPECT_EQ(texts(drain(*guest)), std::vector<std::string>{pending});
    // Another change's end leaves the waiting one named; its own end clears it.
    hub.ChangeState("ffff", "undone");
    auto second = body();
    ASSERT_EQ(hub.Open({"s3", 2, "guest"}, second), Hub::Opened::Yes);
    EXPECT_EQ(texts(drain(*second)), std::vector<std::string>{pending});
    for (const char* end : {"kept", "undone", "expired"}) {
        hub.ChangeState("0a1b", "pending");
        hub.ChangeState("0a1b", end);
        auto later = body();
        ASSERT_EQ(hub.Open({std::string("after-") + end, 2, "guest"}, later), Hub::Opened::Yes);
        EXPECT_TRUE(drain(*later).empty()) << end;
    }
}

TEST(Hub, AStreamEndsWithItsSession) {
    World w;
    Hub hub(w.Sources(), HubOptions{});  // ticks far off: only the notice ends them
    auto s1a = body(), s1b = body(), s2 = body(), other = body();
    ASSERT_EQ(hub.Open({"s1", 1, "admin"}, s1a), Hub::Opened::Yes);
    ASSERT_EQ(hub.Open({"s1", 1, "admin"}, s1b), Hub::Opened::Yes);
    ASSERT_EQ(hub.Open({"s2", 1, "admin"}, s2), Hub::Opened::Yes);
    ASSERT_EQ(hub.Open({"s9", 2, "guest"}, other), Hub::Opened::Yes);
    {
        std::lock_guard lock(w.mu);
        w.closed.insert("s1");
    }
    hub.SessionsChanged(1);
    ASSERT_TRUE(eventually([&] { return s1a->Ended() && s1b->Ended(); }));
    EXPECT_FALSE(s2->Ended());
    EXPECT_FALSE(other->Ended());
    // What was queued before the end is still sent.
    EXPECT_EQ(texts(s1a->Take().pieces).size(), 1u);

    // One that ends behind the hub's back (expiry) ends at the next tick.
    Hub ticking(w.Sources(), fast());
    auto late = body();
    ASSERT_EQ(ticking.Open({"s5", 2, "guest"}, late), Hub::Opened::Yes);
    {
        std::lock_guard lock(w.mu);
        w.closed.insert("s5");
    }
    EXPECT_TRUE(eventually([&] { return late->Ended(); }));
}

TEST(Hub, AReaderThatFallsBehindIsDroppedAndTheOthersGoOn) {
    World w;
    Hub hub(w.Sources(), HubOptions{});
    auto slow = body(200), quick = body(200);
    ASSERT_EQ(hub.Open({"s1", 2, "guest"}, slow), Hub::Opened::Yes);
    ASSERT_EQ(hub.Open({"s2", 2, "guest"}, quick), Hub::Opened::Yes);
    for (int i = 0; i < 20; ++i) {
        hub.ChangeState("0a1b", "pending");
        EXPECT_EQ(texts(drain(*quick)).size(), 1u) << i;
    }
    EXPECT_TRUE(slow->Cut());
    EXPECT_EQ(slow->Queued(), 0u);  // its queue is given back at once
    EXPECT_EQ(hub.Count(), 1u);
    EXPECT_FALSE(quick->Ended());
}

}  // namespace
}  // namespace taviro::shared::events
