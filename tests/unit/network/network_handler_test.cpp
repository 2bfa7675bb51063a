// The network module's views and answers over a repository of ours: the Ethernet and card filters,
// the status, the Wi-Fi card, the refusals of unacceptable input (before anything runs) and the
// failure answers.

#include <gtest/gtest.h>

#include "internal/modules/network/network_handler.hpp"
#include "internal/shared/http/app.hpp"

namespace taviro::modules::network {
namespace {

using shared::http::Ctx;
using shared::http::Response;

// Runs NetworkHandler's operations through a real App and Ctx over a fake repository. The fake
// answers from public members that a test fills and writes one line of text per operation into
// calls, so a test sees what was asked, with which arguments and in what order. The fixture keeps
// the same repository object the handler holds, so answers and failing can change between two
// requests. Requests go in as whole HTTP messages and are judged by status and body, refusals also
// by calls staying empty.
class FakeRepository : public NetworkRepository {
  public:
    std::vector<NetworkInterface> interfaces;
    WifiStatus wifi;
    CellularStatus cellular{true, false, "23450", "12", "4G"};
    std::vector<NetworkConfigFile> files;
    std::string failing;  // operations named here fail with "<name> failed"
    mutable std::vector<std::string> calls;

    Result<std::vector<NetworkInterface>> GetEnrichedInterfaces() const override {
        if (auto f = check("interfaces"); !f) return std::unexpected(f.error());
        return interfaces;
    }
    Result<WifiStatus> GetWifiStatus() const override {
        if (auto f = check("wifi"); !f) return std::unexpected(f.error());
        return wifi;
    }
    Result<CellularStatus> GetCellularStatus() const override {
        if (auto f = check("cellular"); !f) return std::unexpected(f.error());
        return cellular;
    }
    Result<> ConfigureInterface(const NetworkConfig& c) const override {
        // Only these four members reach the text. Empty strings leave their blanks: DHCP on eth1
        // without address and gateway ends in two of them.
        return check(fmt::format("configure {} {} {} {}", c.Interface, c.DHCP, c.Address, c.Gateway));
    }
    Result<> ToggleInterface(const std::string& name, bool up) const override {
        return check(fmt::format("toggle {} {}", name, up));
    }
    Result<> ToggleInterfaceUpDown(const std::string& name, const std::string& action) const override {
        return check(fmt::format("updown {} {}", name, action));
    }
    Result<> ReloadInterface(const std::string& name) const override { return check("reload-if " + name); }
    Result<> ReloadSystemd() const override { return check("reload"); }
    Result<std::vector<NetworkConfigFile>> ListConfigFiles() const override {
        if (auto f = check("list"); !f) return std::unexpected(f.error());
        return files;
    }
    Result<NetworkConfigFile> GetConfigFile(const std::string& name) const override {
        if (auto f = check("get " + name); !f) return std::unexpected(f.error());
        return NetworkConfigFile{name, extractPriority(name), "", false};
    }
    Result<> ManageConfigFile(const ConfigFileOperation& op) const override {
        // The content is left out, so a test sees that a large body was accepted but not which
        // bytes arrived.
        return check(fmt::format("manage {} {} {}", op.Action, op.Filename, op.NewName));
    }

  private:
    // Notes the call before deciding whether it fails, so a failing call is listed too. failing is
    // compared as a prefix: "configure" fails that operation with any arguments, and "reload"
    // would also fail "reload-if eth1".
    Result<> check(std::string call) const {
        calls.push_back(call);
        // Without the empty check the default value would fail every call, since any string starts
        // with the empty one.
        if (!failing.empty() && call.starts_with(failing)) return Failf("{} failed", failing);
        return {};
    }
};

NetworkInterface iface(std::string name, bool connected, std::string state, std::string frequency = "") {
    NetworkInterface i;
    i.Name = std::move(name);
    i.Connected = connected;
    i.State = std::move(state);
    i.Frequency = std::move(frequency);
    return i;
}

class NetworkHandlerTest : public ::testing::Test {
  protected:
    NetworkHandlerTest() {
        repo_ = std::make_shared<FakeRepository>();
        handler_ = std::make_shared<NetworkHandler>(repo_);
    }

