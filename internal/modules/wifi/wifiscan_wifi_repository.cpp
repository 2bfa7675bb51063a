#include "internal/modules/wifi/wifiscan_wifi_repository.hpp"

#include "internal/modules/wifi/unit_steps.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "internal/device/wpa_cli_text.hpp"
#include "internal/modules/wifi/wpa_rules.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::modules::wifi {
namespace {

using shared::text::Trim;

// A decimal integer with an optional sign, and nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// The interface scans and the status run on: "mlan0" when listed, else the first one.
const Nl80211Interface& stationInterface(const std::vector<Nl80211Interface>& ifaces) {
    for (const auto& i : ifaces)
        if (i.Name == kStationInterface) return i;
    return ifaces.front();
}

// Each value stands between double quotes, but a raw key, which wpa_supplicant reads unquoted; the
// API refuses quotes and line breaks in them.
std::string stationConfig(std::string_view ssid, std::string_view psk) {
    return fmt::format(
        "ctrl_interface=/var/run/wpa_supplicant\n"
        "ctrl_interface_group=root\n"
        "update_config=1\n"
        "ap_scan=1\n"
        "\n"
        "network={{\n"
        "   ssid=\"{}\"\n"
        "   psk={}\n"
        "}}\n",
        ssid, IsRawKey(psk) ? std::string(psk) : fmt::format("\"{}\"", psk));
}

// The station and access point files hold keys: readable by their owner only (0600), whatever
// their mode was; an existing file keeps its owner and group.
Result<> writeSecret(const std::string& path, std::string_view content) {
    return shared::files::WriteFileAtomic(path, content, 0600, shared::files::OwnerOf(path));
}

// hostapd takes a pass phrase as wpa_passphrase= and a raw key as wpa_psk=.
std::string hostapdKey(std::string_view key) {
    return fmt::format("{}={}", IsRawKey(key) ? "wpa_psk" : "wpa_passphrase", key);
}

// The station file SetupNetworkd leaves until a real network is configured.
constexpr std::string_view kPlaceholderStationConfig =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "ctrl_interface_group=root\n"
    "update_config=1\n"
    "ap_scan=1\n"
    "\n"
    "autoscan=periodic:10\n"
    "disable_scan_offload=1\n"
    "\n"
    "network={\n"
    "   ssid=\"<yourssid>\"\n"
    "   psk=\"<wifi_key_here>\"\n"
    "}\n";

constexpr std::string_view kStationNetworkd =
    "[Match]\n"
    "Name=mlan0\n"
    "\n"
    "[Network]\n"
    "DHCP=yes\n"
    "IgnoreCarrierLoss=3s\n"
    "\n"
    "[DHCP]\n"
    "RouteMetric=1\n";

std::string hostapd24(const APConfig& ap) {
    return fmt::format(
        "ctrl_interface=/var/run/hostapd\n"
        "ctrl_interface_group=0\n"
        "interface={}\n"
        "driver=nl80211\n"
        "ssid={}\n"
        "ignore_broadcast_ssid=0\n"
        "hw_mode=g\n"
        "channel={}\n"
        "macaddr_acl=0\n"
        "auth_algs=1\n"
        "wpa=2\n"
        "{}\n"
        "wpa_key_mgmt=WPA-PSK\n"
        "rsn_pairwise=CCMP\n",
        ap.Interface, ap.SSID, ap.Channel, hostapdKey(ap.Password));
}

std::string hostapd5(const APConfig& ap) {
    return fmt::format(
        "ctrl_interface=/var/run/hostapd\n"
        "ctrl_interface_group=0\n"
        "interface={}\n"
        "driver=nl80211\n"
        "hw_mode=a\n"
        "ieee80211d=1\n"
        "country_code=ES\n"
        "ieee80211n=1\n"
        "ieee80211ac=1\n"
        "wmm_enabled=1\n"
        "ssid={}\n"
        "{}\n"
        "auth_algs=1\n"
        "wpa=2\n"
        "wpa_key_mgmt=WPA-PSK\n"
        "rsn_pairwise=CCMP\n"
        "channel={}\n",
        ap.Interface, ap.SSID, hostapdKey(ap.Password), ap.Channel);
}

// The per-interface hostapd instance of an access point.
std::string accessPointUnit(std::string_view iface) {
    return fmt::format("hostapd@{}.service", iface);
}

std::string apNetworkd(std::string_view iface) {
    const std::string_view prefix = iface == "uap1" ? "192.168.21" : "192.168.20";
    return fmt::format(
        "[Match]\n"
        "Name={}\n"
        "\n"
        "[Network]\n"
        "DHCPServer=yes\n"
        "Address={}.1/24\n"
        "IPForward=ipv4\n"
        "IPMasquerade=yes\n"
        "\n"
        "[DHCPServer]\n"
        "# From {}.[100-120]\n"
        "PoolOffset=100\n"
        "PoolSize=20\n"
        "EmitDNS=yes\n"
        "DNS=1.1.1.1\n",
        iface, prefix, prefix);
}

}  // namespace

