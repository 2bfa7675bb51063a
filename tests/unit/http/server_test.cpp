// The server on a real loopback socket: what only shows on the wire (keep-alive, HEAD framing, limits,
// time-outs, malformed requests, TLS, graceful shutdown).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/shared/http/server.hpp"
#include "internal/shared/http/stream_body.hpp"
#include "support/support.hpp"

namespace taviro::shared::http {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- a server on port 0

class Running {
  public:
    explicit Running(const App& app, ServerOptions opts = {},
                     std::optional<std::pair<std::string, std::string>> tls = {})
        : server_(app, opts) {
        thread_ = std::thread([this, tls] {
            result_ = tls ? server_.ListenTLS("0", tls->first, tls->second) : server_.Listen("0");
            done_ = true;
        });
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!server_.Listening() && !done_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    ~Running() {
        if (!done_) (void)server_.Shutdown();
        thread_.join();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    [[nodiscard]] uint16_t Port() const { return server_.Port(); }
    Server& Srv() { return server_; }
    [[nodiscard]] bool Done() const { return done_; }
    // Waits for Listen to return and gives its result.
    Result<> Join() {
        thread_.join();
        thread_ = std::thread([] {});
        return result_;
    }

  private:
    Server server_;
    std::thread thread_;
    Result<> result_;
    std::atomic<bool> done_{false};
};

// ---------------------------------------------------------------- a raw client

struct Answer {
    int status = 0;
    Headers headers;
    std::string body;
    [[nodiscard]] std::string Header(std::string_view name) const {
        const std::string* v = FindHeader(headers, name);
        return v ? *v : "";
    }
};

class Conn {
  public:
    explicit Conn(uint16_t port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &src.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    [[nodiscard]] bool Connected() const { return connected_; }

    // Sends everything it can; a peer that has closed ends the sending quietly.
    bool Send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Reads one answer; nullopt when the connection ends (or stalls for `wait`) before a whole one.
    std::optional<Answer> Read(bool head = false, std::chrono::milliseconds wait = 10s) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(wait)) return std::nullopt;
        Answer a;
        std::string_view head_text(buf_.data(), end);
        auto lineEnd = head_text.find("\r\n");
        std::string_view status = head_text.substr(0, lineEnd);
        if (!status.starts_with("HTTP/1.1 ") || status.size() < 12) return std::nullopt;
        a.status = std::atoi(std::string(status.substr(9, 3)).c_str());
        std::string_view rest = lineEnd == std::string_view::npos ? "" : head_text.substr(lineEnd + 2);
        while (!rest.empty()) {
            auto e = rest.find("\r\n");
            std::string_view line = rest.substr(0, e);
            auto colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
        }
        buf_.erase(0, end + 4);
        size_t length = 0;
        if (!head && a.status != 304 && a.status != 204)
            length = std::stoul("0" + a.Header("Content-Length"));
        while (buf_.size() < length)
            if (!fill(wait)) return std::nullopt;
        a.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return a;
    }

    // True when the peer ends the connection (end of stream or reset) within `wait` and nothing else
    // arrives first.
    bool ClosedByPeer(std::chrono::milliseconds wait = 10s) {
        size_t before = buf_.size();
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
            char tmp[4096];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return buf_.size() == before;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

    // Everything the peer sends until it ends the connection (or stalls for `wait`).
    std::string ReadToEnd(std::chrono::milliseconds wait = 10s) {
        while (fill(wait)) {
        }
        return std::exchange(buf_, {});
    }

    std::string Request(std::string_view method, std::string_view target, std::string_view extra = "") {
        return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
               std::string(extra) + "\r\n";
    }

    std::optional<Answer> RoundTrip(std::string_view method, std::string_view target,
                                    std::string_view extra = "") {
        if (!Send(Request(method, target, extra))) return std::nullopt;
        return Read(method == "HEAD");
    }

  private:
    bool fill(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// A latch the handlers can wait on.
class Gate {
  public:
    void Open() {
        std::lock_guard l(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

App& BasicApp() {
    static App* app = [] {
        auto* a = new App;
        a->Use([](Ctx& c) {
            c.Set("X-Gate-Path", c.Path());
            c.Next();
        });
        auto g = a->Group("");
        g.Get("/api/x", [](Ctx& c) { c.Send("x"); });
        g.Get("/hello", [](Ctx& c) { c.Send("hello world"); });
        g.Get("/ip", [](Ctx& c) { c.Send(c.IP() + (c.Secure() ? " tls" : " plain")); });
        g.Post("/size", [](Ctx& c) { c.Send(std::to_string(c.Body().size())); });
        return a;
    }();
    return *app;
}

// ---------------------------------------------------------------- the tests

TEST(Server, KeepAliveAndHeadFraming) {
    Running srv(BasicApp());
    ASSERT_NE(srv.Port(), 0);
    Conn c(srv.Port());
    auto a = c.RoundTrip("GET", "/hello");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "hello world");
    // HEAD: the same headers and length, no body; the next answer on the same connection proves no
    // body bytes were sent.
    auto h = c.RoundTrip("HEAD", "/hello");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->Header("Content-Length"), "11");
    EXPECT_EQ(h->Header("Content-Type"), a->Header("Content-Type"));
    auto b = c.RoundTrip("GET", "/api/x");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "x");
    // Two requests sent back to back are answered in order.
    ASSERT_TRUE(c.Send(c.Request("GET", "/hello") + c.Request("GET", "/api/x")));
    auto p1 = c.Read(), p2 = c.Read();
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->body, "hello world");
    EXPECT_EQ(p2->body, "x");
    // "Connection: close" is honoured.
    auto last = c.RoundTrip("GET", "/hello", "Connection: close\r\n");
    ASSERT_TRUE(last);
    EXPECT_TRUE(c.ClosedByPeer());
}

TEST(Server, PeerAddressIsTheConnectionsOwn) {
    Running srv(BasicApp());
    Conn c(srv.Port(), "127.0.0.7");
    auto a = c.RoundTrip("GET", "/ip", "X-Forwarded-For: 10.1.1.1\r\nX-Real-IP: 10.2.2.2\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "127.0.0.7 plain");
}

TEST(Server, OnePathForGateAndRouter) {
    Running srv(BasicApp());
    struct Case {
        std::string target;
        int status;
        std::string gateSaw;
    };
    const Case cases[] = {
        {"/api/x", 200, "/api/x"},
        {"/api/%78", 200, "/api/x"},          // decoded once, for the gate and the router alike
        {"/api/%78?a=%2F", 200, "/api/x"},    // the query is not part of the path
        {"/api//x", 404, "/api//x"},          // not collapsed: no route
        {"/api/y/../x", 404, "/api/y/../x"},  // not resolved: no route
        {"/api/%2E%2E/api/x", 404, "/api/../api/x"},
        {"/api/%2578", 404, "/api/%78"},  // never decoded twice
    };
    Conn c(srv.Port());
    for (const auto& tc : cases) {
        auto a = c.RoundTrip("GET", tc.target);
        ASSERT_TRUE(a) << tc.target;
        EXPECT_EQ(a->status, tc.status) << tc.target;
        EXPECT_EQ(a->Header("X-Gate-Path"), tc.gateSaw) << tc.target;
    }
}

TEST(Server, MalformedRequestsGet400AndTheConnectionCloses) {
    Running srv(BasicApp());
    const std::string cases[] = {
        "GARBAGE\r\n\r\n",
        "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",   // bad escape
        "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n",    // truncated escape
        "GET /a%00b HTTP/1.1\r\nHost: t\r\n\r\n",  // NUL in the path
        "GET /api/x%00 HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET noslash HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        std::string("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n", 30),
        "\x16\x03\x01\x00\x05hello\r\n\r\n",  // a TLS hello on the plain port
    };
    for (const auto& raw : cases) {
        Conn c(srv.Port());
        ASSERT_TRUE(c.Send(raw));
        auto a = c.Read();
        ASSERT_TRUE(a) << raw;
        EXPECT_EQ(a->status, 400) << raw;
        EXPECT_EQ(a->Header("Connection"), "close") << raw;
        EXPECT_TRUE(c.ClosedByPeer()) << raw;
    }
    // Still serving.
    Conn after(srv.Port());
    auto a = after.RoundTrip("GET", "/hello");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
}

TEST(Server, BodyLimitIsFourMebibytes) {
    Running srv(BasicApp());
    constexpr size_t kLimit = 4 * 1024 * 1024;
    {
        Conn c(srv.Port());
        std::string body(kLimit, 'a');
        ASSERT_TRUE(
            c.Send(c.Request("POST", "/size", "Content-Length: " + std::to_string(kLimit) + "\r\n") + body));
        auto a = c.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, std::to_string(kLimit));
    }
    // One byte over, sent in full the way a browser does: the 413 still reaches the client.
    {
        Conn c(srv.Port());
        std::string body(kLimit + 1, 'a');
        c.Send(c.Request("POST", "/size", "Content-Length: " + std::to_string(kLimit + 1) + "\r\n") + body);
        auto a = c.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 413);
        EXPECT_TRUE(c.ClosedByPeer());
    }
    // A header block over its own limit.
    {
        Conn c(srv.Port());
        c.Send(c.Request("GET", "/hello", "X-Big: " + std::string(20000, 'h') + "\r\n"));
        auto a = c.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 431);
    }
    // A chunked body that grows past the limit.
    {
        Conn c(srv.Port());
        std::string chunk(1024 * 1024, 'b');
        std::string framed;
        for (int i = 0; i < 5; ++i) framed += "100000\r\n" + chunk + "\r\n";
        framed += "0\r\n\r\n";
        c.Send(c.Request("POST", "/size", "Transfer-Encoding: chunked\r\n") + framed);
        auto a = c.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 413);
    }
}

TEST(Server, HeaderAndIdleTimeoutsCloseSlowConnections) {
    ServerOptions o;
    o.headerTimeout = 300ms;
    o.idleTimeout = 300ms;
    Running srv(BasicApp(), o);
    // A header that never ends.
    Conn slow(srv.Port());
    ASSERT_TRUE(slow.Send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
    // A connection that never sends anything.
    Conn silent(srv.Port());
    // A keep-alive connection that goes quiet after one answer.
    Conn idle(srv.Port());
    ASSERT_TRUE(idle.RoundTrip("GET", "/hello"));
    EXPECT_TRUE(slow.ClosedByPeer());
    EXPECT_TRUE(silent.ClosedByPeer());
    EXPECT_TRUE(idle.ClosedByPeer());
}

TEST(Server, IdleWaitIsSeparateFromTheHeaderTimeout) {
    ServerOptions o;
    o.headerTimeout = 300ms;
    o.idleTimeout = 30s;
    Running srv(BasicApp(), o);
    Conn c(srv.Port());
    ASSERT_TRUE(c.RoundTrip("GET", "/hello"));
    // Quiet for longer than the header time-out: the keep-alive connection is still open.
    EXPECT_FALSE(c.ClosedByPeer(1500ms));
    auto a = c.RoundTrip("GET", "/hello");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
}

// The connection limits below hold across I/O threads, each accepting on its own (more threads
// than this machine may have CPUs, so there are always several).
constexpr unsigned kManyAcceptors = 4;

TEST(Server, CapsOpenConnections) {
    ServerOptions o;
    o.maxConnections = 2;
    o.ioThreads = kManyAcceptors;
    Running srv(BasicApp(), o);
    auto first = std::make_unique<Conn>(srv.Port());
    Conn second(srv.Port());
    ASSERT_TRUE(first->RoundTrip("GET", "/hello"));
    ASSERT_TRUE(second.RoundTrip("GET", "/hello"));
    Conn third(srv.Port());  // the kernel accepts it; the server closes it unanswered
    third.Send(third.Request("GET", "/hello"));
    EXPECT_FALSE(third.Read());
    // Once one closes, new connections are served again.
    first.reset();
    std::optional<Answer> a;
    for (int i = 0; i < 200 && !a; ++i) {
        Conn next(srv.Port());
        a = next.RoundTrip("GET", "/hello");
        if (!a) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
}

// The server's notices (log lines), collected from its I/O threads.
struct Notices {
    std::function<void(const std::string&)> Sink() {
        return [this](const std::string& text) {
            std::lock_guard l(mu);
            lines.push_back(text);
        };
    }
    std::vector<std::string> Lines() {
        std::lock_guard l(mu);
        return lines;
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST(Server, AtTheCapConnectionsThatNeverSentAHeadMakeRoomOldestFirst) {
    ServerOptions o;
    o.maxConnections = 3;
    o.ioThreads = kManyAcceptors;
    Notices notices;
    o.notice = notices.Sink();
    Running srv(BasicApp(), o);
    Conn served(srv.Port());
    ASSERT_TRUE(served.RoundTrip("GET", "/hello"));
    Conn older(srv.Port());
    std::this_thread::sleep_for(50ms);
    Conn newer(srv.Port());
    ASSERT_TRUE(newer.Send("GET /hel"));  // a head begun is not a head sent
    std::this_thread::sleep_for(50ms);
    // Two new connections each take the place of the oldest silent one.
    Conn first(srv.Port());
    EXPECT_TRUE(older.ClosedByPeer());
    auto a = first.RoundTrip("GET", "/hello");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    Conn second(srv.Port());
    EXPECT_TRUE(newer.ClosedByPeer());
    ASSERT_TRUE(second.RoundTrip("GET", "/hello"));
    // Every connection has sent a request: a new one is closed unanswered, the others stay served.
    Conn third(srv.Port());
    third.Send(third.Request("GET", "/hello"));
    EXPECT_FALSE(third.Read(false, 2s));
    auto again = served.RoundTrip("GET", "/hello");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    // The closings reach the log once (the next notice comes a minute later at the earliest).
    const auto logged = notices.Lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("sent no request"), std::string::npos) << logged[0];
}

TEST(Server, AcceptsAWaitingCrowdAtOnceWithinTheCap) {
    // Connections that queue up together are taken in one batch: every one is either served or closed
    // unanswered at once, and no more than the cap are served.
    ServerOptions o;
    o.maxConnections = 5;
    o.ioThreads = kManyAcceptors;
    Running srv(BasicApp(), o);
    std::vector<std::unique_ptr<Conn>> crowd;
    for (int i = 0; i < 40; ++i) crowd.push_back(std::make_unique<Conn>(srv.Port()));
    int served = 0, closed = 0;
    for (auto& c : crowd) {
        c->Send(c->Request("GET", "/hello"));
        if (auto a = c->Read(false, 5s)) {
            EXPECT_EQ(a->body, "hello world");
            ++served;
        } else {
            ++closed;
        }
    }
    EXPECT_EQ(served, 5);
    EXPECT_EQ(closed, 35);
}

TEST(Server, OutOfDescriptorsTheListenerPausesAndThenTakesTheWaitingConnections) {
    ServerOptions o;
    o.ioThreads = kManyAcceptors;
    Running srv(BasicApp(), o);
    // The clients' sockets are made first; then the process (the server with them) may open no
    // more descriptors, so accepting their connections fails with EMFILE until the limit is back.
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    const int lowestFree = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::close(lowestFree);
    none.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor fits under it
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    EXPECT_LT(::socket(AF_INET, SOCK_STREAM, 0), 0);
    EXPECT_EQ(errno, EMFILE);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(srv.Port());
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    const std::string request = "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    for (int fd : clients) {
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);  // into the backlog
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    std::this_thread::sleep_for(200ms);  // the listener meets EMFILE meanwhile
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every waiting connection is taken and answered once descriptors are there again.
    for (int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        std::string answer;
        char buf[512];
        while (answer.find("hello world") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_NE(answer.find("hello world"), std::string::npos) << answer;
        ::close(fd);
    }
}

TEST(Server, FullWorkQueueAnswers503AndAThrowingHandler500) {
    App app;
    Gate release;
    std::atomic<int> started{0};
    app.Group("").Get("/slow", [&](Ctx& c) {
        ++started;
        release.Wait();
        c.Send("slow");
    });
    app.Group("").Get("/throw", [](Ctx&) { throw std::runtime_error("escaped"); });
    ServerOptions o;
    o.workers = 1;
    o.queueLimit = 1;
    Running srv(app, o);
    Conn busy(srv.Port()), queued(srv.Port()), refused(srv.Port());
    ASSERT_TRUE(busy.Send(busy.Request("GET", "/slow")));
    while (started == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(queued.Send(queued.Request("GET", "/slow")));
    std::this_thread::sleep_for(100ms);  // let the second request reach the queue
    auto r = refused.RoundTrip("GET", "/slow");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    release.Open();
    auto a = busy.Read(), b = queued.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "slow");
    EXPECT_EQ(b->body, "slow");

    Conn c(srv.Port());
    auto t = c.RoundTrip("GET", "/throw");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 500);
    auto after = c.RoundTrip("GET", "/slow");  // the worker and the connection survive
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "slow");
}

TEST(Server, SlowLaneRequestsNeverHoldTheWorkers) {
    App app;
    Gate release;
    std::atomic<int> slowStarted{0};
    app.Group("").Post("/hash", Lane::Slow, [&](Ctx& c) {
        ++slowStarted;
        release.Wait();
        c.Send("hashed");
    });
    app.Group("").Get("/fast", [](Ctx& c) { c.Send("fast"); });
    ServerOptions o;
    o.workers = 1;
    o.slowWorkers = 1;
    o.slowQueueLimit = 2;
    Running srv(app, o);
    // One slow request runs, two wait for the slow worker: the normal worker is not among them.
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<Conn>(srv.Port()));
        ASSERT_TRUE(slow.back()->Send(slow.back()->Request("POST", "/hash", "Content-Length: 0\r\n")));
        while (i == 0 && slowStarted == 0) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);  // let the other two reach the slow queue
    for (int i = 0; i < 5; ++i) {
        Conn c(srv.Port());
        auto a = c.RoundTrip("GET", "/fast");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "fast");
    }
    EXPECT_EQ(slowStarted, 1);
    // The slow lane's own queue is bounded: one more is refused at once.
    Conn refused(srv.Port());
    auto r = refused.RoundTrip("POST", "/hash", "Content-Length: 0\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    release.Open();
    for (auto& c : slow) {
        auto a = c->Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "hashed");
    }
}

