#pragma once
// The hub of the pages' event streams (GET /api/events): it knows every open stream with its session
// and account, bounds them per session, and sends them what happens: the system's figures every
// statsPeriod (to the streams whose account may see them), the state of a network change (to every
// stream), a note that an account's rights changed (to that account's streams) and a keep-alive
// comment every keepAlivePeriod. A stream ends when its session ends: at once when the server notes
// that an account's sessions changed, at the latest at the next tick for one that expired.
//
// One thread ticks; the figures are written once per tick for all streams. Pushing never waits for a
// reader (http::StreamBody drops one whose queue is full).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/shared/http/stream_body.hpp"

namespace taviro::shared::events {

// Whose stream it is: the session (as the gate found it) and its account.
struct StreamOwner {
    std::string session;
    int64_t account = 0;
    std::string username;
};

struct HubOptions {
    std::chrono::milliseconds statsPeriod{std::chrono::seconds(5)};
    std::chrono::milliseconds keepAlivePeriod{std::chrono::seconds(15)};
    size_t perSession = 4;
    // Bytes one stream may have waiting for its reader; beyond them it is dropped.
    size_t queueLimit = 64 * 1024;
};

// What the hub asks of the rest of the server. Each may be called on the hub's thread or on the
// thread that opens a stream.
struct HubSources {
    // The figures as the JSON text GET /api/system/stats answers; null: no figures are sent.
    std::function<std::string()> stats;
    // Whether the account may see the figures now.
    std::function<bool(int64_t account)> mayViewStats;
    // Whether the owner's session is still open (not ended, not expired, its account active).
    std::function<bool(const StreamOwner&)> sessionOpen;
};

class Hub {
  public:
    explicit Hub(HubSources sources, HubOptions options = {});
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    enum class Opened { Yes, TooMany, Stopped };
    // Registers `body` as a stream of `owner` and queues the figures at once when the account may
    // see them. TooMany when the session already has perSession streams open.
    [[nodiscard]] Opened Open(const StreamOwner& owner, const std::shared_ptr<http::StreamBody>& body);

    // A network change became `state` ("pending", "kept", "undone", "expired"): every stream hears,
    // and a stream opened while a change waits hears "pending" of it first.
    void ChangeState(std::string_view id, std::string_view state);
    // The account's role or its role's permissions changed: its streams hear, whether they get the
    // figures is judged anew, and those whose session ended with the change end after the news.
    void RightsChanged(int64_t account);
    // Sessions of the account may have ended: its streams whose session is gone end now.
    void SessionsChanged(int64_t account);

    // Ends every stream and the ticking (shutdown); streams opened later are refused.
    void Stop();

    [[nodiscard]] size_t QueueLimit() const { return options_.queueLimit; }
    // Streams open now (ended ones not counted).
    [[nodiscard]] size_t Count() const;

    // The frames as sent.
    [[nodiscard]] static std::string Frame(std::string_view event, std::string_view data);
    static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

  private:
    struct Stream {
        StreamOwner owner;
        std::weak_ptr<http::StreamBody> body;
        bool stats = false;  // under mu_
    };

    void run(std::stop_token stop);
    // The open streams, pruning the ended ones. Under mu_.
    std::vector<std::shared_ptr<Stream>> liveLocked();
    std::vector<std::shared_ptr<Stream>> live();
    static void push(const std::shared_ptr<Stream>& s, const http::StreamBody::Piece& frame);
    // Ends the streams among `streams` whose session is no longer open.
    void endClosedSessions(const std::vector<std::shared_ptr<Stream>>& streams);
    void tickStats();
    static std::string changeFrame(std::string_view id, std::string_view state);

    const HubSources sources_;
    const HubOptions options_;
    mutable std::mutex mu_;
    std::condition_variable_any wake_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::set<int64_t> sessionsChanged_;  // accounts to look at now
    std::set<int64_t> rightsChanged_;
    std::string waiting_;  // the network change waiting now, if any
    bool stopped_ = false;
    std::jthread thread_;  // last: stopped first
};

}  // namespace taviro::shared::events