int SignalQuality(int32_t mbm) {
    if (mbm <= -8000) return 1;
    if (mbm <= -7000) return 2;
    if (mbm <= -6000) return 3;
    if (mbm <= -5000) return 4;
    if (mbm <= -3000) return 5;
    return 1;
}

std::string BandOf(int64_t mhz) {
    return mhz < 5000 ? "2.4GHz" : "5GHz";
}

Result<std::vector<WifiNetwork>> WifiscanWifiRepository::ScanNetworks() const {
    auto conn = wifi_.Open();
    if (!conn) return Wrap("error creating wifi client", conn.error());
    auto ifaces = (*conn)->Interfaces();
    if (!ifaces) return Wrap("error getting interfaces", ifaces.error());
    if (ifaces->empty()) return Fail("no wifi interfaces found");
    const auto& iface = stationInterface(*ifaces);

    if (auto scanned = (*conn)->Scan(iface, kScanDeadline); !scanned)
        return Wrap("error requesting scan", scanned.error());
    auto results = (*conn)->ScanResults(iface);
    if (!results) return Wrap("error getting access points", results.error());
    if (results->empty()) return Fail("no networks found");

    std::vector<WifiNetwork> networks;
    for (const auto& bss : *results) {
        std::string ssid = SSIDText(bss.SSID);
        if (ssid.empty()) continue;  // hidden network
        networks.push_back({std::move(ssid), FormatHardwareAddress(bss.BSSID), SignalQuality(bss.Signal),
                            IsEncrypted(bss.RSN)});
    }
    return networks;
}

WifiStatus WifiscanWifiRepository::GetStatus() const {
    auto out = runner_.Output({"wpa_cli", "-i", std::string(kStationInterface), "status"});
    if (!out) return nl80211Status();

    WifiStatus status;
    status.Enabled = true;
    std::string state;
    std::string_view rest = *out;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto line = Trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.starts_with("ssid=")) {
            status.SSID = device::DecodeWpaCliText(Trim(line.substr(5)));
        } else if (line.starts_with("wpa_state=")) {
            state = std::string(Trim(line.substr(10)));
        } else if (line.starts_with("freq=")) {
            if (auto mhz = parseInt(Trim(line.substr(5)))) status.Frequency = BandOf(*mhz);
        }
    }
    status.Connected = state == "COMPLETED" && !status.SSID.empty();
    return status;
}

WifiStatus WifiscanWifiRepository::nl80211Status() const {
    WifiStatus status;
    auto conn = wifi_.Open();
    if (!conn) return status;
    auto ifaces = (*conn)->Interfaces();
    if (!ifaces || ifaces->empty()) return status;
    const auto& iface = stationInterface(*ifaces);
    status.Enabled = true;
    auto stations = (*conn)->Stations(iface);
    if (!stations || stations->empty()) return status;

    auto results = (*conn)->ScanResults(iface);
    if (results && !results->empty()) {
        // The station of a client interface is its access point: the scan result with that BSSID
        // names the network. Without one, the strongest result is taken (the first on a tie).
        const Nl80211BSS* chosen = nullptr;
        for (const auto& bss : *results) {
            for (const auto& sta : *stations)
                if (!chosen && bss.BSSID == sta.MAC) chosen = &bss;
        }
        if (!chosen) {
            chosen = &results->front();
            for (const auto& bss : *results)
                if (bss.Signal > chosen->Signal) chosen = &bss;
        }
        status.SSID = SSIDText(chosen->SSID);
        status.Frequency = BandOf(chosen->Frequency);
    }
    status.Connected = !status.SSID.empty();
    return status;
}

Result<> WifiscanWifiRepository::Configure(const WifiConfig& config) const {
    if (auto ok = writeSecret(paths_.StationConfig, stationConfig(config.SSID, config.Password)); !ok)
        return ok;
    return commands_.RestartWpaSupplicant(std::string(kStationInterface));
}

Result<> WifiscanWifiRepository::SetEnabled(bool on) const {
    return runner_.Exec({"ulvane-bt-wifi", on ? "1" : "0"});
}

bool WifiscanWifiRepository::IsNetworkdConfigured() const {
    return systemd_.Enabled(std::string(kNetworkdService)) && !systemd_.Enabled("networking.service") &&
           systemd_.Enabled(std::string(kStationService));
}

Result<> WifiscanWifiRepository::SetupNetworkd() const {
    // The classic scripts give way; a real refusal among these steps shows again in the enable steps
    // or in IsNetworkdConfigured.
    for (const auto& step : SetupNetworkdIgnoredSteps()) (void)systemd_.Apply(step.change, step.unit);

    if (!systemd_.Enable(std::string(kNetworkdService))) return Fail("failed to enable systemd-networkd");
    if (!systemd_.Enable(std::string(kStationService))) return Fail("failed to enable wpa_supplicant@mlan0");
    // Nothing is started here, so systemd is told of the changed unit files now.
    if (auto reloaded = systemd_.ReloadUnitFiles(); !reloaded)
        return Wrap("failed to reload systemd", reloaded.error());

    struct stat st {};
    if (::lstat(paths_.InterfacesFile.c_str(), &st) == 0) {
        const std::string backup = paths_.InterfacesFile + ".bak";
        if (std::rename(paths_.InterfacesFile.c_str(), backup.c_str()) != 0)
            return Wrap("failed to backup interfaces file",
                        PathError("rename", paths_.InterfacesFile + " " + backup, errno));
    }
    if (auto ok = writeSecret(paths_.StationConfig, kPlaceholderStationConfig); !ok)
        return Wrap("failed to create wpa_supplicant config", ok.error());
    if (auto ok = shared::files::MakeDirs(networkd_.Dir(), 0755); !ok)
        return Wrap("failed to create network directory", ok.error());
    if (auto ok = networkd_.WriteInterfaceFile(kStationInterface, "05-mlan0.network", kStationNetworkd); !ok)
        return Wrap("failed to create network config", ok.error());
    // networkd takes the file over when it next starts; on a device moving from the classic scripts
    // it usually does not run yet, so the reload failing is the normal case there.
    (void)commands_.ReloadNetworkd();
    return {};
}

