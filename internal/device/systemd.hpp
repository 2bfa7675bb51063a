#pragma once
// systemd unit control over the D-Bus system bus: start, stop, restart, reload, enable, disable,
// mask and unmask a unit, and ask whether it is active or enabled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/shared/result.hpp"

namespace taviro::device {

// The unit changes; each is one method of org.freedesktop.systemd1.Manager. Start, Stop, Restart and
// Reload queue a job; Enable, Disable, Mask and Unmask change unit files.
enum class UnitChange { Start, Stop, Restart, Reload, Enable, Disable, Mask, Unmask };
// The unit questions: "GetUnit" and its ActiveState, "GetUnitFileState".
enum class UnitQuery { Active, Enabled };

// The manager method of a change or question ("StartUnit", "GetUnitFileState" ...).
[[nodiscard]] std::string_view ManagerMethod(UnitChange change);
[[nodiscard]] std::string_view ManagerMethod(UnitQuery query);
// Whether the change queues a job (start, stop, restart, reload) rather than changing unit files.
[[nodiscard]] constexpr bool IsJob(UnitChange change) {
    return change == UnitChange::Start || change == UnitChange::Stop || change == UnitChange::Restart ||
           change == UnitChange::Reload;
}

// One change of one unit, as a route lists the steps it takes.
struct UnitStep {
    UnitChange change;
    std::string unit;
    bool operator==(const UnitStep&) const = default;
};

// How long a job may take to end before the change counts as failed.
inline constexpr std::chrono::milliseconds kJobDeadline{5000};

// Unit control. `unit` is a full unit name with its suffix ("hostapd.service").
//
// A job (start, stop, restart, reload) succeeds when systemd ends it with the result "done" within
// kJobDeadline; another result ("failed", "canceled", "dependency" ...) or no end in time fails it.
// A unit file change succeeds once systemd has changed the files. Either fails with systemd's own
// words, or the bus's when the bus cannot be reached.
//
// systemd reads unit files only when asked to reload: after a unit file change that changed files,
// the manager is reloaded before the next job is queued (a unit masked since the last reload could
// not be started otherwise, a freshly masked one still could). A route that changes unit files and
// queues no job after them calls ReloadUnitFiles before it answers. Several changes in a row cost one
// reload; concurrent callers share it.
//
// Active is true when the unit is loaded and its ActiveState is "active"; Enabled when its unit file
// state is enabled, enabled-runtime, static or indirect. A question that cannot be answered is false.
class Systemd {
  public:
    virtual ~Systemd() = default;

    [[nodiscard]] Result<> Start(const std::string& unit) const { return Apply(UnitChange::Start, unit); }
    [[nodiscard]] Result<> Stop(const std::string& unit) const { return Apply(UnitChange::Stop, unit); }
    [[nodiscard]] Result<> Restart(const std::string& unit) const { return Apply(UnitChange::Restart, unit); }
    [[nodiscard]] Result<> Reload(const std::string& unit) const { return Apply(UnitChange::Reload, unit); }
    [[nodiscard]] Result<> Enable(const std::string& unit) const { return Apply(UnitChange::Enable, unit); }
    [[nodiscard]] Result<> Disable(const std::string& unit) const { return Apply(UnitChange::Disable, unit); }
    [[nodiscard]] Result<> Mask(const std::string& unit) const { return Apply(UnitChange::Mask, unit); }
    [[nodiscard]] Result<> Unmask(const std::string& unit) const { return Apply(UnitChange::Unmask, unit); }
    // Any of the changes above, named by value.
    [[nodiscard]] Result<> Apply(UnitChange what, const std::string& unit) const;
    // Queues a job and answers once systemd has accepted it, without waiting for its end: for a job
    // whose end this process does not see (a reboot).
    [[nodiscard]] Result<> Queue(UnitChange job, const std::string& unit) const;
    // Reloads the manager when unit files changed since the last reload; nothing otherwise.
    [[nodiscard]] Result<> ReloadUnitFiles() const;

    [[nodiscard]] bool Active(const std::string& unit) const { return ask(UnitQuery::Active, unit); }
    [[nodiscard]] bool Enabled(const std::string& unit) const { return ask(UnitQuery::Enabled, unit); }

  private:
    // The seams for fakes. `change` runs one change; for a unit file change it gives whether files
    // changed (systemd listed changes), for a job whether it waited (`wait`) or queued it. `reload`
    // asks the manager to reload and returns once it has.
    [[nodiscard]] virtual Result<bool> change(UnitChange change, const std::string& unit,
                                              bool wait) const = 0;
    [[nodiscard]] virtual Result<> reload() const = 0;
    [[nodiscard]] virtual bool ask(UnitQuery query, const std::string& unit) const = 0;

    // Unit file changes counted as they succeed, and the count the last finished reload covered.
    mutable std::atomic<uint64_t> fileChanges_{0};
    mutable std::atomic<uint64_t> reloaded_{0};
    mutable std::mutex reloading_;
};

// The real client: sd-bus on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), one connection per
// call. Logs an unreachable bus ("DBUS (<unit>.<method>) No Connection: <reason>") and a refused or
// failed change ("DBUS (<unit>.<method>) failed: <reason>", the manager's own reload as
// "DBUS (Manager.Reload) ...") through the file logger.
class BusSystemd final : public Systemd {
  public:
    explicit BusSystemd(std::chrono::milliseconds jobDeadline = kJobDeadline) : jobDeadline_(jobDeadline) {}

  private:
    [[nodiscard]] Result<bool> change(UnitChange change, const std::string& unit, bool wait) const override;
    [[nodiscard]] Result<> reload() const override;
    [[nodiscard]] bool ask(UnitQuery query, const std::string& unit) const override;

    std::chrono::milliseconds jobDeadline_;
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
