/*
 * Answers the network module's questions from live device state and turns its requests into
 * networkd file edits and commands. Reads go through the sources in device_, so a caller can
 * substitute them, and missing Wi-Fi or telemetry data becomes a default value instead of an
 * error. An interface edit ends in a networkd reload, whereas file actions stop once the directory
 * is changed and leave the reload to a separate call. The functions that list, read or change
 * files directly hold the shared networkd lock while they do so.
 */
#include "internal/modules/network/system_network_repository.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "internal/device/wpa_cli_text.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::modules::network {
namespace {

constexpr std::string_view kCellularUnit = "dorvel-net.service";

using shared::text::Trim;

// The names in `dir` that `keep` accepts, in ascending byte order. A directory that does not exist
// lists nothing; any other failure to open it is an error.
template <class Keep>
Result<std::vector<std::string>> listNames(const std::string& dir, Keep keep) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return std::unexpected(PathError("open", dir, errno));
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (keep(name)) names.emplace_back(name);
    }
    ::closedir(d);
    // readdir promises no order, so this sort is what gives callers a stable list.
    std::sort(names.begin(), names.end());
    return names;
}

// Falls back both when the read failed and when WholeValue yields no number, so callers get
// printable text either way: a failed read with fallback "0" returns "0".
std::string wholeText(const Result<double>& v, std::string_view fallback) {
    auto n = v ? device::WholeValue(*v) : std::nullopt;
    return n ? std::to_string(*n) : std::string(fallback);
}

}  // namespace

// config_ is built from device_, which has already taken over the argument; this relies on device_
// being declared before config_ in the class.
SystemNetworkRepository::SystemNetworkRepository(NetworkDevice device)
    : device_(std::move(device)), config_(device_.NetworkdDir) {}

Result<std::vector<NetworkInterface>> SystemNetworkRepository::GetEnrichedInterfaces() const {
    std::vector<NetworkInterface> out;
    for (const auto& i : device_.Inventory()) out.push_back(NetworkInterface::FromInventory(i));
    return out;
}

// Stops at the first interface that reports a completed connection; until then Iface holds the
// latest name tried. If the directory cannot be listed, status stays as it came in.
void SystemNetworkRepository::walkWifi(std::string_view prefix, WifiStatus& status) const {
    auto names = listNames(device_.SysClassNet, [&](std::string_view n) { return n.starts_with(prefix); });
    if (!names) return;
    for (const auto& name : *names) {
        status.Iface = name;
        status.Enabled = true;
        auto run = device_.Runner->Run({"wpa_cli", "-i", name, "status"});
        // A command that could not run or exited non-zero leaves the interface marked as enabled
        // but not connected, and the walk tries the next name.
        if (!run || run->status != 0) continue;
        if (run->out.find("wpa_state=COMPLETED") == std::string::npos) continue;
        status.Connected = true;
        std::string_view rest = run->out;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = Trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            // The match is tied to the start of the line, so a "bssid=" line is passed over. For
            // "ssid=Home" the five characters of the key are cut off and "Home" is decoded.
            if (line.starts_with("ssid=")) {
                status.SSID = device::DecodeWpaCliText(Trim(line.substr(5)));
                break;
            }
        }
        return;
    }
}

Result<WifiStatus> SystemNetworkRepository::GetWifiStatus() const {
    WifiStatus status;
    // One status object passes through the walks in turn; a prefix that matches no interface
    // leaves it untouched.
    for (auto prefix : device::kOnboardWifiPrefixes) walkWifi(prefix, status);
    return status;
}

Result<CellularStatus> SystemNetworkRepository::GetCellularStatus() const {
    CellularStatus s;
    s.Enabled = device_.Systemd->Active(std::string(kCellularUnit));
    auto connected = device_.Telemetry("net", "connected");
    // A failed read counts as not connected, as does a value other than exactly 1.
    s.Connected = connected && *connected == 1;
    s.Operator = wholeText(device_.Telemetry("net", "gsm.cell0.plmn"), "Unknown");
    s.Signal = wholeText(device_.Telemetry("net", "gsm.q"), "0");
    auto rat = device_.Telemetry("net", "gsm.rat");
    s.Technology = rat ? device::TechnologyName(*rat) : "Unknown";
    return s;
}

