#pragma once
// What the device can reach right now, asked after a network change and before it is kept: the
// default route's gateway and whether it answers an ICMP echo, whether a name resolves (through the
// system's resolver, as every program of the device resolves), and the addresses held.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/device/links.hpp"
#include "internal/device/process.hpp"
#include "internal/shared/json/record.hpp"

namespace taviro::device {

struct ConnectivityReport {
    std::optional<std::string> Gateway;    // null without a default route
    std::optional<bool> GatewayReachable;  // null without a gateway
    std::string Name;
    std::vector<std::string> Resolved;  // empty when the name did not resolve in time
    std::vector<HeldAddress> Addresses;
};

template <class F>
void Fields(F& f, ConnectivityReport& r) {
    f("gateway", r.Gateway);
    f("gateway_reachable", r.GatewayReachable);
    f("name", r.Name);
    f("resolved", r.Resolved);
    f("addresses", r.Addresses);
}

// A host name to resolve: dot-separated labels of letters, digits and "-" (not at a label's ends),
// 1 to 63 bytes each, at most 253 in all.
[[nodiscard]] bool IsValidHostName(std::string_view name);

struct Gateway {
    std::string Address;
    std::string Device;  // the link it is reached over (the scope of an IPv6 link-local address)
};

// The gateway of the first default route in `ip -j route show default` output; nullopt without one.
[[nodiscard]] std::optional<Gateway> GatewayOfRoutes(std::string_view ipJson);

// Whether `address` (IPv4 or IPv6, no prefix) answers one of `tries` ICMP echo requests, each
// waited for `wait`. Uses an unprivileged ICMP socket where the system allows one, a raw socket
// (CAP_NET_RAW) otherwise.
[[nodiscard]] bool AnswersEcho(const std::string& address, const std::string& device = {}, int tries = 3,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(700));

class Connectivity {
  public:
    // `runner` runs `ip`; names are resolved by `getent`, stopped after `resolveLimit`.
    explicit Connectivity(const CommandRunner& runner = DefaultRunner(),
                          std::chrono::milliseconds resolveLimit = std::chrono::seconds(5))
        : runner_(runner), resolver_(resolveLimit) {}

    [[nodiscard]] ConnectivityReport Check(const std::string& name) const;
    [[nodiscard]] std::optional<Gateway> DefaultGateway() const;
    [[nodiscard]] std::vector<std::string> Resolve(const std::string& name) const;

  private:
    const CommandRunner& runner_;
    CommandRunner resolver_;
};

}  // namespace taviro::device
