#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/widgets/user_widget.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::widgets {

class WidgetRepository {
  public:
    virtual ~WidgetRepository() = default;
    // The user's layout in position order; nullopt when the user has saved nothing.
    [[nodiscard]] virtual Result<std::optional<std::vector<UserWidget>>> GetUserWidgets(int64_t userID) = 0;
    // Replaces the user's whole layout, or leaves it as it was.
    [[nodiscard]] virtual Result<> SaveUserWidgets(int64_t userID,
                                                   const std::vector<std::string>& widgetIDs) = 0;
};

}  // namespace taviro::modules::widgets
