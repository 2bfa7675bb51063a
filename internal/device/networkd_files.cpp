/*
 * Finds, parses and rewrites an interface's `.network` file as plain lines of text. The edit path
 * checks its input, takes NetworkdLock(), looks the file up, passes its text through
 * modifyNetworkSection and replaces the file only if the text changed; without a usable file it
 * writes a new one. Lookup goes by file name first and falls back to the [Match] section. The
 * readers share the same line splitting and key parsing but take no lock, relying on files being
 * replaced as a whole.
 */
#include "internal/device/networkd_files.hpp"

#include <arpa/inet.h>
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

// Splits at each "\n" and keeps empty pieces: "a\n" gives "a" and "", and empty text gives one
// empty line. Joining the pieces with "\n" therefore restores the text exactly, which
// modifyNetworkSection relies on. The views point into `s`, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> lines;
    for (;;) {
        auto nl = s.find('\n');
        lines.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) return lines;
        s.remove_prefix(nl + 1);
    }
}

// The key of a trimmed "Key=value" line: the text before the first "=", trimmed; nothing when the
// line has no "=". networkd allows white space around the "=", so "DHCP = no" has the key "DHCP".
std::string_view keyOf(std::string_view t) {
    // The key keeps a leading comment sign: "#DHCP=yes" has the key "#DHCP" and so is not taken
    // for a DHCP line.
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return {};
    return Trim(t.substr(0, eq));
}

// The directory as a glob pattern that matches only itself.
std::string globEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        // A directory "/tmp/a[1]" becomes "/tmp/a\[1]"; unescaped, the brackets would be a
        // character set and match "/tmp/a1" instead.
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Paths matching `pattern`, sorted as byte strings; errors count as no match.
std::vector<std::string> globSorted(const std::string& pattern) {
    // Zeroed so that globfree below is fine on every path, also when glob fails or matches
    // nothing.
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    // glob's own sorting follows the locale, so it is turned off above and the byte order made
    // here; FindInterfaceConfigFile picks the first entry, and that choice must not vary with the
    // locale.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The mutex is created on first use and is not recursive: a function that already holds it has to
// call createLocked, not CreateInterfaceConfig.
std::mutex& NetworkdLock() {
    static std::mutex lock;
    return lock;
}

// The name goes unescaped into glob patterns, a file name and a "Name=" line, so every character
// with a meaning in one of those is refused. 15 bytes is the kernel's limit, its 16-byte name
// buffer less the closing NUL.
bool IsValidInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return shared::text::IsControl(c) || c == ' ' || c == '/' || c == '*' || c == '?' || c == '[' ||
               c == '\\';
    });
}

namespace {

// The longest prefix length of `text` read as an IPv4 (32) or IPv6 (128) address by inet_pton; 0 when
// it is neither.
int addressBits(std::string_view text) {
    // inet_pton reads a C string: a NUL inside would cut the text short.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || shared::text::HasControlCharacter(text)) return 0;
    const std::string s(text);
    // 16 bytes hold an IPv6 address; an IPv4 address fills only the first 4.
    unsigned char buf[16];
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return 32;
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return 128;
    return 0;
}

}  // namespace

bool IsValidAddress(std::string_view address) {
    if (address.empty()) return true;
    const auto slash = address.find('/');
    const int bits = addressBits(address.substr(0, slash));
    if (bits == 0) return false;
    if (slash == std::string_view::npos) return true;
    const auto prefix = address.substr(slash + 1);
    // networkd reads a prefix with a leading zero as octal ("016" is 14): only plain decimal.
    if (prefix.empty() || (prefix.size() > 1 && prefix.front() == '0')) return false;
    int value = 0;
    for (char c : prefix) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Tested after each digit, so a long run of digits stops here before `value` can overflow.
        if (value > bits) return false;
    }
    return true;
}

bool IsValidGateway(std::string_view gateway) {
    // The slash is looked for separately because IsValidAddress would accept a prefix length.
    return gateway.empty() || (gateway.find('/') == std::string_view::npos && IsValidAddress(gateway));
}

// An empty list passes, but an empty entry does not; it needs its own test because IsValidGateway
// accepts the empty text.
bool IsValidDnsServers(std::span<const std::string> servers) {
    return servers.size() <= kMaxDnsServers &&
           std::all_of(servers.begin(), servers.end(),
                       [](const std::string& s) { return !s.empty() && IsValidGateway(s); });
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
            // Any other section header ends the match, so a Name= line in [Link] or [NetDev], say,
            // is not mistaken for the interface.
            inMatch = false;
        } else if (inMatch && t.starts_with("Name=")) {
            return t.substr(5);
        } else if (inMatch && keyOf(t) == "Name") {  // "Name = eth0"
            return Trim(t.substr(t.find('=') + 1));
        }
    }
    return std::nullopt;
}

