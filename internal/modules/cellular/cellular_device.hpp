#pragma once
// The cellular adapter over the dorvel platform: modem state from telemetry and the last-APN file,
// cellular links from the interface inventory, the platform's network service through systemd, and
// the APN file, which it rewrites whole. It keeps no state between calls.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/device/links.hpp"
#include "internal/device/systemd.hpp"
#include "internal/modules/cellular/cellular.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::cellular {

inline constexpr const char* kAPNFile = "/etc/dorvel/apn.json";
inline constexpr const char* kLastAPNFile = "/var/lib/ulvane/dorvel/net-last-apn";
// The APN file is never written larger than this: a table whose written form would exceed it is
// refused ("failed to marshal APN config: ...") and the file stays as it was.
inline constexpr size_t kMaxAPNFileBytes = 4 << 20;
inline constexpr const char* kDorvelNetService = "dorvel-net.service";
inline constexpr const char* kDorvelNetEnableUnit = "ulvaned-dorvel-net.service";

// Where the adapter reaches the device. Members left empty take the production source.
struct CellularDevice {
    const device::Systemd* Systemd = nullptr;
    std::function<Result<double>(std::string_view publisher, std::string_view tag)> Telemetry;
    std::function<Result<std::vector<device::NetworkInterface>>()> Inventory;
    std::function<Result<>(const std::string& name, bool up)> ToggleLink;
    std::string APNFile = kAPNFile;
    std::string LastAPNFile = kLastAPNFile;
};

// The process-wide exclusion of APN file edits.
std::recursive_mutex& APNFileLock();

// The built-in APN configuration answered when the APN file cannot be read.
json::Json DefaultAPNConfig();

class DorvelCellular {
  public:
    explicit DorvelCellular(CellularDevice device = {});

    [[nodiscard]] CellularStatus GetStatus() const;
    // Nothing (JSON null) when no interface is cellular; an empty list when the inventory failed.
    [[nodiscard]] std::optional<std::vector<CellularInterface>> GetInterfaces() const;
    [[nodiscard]] Result<> SetEnabled(bool enabled) const;
    [[nodiscard]] Result<> ToggleInterface(const std::string& name, bool up) const;

    // APN file operations. Objects are JSON objects keyed by PLMN code (or sub-APN key).
    [[nodiscard]] Result<json::Json> GetAPNConfig(const std::string& plmn) const;
    [[nodiscard]] Result<> SetAPNConfig(const json::Json& changes) const;
    [[nodiscard]] Result<json::Json> GetAPNList() const;
    [[nodiscard]] Result<> CreateAPN(const std::string& plmn, const json::Json& config) const;
    [[nodiscard]] Result<> CreateSubAPN(const std::string& parent, const std::string& sub,
                                        const json::Json& config) const;
    [[nodiscard]] Result<> DeleteAPN(const std::string& plmn) const;
    // Whether the APN file itself holds a top-level member `plmn`; a missing file holds none.
    [[nodiscard]] Result<bool> HasAPN(const std::string& plmn) const;
    // The APN file's exclusion. Every write operation above takes it for its own read-modify-write;
    // a caller that reads and writes back through two calls holds it across both (it is re-entrant).
    [[nodiscard]] std::unique_lock<std::recursive_mutex> LockAPNFile() const;

    [[nodiscard]] Result<> CheckServiceStatus() const;
    [[nodiscard]] Result<> EnableService() const;

    [[nodiscard]] std::string getSignalStrength() const;
    [[nodiscard]] std::string getPLMN() const;
    [[nodiscard]] std::string getTechnology() const;
    [[nodiscard]] std::string getAPN() const;
    [[nodiscard]] bool getConnected() const;

  private:
    // The APN file as an object for an edit: a missing file is an empty object, any other read
    // failure stops the edit.
    [[nodiscard]] Result<json::Json> loadForEdit() const;
    [[nodiscard]] Result<> store(const json::Json& doc) const;

    CellularDevice device_;
};

// A JSON value in its plain text form, the form error texts show it in: text as it stands, numbers
// in their shortest form (exponent notation below 1e-4 and from 1e6), null as "<nil>", lists as
// "[a b]", objects as "map[k:v]".
[[nodiscard]] std::string PlainText(const json::Json& value);

}  // namespace taviro::modules::cellular
