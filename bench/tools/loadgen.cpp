// loadgen: an HTTP/1.1 load generator for the benchmarks. Keep-alive connections spread over many
// loopback source addresses (the server limits requests per client address), either closed loop (a
// connection sends its next request as soon as the answer is in) or at a fixed rate per connection
// (the dashboard's polling), or each connection polling several paths at their own periods (one
// browser polling its cards). Plain HTTP or HTTPS (--tls: TLS 1.3 where the server has it, each
// connection resuming the session of the one before it by its ticket, as a browser does). With
// --renew N a connection is closed after N answers and opened again from the next unused source
// address, so keep-alive loads stay within the server's per-address request limit. Prints
// requests/s and latency percentiles; the last line is one machine-readable RESULT line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string method = "GET";
    std::vector<std::string> paths{"/"};
    std::string cookie;
    std::vector<std::string> headers;
    std::vector<std::string> bodies;                    // rotated together with the paths
    std::vector<std::pair<std::string, double>> polls;  // path and period in seconds
    int connections = 16;
    int sources = 0;  // 0: one per connection
    std::string sourceBase = "127.10";
    double duration = 10;
    long requests = 0;  // total; 0: run for `duration`
    double rate = 0;    // per connection; 0: closed loop
    int threads = 1;
    double warmup = 1;
    double timeout = 10;
    bool once = false;  // one request per connection, then the connection stays open and quiet
    int trickleMs = 0;  // > 0: requests are written one byte at a time, this many ms apart
    bool tls = false;
    long renew = 0;  // > 0: a connection is re-opened from a fresh source address after this many answers
};

void usage() {
    std::fprintf(
        stderr,
        "usage: loadgen --port N [options]\n"
        "  --host ADDR          server address (127.0.0.1)\n"
        "  --path P             request path; repeat to rotate over several (/)\n"
        "  --method M           request method (GET)\n"
        "  --cookie TEXT        Cookie header value, e.g. 'auth_token_monitor=...; user_id_monitor=1'\n"
        "  --header 'K: V'      an extra request header (repeatable)\n"
        "  --body TEXT          request body; repeat to rotate over several (with the paths)\n"
        "  --body-file F        request bodies, one per line\n"
        "  --poll PATH@S        every connection polls PATH every S seconds (repeatable; a\n"
        "                       connection sends one request at a time, like one browser)\n"
        "  -c, --connections N  keep-alive connections (16)\n"
        "  --sources N          distinct source addresses, connections spread over them (= connections)\n"
        "  --source-base A.B    first two octets of the source addresses (127.10)\n"
        "  -d, --duration S     measured seconds (10)\n"
        "  -n, --requests N     stop after N measured requests instead\n"
        "  --rate R             poll at R requests/s per connection (0: as fast as possible)\n"
        "  -t, --threads N      client threads (1)\n"
        "  --warmup S           unmeasured seconds first (1)\n"
        "  --timeout S          an answer slower than this counts as a time-out (10)\n"
        "  --once               each connection makes one request, then stays open and quiet\n"
        "                       (idle keep-alive connections); closes by the server are counted\n"
        "  --trickle MS         write each request one byte at a time, MS milliseconds apart\n"
        "  --tls                HTTPS (TLS 1.2 or 1.3, the server's choice; the server is not\n"
        "                       verified); a connection resumes the session of the one before it\n"
        "  --renew N            close a connection after N answers and open it again from the next\n"
        "                       unused source address (of --sources, in turn)\n"
        "A line READY goes out once every connection is connected (with --once: answered), and\n"
        "the lines MEASURE and MEASURED when the measured span begins and ends.\n");
}

