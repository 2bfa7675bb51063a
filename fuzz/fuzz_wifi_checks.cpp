// The input checks of the Wi-Fi routes that write wpa_supplicant, hostapd and networkd files:
// bodies posted to /api/wifi/config, /api/wifi/ap-config and /api/wifi/interface/config through
// the real handler, use case, service and adapter, against a temporary directory, fake programs
// and a fake systemd. A refused body writes nothing; an accepted one gives files whose lines are
// exactly the template's lines, with no control character in any value, a pass phrase in the station
// file and a channel the access point can use, so no value can add a key, a network block or a path.
//
// Input: byte 0 picks the route; the rest is the JSON body.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "internal/modules/wifi/wifi_handler.hpp"
#include "internal/modules/wifi/wifiscan_wifi_repository.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/http/app.hpp"
#include "support/support.hpp"
#include "unit/wifi/fakes.hpp"

namespace fs = std::filesystem;
namespace http = taviro::shared::http;
namespace wifi = taviro::modules::wifi;

namespace {

// Posts one fuzzed body per input to an in-process app and then inspects the files it left behind.
// A single Device holds the temporary directory, the fakes and the routed handler; it is built on
// the first input and reused, so reset() has to run before each request. The response status
// decides what is checked: 400 demands an untouched device, 200 adds the checks of the station or
// access point file, and both 200 and 500 end in checkNetworkdOnly. The check functions return
// nothing: a broken property goes through fault(), which aborts the process.
[[noreturn]] void fault(const char* what) {
    taviro::fuzz::Fault("fuzz_wifi_checks", what);
}

// The service is given a pointer to the runner member, so a Device must stay at the address where
// it was built. `app` is declared last and therefore destroyed first, which lets go of its handler
// references while the fakes still exist. `tmp` comes first because the path helpers used by the
// constructor read it.
struct Device {
    taviro::testing::TempDir tmp;
    wifi::testing::FakeNl80211Client nl80211;
    wifi::testing::FakeRunner runner;
    wifi::testing::FakeSystemd systemd;
    http::App app;

    fs::path station() const { return tmp.Path() / "wpa_supplicant-mlan0.conf"; }
    fs::path hostapd() const { return tmp.Path() / "hostapd"; }
    fs::path networkd() const { return tmp.Path() / "network"; }

    // Each path handed to the adapter lies below `tmp`, and the service gets the same networkd and
    // hostapd directories as the repository, so both sides look at the same files.
    Device() {
        wifi::WifiPaths paths;
        paths.StationConfig = station().string();
        paths.NetworkdDir = networkd().string();
        paths.InterfacesFile = (tmp.Path() / "interfaces").string();
        paths.HostapdDir = hostapd().string();
        auto repo = std::make_shared<wifi::WifiscanWifiRepository>(nl80211, runner, systemd, paths);
        wifi::WifiServiceSources sources;
        // An empty interface list keeps the links of the machine running the fuzzer from
        // influencing a result through this source.
        sources.Interfaces = [] { return std::vector<taviro::device::NetworkInterface>{}; };
        sources.Runner = &runner;
        sources.NetworkdDir = paths.NetworkdDir;
        sources.HostapdDir = paths.HostapdDir;
        auto handler =
            std::make_shared<wifi::WifiHandler>(std::make_shared<wifi::WifiService>(repo, sources));
        // Each route's lambda holds its own shared reference to the one handler, which therefore
        // lives as long as the app does.
        app.Group("/api/wifi")
            .Post("/config", [handler](http::Ctx& c) { handler->ConfigureWifi(c); })
            .Post("/ap-config", [handler](http::Ctx& c) { handler->ConfigureAP(c); })
            .Post("/interface/config", [handler](http::Ctx& c) { handler->ConfigureInterface(c); });
    }

    // Brings the station file and both directories back to a known state while keeping `tmp`
    // itself, since the adapter was built with paths below it. Removal ignores errors because the
    // station file is often absent, whereas create_directories throws if it cannot give the
    // request its directories. Clearing the fakes matters as much as clearing files: the refusal
    // check reads their call lists, and calls left from an earlier input would look like a change.
    void reset() {
        std::error_code ec;
        for (const auto& p : {station(), hostapd(), networkd()}) fs::remove_all(p, ec);
        fs::create_directories(hostapd());
        fs::create_directories(networkd());
        runner.Clear();
        systemd.Clear();
    }

