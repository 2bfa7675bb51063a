/*
 * Talks to the kernel's nl80211 family through libnl. Opening a client connects a socket and
 * resolves the family id, and the resulting connection turns each operation into a command whose
 * replies are gathered by callbacks. The callbacks record progress in an Exchange, which the
 * receive loop watches to learn when to stop. Scanning also uses a second socket for events,
 * because the kernel acknowledges the trigger long before the results exist.
 */
#include "internal/modules/wifi/nl80211_client.hpp"

#include <linux/nl80211.h>
#include <poll.h>

#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "internal/shared/text/text.hpp"

namespace taviro::modules::wifi {
namespace {

struct SockDeleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct MsgDeleter {
    void operator()(nl_msg* m) const { nlmsg_free(m); }
};
// Callback sets are reference counted, so this drops our reference instead of freeing outright.
struct CbDeleter {
    void operator()(nl_cb* c) const { nl_cb_put(c); }
};
using Socket = std::unique_ptr<nl_sock, SockDeleter>;
using Message = std::unique_ptr<nl_msg, MsgDeleter>;
using Callbacks = std::unique_ptr<nl_cb, CbDeleter>;

// libnl's text for one of its error codes, in lower case ("object not found").
std::string nlText(int code) {
    return shared::text::ToLower(nl_geterror(code));
}

// The state of one request: every valid reply goes to `onReply`; the exchange ends at the kernel's
// acknowledgement, the end of a dump, or its error (a negative errno).
struct Exchange {
    std::function<void(nl_msg*)> onReply;
    bool done = false;
    int error = 0;
};

int onValid(nl_msg* msg, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    // An empty onReply is allowed: a command such as the scan trigger expects an acknowledgement
    // and no data.
    if (ex->onReply) ex->onReply(msg);
    return NL_OK;
}

// Ends a dump, whose replies may be spread over many messages.
int onFinish(nl_msg*, void* arg) {
    static_cast<Exchange*>(arg)->done = true;
    return NL_SKIP;
}

int onAck(nl_msg*, void* arg) {
    static_cast<Exchange*>(arg)->done = true;
    return NL_STOP;
}

// The kernel's code is kept for the caller to report. Setting `done` as well keeps the receive
// loop from waiting for an acknowledgement that will not come.
int onError(sockaddr_nl*, nlmsgerr* err, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    ex->error = err->error;
    ex->done = true;
    return NL_STOP;
}

// The set stores the address of `ex`, so `ex` must stay in place and outlive the returned
// callbacks. The result is null when allocation fails, which callers have to check.
Callbacks makeCallbacks(Exchange& ex) {
    Callbacks cb(nl_cb_alloc(NL_CB_DEFAULT));
    if (!cb) return cb;
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, onValid, &ex);
    nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, onFinish, &ex);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, onAck, &ex);
    nl_cb_err(cb.get(), NL_CB_CUSTOM, onError, &ex);
    return cb;
}

// The attributes of a generic netlink reply.
void parseAttributes(nl_msg* msg, nlattr** tb) {
    // `tb` needs NL80211_ATTR_MAX + 1 slots, as it is indexed by attribute number. Absent
    // attributes stay null, and the pointers lead into `msg`, so they must not be kept after the
    // callback returns.
    auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
}

bool readAddress(const nlattr* attr, HardwareAddress& out) {
    // The length must match exactly; otherwise `out` keeps its old value.
    if (!attr || nla_len(attr) != static_cast<int>(out.size())) return false;
    std::memcpy(out.data(), nla_data(attr), out.size());
    return true;
}

class LibnlConnection final : public Nl80211Connection {
  public:
    LibnlConnection(Socket sock, int family) : sock_(std::move(sock)), family_(family) {}