// An app whose gate (a head handler) refuses "X-Block: 1" and whose only worker can be held.
struct GatedApp {
    GatedApp() {
        app.Use(HeadHandler{[](Ctx& c) {
            if (c.Get("X-Block") == "1") return (void)c.Status(401).Send("refused on the head");
            if (auto account = c.Get("X-Session"); !account.empty())
                c.Locals(std::string(kSessionLocal), account);
            c.Next();
        }});
        auto g = app.Group("");
        g.Get("/slow", [this](Ctx& c) {
            ++started;
            release.Wait();
            c.Send("slow");
        });
        g.Post("/size", [](Ctx& c) { c.Send(std::to_string(c.Body().size())); });
        g.BodyLimit(1024).Post("/small", [](Ctx& c) { c.Send(std::to_string(c.Body().size())); });
        g.Get("/inline", Lane::Inline, [](Ctx& c) { c.Send("inline"); });
    }
    // Takes the only worker and fills its queue of one.
    void HoldTheWorker(Conn& busy, Conn& queued) {
        ASSERT_TRUE(busy.Send(busy.Request("GET", "/slow")));
        while (started == 0) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(queued.Send(queued.Request("GET", "/slow")));
        std::this_thread::sleep_for(100ms);
    }
    App app;
    Gate release;
    std::atomic<int> started{0};
};

