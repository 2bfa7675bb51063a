/*
 * Answers the two reads of the audit trail, one as a JSON page and one as a whole-trail download.
 * Query text passes through ParseFilter before the store sees it, so a value out of bounds ends in
 * a 400 without a read. The export takes no filter: it walks the store into a temporary file and
 * sends that file only once it is complete, so a failure on the way can still be answered with a
 * 500.
 */
#include "internal/modules/audit/audit_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "internal/shared/files/files.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::modules::audit {
namespace {

namespace audit = shared::audit;
using shared::http::Ctx;

// Lines of an export gathered before each write.
constexpr size_t kSpoolChunk = 64 * 1024;

// Digits only, at most 18 of them, as a positive number.
std::optional<int64_t> positive(std::string_view text) {
    // Eighteen digits always fit an int64_t, whose largest value has nineteen, so the length test
    // rules out overflow before parsing.
    if (text.size() > 18) return std::nullopt;
    return shared::text::ParseDecimal(text, 1, std::numeric_limits<int64_t>::max());
}

}  // namespace

// The category is bounded only in length, so an unknown one passes, while a result other than the
// two known words refuses the whole filter.
std::optional<audit::Filter> ParseFilter(std::string_view limit, std::string_view before,
                                         std::string_view category, std::string_view actor,
                                         std::string_view result) {
    audit::Filter f;
    // An absent limit leaves the default that audit::Filter carries.
    if (!limit.empty()) {
        auto n = positive(limit);
        if (!n || *n > audit::kMaxPageSize) return std::nullopt;
        f.Limit = *n;
    }
    if (!before.empty()) {
        auto n = positive(before);
        if (!n) return std::nullopt;
        f.Before = *n;
    }
    if (!result.empty() && result != audit::kSuccess && result != audit::kFailure) return std::nullopt;
    if (category.size() > audit::kMaxTextBytes || actor.size() > audit::kMaxTextBytes) return std::nullopt;
    f.Category = std::string(category);
    f.Actor = std::string(actor);
    f.Result = std::string(result);
    return f;
}

// "/data/app.db" gives "/data", "/app.db" gives "/" (cutting at slash 0 would leave an empty
// path), and a bare "app.db" gives ".", the working directory.
std::string SpoolDirFor(const std::string& databasePath) {
    auto slash = databasePath.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : databasePath.substr(0, slash);
}

void AuditHandler::ListEvents(Ctx& c) const {
    auto filter = ParseFilter(c.Query("limit"), c.Query("before"), c.Query("category"), c.Query("actor"),
                              c.Query("result"));
    if (!filter) return c.Error(400, "invalid request");
    auto page = store_->List(*filter);
    if (!page) return c.Error(500, "Database error");
    json::OrderedJson events = json::OrderedJson::array();
    for (const auto& e : page->Events) events.push_back(audit::EventJSON(e));
    // A null "next" tells the client that the store gave no further position.
    c.JSON(json::OrderedJson{
        {"events", std::move(events)},
        {"next", page->Next ? json::OrderedJson(*page->Next) : json::OrderedJson(nullptr)}});
}

void AuditHandler::ExportEvents(Ctx& c) const {
    // The trail may be long: its lines go to a temporary file a page at a time, and the file is sent.
    int fd = shared::files::OpenUnlinkedTemp(spoolDir_);
    if (fd < 0) fd = shared::files::OpenUnlinkedTemp("/tmp");
    if (fd < 0) return c.Error(500, "Failed to export the audit trail");
    // Holds the descriptor while the size is still unknown; Release hands it on to the body that
    // is sent.
    shared::http::FileBody file(fd, 0);
    std::string chunk;
    auto walked = store_->Each([&](const audit::Event& e) -> Result<> {
        chunk += json::Dump(audit::EventJSON(e));
        chunk += '\n';
        // The test follows a whole line, so a chunk may pass 64 KiB by part of one event and no
        // line is split between chunks by size.
        if (chunk.size() >= kSpoolChunk) {
            if (!shared::files::WriteAll(fd, chunk)) return Fail("write failed");
            chunk.clear();
        }
        return {};
    });
    // The last lines, short of a full chunk, are still in memory after the walk and are written
    // here.
    if (!walked || !shared::files::WriteAll(fd, chunk))
        return c.Error(500, "Failed to export the audit trail");
    // The file began empty and was written in order, so the current offset is its length. It must
    // be read before the rewind, which sets the offset to 0.
    const off_t size = ::lseek(fd, 0, SEEK_CUR);
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return c.Error(500, "Failed to export the audit trail");
    c.Set("Content-Type", "application/x-ndjson");
    c.Set("Content-Disposition", "attachment; filename=\"audit.jsonl\"");
    c.SendFileBody(shared::http::FileBody(file.Release(), static_cast<uint64_t>(size)));
}

}  // namespace taviro::modules::audit
