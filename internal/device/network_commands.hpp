#pragma once
// The small network commands several modules share: reload systemd-networkd, re-apply an
// interface's configuration, set a link up or down, restart the wpa_supplicant instance of an
// interface. Programs run without a shell.

#include <string>

#include "internal/device/change_scope.hpp"
#include "internal/device/process.hpp"
#include "internal/device/systemd.hpp"
#include "internal/shared/result.hpp"

namespace taviro::device {

class NetworkCommands {
  public:
    explicit NetworkCommands(const CommandRunner& runner = DefaultRunner(),
                             const Systemd& systemd = DefaultSystemd())
        : runner_(runner), systemd_(systemd) {}

    // `networkctl reload`; fails when it cannot start or exits non-zero.
    [[nodiscard]] Result<> ReloadNetworkd() const;
    // `networkctl reconfigure <name>`: networkd applies the interface's file again even when it did
    // not change (a reload alone leaves the link as it is). Fails with networkctl's own message
    // (its standard error), or "exit status N" when it says nothing.
    [[nodiscard]] Result<> ReconfigureInterface(const std::string& name) const;
    // `ip link set <name> up|down`; the name is one argument.
    [[nodiscard]] Result<> ToggleInterface(const std::string& name, bool up) const;
    // RestartUnit of "wpa_supplicant@<iface>.service".
    [[nodiscard]] Result<> RestartWpaSupplicant(const std::string& iface) const;

    // What ToggleInterface changes: the up/down state of the links.
    [[nodiscard]] static ChangeScope ToggleScope() {
        ChangeScope s;
        s.links = true;
        return s;
    }

  private:
    const CommandRunner& runner_;
    const Systemd& systemd_;
};

// The same through the production runner and systemd client.
[[nodiscard]] Result<> ReloadNetworkd();
[[nodiscard]] Result<> ToggleInterface(const std::string& name, bool up);
[[nodiscard]] Result<> RestartWpaSupplicant(const std::string& iface);

}  // namespace taviro::device
