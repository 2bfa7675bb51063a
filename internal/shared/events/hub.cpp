/*
 * Fans frames out to the open event streams from two sides: a network change is pushed on the
 * caller's own thread, while figures, rights notes and keep-alives come from one background
 * thread. Notes about an account only add it to a set and wake that thread, which then asks the
 * sources. The stream list, both sets, the waiting change and the stopped flag are shared under
 * mu_, which is released before a source is called. Bodies are held weakly, so a stream leaves the
 * list once its body is released or has ended.
 */
#include "internal/shared/events/hub.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "internal/shared/json/json.hpp"

namespace taviro::shared::events {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// The thread may enter run at once; that works because thread_ is declared last, so the members
// run uses are already constructed.
Hub::Hub(HubSources sources, HubOptions options)
    : sources_(std::move(sources)), options_(options), thread_([this](std::stop_token st) { run(st); }) {}

Hub::~Hub() {
    Stop();
}

std::string Hub::Frame(std::string_view event, std::string_view data) {
    std::string frame;
    // The 16 is the fixed text: 7 for "event: ", 7 for the line break and "data: ", 2 for the
    // closing blank line. The data must be a single line, as only its start gets the prefix.
    frame.reserve(event.size() + data.size() + 16);
    frame += "event: ";
    frame += event;
    frame += "\ndata: ";
    frame += data;
    frame += "\n\n";
    return frame;
}

Hub::Opened Hub::Open(const StreamOwner& owner, const std::shared_ptr<http::StreamBody>& body) {
    auto stream = std::make_shared<Stream>(Stream{owner, body, false});
    {
        std::lock_guard lock(mu_);
        // Stop sets the flag and empties the list under this same lock, so no stream can slip in
        // after it and be left open.
        if (stopped_) return Opened::Stopped;
        auto open = liveLocked();
        const auto same = std::count_if(open.begin(), open.end(), [&](const auto& s) {
            return s->owner.session == owner.session && s->owner.account == owner.account;
        });
        // Ended streams were pruned just above and do not count. With perSession at 4, the fourth
        // stream finds 3 and is let in, the fifth finds 4 and is refused.
        if (static_cast<size_t>(same) >= options_.perSession) return Opened::TooMany;
        streams_.push_back(stream);
        // A change already waiting is named at once, so a page opened later shows it without asking.
        if (!waiting_.empty()) body->Push(changeFrame(waiting_, "pending"));
    }
    // Judged after the stream is known, so a change of rights from now on is not missed.
    const bool stats = sources_.stats && sources_.mayViewStats && sources_.mayViewStats(owner.account);
    {
        std::lock_guard lock(mu_);
        stream->stats = stats;
    }
    if (stats) body->Push(Frame("stats", sources_.stats()));
    return Opened::Yes;
}

std::string Hub::changeFrame(std::string_view id, std::string_view state) {
    return Frame("change", json::Dump(json::OrderedJson{{"id", id}, {"state", state}}));
}

void Hub::ChangeState(std::string_view id, std::string_view state) {
    auto frame = std::make_shared<const std::string>(changeFrame(id, state));
    // Under the lock, so a stream opened meanwhile hears the waiting change and its end in order.
    std::lock_guard lock(mu_);
    // Only the end of the change that is waiting clears it: with "b" waiting, an "expired" for "a"
    // is sent out but leaves "b" in place. A second "pending" replaces the first.
    if (state == "pending")
        waiting_ = id;
    else if (waiting_ == id)
        waiting_.clear();
    for (const auto& s : liveLocked()) push(s, frame);
}

void Hub::RightsChanged(int64_t account) {
    {
        std::lock_guard lock(mu_);
        // A set, so several notes about one account before the thread wakes cost one check.
        rightsChanged_.insert(account);
    }
    wake_.notify_all();
}

void Hub::SessionsChanged(int64_t account) {
    {
        std::lock_guard lock(mu_);
        sessionsChanged_.insert(account);
    }
    wake_.notify_all();
}

void Hub::Stop() {
    std::vector<std::shared_ptr<Stream>> streams;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        // Taken out under the lock and ended outside it. A second call, such as the destructor's
        // after an explicit Stop, finds an empty list and a thread already joined.
        streams.swap(streams_);
    }
    for (const auto& s : streams)
        if (auto body = s->body.lock()) body->End();
    // This also interrupts the wait in run, which was given the stop token, so shutdown does not
    // sit out the rest of a period.
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

size_t Hub::Count() const {
    // Counting prunes the list, hence the cast away from const.
    return const_cast<Hub*>(this)->live().size();
}

std::vector<std::shared_ptr<Hub::Stream>> Hub::liveLocked() {
    std::erase_if(streams_, [](const auto& s) {
        auto body = s->body.lock();
        return !body || body->Ended();
    });
    // A copy, so callers can go through it after releasing mu_; it keeps the Stream records alive,
    // not their bodies.
    return streams_;
}

std::vector<std::shared_ptr<Hub::Stream>> Hub::live() {
    std::lock_guard lock(mu_);
    return liveLocked();
}

void Hub::push(const std::shared_ptr<Stream>& s, const http::StreamBody::Piece& frame) {
    if (auto body = s->body.lock()) body->Push(frame);
}

void Hub::endClosedSessions(const std::vector<std::shared_ptr<Stream>>& streams) {
    if (!sources_.sessionOpen) return;
    // One question per session, however many streams it has.
    std::map<std::tuple<std::string, int64_t, std::string>, bool> open;
    for (const auto& s : streams) {
        auto key = std::make_tuple(s->owner.session, s->owner.account, s->owner.username);
        auto it = open.find(key);
        if (it == open.end()) it = open.emplace(key, sources_.sessionOpen(s->owner)).first;
        if (!it->second)
            if (auto body = s->body.lock()) body->End();
    }
}

void Hub::tickStats() {
    if (!sources_.stats) return;
    std::vector<std::shared_ptr<Stream>> receivers;
    {
        std::lock_guard lock(mu_);
        // The stats flag is read under the lock, but the figures are written after it is released,
        // and not at all when nobody receives them.
        for (const auto& s : liveLocked())
            if (s->stats) receivers.push_back(s);
    }
    if (receivers.empty()) return;
    // Written once for all.
    auto frame = std::make_shared<const std::string>(Frame("stats", sources_.stats()));
    for (const auto& s : receivers) push(s, frame);
}

void Hub::run(std::stop_token stop) {
    auto nextStats = Clock::now() + options_.statsPeriod;
    auto nextKeepAlive = Clock::now() + options_.keepAlivePeriod;
    static const auto keepAlive = std::make_shared<const std::string>(kKeepAlive);
    static const auto rightsFrame = std::make_shared<const std::string>(Frame("rights", "{}"));
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        // Gives up mu_ while waiting and returns at the nearer deadline, on a noted account or on
        // a stop.
        wake_.wait_until(lock, stop, std::min(nextStats, nextKeepAlive),
                         [&] { return !sessionsChanged_.empty() || !rightsChanged_.empty(); });
        if (stop.stop_requested()) break;
        // Both sets are emptied in the step that reads them, so an account noted while the lock is
        // released below waits for the next turn, which then starts without delay.
        const auto sessions = std::exchange(sessionsChanged_, {});
        const auto rights = std::exchange(rightsChanged_, {});
        const auto streams = liveLocked();
        lock.unlock();

        if (!rights.empty()) {
            // Remembers the answer per account, so an account with several streams is asked about
            // once a turn.
            std::map<int64_t, bool> mayView;
            for (const auto& s : streams) {
                if (!rights.contains(s->owner.account)) continue;
                auto it = mayView.find(s->owner.account);
                if (it == mayView.end())
                    it = mayView
                             .emplace(s->owner.account, sources_.stats && sources_.mayViewStats &&
                                                            sources_.mayViewStats(s->owner.account))
                             .first;
                {
                    std::lock_guard streamLock(mu_);
                    s->stats = it->second;
                }
                push(s, rightsFrame);
            }
        }
        // A change of rights may end sessions too (a new role ends the account's sessions): their
        // streams end after the rights frame.
        if (!sessions.empty() || !rights.empty()) {
            std::vector<std::shared_ptr<Stream>> touched;
            for (const auto& s : streams)
                if (sessions.contains(s->owner.account) || rights.contains(s->owner.account))
                    touched.push_back(s);
            endClosedSessions(touched);
        }
        const auto now = Clock::now();
        // A turn started by a noted account usually comes before the deadline and skips the tick,
        // leaving the deadline as it was.
        if (now >= nextStats) {
            // A session that expired or was ended behind the hub's back ends its streams here.
            endClosedSessions(streams);
            // After the closed sessions, so that their streams are pruned here and get no more
            // figures.
            tickStats();
            // Counted from this turn rather than from the old deadline, so a late turn is not
            // followed by a burst of ticks.
            nextStats = now + options_.statsPeriod;
        }
        if (now >= nextKeepAlive) {
            for (const auto& s : live()) push(s, keepAlive);
            nextKeepAlive = now + options_.keepAlivePeriod;
        }
        // The wait at the top of the loop and its condition need mu_ held again.
        lock.lock();
    }
}

}  // namespace taviro::shared::events