    // Sends one POST to op through an App built for this request alone. op is a member pointer
    // bound to the handler in a lambda, so one helper serves views and actions alike; an empty
    // contentType sends no header.
    Response call(void (NetworkHandler::*op)(Ctx&) const, std::string body = "",
                  std::string contentType = "application/json", std::string path = "/x") {
        shared::http::App app;
        auto h = handler_;
        app.Group("/x").Post("/", [h, op](Ctx& c) { ((*h).*op)(c); });
        app.Group("/x").Post("/:filename", [h, op](Ctx& c) { ((*h).*op)(c); });
        shared::http::Request r;
        r.method = "POST";
        r.target = r.path = path;
        r.peerIP = "127.0.0.1";
        r.body = std::move(body);
        if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
        return app.Handle(r);
    }

    std::shared_ptr<FakeRepository> repo_;
    std::shared_ptr<NetworkHandler> handler_;
};

// eth0 and ppp0 differ in nothing but the name, so the name decides the Ethernet list. veth0
// contains "eth" without beginning with it and "en" has nothing after its two letters; both are
// left out.
TEST_F(NetworkHandlerTest, EthernetListAndInterfacesCard) {
    repo_->interfaces = {iface("eth0", false, "down"), iface("wlan0", true, "dormant"),
                         iface("enp3s0", false, "up"), iface("ppp0", false, "down"),
                         iface("en", true, "up"),      iface("veth0", true, "up")};
    auto res = call(&NetworkHandler::GetEthernetInterfaces);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"([{"name":"eth0","connected":false,"state":"down"},)"
                        R"({"name":"enp3s0","connected":false,"state":"up"}])");

    // Connected, or in state "up" even when not connected.
    res = call(&NetworkHandler::GetNetworkInterfacesWidget);
    // Four of the six remain, in repository order: wlan0 is connected though dormant, enp3s0 is up
    // though not connected, en and veth0 are both. count is the length of this filtered list.
    EXPECT_EQ(
        res.body,
        R"({"interfaces":[{"name":"wlan0","connected":true,"state":"dormant"},)"
        R"({"name":"enp3s0","connected":false,"state":"up"},{"name":"en","connected":true,"state":"up"},)"
        R"({"name":"veth0","connected":true,"state":"up"}],"count":4})");
}

// An empty list is written as null, not as []. The one interface, down and not connected, passes
// neither filter, so the first two answers are empty although the repository is not.
TEST_F(NetworkHandlerTest, EmptyListsAreNull) {
    repo_->interfaces = {iface("wlan0", false, "down")};
    EXPECT_EQ(call(&NetworkHandler::GetEthernetInterfaces).body, "null");
    EXPECT_EQ(call(&NetworkHandler::GetNetworkInterfacesWidget).body, R"({"interfaces":null,"count":0})");
    EXPECT_EQ(call(&NetworkHandler::ListConfigFiles).body, R"({"files":null})");
    repo_->interfaces.clear();
    EXPECT_EQ(
        call(&NetworkHandler::GetNetworkStatus).body,
        R"({"interfaces":null,"wifi":{"connected":false,"enabled":false,"iface":"","ssid":""},)"
        R"("cellular":{"enabled":true,"connected":false,"operator":"23450","signal":"12","technology":"4G"}})");
}

// The status reads interfaces first and Wi-Fi second. The Wi-Fi error ends the request, so
// "cellular" is missing from calls and the interfaces already read do not reach the body.
TEST_F(NetworkHandlerTest, StatusAnswersTheFirstFailureOnly) {
    repo_->interfaces = {iface("eth0", true, "up")};
    repo_->failing = "wifi";
    auto res = call(&NetworkHandler::GetNetworkStatus);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"wifi failed"})");
    EXPECT_EQ(repo_->calls, (std::vector<std::string>{"interfaces", "wifi"}));
}

