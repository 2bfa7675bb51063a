/*
 * Lists, reads, searches, follows and hands out log files whose paths come from the client. A
 * public method cleans the path, refuses it outside the permitted area and opens it through
 * openConfined, which checks where the descriptor really lies; the rest of the work uses that
 * descriptor, not the path. Clients see /var/log and /tmp paths even when the files are kept under
 * other configured directories. Whole-file scans share forEachLine. Memory stays bounded: a tail
 * that grows too large is dropped and written by a second pass into a temporary file that becomes
 * the answer.
 */
#include "internal/modules/logs/file_log_repository.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "internal/shared/files/files.hpp"
#include "internal/shared/json/json.hpp"

namespace taviro::modules::logs {
namespace {

constexpr std::string_view kLogRoot = "/var/log";
constexpr std::string_view kSnapshotPrefix = "/tmp/snapshot-";
constexpr std::string_view kTmpRoot = "/tmp";
constexpr size_t kReadChunk = 64 * 1024;
const std::string kLogRefusal = "access denied: path must be within /var/log";
const std::string kDownloadRefusal = "access denied: path must be within /var/log or be a snapshot file";

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool underLogRoot(std::string_view p) {
    // The slash is what separates the directory from its neighbours: /var/log/syslog passes,
    // /var/logs/x does not, and neither does /var/log itself.
    return startsWith(p, kLogRoot) && p.size() > kLogRoot.size() && p[kLogRoot.size()] == '/';
}

// The path the kernel keeps for an open descriptor.
std::string descriptorPath(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating NUL, so the length comes from its result. On failure the path
    // is empty, which openConfined takes as a refusal.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

bool within(std::string_view root, std::string_view p) {
    // The general test expects a slash right after the root, which "/" already contains: for "/a"
    // it would look at the 'a' and fail.
    if (root == "/") return startsWith(p, "/");
    return p == root || (startsWith(p, root) && p.size() > root.size() && p[root.size()] == '/');
}

// What one kept line costs besides its bytes (the string and its place in the deque).
constexpr size_t kLineBookkeeping = 48;
// How much of a spooled answer is built before it is written out.
constexpr size_t kSpoolChunk = 64 * 1024;

// Calls `onLine` with each line of the open file, without its line end ("\n", and a "\r" just
// before it); a last line without "\n" counts. Fails on a read error or on a line longer than
// FileLogRepository::kMaxLineLength.
template <class F>
Result<> forEachLine(int fd, const std::string& path, F&& onLine) {
    // Carries an unfinished line from one chunk to the next: the chunks "ab" and "c\nd" give
    // "abc", then "d".
    std::string line;
    auto finish = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        onLine(std::string_view(line));
        line.clear();
    };
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kReadChunk);
        // A signal interrupted the read before it got any data; that is not a failure of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(PathError("read", path, errno));
        if (n == 0) break;
        std::string_view chunk(buf.get(), static_cast<size_t>(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            line.append(chunk.substr(0, nl));
            // Tested after each append rather than at the line end, so a file without any "\n" is
            // given up at most one chunk beyond the limit instead of filling the memory.
            if (line.size() > FileLogRepository::kMaxLineLength) return Failf("read {}: line too long", path);
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            finish();
        }
    }
    // "a\nb" and "a\nb\n" both give two lines: a final "\n" leaves nothing here and adds no empty
    // line.
    if (!line.empty()) finish();
    return {};
}

// An unlinked temporary file in `dir`: it goes away with its last descriptor.
Result<shared::http::FileBody> openSpool(const std::string& dir) {
    int fd = shared::files::OpenUnlinkedTemp(dir);
    if (fd < 0) return std::unexpected(PathError("open", dir, errno));
    // The size is not known yet; spoolTail builds the final body once everything is written.
    return shared::http::FileBody(fd, 0);
}

}  // namespace

// Owns one descriptor and closes it when destroyed, which lets the methods return early on an
// error without leaking it. It can be moved but not copied, so a descriptor has one owner; -1
// means there is none.
class FileLogRepository::Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int Get() const { return fd_; }
    // Gives the descriptor away: from here on the receiver has to close it.
    int Release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Opens a cleaned path inside the area's configured directory. The location is checked on the open
