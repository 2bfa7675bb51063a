/*
 * Reads and replaces dashboard layouts stored as one row per card in t_user_widgets. Reading
 * converts each row strictly and fails as a whole on the first bad value. Saving deletes the
 * user's rows and inserts the new list in one transaction, numbering the cards by their place in
 * it.
 */
#include "internal/modules/widgets/sqlite_widget_repository.hpp"

#include <charconv>

#include "internal/shared/logger/logger.hpp"

namespace taviro::modules::widgets {
namespace {

namespace logger = shared::logger;

using shared::database::Row;

// Accepts an integer value or a text that is an integer from end to end: "12" gives 12, while
// "12a", an empty text, NULL and a number beyond int64_t all fail.
Result<int64_t> integerColumn(const Row& row, size_t i, std::string_view name) {
    const auto& v = row.At(i);
    if (const auto* n = std::get_if<int64_t>(&v)) return *n;
    if (const auto* s = std::get_if<std::string>(&v)) {
        int64_t n = 0;
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
        if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return n;
    }
    return Failf("reading column {}: not an integer", name);
}

// The indexes 0 to 4 follow the column order of the SELECT in GetUserWidgets; change both
// together.
Result<UserWidget> scanUserWidget(const Row& row) {
    UserWidget w;
    auto id = integerColumn(row, 0, "id");
    if (!id) return std::unexpected(id.error());
    auto userID = integerColumn(row, 1, "user_id");
    if (!userID) return std::unexpected(userID.error());
    if (row.IsNull(2)) return Fail("reading column widget_id: NULL is not a text");
    auto position = integerColumn(row, 3, "position");
    if (!position) return std::unexpected(position.error());
    auto enabled = integerColumn(row, 4, "enabled");
    // Only 0 and 1 count as a boolean; a 2 or a NULL fails the row instead of being read as true
    // or false.
    if (!enabled || (*enabled != 0 && *enabled != 1)) return Fail("reading column enabled: not a boolean");
    w.ID = *id;
    w.UserID = *userID;
    w.WidgetID = row.Text(2);
    w.Position = *position;
    w.Enabled = *enabled == 1;
    return w;
}

}  // namespace

Result<std::optional<std::vector<UserWidget>>> SQLiteWidgetRepository::GetUserWidgets(int64_t userID) {
    auto rows = db_->Query(
        "SELECT id, user_id, widget_id, position, enabled FROM t_user_widgets WHERE user_id = ? ORDER BY "
        "position",
        {userID});
    if (!rows) return std::unexpected(rows.error());
    // No rows means no saved layout, which is told apart from a failed query.
    if (rows->empty()) return std::nullopt;
    std::vector<UserWidget> widgets;
    widgets.reserve(rows->size());
    for (const auto& row : *rows) {
        auto w = scanUserWidget(row);
        if (!w) return std::unexpected(w.error());
        widgets.push_back(std::move(*w));
    }
    return widgets;
}

Result<> SQLiteWidgetRepository::SaveUserWidgets(int64_t userID, const std::vector<std::string>& widgetIDs) {
    // Transaction() begins, runs the body and commits; which step failed is told by how far it got.
    bool begun = false;
    // Set as the last step of the body, so an error that arrives with it true came from the
    // commit.
    bool bodyDone = false;
    auto done = db_->Transaction([&](shared::database::Conn& tx) -> Result<> {
        begun = true;
        // The old rows go first, so the new positions start afresh; if a later insert fails, the
        // transaction undoes this deletion too.
        if (auto r = tx.Exec("DELETE FROM t_user_widgets WHERE user_id = ?", {userID}); !r) {
            logger::Trace("Repository: Error deleting widgets: {}\n", r.error());
            return std::unexpected(r.error());
        }
        // Positions count from 0 in list order: cards a, b, c get 0, 1, 2. An empty list inserts
        // nothing, and the next read then finds no layout.
        int64_t position = 0;
        for (const auto& widgetID : widgetIDs) {
            auto r = tx.Exec(
                "INSERT INTO t_user_widgets (user_id, widget_id, position, enabled) VALUES (?, ?, ?, 1)",
                {userID, widgetID, position});
            if (!r) {
                logger::Trace("Repository: Error inserting widget {}: {}\n", widgetID, r.error());
                return std::unexpected(r.error());
            }
            ++position;
        }
        bodyDone = true;
        return {};
    });
    if (!done) {
        // When the body began but did not finish, a statement failed and was already traced inside
        // it, so neither branch prints a second line.
        if (!begun)
            logger::Trace("Repository: Error beginning transaction: {}\n", done.error());
        else if (bodyDone)
            logger::Trace("Repository: Error committing transaction: {}\n", done.error());
        return done;
    }
    return {};
}

}  // namespace taviro::modules::widgets
