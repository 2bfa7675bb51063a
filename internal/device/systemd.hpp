#pragma once
// systemd unit control over the D-Bus system bus: start, stop, restart, reload, enable, disable,
// mask and unmask a unit, and ask whether it is active or enabled. Each call opens its own bus
// connection.

#include <string>
#include <string_view>

#include "internal/shared/result.hpp"

namespace taviro::device {

// The unit changes; each is one method of org.freedesktop.systemd1.Manager.
enum class UnitChange { Start, Stop, Restart, Reload, Enable, Disable, Mask, Unmask };
// The unit questions: "GetUnit" and its ActiveState, "GetUnitFileState".
enum class UnitQuery { Active, Enabled };

// The manager method of a change or question ("StartUnit", "GetUnitFileState" ...).
[[nodiscard]] std::string_view ManagerMethod(UnitChange change);
[[nodiscard]] std::string_view ManagerMethod(UnitQuery query);

// Unit control. `unit` is a full unit name with its suffix ("hostapd.service"). A change succeeds
// once systemd has queued the job (start, stop, restart, reload) or changed the unit files; it fails
// with systemd's own words, or the bus's when the bus cannot be reached. Active is true when the
// unit is loaded and its ActiveState is "active"; Enabled when its unit file state is enabled,
// enabled-runtime, static or indirect. A question that cannot be answered is false.
class Systemd {
  public:
    virtual ~Systemd() = default;

    [[nodiscard]] Result<> Start(const std::string& unit) const { return change(UnitChange::Start, unit); }
    [[nodiscard]] Result<> Stop(const std::string& unit) const { return change(UnitChange::Stop, unit); }
    [[nodiscard]] Result<> Restart(const std::string& unit) const { return change(UnitChange::Restart, unit); }
    [[nodiscard]] Result<> Reload(const std::string& unit) const { return change(UnitChange::Reload, unit); }
    [[nodiscard]] Result<> Enable(const std::string& unit) const { return change(UnitChange::Enable, unit); }
    [[nodiscard]] Result<> Disable(const std::string& unit) const { return change(UnitChange::Disable, unit); }
    [[nodiscard]] Result<> Mask(const std::string& unit) const { return change(UnitChange::Mask, unit); }
    [[nodiscard]] Result<> Unmask(const std::string& unit) const { return change(UnitChange::Unmask, unit); }
    // Any of the changes above, named by value.
    [[nodiscard]] Result<> Apply(UnitChange what, const std::string& unit) const { return change(what, unit); }
    [[nodiscard]] bool Active(const std::string& unit) const { return ask(UnitQuery::Active, unit); }
    [[nodiscard]] bool Enabled(const std::string& unit) const { return ask(UnitQuery::Enabled, unit); }

  private:
    // The seam for fakes: every change and every question passes through one of these two.
    [[nodiscard]] virtual Result<> change(UnitChange change, const std::string& unit) const = 0;
    [[nodiscard]] virtual bool ask(UnitQuery query, const std::string& unit) const = 0;
};

// The real client: sd-bus on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Logs an unreachable
// bus ("DBUS (<unit>.<method>) No Connection: <reason>") and a refused change ("DBUS (<unit>.<method>)
// failed: <reason>") through the file logger.
class BusSystemd final : public Systemd {
  private:
    [[nodiscard]] Result<> change(UnitChange change, const std::string& unit) const override;
    [[nodiscard]] bool ask(UnitQuery query, const std::string& unit) const override;
};

// The client used in production.
const Systemd& DefaultSystemd();

// A unit's state texts as systemd reports them: `active` its ActiveState ("active", "inactive",
// "failed" ...; empty when the unit is not loaded), `file` its unit file state ("enabled",
// "disabled", "masked", "static" ...; empty when systemd knows no such unit file). Both empty when
// the bus cannot be reached. Logs nothing.
struct UnitStateText {
    std::string active;
    std::string file;
};
[[nodiscard]] UnitStateText QueryUnitState(const std::string& unit);

}  // namespace taviro::device
