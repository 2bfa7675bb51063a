// The socket side of the HTTP layer (the only unit that includes Boost.Beast). One connection object
// owns its socket and its deadline; one timer per I/O thread checks the deadlines of that thread's
// connections every kSweepPeriod, so no timer is armed and cancelled around each read and write. A request's
// head is judged on the I/O thread that read it; its body is read only when the head handlers pass it, and
// its handler runs there too or, on the worker lanes, in a pool whose answers come back to the connection's
// strand. One do_x/on_x pair per asynchronous step; operation_aborted is a normal end.

#include "internal/shared/http/server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>

#include "internal/shared/files/files.hpp"
#include "internal/shared/http/stream_body.hpp"
#include "internal/shared/http/ticket_keys.hpp"
#include "internal/shared/http/worker_pool.hpp"

namespace taviro::shared::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Descriptors kept free for the server's own work whatever the number of clients: database
// connections, the log, child programs' pipes, bus and netlink sockets.
constexpr rlim_t kReservedDescriptors = 128;

// Raises the soft limit on open descriptors toward what `maxConnections` clients need (each may
// also have a file open while it is sent) and returns how many connections fit under the limit.
size_t connectionCapacity(size_t maxConnections) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return maxConnections;
    const rlim_t want = 2 * static_cast<rlim_t>(maxConnections) + kReservedDescriptors;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return maxConnections;
    if (lim.rlim_cur <= 2 * kReservedDescriptors) return std::max<size_t>(1, lim.rlim_cur / 4);
    return static_cast<size_t>((lim.rlim_cur - kReservedDescriptors) / 2);
}

using Clock = std::chrono::steady_clock;

// How often each I/O thread checks its connections' deadlines and the pace of the bodies they are
// reading: a time limit holds to within this much.
constexpr std::chrono::milliseconds kSweepPeriod{250};

class SessionBase {
  public:
    virtual ~SessionBase() = default;
    virtual void NoticeShutdown() = 0;
    // Closes the connection if it has still not sent a whole request head (to make room for others).
    virtual void Evict() = 0;
    // On the connection's own I/O thread: closes it when its deadline has passed, and cuts off a
    // body that has fallen below the least rate.
    virtual void Sweep(Clock::time_point now) = 0;

    // The connection itself while it lives; null once it is on its way out.
    virtual std::shared_ptr<SessionBase> Lock() = 0;

    uint32_t peerKey = 0;  // the peer's IPv4 address, set before the connection starts
    // Kept by the server under its lock: the links of a connection that has not yet sent a whole
    // request head in the list of those, oldest first; whether it is in that list; and whether it
    // is being closed to make room.
    SessionBase* freshPrev = nullptr;
    SessionBase* freshNext = nullptr;
    bool fresh = false;
    bool evicting = false;
};

// The dotted form of an IPv4 address in host byte order, as inet_ntop writes it (without its
// detour through sprintf, once per connection).
std::string ipv4Text(uint32_t address) {
    std::array<char, 16> text;
    char* p = text.data();
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 255u;
        if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
        if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
        *p++ = static_cast<char>('0' + octet % 10);
        if (shift > 0) *p++ = '.';
    }
    return std::string(text.data(), p);
}

// The CPUs this process may run on (its affinity), at least one.
unsigned cpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// TLS 1.2 suites offered: forward secrecy (ECDHE) and authenticated encryption (AES-GCM,
// ChaCha20-Poly1305) only, in the server's order of preference. TLS 1.3 has only such suites.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTLS13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key exchange groups, X25519 first.
constexpr const char* kTLSGroups = "X25519:P-256:P-384";

// A request head's fields are kept in an arena of the connection's (see Session::arena_).
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using HeadMessage = bhttp::request<bhttp::string_body, bhttp::basic_fields<HeadAllocator>>;
using HeadParser = bhttp::request_parser<bhttp::string_body, HeadAllocator>;

// Files up to this size are read whole and sent with their head in one write; the file writer's own
// buffer is as large.
constexpr uint64_t kInlineFile = 4096;

