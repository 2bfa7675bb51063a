/*
 * Builds one record per network interface by merging several sources that are matched by name. The
 * netlink link list gives order and state, getifaddrs gives hardware and IP addresses, and the
 * configuration reader gives the static addresses and settings. enrichSystemData then refines each
 * merged record from sysfs files, wpa_cli for Wi-Fi and the modem command for cellular links.
 * Losing one of the two base lists empties the whole result, while a failed refinement leaves the
 * field as it was or marks a cellular link down. HeldAddresses takes the short way and uses the
 * getifaddrs list alone.
 */
#include "internal/device/links.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/device/wpa_cli_text.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::device {
namespace {

using shared::text::Trim;

// The same number that operStateText turns into "up"; the Wi-Fi check compares the raw netlink
// value with it.
constexpr uint8_t kOperUp = 6;

// RFC 2863 operational states as the kernel numbers them.
std::string operStateText(uint8_t state) {
    switch (state) {
        case 1:
            return "not-present";
        case 2:
            return "down";
        case 3:
            return "lower-layer-down";
        case 4:
            return "testing";
        case 5:
            return "dormant";
        case 6:
            return "up";
        // Covers 0, which the kernel uses for drivers that do not report a state, and values above
        // 6.
        default:
            return "unknown";
    }
}

// libnl objects have their own release functions, so a unique_ptr with the default deleter would
// be wrong for them. The same goes for the cache below.
struct SockDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};

struct KernelLink {
    std::string name;
    uint8_t operstate = 0;
};

// The kernel's link list in its own order.
std::optional<std::vector<KernelLink>> listLinks(nl_sock* sock) {
    nl_cache* raw = nullptr;
    if (rtnl_link_alloc_cache(sock, AF_UNSPEC, &raw) < 0) return std::nullopt;
    // Ownership is taken before the loop so that the cache is freed even if growing the vector
    // throws.
    std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
    std::vector<KernelLink> links;
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
        auto* link = reinterpret_cast<rtnl_link*>(o);
        const char* name = rtnl_link_get_name(link);
        // The name belongs to the cache, which is freed on return, so it is copied into a string
        // here. A link without a name becomes an empty string.
        links.push_back({name ? name : "", rtnl_link_get_operstate(link)});
    }
    return links;
}

struct OsInterface {
    std::string name;
    std::string mac;
    std::vector<std::string> addresses;  // "address/prefix", in the kernel's order
};

int prefixLength(const sockaddr* mask, int bits) {
    if (!mask) return bits;
    const unsigned char* p = nullptr;
    size_t n = 0;
    if (mask->sa_family == AF_INET) {
        p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        n = 4;
    } else if (mask->sa_family == AF_INET6) {
        p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        n = 16;
    } else {
        return bits;
    }
    int ones = 0;
    for (size_t i = 0; i < n; ++i) ones += std::popcount(p[i]);
    return ones;
}

std::string hardwareAddress(const sockaddr_ll* ll) {
    // sll_addr has room for eight bytes, while sll_halen may report more, as for InfiniBand;
    // reading that many would run past the array.
    if (!ll || ll->sll_halen == 0 || ll->sll_halen > sizeof ll->sll_addr) return {};
    // Tunnels report their IP endpoint here; that is no hardware address.
    switch (ll->sll_hatype) {
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
        case ARPHRD_SIT:
            return {};
        default:
            break;
    }
    const auto* bytes = ll->sll_addr;
    // The loopback device reports six zero bytes, which is treated as having no hardware address.
    if (std::all_of(bytes, bytes + ll->sll_halen, [](unsigned char b) { return b == 0; })) return {};
    std::string mac;
    // The colon goes before each byte except the first, and each byte takes two digits: 02, 0a and
    // ff give "02:0a:ff".
    for (int i = 0; i < ll->sll_halen; ++i) mac += fmt::format("{}{:02x}", i ? ":" : "", bytes[i]);
    return mac;
}

