// loadgen: an HTTP/1.1 load generator for the benchmarks. Keep-alive connections spread over many
// loopback source addresses (the server limits requests per client address), either closed loop (a
// connection sends its next request as soon as the answer is in) or at a fixed rate per connection
// (the dashboard's polling), or each connection polling several paths at their own periods (one
// browser polling its cards). Prints requests/s and latency percentiles; the last line is one
// machine-readable RESULT line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
    long closedByServer = 0;  // connections the server ended (end of stream or reset)
    uint64_t bytes = 0;
};

enum class Phase { Warmup, Measure, Done };
std::atomic<Phase> phase{Phase::Warmup};
std::atomic<long> measuredCount{0};
std::atomic<long> readyCount{0};  // connections connected (with --once: answered) at least once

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
        for (auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
        ::close(ep_);
    }

    Stats stats;

  private:
    struct Conn {
        int index = 0;
        int fd = -1;
        bool connecting = false;
        bool waiting = false;  // idle, waiting for its next scheduled send
        bool inFlight = false;
        bool trickling = false;  // trickle mode: the next byte waits for its timer
        bool ready = false;      // counted in readyCount
        bool held = false;       // --once: answered, now kept open and quiet
        size_t pathIndex = 0;
        std::string out;
        size_t sent = 0;
        std::string in;
        Clock::time_point issued, next;
        std::vector<Clock::time_point> due;  // poll mode: the next poll of each path
    };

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
        sockaddr_in src = sourceAddress(o_, c.index % o_.sources);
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
        if (!c.connecting) {
            if (!o_.once) markReady(c);
            startNext(i);
        }
    }

    void reconnect(size_t i) {
        Conn& c = conns_[i];
        if (c.fd >= 0) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
            c.fd = -1;
        }
        ++stats.reconnects;
        open(i);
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
            if (!o_.once) markReady(c);
            startNext(i);
            return;
        }
        c.trickling = false;
        while (c.sent < c.out.size()) {
            size_t chunk = o_.trickleMs > 0 ? 1 : c.out.size() - c.sent;
            ssize_t n = ::send(c.fd, c.out.data() + c.sent, chunk, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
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
        char buf[65536];
        while (true) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<size_t>(n));
                stats.bytes += static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EAGAIN) break;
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

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseArgs(argc, argv, o)) return 2;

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
    std::string statuses;
    for (auto [k, v] : all.statuses)
        statuses += (statuses.empty() ? "" : ",") + std::to_string(k) + ":" + std::to_string(v);
    std::printf(
        "RESULT rps=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f answers=%ld ok=%ld not_ok=%ld errors=%ld "
        "closed=%ld "
        "statuses=%s\n",
        rps, pct(50), pct(90), pct(99), total, ok, total - ok, errors, all.closedByServer,
        statuses.empty() ? "-" : statuses.c_str());
    return 0;
}
