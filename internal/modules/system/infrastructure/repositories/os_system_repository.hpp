/*
 * Gives the operation-free SystemRepository interface a concrete, final class.
 */
#pragma once

#include "internal/modules/system/domain/repositories/system_repository.hpp"

namespace taviro::modules::system {

class OSSystemRepository final : public SystemRepository {};

}  // namespace taviro::modules::system