// The operating system's interface list with hardware and IP addresses, in its own order.
std::optional<std::vector<OsInterface>> listOsInterfaces() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(head, &::freeifaddrs);

    std::vector<OsInterface> list;
    std::map<std::string, size_t, std::less<>> index;
    // Returns a pointer into `list`, which stays valid only until the next push_back. The second
    // pass can use it because it adds no interfaces.
    auto entry = [&](std::string_view name) -> OsInterface* {
        auto it = index.find(name);
        return it == index.end() ? nullptr : &list[it->second];
    };
    // The first pass creates the interfaces, the second attaches addresses. Splitting them means
    // an address entry may come before its interface entry in the kernel's list without being
    // lost.
    for (ifaddrs* a = head; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        // An entry without an address still describes an interface; hardwareAddress gets null for
        // it and gives an empty string. The first entry of a name wins.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family == AF_PACKET) {
            if (entry(a->ifa_name)) continue;
            index.emplace(a->ifa_name, list.size());
            list.push_back(
                {a->ifa_name, hardwareAddress(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)), {}});
        }
    }
    for (ifaddrs* a = head; a; a = a->ifa_next) {
        if (!a->ifa_name || !a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        // IPv4 addresses carry their label as the name ("eth0:1"); the link is the part before ":",
        // which kernel interface names never contain.
        std::string_view owner(a->ifa_name);
        owner = owner.substr(0, owner.find(':'));
        OsInterface* iface = entry(owner);
        // An address whose link had no entry in the first pass is left out.
        if (!iface) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr =
            family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
        if (!::inet_ntop(family, addr, text, sizeof text)) continue;
        iface->addresses.push_back(
            fmt::format("{}/{}", text, prefixLength(a->ifa_netmask, family == AF_INET ? 32 : 128)));
    }
    return list;
}

// Text without a slash comes back whole, since substr accepts npos as the length.
std::string_view beforeSlash(std::string_view s) {
    return s.substr(0, s.find('/'));
}

// An address counts as static when it matches a configured one apart from the prefix, so a
// configured "/16" still marks the same address held as "/24". The comparison is textual: an IPv6
// address spelled differently in the configuration does not match.
void collectAddresses(NetworkInterface& record, const OsInterface& os,
                      const std::vector<std::string>& staticIPs) {
    for (const auto& address : os.addresses) {
        const bool isStatic = std::any_of(staticIPs.begin(), staticIPs.end(), [&](const std::string& s) {
            return beforeSlash(s) == beforeSlash(address);
        });
        record.IPs.push_back(address);
        record.IPsDetailed.push_back({address, isStatic ? "Static" : "DHCP"});
        // The first address without a colon, that is the first IPv4 one, becomes the main address,
        // prefix included. IPv6 addresses appear only in the two lists.
        if (record.IP.empty() && address.find(':') == std::string::npos) record.IP = address;
    }
}

// Succeeds only if the whole text is a number, so "1500" is taken but "1500 " is not. On failure
// `out` keeps its value, which lets callers ignore the result and keep the default.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = v;
    return true;
}

}  // namespace

bool IsWifiInterface(std::string_view name) {
    return IsOnboardWifiInterface(name) || name.starts_with("wlp");
}

bool IsOnboardWifiInterface(std::string_view name) {
    return std::ranges::any_of(kOnboardWifiPrefixes, [&](std::string_view p) { return name.starts_with(p); });
}

bool IsCellularInterface(std::string_view name) {
    return name.starts_with("ppp") || name.starts_with("wwan");
}

// Narrower than IsCellularInterface: "ppp0" satisfies both, "wwan0" only the other one.
bool IsModemPlatformInterface(std::string_view name) {
    return name.starts_with("ppp");
}

// An empty result can mean that netlink or getifaddrs failed as well as that there are no
// interfaces besides "lo".
std::vector<NetworkInterface> NetworkInterfaces::GetNetworkInterfaces() const {
    std::unique_ptr<nl_sock, SockDeleter> sock(nl_socket_alloc());
    if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0) return {};
    auto links = listLinks(sock.get());
    if (!links) return {};
    auto osList = listOsInterfaces();
    if (!osList) return {};
    // Keys and pointers refer into osList, which therefore must not change or go away while this
    // map is in use.
    std::map<std::string_view, const OsInterface*> byName;
    for (const auto& os : *osList) byName.emplace(os.name, &os);

    std::vector<NetworkInterface> result;
    std::map<std::string, bool, std::less<>> seen;
    // Addresses have to be collected before enrichSystemData, because its cellular check looks at
    // whether the record holds any.
    auto build = [&](const std::string& name, const OsInterface& os, NetworkInterface record) {
        record.MAC = os.mac;
        collectAddresses(record, os, config_.GetStaticIPs(name));
        enrichSystemData(record, sock.get());
        result.push_back(std::move(record));
    };

    for (const auto& link : *links) {
        if (link.name == "lo") continue;
        seen[link.name] = true;
        NetworkInterface record;
        record.Name = link.name;
        record.State = operStateText(link.operstate);
        record.Config = config_.ReadInterfaceConfig(link.name);
        auto os = byName.find(link.name);
        if (os == byName.end()) {
            result.push_back(std::move(record));  // gone meanwhile: name, state and config only
            continue;
        }
        build(link.name, *os->second, std::move(record));
    }
    // The two lists are read one after the other, so an interface that appeared in between is only
    // in the second. It is appended here without a netlink state; enrichSystemData fills State if
    // sysfs has it.
    for (const auto& os : *osList) {
        if (os.name == "lo" || seen.contains(os.name)) continue;
        NetworkInterface record;
        record.Name = os.name;
        record.Config = config_.ReadInterfaceConfig(os.name);
        build(os.name, os, std::move(record));
    }
    return result;
}