ServerOptions OneWorker() {
    ServerOptions o;
    o.workers = 1;
    o.queueLimit = 1;
    return o;
}

TEST(Server, ARequestRefusedOnItsHeadIsAnsweredWithoutItsBodyAndTakesNoWorker) {
    GatedApp g;
    Running srv(g.app, OneWorker());
    Conn busy(srv.Port()), queued(srv.Port());
    g.HoldTheWorker(busy, queued);
    // A refused request announcing 4 MiB and sending none of it is answered at once; its
    // connection ends, since the body is never read.
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send(c.Request("POST", "/size", "X-Block: 1\r\nContent-Length: 4194304\r\n") + "partial"));
    auto a = c.Read(false, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(a->body, "refused on the head");
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
    // Without a body the connection stays open; an inline route is answered on the I/O thread too.
    Conn k(srv.Port());
    for (int i = 0; i < 3; ++i) {
        auto r = k.RoundTrip("GET", "/slow", "X-Block: 1\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        auto in = k.RoundTrip("GET", "/inline");
        ASSERT_TRUE(in);
        EXPECT_EQ(in->body, "inline");
    }
    g.release.Open();
    auto x = busy.Read(), y = queued.Read();
    ASSERT_TRUE(x && y);
    EXPECT_EQ(y->body, "slow");
}

TEST(Server, AnsweredOnTheHeadTheBodyIsNeverRead) {
    // A request answered from its head (404, 405) does not wait for its body either.
    GatedApp g;
    Running srv(g.app);
    for (auto [method, path, status] :
         {std::tuple{"POST", "/nowhere", 404}, std::tuple{"PUT", "/size", 405}}) {
        Conn c(srv.Port());
        ASSERT_TRUE(c.Send(c.Request(method, path, "Content-Length: 1000000\r\n")));
        auto a = c.Read(false, 5s);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->status, status) << path;
        EXPECT_TRUE(c.ClosedByPeer()) << path;
    }
}

