/*
 * Passes dashboard layouts between its callers and the repository unchanged; it checks neither the
 * number of cards nor their ids, so limits must be applied before the call.
 */
#pragma once

#include <memory>

#include "internal/modules/widgets/domain/repositories/widget_repository.hpp"

namespace taviro::modules::widgets {

class WidgetUsecase {
  public:
    explicit WidgetUsecase(std::shared_ptr<WidgetRepository> repo) : repo_(std::move(repo)) {}

    // A failed read is an error, while an empty optional is a successful answer.
    [[nodiscard]] Result<std::optional<std::vector<UserWidget>>> GetUserWidgets(int64_t userID) {
        return repo_->GetUserWidgets(userID);
    }
    [[nodiscard]] Result<> SaveUserWidgets(int64_t userID, const std::vector<std::string>& widgetIDs) {
        return repo_->SaveUserWidgets(userID, widgetIDs);
    }

  private:
    std::shared_ptr<WidgetRepository> repo_;
};

}  // namespace taviro::modules::widgets