// Overwrites netlink values with sysfs ones where the file can be read and leaves the rest alone.
// For non-cellular links Connected is only ever raised here, never cleared.
void NetworkInterfaces::enrichSystemData(NetworkInterface& record, nl_sock* sock) const {
    // Kernel interface names hold no "/" and are never "." or "..", so the joined path is clean.
    auto read = [&](std::string_view file) -> std::optional<std::string> {
        auto content = shared::files::ReadFile(fmt::format("{}/{}/{}", sys_, record.Name, file));
        if (!content) return std::nullopt;
        // sysfs values end in a line feed, which would defeat the comparisons with "up" and "1"
        // and make parseNumber fail.
        return std::string(Trim(*content));
    };

    if (auto state = read("operstate")) {
        record.State = *state;
        if (*state == "up") record.Connected = true;
    }
    if (auto carrier = read("carrier")) record.Carrier = *carrier == "1";
    if (auto rx = read("statistics/rx_bytes")) (void)parseNumber(*rx, record.RxBytes);
    if (auto tx = read("statistics/tx_bytes")) (void)parseNumber(*tx, record.TxBytes);
    if (auto mtu = read("mtu")) (void)parseNumber(*mtu, record.MTU);

    if (IsWifiInterface(record.Name)) {
        rtnl_link* link = nullptr;
        // Asks the kernel again instead of using the earlier list, so the state is current. The
        // returned link carries a reference that rtnl_link_put must release.
        if (rtnl_link_get_kernel(sock, 0, record.Name.c_str(), &link) >= 0 && link) {
            if (rtnl_link_get_operstate(link) == kOperUp && record.Carrier) record.Connected = true;
            rtnl_link_put(link);
        }
        auto status = runner_.Run({"wpa_cli", "-i", record.Name, "status"});
        if (status && status->status == 0) {
            std::string_view out = status->out;
            while (!out.empty()) {
                auto nl = out.find('\n');
                auto line = Trim(out.substr(0, nl));
                // Matching at the start of the line keeps "bssid=" from being taken for the
                // network name.
                if (line.starts_with("ssid=")) {
                    record.SSID = DecodeWpaCliText(Trim(line.substr(5)));
                    break;
                }
                // Needed for a last line without a line feed: npos + 1 wraps to 0, so
                // remove_prefix would remove nothing and the loop would never end.
                if (nl == std::string_view::npos) break;
                out.remove_prefix(nl + 1);
            }
        }
    }

    if (IsCellularInterface(record.Name)) {
        // Both conditions are needed: the modem reports a connection and this link holds an
        // address. The result replaces what sysfs said, in both directions. The command runs once
        // for each cellular interface.
        const bool up = getCellularConnectionStatus() && !record.IPs.empty();
        record.Connected = up;
        record.State = up ? "up" : "down";
    }
}

// Expects an object such as {"connected":{"value":1}}. The number 1.0 counts too, while the string
// "1" or another shape means not connected, as does a command that fails.
bool NetworkInterfaces::getCellularConnectionStatus() const {
    auto run = runner_.Run({"dorvel-cli", "-g", "net", "-j"});
    if (!run || run->status != 0) return false;
    auto doc = json::ParseText(run->out);
    if (!doc || !doc->is_object()) return false;
    auto connected = doc->find("connected");
    if (connected == doc->end() || !connected->is_object()) return false;
    auto value = connected->find("value");
    return value != connected->end() && value->is_number() && value->get<double>() == 1.0;
}

std::vector<NetworkInterface> GetNetworkInterfaces() {
    return NetworkInterfaces().GetNetworkInterfaces();
}

// Needs neither netlink nor outside commands. A failed read looks the same as holding no
// addresses. IPv4 aliases such as "eth0:1" appear under "eth0", because listOsInterfaces files
// them under their link.
std::vector<HeldAddress> HeldAddresses() {
    std::vector<HeldAddress> out;
    auto list = listOsInterfaces();
    if (!list) return out;
    for (const auto& os : *list) {
        if (os.name == "lo") continue;
        for (const auto& a : os.addresses) out.push_back({os.name, a});
    }
    return out;
}

}  // namespace taviro::device