// A file found only because its name contains the interface name is the interface's own when its
// [Match] section names exactly this interface or no interface at all.
bool looselyOwnedBy(const std::string& path, std::string_view name) {
    auto content = shared::files::ReadFile(path);
    // A file that cannot be read is not claimed, since nothing shows whose it is.
    if (!content) return false;
    auto named = matchedName(*content);
    return !named || *named == name;
}

}  // namespace

bool MatchesInterface(std::string_view content, std::string_view name) {
    auto named = matchedName(content);
    // Compares the whole value as text: "eth*" or "eth0 eth1" does not match "eth0". A file
    // without a Name= line matches no interface here, unlike in looselyOwnedBy.
    return named && *named == name;
}

Result<> WriteNetworkdFile(const std::string& path, std::string_view content) {
    return shared::files::ReplaceFile(path, content, 0644);
}

namespace {
std::string dnsLineOf(std::span<const std::string> dns) {
    return fmt::format("DNS={}", fmt::join(dns, " "));
}
}  // namespace

// Goes through the lines once, copying those outside [Network] and replacing the known keys inside
// it. The flags record which keys were met, so that closeSection adds just the missing ones when
// the section ends.
std::string modifyNetworkSection(std::string_view content, bool dhcp, std::string_view address,
                                 std::string_view gateway, std::span<const std::string> dns) {
    const std::string dhcpLine = dhcp ? "DHCP=yes" : "DHCP=no";
    const std::string addressLine = fmt::format("Address={}", address);
    const std::string gatewayLine = fmt::format("Gateway={}", gateway);
    const std::string dnsLine = dnsLineOf(dns);
    const auto lines = splitLines(content);

    // Holds views into `content` and into the line strings above, so those must stay alive and
    // unchanged until the final join.
    std::vector<std::string_view> out;
    out.reserve(lines.size() + 3);
    bool inSection = false, dhcpWritten = false, addressWritten = false, gatewayWritten = false,
         dnsWritten = false;
    auto closeSection = [&] {
        if (!dhcpWritten) out.push_back(dhcpLine);
        if (!address.empty() && !addressWritten) out.push_back(addressLine);
        if (!gateway.empty() && !gatewayWritten) out.push_back(gatewayLine);
        if (!dns.empty() && !dnsWritten) out.push_back(dnsLine);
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
        const auto key = inSection ? keyOf(t) : std::string_view{};
        if (key == "DHCP") {
            out.push_back(dhcpLine);
            dhcpWritten = true;
            continue;
        }
        if (key == "Address") {
            // With an empty address the line is dropped, which removes the static address on a
            // switch to DHCP.
            if (!address.empty()) out.push_back(addressLine);
            addressWritten = true;
            continue;
        }
        // With an empty gateway this test fails and the line is copied below like any unknown one;
        // DNS works the same way.
        if (key == "Gateway" && !gateway.empty()) {
            out.push_back(gatewayLine);
            gatewayWritten = true;
            continue;
        }
        if (key == "DNS" && !dns.empty()) {
            // One line for all: a second DNS= line would add to the first.
            if (!dnsWritten) out.push_back(dnsLine);
            dnsWritten = true;
            continue;
        }
        // The last line of the section is copied before the missing lines are added. For
        // "[Network]", "DHCP=yes", "", "[Route]" and a new address, the Address line lands after
        // the blank line and before "[Route]".
        if (inSection && (i + 1 == lines.size() || Trim(lines[i + 1]).starts_with("["))) {
            out.push_back(line);
            closeSection();
            continue;
        }
        out.push_back(line);
    }
    // Still open only when the text ended on the "[Network]" header or on a replaced or dropped
    // line, as those skip the check for the last line.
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
        // Only the directory is escaped; the name has just been checked to hold no glob
        // characters.
        auto matches = globSorted(fmt::format("{}/*-{}.network", dir, name));
        if (matches.empty()) {
            matches = globSorted(fmt::format("{}/*{}*.network", dir, name));
            // For "eth1" the wider pattern also finds "20-eth10.network"; its "Name=eth10" removes
            // it here.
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

    bool dhcp =
        content->find("DHCP=yes") != std::string::npos || content->find("DHCP=ipv4") != std::string::npos;
    // Stays null until the first Address line, so callers can tell a file without addresses from
    // the empty list given when there is no file.
    json::Json ips = nullptr;
    for (auto raw : splitLines(*content)) {
        auto t = Trim(raw);
        auto key = keyOf(t);
        // The value is the second "="-separated piece: "Address=a=b" gives "a".
        auto rest = t.substr(t.find('=') + 1);
        // On a line without "=", npos + 1 wraps to 0 and the value is the whole text; the key is
        // empty then, so neither test below uses it.
        auto value = Trim(rest.substr(0, rest.find('=')));
        if (key == "DHCP" && (value == "yes" || value == "ipv4")) dhcp = true;  // also "DHCP = yes"
        if (key != "Address") continue;
        if (ips.is_null()) ips = json::Json::array();
        ips.push_back(std::string(value));
    }
    config["dhcp"] = dhcp;
    config["staticIPs"] = std::move(ips);
    return config;
}

// The result is a view into `line`. Only the first "=" separates, so "Address=a=b" gives "a=b"
// here, while ReadInterfaceConfig gives "a".
std::optional<std::string_view> AddressOfLine(std::string_view line) {
    auto t = Trim(line);
    if (t.starts_with("Address=")) return t.substr(8);
    if (keyOf(t) == "Address") return Trim(t.substr(t.find('=') + 1));  // "Address = x"
    return std::nullopt;
}

// Unlike ReadInterfaceConfig, this collects from every matching file rather than one, and goes by
// the [Match] section alone, whatever the file is called. Duplicates are kept.
std::vector<std::string> NetworkConfig::GetStaticIPs(std::string_view name) const {
    std::vector<std::string> ips;
    for (const auto& path : globSorted(globEscape(dir_) + "/*.network")) {
        auto content = shared::files::ReadFile(path);
        if (!content || !MatchesInterface(*content, name)) continue;
        for (auto raw : splitLines(*content))
            if (auto address = AddressOfLine(raw)) ips.emplace_back(*address);
    }
    return ips;
}

namespace {
// The values are written into the file as they are, so they must pass here first. `dhcp` is not
// tied to the address: both may be given together.
bool acceptable(std::string_view name, std::string_view address, std::string_view gateway,
                std::span<const std::string> dns) {
    return IsValidInterfaceName(name) && IsValidAddress(address) && IsValidGateway(gateway) &&
           IsValidDnsServers(dns);
}
}  // namespace

Result<> NetworkConfig::UpdateInterfaceConfig(std::string_view name, bool dhcp, std::string_view address,
                                              std::string_view gateway,
                                              std::span<const std::string> dns) const {
    if (!acceptable(name, address, gateway, dns)) return Fail("invalid request");
    // Held from the lookup to the write, so no other edit under the lock can change the file
    // between reading and replacing it.
    std::lock_guard guard(NetworkdLock());

    auto path = FindInterfaceConfigFile(name);
    // The lock is already held, and CreateInterfaceConfig would try to take it again.
    if (!path) return createLocked(name, dhcp, address, gateway, dns);
    auto content = shared::files::ReadFile(*path);
    if (!content) return createLocked(name, dhcp, address, gateway, dns);

    std::string edited = modifyNetworkSection(*content, dhcp, address, gateway, dns);
    if (edited == *content) return {};  // nothing to switch (no [Network] section, or already so)
    return WriteNetworkdFile(*path, edited);
}

Result<> NetworkConfig::CreateInterfaceConfig(std::string_view name, bool dhcp, std::string_view address,
                                              std::string_view gateway,
                                              std::span<const std::string> dns) const {
    if (!acceptable(name, address, gateway, dns)) return Fail("invalid request");
    std::lock_guard guard(NetworkdLock());
    return createLocked(name, dhcp, address, gateway, dns);
}

Result<> NetworkConfig::createLocked(std::string_view name, bool dhcp, std::string_view address,
                                     std::string_view gateway, std::span<const std::string> dns) const {
    std::string content =
        fmt::format("[Match]\nName={}\n\n[Network]\n{}\n", name, dhcp ? "DHCP=yes" : "DHCP=no");
    if (!address.empty()) content += fmt::format("Address={}\n", address);
    if (!gateway.empty()) content += fmt::format("Gateway={}\n", gateway);
    if (!dns.empty()) content += dnsLineOf(dns) + "\n";
    // This name fits the "*-<name>.network" pattern, so the next lookup finds the file by its name
    // alone.
    return WriteNetworkdFile(fmt::format("{}/10-{}.network", dir_, name), content);
}

// Only the name is checked; `content` is written as given. Lookup and write share one hold of the
// lock, so the choice between own file and fallback still stands when the file is written.
Result<> NetworkConfig::WriteInterfaceFile(std::string_view name, std::string_view fallback,
                                           std::string_view content) const {
    if (!IsValidInterfaceName(name)) return Fail("invalid request");
    std::lock_guard guard(NetworkdLock());
    auto own = FindInterfaceConfigFile(name);
    return WriteNetworkdFile(own ? *own : fmt::format("{}/{}", dir_, fallback), content);
}

}  // namespace taviro::device
