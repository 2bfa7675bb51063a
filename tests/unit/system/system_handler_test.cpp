// The system module's answers from a fixed statistics record, and the snapshot download with the
// maker's script replaced and the real `find` searching a private directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "internal/modules/system/module.hpp"
#include "internal/shared/http/app.hpp"
#include "support/support.hpp"

namespace taviro::modules::system {
namespace {

namespace fs = std::filesystem;
using shared::http::Response;

// Runs `find` for real; the snapshot script is played by `script`, and `afterFind` can change the
// directory between the search and the download.
class ScriptRunner : public device::CommandRunner {
  public:
    // Must be set before a request that reaches the script: calling an empty std::function throws
    // std::bad_function_call.
    std::function<Result<device::CommandOutput>()> script;
    // Does nothing by default, so only a test that needs a change between search and download sets
    // it.
    std::function<void()> afterFind = [] {};
    // Mutable because Run is const yet has to record each argument list.
    mutable std::vector<std::vector<std::string>> calls;

    // Chooses by the program name alone: the script's name gets the test's callback, and any other
    // command is run by the base class.
    Result<device::CommandOutput> Run(const std::vector<std::string>& argv,
                                      std::string_view input) const override {
        // Recorded before the choice below, so a command that fails to start is listed too.
        calls.push_back(argv);
        if (argv.at(0) == "ulvane-info.sh") return script();
        // The qualified name skips virtual dispatch; a plain Run(argv, input) would call this
        // override again without end.
        auto out = device::CommandRunner::Run(argv, input);
        // The command's output is already held in out, so a change made here alters the directory
        // but not the paths the handler is given.
        afterFind();
        return out;
    }
};

// A result that holds a value: the command did start and ended with this status. A command that
// cannot start is a Fail result instead, as in the first case of SnapshotFailures.
Result<device::CommandOutput> exitWith(int status) {
    return device::CommandOutput{"", "", status};
}

// Builds a handler whose record, details, command runner and directory all belong to the fixture.
// Tests set runner_.script, then call run() with a handler method and check the response and what
// is left in tmp_.
class SystemHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::tm t{};
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 mean May 2024.
        t.tm_year = 2024 - 1900;
        t.tm_mon = 4;
        t.tm_mday = 1;
        t.tm_hour = 7;
        t.tm_min = 5;
        t.tm_sec = 9;
        // A negative value lets mktime work out whether summer time applies; a fixed 0 or 1 could
        // move the hour in some zones.
        t.tm_isdst = -1;
        // mktime reads the fields as local time, so the expected 07:05:09 holds in whichever zone
        // the test runs. The 250 ms appear as ".25" in the full statistics.
        stats_.LastUpdate =
            std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(250);
        stats_.CPUUsage = 12.3;
        // Zero must still be written as "value":0 and not be left out.
        stats_.MemoryUsage = 0;
        // More than two decimals, so rounding on the way to the card would show.
        stats_.DiskUsage = 41.52718;
        stats_.Uptime = "1d 2h 3m";
        stats_.LoadAvg = "0.15";
        stats_.Temperature = "45°C";
        stats_.CPUInfo = "ARM Cortex-A53 (4 cores)";
        stats_.MemoryInfo = "1.9 GB RAM";
        stats_.DiskInfo = "812/7300 MB";
        details_ = {"SN-1", "board<1>", "OS 1.0/2.3", "1d 2h 3m", "2024-05-01T05:05:09"};

        SystemSources sources;
        // Both callbacks read the fixture's fields when they are called, so they depend on the
        // fixture staying alive.
        sources.Stats = [this] { return stats_; };
        sources.Details = [this] { return details_; };
        // A plain pointer: runner_ has to outlive the handler.
        sources.Runner = &runner_;
        sources.TmpDir = tmp_.Path().string();
        handler_ = std::make_shared<SystemHandler>(std::move(sources));
    }

    // Calls one handler method through a real App, so the test sees the complete response. The App
    // is new for each call and has no guard in front, so no sign-in is needed. The route takes its
    // own shared pointer to the handler.
    template <class Op>
    Response run(Op op) {
        shared::http::App app;
        auto h = handler_;
        app.Group("/x").Get("/", [h, op](shared::http::Ctx& c) { ((*h).*op)(c); });
        shared::http::Request r;
        r.method = "GET";
        r.target = r.path = "/x";
        r.peerIP = "127.0.0.1";
        return app.Handle(r);
    }