bool parseArgs(int argc, char** argv, Options& o) {
    bool pathsGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "loadgen: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host")
            o.host = next();
        else if (a == "--port" || a == "-p")
            o.port = std::atoi(next());
        else if (a == "--path") {
            if (!pathsGiven) o.paths.clear();
            pathsGiven = true;
            o.paths.emplace_back(next());
        } else if (a == "--method")
            o.method = next();
        else if (a == "--cookie")
            o.cookie = next();
        else if (a == "--header")
            o.headers.emplace_back(next());
        else if (a == "--body")
            o.bodies.emplace_back(next());
        else if (a == "--body-file") {
            std::ifstream in(next());
            if (!in) {
                std::fprintf(stderr, "loadgen: cannot read %s\n", argv[i]);
                std::exit(2);
            }
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) o.bodies.push_back(line);
        } else if (a == "--poll") {
            std::string arg = next();
            auto at = arg.rfind('@');
            double period = at == std::string::npos ? 0 : std::atof(arg.c_str() + at + 1);
            if (period <= 0) {
                std::fprintf(stderr, "loadgen: --poll wants PATH@SECONDS, got %s\n", arg.c_str());
                std::exit(2);
            }
            o.polls.emplace_back(arg.substr(0, at), period);
        } else if (a == "--connections" || a == "-c")
            o.connections = std::atoi(next());
        else if (a == "--sources")
            o.sources = std::atoi(next());
        else if (a == "--source-base")
            o.sourceBase = next();
        else if (a == "--duration" || a == "-d")
            o.duration = std::atof(next());
        else if (a == "--requests" || a == "-n")
            o.requests = std::atol(next());
        else if (a == "--rate")
            o.rate = std::atof(next());
        else if (a == "--threads" || a == "-t")
            o.threads = std::atoi(next());
        else if (a == "--warmup")
            o.warmup = std::atof(next());
        else if (a == "--timeout")
            o.timeout = std::atof(next());
        else if (a == "--once")
            o.once = true;
        else if (a == "--trickle")
            o.trickleMs = std::atoi(next());
        else if (a == "--tls")
            o.tls = true;
        else if (a == "--renew")
            o.renew = std::atol(next());
        else if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        } else {
            std::fprintf(stderr, "loadgen: unknown option %s\n", a.c_str());
            usage();
            return false;
        }
    }
    if (o.port <= 0 || o.connections <= 0 || o.threads <= 0) {
        usage();
        return false;
    }
    if (o.sources <= 0) o.sources = o.connections;
    if (o.threads > o.connections) o.threads = o.connections;
    return true;
}

// Source address number i: <base>.x.y, skipping .0 and .255 in the last octet.
sockaddr_in sourceAddress(const Options& o, int i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    int x = i / 254, y = i % 254 + 1;
    std::string text = o.sourceBase + "." + std::to_string(x % 256) + "." + std::to_string(y);
    ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    return a;
}

struct Stats {
    std::vector<uint32_t> latencyUs;  // measured answers
    std::map<int, long> statuses;
    long connectErrors = 0, readErrors = 0, timeouts = 0, reconnects = 0, parseErrors = 0;
    long closedByServer = 0;           // connections the server ended (end of stream or reset)
    long renewed = 0;                  // connections closed by --renew
    long handshakes = 0, resumed = 0;  // TLS handshakes completed in the measured span, of them resumed
    uint64_t bytes = 0;
};

enum class Phase { Warmup, Measure, Done };
std::atomic<Phase> phase{Phase::Warmup};
std::atomic<long> measuredCount{0};
std::atomic<long> readyCount{0};  // connections connected (with --once: answered) at least once
std::atomic<long> nextSource{0};  // --renew: the next source address to use

SSL_CTX* tlsContext = nullptr;

// A session ticket the server sent: kept by its connection for the next handshake.
int keepSession(SSL* ssl, SSL_SESSION* session);

class Worker {
  public:
    Worker(const Options& o, std::vector<int> connIndexes) : o_(o), indexes_(std::move(connIndexes)) {
        std::vector<std::string> paths = o.paths;
        if (!o.polls.empty()) {
            paths.clear();
            for (const auto& [path, period] : o.polls) paths.push_back(path);
        }
        size_t n = std::max(paths.size(), o.polls.empty() ? o.bodies.size() : 0);
        for (size_t k = 0; k < n; ++k) {
            std::string r =
                o.method + " " + paths[k % paths.size()] + " HTTP/1.1\r\nHost: " + o.host + "\r\n";
            if (!o.cookie.empty()) r += "Cookie: " + o.cookie + "\r\n";
            for (const auto& h : o.headers) r += h + "\r\n";
            if (!o.bodies.empty()) {
                const std::string& body = o.bodies[k % o.bodies.size()];
                r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            } else {
                r += "\r\n";
            }
            requests_.push_back(std::move(r));
        }
    }