// Reads the whole of `out` from the start of the file; false on an error or a file grown short.
bool readWhole(int fd, std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sent on pages: only the device's own scripts, styles, images and requests; no inline script, no
// framing, no referrer.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

struct Server::Impl {
    Impl(const App& a, ServerOptions o) : app(a), opts(o) {}

    const App& app;
    ServerOptions opts;
    // Each I/O thread runs an event loop of its own, and each connection lives on one of them, so
    // a request never crosses threads between its read and its answer (no lock, no wake-up of
    // another thread), and each loop accepts its own connections (see Acceptor). The first loop is
    // run by Listen's own thread.
    net::io_context ioc{1};
    std::vector<std::unique_ptr<net::io_context>> moreLoops;  // the other I/O threads' loops
    std::optional<ssl::context> tls;
    TicketKeys ticketKeys;  // for `tls`
    std::unique_ptr<WorkerPool> pool;
    std::unique_ptr<WorkerPool> slowPool;                                          // routes on the slow lane
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;  // one per loop

    // The connections of one I/O thread, whose deadlines one timer checks every kSweepPeriod while
    // there are any. Touched only on that thread.
    struct Sweeper {
        explicit Sweeper(net::io_context& l) : loop(l), timer(l) {}
        net::io_context& loop;
        net::steady_timer timer;
        std::vector<std::weak_ptr<SessionBase>> watched;
        bool armed = false;
    };
    std::vector<std::unique_ptr<Sweeper>> sweepers;  // one per loop; made by listen()
    // On the session's own I/O thread: its deadline is checked from now on.
    void watch(Sweeper& s, const std::shared_ptr<SessionBase>& session) {
        s.watched.push_back(session);
        if (!s.armed) armSweep(s);
    }
    void armSweep(Sweeper& s) {
        s.armed = true;
        s.timer.expires_after(kSweepPeriod);
        s.timer.async_wait([this, &s](beast::error_code ec) {
            if (!ec) sweep(s);
        });
    }
    // Checks every connection of the loop; the timer stops while the loop has none (so an idle
    // server does not wake, and a loop whose connections are all gone can end).
    void sweep(Sweeper& s) {
        const auto now = Clock::now();
        auto& w = s.watched;
        for (size_t i = 0; i < w.size();) {
            if (auto session = w[i].lock()) {
                session->Sweep(now);
                ++i;
            } else {
                w[i] = std::move(w.back());
                w.pop_back();
            }
        }
        if (w.empty()) {
            s.armed = false;
            return;
        }
        armSweep(s);
    }

    // A loop's own descriptor of the listening socket (see listen()): it accepts on its loop and
    // starts its connections there, with no hand-off between threads. Touched only on its loop
    // (after listen()).
    struct Acceptor {
        Acceptor(net::io_context& l, Sweeper& s) : loop(l), socket(l), backoff(l), sweeper(s) {}
        net::io_context& loop;
        tcp::acceptor socket;
        net::steady_timer backoff;  // after an accept error such as running out of descriptors
        Sweeper& sweeper;           // the loop's
    };
    std::vector<std::unique_ptr<Acceptor>> acceptors;  // one per loop; made by listen()

    std::mutex mu;
    std::condition_variable cv;
    size_t open = 0;  // connections admitted and not yet gone (those being evicted among them)
    std::unordered_map<uint32_t, uint32_t> perAddress;  // open connections by peer IPv4 address
    // Connections refused for their address's share since the last notice, and when that was.
    size_t refusedUnnoticed = 0;
    std::optional<std::chrono::steady_clock::time_point> lastNotice;
    // The connections that have not yet sent a whole request head, oldest first (linked through
    // their freshPrev/freshNext); those being closed to make room (still counted in `open` until
    // they are gone); the closings since the last notice of them, and when that was.
    SessionBase* freshHead = nullptr;
    SessionBase* freshTail = nullptr;
    size_t evicting = 0;
    size_t evictedUnnoticed = 0;
    std::optional<std::chrono::steady_clock::time_point> lastEvictNotice;
    // The body budget: bytes reserved in all, and by each requester holding some.
    std::mutex budgetMu;
    size_t bodyBytes = 0;
    std::unordered_map<std::string, size_t> bodyByRequester;
    std::atomic<bool> running{false};  // Listen is serving
    std::atomic<bool> shuttingDown{false};
    std::atomic<uint16_t> port{0};
    size_t connectionCap = 0;  // set by listen

    Result<> listen(const std::string& port);
    Result<> serve();
    // On the acceptor's loop: takes the connections waiting on its socket, kAcceptBatch in one turn
    // of the loop at most (the rest in the next turn, after the established connections' reads and
    // writes), then waits for more.
    void acceptBatch(Acceptor& a);
    void awaitConnections(Acceptor& a);
    void startSession(Acceptor& a, int fd, uint32_t peer);
    static constexpr int kAcceptBatch = 32;
    static constexpr std::chrono::milliseconds kAcceptBackoff{50};
    // Takes a place for a new connection from `peer`: false when the cap or the address's share is
    // full (then the connection is to be closed at once).
    bool admit(uint32_t peer);
    // Gives back a place admit() took, for a connection that never started.
    void release(uint32_t peer) {
        std::lock_guard lock(mu);
        releaseLocked(peer);
    }
    void releaseLocked(uint32_t peer) {
        --open;
        if (auto it = perAddress.find(peer); it != perAddress.end() && --it->second == 0)
            perAddress.erase(it);
        if (shuttingDown) cv.notify_all();
    }
    // At the cap: has the oldest connection that has never sent a whole request head closed, and
    // gives it (to be let go of outside the lock: it may be the last owner); null when there is
    // none. Under `mu`.
    std::shared_ptr<SessionBase> evictOne(std::string& notice);
    // The list of connections that have not yet sent a whole request head. Under `mu`.
    void linkFresh(SessionBase* s) {
        s->freshPrev = freshTail;
        s->freshNext = nullptr;
        (freshTail ? freshTail->freshNext : freshHead) = s;
        freshTail = s;
        s->fresh = true;
    }
    void unlinkFresh(SessionBase* s) {
        if (!s->fresh) return;
        (s->freshPrev ? s->freshPrev->freshNext : freshHead) = s->freshNext;
        (s->freshNext ? s->freshNext->freshPrev : freshTail) = s->freshPrev;
        s->freshPrev = s->freshNext = nullptr;
        s->fresh = false;
    }
    void addSession(SessionBase* s) {
        std::lock_guard lock(mu);
        linkFresh(s);
    }
    // The connection has sent its first whole request head: false when it has already been chosen
    // to make room (then it closes without running the request, as if it had come a moment later).
    bool headSeen(SessionBase* s) {
        std::lock_guard lock(mu);
        unlinkFresh(s);
        return !s->evicting;
    }
    void removeSession(SessionBase* s) {
        std::lock_guard lock(mu);
        unlinkFresh(s);
        if (s->evicting) --evicting;
        releaseLocked(s->peerKey);
    }
    // Reserves `bytes` of the body budget for `requester`; false when they do not fit in the budget
    // or in the requester's share of it (an eighth).
    bool reserveBody(const std::string& requester, size_t bytes) {
        const size_t share = opts.bodyBudget / 8;
        std::lock_guard lock(budgetMu);
        if (bytes > opts.bodyBudget - bodyBytes) return false;
        auto it = bodyByRequester.find(requester);
        const size_t held = it == bodyByRequester.end() ? 0 : it->second;
        if (bytes > share - std::min(share, held)) return false;
        if (it == bodyByRequester.end()) it = bodyByRequester.emplace(requester, 0).first;
        it->second += bytes;
        bodyBytes += bytes;
        return true;
    }
    void releaseBody(const std::string& requester, size_t bytes) {
        std::lock_guard lock(budgetMu);
        bodyBytes -= bytes;
        if (auto it = bodyByRequester.find(requester);
            it != bodyByRequester.end() && (it->second -= bytes) == 0)
            bodyByRequester.erase(it);
    }
};

namespace {

// The request record of a parsed head (the body, if any, is read later).
Request headOf(const HeadMessage& msg, const std::string& peer, bool tls, ConnectionMemo* memo, bool* bad) {
    Request r;
    r.memo = memo;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.peerIP = peer;
    r.tls = tls;
    std::string_view target = r.target;
    auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    auto decoded = PercentDecode(rawPath, false);
    if (!rawPath.starts_with('/') || !decoded || decoded->find('\0') != std::string::npos) {
        *bad = true;
        return r;
    }
    r.path = std::move(*decoded);
    r.headers.reserve(8);
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return r;
}

// One request on its way through the application, with its share of the body budget.
struct Work {
    Work(const App& app, Request req, bool head) : ex(app, std::move(req)), isHead(head) {}
    ~Work() { ReleaseBody(); }
    // Gives the body's memory and its share of the budget back once the handlers are done with it,
    // before the answer is written (the last owner of the work may be a worker that lets go of it
    // only later).
    void ReleaseBody() {
        if (!budget) return;
        std::string().swap(ex.Req().body);
        budget->releaseBody(requester, reserved);
        budget = nullptr;
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    Exchange ex;
    bool isHead;
    Server::Impl* budget = nullptr;
    size_t reserved = 0;
    std::string requester;  // whose share of the budget `reserved` is
};

// Runs the rest of a request's handlers; a handler that lets an exception escape answers 500 and
// the process keeps serving.
void finish(const App& app, Work& w, bool scoped) {
    try {
        std::shared_ptr<void> scope;
        if (scoped) scope = app.OpenScope();
        w.ex.Finish();
    } catch (...) {
        Response res;
        res.status = 500;
        res.body = "Internal Server Error";
        res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        w.ex.Res() = std::move(res);
    }
    w.ReleaseBody();
}

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  public:
    Session(Server::Impl& server, Stream&& stream, std::string peer, bool tls)
        : server_(server), stream_(std::move(stream)), peer_(std::move(peer)), tls_(tls) {}

    ~Session() override {
        if (streamBody_) streamBody_->Detach();
        server_.removeSession(this);
    }

    // On the connection's own I/O thread (whose acceptor took it), with the loop's sweeper.
    void Start(Server::Impl::Sweeper& sweeper) {
        server_.watch(sweeper, this->shared_from_this());
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<tcp::socket>>) {
            expireIn(server_.opts.headerTimeout);
            stream_.async_handshake(
                ssl::stream_base::server,
                beast::bind_front_handler(&Session::onHandshake, this->shared_from_this()));
        } else {
            doRead();
        }
    }

    std::shared_ptr<SessionBase> Lock() override { return this->weak_from_this().lock(); }

    void Evict() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->served_ == 0 && self->state_ == State::Reading) self->closeSocket();
        });
    }

    void NoticeShutdown() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->closeAfterWrite_ = true;
            // A read still waiting ends with operation_aborted and closes the connection. A read
            // that has already completed cannot be taken back: its request is run and answered,
            // for its effect happens either way and the client must hear of it.
            if (self->state_ == State::Reading) beast::get_lowest_layer(self->stream_).cancel();
            if (self->state_ == State::Lingering) self->closeSocket();
            // A stream has no end of its own to wait for: what is queued goes out, within the linger
            // time at most, and it ends.
            if (self->state_ == State::Streaming) {
                self->streamCutoff_ = Clock::now() + self->server_.opts.lingerTimeout;
                self->deadline_ = std::min(self->deadline_, self->streamCutoff_);
                self->streamBody_->End();
            }
        });
    }

    void Sweep(Clock::time_point now) override {
        if (state_ == State::Closed) return;
        // Past its deadline the connection closes, and what waits on it ends with operation_aborted.
        if (now >= deadline_) return closeSocket();
        if (pending_) checkBodyRate(now);
    }

  private:
    enum class State { Reading, Processing, Writing, Streaming, Lingering, Closed };
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    static constexpr std::size_t kReadChunk = 4096;

    // The time limit of what the connection waits for now (a head, a body, a write).
    void expireIn(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }
    // Nothing is waited for (a request being run): no limit.
    void noDeadline() { deadline_ = Clock::time_point::max(); }

    void onHandshake(beast::error_code ec) {
        if (ec) return closeSocket();
        doRead();
    }

    void doRead() {
        state_ = State::Reading;
        if (closeAfterWrite_ || server_.shuttingDown) return closeSocket();
        // The last request's head is gone with its parser: its arena starts empty again.
        parser_.reset();
        arena_.release();
        parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator(&arena_)));
        parser_->header_limit(static_cast<std::uint32_t>(server_.opts.headerLimit));
        parser_->body_limit(server_.opts.bodyLimit);
        if (served_ > 0 && buffer_.size() == 0) {
            // A keep-alive connection between requests: wait for the next one's first byte.
            expireIn(server_.opts.idleTimeout);
            stream_.async_read_some(
                buffer_.prepare(kReadChunk),
                beast::bind_front_handler(&Session::onIdleRead, this->shared_from_this()));
            return;
        }
        doReadHeader();
    }

    void onIdleRead(beast::error_code ec, std::size_t n) {
        if (ec) return closeSocket();
        buffer_.commit(n);
        doReadHeader();
    }

    void doReadHeader() {
        expireIn(server_.opts.headerTimeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Session::onReadHeader, this->shared_from_this()));
    }

    // The head is in: the head handlers judge it here, before any body is read.
    void onReadHeader(beast::error_code ec, std::size_t) {
        if (ec) return onReadError(ec);
        state_ = State::Processing;
        noDeadline();
        auto& msg = parser_->get();
        keepAlive_ = msg.keep_alive();
        const bool isHead = msg.method() == bhttp::verb::head;
        const bool expectContinue = beast::iequals(msg[bhttp::field::expect], "100-continue");
        bool bad = false;
        Request request = headOf(msg, peer_, tls_, &memo_, &bad);
        if (bad) return sendError(400, "Bad Request");
        if (served_++ == 0 && !server_.headSeen(this)) return closeSocket();
        auto work = std::make_shared<Work>(server_.app, std::move(request), isHead);
        bool answered = false;
        // The read scope of the head handlers stays open for the rest of a request that runs here at
        // once (no body, inline lane), so that all its reads share one read transaction.
        std::shared_ptr<void> scope;
        try {
            scope = server_.app.OpenScope();
            answered = work->ex.Head();
        } catch (...) {
            return sendError(500, "Internal Server Error");
        }
        const bool bodyPending = !parser_->is_done();
        if (!answered && !bodyPending && work->ex.StoppedLane() == Lane::Inline) {
            parser_.reset();
            finish(server_.app, *work, false);
            scope.reset();
            return doWrite(std::move(work->ex.Res()), work->isHead);
        }
        scope.reset();
        if (answered) {
            // Refused (or served) on its head: a body that follows is never read into memory; the
            // connection ends after the answer, dropping what still comes for a moment.
            if (bodyPending) {
                work->ex.Res().closeConnection = true;
                lingerAfterWrite_ = true;
            }
            return doWrite(std::move(work->ex.Res()), isHead);
        }
        if (!bodyPending) return run(std::move(work));
        size_t limit = work->ex.StoppedBodyLimit();
        if (limit == 0 || limit > server_.opts.bodyLimit) limit = server_.opts.bodyLimit;
        const auto declared = parser_->content_length();
        if (declared && *declared > limit) return sendError(413, "Request Entity Too Large");
        const size_t want = declared ? static_cast<size_t>(*declared) : limit;
        if (want > server_.opts.smallBody) {
            // Charged to the session's account when the gate found one (its bodies may come from
            // any number of addresses), else to the peer address.
            const std::string* account = work->ex.Local(std::string(kSessionLocal));
            std::string requester = account ? "session " + *account : "address " + peer_;
            if (!server_.reserveBody(requester, want)) return sendError(503, "Service Unavailable");
            work->budget = &server_;
            work->reserved = want;
            work->requester = std::move(requester);
        }
        parser_->body_limit(limit);
        pending_ = std::move(work);
        state_ = State::Reading;  // a shutdown now ends the connection: the request has not run
        expireIn(server_.opts.bodyTimeout);
        bodyStart_ = Clock::now();
        bodyLate_ = false;
        if (expectContinue) {
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = this->shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e || self->state_ != State::Reading) return self->closeSocket();
                                 self->doReadBody();
                             });
            return;
        }
        doReadBody();
    }

    void doReadBody() {
        expireIn(server_.opts.bodyTimeout);
        bhttp::async_read(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::onReadBody, this->shared_from_this()));
    }

    // From bodyGrace after the head on, the body being read must have delivered minBodyRate bytes a
    // second on average; a slower one is cut off and answered 408.
    void checkBodyRate(Clock::time_point now) {
        if (!parser_ || parser_->is_done() || state_ != State::Reading || bodyLate_) return;
        if (now < bodyStart_ + server_.opts.bodyGrace) return;
        const size_t delivered = parser_->get().body().size();
        const auto rate = std::max<size_t>(1, server_.opts.minBodyRate);
        // The moment this body falls below the rate if nothing more arrives.
        const auto behind = bodyStart_ + std::chrono::milliseconds(delivered * 1000 / rate + 1);
        if (behind > now) return;
        bodyLate_ = true;
        beast::get_lowest_layer(stream_).cancel();
    }

    void onReadError(beast::error_code ec) {
        pending_.reset();
        if (ec == net::error::operation_aborted && bodyLate_ && !closeAfterWrite_ && state_ != State::Closed)
            return sendError(408, "Request Timeout");
        if (ec == bhttp::error::body_limit) return sendError(413, "Request Entity Too Large");
        if (ec == bhttp::error::header_limit) return sendError(431, "Request Header Fields Too Large");
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
            return sendError(400, "Bad Request");
        return closeSocket();  // end of stream, time-out, reset, shutdown
    }

    void onReadBody(beast::error_code ec, std::size_t) {
        if (ec) return onReadError(ec);
        state_ = State::Processing;
        noDeadline();
        auto work = std::move(pending_);
        work->ex.Req().body = std::move(parser_->get().body());
        run(std::move(work));
    }

    // The request's remaining handlers, on its route's lane.
    void run(std::shared_ptr<Work> work) {
        parser_.reset();
        const Lane lane = work->ex.StoppedLane();
        if (lane == Lane::Inline) {
            finish(server_.app, *work, true);
            return doWrite(std::move(work->ex.Res()), work->isHead);
        }
        auto self = this->shared_from_this();
        auto job = [self, work] {
            finish(self->server_.app, *work, false);
            net::post(self->stream_.get_executor(),
                      [self, work] { self->doWrite(std::move(work->ex.Res()), work->isHead); });
        };
        // The slow lane serves the addresses in turn, each with a few requests in it at most.
        const bool queued = lane == Lane::Slow
                                ? server_.slowPool->Submit(peer_, std::move(job)) == WorkerPool::Queued::Yes
                                : server_.pool->Submit(std::move(job));
        if (!queued) sendError(503, "Service Unavailable");
    }

    void sendError(int status, std::string_view text) {
        Response res;
        res.status = status;
        res.body = std::string(text);
        res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        res.closeConnection = true;
        lingerAfterWrite_ = true;  // the request may not have been read to its end
        doWrite(std::move(res), false);
    }

    void doWrite(Response res, bool isHead) {
        if (state_ == State::Closed) return;
        if (res.stream) return startStream(std::move(res), isHead);
        state_ = State::Writing;
        bool keepAlive = keepAlive_ && !res.closeConnection && !closeAfterWrite_ && !server_.shuttingDown;
        keepAlive_ = keepAlive;
        expireIn(server_.opts.writeTimeout);
        const bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
        const uint64_t length = res.file.Open() ? res.file.Size() : res.body.size();
        if (isHead || noBody) {
            // The length of what a GET would have had, except where an answer has none.
            headFor(res, keepAlive, noBody ? std::nullopt : std::optional<uint64_t>(length), false);
            return writeHead();
        }
        if (res.file.Open() && res.file.Size() <= kInlineFile) {
            // A small file (the pages) is read whole and goes out with its head in one write.
            body_.assign(res.file.Size(), '\0');
            if (!readWhole(res.file.Fd(), body_)) return closeSocket();
            headFor(res, keepAlive, length, true);
            return writeHeadAndBody();
        }
        if (res.file.Open()) {
            headFor(res, keepAlive, length, true);
            return writeFile(std::move(res.file));
        }
        headFor(res, keepAlive, length, false);
        body_ = std::move(res.body);
        writeHeadAndBody();
    }

    // The head of every answer, written into head_ (kept by the connection, so its room serves the
    // next answer too): the status line, the handler's fields in their order, the fixed ones, the
    // connection's end and the length. The fixed fields and the framing (Connection,
    // Transfer-Encoding, Content-Length) replace any the handler set under the same name, except
    // that with `lengthInPlace` a right Content-Length set by the handler keeps its place; with no
    // `length` (answers that have no body) the handler's Content-Length, if any, stays.
    void headFor(const Response& res, bool keepAlive, std::optional<uint64_t> length, bool lengthInPlace) {
        std::string& head = head_;
        head.clear();
        const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
        head += "HTTP/1.1 ";
        head += std::to_string(res.status);
        head += ' ';
        head.append(reason.data(), reason.size());
        head += "\r\n";
        const std::string* type = FindHeader(res.headers, "Content-Type");
        const bool page = type && beast::iequals(std::string_view(*type).substr(0, 9), "text/html");
        const std::string lengthText = length ? std::to_string(*length) : std::string();
        const std::string* handlerLength = FindHeader(res.headers, "Content-Length");
        const bool writeLength = length && !(lengthInPlace && handlerLength && *handlerLength == lengthText);
        auto replaced = [&](std::string_view name) {
            return beast::iequals(name, "X-Content-Type-Options") ||
                   beast::iequals(name, "X-Frame-Options") || beast::iequals(name, "Connection") ||
                   beast::iequals(name, "Transfer-Encoding") ||
                   (writeLength && beast::iequals(name, "Content-Length")) ||
                   (page && (beast::iequals(name, "Content-Security-Policy") ||
                             beast::iequals(name, "Referrer-Policy")));
        };
        auto field = [&head](std::string_view name, std::string_view value) {
            head.append(name.data(), name.size());
            head += ": ";
            head.append(value.data(), value.size());
            head += "\r\n";
        };
        for (const auto& [k, v] : res.headers)
            if (!replaced(k)) field(k, v);
        // Every answer: no type sniffing, no framing. Pages: only the device's own resources, no
        // inline script, no referrer.
        field("X-Content-Type-Options", "nosniff");
        field("X-Frame-Options", "DENY");
        if (page) {
            field("Content-Security-Policy", kPagePolicy);
            field("Referrer-Policy", "no-referrer");
        }
        if (!keepAlive) field("Connection", "close");
        if (writeLength) field("Content-Length", lengthText);
        head += "\r\n";
    }

    // A stream answer (stream_body.hpp): its head without a length, then its pieces as they come,
    // until the stream ends, the peer goes or the server shuts down. It holds no worker: while it
    // waits for pieces, the connection only has a read pending that notices the peer leaving. Its
    // deadline is the idle time limit between pieces (which a stream's own keep-alive pieces stay
    // within) and the write time limit while a piece is being written.
    void startStream(Response res, bool isHead) {
        keepAlive_ = false;
        headFor(res, false, std::nullopt, false);
        if (isHead || closeAfterWrite_ || server_.shuttingDown) {
            res.stream->Detach();
            state_ = State::Writing;
            expireIn(server_.opts.writeTimeout);
            return writeHead();
        }
        state_ = State::Streaming;
        streamBody_ = std::move(res.stream);
        expireIn(server_.opts.writeTimeout);
        net::async_write(stream_, net::buffer(head_),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec || self->state_ != State::Streaming) return self->closeSocket();
                             self->streamStarted();
                         });
    }

    void streamExpireIn(std::chrono::milliseconds limit) {
        deadline_ = std::min(Clock::now() + limit, streamCutoff_);
    }

    void streamStarted() {
        streamExpireIn(server_.opts.idleTimeout);
        std::weak_ptr<Session> weak = this->shared_from_this();
        streamBody_->Attach([weak, executor = stream_.get_executor()] {
            net::post(executor, [weak] {
                if (auto self = weak.lock()) self->pumpStream();
            });
        });
        watchPeer(std::make_shared<std::array<char, kReadChunk>>());
    }

    // What the peer sends on a stream is no request of ours and is dropped; its end (or an error)
    // ends the stream.
    void watchPeer(std::shared_ptr<std::array<char, kReadChunk>> scratch) {
        stream_.async_read_some(net::buffer(*scratch), [self = this->shared_from_this(), scratch](
                                                           beast::error_code ec, std::size_t) {
            if (ec || self->state_ != State::Streaming) return self->closeSocket();
            self->watchPeer(scratch);
        });
    }

    void pumpStream() {
        if (state_ != State::Streaming) return;
        if (streamBody_->Cut()) return closeSocket();
        if (streamWriting_) return;
        auto taken = streamBody_->Take();
        if (taken.cut) return closeSocket();
        if (taken.pieces.empty()) {
            if (taken.ended) closeSocket();
            return;
        }
        streamWriting_ = true;
        streamEnding_ = taken.ended;
        streamOut_ = std::move(taken.pieces);
        std::vector<net::const_buffer> buffers;
        buffers.reserve(streamOut_.size());
        for (const auto& piece : streamOut_) buffers.emplace_back(net::buffer(*piece));
        streamExpireIn(server_.opts.writeTimeout);
        net::async_write(stream_, buffers,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->streamWriting_ = false;
                             self->streamOut_.clear();
                             if (ec || self->streamEnding_) return self->closeSocket();
                             if (self->state_ != State::Streaming) return;
                             self->streamExpireIn(self->server_.opts.idleTimeout);
                             self->pumpStream();
                         });
    }

    void writeHead() {
        net::async_write(
            stream_, net::buffer(head_),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->written(ec); });
    }

    void writeHeadAndBody() {
        const std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
        net::async_write(stream_, buffers,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             std::string().swap(self->body_);
                             self->written(ec);
                         });
    }

    // A larger file: its head with the first piece, then the rest a piece at a time (as large as
    // kInlineFile) from the open file.
    void writeFile(FileBody file) {
        struct Out {
            FileBody file;
            uint64_t sent = 0;
            std::array<char, kInlineFile> piece;
        };
        auto out = std::make_shared<Out>();
        out->file = std::move(file);
        sendPiece(std::move(out), true);
    }

    template <class Out>
    void sendPiece(std::shared_ptr<Out> out, bool withHead) {
        const uint64_t left = out->file.Size() - out->sent;
        if (left == 0) return written({});
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, out->piece.size()));
        ssize_t n;
        do {
            n = ::pread(out->file.Fd(), out->piece.data(), want, static_cast<off_t>(out->sent));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return closeSocket();  // a read error, or the file grew short: the answer cannot end
        out->sent += static_cast<uint64_t>(n);
        const std::array<net::const_buffer, 2> buffers{
            net::buffer(head_.data(), withHead ? head_.size() : 0),
            net::buffer(out->piece.data(), static_cast<size_t>(n))};
        net::async_write(stream_, buffers,
                         [self = this->shared_from_this(), out](beast::error_code ec, std::size_t) {
                             if (ec) return self->written(ec);
                             self->sendPiece(out, false);
                         });
    }

    // An answer is out: read the next request, or end the connection.
    void written(beast::error_code ec) {
        if (ec) return closeSocket();
        if (!keepAlive_) return endAfterAnswer();
        doRead();
    }

    // The answer was the connection's last. Over TLS the client is told first (close_notify, within
    // the linger time): without it the client cannot tell the end from a cut, and a client that
    // takes the end as a cut drops the session it would resume on its next connection.
    void endAfterAnswer() {
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<tcp::socket>>) {
            if (state_ != State::Closed && !tlsEnded_) {
                tlsEnded_ = true;
                state_ = State::Lingering;
                expireIn(server_.opts.lingerTimeout);
                stream_.async_shutdown([self = this->shared_from_this()](beast::error_code e) {
                    if (self->state_ != State::Lingering) return;
                    // The client's close_notify or its end: it sends nothing more.
                    if (!e || e == net::error::eof || e == net::ssl::error::stream_truncated)
                        return self->closeSocket();
                    self->lingerAfterWrite_ ? self->lingerClose() : self->closeSocket();
                });
                return;
            }
        }
        lingerAfterWrite_ ? lingerClose() : closeSocket();
    }

    // Ends our side of the connection, then reads and drops what the client still sends until it
    // closes or lingerTimeout passes. Closing with unread input would reset the connection, and a
    // reset can destroy the answer before the client has read it.
    void lingerClose() {
        if (state_ == State::Closed) return;
        if (closeAfterWrite_ || server_.shuttingDown) return closeSocket();
        state_ = State::Lingering;
        auto& lowest = beast::get_lowest_layer(stream_);
        beast::error_code ec;
        lowest.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return closeSocket();
        expireIn(server_.opts.lingerTimeout);
        drain(std::make_shared<std::array<char, kReadChunk>>());
    }

    void drain(std::shared_ptr<std::array<char, kReadChunk>> scratch) {
        beast::get_lowest_layer(stream_).async_read_some(
            net::buffer(*scratch),
            [self = this->shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                if (ec || self->state_ != State::Lingering) return self->closeSocket();
                self->drain(scratch);
            });
    }

    void closeSocket() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        noDeadline();
        if (streamBody_) streamBody_->Detach();
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(stream_);
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    Server::Impl& server_;
    Stream stream_;
    std::string peer_;
    bool tls_;
    beast::flat_buffer buffer_;  // the parser's header and body limits bound what it holds
    // The arena of a request's head fields: a buffer the connection keeps, then the heap for a head
    // beyond it (bounded by the header limit); emptied before each request.
    static constexpr std::size_t kHeadArena = 1024;
    alignas(std::max_align_t) std::array<std::byte, kHeadArena> arenaBuffer_;
    std::pmr::monotonic_buffer_resource arena_{arenaBuffer_.data(), arenaBuffer_.size(),
                                               std::pmr::new_delete_resource()};
    std::optional<HeadParser> parser_;  // after arena_: it goes first
    std::shared_ptr<Work> pending_;     // a request whose body is being read
    ConnectionMemo memo_;               // the head handlers' (the session gate's last opened token)
    // The answer being written: its head (the room kept from one answer to the next) and its body.
    std::string head_;
    std::string body_;
    // When what the connection waits for must be done (checked by its loop's sweeper).
    Clock::time_point deadline_ = Clock::time_point::max();
    // The body being read: when its head was in, and whether it was cut off for being too slow.
    Clock::time_point bodyStart_;
    bool bodyLate_ = false;
    State state_ = State::Reading;
    bool keepAlive_ = false;
    bool closeAfterWrite_ = false;
    bool lingerAfterWrite_ = false;
    bool tlsEnded_ = false;   // close_notify sent (or being sent)
    std::size_t served_ = 0;  // requests read on this connection
    // A stream answer being sent: its queue, the pieces being written, and whether the stream ends
    // after them.
    std::shared_ptr<StreamBody> streamBody_;
    std::vector<StreamBody::Piece> streamOut_;
    bool streamWriting_ = false;
    bool streamEnding_ = false;
    // Set by a shutdown: the stream's last moment, whatever it still has to send.
    Clock::time_point streamCutoff_ = Clock::time_point::max();
};

