/*
 * Checks how log files are searched, followed and filtered for text, and how the systemd journal
 * is queried and its output parsed. The log tests write into an empty temporary directory and ask
 * for it as /var/log. Following is a chain of calls: every answer carries the offset that the next
 * call has to pass in, and the repository tells from it what is new or whether the file was cut.
 * The journal tests go from checking the query, through running the command where it is installed,
 * to turning JSON lines into entries.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/modules/logs/file_log_repository.hpp"
#include "internal/modules/logs/journal.hpp"
#include "internal/modules/logs/log_handler.hpp"
#include "internal/shared/text/text.hpp"
#include "support/support.hpp"

namespace taviro::modules::logs {
namespace {

namespace fs = std::filesystem;

class LogReading : public ::testing::Test {
  protected:
    // The log directory starts empty and each test writes what it needs. The tmp directory is
    // named but not created, as nothing here reads from it.
    void SetUp() override {
        fs::create_directories(dir_.Path() / "log");
        fs::create_directories(dir_.Path() / "spool");
        repo_ = std::make_unique<FileLogRepository>(Path("log"), Path("tmp"), Path("spool"));
    }
    [[nodiscard]] std::string Path(const std::string& rel) const { return (dir_.Path() / rel).string(); }
    // Binary mode keeps \r\n as written. The stream is a temporary, so it is flushed and closed at
    // the end of the statement and the next call to the repository sees the new bytes.
    void Append(const std::string& rel, const std::string& text) {
        std::ofstream(Path(rel), std::ios::app | std::ios::binary) << text;
    }

    testing::TempDir dir_;
    std::unique_ptr<FileLogRepository> repo_;
};

TEST_F(LogReading, SearchKeepsTheLastMatchesWithTheirNumbers) {
    dir_.Write("log/syslog", "boot ok\nLink DOWN eth0\nlink up eth0\r\nnothing\nlink down eth1");
    auto found = repo_->SearchLogFile("/var/log/syslog", "LINK", 2);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->Matched, 3);
    EXPECT_EQ(found->Total, 5);
    ASSERT_EQ(found->Matches.size(), 2u);
    EXPECT_EQ(found->Matches[0].Line, 3);
    // The carriage return before the line feed is not part of the text.
    EXPECT_EQ(found->Matches[0].Text, "link up eth0");
    EXPECT_EQ(found->Matches[1].Line, 5);
    EXPECT_EQ(
        json::ToJson(*found).dump(),
        R"({"matches":[{"line":3,"text":"link up eth0"},{"line":5,"text":"link down eth1"}],"matched":3,"total":5})");
    auto none = repo_->SearchLogFile("/var/log/syslog", "wlan", 10);
    ASSERT_TRUE(none);
    // No match gives an empty array here, unlike the null of an empty tail.
    EXPECT_EQ(json::ToJson(*none).dump(), R"({"matches":[],"matched":0,"total":5})");
    // Bytes beyond ASCII are compared as they are.
    dir_.Write("log/utf", "Ärger\närger\n");
    auto umlaut = repo_->SearchLogFile("/var/log/utf", "Ä", 10);
    ASSERT_TRUE(umlaut);
    // Case is ignored for ASCII letters alone, so the capital umlaut does not find the small one
    // in the second line.
    EXPECT_EQ(umlaut->Matched, 1);
}

TEST_F(LogReading, SearchKeepsItsAnswerBoundedAndItsPathConfined) {
    std::string big(60 * 1024, 'x');
    // Forty lines of 60 KiB are about 2.3 MiB, so the size bound is reached long before the limit
    // of 1000 matches.
    for (int i = 0; i < 40; ++i) Append("log/big", big + "\n");
    auto found = repo_->SearchLogFile("/var/log/big", "x", 1000);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Matched, 40);
    EXPECT_LT(found->Matches.size(), 40u);  // only as many as fit the in-memory bound
    // When space runs out the oldest matches go first, so the newest line is still there.
    EXPECT_EQ(found->Matches.back().Line, 40);
    auto out = repo_->SearchLogFile("/var/log/../etc/passwd", "root", 10);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), "access denied: path must be within /var/log");
}

TEST_F(LogReading, FollowSendsCompleteLinesOnceAndStartsAgainAfterACut) {
    dir_.Write("log/app", "first\nsecond\npart");
    auto start = repo_->FollowLogFile("/var/log/app", std::nullopt);
    ASSERT_TRUE(start) << start.error().Message();
    EXPECT_EQ(start->Lines, (std::vector<std::string>{"first", "second"}));
    // "first\n" has 6 bytes and "second\n" has 7, so the offset stops at 13, before the unfinished
    // "part". Those four bytes are read again by the next call.
    EXPECT_EQ(start->Offset, 13);
    EXPECT_FALSE(start->Reset);

    auto nothing = repo_->FollowLogFile("/var/log/app", start->Offset);
    ASSERT_TRUE(nothing);
    // An unfinished line is not reported, and the offset stays where it was.
    EXPECT_TRUE(nothing->Lines.empty());
    EXPECT_EQ(nothing->Offset, 13);

    Append("log/app", "ial\r\nthird\n");
    auto more = repo_->FollowLogFile("/var/log/app", nothing->Offset);
    ASSERT_TRUE(more);
    // The rest of the line arrives and it is sent whole, once. The offset grows by 9 bytes for
    // "partial\r\n" and 6 for "third\n", from 13 to 28.
    EXPECT_EQ(more->Lines, (std::vector<std::string>{"partial", "third"}));
    EXPECT_EQ(json::ToJson(*more).dump(), R"({"lines":["partial","third"],"offset":28,"reset":false})");

    dir_.Write("log/app", "new\n");  // rotated: shorter than where the reader stood
    auto cut = repo_->FollowLogFile("/var/log/app", more->Offset);
    ASSERT_TRUE(cut);
    // The file now has 4 bytes, fewer than the offset of 28, so reading starts again at 0 and
    // Reset tells the caller that earlier lines no longer belong to this content.
    EXPECT_TRUE(cut->Reset);
    EXPECT_EQ(cut->Lines, (std::vector<std::string>{"new"}));
    EXPECT_EQ(cut->Offset, 4);

    auto dir = repo_->FollowLogFile("/var/log", std::nullopt);
    EXPECT_FALSE(dir);
}

TEST_F(LogReading, FollowReadsOneWindowAtATime) {
    const size_t window = FileLogRepository::kFollowWindow;
    std::string line(1000, 'a');
    // Each line takes 1001 bytes with its break. The division rounds down, so the content comes
    // close to three windows without exceeding them.
    for (size_t i = 0; i < 3 * window / 1001; ++i) Append("log/long", line + "\n");
    // Without an offset: only whole lines of the last window.
    auto recent = repo_->FollowLogFile("/var/log/long", std::nullopt);
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->Offset, static_cast<int64_t>(fs::file_size(Path("log/long"))));
    // The last window may begin in the middle of a line; that fragment has to be left out, or it
    // would be shorter than the others.
    for (const auto& l : recent->Lines) EXPECT_EQ(l, line);
    // From the start: one window of whole lines, then the rest.
    int64_t offset = 0;
    size_t lines = 0, calls = 0;
    // The break skips the increment, so calls counts just the steps that returned lines.
    for (;; ++calls) {
        auto step = repo_->FollowLogFile("/var/log/long", offset);
        ASSERT_TRUE(step);
        if (step->Lines.empty()) break;
        for (const auto& l : step->Lines) EXPECT_EQ(l, line);
        lines += step->Lines.size();
        offset = step->Offset;
    }
    // Cutting at whole lines must neither lose a line between two windows nor send one twice.
    EXPECT_EQ(lines, 3 * window / 1001);
    EXPECT_GE(calls, 3u);
    // One line longer than the window still moves on, a window at a time.
    dir_.Write("log/one", std::string(window + 10, 'b'));
    auto piece = repo_->FollowLogFile("/var/log/one", 0);
    ASSERT_TRUE(piece);
    ASSERT_EQ(piece->Lines.size(), 1u);
    // There is no break within the window, so the piece is sent as a line of its own. Waiting for
    // the break would leave the offset at 0 and the reader stuck.
    EXPECT_EQ(piece->Lines[0].size(), window);
    EXPECT_EQ(piece->Offset, static_cast<int64_t>(window));
}

TEST_F(LogReading, TextListingLeavesOutBinaryFilesOnly) {
    dir_.Write("log/syslog", "text\n");
    dir_.Write("log/wtmp", std::string("\x07\x00\x00\x00pts/0", 9));
    // The explicit lengths here and above keep the zero bytes in the content.
    dir_.Write("log/syslog.2.gz", std::string("\x1f\x8b\x08\x00\x00\x00", 6));
    dir_.Write("log/empty.log", "");
    fs::create_directories(dir_.Path() / "log/journal");
    auto names = [&](bool textOnly) {
        std::vector<std::string> out;
        auto files = repo_->ListLogFiles("/var/log", textOnly);
        // An ASSERT would not compile here, because it returns without a value and this lambda
        // returns a vector.
        EXPECT_TRUE(files && files->has_value());
        for (const auto& f : **files) out.push_back(f.Name);
        return out;
    };
    EXPECT_EQ(names(false),
              (std::vector<std::string>{"empty.log", "journal", "syslog", "syslog.2.gz", "wtmp"}));
    // Just wtmp disappears. The compressed file stays although it contains zero bytes, and so do
    // the empty file and the directory.
    EXPECT_EQ(names(true), (std::vector<std::string>{"empty.log", "journal", "syslog", "syslog.2.gz"}));
}

TEST(Journal, QueriesAreCheckedBeforeTheyBecomeArguments) {
    for (std::string_view ok : {"taviro-web.service", "wpa_supplicant@mlan0.service", "dev-sda1.device",
                                "system-getty.slice", "a\\x2db.mount"})
        EXPECT_TRUE(IsValidUnitName(ok)) << ok;
    // A name starting with a dash could be taken for an option by the command, and spaces,
    // semicolons, slashes and letters beyond ASCII are refused too.
    for (std::string_view bad : {"", "-all", "a b", "x;reboot", "a/b", "ü.service"})
        EXPECT_FALSE(IsValidUnitName(bad)) << bad;
    EXPECT_FALSE(IsValidUnitName(std::string(257, 'a')));
    EXPECT_EQ(ParsePriority("err"), 3);
    EXPECT_EQ(ParsePriority("7"), 7);
    // The numbers end at 7, and names must match exactly: "err" is known, "error" is not.
    EXPECT_EQ(ParsePriority("8"), std::nullopt);
    EXPECT_EQ(ParsePriority("error"), std::nullopt);
    // Both bounds belong to the range, so 1000 passes while 0 and 1001 do not. Signs are refused
    // here, unlike in ParseLineCount, which takes "+7".
    EXPECT_EQ(shared::text::ParseDecimal("1000", 1, 1000), 1000);
    for (std::string_view bad : {"", "0", "1001", "-1", "+5", "1e3", "99999999999999999999"})
        EXPECT_EQ(shared::text::ParseDecimal(bad, 1, 1000), std::nullopt) << bad;
}

// The argument vector is what the real journalctl accepts: run it (an empty journal here gives no
// entries and exit status 0; an option it does not know gives exit status 1).
TEST(Journal, TheRealJournalctlAcceptsTheCommand) {
    if (::access("/usr/bin/journalctl", X_OK) != 0) GTEST_SKIP() << "journalctl is not installed";
    JournalQuery q;
    q.Unit = "taviro-web.service";
    q.Priority = 3;
    q.Lines = 5;
    device::CommandRunner runner;
    // A result means that the program could be run; whether it accepted its arguments is shown by
    // the exit status, checked separately.
    auto run = runner.Run(JournalCommand(q));
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->status, 0) << run->err;
    auto entries = JournalReader(runner).Recent(q);
    // The content of the journal depends on the machine, so success is checked and the number of
    // entries is not.
    EXPECT_TRUE(entries) << entries.error().Message();
}

TEST(Journal, ParsesTheJsonFormIncludingBinaryAndLongFields) {
    // Five lines go in and three entries come out: the line that is not JSON and the one without a
    // timestamp are skipped without stopping the rest.
    const std::string output =
        R"({"__REALTIME_TIMESTAMP":"1766041200123456","PRIORITY":"3","_SYSTEMD_UNIT":"hostapd@uap0.service","SYSLOG_IDENTIFIER":"hostapd","MESSAGE":"uap0: could not open"})"
        "\n"
        R"({"__REALTIME_TIMESTAMP":"1766041199000000","PRIORITY":"6","SYSLOG_IDENTIFIER":"kernel","MESSAGE":[67,97,102,195,169,255]})"
        "\n"
        R"({"__REALTIME_TIMESTAMP":"1766041198000000","MESSAGE":null})"
        "\n"
        "not json\n"
        R"({"PRIORITY":"3","MESSAGE":"no time"})"
        "\n";
    auto entries = ParseJournalJson(output);
    ASSERT_EQ(entries.size(), 3u);
    // The timestamp is in microseconds and is cut to seconds: 1766041200123456 becomes 1766041200.
    // The priority changes from text to a number.
    EXPECT_EQ(
        json::ToJson(entries[0]).dump(),
        R"({"time":1766041200,"unit":"hostapd@uap0.service","identifier":"hostapd","priority":3,"message":"uap0: could not open"})");
    // A message given as an array of numbers is joined byte by byte, and 255 is kept although it
    // is not valid UTF-8.
    EXPECT_EQ(entries[1].Message, std::string("Caf\xc3\xa9\xff"));
    EXPECT_EQ(entries[1].Unit, "");
    // A null message stays distinct from an empty one, while a missing unit becomes empty text and
    // a missing priority becomes 6.
    EXPECT_EQ(entries[2].Message, std::nullopt);
    EXPECT_EQ(entries[2].Priority, 6);
}

}  // namespace
}  // namespace taviro::modules::logs
