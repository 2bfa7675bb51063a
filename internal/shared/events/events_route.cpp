/*
 * Serves the event stream route and ties other routes to the hub. The stream handler checks who is
 * calling, has the hub register a fresh body, and only then gives that same body to the response,
 * so what the hub pushes is what the connection sends. Noting wraps another route's handler so
 * that its success tells the hub which account to look at again.
 */
#include "internal/shared/events/events_route.hpp"

#include "internal/shared/json/json.hpp"
#include "internal/shared/middleware/gate.hpp"
#include "internal/shared/middleware/guard.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::shared::events {

void RegisterRoutes(http::App& app, Hub& hub) {
    // Answered on the I/O thread: the stream then lives on its connection and holds no thread.
    app.Group("/api").Get("/events", http::Lane::Inline, [&hub](http::Ctx& c) {
        const std::string* session = c.Locals(std::string(middleware::kSessionIDLocal));
        const std::string* name = c.Locals(std::string(middleware::kSessionAccountLocal));
        auto id = middleware::ParseUserID(c.Cookies(versions::UserIDCookieName()));
        if (!session || !name || !id) return middleware::DenyAccess(c);
        auto body = std::make_shared<http::StreamBody>(hub.QueueLimit());
        // Registered before any stream header is set, so a refusal can still be answered as an
        // ordinary error.
        switch (hub.Open(StreamOwner{*session, *id, *name}, body)) {
            case Hub::Opened::Yes:
                break;
            case Hub::Opened::TooMany:
                return c.Error(429, "Too many event streams");
            case Hub::Opened::Stopped:
                return c.Error(503, "Server shutting down");
        }
        c.Set("Content-Type", "text/event-stream");
        c.Set("Cache-Control", "no-store");
        c.Stream(std::move(body));
    });
}

std::optional<int64_t> RouteAccount(const http::Ctx& c) {
    return middleware::ParseUserID(c.Params("id"));
}

std::optional<int64_t> CallerAccount(const http::Ctx& c) {
    return middleware::ParseUserID(c.Cookies(versions::UserIDCookieName()));
}

http::Handler Noting(Hub* hub, Touches what, std::optional<int64_t> (*account)(const http::Ctx&),
                     http::Handler handler) {
    if (!hub) return handler;
    // The hub is captured as a plain pointer, so it must outlive the returned handler.
    return [hub, what, account, handler = std::move(handler)](http::Ctx& c) {
        handler(c);
        // An answer of 204 goes on to the hub, one of 404 does not; an account that cannot be read
        // is skipped silently.
        if (c.StatusCode() >= 400) return;
        auto id = account(c);
        if (!id) return;
        if (what == Touches::Rights)
            hub->RightsChanged(*id);
        else
            hub->SessionsChanged(*id);
    };
}

}  // namespace taviro::shared::events
