#pragma once
// systemd unit control over the D-Bus system bus: start, stop, restart, reload, enable, disable,
// mask, unmask and two queries, by operation code. Each call opens its own bus connection.

#include <string>
#include <string_view>

namespace taviro::utils {

// Operation codes passed to HandleSDUnit; each names a method of org.freedesktop.systemd1.Manager.
enum SDOperation : int {
    kStartUnit = 0,
    kStopUnit = 1,
    kRestartUnit = 2,
    kReloadUnit = 3,
    kEnableUnitFiles = 4,
    kDisableUnitFiles = 5,
    kGetUnitFileState = 6,
    kGetUnit = 7,
    kMaskUnitFiles = 8,
    kUnmaskUnitFiles = 9,
};

// Result codes of HandleSDUnit. Callers treat anything but kSDSuccess as failure.
inline constexpr int kSDSuccess = 0;
inline constexpr int kSDFailed = -1;        // bad code; or the unit is not enabled / not active
inline constexpr int kSDNoConnection = -2;  // the system bus cannot be reached
inline constexpr int kSDCallFailed = -3;    // systemd answered a change with an error

// The manager method name of an operation code ("" for a code outside 0 to 9).
std::string_view SDOperationName(int operation);

// The seam in front of unit control, so use cases can be tested with a fake.
class SystemdClient {
  public:
    virtual ~SystemdClient() = default;
    // `unit` is a full unit name with its suffix ("hostapd.service"). Codes 0 to 3 succeed once
    // systemd has queued the job; 6 succeeds when the unit file state is enabled, enabled-runtime,
    // static or indirect; 7 when the unit is loaded and its ActiveState is "active".
    [[nodiscard]] virtual int HandleSDUnit(int operation, const std::string& unit) const = 0;
};

// The real client: sd-bus on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Logs the bad
// code, no-connection and failed-call cases through the file logger.
class SDBusSystemdClient final : public SystemdClient {
  public:
    [[nodiscard]] int HandleSDUnit(int operation, const std::string& unit) const override;
};

// The client used in production.
const SystemdClient& DefaultSystemd();

// HandleSDUnit through the production client.
[[nodiscard]] int HandleSDUnit(int operation, const std::string& unit);

// A unit's state texts as systemd reports them: `active` its ActiveState ("active", "inactive",
// "failed" ...; empty when the unit is not loaded), `file` its unit file state ("enabled",
// "disabled", "masked", "static" ...; empty when systemd knows no such unit file). Both empty when
// the bus cannot be reached. Logs nothing.
struct UnitStateText {
    std::string active;
    std::string file;
};
[[nodiscard]] UnitStateText QueryUnitState(const std::string& unit);

}  // namespace taviro::utils
