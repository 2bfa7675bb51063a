#pragma once
// The cellular module's only way to the device: modem state, service switch, links and the APN file.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/cellular/cellular.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::cellular {

class CellularRepository {
  public:
    virtual ~CellularRepository() = default;

    [[nodiscard]] virtual CellularStatus GetStatus() const = 0;
    // Nothing (JSON null) when no interface is cellular; an empty list when the inventory failed.
    [[nodiscard]] virtual std::optional<std::vector<CellularInterface>> GetInterfaces() const = 0;
    [[nodiscard]] virtual Result<> SetEnabled(bool enabled) const = 0;
    [[nodiscard]] virtual Result<> ToggleInterface(const std::string& name, bool up) const = 0;

    // APN file operations. Objects are JSON objects keyed by PLMN code (or sub-APN key).
    [[nodiscard]] virtual Result<json::Json> GetAPNConfig(const std::string& plmn) const = 0;
    [[nodiscard]] virtual Result<> SetAPNConfig(const json::Json& changes) const = 0;
    [[nodiscard]] virtual Result<json::Json> GetAPNList() const = 0;
    [[nodiscard]] virtual Result<> CreateAPN(const std::string& plmn, const json::Json& config) const = 0;
    [[nodiscard]] virtual Result<> CreateSubAPN(const std::string& parent, const std::string& sub,
                                                const json::Json& config) const = 0;
    [[nodiscard]] virtual Result<> DeleteAPN(const std::string& plmn) const = 0;

    // Whether the APN file itself holds a top-level member `plmn`; a missing file holds none.
    [[nodiscard]] virtual Result<bool> HasAPN(const std::string& plmn) const = 0;

    // The APN file's exclusion. Every write operation above takes it for its own read-modify-write;
    // a caller that reads and writes back through two calls holds it across both (it is re-entrant).
    [[nodiscard]] virtual std::unique_lock<std::recursive_mutex> LockAPNFile() const = 0;
};

}  // namespace taviro::modules::cellular