// descriptor, not on the path beforehand, so a link changed in between makes no difference. A link
// in the log directory that leads out of it does open, but is refused before anything is read.
Result<FileLogRepository::Fd> FileLogRepository::openConfined(const std::string& path, Area area, int flags,
                                                              const std::string& refusal) const {
    const std::string& root = area == Area::Log ? logDir_ : tmpDir_;
    // The path must already start with the area's public prefix, which is exchanged for the
    // configured directory: with logDir_ "/data/log", "/var/log/a" leaves "/a" and opens
    // "/data/log/a".
    std::string_view rest =
        std::string_view(path).substr(area == Area::Log ? kLogRoot.size() : kTmpRoot.size());
    std::string onDisk = root + std::string(rest);
    // O_NONBLOCK: a FIFO in the directory must not hold the request.
    Fd fd(::open(onDisk.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) return std::unexpected(PathError("open", path, errno));
    std::string real = descriptorPath(fd.Get());
    // The kernel reports the descriptor's path with links resolved, so the root has to be resolved
    // as well before the two are compared.
    std::string realRoot = realPath(root);
    // An unknown path on either side counts as outside. For snapshots a root of "/" is replaced by
    // an empty text, since "//snapshot-" would match nothing.
    bool inside = !real.empty() && !realRoot.empty() &&
                  (area == Area::Log ? within(realRoot, real)
                                     : startsWith(real, (realRoot == "/" ? "" : realRoot) + "/snapshot-"));
    if (!inside) return Fail(refusal);
    return fd;
}

namespace {

// The text-only listing keeps these by name, because their contents would look binary.
bool compressedName(std::string_view name) {
    for (std::string_view ext : {".gz", ".xz", ".bz2", ".zst", ".lz4"})
        if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return true;
    return false;
}

// A regular file that holds a NUL byte in its first bytes is not a text log. One that cannot be read
// now is kept: listing it says no more than the plain listing would.
bool looksBinary(int dirFd, const std::string& name, size_t sniff) {
    // O_NOFOLLOW makes the open fail if the entry has become a link since it was examined, and
    // O_NONBLOCK keeps a FIFO from holding the request.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    std::unique_ptr<char[]> buf(new char[sniff]);
    ssize_t n;
    do {
        n = ::read(fd, buf.get(), sniff);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 && std::memchr(buf.get(), '\0', static_cast<size_t>(n)) != nullptr;
}

// ASCII letters without regard to case, every other byte as it is.
bool containsFolded(std::string_view haystack, std::string_view needle) {
    auto fold = [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch; };
    auto it =
        std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [&](char a, char b) {
            return fold(static_cast<unsigned char>(a)) == fold(static_cast<unsigned char>(b));
        });
    return it != haystack.end();
}

}  // namespace

Result<std::optional<std::vector<LogFile>>> FileLogRepository::ListLogFiles(const std::string& requested,
                                                                            bool textOnly) {
    std::string path = shared::files::CleanPath(requested);
    // A listing may name the root itself, unlike the reads, which need something below it.
    if (path != kLogRoot && !underLogRoot(path)) return Fail(kLogRefusal);
    auto fd = openConfined(path, Area::Log, O_DIRECTORY, kLogRefusal);
    if (!fd) return std::unexpected(fd.error());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd->Get()), ::closedir);
    if (!dir) return std::unexpected(PathError("open", path, errno));
    // Only after fdopendir has succeeded: when it fails, the descriptor still belongs to `fd`,
    // which closes it.
    fd->Release();  // owned by `dir` now

    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, and
        // it is not reset on success.
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return std::unexpected(PathError("readdirent", path, errno));
            break;
        }
        if (e->d_name[0] == '.') continue;  // hidden entries, "." and ".."
        names.emplace_back(e->d_name);
    }
    // readdir promises no order, so sorting gives the client a stable list.
    std::sort(names.begin(), names.end());

    // Created with the first listed entry, so a directory with nothing to show yields no list
    // instead of an empty one.
    std::optional<std::vector<LogFile>> out;
    for (const auto& name : names) {
        // Links are not followed: size, time and type are those of the link, not of a target that
        // may lie elsewhere.
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // gone meanwhile
        // The cheap tests come first; only a regular file without a compressed name is opened and
        // sniffed.
        if (textOnly && S_ISREG(st.st_mode) && !compressedName(name) &&
            looksBinary(::dirfd(dir.get()), name, kSniffBytes))
            continue;
        if (!out) out.emplace();
        auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // The path is given in its public spelling, so the client can send it back in a later
        // request.
        out->push_back(
            LogFile{name, path + "/" + name, static_cast<int64_t>(st.st_size), mtime, S_ISDIR(st.st_mode)});
    }
    return out;
}