TEST(Server, ARoutesOwnBodyLimitIsCheckedOnTheHeadAndWhileReading) {
    GatedApp g;
    Running srv(g.app);
    {
        Conn c(srv.Port());
        ASSERT_TRUE(c.Send(c.Request("POST", "/small", "Content-Length: 1024\r\n") + std::string(1024, 'a')));
        auto a = c.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "1024");
    }
    {
        Conn c(srv.Port());  // declared too large: refused before any of it is sent
        ASSERT_TRUE(c.Send(c.Request("POST", "/small", "Content-Length: 1025\r\n")));
        auto a = c.Read(false, 5s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 413);
    }
    {
        Conn c(srv.Port());  // chunked, growing past the limit
        std::string framed = "400\r\n" + std::string(1024, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n";
        c.Send(c.Request("POST", "/small", "Transfer-Encoding: chunked\r\n") + framed);
        auto a = c.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 413);
    }
    {
        Conn c(srv.Port());  // the other routes keep the server's 4 MiB
        ASSERT_TRUE(c.Send(c.Request("POST", "/size", "Content-Length: 5000\r\n") + std::string(5000, 'c')));
        auto a = c.Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "5000");
    }
}

TEST(Server, BodiesBeyondTheGlobalBudgetAre503) {
    GatedApp g;
    ServerOptions o;
    o.bodyBudget = 24000;  // a share of 3000 per requester
    o.smallBody = 1000;
    Running srv(g.app, o);
    // Eight addresses each have a body of 2900 being read (half sent): one more of 1400 does not fit
    // in what is left and is refused at once, whatever its address.
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<Conn>(srv.Port(), ("127.0.0." + std::to_string(41 + i)).c_str()));
        ASSERT_TRUE(held.back()->Send(held.back()->Request("POST", "/size", "Content-Length: 2900\r\n") +
                                      std::string(700, 'a')));
    }
    std::this_thread::sleep_for(100ms);
    Conn third(srv.Port(), "127.0.0.13");
    ASSERT_TRUE(third.Send(third.Request("POST", "/size", "Content-Length: 1400\r\n")));
    auto refused = third.Read(false, 5s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    // Once one finishes, its share is free again.
    ASSERT_TRUE(held[0]->Send(std::string(2200, 'a')));
    auto done = held[0]->Read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "2900");
    Conn fourth(srv.Port(), "127.0.0.14");
    ASSERT_TRUE(
        fourth.Send(fourth.Request("POST", "/size", "Content-Length: 1400\r\n") + std::string(1400, 'd')));
    auto a = fourth.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "1400");
}

TEST(Server, ARequesterHoldsAnEighthOfTheBudgetAndSmallBodiesNone) {
    GatedApp g;
    ServerOptions o;
    o.bodyBudget = 8000;  // a share of 1000
    o.smallBody = 300;
    Running srv(g.app, o);
    auto start = [&](Conn& c, size_t length, std::string_view extra = "") {
        const std::string head = "Content-Length: " + std::to_string(length) + "\r\n" + std::string(extra);
        EXPECT_TRUE(c.Send(c.Request("POST", "/size", head) + std::string(10, 'a')));
    };
    auto refused = [](Conn& c) {
        auto a = c.Read(false, 5s);
        return a && a->status == 503;
    };
    // One address: a body of 800 fits its share, one more of 400 does not; bodies of 300 and less
    // are read whatever it holds.
    Conn a1(srv.Port(), "127.0.0.31"), a2(srv.Port(), "127.0.0.31"), a3(srv.Port(), "127.0.0.31");
    start(a1, 800);
    std::this_thread::sleep_for(100ms);
    start(a2, 400);
    EXPECT_TRUE(refused(a2));
    start(a3, 300);
    // One session's bodies are charged to it from whatever address they come.
    Conn s1(srv.Port(), "127.0.0.32"), s2(srv.Port(), "127.0.0.33");
    start(s1, 800, "X-Session: viewer\r\n");
    std::this_thread::sleep_for(100ms);
    start(s2, 400, "X-Session: viewer\r\n");
    EXPECT_TRUE(refused(s2));
    // The others still have theirs: another address, and the first address under another session.
    Conn other(srv.Port(), "127.0.0.34"), signedIn(srv.Port(), "127.0.0.31");
    start(other, 900);
    start(signedIn, 900, "X-Session: admin\r\n");
    ASSERT_TRUE(other.Send(std::string(890, 'b')));
    ASSERT_TRUE(signedIn.Send(std::string(890, 'b')));
    ASSERT_TRUE(a3.Send(std::string(290, 'b')));
    for (Conn* c : {&other, &signedIn, &a3}) {
        auto a = c->Read();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
    }
    // A finished body gives its share back.
    ASSERT_TRUE(a1.Send(std::string(790, 'b')));
    ASSERT_TRUE(a1.Read());
    Conn again(srv.Port(), "127.0.0.31");
    start(again, 1000);
    ASSERT_TRUE(again.Send(std::string(990, 'c')));
    auto a = again.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "1000");
}

