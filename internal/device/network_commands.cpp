#include "internal/device/network_commands.hpp"

namespace taviro::device {

Result<> NetworkCommands::ReloadNetworkd() const {
    return runner_.Exec({"networkctl", "reload"});
}

Result<> NetworkCommands::ReconfigureInterface(const std::string& name) const {
    return runner_.Exec({"networkctl", "reconfigure", name});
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
