#pragma once
// The application: an ordered stack of middleware and routes. A request walks the stack in
// registration order; each matching entry's handlers run as a chain through Ctx::Next().
//
// Routing rules: literal segments match without regard to letter case, ":name" segments capture one
// non-empty segment (value kept as written), one trailing slash is optional, the first registered
// match wins, HEAD is answered by GET routes, an unknown path gets 404 and a known path with another
// method 405 with Allow. Paths are not cleaned: "//" or ".." simply match no literal route.
//
// A request is judged on its head first: the handlers marked HeadHandler (the session gate, the
// static files, the permission guard) run as soon as the head is read, and the walk stops before
// the first handler that may need the body. What they refuse is answered without the body ever being
// read; what they pass reads its body (within its route's limit) and goes on from where it stopped.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/shared/http/ctx.hpp"

namespace taviro::shared::http {

class App;

// Where a route's handler runs. Inline: on the I/O thread that read the request, for handlers whose
// whole work never blocks (cached values, SQLite point reads). Worker: on the bounded worker pool,
// for handlers that may block (device programs, D-Bus, file writes, locks, journal and log reads).
// Slow: on a small pool of its own at a lower priority, for handlers that burn CPU for long (a
// password check costs tens of milliseconds), so however many arrive together they never hold every
// worker. A route not marked runs on the workers.
enum class Lane { Inline, Worker, Slow };

// A handler that needs only the request's head (method, path, headers, cookies, peer) and never
// blocks: it runs before the body is read, on the I/O thread. It does nothing after calling Next(),
// since the rest of the chain may run later, once the body is in.
struct HeadHandler {
    Handler fn;
    void operator()(Ctx& c) const { fn(c); }
};

// One handler of a chain and whether it needs only the head.
struct Step {
    Handler fn;
    bool head = false;
    Step(HeadHandler h) : fn(std::move(h.fn)), head(true) {}  // NOLINT: implicit on purpose
    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, HeadHandler> && std::is_constructible_v<Handler, F>) Step(F&& f)
        : fn(std::forward<F>(f)) {}  // NOLINT: implicit on purpose
};

class Group {
  public:
    Group(App& app, std::string prefix, size_t bodyLimit = 0)
        : app_(&app), prefix_(std::move(prefix)), bodyLimit_(bodyLimit) {}

    // Routes, each a chain of handlers. A Lane in front of the handlers is the one way to mark a
    // route's lane; a route not marked runs on the workers.
    template <class... H>
    Group& Get(const std::string& path, H&&... handlers) {
        return add("GET", path, Lane::Worker, {Step(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Get(const std::string& path, Lane lane, H&&... handlers) {
        return add("GET", path, lane, {Step(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Post(const std::string& path, H&&... handlers) {
        return add("POST", path, Lane::Worker, {Step(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Post(const std::string& path, Lane lane, H&&... handlers) {
        return add("POST", path, lane, {Step(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Put(const std::string& path, H&&... handlers) {
        return add("PUT", path, Lane::Worker, {Step(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Put(const std::string& path, Lane lane, H&&... handlers) {
        return add("PUT", path, lane, {Step(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Delete(const std::string& path, H&&... handlers) {
        return add("DELETE", path, Lane::Worker, {Step(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Delete(const std::string& path, Lane lane, H&&... handlers) {
        return add("DELETE", path, lane, {Step(std::forward<H>(handlers))...});
    }
    [[nodiscard]] http::Group Sub(const std::string& prefix) const {
        return {*app_, prefix_ + prefix, bodyLimit_};
    }
    // The same group, whose routes registered through the copy take bodies of at most `bytes`
    // (below the server's own limit; more is refused with 413 before it is read).
    [[nodiscard]] http::Group BodyLimit(size_t bytes) const { return {*app_, prefix_, bytes}; }

  private:
    Group& add(std::string method, const std::string& path, Lane lane, std::vector<Step> steps);

    App* app_;
    std::string prefix_;
    size_t bodyLimit_;
};

struct Layer;

// What wraps every run of handlers on a thread, for as long as they run (the database's read
// transaction of one request, for example). Null: nothing.
using ScopeFactory = std::function<std::shared_ptr<void>()>;

class App {
  public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Middleware in front of every path and method. A HeadHandler runs before the body is read.
    void Use(Handler handler);
    void Use(HeadHandler handler);
    // Serves files under `dir` for paths under `prefix` (GET and HEAD); anything else passes on.
    void Static(const std::string& prefix, const std::string& dir);
    http::Group Group(const std::string& prefix) { return {*this, prefix}; }
    void Add(std::string method, const std::string& path, std::vector<Step> steps, Lane lane = Lane::Worker,
             size_t bodyLimit = 0);

    void Scope(ScopeFactory factory) { scope_ = std::move(factory); }
    [[nodiscard]] std::shared_ptr<void> OpenScope() const { return scope_ ? scope_() : nullptr; }

    // Runs the whole stack for one request (head and body at once). Thread-safe once registration
    // is over.
    [[nodiscard]] Response Handle(const Request& req) const;

    [[nodiscard]] const std::vector<std::unique_ptr<Layer>>& Layers() const { return layers_; }

  private:
    std::vector<std::unique_ptr<Layer>> layers_;
    ScopeFactory scope_;
};

// One request walking the stack in two steps, as the server runs it: Head() as soon as the head is
// read, then, unless that answered, the body is read and Finish() runs the rest.
class Exchange {
  public:
    Exchange(const App& app, Request req);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Runs the handlers that need only the head. True when one of them (or the end of the stack:
    // 404, 405) answered; false when the walk stopped before a handler that may need the body.
    bool Head();
    // Where the walk stopped: the route's lane and body limit (0: the server's own).
    [[nodiscard]] Lane StoppedLane() const;
    [[nodiscard]] size_t StoppedBodyLimit() const;
    // Runs the rest of the stack (after Head() returned false and the body is in Req().body).
    void Finish();

    [[nodiscard]] Request& Req() { return req_; }
    [[nodiscard]] Response& Res() { return res_; }
    // A value the handlers left for this request (Ctx::Locals); null when none.
    [[nodiscard]] const std::string* Local(const std::string& key) const;

  private:
    Request req_;
    Response res_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<Ctx> ctx_;
};

}  // namespace taviro::shared::http