Result<uint16_t> parsePort(const std::string& port) {
    if (port.empty()) return uint16_t{0};
    unsigned value = 0;
    bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric && port.size() <= 5) {
        value = static_cast<unsigned>(std::stoul(port));
        if (value <= 65535) return static_cast<uint16_t>(value);
        return Failf("listen tcp4: address {}: invalid port", port);
    }
    if (numeric) return Failf("listen tcp4: address {}: invalid port", port);
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found)
        return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
    return Failf("listen tcp4: lookup tcp4/{}: unknown port", port);
}

}  // namespace

Result<> Server::Impl::listen(const std::string& portText) {
    auto p = parsePort(portText);
    if (!p) return std::unexpected(p.error());
    std::lock_guard lock(mu);     // Shutdown may close the acceptors from another thread
    if (shuttingDown) return {};  // serve() then returns at once
    beast::error_code ec;
    auto fail = [&](std::string_view op) {
        acceptors.clear();
        sweepers.clear();
        moreLoops.clear();
        return Failf("listen tcp4 :{}: {}: {}", portText, op, ErrnoText(ec.value()));
    };
    const unsigned ioThreads = opts.ioThreads == 0 ? cpuCount() : opts.ioThreads;
    for (unsigned i = 1; i < ioThreads; ++i) moreLoops.push_back(std::make_unique<net::io_context>(1));
    sweepers.push_back(std::make_unique<Sweeper>(ioc));
    for (auto& loop : moreLoops) sweepers.push_back(std::make_unique<Sweeper>(*loop));
    // One listening socket, bound as always (so a port anyone holds fails here, and no one can bind
    // it while we listen); each loop accepts from it through a descriptor of its own, registered
    // with its own loop. The connections stay in one queue in their order of arrival, so the
    // oldest silent ones are the first to make room at the cap (with a socket per loop by
    // SO_REUSEPORT, a loop kept from running would take its older connections after the others'
    // newer ones), and whichever loop is free takes the next one.
    for (auto& sweeper : sweepers) {
        auto& a = acceptors.emplace_back(std::make_unique<Acceptor>(sweeper->loop, *sweeper));
        if (acceptors.size() == 1) {
            tcp::endpoint ep(net::ip::address_v4::any(), *p);
            a->socket.open(ep.protocol(), ec);
            if (ec) return fail("socket");
            a->socket.set_option(net::socket_base::reuse_address(true), ec);
            a->socket.bind(ep, ec);
            if (ec) return fail("bind");
            a->socket.listen(net::socket_base::max_listen_connections, ec);
            if (ec) return fail("listen");
        } else {
            const int fd = ::fcntl(acceptors.front()->socket.native_handle(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                ec.assign(errno, boost::system::system_category());
                return fail("listen");
            }
            a->socket.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                return fail("listen");
            }
        }
        a->socket.non_blocking(true, ec);  // acceptBatch takes connections until none is left
        if (ec) return fail("listen");
    }
    connectionCap = connectionCapacity(opts.maxConnections);
    port = acceptors.front()->socket.local_endpoint(ec).port();
    return {};
}