TEST(Server, ABodySlowerThanTheMinimumRateIsDroppedWith408) {
    GatedApp g;
    ServerOptions o;
    o.bodyGrace = 300ms;
    o.minBodyRate = 5000;  // bytes a second
    Running srv(g.app, o);
    // Stalled after a few bytes, large or small (read without the budget): 408 once the grace is over.
    for (size_t length : {size_t{100}, size_t{100000}}) {
        Conn c(srv.Port());
        ASSERT_TRUE(
            c.Send(c.Request("POST", "/size", "Content-Length: " + std::to_string(length) + "\r\n") + "abc"));
        auto a = c.Read(false, 5s);
        ASSERT_TRUE(a) << length;
        EXPECT_EQ(a->status, 408) << length;
        EXPECT_TRUE(c.ClosedByPeer()) << length;
    }
    // Chunked and trickling too slowly after a good start.
    {
        Conn c(srv.Port());
        ASSERT_TRUE(c.Send(c.Request("POST", "/size", "Transfer-Encoding: chunked\r\n") + "bb8\r\n" +
                           std::string(3000, 'x') + "\r\n"));
        std::optional<Answer> a;
        for (int i = 0; i < 100 && !a; ++i) {
            c.Send("1\r\nx\r\n");
            a = c.Read(false, 100ms);
        }
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 408);
    }
    // A body that keeps up is read to its end, however long it takes beyond the grace.
    Conn steady(srv.Port());
    ASSERT_TRUE(steady.Send(steady.Request("POST", "/size", "Content-Length: 16000\r\n")));
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(steady.Send(std::string(1000, 'y')));
        std::this_thread::sleep_for(50ms);  // 20000 bytes a second
    }
    auto a = steady.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "16000");
}

TEST(Server, OneAddressHoldsOnlyItsShareOfConnections) {
    ServerOptions o;
    o.maxConnectionsPerAddress = 3;
    o.ioThreads = kManyAcceptors;
    Notices notices;
    o.notice = notices.Sink();
    Running srv(BasicApp(), o);
    std::vector<std::unique_ptr<Conn>> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(std::make_unique<Conn>(srv.Port(), "127.0.0.21"));
        ASSERT_TRUE(mine.back()->RoundTrip("GET", "/hello"));
    }
    // Beyond its share an address's new connections are closed unanswered ...
    for (int i = 0; i < 5; ++i) {
        Conn over(srv.Port(), "127.0.0.21");
        over.Send(over.Request("GET", "/hello"));
        EXPECT_FALSE(over.Read(false, 5s));
    }
    // ... while another address is served.
    Conn other(srv.Port(), "127.0.0.22");
    auto a = other.RoundTrip("GET", "/hello");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    // One closed: the address may open one again.
    mine.pop_back();
    std::optional<Answer> again;
    for (int i = 0; i < 200 && !again; ++i) {
        Conn next(srv.Port(), "127.0.0.21");
        again = next.RoundTrip("GET", "/hello");
        if (!again) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(again);
    // The refusals reach the log once (the next notice comes a minute later at the earliest).
    const auto logged = notices.Lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("127.0.0.21"), std::string::npos) << logged[0];
}

TEST(Server, SecurityHeadersOnEveryAnswerAndThePagePolicyOnPages) {
    App app;
    app.Group("").Get("/page", [](Ctx& c) {
        c.Set("Content-Type", "text/html; charset=utf-8");
        c.Send("<p>hi</p>");
    });
    app.Group("").Get("/api", [](Ctx& c) { c.JSON(json::OrderedJson{{"a", 1}}); });
    Running srv(app);
    Conn c(srv.Port());
    for (std::string path : {"/page", "/api", "/missing"}) {
        auto a = c.RoundTrip("GET", path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->Header("X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(a->Header("X-Frame-Options"), "DENY") << path;
        const bool page = path == "/page";
        EXPECT_EQ(a->Header("Referrer-Policy"), page ? "no-referrer" : "") << path;
        std::string csp = a->Header("Content-Security-Policy");
        EXPECT_EQ(csp.find("default-src 'self'") != std::string::npos, page) << path;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << path;
    }
    // The server's own error answers carry them too.
    Conn bad(srv.Port());
    bad.Send("GARBAGE\r\n\r\n");
    auto e = bad.Read();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Header("X-Content-Type-Options"), "nosniff");
}

// The answers' exact bytes, whatever their kind: a text, a page, small and large files (with and
// without a length of the handler's), HEAD, and the answers that have no body.
TEST(Server, AnswerHeadsByteForByte) {
    testing::TempDir dir;
    const std::string small(100, 's');
    std::string large(3 * 4096 + 123, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    const std::string smallPath = dir.Write("small", small), largePath = dir.Write("large", large);
    auto sendFile = [](Ctx& c, const std::string& path, uint64_t size) {
        c.SendFileBody(FileBody(::open(path.c_str(), O_RDONLY | O_CLOEXEC), size));
    };
    App app;
    auto g = app.Group("");
    g.Get("/text", [](Ctx& c) {
        c.Set("X-A", "1");
        c.Send("hello");
    });
    g.Get("/page", [](Ctx& c) {
        c.Set("Content-Type", "text/html; charset=utf-8");
        c.Set("X-Frame-Options", "SAMEORIGIN");  // replaced by the server's
        c.Send("<p>hi</p>");
    });
    g.Get("/small", [&](Ctx& c) {
        c.Set("Content-Type", "text/css");
        c.Set("Content-Length", std::to_string(small.size()));  // right: kept in its place
        c.Set("Cache-Control", "no-cache");
        sendFile(c, smallPath, small.size());
    });
    g.Get("/large", [&](Ctx& c) {
        c.Set("Content-Type", "application/octet-stream");
        sendFile(c, largePath, large.size());
    });
    g.Get("/large-length", [&](Ctx& c) {
        c.Set("Content-Length", std::to_string(large.size()));
        c.Set("Content-Type", "application/octet-stream");
        sendFile(c, largePath, large.size());
    });
    g.Get("/wrong-length", [&](Ctx& c) {
        c.Set("Content-Length", "7");  // wrong: replaced at the end
        c.Set("Content-Type", "text/plain");
        c.Send("abc");
    });
    g.Get("/none", [](Ctx& c) {
        c.Set("X-A", "1");
        c.Status(204);
    });
    g.Get("/same", [](Ctx& c) {
        c.Set("ETag", "\"e\"");
        c.Set("Content-Length", "10");  // what a GET would have had: kept
        c.Status(304);
    });
    Running srv(app);
    const std::string fixed = "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n";
    const std::string page =
        std::string("Content-Security-Policy: ") +
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
        "Referrer-Policy: no-referrer\r\n";
    const std::string close = "Connection: close\r\n";
    const std::string largeLength = std::to_string(large.size());
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"GET", "/text",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: text/plain; charset=utf-8\r\n" + fixed + close +
             "Content-Length: 5\r\n\r\nhello"},
        {"GET", "/page",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" + fixed + page + close +
             "Content-Length: 9\r\n\r\n<p>hi</p>"},
        {"GET", "/small",
         "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 100\r\nCache-Control: no-cache\r\n" +
             fixed + close + "\r\n" + small},
        {"GET", "/large",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + fixed + close +
             "Content-Length: " + largeLength + "\r\n\r\n" + large},
        {"GET", "/large-length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + largeLength +
             "\r\nContent-Type: application/octet-stream\r\n" + fixed + close + "\r\n" + large},
        {"HEAD", "/large",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + fixed + close +
             "Content-Length: " + largeLength + "\r\n\r\n"},
        {"HEAD", "/small",
         "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nCache-Control: no-cache\r\n" + fixed + close +
             "Content-Length: 100\r\n\r\n"},
        {"GET", "/wrong-length",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + fixed + close + "Content-Length: 3\r\n\r\nabc"},
        {"GET", "/none", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n" + fixed + close + "\r\n"},
        {"GET", "/same",
         "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nContent-Length: 10\r\n" + fixed + close + "\r\n"},
        {"GET", "/missing",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n" + fixed + close +
             "Content-Length: 19\r\n\r\nCannot GET /missing"},
    };
    for (const auto& [method, path, expected] : cases) {
        Conn c(srv.Port());
        ASSERT_TRUE(c.Send(c.Request(method, path, "Connection: close\r\n")));
        EXPECT_EQ(c.ReadToEnd(), expected) << method << " " << path;
    }
}

TEST(Server, GracefulShutdown) {
    App app;
    Gate release;
    std::atomic<bool> started{false};
    app.Group("").Get("/slow", [&](Ctx& c) {
        started = true;
        release.Wait();
        c.Send("finished");
    });
    app.Group("").Get("/fast", [](Ctx& c) { c.Send("fast"); });
    ServerOptions o;
    o.ioThreads = kManyAcceptors;
    Running srv(app, o);
    uint16_t port = srv.Port();

    Conn idle(port);
    ASSERT_TRUE(idle.RoundTrip("GET", "/fast"));
    Conn busy(port);
    ASSERT_TRUE(busy.Send(busy.Request("GET", "/slow")));
    while (!started) std::this_thread::sleep_for(1ms);

    auto shutdown = std::async(std::launch::async, [&] { return srv.Srv().Shutdown(); });
    // The idle keep-alive connection is closed at once; the busy one is not.
    EXPECT_TRUE(idle.ClosedByPeer());
    EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
    // No new connections, on any of the listening sockets.
    for (int i = 0; i < 8; ++i) {
        Conn late(port, ("127.0.3." + std::to_string(i + 1)).c_str());
        EXPECT_TRUE(!late.Connected() || late.ClosedByPeer());
    }

    release.Open();
    auto a = busy.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "finished");
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE(busy.ClosedByPeer());
    ASSERT_TRUE(shutdown.get());
    auto listened = srv.Join();  // Listen returned, with success
    EXPECT_TRUE(listened) << listened.error().Message();
}

