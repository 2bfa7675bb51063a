#include "internal/modules/logs/log_handler.hpp"

#include <charconv>

#include "internal/shared/text/text.hpp"

namespace taviro::modules::logs {
namespace {

void fail(shared::http::Ctx& c, int status, std::string_view message) {
    c.Status(status).JSON(json::OrderedJson{{"error", message}});
}

}  // namespace

int64_t ParseLineCount(std::string_view text) {
    constexpr int64_t kDefault = 100;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefault;
    return n;
}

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
    auto files = repo_->ListLogFiles(path);
    if (!files) return fail(c, 500, files.error().Message());
    c.JSON(json::ToJson(*files));
}

void LogHandler::GetLogContent(shared::http::Ctx& c) {
    std::string path = c.Query("path");
    if (path.empty()) return fail(c, 400, "path parameter required");
    auto tail = repo_->ReadLogFile(path, ParseLineCount(c.Query("lines", "100")));
    if (!tail) return fail(c, 500, tail.error().Message());
    if (!tail->File.Open()) return c.JSON(tail->Content);
    c.Set("Content-Type", "application/json");
    c.SendFileBody(std::move(tail->File));
}

void LogHandler::DownloadLogFile(shared::http::Ctx& c) {
    std::string path = c.Query("path");
    if (path.empty()) return fail(c, 400, "path parameter required");
    auto file = repo_->GetLogFile(path);
    if (!file) return fail(c, 500, file.error().Message());
    c.Set("Content-Disposition", AttachmentDisposition(path));
    c.Set("Content-Type", "text/plain");
    c.SendFileBody(std::move(*file));
}

}  // namespace taviro::modules::logs