void Server::Impl::awaitConnections(Acceptor& a) {
    a.socket.async_wait(tcp::acceptor::wait_read, [this, &a](beast::error_code ec) {
        if (!ec) acceptBatch(a);
    });
}

void Server::Impl::acceptBatch(Acceptor& a) {
    if (!a.socket.is_open()) return;  // shut down
    for (int i = 0; i < kAcceptBatch; ++i) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(a.socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            startSession(a, fd, ntohl(peer.sin_addr.s_addr));
            continue;
        }
        switch (errno) {
            case EAGAIN:
                return awaitConnections(a);
            case EINTR:
            case ECONNABORTED:  // that one is gone; others may wait
            case EPROTO:
            case EPERM:
                continue;
            default:
                // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM ...): the
                // connections wait in the backlog while the listener pauses, instead of spinning.
                a.backoff.expires_after(kAcceptBackoff);
                a.backoff.async_wait([this, &a](beast::error_code e) {
                    if (!e) acceptBatch(a);
                });
                return;
        }
    }
    net::post(a.loop, [this, &a] { acceptBatch(a); });
}

std::shared_ptr<SessionBase> Server::Impl::evictOne(std::string& notice) {
    while (freshHead) {
        SessionBase* oldest = freshHead;
        unlinkFresh(oldest);
        auto s = oldest->Lock();
        if (!s) continue;  // on its way out already
        s->evicting = true;
        ++evicting;
        s->Evict();
        ++evictedUnnoticed;
        const auto now = std::chrono::steady_clock::now();
        if (!lastEvictNotice || now - *lastEvictNotice >= std::chrono::minutes(1)) {
            notice = fmt::format(
                "Closed {} connection(s) that had sent no request, to make room for new ones at the "
                "cap of {} open connections",
                evictedUnnoticed, connectionCap);
            evictedUnnoticed = 0;
            lastEvictNotice = now;
        }
        return s;
    }
    return nullptr;
}