// A request that has just come in when the shutdown begins either runs and is answered, or does not
// run at all: a change made for a client that never hears of it would be taken for a failure.
TEST(Server, ShutdownNeverRunsARequestItCannotAnswer) {
    std::atomic<int> ran{0};
    App app;
    app.Group("").Post("/change", [&](Ctx& c) {
        ++ran;
        c.Send("changed");
    });
    app.Group("").Post("/inline", Lane::Inline, [&](Ctx& c) {
        ++ran;
        c.Send("changed");
    });
    int answered = 0;
    for (int i = 0; i < 500; ++i) {
        ran = 0;
        Running srv(app);
        Conn conn(srv.Port());
        // On the workers and on the I/O thread, with and without a body to read.
        const char* path = i % 2 ? "/inline" : "/change";
        std::string body = i % 4 < 2 ? "" : "x";
        ASSERT_TRUE(conn.Send(
            conn.Request("POST", path, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
        // Spread the shutdown over the moments around the request's arrival.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 60 * 5);
        while (std::chrono::steady_clock::now() < until) {
        }
        auto shutdown = std::async(std::launch::async, [&] { return srv.Srv().Shutdown(); });
        auto a = conn.Read(false, 5s);
        ASSERT_TRUE(shutdown.get());
        ASSERT_TRUE(srv.Join());
        if (ran > 0) {
            ASSERT_TRUE(a) << "the request ran but its answer was dropped (round " << i << ")";
            EXPECT_EQ(a->body, "changed");
            ++answered;
        }
    }
    EXPECT_GT(answered, 0);
}

TEST(Server, ShutdownWithoutConnectionsAndListenErrors) {
    {
        Running srv(BasicApp());
        ASSERT_TRUE(srv.Srv().Shutdown());
        EXPECT_TRUE(srv.Join());
    }
    // A port in use: by another server (with one I/O thread or several), or by a socket of another
    // program's, with or without SO_REUSEPORT.
    auto listener = [](bool reusePort) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return std::pair{fd, ntohs(a.sin_port)};
    };
    // Listen's error on `port`; none when it serves there after all (then it is shut down).
    auto listenError = [](const std::string& port, unsigned threads) -> std::string {
        ServerOptions o;
        o.ioThreads = threads;
        Server other(BasicApp(), o);
        auto listened = std::async(std::launch::async, [&] { return other.Listen(port); });
        if (listened.wait_for(3s) == std::future_status::timeout) {
            (void)other.Shutdown();
            (void)listened.get();
            return "";
        }
        auto r = listened.get();
        return r ? "" : r.error().Message();
    };
    for (unsigned holderThreads : {1u, kManyAcceptors}) {
        ServerOptions holding;
        holding.ioThreads = holderThreads;
        Running busy(BasicApp(), holding);
        std::string port = std::to_string(busy.Port());
        for (unsigned threads : {1u, kManyAcceptors})
            EXPECT_EQ(listenError(port, threads), "listen tcp4 :" + port + ": bind: address already in use")
                << holderThreads << " then " << threads << " threads";
        // The busy server still has all its connections: no one joined it on its port.
        for (int i = 0; i < 8; ++i) {
            Conn c(busy.Port(), ("127.0.4." + std::to_string(i + 1)).c_str());
            EXPECT_TRUE(c.RoundTrip("GET", "/hello"));
        }
    }
    for (bool reusePort : {false, true}) {
        auto [fd, held] = listener(reusePort);
        const std::string port = std::to_string(held);
        EXPECT_EQ(listenError(port, kManyAcceptors),
                  "listen tcp4 :" + port + ": bind: address already in use")
            << "SO_REUSEPORT " << reusePort;
        ::close(fd);
    }
    Server bad(BasicApp());
    auto r2 = bad.Listen("99999");
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().Message().find("invalid port"), std::string::npos) << r2.error().Message();
}

// ---------------------------------------------------------------- TLS

class TLS : public ::testing::Test {
  protected:
    void SetUp() override {
        cert_ = (dir_.Path() / "cert.pem").string();
        key_ = (dir_.Path() / "key.pem").string();
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=localhost -keyout " +
            key_ + " -out " + cert_ + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    testing::TempDir dir_;
    std::string cert_, key_;
};

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

TEST_F(TLS, ServesOverTLSFromPEMFiles) {
    Running srv(BasicApp(), {}, std::pair{cert_, key_});
    ASSERT_NE(srv.Port(), 0);
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_verify_mode(net::ssl::verify_peer);
    ctx.load_verify_file(cert_);  // our own certificate is the trust anchor
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    beast::get_lowest_layer(stream).connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), srv.Port()));
    stream.handshake(net::ssl::stream_base::client);
    for (int i = 0; i < 2; ++i) {  // keep-alive over TLS too
        bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/ip", 11);
        req.set(bhttp::field::host, "localhost");
        bhttp::write(stream, req);
        beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(stream, buf, res);
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_EQ(res.body(), "127.0.0.1 tls");
    }
    // A plain request on the TLS port does not disturb the server.
    Conn plain(srv.Port());
    plain.Send(plain.Request("GET", "/ip"));
    EXPECT_FALSE(plain.Read(false, 3s));
}