Result<> SystemNetworkRepository::ConfigureInterface(const NetworkConfig& config) const {
    // UpdateInterfaceConfig holds the networkd lock for its own edit.
    if (auto updated = config_.UpdateInterfaceConfig(config.Interface, config.DHCP, config.Address,
                                                     config.Gateway, config.DNS);
        !updated)
        return updated;
    // Reached only after the file was updated. If the reload fails, its error is returned and the
    // edited file stays in place.
    return commands().ReloadNetworkd();
}

Result<> SystemNetworkRepository::ToggleInterface(const std::string& name, bool up) const {
    return commands().ToggleInterface(name, up);
}

Result<> SystemNetworkRepository::ToggleInterfaceUpDown(const std::string& name,
                                                        const std::string& action) const {
    return commands().ToggleInterface(name, action == "up");
}

Result<> SystemNetworkRepository::ReloadInterface(const std::string& name) const {
    // The reload comes first so that networkd has read the current files before it reconfigures
    // the link; if it fails, the link is not touched.
    if (auto reloaded = commands().ReloadNetworkd(); !reloaded || name.empty()) return reloaded;
    return commands().ReconfigureInterface(name);
}

Result<> SystemNetworkRepository::ReloadSystemd() const {
    return commands().ReloadNetworkd();
}

std::string SystemNetworkRepository::path(std::string_view filename) const {
    return fmt::format("{}/{}", device_.NetworkdDir, filename);
}

Result<std::vector<NetworkConfigFile>> SystemNetworkRepository::ListConfigFiles() const {
    std::lock_guard lock(device::NetworkdLock());
    // What the pattern "*.network" matches: names ending so, hidden names left out.
    auto names = listNames(device_.NetworkdDir,
                           [](std::string_view n) { return n.ends_with(".network") && !n.starts_with('.'); });
    if (!names) return std::unexpected(names.error());
    std::vector<NetworkConfigFile> files;
    for (const auto& name : *names) {
        auto content = shared::files::ReadFile(path(name));
        // A file that cannot be read is still listed, with empty content, so one bad entry does
        // not hide the others.
        files.push_back({name, extractPriority(name), content ? std::move(*content) : std::string(), true});
    }
    return files;
}

Result<NetworkConfigFile> SystemNetworkRepository::GetConfigFile(const std::string& filename) const {
    std::lock_guard lock(device::NetworkdLock());
    auto content = shared::files::ReadFile(path(filename));
    // A failed read is not an error here: the result carries empty content and a false last field,
    // which tells it apart from a file that is really empty.
    return NetworkConfigFile{filename, extractPriority(filename),
                             content ? std::move(*content) : std::string(), content.has_value()};
}

Result<> SystemNetworkRepository::ManageConfigFile(const ConfigFileOperation& op) const {
    std::lock_guard lock(device::NetworkdLock());
    const std::string target = path(op.Filename);
    if (op.Action == "create" || op.Action == "update") return device::WriteNetworkdFile(target, op.Content);
    if (op.Action == "delete") {
        if (::unlink(target.c_str()) == 0) return {};
        // Saved before rmdir can overwrite errno, so the error reported below is the one from
        // unlink.
        int err = errno;
        // unlink refuses directories with one of these two codes. rmdir then removes the entry
        // only if it is an empty directory.
        if ((err == EISDIR || err == EPERM) && ::rmdir(target.c_str()) == 0) return {};
        return std::unexpected(PathError("remove", target, err));
    }
    if (op.Action == "rename") {
        const std::string to = path(op.NewName);
        // Both names lie in the networkd directory; an existing file under the new name is
        // replaced.
        if (::rename(target.c_str(), to.c_str()) == 0) return {};
        return Failf("rename {} {}: {}", target, to, ErrnoText(errno));
    }
    return Failf("invalid action: {}", op.Action);
}

}  // namespace taviro::modules::network
