#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/widgets/user_widget.hpp"
#include "internal/shared/database/database.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::widgets {

// Layouts in t_user_widgets. A save runs in one transaction and prints a trace line to standard
// output when a step fails.
class SQLiteWidgetRepository {
  public:
    explicit SQLiteWidgetRepository(std::shared_ptr<shared::database::Database> db) : db_(std::move(db)) {}

    // The user's layout in position order; nullopt when the user has saved nothing.
    [[nodiscard]] Result<std::optional<std::vector<UserWidget>>> GetUserWidgets(int64_t userID);
    // Replaces the user's whole layout, or leaves it as it was.
    [[nodiscard]] Result<> SaveUserWidgets(int64_t userID, const std::vector<std::string>& widgetIDs);

  private:
    std::shared_ptr<shared::database::Database> db_;
};

}  // namespace taviro::modules::widgets
