/*
 * Finds the default gateway, probes it with ICMP echo requests, resolves a name and collects the
 * held addresses into one report. Check() ties the steps together: DefaultGateway() runs `ip` and
 * lets GatewayOfRoutes() read its JSON, and the address and link found there go to AnswersEcho().
 * Resolution runs whether or not a gateway was found or answered. The calls block one after
 * another, and a failing step shows as an empty or false field in the report rather than as an
 * error.
 */
#include "internal/device/connectivity.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/shared/json/json.hpp"

namespace taviro::device {
namespace {

// Owns the descriptor so that each return path of AnswersEcho closes it. Copying is deleted
// because two owners would close the same number twice, possibly hitting a descriptor opened in
// between.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int Get() const { return fd_; }

  private:
    int fd_;
};

// Adds the data as big-endian 16-bit words, folds the carries back in and inverts the result.
// Words 0xffff and 0x0002 add up to 0x10001, fold to 0x0002 and give 0xfffd. Folding repeats
// because one fold can carry again: 0x1ffff becomes 0x10000, then 1. The checksum field inside the
// data must be zero when this runs.
uint16_t checksum(const unsigned char* data, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n % 2) sum += static_cast<uint32_t>(data[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// GRND_NONBLOCK makes the call fail instead of waiting when the random pool is not ready, as can
// happen early in boot. The process id cut to 16 bits then serves: 70000 becomes 4464.
uint16_t randomId() {
    uint16_t id = 0;
    if (::getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id) id = static_cast<uint16_t>(::getpid());
    return id;
}

}  // namespace

bool IsValidHostName(std::string_view name) {
    // One trailing dot marks a fully qualified name and does not count towards the 253 bytes. Only
    // one is dropped, so "a.." still fails on its empty label, and "." is empty after this.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    // The bound includes name.size() so that an empty last label is seen: for "a.", left over from
    // "a..", start becomes 2, the size, and substr gives an empty label that is refused.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string_view label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char ch : label)
            if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  ch == '-'))
                return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

// Parsing is told not to throw, so broken text comes back as a discarded value and ends in nullopt
// like an empty list.
std::optional<Gateway> GatewayOfRoutes(std::string_view ipJson) {
    auto routes = json::Json::parse(ipJson, nullptr, false);
    if (routes.is_discarded() || !routes.is_array()) return std::nullopt;
    for (const auto& r : routes) {
        if (!r.is_object()) continue;
        // Default routes on point-to-point links often have no gateway; they are passed over in
        // favour of a later route that names one.
        auto gw = r.find("gateway");
        if (gw == r.end() || !gw->is_string() || gw->get<std::string>().empty()) continue;
        auto dev = r.find("dev");
        return Gateway{gw->get<std::string>(),
                       dev != r.end() && dev->is_string() ? dev->get<std::string>() : ""};
    }
    return std::nullopt;
}

// Sends up to `tries` requests and returns at the first matching reply. `device` matters only for
// IPv6; an IPv4 request follows the routing table. With the defaults a silent target costs about 3
// × 700 ms = 2.1 s. A `tries` of zero or less sends nothing and gives false.
bool AnswersEcho(const std::string& address, const std::string& device, int tries,
                 std::chrono::milliseconds wait) {
    in6_addr v6{};
    in_addr v4{};
    const bool isV4 = ::inet_pton(AF_INET, address.c_str(), &v4) == 1;
    if (!isV4 && ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    const int family = isV4 ? AF_INET : AF_INET6;
    const int proto = isV4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
    // Remembers which socket type was opened, because a raw socket delivers other data and needs
    // stricter matching below.
    bool raw = false;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    if (fd < 0) {
        fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
        raw = true;
    }
    if (fd < 0) return false;
    Socket sock(fd);

    sockaddr_storage to{};
    socklen_t toLen;
    if (isV4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_addr = v4;
        toLen = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_addr = v6;
        // A link-local address exists on each link, so the kernel needs the interface index to
        // choose one. An unknown name gives index 0, which means no scope.
        if (!device.empty()) a->sin6_scope_id = ::if_nametoindex(device.c_str());
        toLen = sizeof(sockaddr_in6);
    }
    // An unprivileged ICMP socket gets its id from the kernel, which also keeps other replies away.
    const uint16_t id = randomId();
    for (int attempt = 1; attempt <= tries; ++attempt) {
        // Eight header bytes and eight of payload. Starting from zeros leaves the code and the
        // checksum field at 0, as checksum() requires.
        unsigned char packet[16] = {};
        packet[0] = isV4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
        std::memcpy(packet + 4, &id, 2);
        // The attempt number is the sequence number, so a late reply to attempt 1 is not taken for
        // an answer to attempt 2.
        const uint16_t seq = htons(static_cast<uint16_t>(attempt));
        std::memcpy(packet + 6, &seq, 2);
        std::memcpy(packet + 8, "taviroch", 8);
        // Computed last because it covers the fields above. For ICMPv6 the kernel fills it in,
        // since that sum also includes the IP addresses.
        if (isV4) {
            const uint16_t sum = checksum(packet, sizeof packet);
            std::memcpy(packet + 2, &sum, 2);
        }
        if (::sendto(sock.Get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), toLen) < 0) {
            // These errors will not pass by waiting, so the probe gives up at once. After another
            // send error the attempt runs its time and the next one tries again.
            if (errno == ENETUNREACH || errno == EHOSTUNREACH || errno == EINVAL) return false;
        }
        // A fixed deadline per attempt, with the remaining time recomputed on each turn, keeps
        // unrelated packets and interrupted polls from stretching the wait.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{sock.Get(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            unsigned char buf[1500];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n =
                ::recvfrom(sock.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) continue;
            const unsigned char* icmp = buf;
            size_t len = static_cast<size_t>(n);
            if (raw && isV4) {  // a raw IPv4 socket hands over the IP header too
                // The low four bits of the first byte give the header length in 32-bit words: 0x45
                // gives 5 × 4 = 20 bytes. Options make it longer, so it cannot be a constant.
                const size_t header = static_cast<size_t>(buf[0] & 0x0f) * 4;
                if (len < header + 8) continue;
                icmp += header;
                len -= header;
            }
            // The id and sequence read below end at byte 8, so a shorter message cannot be
            // examined.
            if (len < 8) continue;
            const bool reply = icmp[0] == (isV4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY);
            const bool fromTarget =
                isV4 ? reinterpret_cast<sockaddr_in*>(&from)->sin_addr.s_addr == v4.s_addr
                     : std::memcmp(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, &v6, sizeof v6) == 0;
            uint16_t gotId = 0, gotSeq = 0;
            std::memcpy(&gotId, icmp + 4, 2);
            std::memcpy(&gotSeq, icmp + 6, 2);
            // A raw socket sees echo replies meant for other programs, hence the id check there.
            // On the datagram socket the kernel replaced the id that was sent, and comparing it
            // would reject genuine replies. Both sequence values are in network order and need no
            // conversion.
            if (reply && fromTarget && (!raw || gotId == id) && gotSeq == seq) return true;
        }
    }
    return false;
}

