#pragma once

#include <vector>

#include "internal/modules/alerts/system_error.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::alerts {

class AlertRepository {
  public:
    virtual ~AlertRepository() = default;
    // The most recent error-level journal entries, newest first.
    [[nodiscard]] virtual Result<std::vector<SystemError>> GetSystemErrors() const = 0;
};

}  // namespace taviro::modules::alerts
