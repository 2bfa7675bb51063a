#pragma once
// The HTTP/1.1 server: asynchronous I/O on one thread per CPU. Each request is judged on its head
// (App's head handlers: rate limit, session gate, static files, permission guard) on the I/O thread
// that read it, before any body is read; a refused request's body is never buffered. A request that
// passes reads its body within its route's limit and runs on its route's lane: inline on the same
// I/O thread, or on a bounded worker pool for handlers that may block. Keep-alive, per-connection
// time limits, a cap on open connections with a fair share per address, a global budget for bodies
// being read with a fair share per requester, a 4 MiB body limit, optional TLS (1.3, and 1.2 with
// forward secrecy and AEAD only), and a graceful shutdown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/shared/http/app.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::http {

struct ServerOptions {
    unsigned ioThreads = 0;  // 0: one per CPU the process may run on
    unsigned workers = 8;
    size_t queueLimit = 1024;  // requests waiting for a worker; beyond it 503
    // The pool of routes registered on the slow lane (see Lane in app.hpp), apart from the workers.
    unsigned slowWorkers = 1;
    size_t slowQueueLimit = 256;
    // Requests one peer address may have on the slow lane at once (waiting or running); beyond it
    // that address alone gets 503. The slow workers take the addresses in turn, one request each.
    size_t slowPerAddress = 4;
    // The slow lane's threads run at this lower priority (a nice value), so on a busy CPU the
    // other requests are answered first and the slow ones take the time left.
    int slowNiceness = 10;
    // At the cap, connections that have never sent a whole request head are closed, oldest first, to
    // make room for new ones (counted in the log at most once a minute); when there are none, the
    // new connection is closed at once. Listening raises the process's soft limit on open
    // descriptors as far as the hard limit allows, and lowers this cap to what fits under that limit
    // with descriptors to spare for the server's own work, so a flood of connections never leaves it
    // unable to open a file or a database connection.
    size_t maxConnections = 4096;
    // Connections one peer address may hold open at once; beyond it its new connections are closed
    // at once (and counted in the log at most once a minute), so no address can hold the whole cap.
    size_t maxConnectionsPerAddress = 256;
    size_t bodyLimit = 4 * 1024 * 1024;
    // Bytes all requests together may hold in bodies being read or waiting for their handler (each
    // counted at its declared length, or its route's limit when chunked); a body beyond it is
    // refused with 503 before it is read. One requester (the account of the request's session when
    // the gate found one, else the peer address) may hold an eighth of it at most; beyond that its
    // own bodies are refused with 503 while the others' still fit.
    size_t bodyBudget = 32 * 1024 * 1024;
    // Bodies of at most this many bytes (declared, or the route's limit when chunked) are read
    // without the budget: each connection holds at most one, so together they are bounded by the
    // connection cap.
    size_t smallBody = 16 * 1024;
    // A body must deliver at least minBodyRate bytes per second on average, judged from bodyGrace
    // after its head on; a slower one is dropped with 408, so a half-sent body costs its sender
    // time and not the others their share.
    size_t minBodyRate = 1024;
    std::chrono::milliseconds bodyGrace{std::chrono::seconds(5)};
    size_t headerLimit = 16 * 1024;
    // A new connection's first request header must arrive within headerTimeout; between requests a
    // keep-alive connection may stay quiet for idleTimeout, and once the next request's first byte
    // is in, its header must be complete within headerTimeout.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(15)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(300)};
    // After an error answer that ends the connection (400, 413, ...), what the client still sends is
    // read and dropped for at most this long, so the answer reaches it before the socket closes.
    std::chrono::milliseconds lingerTimeout{std::chrono::milliseconds(500)};
    // Where the server's own notices go (refused connections); none when empty.
    std::function<void(const std::string&)> notice;
};

class Server {
  public:
    explicit Server(const App& app, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on TCP over IPv4 on all local addresses at `port` and serves until Shutdown() (then it
    // returns success) or until serving fails. Errors read "listen tcp4 :PORT: bind: address already
    // in use" and the like.
    [[nodiscard]] Result<> Listen(const std::string& port);
    // The same with TLS 1.2 or newer from a PEM certificate (chain) file and a PEM key file.
    [[nodiscard]] Result<> ListenTLS(const std::string& port, const std::string& certFile,
                                     const std::string& keyFile);

    // Stops accepting, lets requests in progress finish and their answers flush, closes idle
    // connections and joins every thread. Safe to call from any thread, once.
    [[nodiscard]] Result<> Shutdown();

    // The bound port once listening (useful with port "0"); 0 before.
    [[nodiscard]] uint16_t Port() const;
    // Whether the listener is accepting.
    [[nodiscard]] bool Listening() const;

    struct Impl;  // opaque; public so the connection objects of server.cpp can name it

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace taviro::shared::http