// IPv4 is asked first, so an IPv6 gateway is reported only when no IPv4 default route names one. A
// failed `ip` call skips just that family.
std::optional<Gateway> Connectivity::DefaultGateway() const {
    for (const char* family : {"-4", "-6"}) {
        auto out = runner_.Output({"ip", "-j", family, "route", "show", "default"});
        if (!out) continue;
        if (auto gw = GatewayOfRoutes(*out)) return gw;
    }
    return std::nullopt;
}

// An unknown name, a timeout and a failed start all give an empty list.
std::vector<std::string> Connectivity::Resolve(const std::string& name) const {
    std::vector<std::string> out;
    auto run = resolver_.Run({"getent", "ahosts", name});
    if (!run || run->status != 0) return out;
    std::string_view text = run->out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // `getent ahosts` prints an address once per socket type with the address in the first
        // column, so repeats are dropped while the resolver's order is kept.
        std::string address(line.substr(0, line.find_first_of(" \t")));
        if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end())
            out.push_back(address);
    }
    return out;
}

ConnectivityReport Connectivity::Check(const std::string& name) const {
    ConnectivityReport r;
    if (auto gw = DefaultGateway()) {
        r.Gateway = gw->Address;
        // Set only inside this branch, so a missing gateway stays distinct from one that does not
        // answer.
        r.GatewayReachable = AnswersEcho(gw->Address, gw->Device);
    }
    r.Name = name;
    r.Resolved = Resolve(name);
    r.Addresses = HeldAddresses();
    return r;
}

}  // namespace taviro::device