bool Server::Impl::admit(uint32_t peer) {
    std::string refusedNotice, evictedNotice;
    bool admitted = false;
    std::shared_ptr<SessionBase> evicted;  // let go of after the lock
    {
        std::lock_guard lock(mu);
        auto it = perAddress.try_emplace(peer, 0).first;
        if (it->second >= opts.maxConnectionsPerAddress) {
            ++refusedUnnoticed;
            const auto now = std::chrono::steady_clock::now();
            if (!lastNotice || now - *lastNotice >= std::chrono::minutes(1)) {
                refusedNotice = fmt::format(
                    "Refused {} new connection(s) from addresses holding {} open connections (the last from "
                    "{})",
                    refusedUnnoticed, opts.maxConnectionsPerAddress, ipv4Text(peer));
                refusedUnnoticed = 0;
                lastNotice = now;
            }
        } else if (open - evicting < connectionCap || (evicted = evictOne(evictedNotice))) {
            ++it->second;
            ++open;
            admitted = true;
        }
        if (!admitted && it->second == 0) perAddress.erase(it);
    }
    if (opts.notice && !refusedNotice.empty()) opts.notice(refusedNotice);
    if (opts.notice && !evictedNotice.empty()) opts.notice(evictedNotice);
    return admitted;
}

void Server::Impl::startSession(Acceptor& a, int fd, uint32_t peer) {
    if (!admit(peer)) {
        ::close(fd);
        return;
    }
    tcp::socket socket(a.loop);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        release(peer);
        return;
    }
    // Each write goes out at once: an answer written after a piece the client has no reason to
    // acknowledge (a TLS session ticket) would otherwise wait for its delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    // Not make_shared: the sweepers' weak references outlive a closed connection by a sweep at
    // most, and would keep the whole object's memory that long (only the count block stays).
    auto start = [&](auto s) {
        s->peerKey = peer;
        addSession(s.get());
        s->Start(a.sweeper);
    };
    if (tls) {
        start(std::shared_ptr<Session<beast::ssl_stream<tcp::socket>>>(
            new Session<beast::ssl_stream<tcp::socket>>(
                *this, beast::ssl_stream<tcp::socket>(std::move(socket), *tls), ipv4Text(peer), true)));
    } else {
        start(std::shared_ptr<Session<tcp::socket>>(
            new Session<tcp::socket>(*this, std::move(socket), ipv4Text(peer), false)));
    }
}