TEST_F(NetworkHandlerTest, WifiCard) {
    repo_->wifi = {true, true, "mlan0", "<b>Caf\xc3\xa9 & \"Co\" 'x'</b>"};
    // The card must take the frequency of the interface named in the Wi-Fi status, mlan0: 5180
    // MHz, not 2412 from the first entry or 2437 from the other connected one.
    repo_->interfaces = {iface("wlan0", false, "down", "2412"), iface("mlan0", true, "up", "5180 MHz"),
                         iface("wlan1", true, "up", "2437")};
    auto res = call(&NetworkHandler::GetWiFiStatusWidget);
    ASSERT_EQ(res.status, 200);
    auto body = json::ParseText(res.body);
    ASSERT_TRUE(body);
    std::string html = (*body)["content"];
    EXPECT_NE(html.find(R"(<div class="text-center p-2" style="background-color: #d4edda; color: #155724; )"
                        R"(border-radius: 4px;">)"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find(R"(<i class="bi bi-wifi" style="font-size: 2rem;"></i>)"), std::string::npos);
    // Angle brackets, ampersand and both kinds of quotes become entities, while the two UTF-8
    // bytes of the accented letter pass unchanged. The frequency text is shown as stored, unit
    // included.
    EXPECT_NE(
        html.find(
            "<div class=\"mt-1\"><strong>WiFi</strong><br><small>&lt;b&gt;Caf\xc3\xa9 &amp; &#34;Co&#34; "
            "&#39;x&#39;&lt;/b&gt; (5180 MHz)</small></div>"),
        std::string::npos)
        << html;
    // The markup of the fragment is escaped once more by the JSON writer.
    EXPECT_NE(res.body.find(R"(\u003cstrong\u003eWiFi)"), std::string::npos);

    // Disconnected; a failing status reads as disconnected too.
    repo_->failing = "wifi";
    // The fake still holds the old SSID and connected flag, and the card must show neither.
    // Interfaces can still be read, so the answer is a card and not an error.
    html = (*json::ParseText(call(&NetworkHandler::GetWiFiStatusWidget).body))["content"];
    EXPECT_NE(html.find(R"(style="background-color: #f8d7da; color: #721c24; border-radius: 4px;")"),
              std::string::npos);
    EXPECT_NE(html.find(R"(<i class="bi bi-wifi-off" style="font-size: 2rem;"></i>)"), std::string::npos);
    EXPECT_NE(html.find("<strong>WiFi</strong><br><small>Disconnected</small>"), std::string::npos);
    EXPECT_EQ(html.find("Caf"), std::string::npos);

    // Without a frequency no brackets follow the SSID.
    repo_->failing.clear();
    repo_->wifi.SSID = "Home";
    repo_->interfaces = {iface("mlan0", true, "up")};
    html = (*json::ParseText(call(&NetworkHandler::GetWiFiStatusWidget).body))["content"];
    EXPECT_NE(html.find("<small>Home</small>"), std::string::npos) << html;
}

// All cases get the same status and fixed text, so the answer does not tell which rule was broken.
// calls gathers over the whole loop and one check after it covers them all.
TEST_F(NetworkHandlerTest, UnacceptableInputIsRefusedBeforeAnythingRuns) {
    using Op = void (NetworkHandler::*)(Ctx&) const;
    struct Case {
        Op op;
        std::string body;
        std::string contentType = "application/json";
    };
    const Case cases[] = {
        {&NetworkHandler::ManageConfigFile, R"({"filename":"../x.network","action":"create"})"},
        {&NetworkHandler::ManageConfigFile, R"({"filename":"eth0.conf","action":"create"})"},
        {&NetworkHandler::ManageConfigFile, R"({"action":"delete"})"},
        {&NetworkHandler::ManageConfigFile, R"({"filename":"x\u0000.network","action":"delete"})"},
        {&NetworkHandler::ManageConfigFile,
         R"({"filename":"a.network","action":"rename","new_name":"b.conf"})"},
        {&NetworkHandler::ManageConfigFile, R"({"filename":"a.network","action":"rename"})"},
        {&NetworkHandler::ManageConfigFile, R"({"filename":"a.network","action":5})"},
        {&NetworkHandler::ManageConfigFile, R"({"filename":"a.network"})", "text/plain"},
        {&NetworkHandler::ConfigureInterface, R"({"interface":"eth0\nDNS=8.8.8.8","dhcp":true})"},
        {&NetworkHandler::ConfigureInterface, R"({"interface":"eth0","address":"10.0.0.1/24\nDNS=8.8.8.8"})"},
        {&NetworkHandler::ConfigureInterface, R"({"interface":"","dhcp":true})"},
        {&NetworkHandler::ConfigureInterface, R"({"interface":"eth*","dhcp":true})"},
        {&NetworkHandler::ConfigureInterface, R"({"interface":"eth0","dhcp":"yes"})"},
        {&NetworkHandler::ConfigureNetwork, R"({"interface":"../eth0","address":"10.0.0.1/24"})"},
        {&NetworkHandler::ConfigureNetwork, R"({"interface":"eth0","address":"10.0.0.1/24\r"})"},
        {&NetworkHandler::ConfigureNetwork, "{"},
        {&NetworkHandler::ToggleInterface, R"({"interface":"eth0","enabled":"yes"})"},
        {&NetworkHandler::ToggleInterfaceUpDown, "[]"},
        {&NetworkHandler::ReloadInterface, R"({"interface":1})"},
        {&NetworkHandler::ReloadInterface, R"({"interface":"eth0/.."})"},
        {&NetworkHandler::ReloadInterface, R"({"interface":"0123456789abcdef"})"},
        {&NetworkHandler::ConfigureNetwork, R"({"interface":"eth0","address":"192.0.2.300/24"})"},
        {&NetworkHandler::ConfigureNetwork, R"({"interface":"eth0","address":"10.0.0.1/33"})"},
        {&NetworkHandler::ConfigureNetwork, R"({"interface":"eth0","address":"abc"})"},
        {&NetworkHandler::ConfigureNetwork,
         R"({"interface":"eth0","address":"10.0.0.1/24","gateway":"10.0.0.254/24"})"},
        {&NetworkHandler::ConfigureNetwork, R"({"interface":"eth0","dhcp":true,"gateway":"gw"})"},
        {&NetworkHandler::ConfigureInterface, R"({"interface":"eth0","address":"fe80::1/129"})"},
        {&NetworkHandler::ManageConfigFile, R"({"filename":"a.network","action":"create","content":")" +
                                                std::string(64 * 1024 + 1, 'x') + R"("})"},
    };
    for (const auto& tc : cases) {
        auto res = call(tc.op, tc.body, tc.contentType);
        EXPECT_EQ(res.status, 400) << tc.body.substr(0, 200);
        EXPECT_EQ(res.body, R"({"error":"invalid request"})") << tc.body.substr(0, 200);
    }
    // GoogleTest evaluates the streamed part only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(repo_->calls.empty()) << repo_->calls.front();

    // The steps in front of the change-tracking step refuse the same bodies and stop the chain there.
    using Check = void (*)(Ctx&);
    // The check steps are called through plain function pointers, with no handler object or
    // repository. The first four bodies break a rule and the last four do not: a reload may leave
    // the interface out, and an empty address is fine with DHCP on.
    const std::pair<Check, std::string> checked[] = {
        {&NetworkHandler::CheckNetworkConfig,
         R"({"interface":"eth0","address":"10.0.0.1/24","gateway":"x"})"},
        {&NetworkHandler::CheckInterfaceConfig, R"({"interface":"eth0","address":"10.0.0.1/33"})"},
        {&NetworkHandler::CheckInterfaceReload, R"({"interface":"a b"})"},
        {&NetworkHandler::CheckConfigFileOperation, R"({"filename":"a.conf","action":"delete"})"},
        {&NetworkHandler::CheckNetworkConfig,
         R"({"interface":"eth0","address":"10.0.0.1/24","gateway":"10.0.0.1"})"},
        {&NetworkHandler::CheckInterfaceConfig, R"({"interface":"eth0","address":"","dhcp":true})"},
        {&NetworkHandler::CheckInterfaceReload, R"({})"},
        {&NetworkHandler::CheckConfigFileOperation, R"({"filename":"a.network","action":"delete"})"},
    };
    for (size_t i = 0; i < std::size(checked); ++i) {
        // Depends on the order of the table: indexes 0 to 3 must be refused, 4 to 7 accepted.
        // Adding a refused body moves this bound.
        const bool good = i >= 4;
        shared::http::App app;
        bool reached = false;
        // The lambda takes the place of the steps behind the check. reached catches a check that
        // answers 400 but lets the chain go on, which the status alone might not show.
        app.Group("/x").Post("/", checked[i].first, [&](Ctx& c) {
            reached = true;
            c.Status(204);
        });
        shared::http::Request r;
        r.method = "POST";
        r.target = r.path = "/x";
        r.peerIP = "127.0.0.1";
        r.body = checked[i].second;
        r.headers.emplace_back("Content-Type", "application/json");
        auto res = app.Handle(r);
        EXPECT_EQ(reached, good) << r.body;
        EXPECT_EQ(res.status, good ? 204 : 400) << r.body;
    }

    // The path parameter of one file.
    for (std::string path : {"/x/eth0.conf", "/x/..%2Fx.network"}) {
        shared::http::App app;
        auto h = handler_;
        app.Group("/x").Get("/:filename", [h](Ctx& c) { h->GetConfigFile(c); });
        shared::http::Request r;
        r.method = "GET";
        r.target = path;
        r.path = *shared::http::PercentDecode(path, false);
        auto res = app.Handle(r);
        // Any status but 200 passes, so a path that matches no route counts as well as a refused
        // name; the check after the loop shows that the repository was not asked.
        EXPECT_NE(res.status, 200) << path;
    }
    EXPECT_TRUE(repo_->calls.empty());
}