    // Gives relative names of files and directories, not their contents. That is enough to spot a
    // write after reset(), because the station file is gone and the two directories are empty, so
    // a new file there shows up as a new name.
    std::vector<std::string> listing() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(tmp.Path(), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            out.push_back(fs::relative(it->path(), tmp.Path()).string());
        // Directory iteration has no fixed order, so two listings can only be compared once
        // sorted.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The cast is needed because plain char may be signed: a UTF-8 byte such as 0xc3 would then be
// negative, fall below 0x20 and be reported as a control character. Tab counts as a control
// character too.
bool hasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

// Splits on line feeds and drops them, so "a\nb\n" gives "a" and "b", while "a\nb" is a fault
// because its last line is not terminated. A carriage return stays in the line, where hasControl
// finds it. An empty file gives no lines, which then fails the callers' line counts.
std::vector<std::string> fileLines(const fs::path& p) {
    std::vector<std::string> out;
    auto read = taviro::shared::files::ReadFile(p.string());
    if (!read) fault("written file cannot be read");
    const std::string& text = *read;
    std::string_view s = text;
    while (!s.empty()) {
        auto nl = s.find('\n');
        if (nl == std::string_view::npos) fault("file does not end with a line feed");
        out.emplace_back(s.substr(0, nl));
        s.remove_prefix(nl + 1);
    }
    return out;
}

// The keys of each line of a hostapd file, in template order.
constexpr std::array<std::string_view, 14> kHostapd24 = {"ctrl_interface",
                                                         "ctrl_interface_group",
                                                         "interface",
                                                         "driver",
                                                         "ssid",
                                                         "ignore_broadcast_ssid",
                                                         "hw_mode",
                                                         "channel",
                                                         "macaddr_acl",
                                                         "auth_algs",
                                                         "wpa",
                                                         "wpa_passphrase",
                                                         "wpa_key_mgmt",
                                                         "rsn_pairwise"};
// The order is part of the check. Here `channel` closes the file and `hw_mode` precedes `ssid`,
// unlike in kHostapd24, so a file has to match one list completely and cannot mix the two.
constexpr std::array<std::string_view, 17> kHostapd5 = {"ctrl_interface", "ctrl_interface_group",
                                                        "interface",      "driver",
                                                        "hw_mode",        "ieee80211d",
                                                        "country_code",   "ieee80211n",
                                                        "ieee80211ac",    "wmm_enabled",
                                                        "ssid",           "wpa_passphrase",
                                                        "auth_algs",      "wpa",
                                                        "wpa_key_mgmt",   "rsn_pairwise",
                                                        "channel"};

// Compares count, order and key of the lines. The "=" appended to the key keeps one key from
// passing as a longer one: "wpa=" does not match a line that starts with "wpa_passphrase=".
template <size_t N>
bool keysAre(const std::vector<std::string>& lines, const std::array<std::string_view, N>& keys) {
    if (lines.size() != N) return false;
    for (size_t i = 0; i < N; ++i)
        if (!lines[i].starts_with(std::string(keys[i]) + "=")) return false;
    return true;
}

// Expects nine lines: five leading ones that are not examined, the opening of the network block,
// ssid, psk and the closing brace. A value that smuggled in a line feed would change the count or
// move the brace.
void checkStation(const Device& d) {
    const auto lines = fileLines(d.station());
    if (lines.size() != 9 || lines[5] != "network={" || lines[8] != "}") fault("station file lost its shape");
    for (int i : {6, 7}) {
        const std::string_view l = lines[i];
        const std::string_view key = i == 6 ? "   ssid=\"" : "   psk=\"";
        // The size test guards the subtraction below it. The psk key has 8 characters and ends in
        // a quote, so a line holding only the key would satisfy both starts_with and ends_with
        // with the same quote, and 8 - 8 - 1 would wrap around. For `   psk="abc"` the size is 12,
        // so the 3 characters from offset 8 are searched for a quote.
        if (!l.starts_with(key) || !l.ends_with('"') || l.size() < key.size() + 1 ||
            l.substr(key.size(), l.size() - key.size() - 1).find('"') != std::string_view::npos)
            fault("a station value escaped its quotes");
        if (hasControl(l)) fault("a station value holds a control character");
    }
    if (lines[7] == "   psk=\"\"") fault("a station file without a pass phrase");
}

// Exactly one .conf file may exist after a request, whatever its base name, since reset() emptied
// the directory beforehand.
void checkAccessPoint(const Device& d) {
    std::vector<fs::path> confs;
    for (const auto& e : fs::directory_iterator(d.hostapd())) confs.push_back(e.path());
    if (confs.size() != 1 || confs[0].extension() != ".conf") fault("hostapd file missing or misnamed");
    const auto lines = fileLines(confs[0]);
    if (!keysAre(lines, kHostapd24) && !keysAre(lines, kHostapd5)) fault("hostapd file holds other lines");
    for (const auto& l : lines) {
        if (hasControl(l)) fault("a hostapd value holds a control character");
        if (!l.starts_with("channel=")) continue;
        const int channel = std::atoi(l.c_str() + 8);
        // Accepts 0 to 14 and 36 to 196. Because atoi stops at the first non-digit and gives 0 for
        // text without a number, the line is also rebuilt from the parsed value: "channel=06" and
        // "channel=6x" both parse to 6 but differ from "channel=6", and "channel=x" differs from
        // "channel=0".
        if (channel < 0 || (channel > 14 && channel < 36) || channel > 196 ||
            l != "channel=" + std::to_string(channel))
            fault("a channel the access point cannot use");
    }
}

// Looks at the whole temporary tree, so a name containing "../" or an extra "/" shows up when it
// lands elsewhere below `tmp`. Entries directly in hostapd pass here; whatever else remains must
// sit directly in network and end in .network.
void checkNetworkdOnly(const Device& d) {
    for (const auto& p : d.listing()) {
        const fs::path rel(p);
        if (p == "hostapd" || p == "network" || p == "wpa_supplicant-mlan0.conf" ||
            rel.parent_path() == "hostapd")
            continue;
        if (rel.parent_path() != "network" || rel.extension() != ".network")
            fault("a file written outside its place");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The route byte is read unconditionally further down, so an empty input has to leave first.
    if (size == 0) return 0;
    // Built once because each input only needs the state that reset() restores. The pointer is
    // never deleted, so no Device destructor runs at exit.
    static Device* device = new Device();
    Device& d = *device;
    d.reset();
    constexpr std::array<std::string_view, 3> kRoutes = {"/api/wifi/config", "/api/wifi/ap-config",
                                                         "/api/wifi/interface/config"};
    // The modulo makes each byte value a valid route: 7 gives 7 % 3 = 1, the access point route.
    // An input of one byte sends an empty body.
    const size_t route = data[0] % kRoutes.size();
    http::Request req;
    req.method = "POST";
    req.target = req.path = std::string(kRoutes[route]);
    req.peerIP = "127.0.0.1";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    // Must be taken after reset() and before Handle(), or the comparison for a refused body would
    // measure the wrong change.
    const auto before = d.listing();

    const http::Response res = d.app.Handle(req);
    if (res.status == 400) {
        // Commands and unit calls count as well as files, so a body must be refused before the
        // first side effect, not rolled back after it.
        if (d.listing() != before || !d.runner.Calls().empty() || !d.systemd.Calls().empty())
            fault("a refused body changed the device");
        return 0;
    }
    if (res.status != 200 && res.status != 500) fault("unexpected status");
    if (res.status == 200) {
        if (route == 0) checkStation(d);
        // A 200 without a hostapd file is accepted on this route. The station route has no such
        // exception: a missing file is a fault in fileLines.
        if (route == 1 && !fs::is_empty(d.hostapd())) checkAccessPoint(d);
    }
    checkNetworkdOnly(d);
    return 0;
}
