#pragma once
// The device as a network change sees it: links switched up and down, systemd units, networkd.

#include <string>
#include <vector>

#include "internal/device/process.hpp"
#include "internal/device/systemd.hpp"
#include "internal/network_changes/change_record.hpp"
#include "internal/shared/result.hpp"

namespace taviro::network_changes {

class ChangeDevice {
  public:
    virtual ~ChangeDevice() = default;
    // Every link but the loopback with its administrative state.
    [[nodiscard]] virtual std::vector<LinkState> Links() const = 0;
    [[nodiscard]] virtual Result<> SetLink(const std::string& name, bool up) const = 0;
    [[nodiscard]] virtual UnitState Unit(const std::string& name) const = 0;
    // One unit change; fails when systemd refuses it.
    [[nodiscard]] virtual Result<> UnitCall(device::UnitChange change, const std::string& name) const = 0;
    // Has systemd read the unit files again when unit calls changed them.
    [[nodiscard]] virtual Result<> ReloadUnitFiles() const = 0;
    [[nodiscard]] virtual Result<> ReloadNetworkd() const = 0;
};

// The real device: links from sysfs (their IFF_UP flag) and switched with `ip`, units over the
// system bus, `networkctl reload`.
class SystemChangeDevice final : public ChangeDevice {
  public:
    explicit SystemChangeDevice(std::string netClass = "/sys/class/net",
                                const device::CommandRunner& runner = device::DefaultRunner(),
                                const device::Systemd& systemd = device::DefaultSystemd())
        : netClass_(std::move(netClass)), runner_(runner), systemd_(systemd) {}

    [[nodiscard]] std::vector<LinkState> Links() const override;
    [[nodiscard]] Result<> SetLink(const std::string& name, bool up) const override;
    [[nodiscard]] UnitState Unit(const std::string& name) const override;
    [[nodiscard]] Result<> UnitCall(device::UnitChange change, const std::string& name) const override;
    [[nodiscard]] Result<> ReloadUnitFiles() const override;
    [[nodiscard]] Result<> ReloadNetworkd() const override;

  private:
    std::string netClass_;
    const device::CommandRunner& runner_;
    const device::Systemd& systemd_;
};

// Takes the state of a scope's files, links and units.
[[nodiscard]] Result<Snapshot> Capture(const Scope& scope, const ChangeDevice& device);
// Whether anything recorded in `before` differs now (files created in the scope's directories
// included).
[[nodiscard]] bool Differs(const Scope& scope, const Snapshot& before, const ChangeDevice& device);

// Puts back everything of the record that differs: files byte for byte with their mode (files the
// change created are removed, deleted ones recreated), unit file states (systemd then reloaded),
// then reloads networkd, switches links back, starts or stops units as they were and restarts the
// scope's restarted units that were running. Every step is tried; the failures are returned, one
// text each, leaving out those the route that made the change would not count (Scope::ignored,
// Scope::reload).
[[nodiscard]] std::vector<std::string> Revert(const ChangeRecord& record, const ChangeDevice& device);

}  // namespace taviro::network_changes
