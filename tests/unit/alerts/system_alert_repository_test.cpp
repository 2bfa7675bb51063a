// The journal errors card: parsing of `journalctl -o short` lines, the order and the cap, the
// program's arguments and failures, and the card's answer.

#include <gtest/gtest.h>

#include <ctime>

#include "internal/modules/alerts/alert_handler.hpp"
#include "internal/modules/alerts/system_alert_repository.hpp"
#include "internal/shared/http/app.hpp"
#include "support/fake_runner.hpp"

namespace taviro::modules::alerts {
namespace {

using std::chrono::system_clock;

// The current year in local time, which journal times are moved into.
int thisYear() {
    // localtime_r fills the caller's own tm. tm_year counts from 1900, so 125 becomes 2025.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

// Adds this year in front and a literal Z behind: at("03-01T14:00:07") in 2025 is
// "2025-03-01T14:00:07Z". The expected stamps thus have no numeric offset.
std::string at(const std::string& monthDayTime) {
    return std::to_string(thisYear()) + "-" + monthDayTime + "Z";
}

// Lets a test compare a whole list at once through the same conversion to JSON that gives the
// members their names.
json::OrderedJson write(const std::vector<SystemError>& list) {
    return json::ToJson(list);
}

// Of the nine lines four survive. The heading, the blank line, the line without ": " and the one
// with no time field are dropped, and so is the well-formed dorveld line, because of what it says
// or who sent it. The kept lines arrive as 05, 07, 06, 04 and are expected as 07, 06, 05, 04, so
// the order comes from the times and not from reversing the input.
TEST(JournalParse, LinesBecomeEntriesNewestFirst) {
    const std::string out =
        "-- Journal begins at Mon 2024-01-01 00:00:01 UTC, ends at Fri 2025-03-07 10:00:00 UTC. --\n"
        "Mar 01 14:00:05 gw nginx[812]: upstream timed out: connect()\n"
        "  Mar  1 14:00:07 gw kernel: Fatal exception in interrupt  \n"
        "Mar 1 14:00:06 gw dorveld[77]: Modem reported ERRORS(0/0) after reset\n"
        "\n"
        "Mar 1 14:00:06 gw sshd[9]: a CRITICAL fault: with a colon\n"
        "no separator here\n"
        "Mar 1 gw x: too few fields\n"
        "Mar 1 14:00:04 gw [weird]: identifier starting with a bracket\n";
    auto list = ParseJournal(out, system_clock::now());
    auto entry = [](const char* service, const char* priority, const char* message, const std::string& when) {
        return json::OrderedJson{
            {"service", service}, {"priority", priority}, {"message", message}, {"timestamp", when}};
    };
    // "Fatal" and "CRITICAL" in the message give critical, the others error. Only the first ": "
    // separates, so later colons stay in the message. The service loses its "[812]", but a name
    // that starts with a bracket is kept whole.
    EXPECT_EQ(write(list),
              (json::OrderedJson{
                  entry("kernel", "critical", "Fatal exception in interrupt", at("03-01T14:00:07")),
                  entry("sshd", "critical", "a CRITICAL fault: with a colon", at("03-01T14:00:06")),
                  entry("nginx", "error", "upstream timed out: connect()", at("03-01T14:00:05")),
                  entry("[weird]", "error", "identifier starting with a bracket", at("03-01T14:00:04")),
              }));
}

TEST(JournalParse, UnparsableTimesStandInWithTheCurrentTime) {
    // 2025-06-15 12:00:00.25 UTC: the year of the parsed times, and the stand-in for the others.
    auto now = system_clock::from_time_t(1749988800) + std::chrono::milliseconds(250);
    const std::string out =
        "Jan 2 03:04:05 gw a: parsed\n"
        "Foo 2 03:04:05 gw b: bad month\n"
        "Feb 30 03:04:05 gw c: bad day\n"
        "Jan 2 24:04:05 gw d: bad hour\n"
        "Jan 2 3:4:05 gw e: minutes need two digits\n"
        "Jan 1 3:04:05.250 gw f: a fraction is kept\n";
    auto list = ParseJournal(out, now);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[4].Service, "a");
    EXPECT_EQ(FormatTimestamp(list[4]), "2025-01-02T03:04:05Z");
    EXPECT_EQ(FormatTimestamp(list[5]), "2025-01-01T03:04:05.25Z");
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(list[i].Parsed) << list[i].Service;
        EXPECT_EQ(FormatTimestamp(list[i]), json::FormatTime(now));
        // The line above would also hold if both sides lost the fraction; this one proves that the
        // quarter second is really written.
        EXPECT_NE(FormatTimestamp(list[i]).find(".25"), std::string::npos);
    }
}

TEST(JournalParse, AtMostTenEntriesAreRead) {
    std::string out;
    // Each entry is one second newer than the one before. The two-digit padding matters, since a
    // shorter field would not parse as a time.
    for (int i = 0; i < 14; ++i)
        out += "Mar 1 14:00:" + fmt::format("{:02}", i) + " gw svc" + std::to_string(i) + ": m\n";
    auto list = ParseJournal(out, system_clock::now());
    ASSERT_EQ(list.size(), 10u);
    // The cap applies to the input before the sort: svc0 to svc9 are read and then turned round. A
    // cap after the sort would give svc13 first and svc4 last.
    EXPECT_EQ(list.front().Service, "svc9");
    EXPECT_EQ(list.back().Service, "svc0");
}

TEST(JournalParse, TwentyNinthOfFebruaryMovesIntoTheCurrentYear) {
    auto list = ParseJournal("Feb 29 10:00:00 gw a: leap\n", system_clock::now());
    ASSERT_EQ(list.size(), 1u);
    int y = thisYear();
    // 29 February is accepted in any year, unlike 30 February above, and rolls over to 1 March
    // where the day does not exist. In 2025, 2025 % 4 is 1, so the expected day is 03-01.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    EXPECT_EQ(FormatTimestamp(list[0]), at(leap ? "02-29T10:00:00" : "03-01T10:00:00"));
}

TEST(SystemAlertRepositoryTest, RunsJournalctlAndSwallowsItsFailures) {
    taviro::testing::FakeRunner runner;
    SystemAlertRepository repo(runner);
    runner.On({"journalctl"}, "Mar 1 14:00:05 gw nginx[812]: boom\n");
    auto list = repo.GetSystemErrors();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    // Pins the exact arguments, as the parser depends on the short format; "-n 10" matches the
    // parser's own cap.
    EXPECT_EQ(runner.Calls(), (std::vector<std::vector<std::string>>{
                                  {"journalctl", "-p", "err", "-n", "10", "--no-pager", "-o", "short"}}));

    runner.Reset();
    // The output is the same as in the successful run, so the empty list can only come from the
    // failure.
    runner.On({"journalctl"}, "Mar 1 14:00:05 gw nginx[812]: boom\n", 1);
    list = repo.GetSystemErrors();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    runner.Reset();
    runner.Missing({"journalctl"});
    list = repo.GetSystemErrors();
    // A program that cannot be found is also answered with a successful, empty result rather than
    // an error.
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

// Hands out whatever `answer` holds at the time of the call, so one handler can be taken through
// several outcomes.
class FixedRepository : public AlertRepository {
  public:
    Result<std::vector<SystemError>> answer;
    Result<std::vector<SystemError>> GetSystemErrors() const override { return answer; }
};

TEST(AlertHandlerTest, CountAndNullForNoEntries) {
    auto repo = std::make_shared<FixedRepository>();
    auto h = std::make_shared<AlertHandler>(repo);
    // Calls the app directly without a socket, so the request line is filled in by hand. The "/"
    // route of the group "/x" answers at "/x" itself.
    auto get = [&] {
        shared::http::App app;
        app.Group("/x").Get("/", [h](shared::http::Ctx& c) { h->GetSystemErrorsWidget(c); });
        shared::http::Request r;
        r.method = "GET";
        r.target = r.path = "/x";
        return app.Handle(r);
    };
    // An empty list is written as null and not as [], which clients of the card have to expect.
    repo->answer = std::vector<SystemError>{};
    EXPECT_EQ(get().body, R"({"count":0,"errors":null})");
    repo->answer = ParseJournal("-- No entries --\nMar 1 14:00:05 gw a<b>[1]: x & y\n", system_clock::now());
    EXPECT_EQ(get().body, R"({"count":1,"errors":[{"service":"a\u003cb\u003e","priority":"error",)"
                          R"("message":"x \u0026 y","timestamp":")" +
                              at("03-01T14:00:05") + R"("}]})");
    // The repository's own text "no" stays out of the answer, which carries a fixed message.
    repo->answer = Fail("no");
    auto res = get();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"Failed to get system errors"})");
}

}  // namespace
}  // namespace taviro::modules::alerts