// Returns the last `lines` lines and the number of all lines; zero or a negative number asks for
// the whole file. The answer is either in Content or, when it is too large to hold, a finished
// JSON text in File.
Result<LogTail> FileLogRepository::ReadLogFile(const std::string& requested, int64_t lines) {
    std::string path = shared::files::CleanPath(requested);
    if (!underLogRoot(path)) return Fail(kLogRefusal);
    auto fd = openConfined(path, Area::Log, 0, kLogRefusal);
    if (!fd) return std::unexpected(fd.error());

    // Every line is read and checked to count them; only the lines that can still be part of the
    // answer are kept, and only while they are small.
    const size_t keep = lines > 0 ? static_cast<size_t>(lines) : 0;
    // A sliding window: with keep 2, the lines a, b, c leave b and c here and a total of 3.
    std::deque<std::string> tail;
    size_t tailBytes = 0;
    bool spill = false;
    int64_t total = 0;
    auto counted = forEachLine(fd->Get(), path, [&](std::string_view line) {
        ++total;
        // Once spilled, lines are only counted, as spoolTail needs the total before it can start.
        if (spill) return;
        tail.emplace_back(line);
        tailBytes += line.size() + kLineBookkeeping;
        if (keep > 0 && tail.size() > keep) {
            // Takes off exactly what was added for this line, so tailBytes stays the cost of the
            // lines held.
            tailBytes -= tail.front().size() + kLineBookkeeping;
            tail.pop_front();
        }
        if (tailBytes > kInMemoryTail) {
            spill = true;
            // Swapping with an empty deque gives the memory back now, which clear() does not
            // promise.
            std::deque<std::string>().swap(tail);
        }
    });
    if (!counted) return std::unexpected(counted.error());

    LogTail out;
    if (spill) {
        // With keep 100 and 250 lines, count is 100 and the first 150 are skipped; without a limit
        // nothing is skipped.
        const int64_t count =
            keep > 0 && static_cast<int64_t>(keep) < total ? static_cast<int64_t>(keep) : total;
        auto spooled = spoolTail(fd->Get(), path, total - count, count, total);
        if (!spooled) return std::unexpected(spooled.error());
        out.File = std::move(*spooled);
        return out;
    }
    out.Content.Total = total;
    // For an empty file Lines stays unset and only the total of 0 is reported.
    if (total > 0)
        out.Content.Lines.emplace(std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    return out;
}

// Second pass over the same descriptor: writes the chosen lines as a complete JSON object to a
// temporary file, holding about one chunk and one line in memory at a time.
Result<shared::http::FileBody> FileLogRepository::spoolTail(int fd, const std::string& path, int64_t skip,
                                                            int64_t count, int64_t total) const {
    // The counting pass left the position at the end of the file.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(PathError("read", path, errno));
    auto spool = openSpool(spoolDir_);
    if (!spool) return std::unexpected(spool.error());
    const int out = spool->Fd();

    std::string buf = "{\"lines\":[";
    // Keeps the first write error, because the line callback cannot stop the scan; later flushes
    // then just empty the buffer.
    Result<> written;
    auto flush = [&] {
        if (written && !shared::files::WriteAll(out, buf))
            written = std::unexpected(PathError("write", spoolDir_, errno));
        buf.clear();
    };
    int64_t index = 0, sent = 0;
    // The file may have grown since it was counted: the lines after the counted ones are not sent.
    auto read = forEachLine(fd, path, [&](std::string_view line) {
        // The index advances on each line, sent or not: skip 150 and count 100 pick the indexes
        // 150 to 249.
        if (index++ < skip || sent >= count) return;
        if (sent++ > 0) buf.push_back(',');
        json::AppendString(buf, line);
        if (buf.size() >= kSpoolChunk) flush();
    });
    if (!read) return std::unexpected(read.error());
    // Doubled braces stand for one in the format string: a total of 250 ends the text with
    // ],"total":250}.
    buf += fmt::format("],\"total\":{}}}", total);
    flush();
    if (!written) return std::unexpected(written.error());
    // After the last write the position equals the size; it then goes back to the start for
    // whoever reads the body.
    const off_t size = ::lseek(out, 0, SEEK_CUR);
    if (size < 0 || ::lseek(out, 0, SEEK_SET) != 0)
        return std::unexpected(PathError("write", spoolDir_, errno));
    // Releasing hands the descriptor to the sized body, so the two bodies do not both own it.
    return shared::http::FileBody(spool->Release(), static_cast<uint64_t>(size));
}

// Finds the lines that contain `text`, ignoring ASCII case, and returns the latest of them
// together with the counts of all lines and all matches.
Result<LogSearch> FileLogRepository::SearchLogFile(const std::string& requested, std::string_view text,
                                                   size_t limit) {
    std::string path = shared::files::CleanPath(requested);
    if (!underLogRoot(path)) return Fail(kLogRefusal);
    auto fd = openConfined(path, Area::Log, 0, kLogRefusal);
    if (!fd) return std::unexpected(fd.error());

    std::deque<LogMatch> kept;
    size_t keptBytes = 0;
    LogSearch out;
    auto read = forEachLine(fd->Get(), path, [&](std::string_view line) {
        ++out.Total;
        if (!containsFolded(line, text)) return;
        ++out.Matched;
        // Total has just been raised for this line, so it doubles as the line's number, counted
        // from 1.
        kept.push_back(LogMatch{out.Total, std::string(line)});
        keptBytes += line.size() + kLineBookkeeping;
        while (!kept.empty() && (kept.size() > limit || keptBytes > kInMemoryTail)) {
            keptBytes -= kept.front().Text.size() + kLineBookkeeping;
            kept.pop_front();
        }
    });
    if (!read) return std::unexpected(read.error());
    out.Matches.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    return out;
}

// Returns the lines added since `offset`, or the end of the file when there is none, and in Offset
// the position to pass in the next call. Nothing is remembered between calls.
Result<LogFollow> FileLogRepository::FollowLogFile(const std::string& requested,
                                                   std::optional<int64_t> offset) {
    std::string path = shared::files::CleanPath(requested);
    if (!underLogRoot(path)) return Fail(kLogRefusal);
    auto fd = openConfined(path, Area::Log, 0, kLogRefusal);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0) return std::unexpected(PathError("read", path, errno));
    // Sizes and offsets are only meaningful for a regular file; a FIFO or a device ends here.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(PathError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    const int64_t size = st.st_size;

    LogFollow out;
    int64_t start;
    bool skipPartial = false;  // the window begins inside a line: that line is not sent
    if (!offset) {
        start = std::max<int64_t>(0, size - static_cast<int64_t>(kFollowWindow));
        skipPartial = start > 0;
    } else if (*offset > size) {
        out.Reset = true;  // cut or replaced: start again from its beginning
        start = 0;
    } else {
        start = *offset;
    }
    // One call reads at most one window, so a client that is further behind catches up over
    // several calls.
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - start, kFollowWindow));
    std::string buf(want, '\0');
    size_t got = 0;
    while (got < want) {
        // pread may deliver less than asked, hence the loop; it delivers nothing if the file was
        // shortened meanwhile, and then `got` marks what is real.
        ssize_t n = ::pread(fd->Get(), buf.data() + got, want - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(PathError("read", path, errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    std::string_view data(buf.data(), got);
    if (skipPartial && start > 0) {
        // Unless the byte before the window ends a line, the window's first line is a piece of one.
        char before = 0;
        // A failed read of that byte counts as being inside a line, so a piece is never shown as a
        // whole line.
        if (::pread(fd->Get(), &before, 1, start - 1) != 1 || before != '\n') {
            auto nl = data.find('\n');
            const size_t cut = nl == std::string_view::npos ? data.size() : nl + 1;
            data.remove_prefix(cut);
            start += static_cast<int64_t>(cut);
        }
    }
    // Only complete lines are sent, unless one line fills the whole window: it is sent in pieces.
    auto last = data.rfind('\n');
    // For "ab\ncd" the last line end is at 2 and complete is 3: "ab" is sent, and "cd" waits until
    // its line end has been written.
    size_t complete = last == std::string_view::npos ? 0 : last + 1;
    if (complete == 0 && data.size() == kFollowWindow) complete = data.size();
    std::string_view lines = data.substr(0, complete);
    while (!lines.empty()) {
        auto nl = lines.find('\n');
        std::string_view line = lines.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.Lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        lines.remove_prefix(nl + 1);
    }
    // Counts raw bytes, with line ends and any "\r" that was stripped: start 100 and complete 3
    // give 103, the first byte not sent.
    out.Offset = start + static_cast<int64_t>(complete);
    return out;
}

// Opens a log or a snapshot file for download. The cleaned path decides the area, and openConfined
// then applies that area's rule to the file actually opened.
Result<shared::http::FileBody> FileLogRepository::GetLogFile(const std::string& requested) {
    std::string path = shared::files::CleanPath(requested);
    Area area;
    if (underLogRoot(path))
        area = Area::Log;
    else if (startsWith(path, kSnapshotPrefix))
        area = Area::Snapshot;
    else
        return Fail(kDownloadRefusal);
    auto fd = openConfined(path, area, 0, kDownloadRefusal);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0) return std::unexpected(PathError("read", path, errno));
    // Opening a directory for reading succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
    // The server reads the file as it sends it, a piece at a time.
    return shared::http::FileBody(fd->Release(), static_cast<uint64_t>(st.st_size));
}

}  // namespace taviro::modules::logs