TEST_F(TLS, RefusesOldProtocolVersions) {
    Running srv(BasicApp(), {}, std::pair{cert_, key_});
    auto handshake = [&](int maxVersion) {
        net::io_context ioc;
        net::ssl::context ctx(net::ssl::context::tls_client);
        SSL_CTX_set_security_level(ctx.native_handle(), 0);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
        beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
        beast::get_lowest_layer(stream).connect(
            net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), srv.Port()));
        beast::error_code ec;
        stream.handshake(net::ssl::stream_base::client, ec);
        return !ec;
    };
    EXPECT_TRUE(handshake(TLS1_2_VERSION));
    EXPECT_FALSE(handshake(TLS1_1_VERSION));
}

// TLS 1.2 offers forward secrecy and authenticated encryption only, in the server's order; TLS 1.3
// as the client asks. An RSA key, so suites without ECDHE could be chosen if they were offered.
TEST_F(TLS, SessionsResumeByTicketAndKeyExchangePrefersX25519) {
    Running srv(BasicApp(), {}, std::pair{cert_, key_});
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        net::ssl::context ctx(net::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
        SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
        // The client would rather have P-256; TLS 1.2 follows the server's order.
        if (version == TLS1_2_VERSION) SSL_CTX_set1_groups_list(ctx.native_handle(), "P-256:X25519");
        SSL_SESSION* session = nullptr;
        for (int round = 0; round < 3; ++round) {
            net::io_context ioc;
            beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
            beast::get_lowest_layer(stream).connect(
                net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), srv.Port()));
            if (session) SSL_set_session(stream.native_handle(), session);
            stream.handshake(net::ssl::stream_base::client);
            bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/hello", 11);
            req.set(bhttp::field::host, "localhost");
            bhttp::write(stream, req);  // a TLS 1.3 ticket comes after the handshake, with the data
            beast::flat_buffer buf;
            bhttp::response<bhttp::string_body> res;
            bhttp::read(stream, buf, res);
            EXPECT_EQ(res.body(), "hello world");
            EXPECT_EQ(SSL_session_reused(stream.native_handle()), round > 0 ? 1 : 0)
                << version << " " << round;
            if (round == 0 && version == TLS1_2_VERSION) {
                EXPECT_EQ(SSL_get_negotiated_group(stream.native_handle()), NID_X25519);
            }
            if (session) SSL_SESSION_free(session);
            session = SSL_get1_session(stream.native_handle());
            ASSERT_TRUE(session);
            beast::error_code ec;
            stream.shutdown(ec);  // a session ended without it cannot be resumed
            EXPECT_EQ(SSL_SESSION_has_ticket(session), 1) << version;
        }
        SSL_SESSION_free(session);
    }
}

TEST_F(TLS, OnlyForwardSecretAEADSuitesInTheServersOrder) {
    std::string cert = (dir_.Path() / "rsa-cert.pem").string(), key = (dir_.Path() / "rsa-key.pem").string();
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                           key + " -out " + cert + " >/dev/null 2>&1")
                              .c_str()),
              0);
    Running srv(BasicApp(), {}, std::pair{cert, key});
    // The suite agreed on, or "" when the handshake fails.
    auto agree = [&](const char* ciphers, int version) -> std::string {
        net::io_context ioc;
        net::ssl::context ctx(net::ssl::context::tls_client);
        SSL_CTX_set_security_level(ctx.native_handle(), 0);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
        SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
        if (version == TLS1_3_VERSION)
            SSL_CTX_set_ciphersuites(ctx.native_handle(), ciphers);
        else
            SSL_CTX_set_cipher_list(ctx.native_handle(), ciphers);
        beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
        beast::get_lowest_layer(stream).connect(
            net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), srv.Port()));
        beast::error_code ec;
        stream.handshake(net::ssl::stream_base::client, ec);
        return ec ? "" : SSL_get_cipher_name(stream.native_handle());
    };
    struct Case {
        const char* ciphers;
        int version;
        std::string agreed;
    };
    const Case cases[] = {
        {"AES128-SHA", TLS1_2_VERSION, ""},         // no forward secrecy, CBC
        {"AES128-GCM-SHA256", TLS1_2_VERSION, ""},  // no forward secrecy
        {"AES256-SHA256", TLS1_2_VERSION, ""},
        {"ECDHE-RSA-AES128-SHA", TLS1_2_VERSION, ""},       // CBC with SHA-1
        {"ECDHE-RSA-AES256-SHA384", TLS1_2_VERSION, ""},    // CBC
        {"DHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION, ""},  // finite-field DH
        {"ECDHE-RSA-AES256-GCM-SHA384", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384"},
        {"ECDHE-RSA-CHACHA20-POLY1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305"},
        // The client prefers ChaCha20; the server's order puts AES-GCM first.
        {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION,
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS_CHACHA20_POLY1305_SHA256", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"},
    };
    for (const auto& tc : cases) EXPECT_EQ(agree(tc.ciphers, tc.version), tc.agreed) << tc.ciphers;
}

TEST_F(TLS, BadCertificateOrKeyFilesAreErrors) {
    std::string garbage = dir_.Write("garbage.pem", "not a pem file\n");
    std::string otherKey = (dir_.Path() / "other.pem").string();
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out " +
                           otherKey + " >/dev/null 2>&1")
                              .c_str()),
              0);
    struct Case {
        std::string cert, key, contains;
    };
    const Case cases[] = {
        {cert_, (dir_.Path() / "missing.pem").string(), "open " + (dir_.Path() / "missing.pem").string()},
        {(dir_.Path() / "missing.pem").string(), key_, "open " + (dir_.Path() / "missing.pem").string()},
        {cert_, garbage, "private key"},
        {garbage, key_, "certificate"},
        {cert_, otherKey, "mismatch"},
    };
    for (const auto& tc : cases) {
        Server s(BasicApp());
        auto r = s.ListenTLS("0", tc.cert, tc.key);
        ASSERT_FALSE(r) << tc.cert << " " << tc.key;
        EXPECT_NE(r.error().Message().find(tc.contains), std::string::npos) << r.error().Message();
    }
}

