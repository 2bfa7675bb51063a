// The Wi-Fi routes' answers through the whole chain (handler, use case, service, adapter) with the
// device replaced by fakes and a temporary directory: body checks before any file is written, the
// 409 answer, the null lists, and each route's success and failure bodies.
#include "internal/modules/wifi/wifi_handler.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes.hpp"
#include "internal/modules/wifi/wifiscan_wifi_repository.hpp"
#include "internal/shared/http/app.hpp"
#include "support/support.hpp"

namespace taviro::modules::wifi {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using shared::http::Ctx;
using taviro::testing::TempDir;
using ::testing::ElementsAre;
using testing::FakeNl80211Client;
using testing::FakeRunner;
using testing::FakeSystemd;
using ::testing::IsEmpty;

// Each request enters through App::Handle and runs through the real handler, service and
// repository, which are wired to a fake nl80211 client, command runner and systemd, and to paths
// in a temporary directory. call() reduces the response to this status and body pair, which the
// tests compare with the expected answer. They then look at the files written and the calls the
// fakes recorded. Failures and canned outputs set on a fake can affect later requests in the same
// test, so the order of steps matters.
struct Answer {
    int status;
    std::string body;
};

class WifiHandlerTest : public ::testing::Test {
  protected:
    WifiHandlerTest() {
        // Just the directories exist at the start; the interfaces file named below is not created.
        for (auto d : {"wpa_supplicant", "hostapd", "network"}) fs::create_directories(tmp_.Path() / d);
        // These paths keep the adapter's files inside the temporary directory, away from the
        // machine's own network configuration.
        WifiPaths paths;
        paths.StationConfig = station();
        paths.NetworkdDir = (tmp_.Path() / "network").string();
        paths.InterfacesFile = (tmp_.Path() / "interfaces").string();
        paths.HostapdDir = (tmp_.Path() / "hostapd").string();
        // paths is passed without a move because its directories are read again below for the
        // service.
        auto repo = std::make_shared<WifiscanWifiRepository>(wifi_, runner_, systemd_, paths);
        WifiServiceSources sources;
        // Called when the service needs the list, so a test could fill interfaces_ after
        // construction; it stays empty in the tests here.
        sources.Interfaces = [this] { return interfaces_; };
        // The service and the repository share one runner, so Calls() shows the commands of both
        // in a single sequence.
        sources.Runner = &runner_;
        sources.NetworkdDir = paths.NetworkdDir;
        sources.HostapdDir = paths.HostapdDir;
        auto handler = std::make_shared<WifiHandler>(std::make_shared<WifiService>(repo, std::move(sources)));
        // Turns a handler method into a route callback. Each callback holds a share of the
        // handler, which thus lives as long as the routes in app_.
        auto route = [handler](void (WifiHandler::*op)(Ctx&)) {
            return [handler, op](Ctx& c) { ((*handler).*op)(c); };
        };
        app_.Group("/api/wifi")
            .Get("/interfaces", route(&WifiHandler::GetWifiInterfaces))
            .Post("/interface/config", route(&WifiHandler::ConfigureInterface))
            .Post("/interface/toggle", route(&WifiHandler::ToggleInterface))
            .Get("/hotspot/status", route(&WifiHandler::GetHotspotStatus))
            .Get("/scan", route(&WifiHandler::ScanNetworks))
            .Get("/status", route(&WifiHandler::GetWifiStatus))
            .Post("/config", route(&WifiHandler::ConfigureWifi))
            .Post("/enable", route(&WifiHandler::SetWifiEnabled))
            .Post("/setup-networkd", route(&WifiHandler::SetupNetworkd))
            .Post("/ap-config", route(&WifiHandler::ConfigureAP))
            .Post("/ap-toggle", route(&WifiHandler::ToggleAP));
    }

    // Needs nothing but tmp_, so the constructor can already call it. Tests name the same file by
    // its relative path, and the two must stay in step.
    std::string station() const {
        return (tmp_.Path() / "wpa_supplicant" / "wpa_supplicant-mlan0.conf").string();
    }

