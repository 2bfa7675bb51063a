#pragma once

#include <memory>

#include "internal/modules/widgets/widget_repository.hpp"
#include "internal/shared/database/database.hpp"

namespace taviro::modules::widgets {

// Layouts in t_user_widgets. A save runs in one transaction and prints a trace line to standard
// output when a step fails.
class SQLiteWidgetRepository final : public WidgetRepository {
  public:
    explicit SQLiteWidgetRepository(std::shared_ptr<shared::database::Database> db) : db_(std::move(db)) {}

    [[nodiscard]] Result<std::optional<std::vector<UserWidget>>> GetUserWidgets(int64_t userID) override;
    [[nodiscard]] Result<> SaveUserWidgets(int64_t userID,
                                           const std::vector<std::string>& widgetIDs) override;

  private:
    std::shared_ptr<shared::database::Database> db_;
};

}  // namespace taviro::modules::widgets
