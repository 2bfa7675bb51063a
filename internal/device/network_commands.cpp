/*
 * Runs `networkctl` and `ip` through the runner and restarts units through the systemd client.
 * Each method hands failure back as a Result, and the free functions at the end forward to one
 * shared instance built with the default runner and client.
 */
#include "internal/device/network_commands.hpp"

#include "internal/shared/text/text.hpp"

namespace taviro::device {

Result<> NetworkCommands::ReloadNetworkd() const {
    return runner_.Exec({"networkctl", "reload"});
}

Result<> NetworkCommands::ReconfigureInterface(const std::string& name) const {
    // Run rather than Exec, because the exit status and standard error are needed below to build
    // the message; a missing result means there is no exit status to look at.
    auto run = runner_.Run({"networkctl", "reconfigure", name});
    if (!run) return std::unexpected(run.error());
    if (run->status == 0) return {};
    // networkctl says why (an interface it does not know, say) on its standard error.
    if (auto said = shared::text::Trim(run->err); !said.empty()) return Fail(std::string(said));
    return Failf("exit status {}", run->status);
}

Result<> NetworkCommands::ToggleInterface(const std::string& name, bool up) const {
    return runner_.Exec({"ip", "link", "set", name, up ? "up" : "down"});
}

Result<> NetworkCommands::RestartWpaSupplicant(const std::string& iface) const {
    if (!systemd_.Restart("wpa_supplicant@" + iface + ".service")) {
        return Fail("failed to restart wpa_supplicant service");
    }
    return {};
}

namespace {
// Built on the first call and then shared by the free functions below.
const NetworkCommands& defaultCommands() {
    static const NetworkCommands commands;
    return commands;
}
}  // namespace

Result<> ReloadNetworkd() {
    return defaultCommands().ReloadNetworkd();
}
Result<> ToggleInterface(const std::string& name, bool up) {
    return defaultCommands().ToggleInterface(name, up);
}
Result<> RestartWpaSupplicant(const std::string& iface) {
    return defaultCommands().RestartWpaSupplicant(iface);
}

}  // namespace taviro::device
