/*
 * Answers the HTTP requests for log files and the journal. Each handler reads its query
 * parameters, calls the repository or journal reader, and sends the result as JSON or as a file
 * body. Missing or malformed parameters get 400 before any such call, except the line count of a
 * tail, which falls back to a default; a failed call gets 500 with its message.
 */
#include "internal/modules/logs/log_handler.hpp"

#include <charconv>
#include <limits>

#include "internal/shared/text/text.hpp"

namespace taviro::modules::logs {
namespace {}  // namespace

// Never fails: empty, partly numeric or overflowing text such as "12x" gives 100. Zero and
// negative numbers pass through, and ReadLogFile takes them as a request for all lines.
int64_t ParseLineCount(std::string_view text) {
    constexpr int64_t kDefault = 100;
    // from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefault;
    return n;
}

// Only the part after the last slash is used. Quotes and backslashes are escaped so they cannot
// end the quoted name early: a"b is sent as a\"b. Control characters become underscores, keeping
// line breaks out of the header.
std::string AttachmentDisposition(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string out = "attachment; filename=\"";
    for (char ch : base) {
        auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') out += '\\';
        out += shared::text::IsControl(u) ? '_' : ch;
    }
    return out + "\"";
}

void LogHandler::GetLogFiles(shared::http::Ctx& c) {
    std::string path = c.Query("path");
    if (path.empty()) path = "/var/log";
    auto files = repo_->ListLogFiles(path, c.Query("text") == "1");
    if (!files) return c.Error(500, files.error().Message());
    c.JSON(json::ToJson(*files));
}

void LogHandler::GetLogContent(shared::http::Ctx& c) {
    std::string path = c.Query("path");
    if (path.empty()) return c.Error(400, "path parameter required");
    auto tail = repo_->ReadLogFile(path, ParseLineCount(c.Query("lines", "100")));
    if (!tail) return c.Error(500, tail.error().Message());
    // Without an open file the tail is held in Content. Otherwise the file already contains the
    // finished JSON, so it is sent unchanged and only needs its content type set.
    if (!tail->File.Open()) return c.JSON(tail->Content);
    c.Set("Content-Type", "application/json");
    c.SendFileBody(std::move(tail->File));
}

void LogHandler::DownloadLogFile(shared::http::Ctx& c) {
    std::string path = c.Query("path");
    if (path.empty()) return c.Error(400, "path parameter required");
    auto file = repo_->GetLogFile(path);
    if (!file) return c.Error(500, file.error().Message());
    c.Set("Content-Disposition", AttachmentDisposition(path));
    c.Set("Content-Type", "text/plain");
    c.SendFileBody(std::move(*file));
}

void LogHandler::SearchLogFile(shared::http::Ctx& c) {
    std::string path = c.Query("path");
    if (path.empty()) return c.Error(400, "path parameter required");
    std::string text = c.Query("q");
    auto limit = shared::text::ParseDecimal(c.Query("limit", "200"), 1, kMaxSearchMatches);
    // Unlike the line count of a tail, a limit that does not parse or is out of range is refused,
    // not replaced by the default.
    if (text.empty() || text.size() > kMaxSearchText || !limit) return c.Error(400, "invalid request");
    auto found = repo_->SearchLogFile(path, text, static_cast<size_t>(*limit));
    if (!found) return c.Error(500, found.error().Message());
    c.JSON(json::ToJson(*found));
}

void LogHandler::FollowLogFile(shared::http::Ctx& c) {
    std::string path = c.Query("path");
    if (path.empty()) return c.Error(400, "path parameter required");
    std::optional<int64_t> offset;
    // An absent offset stays nullopt and asks for the last lines, whereas "0" asks for those from
    // the start of the file.
    if (std::string text = c.Query("offset"); !text.empty()) {
        offset = shared::text::ParseDecimal(text, 0, std::numeric_limits<int64_t>::max());
        if (!offset) return c.Error(400, "invalid request");
    }
    auto follow = repo_->FollowLogFile(path, offset);
    if (!follow) return c.Error(500, follow.error().Message());
    c.JSON(json::ToJson(*follow));
}

void LogHandler::GetJournal(shared::http::Ctx& c) {
    JournalQuery q;
    q.Unit = c.Query("unit");
    auto lines = shared::text::ParseDecimal(c.Query("lines", "100"), 1, kMaxJournalLines);
    std::string priority = c.Query("priority");
    if (!priority.empty()) q.Priority = ParsePriority(priority);
    // ParsePriority also leaves q.Priority empty for an unknown name, so the raw text is tested
    // too; otherwise a mistyped priority would return entries of every priority. The unit is
    // checked here because JournalCommand passes it on as it stands.
    if (!lines || (!q.Unit.empty() && !IsValidUnitName(q.Unit)) || (!priority.empty() && !q.Priority))
        return c.Error(400, "invalid request");
    q.Lines = static_cast<int>(*lines);
    auto entries = journal_->Recent(q);
    if (!entries) return c.Error(500, entries.error().Message());
    c.JSON(json::OrderedJson{{"entries", json::ToJson(*entries)}});
}

}  // namespace taviro::modules::logs
