#pragma once

namespace taviro::modules::system {

// The device access of the system module. Its figures come from the statistics cache and the
// snapshot is made by the handler, so the interface has no operation of its own yet.
class SystemRepository {
  public:
    virtual ~SystemRepository() = default;
};

}  // namespace taviro::modules::system
