/*
 * Answers the network module's HTTP requests by parsing the body, judging it, calling the
 * repository and writing JSON. The `acceptable` overloads hold the rules for each body type. Both
 * the Check steps, which run before change tracking, and the handlers go through `bind`, so the
 * two apply the same rules. A body that fails gets 400, while an error from the repository gets
 * 500.
 */
#include "internal/modules/network/network_handler.hpp"

#include "internal/device/networkd_files.hpp"
#include "internal/shared/http/link_requests.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::modules::network {
namespace {

using shared::http::Ctx;

using shared::http::InterfaceConfigRequest;
using shared::http::ToggleRequest;

// An empty `Interface` is allowed here and stands for all of them.
struct InterfaceRequest {
    std::string Interface;
};
template <class F>
void Fields(F& f, InterfaceRequest& r) {
    f("interface", r.Interface);
}

struct InterfaceActionRequest {
    std::string Interface;
    std::string Action;
};
template <class F>
void Fields(F& f, InterfaceActionRequest& r) {
    f("interface", r.Interface);
    f("action", r.Action);
}

void invalidRequest(Ctx& c) {
    c.Error(400, "invalid request");
}

// The shared success body, such as {"status":"configured"}.
void status(Ctx& c, std::string_view word) {
    c.JSON(json::OrderedJson{{"status", word}});
}

// Answers {"status": word} on success and 500 with the error's text otherwise.
void answer(Ctx& c, const Result<>& done, std::string_view word) {
    if (!done) return c.Error(500, done.error().Message());
    status(c, word);
}

// The part of the rules that both addressing requests have in common.
bool acceptableAddressing(std::string_view name, std::string_view address) {
    return device::IsValidInterfaceName(name) && device::IsValidAddress(address);
}

// What each route takes, judged on its parsed body before anything runs.
bool acceptable(const NetworkConfig& r) {
    return acceptableAddressing(r.Interface, r.Address) && device::IsValidGateway(r.Gateway) &&
           device::IsValidDnsServers(r.DNS);
}
bool acceptable(const InterfaceConfigRequest& r) {
    return acceptableAddressing(r.Interface, r.Address);
}
bool acceptable(const InterfaceRequest& r) {  // no interface: networkd reloads every one
    return r.Interface.empty() || device::IsValidInterfaceName(r.Interface);
}
// `NewName` is judged only for a rename, so other actions may leave it empty. The action word
// itself is not judged here. Content of exactly kMaxConfigFileBytes still passes.
bool acceptable(const ConfigFileOperation& op) {
    return IsValidConfigFileName(op.Filename) &&
           (op.Action != "rename" || IsValidConfigFileName(op.NewName)) &&
           op.Content.size() <= kMaxConfigFileBytes;
}

// Parses the body into `req`; false when it cannot be parsed or its route does not take it.
template <class Request>
bool bind(Ctx& c, Request& req) {
    // Parsing comes first, since the rules read the filled-in members. The type of `req` selects
    // the overload of `acceptable`, so a new body type needs its own overload before it can be
    // bound.
    return c.BodyParser(req) && acceptable(req);
}

// The body parsed here is thrown away, and the handler parses it again after c.Next(). On a
// refusal Next is not called, so the steps behind this one do not run.
template <class Request>
void check(Ctx& c) {
    Request req;
    if (!bind(c, req)) return invalidRequest(c);
    c.Next();
}

}  // namespace

std::string WifiCardHTML(const WifiStatusWidget& s) {
    if (!s.Connected) {
        return "\n\t\t<div class=\"text-center p-2\" style=\"background-color: #f8d7da; color: #721c24; "
               "border-radius: 4px;\">\n"
               "\t\t\t<i class=\"bi bi-wifi-off\" style=\"font-size: 2rem;\"></i>\n"
               "\t\t\t<div class=\"mt-1\"><strong>WiFi</strong><br><small>Disconnected</small></div>\n"
               "\t\t</div>\n\t";
    }
    // An SSID is free text chosen by whoever runs the access point, so it is escaped before it
    // goes into the markup. A name like "a<b" would otherwise open a tag.
    std::string text = shared::text::EscapeHTML(s.SSID);
    if (!s.Frequency.empty()) text += " (" + shared::text::EscapeHTML(s.Frequency) + ")";
    return "\n\t\t<div class=\"text-center p-2\" style=\"background-color: #d4edda; color: #155724; "
           "border-radius: 4px;\">\n"
           "\t\t\t<i class=\"bi bi-wifi\" style=\"font-size: 2rem;\"></i>\n"
           "\t\t\t<div class=\"mt-1\"><strong>WiFi</strong><br><small>" +
           text +
           "</small></div>\n"
           "\t\t</div>\n\t";
}

