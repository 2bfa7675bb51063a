#include "internal/device/networkd_files.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/shared/files/files.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::device {
namespace {

using shared::text::Trim;

std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> lines;
    for (;;) {
        auto nl = s.find('\n');
        lines.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) return lines;
        s.remove_prefix(nl + 1);
    }
}

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// The directory as a glob pattern that matches only itself.
std::string globEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Paths matching `pattern`, sorted as byte strings; errors count as no match.
std::vector<std::string> globSorted(const std::string& pattern) {
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::mutex& NetworkdLock() {
    static std::mutex lock;
    return lock;
}

bool IsValidInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return isControl(c) || c == ' ' || c == '/' || c == '*' || c == '?' || c == '[' || c == '\\';
    });
}

bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) { return isControl(static_cast<unsigned char>(ch)); });
}

bool IsValidAddress(std::string_view address) {
    return !HasControlCharacter(address);
}

namespace {

// The rest of the first Name= line of a [Match] section; nothing when no [Match] section has one.
std::optional<std::string_view> matchedName(std::string_view content) {
    bool inMatch = false;
    for (auto raw : splitLines(content)) {
        auto t = Trim(raw);
        if (t == "[Match]") {
            inMatch = true;
        } else if (t.starts_with("[")) {
            inMatch = false;
        } else if (inMatch && t.starts_with("Name=")) {
            return t.substr(5);
        }
    }
    return std::nullopt;
}

// A file found only because its name contains the interface name is the interface's own when its
// [Match] section names exactly this interface or no interface at all.
bool looselyOwnedBy(const std::string& path, std::string_view name) {
    auto content = shared::files::ReadFile(path);
    if (!content) return false;
    auto named = matchedName(*content);
    return !named || *named == name;
}

}  // namespace

bool MatchesInterface(std::string_view content, std::string_view name) {
    auto named = matchedName(content);
    return named && *named == name;
}

Result<> WriteNetworkdFile(const std::string& path, std::string_view content) {
    return shared::files::ReplaceFile(path, content, 0644);
}

std::string modifyNetworkSection(std::string_view content, bool dhcp, std::string_view address) {
    const std::string dhcpLine = dhcp ? "DHCP=yes" : "DHCP=no";
    const std::string addressLine = fmt::format("Address={}", address);
    const auto lines = splitLines(content);

    std::vector<std::string_view> out;
    out.reserve(lines.size() + 2);
    bool inSection = false, dhcpWritten = false, addressWritten = false;
    auto closeSection = [&] {
        if (!dhcpWritten) out.push_back(dhcpLine);
        if (!address.empty() && !addressWritten) out.push_back(addressLine);
        inSection = false;
    };

    for (size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        const auto t = Trim(line);
        if (t == "[Network]") {
            out.push_back(line);
            inSection = true;
            continue;
        }
        if (inSection && t.starts_with("[")) closeSection();  // another section starts
        if (inSection && t.starts_with("DHCP=")) {
            out.push_back(dhcpLine);
            dhcpWritten = true;
            continue;
        }
        if (inSection && t.starts_with("Address=")) {
            if (!address.empty()) out.push_back(addressLine);
            addressWritten = true;
            continue;
        }
        if (inSection && (i + 1 == lines.size() || Trim(lines[i + 1]).starts_with("["))) {
            out.push_back(line);
            closeSection();
            continue;
        }
        out.push_back(line);
    }
    if (inSection) closeSection();

    std::string joined;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += out[i];
    }
    return joined;
}

Result<std::string> NetworkConfig::FindInterfaceConfigFile(std::string_view name) const {
    if (IsValidInterfaceName(name)) {
        const std::string dir = globEscape(dir_);
        auto matches = globSorted(fmt::format("{}/*-{}.network", dir, name));
        if (matches.empty()) {
            matches = globSorted(fmt::format("{}/*{}*.network", dir, name));
            std::erase_if(matches, [&](const std::string& path) { return !looselyOwnedBy(path, name); });
        }
        if (!matches.empty()) return matches.front();
    }
    return Failf("no config file found for interface {}", name);
}

json::Json NetworkConfig::ReadInterfaceConfig(std::string_view name) const {
    json::Json config = {{"dhcp", true}, {"staticIPs", json::Json::array()}};
    auto path = FindInterfaceConfigFile(name);
    if (!path) return config;
    auto content = shared::files::ReadFile(*path);
    if (!content) return config;

    config["dhcp"] =
        content->find("DHCP=yes") != std::string::npos || content->find("DHCP=ipv4") != std::string::npos;
    json::Json ips = nullptr;
    for (auto raw : splitLines(*content)) {
        auto t = Trim(raw);
        if (!t.starts_with("Address=")) continue;
        // The value is the second "="-separated piece: "Address=a=b" gives "a".
        auto rest = t.substr(t.find('=') + 1);
        auto value = Trim(rest.substr(0, rest.find('=')));
        if (ips.is_null()) ips = json::Json::array();
        ips.push_back(std::string(value));
    }
    config["staticIPs"] = std::move(ips);
    return config;
}

std::vector<std::string> NetworkConfig::GetStaticIPs(std::string_view name) const {
    std::vector<std::string> ips;
    for (const auto& path : globSorted(globEscape(dir_) + "/*.network")) {
        auto content = shared::files::ReadFile(path);
        if (!content || !MatchesInterface(*content, name)) continue;
        for (auto raw : splitLines(*content)) {
            auto t = Trim(raw);
            if (t.starts_with("Address=")) ips.emplace_back(t.substr(8));
        }
    }
    return ips;
}

Result<> NetworkConfig::UpdateInterfaceConfig(std::string_view name, bool dhcp,
                                              std::string_view address) const {
    if (!IsValidInterfaceName(name) || !IsValidAddress(address)) return Fail("invalid request");
    std::lock_guard guard(NetworkdLock());

    auto path = FindInterfaceConfigFile(name);
    if (!path) return createLocked(name, dhcp, address);
    auto content = shared::files::ReadFile(*path);
    if (!content) return createLocked(name, dhcp, address);

    std::string edited = modifyNetworkSection(*content, dhcp, address);
    if (edited == *content) return {};  // nothing to switch (no [Network] section, or already so)
    return WriteNetworkdFile(*path, edited);
}

Result<> NetworkConfig::CreateInterfaceConfig(std::string_view name, bool dhcp,
                                              std::string_view address) const {
    if (!IsValidInterfaceName(name) || !IsValidAddress(address)) return Fail("invalid request");
    std::lock_guard guard(NetworkdLock());
    return createLocked(name, dhcp, address);
}

Result<> NetworkConfig::createLocked(std::string_view name, bool dhcp, std::string_view address) const {
    std::string content =
        fmt::format("[Match]\nName={}\n\n[Network]\n{}\n", name, dhcp ? "DHCP=yes" : "DHCP=no");
    if (!address.empty()) content += fmt::format("Address={}\n", address);
    return WriteNetworkdFile(fmt::format("{}/10-{}.network", dir_, name), content);
}

Result<> NetworkConfig::WriteInterfaceFile(std::string_view name, std::string_view fallback,
                                           std::string_view content) const {
    if (!IsValidInterfaceName(name)) return Fail("invalid request");
    std::lock_guard guard(NetworkdLock());
    auto own = FindInterfaceConfigFile(name);
    return WriteNetworkdFile(own ? *own : fmt::format("{}/{}", dir_, fallback), content);
}

}  // namespace taviro::device