    std::string archive() const { return (tmp_.Path() / "ulvane-info.tar.gz").string(); }

    device::SystemStats stats_;
    device::SystemDetails details_;
    ScriptRunner runner_;
    testing::TempDir tmp_;
    // Declared last and so destroyed first, before the runner and records that its sources point
    // to.
    std::shared_ptr<SystemHandler> handler_;
};

// Bodies are compared as exact text, so key order and number format count too. The widget cards
// have their keys in alphabetical order, while the details card has an order of its own.
TEST_F(SystemHandlerTest, CardAnswersFromOneCachedRecord) {
    struct Case {
        void (SystemHandler::*op)(shared::http::Ctx&) const;
        std::string body;
    };
    // Texts with "(4 cores)" need the delimiter j, since the )" after "cores" would end a plain
    // raw string.
    const Case cases[] = {
        {&SystemHandler::GetCPUWidget,
         R"j({"info":"ARM Cortex-A53 (4 cores)","label":"CPU Usage","unit":"%","value":12.3})j"},
        {&SystemHandler::GetMemoryWidget,
         R"({"info":"1.9 GB RAM","label":"Memory Usage","unit":"%","value":0})"},
        {&SystemHandler::GetDiskWidget,
         R"({"info":"812/7300 MB","label":"Disk Usage","unit":"%","value":41.52718})"},
        {&SystemHandler::GetStatsWidget,
         R"j({"cpu":12.3,"cpu_info":"ARM Cortex-A53 (4 cores)","disk":41.52718,"disk_info":"812/7300 MB",)j"
         R"("load_avg":"0.15","mem_info":"1.9 GB RAM","memory":0,"temp":"45°C","timestamp":"07:05:09",)"
         R"("uptime":"1d 2h 3m"})"},
        {&SystemHandler::GetDetailsWidget,
         R"({"sn":"SN-1","machine":"board\u003c1\u003e","firmware_version":"OS 1.0/2.3","uptime":"1d 2h 3m",)"
         R"("datetime":"2024-05-01T05:05:09"})"},
    };
    for (const auto& tc : cases) {
        auto res = run(tc.op);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, tc.body);
        // Stops the test on a missing header, because the next line dereferences the pointer.
        ASSERT_NE(shared::http::FindHeader(res.headers, "Content-Type"), nullptr);
        EXPECT_EQ(*shared::http::FindHeader(res.headers, "Content-Type"), "application/json");
    }

    // Parsed instead of compared as text, because LastUpdate depends on the local zone.
    auto stats = json::ParseText(run(&SystemHandler::GetSystemStats).body);
    ASSERT_TRUE(stats);
    std::vector<std::string> keys;
    for (auto it = stats->begin(); it != stats->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu_usage", "memory_usage", "disk_usage", "uptime", "load_avg",
                                              "temperature", "cpu_info", "memory_info", "disk_info",
                                              "LastUpdate"}));
    // Local time with the fraction and the zone: "2024-05-01T07:05:09.25" then "Z" or "+hh:mm".
    std::string when = (*stats)["LastUpdate"];
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(when.rfind("2024-05-01T07:05:09.25", 0), 0u) << when;
    // The prefix has 22 characters: "Z" makes 23, and an offset such as "+02:00" makes 28.
    EXPECT_TRUE(when.size() == 23 || when.size() == 28) << when;
}

TEST_F(SystemHandlerTest, SnapshotCardIsTheFixedFragment) {
    auto res = run(&SystemHandler::GetSnapshotWidget);
    auto body = json::ParseText(res.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["title"], "Log Snapshot");
    std::string html = (*body)["content"];
    EXPECT_EQ(html.front(), '\n');
    for (const char* part :
         {R"(<div class="text-center p-2">)",
          R"(<i class="bi bi-archive" style="font-size: 2rem; color: #0d6efd;"></i>)",
          R"(<h6 class="mt-1 mb-2" data-translate="System Logs">System Logs</h6>)",
          R"j(<button class="btn btn-primary btn-sm" onclick="window.downloadLogsSnapshot()">)j",
          R"(<i class="bi bi-download"></i>)",
          R"(<span data-translate="Download Snapshot">Download Snapshot</span>)"})
        EXPECT_NE(html.find(part), std::string::npos) << part;
    EXPECT_EQ(html.find("    "), std::string::npos);   // indented with tabs
    EXPECT_EQ(res.body.find('<'), std::string::npos);  // written as \u003c
}

