/*
 * Runs the log repository against a small device tree in a temporary directory and checks listing,
 * tailing and downloading, followed by the handler's helpers and the JSON form of a modification
 * time. Callers pass device paths such as /var/log/messages; the repository maps them to the
 * temporary directories and still answers, also in errors, with the device path. A tail comes back
 * in one of two ways: short ones as lines in Content, large ones as an open spool file in File.
 * The fixture is built anew for each test, so tests may add files and links freely.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/modules/logs/file_log_repository.hpp"
#include "internal/modules/logs/log_handler.hpp"
#include "support/local_zone.hpp"
#include "support/support.hpp"

namespace taviro::modules::logs {
namespace {

namespace fs = std::filesystem;

// A device tree in a temporary directory: log/ stands for /var/log, tmp/ for /tmp, etc/ lies outside.
class LogRepositoryTest : public ::testing::Test {
  protected:
    // The repository is created last, when its directories exist. The content of messages is 14
    // bytes long (4 + 4 + 6), which the size checks rely on, and .keep is there to be left out of
    // listings. The spool directory has to be made here, because a missing one makes large reads
    // fail.
    void SetUp() override {
        dir_.Write("log/messages", "one\ntwo\nthree\n");
        dir_.Write("log/.keep", "");
        dir_.Write("log/empty.log", "");
        dir_.Write("log/sub/inner.log", "x\n");
        dir_.Write("etc/shadow", "root:secret\n");
        dir_.Write("tmp/snapshot-1.tar.gz", "archive");
        dir_.Write("tmp/other", "no");
        fs::create_directory(Path("spool"));
        repo_ = std::make_unique<FileLogRepository>(Path("log"), Path("tmp"), Path("spool"));
    }
    // Gives the real location in the temporary tree, for preparing files. Requests to the
    // repository use /var/log and /tmp paths instead.
    [[nodiscard]] std::string Path(const std::string& rel) const { return (dir_.Path() / rel).string(); }

    // Declared before repo_, so the repository is destroyed while its directories still exist.
    testing::TempDir dir_;
    std::unique_ptr<FileLogRepository> repo_;
};

TEST_F(LogRepositoryTest, ListsOneLevelInNameOrderWithoutHiddenEntries) {
    // Three spellings of one directory, the last going down into sub and back up. The returned
    // paths must be the same for each, without the detour or a doubled slash.
    for (std::string path : {"/var/log", "/var/log/", "/var/log/sub/.."}) {
        auto files = repo_->ListLogFiles(path);
        ASSERT_TRUE(files) << files.error().Message();
        // There are two layers: the outer result tells success from failure, the inner optional
        // tells a list from no entries.
        ASSERT_TRUE(files->has_value());
        std::vector<std::string> names, paths;
        for (const auto& f : **files) {
            names.push_back(f.Name);
            paths.push_back(f.Path);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"empty.log", "messages", "sub"})) << path;
        EXPECT_EQ(paths,
                  (std::vector<std::string>{"/var/log/empty.log", "/var/log/messages", "/var/log/sub"}));
        // Index 1 is messages and index 2 is sub, by the name order checked above.
        EXPECT_EQ((**files)[1].Size, 14);
        EXPECT_FALSE((**files)[1].IsDir);
        EXPECT_TRUE((**files)[2].IsDir);
    }
    auto sub = repo_->ListLogFiles("/var/log//sub/");
    ASSERT_TRUE(sub && sub->has_value());
    EXPECT_EQ((**sub)[0].Path, "/var/log/sub/inner.log");
}

TEST_F(LogRepositoryTest, EmptyDirectoryListsAsNull) {
    fs::create_directory(Path("log/quiet"));
    dir_.Write("log/quiet/.hidden", "");
    auto files = repo_->ListLogFiles("/var/log/quiet");
    ASSERT_TRUE(files);
    // A directory with nothing but hidden entries is a success without a list, which JSON shows as
    // null and not as [].
    EXPECT_FALSE(files->has_value());
    EXPECT_EQ(json::Write(*files), "null");
}

TEST_F(LogRepositoryTest, PathsOutsideTheLogDirectoryAreRefused) {
    const std::string refusal = "access denied: path must be within /var/log";
    // Each path fails for a reason of its own: /var/log/../etc resolves to /var/etc, /var/logs
    // shares the leading characters but is another directory, and var/log is relative. Listing and
    // reading must refuse them with the same text.
    for (std::string path :
         {"/var/log/../etc", "/var/logs", "/var/log/../../etc/shadow", "var/log", "/tmp", ""}) {
        auto files = repo_->ListLogFiles(path);
        ASSERT_FALSE(files) << path;
        EXPECT_EQ(files.error().Message(), refusal) << path;
        auto content = repo_->ReadLogFile(path, 10);
        ASSERT_FALSE(content) << path;
        EXPECT_EQ(content.error().Message(), refusal) << path;
    }
    // The directory itself can be listed but not read as a file.
    auto root = repo_->ReadLogFile("/var/log/", 10);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().Message(), refusal);
}

TEST_F(LogRepositoryTest, SymbolicLinksLeadingOutsideAreRefused) {
    // What counts is where a link leads, not where it lies: one link stands for a file, one for a
    // directory, and one has a name that looks like a snapshot.
    fs::create_symlink(Path("etc/shadow"), Path("log/shadow"));
    fs::create_symlink(Path("etc"), Path("log/etc"));
    fs::create_symlink(Path("etc/shadow"), Path("tmp/snapshot-evil"));
    fs::create_symlink(Path("log/messages"), Path("log/current"));  // inside: fine

    EXPECT_EQ(repo_->ReadLogFile("/var/log/shadow", 0).error().Message(),
              "access denied: path must be within /var/log");
    EXPECT_EQ(repo_->ListLogFiles("/var/log/etc").error().Message(),
              "access denied: path must be within /var/log");
    // Here the link is in the middle of the path and its last component is an ordinary file, so
    // looking at the last component alone would let it through.
    EXPECT_EQ(repo_->ReadLogFile("/var/log/etc/shadow", 0).error().Message(),
              "access denied: path must be within /var/log");
    // Downloads have a refusal text of their own, because they accept snapshots in /tmp as well.
    for (std::string path : {"/var/log/shadow", "/tmp/snapshot-evil"})
        EXPECT_EQ(repo_->GetLogFile(path).error().Message(),
                  "access denied: path must be within /var/log or be a snapshot file")
            << path;

    auto current = repo_->ReadLogFile("/var/log/current", 1);
    ASSERT_TRUE(current) << current.error().Message();
    EXPECT_EQ(*current->Content.Lines, std::vector<std::string>{"three"});
    // The listing shows the links themselves, without following them.
    auto files = repo_->ListLogFiles("/var/log");
    ASSERT_TRUE(files && files->has_value());
    auto link =
        std::find_if((*files)->begin(), (*files)->end(), [](const LogFile& f) { return f.Name == "etc"; });
    // Must stop here when the entry is missing, since the next line dereferences the iterator.
    ASSERT_NE(link, (*files)->end());
    // The target is a directory, yet the entry is not reported as one.
    EXPECT_FALSE(link->IsDir);
}

TEST_F(LogRepositoryTest, TailKeepsTheLastLinesAndCountsAll) {
    struct Case {
        std::string content;
        int64_t lines;
        std::vector<std::string> want;
        int64_t total;
    };
    // A limit of zero or below means the whole content. Total counts the lines of the file
    // whatever the limit is, including blank ones and a last line without a break. A carriage
    // return at the end of a line is removed, even where no line feed follows it.
    const std::vector<Case> cases = {
        {"one\ntwo\nthree\n", 10, {"one", "two", "three"}, 3},
        {"one\ntwo\nthree\n", 3, {"one", "two", "three"}, 3},
        {"one\ntwo\nthree\n", 2, {"two", "three"}, 3},
        {"one\ntwo\nthree\n", 0, {"one", "two", "three"}, 3},
        {"one\ntwo\nthree\n", -5, {"one", "two", "three"}, 3},
        {"a\r\nb\r\nlast without end", 2, {"b", "last without end"}, 3},
        {"\n\nx\n", 100, {"", "", "x"}, 3},
        {"cr only\r", 1, {"cr only"}, 1},
    };
    for (const auto& tc : cases) {
        dir_.Write("log/t.log", tc.content);
        auto got = repo_->ReadLogFile("/var/log/t.log", tc.lines);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_FALSE(got->File.Open());  // small: answered from memory
        ASSERT_TRUE(got->Content.Lines.has_value());
        EXPECT_EQ(*got->Content.Lines, tc.want) << tc.content << " / " << tc.lines;
        EXPECT_EQ(got->Content.Total, tc.total);
    }
    auto empty = repo_->ReadLogFile("/var/log/empty.log", 100);
    ASSERT_TRUE(empty);
    // No lines at all gives null, not an empty array, together with a total of 0.
    EXPECT_EQ(json::Write(empty->Content), R"({"lines":null,"total":0})");
}

// The bytes of an open file from its current position.
std::string drain(const shared::http::FileBody& f) {
    std::string out;
    char buf[65536];
    // Reading moves the position of the descriptor, so a second call on the same file would return
    // nothing. The loop condition lets just positive counts through, which makes the conversion to
    // size_t valid.
    for (ssize_t n; (n = ::read(f.Fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST_F(LogRepositoryTest, ALargeTailIsSpooledAsTheSameAnswer) {
    // Lines the writer escapes in every way, repeated past what a tail keeps in memory.
    const std::vector<std::string> kinds = {
        "plain line",           "<b>&amp;</b> \"quoted\" back\\slash", std::string("nul\0 tab\t bell\a", 15),
        "bad utf-8 \xff\xfe",   "sep \xe2\x80\xa8 \xe2\x80\xa9",       "caf\xc3\xa9 \xf0\x9f\x98\x80",
        std::string(2000, 'x'),
    };
    std::string text;
    std::vector<std::string> all;
    // Three times the in-memory bound leaves the tails requested in the loop below well beyond it,
    // even with the first five lines missing.
    while (text.size() < 3 * FileLogRepository::kInMemoryTail) {
        for (const auto& k : kinds) {
            // The running number makes every line unique, so a tail that starts one line too early
            // or too late cannot pass.
            all.push_back(k + " " + std::to_string(all.size()));
            text += all.back() + (all.size() % 3 ? "\n" : "\r\n");
        }
    }
    text += "last without end";
    all.push_back("last without end");
    dir_.Write("log/big.log", text);
    const auto total = static_cast<int64_t>(all.size());

    for (int64_t lines : {int64_t{0}, int64_t{-1}, total - 5, total, total + 100}) {
        auto got = repo_->ReadLogFile("/var/log/big.log", lines);
        ASSERT_TRUE(got) << got.error().Message();
        ASSERT_TRUE(got->File.Open()) << lines;
        // Index of the first expected line: a limit of total - 5 skips five lines, while zero,
        // negative or too large limits start at 0.
        const size_t from = lines > 0 && lines < total ? static_cast<size_t>(total - lines) : 0;
        LogContent want{std::vector<std::string>(all.begin() + static_cast<long>(from), all.end()), total};
        // Reads from the current position, so the spool must be handed over rewound to its start.
        const std::string body = drain(got->File);
        // The spooled bytes must equal what the ordinary writer makes of the same content, so a
        // client cannot tell which way the answer took.
        EXPECT_EQ(body, json::Write(want)) << lines;
        EXPECT_EQ(got->File.Size(), body.size());
    }
    // A short tail of the same file still comes from memory.
    auto few = repo_->ReadLogFile("/var/log/big.log", 2);
    ASSERT_TRUE(few);
    // The choice depends on the size of the requested tail and not on that of the file.
    EXPECT_FALSE(few->File.Open());
    EXPECT_EQ(*few->Content.Lines, (std::vector<std::string>{all[all.size() - 2], all.back()}));
    EXPECT_EQ(few->Content.Total, total);

    // The spool leaves no file behind, and a spool that cannot be written is an error.
    EXPECT_TRUE(fs::is_empty(Path("spool")));
    // Creating a repository with a missing spool directory succeeds; the error appears with the
    // first tail that needs the spool.
    FileLogRepository nowhere(Path("log"), Path("tmp"), Path("no-spool"));
    auto failed = nowhere.ReadLogFile("/var/log/big.log", 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "open " + Path("no-spool") + ": no such file or directory");
}

TEST_F(LogRepositoryTest, TailStopsAtAnOverlongLine) {
    // A line of exactly the maximum length is still accepted, and one more character, added
    // further down, is refused.
    std::string longest(FileLogRepository::kMaxLineLength, 'a');
    dir_.Write("log/edge.log", "x\n" + longest + "\ny\n");
    auto edge = repo_->ReadLogFile("/var/log/edge.log", 1);
    ASSERT_TRUE(edge) << edge.error().Message();
    EXPECT_EQ(edge->Content.Total, 3);

    // The long line comes first, so a tail that kept only the end would not notice it.
    dir_.Write("log/long.log", longest + "b\n" + "short\n");
    auto got = repo_->ReadLogFile("/var/log/long.log", 1);
    ASSERT_FALSE(got);
    // The error names the device path and not the temporary one.
    EXPECT_EQ(got.error().Message(), "read /var/log/long.log: line too long");
}

TEST_F(LogRepositoryTest, ReadErrorsCarryTheSystemText) {
    // The first word tells the step that failed: a directory can be opened but not read, a missing
    // file cannot be opened.
    EXPECT_EQ(repo_->ReadLogFile("/var/log/sub", 10).error().Message(), "read /var/log/sub: is a directory");
    EXPECT_EQ(repo_->ReadLogFile("/var/log/missing", 10).error().Message(),
              "open /var/log/missing: no such file or directory");
    EXPECT_EQ(repo_->ListLogFiles("/var/log/messages").error().Message(),
              "open /var/log/messages: not a directory");
    EXPECT_EQ(repo_->GetLogFile("/var/log/sub").error().Message(), "read /var/log/sub: is a directory");
}

TEST_F(LogRepositoryTest, DownloadsLogsAndSnapshotsOnly) {
    auto log = repo_->GetLogFile("/var/log/./messages");
    ASSERT_TRUE(log) << log.error().Message();
    EXPECT_EQ(log->Size(), 14u);
    EXPECT_EQ(drain(*log), "one\ntwo\nthree\n");
    auto snap = repo_->GetLogFile("/tmp/snapshot-1.tar.gz");
    ASSERT_TRUE(snap) << snap.error().Message();
    EXPECT_EQ(drain(*snap), "archive");
    // Both snapshot-x paths begin like a snapshot but resolve to /etc/passwd and /tmp/other, so a
    // check of the raw prefix would accept them. The log directory itself is no file to download.
    for (std::string path : {"/tmp/other", "/tmp/snapshot-x/../../etc/passwd", "/tmp/snapshot-x/../other",
                             "/var/log", "/etc/passwd"}) {
        auto got = repo_->GetLogFile(path);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().Message(), "access denied: path must be within /var/log or be a snapshot file")
            << path;
    }
}

TEST(LogHandlerHelpers, LineCountParsesDecimalsElseDefaults) {
    // The whole text has to be a number: a sign is allowed, but a leading space or trailing letter
    // gives the default of 100, as does a value too large for 64 bits. Zero and negative numbers
    // pass unchanged, and the repository then returns the whole content.
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"10", 10},  {"0", 0},     {"-5", -5},
        {"+7", 7},   {"abc", 100}, {"", 100},
        {"5x", 100}, {" 5", 100},  {"99999999999999999999", 100}};
    for (const auto& [text, want] : cases) EXPECT_EQ(ParseLineCount(text), want) << text;
}

TEST(LogHandlerHelpers, DispositionCannotBreakTheHeader) {
    EXPECT_EQ(AttachmentDisposition("/var/log/messages.1.gz"), R"(attachment; filename="messages.1.gz")");
    // Quotes and backslashes get a backslash in front, so the quoted file name ends where it
    // should.
    EXPECT_EQ(AttachmentDisposition("/var/log/a\"b\\c"), R"(attachment; filename="a\"b\\c")");
    // Carriage return, line feed and delete each become one underscore; a raw line break would
    // start a new header line.
    EXPECT_EQ(AttachmentDisposition("/var/log/x\r\ny\x7f"), R"(attachment; filename="x__y_")");
}

TEST(LogFileTime, RFC3339WithFractionAndOffset) {
    using namespace std::chrono;
    // Goes through the JSON form of a whole LogFile, so the field name mod_time is checked along
    // with the format.
    auto modTime = [](system_clock::time_point t) {
        LogFile file;
        file.ModTime = t;
        return json::ToJson(file)["mod_time"].get<std::string>();
    };
    auto t = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(1714566605) + milliseconds(120)));
    {
        // The braces end this zone before the next one is set.
        testing::LocalZone utc("UTC");
        EXPECT_EQ(modTime(t), "2024-05-01T12:30:05.12Z");
        EXPECT_EQ(modTime(system_clock::time_point(seconds(1714566605))), "2024-05-01T12:30:05Z");
    }
    testing::LocalZone east("XYZ-2");  // two hours east of UTC
    EXPECT_EQ(modTime(t), "2024-05-01T14:30:05.12+02:00");
}

}  // namespace
}  // namespace taviro::modules::logs
