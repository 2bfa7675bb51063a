#pragma once
// The log repository over the file system. Every path from a request is cleaned lexically and must
// name /var/log or something below it (downloads may also name a /tmp/snapshot-* file); once the
// file or directory is open, the path the kernel resolved for it (symbolic links followed) must still
// lie inside the real /var/log (or be a real /tmp/snapshot-* entry), so a link placed in the log
// directory cannot expose files elsewhere.
//
// Memory stays small whatever the file's size: downloads hand the open file to the server, and a tail
// whose lines do not fit kInMemoryTail is written as its JSON answer to an unlinked temporary file in
// the spool directory, which the server sends like a download.

#include <optional>
#include <string>
#include <vector>

#include "internal/modules/logs/log_file.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::logs {

class FileLogRepository {
  public:
    // `logDir` and `tmpDir` are the directories that stand for "/var/log" and "/tmp" on disk.
    // `spoolDir` holds the temporary files of large tails.
    explicit FileLogRepository(std::string logDir = "/var/log", std::string tmpDir = "/tmp",
                               std::string spoolDir = "/var/tmp")
        : logDir_(std::move(logDir)), tmpDir_(std::move(tmpDir)), spoolDir_(std::move(spoolDir)) {}

    // The entries of a directory under /var/log in name order; nullopt when none is listed.
    // With `textOnly`, regular files whose first bytes hold a NUL byte (login records, journal files)
    // are left out, except compressed rotated logs, which stay listed for download.
    [[nodiscard]] Result<std::optional<std::vector<LogFile>>> ListLogFiles(const std::string& path,
                                                                           bool textOnly = false);
    // The last `lines` lines of a file under /var/log (all of them when lines <= 0) and its line count.
    [[nodiscard]] Result<LogTail> ReadLogFile(const std::string& path, int64_t lines);
    // The last `limit` lines of a file under /var/log that contain `text` (ASCII letters compared
    // without regard to case), as many of them as fit kInMemoryTail.
    [[nodiscard]] Result<LogSearch> SearchLogFile(const std::string& path, std::string_view text,
                                                  size_t limit);
    // The complete lines written to a file under /var/log after `offset`, at most kFollowWindow
    // bytes of them; without an offset, the last lines within kFollowWindow.
    [[nodiscard]] Result<LogFollow> FollowLogFile(const std::string& path, std::optional<int64_t> offset);
    // A file under /var/log or a /tmp/snapshot-* file, open for sending.
    [[nodiscard]] Result<shared::http::FileBody> GetLogFile(const std::string& path);

    // A line longer than this stops a tail with an error.
    static constexpr size_t kMaxLineLength = 64 * 1024;
    // A tail whose kept lines (with their bookkeeping) exceed this is answered from a spooled file.
    static constexpr size_t kInMemoryTail = 1024 * 1024;
    // At most this many bytes of a file are read by one follow call.
    static constexpr size_t kFollowWindow = 64 * 1024;
    // The bytes of a regular file read to tell text from binary.
    static constexpr size_t kSniffBytes = 4096;

  private:
    class Fd;
    enum class Area { Log, Snapshot };
    [[nodiscard]] Result<Fd> openConfined(const std::string& path, Area area, int flags,
                                          const std::string& refusal) const;
    // Writes the JSON answer of the lines after the first `skip` (at most `count` of them) of the
    // open file to an unlinked temporary file, ready to send.
    [[nodiscard]] Result<shared::http::FileBody> spoolTail(int fd, const std::string& path, int64_t skip,
                                                           int64_t count, int64_t total) const;

    std::string logDir_;
    std::string tmpDir_;
    std::string spoolDir_;
};

}  // namespace taviro::modules::logs