TEST_F(SystemHandlerTest, SnapshotStreamsTheArchiveWithItsHeadersAndRemovesIt) {
    // One leftover that carries the snapshot's name prefix and one that does not: the first must
    // go, the second must stay.
    tmp_.Write("ulvane-info-old.log", "stale");
    tmp_.Write("unrelated.txt", "keep");
    // Runs in the middle of the request, so its check sees the directory as the script would find
    // it.
    runner_.script = [this] {
        EXPECT_FALSE(fs::exists(tmp_.Path() / "ulvane-info-old.log"));  // removed before the script runs
        // The length is given because of the zero byte: 2 + 1 + 7 = 10 bytes. Without it the
        // string would end after two.
        tmp_.Write("ulvane-info.tar.gz", std::string("\x1f\x8b\0archive", 10));
        return exitWith(0);
    };
    auto res = run(&SystemHandler::DownloadSnapshot);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.headers,
              (shared::http::Headers{{"Content-Disposition", "attachment; filename=\"ulvane-info.tar.gz\""},
                                     {"Content-Type", "application/octet-stream"},
                                     {"Content-Length", "10"},
                                     {"Cache-Control", "no-cache"}}));
    EXPECT_FALSE(fs::exists(archive()));  // gone before the bytes are sent
    EXPECT_TRUE(fs::exists(tmp_.Path() / "unrelated.txt"));
    // The name is already removed, but an open descriptor keeps the data readable until it is
    // closed.
    ASSERT_TRUE(res.file.Open());
    EXPECT_EQ(res.file.Size(), 10u);
    // The buffer is larger than the 10 bytes expected, so extra data would show up in the
    // comparison.
    std::string bytes(16, '\0');
    bytes.resize(static_cast<size_t>(::pread(res.file.Fd(), bytes.data(), bytes.size(), 0)));
    EXPECT_EQ(bytes, std::string("\x1f\x8b\0archive", 10));
    // The search being the last call also shows that no further command is run for the download.
    EXPECT_EQ(runner_.calls.back(), (std::vector<std::string>{"find", tmp_.Path().string(), "-name",
                                                              "ulvane-info.tar.gz", "-type", "f"}));
}

TEST_F(SystemHandlerTest, SnapshotFailures) {
    struct Case {
        const char* name;
        std::function<Result<device::CommandOutput>()> script;
        std::string error;
    };
    // The cases share one directory and their order matters: the second leaves a partial archive,
    // and the third expects "not found", so that leftover must be gone by the time of its search.
    const Case cases[] = {
        {"script cannot start", [] { return Result<device::CommandOutput>(Fail("exec: not found")); },
         "failed to create snapshot"},
        {"script fails after leaving an archive",
         [this] {
             tmp_.Write("ulvane-info.tar.gz", "partial");
             return exitWith(2);
         },
         "failed to create snapshot"},
        {"exit 0 without an archive", [] { return exitWith(0); }, "snapshot file not found"},
        {"empty archive",
         [this] {
             tmp_.Write("ulvane-info.tar.gz", "");
             return exitWith(0);
         },
         "snapshot file is empty or missing"},
        {"two archives found",
         [this] {
             // The archive in the usual place would do by itself; it is the second match that
             // makes the request fail.
             tmp_.Write("ulvane-info.tar.gz", "one");
             tmp_.Write("sub/ulvane-info.tar.gz", "two");
             return exitWith(0);
         },
         "snapshot file is empty or missing"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        runner_.script = tc.script;
        auto res = run(&SystemHandler::DownloadSnapshot);
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, R"({"error":")" + tc.error + R"("})");
        // An error response must not carry a file, not even when an archive was found.
        EXPECT_FALSE(res.file.Open());
        if (std::string(tc.name) == "empty archive") {
            EXPECT_FALSE(fs::exists(archive()));
        }
        if (std::string(tc.name) == "two archives found") {  // the search's finds are left alone
            EXPECT_TRUE(fs::exists(archive()));
            EXPECT_TRUE(fs::exists(tmp_.Path() / "sub/ulvane-info.tar.gz"));
        }
    }
    // A stale archive from an aborted run is gone even when the script then fails.
    tmp_.Write("ulvane-info.tar.gz", "stale");
    // The script writes nothing here, so only the handler can have removed the stale file.
    runner_.script = [] { return exitWith(1); };
    EXPECT_EQ(run(&SystemHandler::DownloadSnapshot).body, R"({"error":"failed to create snapshot"})");
    EXPECT_FALSE(fs::exists(archive()));
}