    void Run() {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        conns_.resize(indexes_.size());
        auto start = Clock::now();
        // Connections start far apart in the rotation, so no two use the same request at once.
        const size_t stride = std::max<size_t>(1, requests_.size() / static_cast<size_t>(o_.connections));
        for (size_t i = 0; i < conns_.size(); ++i) {
            conns_[i].index = indexes_[i];
            conns_[i].source = indexes_[i] % o_.sources;
            conns_[i].pathIndex = static_cast<size_t>(indexes_[i]) * stride % requests_.size();
            // Polling browsers: each card's first poll at a random point of its period.
            for (const auto& poll : o_.polls)
                conns_[i].due.push_back(
                    start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                poll.second * uniform(indexes_[i], conns_[i].due.size()))));
            // Spread the first polls over one period so the connections do not fire together.
            conns_[i].next =
                o_.rate > 0
                    ? start +
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              (1.0 / o_.rate) * static_cast<double>(i) / static_cast<double>(conns_.size())))
                    : start;
            open(i);
        }
        std::vector<epoll_event> events(256);
        while (phase != Phase::Done) {
            int wait = 50;
            auto now = Clock::now();
            while (!timers_.empty() && timers_.top().first <= now) {
                size_t i = timers_.top().second;
                timers_.pop();
                if (conns_[i].waiting)
                    send(i);
                else if (conns_[i].trickling)
                    onWritable(i);
            }
            if (!timers_.empty())
                wait = std::clamp(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       timers_.top().first - now)
                                                       .count()),
                                  0, 50);
            int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), wait);
            for (int k = 0; k < n; ++k) {
                size_t i = events[k].data.u64;
                if (events[k].events & EPOLLOUT) onWritable(i);
                if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) onReadable(i);
            }
            checkTimeouts();
        }
        for (size_t i = 0; i < conns_.size(); ++i) {
            dropSocket(i);
            if (conns_[i].session) SSL_SESSION_free(conns_[i].session);
        }
        ::close(ep_);
    }

    Stats stats;

    struct Conn {
        int index = 0;
        int fd = -1;
        bool connecting = false;
        bool waiting = false;  // idle, waiting for its next scheduled send
        bool inFlight = false;
        bool trickling = false;    // trickle mode: the next byte waits for its timer
        bool ready = false;        // counted in readyCount
        bool held = false;         // --once: answered, now kept open and quiet
        bool handshaking = false;  // TLS handshake under way
        SSL* ssl = nullptr;
        SSL_SESSION* session = nullptr;  // the last session the server gave, resumed by the next connection
        int source = 0;                  // source address number
        long answered = 0;               // answers on this connection (for --renew)
        size_t pathIndex = 0;
        std::string out;
        size_t sent = 0;
        std::string in;
        Clock::time_point issued, next;
        std::vector<Clock::time_point> due;  // poll mode: the next poll of each path
    };

  private:
    // A fixed pseudo-random number in [0, 1) for connection `conn` and poll `k`.
    static double uniform(int conn, size_t k) {
        uint64_t x = (static_cast<uint64_t>(conn) << 20) ^ (k + 1) * 0x9E3779B97F4A7C15ULL;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 29;
        return static_cast<double>(x >> 11) / 9007199254740992.0;
    }

    void open(size_t i) {
        Conn& c = conns_[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in src = sourceAddress(o_, c.source);
        if (::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            std::perror("loadgen: bind source address");
            std::exit(1);
        }
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(o_.port));
        ::inet_pton(AF_INET, o_.host.c_str(), &dst.sin_addr);
        c.connecting = ::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0;
        if (c.connecting && errno != EINPROGRESS) {
            ++stats.connectErrors;
            ::close(c.fd);
            c.fd = -1;
            schedule(i, Clock::now() + std::chrono::milliseconds(100));
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        c.in.clear();
        c.inFlight = false;
        c.waiting = false;
        c.trickling = false;
        c.answered = 0;
        if (!c.connecting) connected(i);
    }

    // The TCP connection is up: the TLS handshake, or the first request.
    void connected(size_t i) {
        Conn& c = conns_[i];
        if (o_.tls) {
            c.ssl = SSL_new(tlsContext);
            SSL_set_fd(c.ssl, c.fd);
            SSL_set_app_data(c.ssl, &c);
            if (c.session) SSL_set_session(c.ssl, c.session);
            c.handshaking = true;
            return handshake(i);
        }
        if (!o_.once) markReady(c);
        startNext(i);
    }

    void handshake(size_t i) {
        Conn& c = conns_[i];
        ERR_clear_error();
        int r = SSL_connect(c.ssl);
        if (r == 1) {
            c.handshaking = false;
            if (phase == Phase::Measure) {
                ++stats.handshakes;
                if (SSL_session_reused(c.ssl)) ++stats.resumed;
            }
            setInterest(i, EPOLLIN);
            if (!o_.once) markReady(c);
            return startNext(i);
        }
        switch (SSL_get_error(c.ssl, r)) {
            case SSL_ERROR_WANT_READ:
                return setInterest(i, EPOLLIN);
            case SSL_ERROR_WANT_WRITE:
                return setInterest(i, EPOLLIN | EPOLLOUT);
            default:
                ++stats.connectErrors;
                dropSocket(i);
                schedule(i, Clock::now() + std::chrono::milliseconds(100));
        }
    }

    void dropSocket(size_t i) {
        Conn& c = conns_[i];
        if (c.ssl) {
            SSL_free(c.ssl);
            c.ssl = nullptr;
        }
        c.handshaking = false;
        if (c.fd >= 0) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
            c.fd = -1;
        }
    }

    void reconnect(size_t i) {
        dropSocket(i);
        ++stats.reconnects;
        open(i);
    }

    // --renew: the connection has had its answers; the next one comes from a fresh address.
    void renew(size_t i) {
        Conn& c = conns_[i];
        if (c.ssl) SSL_shutdown(c.ssl);  // close_notify, as a browser closing a connection sends
        dropSocket(i);
        ++stats.renewed;
        c.source = static_cast<int>(nextSource++ % o_.sources);
        open(i);
    }

    // Sends or receives through TLS or the socket: bytes moved, 0 at the end of the stream, -1
    // when it would block (the wanted direction in `want`), -2 on an error.
    ssize_t transfer(Conn& c, bool sending, char* data, size_t n, uint32_t& want) {
        if (!c.ssl) {
            ssize_t r = sending ? ::send(c.fd, data, n, MSG_NOSIGNAL) : ::recv(c.fd, data, n, 0);
            if (r >= 0) return r;
            if (errno == EAGAIN || errno == EINTR) {
                want = sending ? EPOLLOUT : EPOLLIN;
                return -1;
            }
            return -2;
        }
        ERR_clear_error();
        int r = sending ? SSL_write(c.ssl, data, static_cast<int>(n))
                        : SSL_read(c.ssl, data, static_cast<int>(n));
        if (r > 0) return r;
        switch (SSL_get_error(c.ssl, r)) {
            case SSL_ERROR_WANT_READ:
                want = EPOLLIN;
                return -1;
            case SSL_ERROR_WANT_WRITE:
                want = EPOLLOUT;
                return -1;
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_SYSCALL:
                return ERR_peek_error() == 0 ? 0 : -2;  // an end of stream without close_notify
            default:
                return -2;
        }
    }

    void schedule(size_t i, Clock::time_point at) {
        conns_[i].waiting = true;
        timers_.emplace(at, i);
    }

    // Sends now (closed loop) or at the connection's next slot (rate mode).
    void startNext(size_t i) {
        Conn& c = conns_[i];
        if (c.fd < 0) return open(i);
        if (!c.due.empty()) {  // poll mode: the card whose poll is due first
            auto first = std::min_element(c.due.begin(), c.due.end());
            c.pathIndex = static_cast<size_t>(first - c.due.begin());
            c.next = *first;
        } else if (o_.rate <= 0) {
            return send(i);
        }
        auto now = Clock::now();
        if (c.next <= now) return send(i);
        schedule(i, c.next);
    }

    void send(size_t i) {
        Conn& c = conns_[i];
        c.waiting = false;
        if (c.fd < 0) return open(i);
        if (phase == Phase::Done) return;
        c.out = requests_[c.pathIndex];
        c.sent = 0;
        auto now = Clock::now();
        if (!c.due.empty()) {
            // Poll mode: latency counts from the poll's due time; that card's next poll is one
            // period later (or now, when far behind).
            c.issued = std::min(c.next, now);
            auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(o_.polls[c.pathIndex].second));
            auto& due = c.due[c.pathIndex];
            due += period;
            if (due < now - period * 10) due = now;
            c.inFlight = true;
            return onWritable(i);
        }
        c.pathIndex = (c.pathIndex + 1) % requests_.size();
        // In rate mode latency counts from the scheduled slot, so a late server is not hidden.
        c.issued = o_.rate > 0 ? std::min(c.next, now) : now;
        if (o_.rate > 0) {
            auto period =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o_.rate));
            c.next += period;
            if (c.next < now - period * 10) c.next = now;  // far behind: do not burst to catch up
        }
        c.inFlight = true;
        onWritable(i);
    }

    void onWritable(size_t i) {
        Conn& c = conns_[i];
        if (c.fd < 0) return;
        if (c.connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                ++stats.connectErrors;
                ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                ::close(c.fd);
                c.fd = -1;
                schedule(i, Clock::now() + std::chrono::milliseconds(100));
                return;
            }
            c.connecting = false;
            setInterest(i, EPOLLIN);
            connected(i);
            return;
        }
        if (c.handshaking) return handshake(i);
        c.trickling = false;
        while (c.sent < c.out.size()) {
            size_t chunk = o_.trickleMs > 0 ? 1 : c.out.size() - c.sent;
            uint32_t want = 0;
            ssize_t n = transfer(c, true, c.out.data() + c.sent, chunk, want);
            if (n == -1) {
                setInterest(i, EPOLLIN | EPOLLOUT);
                return;
            }
            if (n <= 0) {
                ++stats.readErrors;
                return reconnect(i);
            }
            c.sent += static_cast<size_t>(n);
            if (o_.trickleMs > 0 && c.sent < c.out.size()) {
                c.trickling = true;
                timers_.emplace(Clock::now() + std::chrono::milliseconds(o_.trickleMs), i);
                break;
            }
        }
        setInterest(i, EPOLLIN);
    }

    void markReady(Conn& c) {
        if (c.ready) return;
        c.ready = true;
        ++readyCount;
    }

    void setInterest(size_t i, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
    }

    void onReadable(size_t i) {
        Conn& c = conns_[i];
        if (c.fd < 0 || c.connecting) return onWritable(i);
        if (c.handshaking) return handshake(i);
        char buf[65536];
        while (true) {
            uint32_t want = 0;
            ssize_t n = transfer(c, false, buf, sizeof buf, want);
            if (n > 0) {
                c.in.append(buf, static_cast<size_t>(n));
                stats.bytes += static_cast<uint64_t>(n);
                continue;
            }
            if (n == -1) {
                // A TLS read may need to write first (a key update's answer): wait for both.
                if (want == EPOLLOUT) setInterest(i, EPOLLIN | EPOLLOUT);
                break;
            }
            // Closed by the server (or reset): an answer cut short is an error.
            if (c.inFlight) ++stats.readErrors;
            ++stats.closedByServer;
            if (c.held) {  // --once: a quiet connection the server ended stays closed
                ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                ::close(c.fd);
                c.fd = -1;
                return;
            }
            return reconnect(i);
        }
        while (c.inFlight) {
            int status = 0;
            bool close = false;
            long used = parse(c.in, status, close);
            if (used == 0) break;
            if (used < 0) {
                ++stats.parseErrors;
                return reconnect(i);
            }
            c.in.erase(0, static_cast<size_t>(used));
            c.inFlight = false;
            record(c, status);
            if (o_.once) {
                markReady(c);
                c.held = true;
                if (close) ++stats.closedByServer;
                return;
            }
            if (close) return reconnect(i);
            if (o_.renew > 0 && ++c.answered >= o_.renew) return renew(i);
            startNext(i);
        }
    }

    void record(const Conn& c, int status) {
        if (phase != Phase::Measure) return;
        long done = ++measuredCount;
        if (o_.requests > 0 && done > o_.requests) return;
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.issued).count();
        stats.latencyUs.push_back(static_cast<uint32_t>(std::min<long long>(us, UINT32_MAX)));
        ++stats.statuses[status];
        if (o_.requests > 0 && done == o_.requests) phase = Phase::Done;
    }

    void checkTimeouts() {
        auto now = Clock::now();
        auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.timeout));
        for (size_t i = 0; i < conns_.size(); ++i) {
            if (conns_[i].inFlight && now - conns_[i].issued > limit) {
                ++stats.timeouts;
                reconnect(i);
            }
        }
    }

    // One whole answer at the start of `in`: its length, 0 when incomplete, -1 when unparsable.
    static long parse(const std::string& in, int& status, bool& close) {
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) return in.size() > 65536 ? -1 : 0;
        std::string_view head(in.data(), end);
        if (!head.starts_with("HTTP/1.") || head.size() < 12) return -1;
        status = std::atoi(std::string(head.substr(9, 3)).c_str());
        long length = -1;
        close = head.starts_with("HTTP/1.0");
        size_t pos = head.find("\r\n");
        while (pos != std::string_view::npos) {
            size_t next = head.find("\r\n", pos + 2);
            std::string_view line = head.substr(
                pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string_view value = line.substr(colon + 1);
                while (value.starts_with(' ')) value.remove_prefix(1);
                if (name == "content-length")
                    length = std::atol(std::string(value).c_str());
                else if (name == "connection")
                    close = value.find("close") != std::string_view::npos ||
                            value.find("Close") != std::string_view::npos;
                else if (name == "transfer-encoding")
                    return -1;  // never sent by the servers we measure
            }
            pos = next;
        }
        if (status == 304 || status == 204 || (status >= 100 && status < 200)) length = 0;
        if (length < 0) return -1;
        size_t total = end + 4 + static_cast<size_t>(length);
        return in.size() >= total ? static_cast<long>(total) : 0;
    }

    const Options& o_;
    std::vector<int> indexes_;
    std::vector<std::string> requests_;
    std::vector<Conn> conns_;
    int ep_ = -1;
    using Timer = std::pair<Clock::time_point, size_t>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