// ---------------------------------------------------------------- stream answers

namespace {

// An application whose /stream answers with a stream the test then feeds.
struct Streams {
    explicit Streams(size_t limit = 1 << 20) {
        app.Group("").Get("/stream", Lane::Inline, [this, limit](Ctx& c) {
            auto body = std::make_shared<StreamBody>(limit);
            {
                std::lock_guard lock(mu);
                opened.push_back(body);
            }
            c.Set("Content-Type", "text/event-stream");
            c.Stream(std::move(body));
        });
        app.Group("").Get("/hello", [](Ctx& c) { c.Send("hello"); });
    }
    // The n-th stream opened (from 0), once it is.
    std::shared_ptr<StreamBody> Nth(size_t n) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
            std::lock_guard lock(mu);
            if (opened.size() > n) return opened[n].lock();
        }
        return nullptr;
    }
    // Whether the n-th stream ends (its connection gone) within a while.
    bool Ends(size_t n) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
            std::lock_guard lock(mu);
            auto body = opened.at(n).lock();
            if (!body || body->Ended()) return true;
        }
        return false;
    }
    App app;
    std::mutex mu;
    std::vector<std::weak_ptr<StreamBody>> opened;
};

}  // namespace

TEST(Server, AStreamSendsItsPiecesAsTheyComeAndOutlivesTheIdleLimitWhileTheyFlow) {
    Streams streams;
    ServerOptions opts;
    opts.idleTimeout = 1s;
    Running srv(streams.app, opts);
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send(c.Request("GET", "/stream")));
    auto head = c.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->Header("Connection"), "close");
    EXPECT_EQ(FindHeader(head->headers, "Content-Length"), nullptr);
    EXPECT_EQ(FindHeader(head->headers, "Transfer-Encoding"), nullptr);
    auto body = streams.Nth(0);
    ASSERT_TRUE(body);
    // Pieces pushed from another thread for three idle limits, each well within one.
    std::string sent;
    for (int i = 0; i < 30; ++i) {
        std::string piece = "piece " + std::to_string(i) + "\n";
        ASSERT_TRUE(body->Push(piece)) << i;
        sent += piece;
        std::this_thread::sleep_for(100ms);
    }
    body->Push("last\n");
    body->End();
    body.reset();
    EXPECT_EQ(c.ReadToEnd(), sent + "last\n");
    EXPECT_TRUE(streams.Ends(0));

    // Without pieces the idle limit ends it; its producer learns so.
    Conn quiet(srv.Port());
    ASSERT_TRUE(quiet.Send(quiet.Request("GET", "/stream")));
    ASSERT_TRUE(quiet.Read(true));
    EXPECT_TRUE(quiet.ClosedByPeer());
    EXPECT_TRUE(streams.Ends(1));
    EXPECT_FALSE(streams.Nth(1) && streams.Nth(1)->Push("late"));

    // A HEAD request gets the head alone, and the stream is over.
    Conn head2(srv.Port());
    auto a = head2.RoundTrip("HEAD", "/stream");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE(head2.ClosedByPeer());
    EXPECT_TRUE(streams.Ends(2));
}

TEST(Server, AStreamEndsWhenItsReaderLeaves) {
    Streams streams;
    Running srv(streams.app);
    {
        Conn c(srv.Port());
        ASSERT_TRUE(c.Send(c.Request("GET", "/stream")));
        ASSERT_TRUE(c.Read(true));
        ASSERT_TRUE(streams.Nth(0));
    }
    EXPECT_TRUE(streams.Ends(0));
}

TEST(Server, AReaderThatNeverReadsIsCutOffAndHoldsUpNoOne) {
    Streams streams(64 * 1024);
    Running srv(streams.app);
    Conn stuck(srv.Port());
    ASSERT_TRUE(stuck.Send(stuck.Request("GET", "/stream")));
    ASSERT_TRUE(stuck.Read(true));  // and nothing more
    auto body = streams.Nth(0);
    ASSERT_TRUE(body);
    // The pushes never wait; once the socket's buffers and the queue are full the stream is cut.
    const std::string piece(16 * 1024, 'x');
    int pushed = 0;
    while (pushed < 100000 && body->Push(piece)) ++pushed;
    EXPECT_TRUE(body->Cut());
    EXPECT_LT(pushed, 100000);
    EXPECT_EQ(body->Queued(), 0u);
    body.reset();
    EXPECT_TRUE(streams.Ends(0));
    // Everyone else is served meanwhile, and the stuck reader finds its connection ended.
    Conn other(srv.Port());
    auto a = other.RoundTrip("GET", "/hello");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "hello");
    std::string got = stuck.ReadToEnd();
    EXPECT_LT(got.size(), static_cast<size_t>(pushed + 1) * piece.size());
}

TEST(Server, ShutdownEndsStreamsAtOnce) {
    Streams streams;
    Running srv(streams.app);
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send(c.Request("GET", "/stream")));
    ASSERT_TRUE(c.Read(true));
    auto body = streams.Nth(0);
    ASSERT_TRUE(body && body->Push("one\n"));
    body.reset();
    ASSERT_TRUE(srv.Srv().Shutdown());
    EXPECT_EQ(c.ReadToEnd(), "one\n");
    EXPECT_TRUE(streams.Ends(0));
    auto listened = srv.Join();
    EXPECT_TRUE(listened) << listened.error().Message();
}

TEST_F(TLS, StreamsOverTLS) {
    Streams streams;
    Running srv(streams.app, {}, std::pair{cert_, key_});
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_verify_mode(net::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    beast::get_lowest_layer(stream).connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), srv.Port()));
    stream.handshake(net::ssl::stream_base::client);
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/stream", 11);
    req.set(bhttp::field::host, "localhost");
    bhttp::write(stream, req);
    auto body = streams.Nth(0);
    ASSERT_TRUE(body);
    body->Push("event: a\n\n");
    body->Push("event: b\n\n");
    body->End();
    body.reset();
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    beast::error_code ec;
    // The body runs to the end of the connection, which closes as every "Connection: close" answer
    // does here: without a TLS close_notify, so the client reads it as a truncated stream.
    bhttp::read(stream, buf, parser, ec);
    EXPECT_TRUE(!ec || ec == net::ssl::error::stream_truncated) << ec.message();
    const auto& res = parser.get();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_EQ(res.body(), "event: a\n\nevent: b\n\n");
    EXPECT_TRUE(streams.Ends(0));
}

}  // namespace
}  // namespace taviro::shared::http