// In each case the script succeeds and the search finds a file, so the refusal has to come from
// the handler's own checks on that file. The test itself must run with the right to change file
// owners.
TEST_F(SystemHandlerTest, SnapshotSendsOnlyRootsRegularArchiveWhereTheScriptWritesIt) {
    const std::string secret = tmp_.Write("elsewhere/secret", "not for download");
    struct Case {
        const char* name;
        std::function<void()> script;
        std::function<void()> afterFind;
        std::string error;
    };
    const Case cases[] = {
        {"owned by another user",
         [this] {
             tmp_.Write("ulvane-info.tar.gz", "planted");
             // ASSERT returns only from this lambda, which therefore has to return void; the test
             // body carries on after it.
             ASSERT_EQ(::chown(archive().c_str(), 65534, 65534), 0);
         },
         [] {}, "snapshot file is empty or missing"},
        {"a link swapped in after the search", [this] { tmp_.Write("ulvane-info.tar.gz", "archive"); },
         [&] {
             // The old file goes first, since create_symlink fails when the name exists. The
             // search has already reported a regular file, so its -type f cannot catch the link.
             fs::remove(archive());
             fs::create_symlink(secret, archive());
         },
         "snapshot file is empty or missing"},
        {"found in a subdirectory only", [this] { tmp_.Write("sub/ulvane-info.tar.gz", "planted"); }, [] {},
         "snapshot file is empty or missing"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Does nothing when the directory is absent. The last case creates it anew, and the check
        // after the loop relies on it.
        fs::remove_all(tmp_.Path() / "sub");
        runner_.script = [&] {
            tc.script();
            return exitWith(0);
        };
        // Runs the case's change once per request: std::exchange returns false the first time and
        // true from then on. Each case starts with a new flag.
        runner_.afterFind = [&, done = false]() mutable {
            if (!std::exchange(done, true)) tc.afterFind();
        };
        auto res = run(&SystemHandler::DownloadSnapshot);
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, R"({"error":")" + tc.error + R"("})");
        EXPECT_FALSE(res.file.Open());
        // Neither the link nor the cleanup may have touched the file the link points to.
        EXPECT_EQ(tmp_.Read("elsewhere/secret"), "not for download");
    }
    // Nothing outside the script's own place is removed.
    EXPECT_TRUE(fs::exists(tmp_.Path() / "sub/ulvane-info.tar.gz"));
}

TEST(SystemModule, RegistersEightGuardedRoutes) {
    SystemModule module;
    shared::http::App app;
    // Empty dependencies are enough, as no request below gets past the guard.
    ASSERT_TRUE(module.Initialize(app, {}));
    for (const char* path :
         {"/api/system/stats", "/api/system/snapshot", "/api/widgets/system/cpu",
          "/api/widgets/system/memory", "/api/widgets/system/disk", "/api/widgets/system/stats",
          "/api/widgets/system/details", "/api/widgets/system/snapshot"}) {
        shared::http::Request r;
        r.method = "GET";
        r.target = r.path = path;
        auto res = app.Handle(r);
        EXPECT_EQ(res.status, 401) << path;  // the guard answers first: no user id
        EXPECT_EQ(res.body, R"({"error":"not authenticated"})") << path;
    }
}

}  // namespace
}  // namespace taviro::modules::system