Result<> Server::Impl::serve() {
    {
        // Everything Shutdown touches exists before it can see `running`.
        std::lock_guard lock(mu);
        if (shuttingDown) {
            acceptors.clear();
            return {};
        }
        pool = std::make_unique<WorkerPool>(opts.workers == 0 ? 1 : opts.workers, opts.queueLimit);
        slowPool = std::make_unique<WorkerPool>(opts.slowWorkers == 0 ? 1 : opts.slowWorkers,
                                                opts.slowQueueLimit, opts.slowNiceness, opts.slowPerAddress);
        guards.push_back(net::make_work_guard(ioc));
        for (auto& loop : moreLoops) guards.push_back(net::make_work_guard(*loop));
        running = true;
    }
    // Each loop takes its connections in batches: connections that queue up together are taken in
    // one turn of the loop, instead of one per turn behind the reads and writes of the established
    // connections (under load new clients would wait seconds in the backlog).
    for (auto& a : acceptors) net::post(a->loop, [this, a = a.get()] { acceptBatch(*a); });
    std::vector<std::thread> extra;
    for (auto& loop : moreLoops) extra.emplace_back([l = loop.get()] { l->run(); });
    ioc.run();
    for (auto& t : extra) t.join();
    pool->Stop();
    slowPool->Stop();
    std::lock_guard lock(mu);
    running = false;
    cv.notify_all();
    return {};
}