    Result<std::vector<Nl80211Interface>> Interfaces() override {
        std::vector<Nl80211Interface> out;
        auto ok = request(NL80211_CMD_GET_INTERFACE, NLM_F_DUMP, std::nullopt, [&](nl_msg* msg) {
            nlattr* tb[NL80211_ATTR_MAX + 1] = {};
            parseAttributes(msg, tb);
            // Interfaces without a network device (P2P management) have neither.
            if (!tb[NL80211_ATTR_IFINDEX] || !tb[NL80211_ATTR_IFNAME]) return;
            out.push_back({static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFINDEX])),
                           nla_get_string(tb[NL80211_ATTR_IFNAME])});
        });
        if (!ok) return std::unexpected(ok.error());
        return out;
    }

    Result<> Scan(const Nl80211Interface& iface, std::chrono::milliseconds deadline) override {
        // Listen to the scan events before asking, so the answer cannot slip by.
        Socket events(nl_socket_alloc());
        if (!events) return Fail("out of memory");
        if (int rc = genl_connect(events.get()); rc < 0) return Failf("netlink connect: {}", nlText(rc));
        int group = genl_ctrl_resolve_grp(sock_.get(), "nl80211", "scan");
        if (group < 0) return Failf("nl80211 scan events: {}", nlText(group));
        if (int rc = nl_socket_add_membership(events.get(), group); rc < 0)
            return Failf("nl80211 scan events: {}", nlText(rc));
        // Events are not replies to a request of this socket, so their sequence numbers would fail
        // libnl's check.
        nl_socket_disable_seq_check(events.get());
        nl_socket_enable_msg_peek(events.get());
        // With a blocking socket a receive could hang past the deadline; waiting is left to poll.
        if (int rc = nl_socket_set_nonblocking(events.get()); rc < 0)
            return Failf("nl80211 scan events: {}", nlText(rc));

        // The trigger goes out on the command socket. Its success means just that the scan was
        // accepted.
        if (auto ok = request(NL80211_CMD_TRIGGER_SCAN, 0, iface.Index, nullptr); !ok) return ok;

        enum class Outcome { Waiting, Results, Aborted } outcome = Outcome::Waiting;
        Exchange ex;
        ex.onReply = [&](nl_msg* msg) {
            auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
            nlattr* tb[NL80211_ATTR_MAX + 1] = {};
            parseAttributes(msg, tb);
            // The group carries events for every Wi-Fi interface, so another one's scan must not
            // end this wait.
            if (!tb[NL80211_ATTR_IFINDEX] ||
                static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFINDEX])) != iface.Index)
                return;
            if (gnlh->cmd == NL80211_CMD_NEW_SCAN_RESULTS) outcome = Outcome::Results;
            if (gnlh->cmd == NL80211_CMD_SCAN_ABORTED) outcome = Outcome::Aborted;
        };
        Callbacks cb = makeCallbacks(ex);
        if (!cb) return Fail("out of memory");
        // The deadline counts from the accepted trigger, on a clock that changes of the system
        // time do not move.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (outcome == Outcome::Waiting) {
            // Worked out anew on each round, so unrelated events do not extend the wait: with
            // 10000 ms allowed and an event after 3000, the next poll gets at most 7000.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // This also keeps a negative value from poll, which would take it as no time limit.
            if (left.count() <= 0) return Fail("timed out waiting for scan results");
            pollfd pfd{nl_socket_get_fd(events.get()), POLLIN, 0};
            int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return std::unexpected(PathError("poll", "nl80211", errno));
            // Poll's timeout is not reported here; the check at the top of the loop does that.
            if (ready == 0) continue;
            int rc = nl_recvmsgs(events.get(), cb.get());
            // Nothing to read yet, or an interrupting signal, is no failure; the loop polls again.
            if (rc < 0 && rc != -NLE_AGAIN && rc != -NLE_INTR)
                return Failf("netlink receive: {}", nlText(rc));
        }
        if (outcome == Outcome::Aborted) return Fail("scan aborted");
        return {};
    }

    Result<std::vector<Nl80211BSS>> ScanResults(const Nl80211Interface& iface) override {
        std::vector<Nl80211BSS> out;
        auto ok = request(NL80211_CMD_GET_SCAN, NLM_F_DUMP, iface.Index, [&](nl_msg* msg) {
            nlattr* tb[NL80211_ATTR_MAX + 1] = {};
            parseAttributes(msg, tb);
            if (!tb[NL80211_ATTR_BSS]) return;
            nlattr* bss[NL80211_BSS_MAX + 1] = {};
            // An entry whose nested attributes cannot be parsed is skipped, and the rest of the
            // dump goes on.
            if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0) return;
            Nl80211BSS entry;
            readAddress(bss[NL80211_BSS_BSSID], entry.BSSID);
            if (bss[NL80211_BSS_FREQUENCY]) entry.Frequency = nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
            // The value travels as unsigned bits but is signed: 0xFFFFE890 becomes -6000 mBm,
            // which is -60 dBm.
            if (bss[NL80211_BSS_SIGNAL_MBM])
                entry.Signal = static_cast<int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]));
            // The beacon's elements are a fallback for when the general attribute is absent. With
            // neither, the entry is still listed, with an empty name and no RSN.
            const nlattr* ies = bss[NL80211_BSS_INFORMATION_ELEMENTS] ? bss[NL80211_BSS_INFORMATION_ELEMENTS]
                                                                      : bss[NL80211_BSS_BEACON_IES];
            if (ies) {
                auto parsed = ParseInformationElements(
                    {static_cast<const uint8_t*>(nla_data(ies)), static_cast<size_t>(nla_len(ies))});
                entry.SSID = std::move(parsed.SSID);
                entry.RSN = std::move(parsed.RSN);
            }
            out.push_back(std::move(entry));
        });
        if (!ok) return std::unexpected(ok.error());
        return out;
    }

    Result<std::vector<Nl80211Station>> Stations(const Nl80211Interface& iface) override {
        std::vector<Nl80211Station> out;
        auto ok = request(NL80211_CMD_GET_STATION, NLM_F_DUMP, iface.Index, [&](nl_msg* msg) {
            nlattr* tb[NL80211_ATTR_MAX + 1] = {};
            parseAttributes(msg, tb);
            Nl80211Station station;
            // A station without a well-formed address is left out, since the address is all the
            // record holds.
            if (readAddress(tb[NL80211_ATTR_MAC], station.MAC)) out.push_back(station);
        });
        if (!ok) return std::unexpected(ok.error());
        return out;
    }

  private:
    // Sends one nl80211 command (for one interface when `ifindex` is given) and collects its replies.
    Result<> request(uint8_t cmd, int flags, std::optional<int> ifindex,
                     std::function<void(nl_msg*)> onReply) {
        Message msg(nlmsg_alloc());
        if (!msg) return Fail("out of memory");
        if (!genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, flags, cmd, 0))
            return Fail("netlink message too small");
        if (ifindex && nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, static_cast<uint32_t>(*ifindex)) < 0)
            return Fail("netlink message too small");
        // Declared before the callbacks that point to it and kept until the loop below has
        // finished.
        Exchange ex{std::move(onReply)};
        Callbacks cb = makeCallbacks(ex);
        if (!cb) return Fail("out of memory");
        // Fills in port and sequence number and asks for an acknowledgement, which is what ends a
        // command without a dump.
        if (int rc = nl_send_auto(sock_.get(), msg.get()); rc < 0)
            return Failf("netlink send: {}", nlText(rc));
        while (!ex.done) {
            int rc = nl_recvmsgs(sock_.get(), cb.get());
            // When onError has run, `done` is set and the kernel's own error is reported below in
            // place of libnl's code. An interrupted receive is simply repeated.
            if (rc < 0 && !ex.done && rc != -NLE_INTR) return Failf("netlink receive: {}", nlText(rc));
        }
        // The kernel sends negative errno values, so the sign is turned for the text: -16 is
        // looked up as 16.
        if (ex.error < 0) return Failf("netlink receive: {}", ErrnoText(-ex.error));
        return {};
    }

    Socket sock_;
    int family_;
};

}  // namespace

Result<std::unique_ptr<Nl80211Connection>> LibnlNl80211Client::Open() const {
    Socket sock(nl_socket_alloc());
    if (!sock) return Fail("out of memory");
    if (int rc = genl_connect(sock.get()); rc < 0) return Failf("netlink connect: {}", nlText(rc));
    // Lets libnl size its buffer to the waiting message, so large scan replies are not cut off.
    nl_socket_enable_msg_peek(sock.get());
    int family = genl_ctrl_resolve(sock.get(), "nl80211");
    // Kept apart from other failures because it means the running kernel offers no nl80211 at all.
    if (family == -NLE_OBJ_NOTFOUND) return Fail("nl80211 family not found");
    if (family < 0) return Failf("nl80211 family: {}", nlText(family));
    return std::make_unique<LibnlConnection>(std::move(sock), family);
}

const Nl80211Client& DefaultNl80211Client() {
    // Built on the first call and shared from then on; it has no state, as connections belong to
    // whoever calls Open.
    static const LibnlNl80211Client client;
    return client;
}

std::string FormatHardwareAddress(const HardwareAddress& mac) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4],
                       mac[5]);
}

}  // namespace taviro::modules::wifi