    // The Content-Type is sent even with an empty body, unless type is empty too. No user cookie
    // is sent.
    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& type = "application/json") {
        shared::http::Request r;
        r.method = method;
        r.target = r.path = path;
        r.peerIP = "127.0.0.1";
        r.body = body;
        if (!type.empty()) r.headers.emplace_back("Content-Type", type);
        auto res = app_.Handle(r);
        return {res.status, res.body};
    }
    Answer post(const std::string& path, const std::string& body) { return call("POST", path, body); }

    // The directory and the fakes are declared before app_ and so outlive it, along with the
    // handler chain its routes hold.
    TempDir tmp_;
    FakeNl80211Client wifi_;
    FakeRunner runner_;
    FakeSystemd systemd_;
    std::vector<device::NetworkInterface> interfaces_;
    shared::http::App app_;
};

const Answer kInvalid{400, R"({"error":"invalid request"})"};
const Answer kSuccess{200, R"({"success":true})"};

// EXPECT_EQ finds this operator through the namespace of Answer, so it has to stay in the same
// namespace as the struct.
bool operator==(const Answer& a, const Answer& b) {
    return a.status == b.status && a.body == b.body;
}
// gtest calls this for its failure messages; without it an Answer would be printed as raw bytes.
void PrintTo(const Answer& a, std::ostream* os) {
    *os << a.status << " " << a.body;
}

TEST_F(WifiHandlerTest, StationConfigurationRefusesUnsafeValuesBeforeWriting) {
    // A known file is put in place first, so that an unchanged text proves that no refused body
    // was written.
    const std::string before = "network={\n   ssid=\"Kept\"\n}\n";
    tmp_.Write("wpa_supplicant/wpa_supplicant-mlan0.conf", before);
    const std::string bodies[] = {
        R"({"ssid":"Ho\"me","password":"password"})",
        R"({"ssid":"Home","password":"pass\nword"})",
        R"({"ssid":"Home\r","password":"password"})",
        R"({"ssid":"Home","password":"pass\"word"})",
        R"({"ssid":"Home","password":12345678})",
        R"(["Home"])",
        "not json",
        // Control characters of any kind, and a missing pass phrase.
        R"({"ssid":"Ho\u0000me","password":"password"})",
        R"({"ssid":"Home","password":"pass\u000bword"})",
        R"({"ssid":"Home\t","password":"password"})",
        R"({"ssid":"Home","password":"password\u007f"})",
        R"({"ssid":"Home","password":""})",
        R"({"ssid":"Home"})",
    };
    for (const auto& body : bodies) EXPECT_EQ(post("/api/wifi/config", body), kInvalid) << body;
    // The same body is accepted as JSON further down; here the content type alone causes the
    // refusal.
    EXPECT_EQ(call("POST", "/api/wifi/config", R"({"ssid":"Home","password":"password"})", "text/plain"),
              kInvalid);
    EXPECT_EQ(tmp_.Read("wpa_supplicant/wpa_supplicant-mlan0.conf"), before);
    // A refused body doesn't reach systemd either, so no service is restarted for it.
    EXPECT_THAT(systemd_.Calls(), IsEmpty());

    EXPECT_EQ(post("/api/wifi/config", R"({"SSID":"Home","Password":"pass word\\"})"), kSuccess);
    EXPECT_THAT(tmp_.Read("wpa_supplicant/wpa_supplicant-mlan0.conf"),
                ::testing::HasSubstr("   ssid=\"Home\"\n   psk=\"pass word\\\"\n"));
    // From here on the restart fails, and the client gets a fixed text about the service.
    systemd_.Fail(device::UnitChange::Restart, "wpa_supplicant@mlan0.service");
    EXPECT_EQ(post("/api/wifi/config", R"({"ssid":"Home","password":"password"})"),
              (Answer{500, R"({"error":"failed to restart wpa_supplicant service"})"}));
}

