#pragma once
// The application: an ordered stack of middleware and routes. A request walks the stack in
// registration order; each matching entry's handlers run as a chain through Ctx::Next().
//
// Routing rules: literal segments match without regard to letter case, ":name" segments capture one
// non-empty segment (value kept as written), one trailing slash is optional, the first registered
// match wins, HEAD is answered by GET routes, an unknown path gets 404 and a known path with another
// method 405 with Allow. Paths are not cleaned: "//" or ".." simply match no literal route.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/http/ctx.hpp"

namespace taviro::shared::http {

class App;

// Which of the server's worker pools runs a request. A route whose handler burns CPU for long (a
// password check costs tens of milliseconds) runs on the small slow pool, so however many such
// requests arrive together they never hold every worker and other requests keep flowing.
enum class Lane { Normal, Slow };

class Group {
public:
    Group(App& app, std::string prefix, Lane lane = Lane::Normal)
        : app_(&app), prefix_(std::move(prefix)), lane_(lane) {}

    template <class... H>
    Group& Get(const std::string& path, H&&... handlers) {
        return add("GET", path, {Handler(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Post(const std::string& path, H&&... handlers) {
        return add("POST", path, {Handler(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Put(const std::string& path, H&&... handlers) {
        return add("PUT", path, {Handler(std::forward<H>(handlers))...});
    }
    template <class... H>
    Group& Delete(const std::string& path, H&&... handlers) {
        return add("DELETE", path, {Handler(std::forward<H>(handlers))...});
    }
    [[nodiscard]] http::Group Sub(const std::string& prefix) const {
        return {*app_, prefix_ + prefix, lane_};
    }
    // The same group, whose routes registered through the copy run on `lane`.
    [[nodiscard]] http::Group OnLane(Lane lane) const { return {*app_, prefix_, lane}; }
    [[nodiscard]] const std::string& Prefix() const { return prefix_; }

private:
    Group& add(std::string method, const std::string& path, std::vector<Handler> handlers);

    App* app_;
    std::string prefix_;
    Lane lane_;
};

struct Layer;

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Middleware in front of every path and method.
    void Use(Handler handler);
    // A quick, never blocking first look at every request, which the server takes on its I/O thread
    // as soon as the request is read: a request the screen answers is answered there and takes no
    // worker; one it passes (by calling Next) goes on to the whole stack, which judges it as if the
    // screen had not been (so the screen only ever refuses early what the stack would refuse too).
    // One screen per application; Handle does not run it.
    void Screen(Handler handler) { screen_ = std::move(handler); }
    // Runs the screen: its answer, or nothing when it passes the request (or there is no screen).
    [[nodiscard]] std::optional<Response> RunScreen(const Request& req) const;
    // Serves files under `dir` for paths under `prefix` (GET and HEAD); anything else passes on.
    void Static(const std::string& prefix, const std::string& dir);
    http::Group Group(const std::string& prefix) { return {*this, prefix}; }
    void Add(std::string method, const std::string& path, std::vector<Handler> handlers,
             Lane lane = Lane::Normal);

    // Runs the stack for one request. Thread-safe once registration is over.
    [[nodiscard]] Response Handle(const Request& req) const;
    // The pool a request goes to: Slow when a route registered on the slow lane matches its method
    // and path. Cheap (only the slow routes are tried), so the I/O thread asks it for every request.
    [[nodiscard]] Lane LaneOf(const Request& req) const;

    [[nodiscard]] const std::vector<std::unique_ptr<Layer>>& Layers() const { return layers_; }

private:
    std::vector<std::unique_ptr<Layer>> layers_;
    std::vector<const Layer*> slowRoutes_;
    Handler screen_;
};

}  // namespace taviro::shared::http