TEST_F(NetworkHandlerTest, ActionsAnswerTheirWordsAndFailuresTheirText) {
    using Op = void (NetworkHandler::*)(Ctx&) const;
    struct Case {
        Op op;
        std::string body;
        std::string call;
        std::string word;
    };
    // call is the exact line the fake writes, blanks included. ConfigureInterface accepts the keys
    // Interface and DHCP in capitals and drops the gateway "x", which reaches the repository as an
    // empty string. The actions UP and Create are passed on as written. Content of exactly 65536
    // bytes is accepted, one less than the refused body in the test above.
    const Case cases[] = {
        {&NetworkHandler::ConfigureNetwork,
         R"({"interface":"eth0","address":"10.0.0.1/24","gateway":"10.0.0.254"})",
         "configure eth0 false 10.0.0.1/24 10.0.0.254", "configured"},
        {&NetworkHandler::ConfigureInterface, R"({"Interface":"eth1","DHCP":true,"gateway":"x"})",
         "configure eth1 true  ", "configured"},
        {&NetworkHandler::ToggleInterface, R"({"interface":"eth0","enabled":true})", "toggle eth0 true",
         "success"},
        {&NetworkHandler::ToggleInterfaceUpDown, R"({"interface":"eth0","action":"UP"})", "updown eth0 UP",
         "success"},
        {&NetworkHandler::ReloadInterface, R"({})", "reload-if ", "success"},
        {&NetworkHandler::ReloadInterface, R"({"interface":"eth1"})", "reload-if eth1", "success"},
        {&NetworkHandler::ConfigureNetwork,
         R"({"interface":"eth0","address":"fe80::2/64","gateway":"fe80::1"})",
         "configure eth0 false fe80::2/64 fe80::1", "configured"},
        {&NetworkHandler::ManageConfigFile,
         R"({"filename":"a.network","action":"update","content":")" + std::string(64 * 1024, 'x') + R"("})",
         "manage update a.network ", "success"},
        {&NetworkHandler::ReloadSystemd, "", "reload", "success"},
        {&NetworkHandler::ManageConfigFile,
         R"({"filename":"a.network","action":"rename","new_name":"b.network"})",
         "manage rename a.network b.network", "success"},
        {&NetworkHandler::ManageConfigFile, R"({"filename":"a.network","action":"Create"})",
         "manage Create a.network ", "success"},
    };
    for (const auto& tc : cases) {
        repo_->calls.clear();
        repo_->failing.clear();
        auto res = call(tc.op, tc.body);
        EXPECT_EQ(res.status, 200) << tc.body;
        EXPECT_EQ(res.body, R"({"status":")" + tc.word + R"("})");
        EXPECT_EQ(repo_->calls, std::vector<std::string>{tc.call});

        // Takes the operation's word, "configure" from "configure eth0 ...". "reload" has no
        // blank, so find returns npos and substr keeps the whole text.
        repo_->failing = tc.call.substr(0, tc.call.find(' '));
        res = call(tc.op, tc.body);
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, R"({"error":")" + repo_->failing + R"( failed"})");
    }
}

// The two cards put a fixed text in place of the repository's error, while the Ethernet list
// passes it on. The Wi-Fi card fails here because it needs the interfaces too; a failing Wi-Fi
// status alone gives the disconnected card.
TEST_F(NetworkHandlerTest, CardsAnswerFixedTextsOnFailure) {
    repo_->failing = "interfaces";
    auto res = call(&NetworkHandler::GetNetworkInterfacesWidget);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"failed to get network interfaces"})");
    res = call(&NetworkHandler::GetWiFiStatusWidget);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"failed to get WiFi status"})");
    res = call(&NetworkHandler::GetEthernetInterfaces);
    EXPECT_EQ(res.body, R"({"error":"interfaces failed"})");
}

}  // namespace
}  // namespace taviro::modules::network