TEST_F(WifiHandlerTest, NameAndKeyBoundsOfBothFiles) {
    // Bytes count, not characters: "é" is two. The access point keeps its own answer for an empty
    // name or a short pass phrase.
    const std::string e16 = [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += "\u00e9";
        return s;
    }();
    // 64 hexadecimal digits in mixed case, which count as a ready key and not as a pass phrase.
    const std::string hex = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    // This rule answers with status 500, while the other refusals in the table give 400.
    const Answer apRule{500, R"({"error":"SSID required and password must be at least 8 characters"})"};
    struct Case {
        std::string ssid;
        std::string password;
        Answer station;
        Answer ap;
    };
    // A name has 1 to 32 bytes; a pass phrase has 8 to 63 bytes, or the value is a key of exactly
    // 64 hexadecimal digits. The mixed row is 32 bytes from e16, 30 from its first 15 characters
    // and 1 for "x": 63 bytes in 32 characters. With "g" in front the length is still 64, but it
    // is no key.
    const Case cases[] = {
        {"", "password", kInvalid, apRule},
        {e16, "password", kSuccess, kSuccess},        // 32 bytes
        {e16 + "x", "password", kInvalid, kInvalid},  // 33 bytes
        {"AP", "1234567", kInvalid, apRule},
        {"AP", "12345678", kSuccess, kSuccess},
        {"AP", std::string(63, 'p'), kSuccess, kSuccess},
        {"AP", e16 + e16.substr(0, 30) + "x", kSuccess, kSuccess},  // 31 x "é" + "x": 63 bytes
        {"AP", e16 + e16, kInvalid, kInvalid},                      // 64 bytes, no key
        {"AP", hex, kSuccess, kSuccess},
        {"AP", "g" + hex.substr(1), kInvalid, kInvalid},
        {"AP", hex + "0", kInvalid, kInvalid},
        {"AP", std::string(70, 'p'), kInvalid, kInvalid},
    };
    for (const auto& c : cases) {
        // The values go into the JSON unescaped, so a row must not hold quotes, backslashes or
        // control characters. Doubled braces are fmt's way to write a single one.
        const std::string station = fmt::format(R"({{"ssid":"{}","password":"{}"}})", c.ssid, c.password);
        EXPECT_EQ(post("/api/wifi/config", station), c.station) << station;
        const std::string ap =
            fmt::format(R"({{"interface":"uap0","enabled":true,"ssid":"{}","password":"{}","channel":6}})",
                        c.ssid, c.password);
        EXPECT_EQ(post("/api/wifi/ap-config", ap), c.ap) << ap;
    }
    // Nothing refused reached a file: the last files are those of the last accepted body.
    EXPECT_THAT(tmp_.Read("wpa_supplicant/wpa_supplicant-mlan0.conf"),
                ::testing::HasSubstr("psk=" + hex + "\n"));
    // A key is written without quotes, under wpa_psk. The closing newline matters: the refused row
    // with one more digit would otherwise match as well.
    EXPECT_THAT(tmp_.Read("hostapd/uap0.conf"), ::testing::HasSubstr("\nwpa_psk=" + hex + "\n"));

    // Switching an access point off needs neither name nor key, whatever they hold.
    EXPECT_EQ(post("/api/wifi/ap-config", fmt::format(R"({{"interface":"uap0","ssid":"{}","password":"{}"}})",
                                                      std::string(40, 's'), std::string(70, 'p'))),
              kSuccess);
}