Server::Server(const App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, options)) {}

Server::~Server() {
    if (impl_->running) (void)Shutdown();
}

Result<> Server::Listen(const std::string& port) {
    if (auto ok = impl_->listen(port); !ok) return ok;
    return impl_->serve();
}

Result<> Server::ListenTLS(const std::string& port, const std::string& certFile, const std::string& keyFile) {
    // Read both files first so an unreadable one is reported as such.
    auto cert = shared::files::ReadFile(certFile);
    if (!cert) return std::unexpected(cert.error());
    auto key = shared::files::ReadFile(keyFile);
    if (!key) return std::unexpected(key.error());
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX* native = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTLS12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(native, kTLS13Suites) != 1)
        return Fail("tls: failed to set the protocol versions and cipher suites");
    SSL_CTX_set_options(native,
                        SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set1_groups_list(native, kTLSGroups) != 1)
        return Fail("tls: failed to set the key exchange groups");
    // Sessions resume by tickets sealed with keys kept in memory (see TicketKeys), with no session
    // cache: nothing grows with the number of clients, and a ticket lives as long as its key may.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(native,
                        static_cast<long>(2 * std::chrono::seconds(TicketKeys::kTicketKeyLife).count()));
    if (!impl_->ticketKeys.Install(native)) return Fail("tls: failed to set the session ticket keys");
    beast::error_code ec;
    ctx.use_certificate_chain(net::buffer(*cert), ec);
    if (ec) return Failf("tls: failed to load certificate {}: {}", certFile, ec.message());
    ctx.use_private_key(net::buffer(*key), ssl::context::pem, ec);
    if (ec) return Failf("tls: failed to load private key {}: {}", keyFile, ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
        return Fail("tls: private key does not match public key");
    impl_->tls.emplace(std::move(ctx));
    if (auto ok = impl_->listen(port); !ok) return ok;
    return impl_->serve();
}