int keepSession(SSL* ssl, SSL_SESSION* session) {
    auto* c = static_cast<Worker::Conn*>(SSL_get_app_data(ssl));
    if (!c) return 0;
    if (c->session) SSL_SESSION_free(c->session);
    c->session = session;
    return 1;  // the reference is the connection's now
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseArgs(argc, argv, o)) return 2;
    if (o.tls) {
        tlsContext = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(tlsContext, TLS1_2_VERSION);
        SSL_CTX_set_verify(tlsContext, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(tlsContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Sessions are kept by their connections (keepSession), not in a cache of OpenSSL's.
        SSL_CTX_set_session_cache_mode(tlsContext, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(tlsContext, keepSession);
    }
    nextSource = o.connections;

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < o.threads; ++t) {
        std::vector<int> mine;
        for (int i = t; i < o.connections; i += o.threads) mine.push_back(i);
        workers.push_back(std::make_unique<Worker>(o, std::move(mine)));
    }
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
    std::thread announcer([&o] {
        while (phase != Phase::Done && readyCount < o.connections)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (readyCount >= o.connections) {
            std::printf("READY %ld connections\n", readyCount.load());
            std::fflush(stdout);
        }
    });

    std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
    auto start = Clock::now();
    phase = Phase::Measure;
    std::printf("MEASURE\n");  // lets a driver sample the server's CPU time over the measured span
    std::fflush(stdout);
    if (o.requests > 0) {
        auto cap = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::max(o.duration, 1.0) * 100));
        while (phase != Phase::Done && Clock::now() < cap)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));
    }
    phase = Phase::Done;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("MEASURED\n");
    std::fflush(stdout);
    for (auto& t : threads) t.join();
    announcer.join();

    Stats all;
    for (auto& w : workers) {
        auto& s = w->stats;
        all.latencyUs.insert(all.latencyUs.end(), s.latencyUs.begin(), s.latencyUs.end());
        for (auto [k, v] : s.statuses) all.statuses[k] += v;
        all.connectErrors += s.connectErrors;
        all.readErrors += s.readErrors;
        all.timeouts += s.timeouts;
        all.reconnects += s.reconnects;
        all.parseErrors += s.parseErrors;
        all.closedByServer += s.closedByServer;
        all.renewed += s.renewed;
        all.handshakes += s.handshakes;
        all.resumed += s.resumed;
        all.bytes += s.bytes;
    }
    std::sort(all.latencyUs.begin(), all.latencyUs.end());
    auto pct = [&](double p) -> double {
        if (all.latencyUs.empty()) return 0;
        size_t idx = static_cast<size_t>(p / 100.0 * static_cast<double>(all.latencyUs.size() - 1) + 0.5);
        return all.latencyUs[idx] / 1000.0;
    };
    long total = static_cast<long>(all.latencyUs.size());
    long ok = 0;
    for (auto [k, v] : all.statuses)
        if (k >= 200 && k < 400) ok += v;
    long errors = all.connectErrors + all.readErrors + all.timeouts + all.parseErrors;
    double rps = total / elapsed;

    std::string mode = !o.polls.empty() ? std::to_string(o.polls.size()) + " polled paths each"
                       : o.rate > 0     ? std::to_string(o.rate) + " req/s each"
                                        : "closed loop";
    std::printf("%ld answers in %.2f s over %d connections from %d source addresses (%s)\n", total, elapsed,
                o.connections, o.sources, mode.c_str());
    std::printf("throughput  %.1f requests/s, %.1f MiB/s\n", rps, all.bytes / elapsed / (1024.0 * 1024.0));
    std::printf("latency     p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms\n", pct(50), pct(90), pct(99),
                pct(100));
    std::printf("statuses   ");
    for (auto [k, v] : all.statuses) std::printf(" %d:%ld", k, v);
    std::printf(
        "\nerrors      connect %ld  read %ld  timeout %ld  parse %ld  (reconnects %ld, closed by the server "
        "%ld)\n",
        all.connectErrors, all.readErrors, all.timeouts, all.parseErrors, all.reconnects, all.closedByServer);
    if (o.renew > 0 || o.tls)
        std::printf("connections renewed %ld; TLS handshakes %ld, of them resumed %ld\n", all.renewed,
                    all.handshakes, all.resumed);
    std::string statuses;
    for (auto [k, v] : all.statuses)
        statuses += (statuses.empty() ? "" : ",") + std::to_string(k) + ":" + std::to_string(v);
    std::printf(
        "RESULT rps=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f answers=%ld ok=%ld not_ok=%ld errors=%ld "
        "closed=%ld renewed=%ld handshakes=%ld resumed=%ld statuses=%s\n",
        rps, pct(50), pct(90), pct(99), total, ok, total - ok, errors, all.closedByServer, all.renewed,
        all.handshakes, all.resumed, statuses.empty() ? "-" : statuses.c_str());
    return 0;
}