TEST_F(WifiHandlerTest, RadioSwitch) {
    // {} means off: the tool runs with "0" and networkd is not asked.
    EXPECT_EQ(post("/api/wifi/enable", "{}"), kSuccess);
    // The missing "enabled" counts as false.
    EXPECT_THAT(runner_.Calls(), ElementsAre(Args{"ulvane-bt-wifi", "0"}));
    EXPECT_THAT(systemd_.Calls(), IsEmpty());

    // Switching on before networkd runs the Wi-Fi: 409, no tool run.
    runner_.Clear();
    // With the fake's initial answers the check for networkd fails; the step below changes just
    // the state of networking.service, and the same request passes.
    EXPECT_EQ(
        post("/api/wifi/enable", R"({"enabled":true})"),
        (Answer{
            409,
            R"({"error":"networkd_not_configured","message":"systemd-networkd is not configured for WiFi"})"}));
    EXPECT_THAT(runner_.Calls(), IsEmpty());

    // The classic scripts give way: networkd and the station's supplicant alone are enabled.
    systemd_.Answer(device::UnitQuery::Enabled, "networking.service", false);
    EXPECT_EQ(post("/api/wifi/enable", R"({"enabled":true})"), kSuccess);
    // The list was cleared before the 409 request, so a single entry also shows that the refused
    // attempt left no run behind.
    EXPECT_THAT(runner_.Calls(), ElementsAre(Args{"ulvane-bt-wifi", "1"}));

    // Naming the program alone is enough for the fake to match the call with its argument, which
    // then ends with exit code 1.
    runner_.On({"ulvane-bt-wifi"}, "", 1);
    EXPECT_EQ(post("/api/wifi/enable", R"({"enabled":false})"),
              (Answer{500, R"({"error":"exit status 1"})"}));
    // The text "yes" is not taken for a boolean; the body is refused before the failing tool could
    // matter.
    EXPECT_EQ(post("/api/wifi/enable", R"({"enabled":"yes"})"), kInvalid);
}

TEST_F(WifiHandlerTest, AccessPointConfiguration) {
    // The interface name becomes part of a file name in the hostapd directory, so an empty name,
    // "..", a slash or a space is refused even when switching off. The long name has 16 letters,
    // one more than Linux allows. Control characters in the SSID are refused when switching off
    // too. Channels 15 and 35 lie just inside the gap between the bands, and 197 just above the
    // upper one.
    const std::string bodies[] = {
        R"({"interface":"../uap0","enabled":true,"ssid":"AP","password":"12345678","channel":6})",
        R"({"interface":"uap/0","enabled":false})",
        R"({"interface":"","enabled":false})",
        R"({"interface":"..","enabled":false})",
        R"({"interface":"uap 0","enabled":false})",
        R"({"interface":"abcdefghijklmnop","enabled":false})",
        R"({"interface":"uap0","enabled":true,"ssid":"AP\nchannel=1","password":"12345678","channel":6})",
        R"({"interface":"uap0","enabled":true,"ssid":"AP","password":"1234567\r8","channel":6})",
        R"({"interface":"uap0","enabled":true,"ssid":"AP","password":"12345678","channel":6.5})",
        R"({"interface":"uap0","enabled":true,"ssid":"A\u0000P","password":"12345678","channel":6})",
        R"({"interface":"uap0","enabled":true,"ssid":"AP","password":"1234\u000b5678","channel":6})",
        R"({"interface":"uap0","enabled":false,"ssid":"AP\u001b","password":"12345678"})",
        R"({"interface":"uap0","enabled":true,"ssid":"AP","password":"12345678","channel":-1})",
        R"({"interface":"uap0","enabled":true,"ssid":"AP","password":"12345678","channel":15})",
        R"({"interface":"uap0","enabled":true,"ssid":"AP","password":"12345678","channel":35})",
        R"({"interface":"uap0","enabled":true,"ssid":"AP","password":"12345678","channel":197})",
    };
    for (const auto& body : bodies) EXPECT_EQ(post("/api/wifi/ap-config", body), kInvalid) << body;
    // No file at all appeared, not even for the bodies whose interface name is valid.
    EXPECT_TRUE(fs::is_empty(tmp_.Path() / "hostapd"));
    EXPECT_THAT(systemd_.Calls(), IsEmpty());

    // Seven characters give the access point's own message with status 500, not the general
    // refusal.
    EXPECT_EQ(post("/api/wifi/ap-config",
                   R"({"interface":"uap0","enabled":true,"ssid":"AP","password":"1234567"})"),
              (Answer{500, R"({"error":"SSID required and password must be at least 8 characters"})"}));
    // Double quotes are allowed here, unlike in the station's name, since hostapd's ssid line
    // carries the name without quotes around it. A frequency that disagrees with channel 149
    // doesn't stop the request, and the channel is written as sent.
    EXPECT_EQ(
        post(
            "/api/wifi/ap-config",
            R"({"interface":"uap0","enabled":true,"ssid":"A \"quoted\" AP","password":"12345678","channel":149,)"
            R"("frequency":"2.4GHz"})"),
        kSuccess);
    EXPECT_THAT(tmp_.Read("hostapd/uap0.conf"), ::testing::HasSubstr("ssid=A \"quoted\" AP\n"));
    EXPECT_THAT(tmp_.Read("hostapd/uap0.conf"), ::testing::EndsWith("channel=149\n"));
    EXPECT_EQ(post("/api/wifi/ap-config", R"({"interface":"uap1"})"), kSuccess);  // off: no SSID needed
    // Switching off ignores the channel; every edge of the two bands is accepted.
    EXPECT_EQ(post("/api/wifi/ap-config", R"({"interface":"uap1","channel":-5})"), kSuccess);
    // 0 is accepted when switching on and written as channel=0.
    for (int channel : {0, 1, 14, 36, 196}) {
        EXPECT_EQ(
            post("/api/wifi/ap-config", fmt::format(R"({{"interface":"uap0","enabled":true,"ssid":"AP",)"
                                                    R"("password":"12345678","channel":{}}})",
                                                    channel)),
            kSuccess)
            << channel;
        // Each round rewrites the same file. The newline in the pattern keeps channel=1 from
        // matching a line with channel=14.
        EXPECT_THAT(tmp_.Read("hostapd/uap0.conf"),
                    ::testing::HasSubstr(fmt::format("channel={}\n", channel)));
    }
}

