// The process-wide log: line format, where lines go, appending, closing, and concurrent writers.

#include "internal/shared/logger/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace taviro::shared::logger {
namespace {

// The tag keeps its brackets and its trailing space, as in "[INFO] ", so message begins exactly at
// the first character of the logged text.
struct Line {
    std::string stamp, position, tag, message;
};

// Splits a log line into its parts; nullopt when it does not have the line format.
std::optional<Line> Parse(const std::string& line) {
    static const std::regex prefix(
        R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (logger\.cpp:\d+): (\[INFO\] |\[ERROR\] ))");
    // The header holds no "] " before the one that ends its tag, so the first hit is the boundary
    // even when the message contains brackets too. Just the head goes through the regex; the
    // message, up to about 3000 characters in these tests, is copied as it is.
    auto end = line.find("] ");
    if (end == std::string::npos) return std::nullopt;
    std::smatch m;
    // The match results hold iterators into head, so head has to be a named string that lives
    // until the parts are copied into the Line.
    std::string head = line.substr(0, end + 2);
    if (!std::regex_match(head, m, prefix)) return std::nullopt;
    return Line{m[1], m[2], m[3], line.substr(end + 2)};
}

// A final line break adds no empty element, but a doubled one does: "a\n" gives one line and
// "a\n\n" gives two. The line counts checked below therefore also catch a surplus break.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Logger, DropsLinesBeforeInitialize) {
    // A fresh process, so the logger has never been initialised.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TempDir dir;
    // The child re-runs this test from the start; it logs into the parent's directory.
    const char* inherited = std::getenv("TAVIRO_LOGGER_DROP_TEST");
    // The parent finds no variable, picks its own directory and publishes the path before the
    // child starts. The child finds the variable and logs there, leaving its own temporary
    // directory unused. The variable is removed after the child has ended, so a repeated run in
    // this process picks a new directory.
    std::string path = inherited ? inherited : (dir.Path() / "taviro.log").string();
    ::setenv("TAVIRO_LOGGER_DROP_TEST", path.c_str(), 1);
    // The block runs in the child, and its exit status is what reaches the parent: 2 tells a
    // failed Initialize apart from the expected 0.
    EXPECT_EXIT(
        {
            Info("before {}", 1);
            Error("before");
            if (!Initialize(path)) std::exit(2);
            Info("after");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("TAVIRO_LOGGER_DROP_TEST");
    // The child has exited by now, so its output is complete. A single line shows that the two
    // early messages were neither written nor held back until Initialize.
    auto lines = Lines(dir.Read("taviro.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[INFO] after")) << lines[0];
}

TEST(Logger, LineFormatOnStandardOutput) {
    // From here on the log goes to standard output, where the capture started next picks it up.
    ASSERT_TRUE(Initialize(""));
    ::testing::internal::CaptureStdout();
    Info("Server running on http://localhost:{}", "8080");
    Error("Error starting server: {}", "boom");
    Info("second info");
    Info("ends with a break\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    auto lines = Lines(out);
    // Four calls give four lines although one message brings its own break. A second break after
    // it would show up here as a fifth, empty line.
    ASSERT_EQ(lines.size(), 4u) << out;  // the message ending in a line break got no second one
    std::vector<Line> m;
    for (const auto& l : lines) {
        auto parsed = Parse(l);
        ASSERT_TRUE(parsed) << l;
        m.push_back(*parsed);
    }
    EXPECT_EQ(m[0].tag, "[INFO] ");
    EXPECT_EQ(m[0].message, "Server running on http://localhost:8080");
    EXPECT_EQ(m[1].tag, "[ERROR] ");
    EXPECT_EQ(m[1].message, "Error starting server: boom");
    // One fixed position per level, whoever calls.
    EXPECT_EQ(m[0].position, m[2].position);
    // Info and Error each report a line of their own inside logger.cpp, not the place of the
    // caller, so the position tells the levels apart.
    EXPECT_NE(m[0].position, m[1].position);
    EXPECT_TRUE(out.ends_with("ends with a break\n"));
    EXPECT_FALSE(out.ends_with("\n\n"));
    // The stamp is the local time of the call.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y/%m/%d", &local);
    // If midnight passes while the lines are being written, the first stamp still has the old date
    // and the last one the new, so a match with either is enough.
    EXPECT_TRUE(m[0].stamp.starts_with(day) || m[3].stamp.starts_with(day));
}

// Values from requests reach log lines and trace lines: their control characters are written as
// escapes, so no value can start a line of its own (a forged "[ERROR]" line) or steer a terminal.
TEST(Logger, ControlCharactersAreEscaped) {
    // Both sides are std::string because one input contains a NUL, at which a plain C string would
    // end.
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a\\nb"},
        {"x\r\n[ERROR] forged", "x\\r\\n[ERROR] forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0esc\x1b[31m", 12), "nul\\x00esc\\x1b[31m"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "2J \xc2\x85",
         "c1 \\u009b2J \\u0085"},
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8"},  // printable
        {"ends\n", "ends\n"},
        {"two\n\n", "two\\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;

    ASSERT_TRUE(Initialize(""));
    ::testing::internal::CaptureStdout();
    Error("Error saving widgets for user {}: {}", 7, "x\n2024/01/01 00:00:00 logger.cpp:1: [ERROR] forged");
    // The break that ends the format string closes the line, while the one inside the first value
    // is escaped.
    Trace("CreateAPNWithPermissions: plmn={}, parentPLMN={}, userID={}\n", "1\n[ERROR] x", "<nil>", 2);
    Trace("no line break of its own");
    auto lines = Lines(::testing::internal::GetCapturedStdout());
    // Three calls must give three lines, although two of the values contain a line break.
    ASSERT_EQ(lines.size(), 3u);
    auto error = Parse(lines[0]);
    ASSERT_TRUE(error) << lines[0];
    // The forged text holds a second "] ", but Parse cuts at the first, so the whole forgery is
    // found inside the message.
    EXPECT_EQ(error->message,
              "Error saving widgets for user 7: x\\n2024/01/01 00:00:00 logger.cpp:1: [ERROR] forged");
    // Trace lines carry no stamp, position or tag, so they are compared whole.
    EXPECT_EQ(lines[1], "CreateAPNWithPermissions: plmn=1\\n[ERROR] x, parentPLMN=<nil>, userID=2");
    EXPECT_EQ(lines[2], "no line break of its own");
}

TEST(Logger, CreatesDirectoriesAndAppends) {
    testing::TempDir dir;
    // The mode checks depend on the process-wide umask: under 077, for example, 0755 would come
    // out as 0700. The old value is put back after the checks so that later tests see the mask
    // they started with.
    mode_t old = ::umask(022);
    std::string path = (dir.Path() / "a/b/c/taviro.log").string();
    // None of a, b and c exists yet, so Initialize has to create three levels before it can open
    // the log.
    ASSERT_TRUE(Initialize(path));
    Info("first");
    Close();
    struct stat st {};
    ASSERT_EQ(::stat((dir.Path() / "a/b").c_str(), &st), 0);
    // The mask 0777 removes the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::umask(old);

    // A restart appends after the old content.
    ASSERT_TRUE(Initialize(path));
    Error("second");
    Close();
    auto lines = Lines(dir.Read("a/b/c/taviro.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("[INFO] first"));
    EXPECT_TRUE(lines[1].ends_with("[ERROR] second"));

    // Written after Close: nowhere, silently.
    Info("after close");
    Error("after close");
    EXPECT_EQ(Lines(dir.Read("a/b/c/taviro.log")).size(), 2u);
}

TEST(Logger, InitializeErrors) {
    testing::TempDir dir;
    dir.Write("plain-file", "x");
    // A regular file stands where a directory is needed, so creating the missing levels fails
    // before any log file is opened.
    auto noDir = Initialize((dir.Path() / "plain-file/sub/taviro.log").string());
    ASSERT_FALSE(noDir);
    EXPECT_TRUE(noDir.error().Message().starts_with("failed to create log directory: "))
        << noDir.error().Message();
    EXPECT_NE(noDir.error().Message().find("not a directory"), std::string::npos);

    std::filesystem::create_directories(dir.Path() / "is-a-dir");
    // Here the parent exists and the failure comes from opening the path itself, which is why the
    // message has the other prefix and names the path.
    auto noFile = Initialize((dir.Path() / "is-a-dir").string());
    ASSERT_FALSE(noFile);
    EXPECT_EQ(noFile.error().Message(),
              "failed to open log file: open " + (dir.Path() / "is-a-dir").string() + ": is a directory");
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
    testing::TempDir dir;
    std::string path = (dir.Path() / "taviro.log").string();
    ASSERT_TRUE(Initialize(path));
    // Eight threads with 200 lines each give 1600 lines, and the long payload makes an overlap of
    // unprotected writes likely to show.
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // The letter follows from the thread number, so thread 3 writes nothing but d and a
            // foreign fragment stands out.
            std::string payload(3000, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                // Mixing the levels makes both functions compete for the same output.
                if (i % 2)
                    Info("t{} {} {}", t, i, payload);
                else
                    Error("t{} {} {}", t, i, payload);
            }
        });
    }
    // The writers must be finished before Close, since lines logged after it are dropped and the
    // count would fall short.
    for (auto& th : threads) th.join();
    Close();
    auto lines = Lines(dir.Read("taviro.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& l : lines) {
        auto parsed = Parse(l);
        ASSERT_TRUE(parsed) << l.substr(0, 80);
        const std::string& msg = parsed->message;
        // The message starts with "t" and the thread number, so msg[1] is that number as one
        // digit: "t3 17 ddd..." gives 3 and then d. This works for at most ten threads.
        char c = static_cast<char>('a' + (msg[1] - '0'));
        EXPECT_EQ(msg.substr(msg.size() - 3000), std::string(3000, c));
    }
}

// Log lines on standard output and trace lines written at the same time stay whole.
TEST(Logger, TraceAndLogLinesNeverInterleave) {
    ASSERT_TRUE(Initialize(""));
    ::testing::internal::CaptureStdout();
    constexpr int kThreads = 4, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string payload(3000, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                // Neither format includes i, so the check can rebuild the expected text completely
                // from the thread number.
                if (i % 2)
                    Info("t{} {}", t, payload);
                else
                    Trace("trace t{} {}\n", t, payload);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto lines = Lines(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& l : lines) {
        auto log = Parse(l);
        // A trace line has no log header, so Parse returns nullopt and the leading "trace " is cut
        // off instead. Both kinds then have the same form, such as "t2 ccc...".
        const std::string msg = log ? log->message : l.substr(std::string("trace ").size());
        ASSERT_TRUE(log || l.starts_with("trace t")) << l.substr(0, 80);
        char c = static_cast<char>('a' + (msg[1] - '0'));
        EXPECT_EQ(msg, fmt::format("t{} {}", msg[1] - '0', std::string(3000, c)));
    }
}

}  // namespace
}  // namespace taviro::shared::logger