Result<> Server::Shutdown() {
    auto& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (s.shuttingDown.exchange(true)) return {};
        if (!s.running) {
            // Never served: release what Listen may have bound.
            s.acceptors.clear();
            return {};
        }
    }
    // Each loop closes its acceptor, then tells its connections: those in progress finish and
    // close, idle ones close now. (A loop's connections are all in its sweeper's list from their
    // start, and no new one starts on it after its acceptor is closed.)
    for (auto& a : s.acceptors)
        net::post(a->loop, [a = a.get()] {
            beast::error_code ec;
            a->socket.close(ec);
            a->backoff.cancel();
            for (auto& weak : a->sweeper.watched)
                if (auto p = weak.lock()) p->NoticeShutdown();
        });
    {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.open == 0; });
    }
    // No connection is left: the sweepers stop at once rather than at their next turn.
    for (auto& sweeper : s.sweepers)
        net::post(sweeper->loop, [sw = sweeper.get()] {
            sw->timer.cancel();
            sw->armed = false;
        });
    net::post(s.ioc, [&s] {
        for (auto& g : s.guards) g.reset();
    });
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.running; });
    return {};
}

uint16_t Server::Port() const {
    return impl_->port;
}

bool Server::Listening() const {
    return impl_->port != 0 && impl_->running && !impl_->shuttingDown;
}

}  // namespace taviro::shared::http