Result<> WifiscanWifiRepository::ConfigureAP(const APConfig& config) const {
    const std::string unit = accessPointUnit(config.Interface);
    if (!config.Enabled) {
        for (const auto& step : AccessPointStopSteps(unit)) (void)systemd_.Apply(step.change, step.unit);
        // As the steps above, a failed reload is logged by the unit control and changes nothing here.
        (void)systemd_.ReloadUnitFiles();
        return {};
    }
    if (config.SSID.empty() || config.Password.size() < 8)
        return Fail("SSID required and password must be at least 8 characters");

    const std::string hostapd = config.Channel >= 36 ? hostapd5(config) : hostapd24(config);
    if (auto ok = writeSecret(fmt::format("{}/{}.conf", paths_.HostapdDir, config.Interface), hostapd); !ok)
        return Wrap("failed to write hostapd config", ok.error());
    if (auto ok = networkd_.WriteInterfaceFile(
            config.Interface, fmt::format("20-{}.network", config.Interface), apNetworkd(config.Interface));
        !ok)
        return Wrap("failed to write network config", ok.error());

    // A per-interface unit left masked shows in the enable step below.
    for (const auto& step : AccessPointHandoverSteps(unit)) (void)systemd_.Apply(step.change, step.unit);
    if (!systemd_.Enable(unit)) return Failf("failed to enable {}", unit);
    // Without the reload a running networkd keeps the old address and DHCP server of the interface.
    // Where networkd does not run (the classic scripts still serve), it reads the file when it starts.
    if (auto reloaded = commands_.ReloadNetworkd();
        !reloaded && systemd_.Active(std::string(kNetworkdService)))
        return Wrap("failed to reload networkd", reloaded.error());
    // Also refused when systemd cannot be reloaded after the unit file changes above, or when the
    // job does not end "done".
    if (!systemd_.Restart(unit)) return Failf("failed to start {}", unit);
    return {};
}

device::ChangeScope WifiscanWifiRepository::ConfigureScope() const {
    device::ChangeScope s;
    s.files = {paths_.StationConfig};
    s.units = {std::string(kStationService)};
    s.restarts = s.units;
    return s;
}

device::ChangeScope WifiscanWifiRepository::SetEnabledScope() {
    // The radio tool takes the Wi-Fi links down or brings them back.
    device::ChangeScope s;
    s.links = true;
    return s;
}

device::ChangeScope WifiscanWifiRepository::SetupNetworkdScope() const {
    device::ChangeScope s;
    s.dirs = {networkd_.Dir()};
    s.files = {paths_.StationConfig, paths_.InterfacesFile, paths_.InterfacesFile + ".bak"};
    s.units = {"networking.service",          "dnsmasq.service",         "wpa_supplicant.service",
               std::string(kNetworkdService), "wpa_supplicant@.service", std::string(kStationService)};
    s.ignored = SetupNetworkdIgnoredSteps();
    // networkd usually does not run yet on a device leaving the classic scripts.
    s.reload = device::ChangeScope::NetworkdReload::Ignored;
    return s;
}

device::ChangeScope WifiscanWifiRepository::ConfigureAPScope(std::string_view iface) const {
    device::ChangeScope s;
    s.dirs = {networkd_.Dir(), paths_.HostapdDir};
    s.units = {"hostapd.service"};
    const bool plain = device::IsValidInterfaceName(iface);
    const std::string unit = plain ? accessPointUnit(iface) : std::string();
    s.ignored = AccessPointHandoverSteps(unit);
    std::erase_if(s.ignored, [](const device::UnitStep& step) { return step.unit.empty(); });
    if (plain) {
        s.units.push_back(unit);
        s.restarts.push_back(unit);
        for (auto& step : AccessPointStopSteps(unit)) s.ignored.push_back(std::move(step));
    }
    // ConfigureAP counts a failed networkd reload only while networkd runs.
    s.reload = device::ChangeScope::NetworkdReload::CountsWhileNetworkdRuns;
    return s;
}

device::ChangeScope WifiscanWifiRepository::ConfigureAPReach() const {
    auto s = ConfigureAPScope({});
    s.units.push_back(accessPointUnit("*"));
    return s;
}

}  // namespace taviro::modules::wifi
