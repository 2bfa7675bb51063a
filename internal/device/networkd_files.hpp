#pragma once
// Reader and writer of the systemd-networkd `.network` files: which file configures an interface,
// whether it asks for DHCP and which static addresses it sets, and switching an interface between
// DHCP and a static address by editing that file (or creating one). Reloading networkd afterwards is
// the caller's step.
//
// Every edit of the networkd directory, here and in the network and Wi-Fi modules, holds
// NetworkdLock() for its read-modify-write, so two edits of one file never interleave, and every
// file is written by WriteNetworkdFile, so all of them follow one policy.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/device/change_scope.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/result.hpp"

namespace taviro::device {

inline constexpr std::string_view kNetworkdDir = "/etc/systemd/network";

// The process-wide lock over edits of the networkd directory. UpdateInterfaceConfig and
// CreateInterfaceConfig take it themselves: do not call them while holding it.
std::mutex& NetworkdLock();

// A plain kernel interface name: 1 to 15 bytes, no slash, white space, control character, glob
// character (* ? [ \), and not "." or "..".
[[nodiscard]] bool IsValidInterfaceName(std::string_view name);
// An address networkd takes on an "Address=" line: an IPv4 or IPv6 address as inet_pton reads it,
// optionally followed by "/" and a prefix length in decimal digits without a leading zero (0 to 32,
// or 0 to 128). The empty
// text (no static address: DHCP) is acceptable too.
[[nodiscard]] bool IsValidAddress(std::string_view address);
// A gateway for a "Gateway=" line: an address as above without a prefix length, or the empty text
// (no gateway given).
[[nodiscard]] bool IsValidGateway(std::string_view gateway);
// DNS servers for a "DNS=" line: 1 to kMaxDnsServers addresses, each as a gateway (no prefix), or
// none at all (none given).
inline constexpr size_t kMaxDnsServers = 8;
[[nodiscard]] bool IsValidDnsServers(std::span<const std::string> servers);

// Whether the [Match] section of a .network file names exactly `name` on its first Name= line
// ("Name = eth0", white space around the "=", counts as well).
[[nodiscard]] bool MatchesInterface(std::string_view content, std::string_view name);

// The one writer of networkd files. `path` is replaced as a whole through a temporary file beside
// it, so networkd and readers see the old file or the new one, never half of it. A link found at
// `path` is replaced by the file, never followed out of the directory. An existing regular file
// keeps its owner, group and mode; a new file gets 0644. The caller holds NetworkdLock().
[[nodiscard]] Result<> WriteNetworkdFile(const std::string& path, std::string_view content);

// Rewrites the [Network] section of `content`: the DHCP line becomes "DHCP=yes"/"DHCP=no", every
// Address= line becomes "Address=<address>" (or goes away when `address` is empty), every Gateway=
// line becomes "Gateway=<gateway>" (all stay as they are when `gateway` is empty), the DNS= lines
// become one "DNS=<server> <server>..." (all stay as they are when `dns` is empty), and missing lines
// are added at the end of the section. A line is recognised by its key, the text before the first
// "=" trimmed, so "Address = x" is an Address line; the lines written here have no spaces. Everything
// else is kept as it stands; a content without a [Network] section comes back unchanged.
[[nodiscard]] std::string modifyNetworkSection(std::string_view content, bool dhcp, std::string_view address,
                                               std::string_view gateway = {},
                                               std::span<const std::string> dns = {});

// The value of a `.network` file's "Address" line ("Address=x" or "Address = x"), nothing for any
// other line.
[[nodiscard]] std::optional<std::string_view> AddressOfLine(std::string_view line);

class NetworkConfig {
  public:
    explicit NetworkConfig(std::string dir = std::string(kNetworkdDir)) : dir_(std::move(dir)) {}

    [[nodiscard]] const std::string& Dir() const { return dir_; }

    // What its edits may touch: every file of the directory.
    [[nodiscard]] ChangeScope Scope() const {
        ChangeScope s;
        s.dirs = {dir_};
        return s;
    }

    // Path of the file configuring `name`: the first (byte order) of "<dir>/*-<name>.network", or
    // failing that of "<dir>/*<name>*.network" among the files whose [Match] section names this
    // interface or no interface at all (a lone 20-eth10.network is not eth1's file). Error
    // "no config file found for interface <name>".
    [[nodiscard]] Result<std::string> FindInterfaceConfigFile(std::string_view name) const;

    // {"dhcp": bool, "staticIPs": [...]}. Without a readable file: dhcp true and staticIPs [];
    // a file without Address= lines gives staticIPs null.
    [[nodiscard]] json::Json ReadInterfaceConfig(std::string_view name) const;

    // The Address= values of every .network file whose [Match] names exactly `name`, in file and
    // line order.
    [[nodiscard]] std::vector<std::string> GetStaticIPs(std::string_view name) const;

    // Edits the interface's file with modifyNetworkSection, or creates "<dir>/10-<name>.network" when
    // there is none. "invalid request" for a name, address, gateway or DNS servers that are not
    // acceptable.
    [[nodiscard]] Result<> UpdateInterfaceConfig(std::string_view name, bool dhcp, std::string_view address,
                                                 std::string_view gateway = {},
                                                 std::span<const std::string> dns = {}) const;

    // Writes "<dir>/10-<name>.network" (mode 0644) with a [Match] and a [Network] section (the
    // Gateway= and DNS= lines, when given, after the Address= line). The directory is not created.
    [[nodiscard]] Result<> CreateInterfaceConfig(std::string_view name, bool dhcp, std::string_view address,
                                                 std::string_view gateway = {},
                                                 std::span<const std::string> dns = {}) const;

    // Replaces the interface's own file (FindInterfaceConfigFile) with `content`, or writes
    // "<dir>/<fallback>" when it has none, under the networkd lock. `name` must be a plain
    // interface name (IsValidInterfaceName) and `fallback` a bare file name.
    [[nodiscard]] Result<> WriteInterfaceFile(std::string_view name, std::string_view fallback,
                                              std::string_view content) const;

  private:
    [[nodiscard]] Result<> createLocked(std::string_view name, bool dhcp, std::string_view address,
                                        std::string_view gateway, std::span<const std::string> dns) const;

    std::string dir_;
};

}  // namespace taviro::device