void NetworkHandler::GetNetworkStatus(Ctx& c) const {
    // The namespace is needed: inside the class the bare name finds this method, not the free
    // function that builds the status from the repository.
    auto s = network::GetNetworkStatus(*repo_);
    if (!s) return c.Error(500, s.error().Message());
    c.JSON(*s);
}

void NetworkHandler::ConfigureNetwork(Ctx& c) const {
    NetworkConfig req;
    // Repeats the check of the earlier step, so the handler does not rely on how its route was put
    // together.
    if (!bind(c, req)) return invalidRequest(c);
    answer(c, repo_->ConfigureInterface(req), "configured");
}

void NetworkHandler::ListConfigFiles(Ctx& c) const {
    auto files = repo_->ListConfigFiles();
    if (!files) return c.Error(500, files.error().Message());
    json::OrderedJson body;
    // An empty list is written as null, not as [].
    body["files"] = files->empty() ? json::OrderedJson(nullptr) : json::ToJson(*files);
    c.JSON(body);
}

void NetworkHandler::GetConfigFile(Ctx& c) const {
    std::string name = c.Params("filename");
    // The name comes from the path, not a body, so no Check step has seen it and it must be judged
    // before the repository uses it.
    if (!IsValidConfigFileName(name)) return invalidRequest(c);
    auto file = repo_->GetConfigFile(name);
    if (!file) return c.Error(500, file.error().Message());
    c.JSON(*file);
}

void NetworkHandler::ManageConfigFile(Ctx& c) const {
    ConfigFileOperation op;
    if (!bind(c, op)) return invalidRequest(c);
    answer(c, repo_->ManageConfigFile(op), "success");
}

void NetworkHandler::ReloadInterface(Ctx& c) const {
    InterfaceRequest req;
    if (!bind(c, req)) return invalidRequest(c);
    answer(c, repo_->ReloadInterface(req.Interface), "success");
}

void NetworkHandler::ToggleInterfaceUpDown(Ctx& c) const {
    InterfaceActionRequest req;
    // Only parsing is tested here, as this body type has no `acceptable` overload. An error that
    // the repository returns for the name or action is answered with 500 and its text.
    if (!c.BodyParser(req)) return invalidRequest(c);
    answer(c, repo_->ToggleInterfaceUpDown(req.Interface, req.Action), "success");
}

void NetworkHandler::ReloadSystemd(Ctx& c) const {
    answer(c, repo_->ReloadSystemd(), "success");
}

void NetworkHandler::GetEthernetInterfaces(Ctx& c) const {
    auto list = network::GetEthernetInterfaces(*repo_);
    if (!list) return c.Error(500, list.error().Message());
    // OrNull turns an empty list into null, as in the other interface lists.
    c.JSON(json::ToJson(OrNull(std::move(*list))));
}

void NetworkHandler::ConfigureInterface(Ctx& c) const {
    InterfaceConfigRequest req;
    if (!bind(c, req)) return invalidRequest(c);
    // This request carries no gateway or DNS servers. The empty gateway and the defaulted DNS list
    // leave those lines of the file as they are.
    answer(c, repo_->ConfigureInterface({req.Interface, req.Address, "", req.DHCP}), "configured");
}

// These four wrappers give the file-local `check` template a name that the route table can use.
// Each must name the same body type that its route's handler binds.
void NetworkHandler::CheckNetworkConfig(Ctx& c) {
    check<NetworkConfig>(c);
}
void NetworkHandler::CheckInterfaceConfig(Ctx& c) {
    check<InterfaceConfigRequest>(c);
}
void NetworkHandler::CheckInterfaceReload(Ctx& c) {
    check<InterfaceRequest>(c);
}
void NetworkHandler::CheckConfigFileOperation(Ctx& c) {
    check<ConfigFileOperation>(c);
}

void NetworkHandler::ToggleInterface(Ctx& c) const {
    ToggleRequest req;
    if (!c.BodyParser(req)) return invalidRequest(c);
    answer(c, repo_->ToggleInterface(req.Interface, req.Enabled), "success");
}

void NetworkHandler::GetNetworkInterfacesWidget(Ctx& c) const {
    auto card = network::GetNetworkInterfacesWidget(*repo_);
    // The cards answer with a fixed text instead of the repository's error message.
    if (!card) return c.Error(500, "failed to get network interfaces");
    c.JSON(*card);
}

void NetworkHandler::GetWiFiStatusWidget(Ctx& c) const {
    auto s = network::GetWifiStatusWidget(*repo_);
    if (!s) return c.Error(500, "failed to get WiFi status");
    // The card is sent as ready-made HTML inside the JSON member `content`, so its texts must
    // already be escaped.
    c.JSON(json::OrderedJson{{"content", WifiCardHTML(*s)}});
}

}  // namespace taviro::modules::network