TEST_F(WifiHandlerTest, InterfaceConfigurationAndToggles) {
    EXPECT_EQ(post("/api/wifi/interface/config", R"({"interface":"mlan/0","dhcp":true})"), kInvalid);
    // Written as it stands, this address would add a DNS line of its own to the network file.
    EXPECT_EQ(
        post("/api/wifi/interface/config", R"({"interface":"mlan0","address":"10.0.0.2/24\nDNS=1.2.3.4"})"),
        kInvalid);
    EXPECT_EQ(post("/api/wifi/interface/config", R"({"interface":"mlan0","address":"10.0.0.2/24\u0001"})"),
              kInvalid);
    // Checked before the first accepted request, which puts a file here.
    EXPECT_TRUE(fs::is_empty(tmp_.Path() / "network"));
    EXPECT_EQ(
        post("/api/wifi/interface/config", R"({"interface":"mlan0","dhcp":false,"address":"10.0.0.2/24"})"),
        (Answer{200, R"({"status":"configured"})"}));
    // The whole text is compared, so an additional line would fail too.
    EXPECT_EQ(tmp_.Read("network/10-mlan0.network"),
              "[Match]\nName=mlan0\n\n[Network]\nDHCP=no\nAddress=10.0.0.2/24\n");
    // Configuring an interface also runs networkctl, and its failure becomes the answer's error
    // text.
    runner_.On({"networkctl"}, "", 1);
    EXPECT_EQ(post("/api/wifi/interface/config", R"({"interface":"mlan0","dhcp":true})"),
              (Answer{500, R"({"error":"exit status 1"})"}));

    // Drops the recorded networkctl calls, so that the list below holds the two toggles alone.
    runner_.Clear();
    // Both toggle routes run the same ip command but differ in their success body: this one
    // answers {"success":true}, the other {"status":"success"}.
    EXPECT_EQ(post("/api/wifi/ap-toggle", R"({"interface":"uap0","enabled":false})"), kSuccess);
    EXPECT_EQ(post("/api/wifi/interface/toggle", R"({"interface":"uap0","enabled":false})"),
              (Answer{200, R"({"status":"success"})"}));
    EXPECT_THAT(runner_.Calls(), ElementsAre(Args{"ip", "link", "set", "uap0", "down"},
                                             Args{"ip", "link", "set", "uap0", "down"}));
    EXPECT_EQ(post("/api/wifi/ap-toggle", R"({"interface":1})"), kInvalid);
    EXPECT_EQ(post("/api/wifi/interface/toggle", "{"), kInvalid);
    // With ip failing, the two routes give the same error body.
    runner_.On({"ip"}, "", 1);
    EXPECT_EQ(post("/api/wifi/ap-toggle", R"({"interface":"uap9","enabled":true})"),
              (Answer{500, R"({"error":"exit status 1"})"}));
    EXPECT_EQ(post("/api/wifi/interface/toggle", R"({"interface":"uap9","enabled":true})"),
              (Answer{500, R"({"error":"exit status 1"})"}));
}

