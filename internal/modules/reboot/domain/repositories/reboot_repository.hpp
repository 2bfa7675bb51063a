#pragma once

#include "internal/shared/result.hpp"

namespace taviro::modules::reboot {

class RebootRepository {
  public:
    virtual ~RebootRepository() = default;
    // Starts a reboot of the device.
    [[nodiscard]] virtual Result<> Reboot() const = 0;
};

}  // namespace taviro::modules::reboot