TEST_F(WifiHandlerTest, ScanAnswers) {
    // A scan needs an interface, or it would end with an error before any results are read.
    wifi_.kernel.interfaces = std::vector<Nl80211Interface>{{4, "mlan0"}};
    Nl80211BSS hidden;
    // The name is blank once trimmed, so the network is left out. The scan still succeeds, and the
    // empty list is sent as null.
    hidden.SSID = "  ";
    wifi_.kernel.results = std::vector{hidden};
    EXPECT_EQ(call("GET", "/api/wifi/scan"), (Answer{200, "null"}));

    Nl80211BSS named = hidden;
    named.SSID = "Caf\xC3\xA9 <1>";
    named.Signal = -6500;
    named.BSSID = {0x02, 0, 0, 0, 0, 0x0A};
    // With both networks in the results, the blank one is dropped and the named one stays. The
    // answer escapes < and > but keeps the é, and writes the address in lower-case hexadecimal.
    wifi_.kernel.results = std::vector{hidden, named};
    EXPECT_EQ(
        call("GET", "/api/wifi/scan"),
        (Answer{
            200,
            R"([{"ssid":"Café \u003c1\u003e","mac":"02:00:00:00:00:0a","quality":3,"encryption":false}])"}));

    // No results at all is an error, unlike results whose names are all blank.
    wifi_.kernel.results = std::vector<Nl80211BSS>{};
    EXPECT_EQ(call("GET", "/api/wifi/scan"), (Answer{500, R"({"error":"no networks found"})"}));
    // Opening the client now fails ahead of any scan, and the cause is passed on behind a prefix.
    wifi_.kernel.openError = "nl80211 family not found";
    EXPECT_EQ(call("GET", "/api/wifi/scan"),
              (Answer{500, R"({"error":"error creating wifi client: nl80211 family not found"})"}));
}

TEST_F(WifiHandlerTest, ReadingRoutes) {
    // The status is read from this key=value text: COMPLETED means connected, and 2437 falls in
    // the 2.4GHz band.
    runner_.On({"wpa_cli"}, "wpa_state=COMPLETED\nssid=Home\nfreq=2437\n");
    EXPECT_EQ(call("GET", "/api/wifi/status"),
              (Answer{200, R"({"connected":true,"ssid":"Home","enabled":true,"frequency":"2.4GHz"})"}));
    // interfaces_ is empty, and the list is sent as null, not [].
    EXPECT_EQ(call("GET", "/api/wifi/interfaces"), (Answer{200, "null"}));
    // No hostapd file exists in this test, yet uap0 is reported, with channel 6. Just the
    // beginning of the body is compared.
    auto hotspot = call("GET", "/api/wifi/hotspot/status");
    EXPECT_EQ(hotspot.status, 200);
    EXPECT_THAT(hotspot.body, ::testing::StartsWith(R"({"uap0":{"channel":6,)"));
}

TEST_F(WifiHandlerTest, SetupNetworkdAnswers) {
    // This route needs no body, so an empty one is no refusal.
    EXPECT_EQ(post("/api/wifi/setup-networkd", ""), kSuccess);
    EXPECT_TRUE(fs::exists(tmp_.Path() / "network" / "05-mlan0.network"));
    // The second run finds the files of the first in place, so the refused enable is what makes it
    // fail.
    systemd_.Fail(device::UnitChange::Enable, "systemd-networkd.service");
    EXPECT_EQ(post("/api/wifi/setup-networkd", ""),
              (Answer{500, R"({"error":"failed to enable systemd-networkd"})"}));
}

}  // namespace
}  // namespace taviro::modules::wifi
