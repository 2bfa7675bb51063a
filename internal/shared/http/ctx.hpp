#pragma once
// The per-request context handed to every handler of a chain. A handler either answers (status,
// headers, body) or calls Next() to let the next handler of the stack run.

#include <any>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/http/message.hpp"
#include "internal/shared/json/record.hpp"
#include "internal/shared/result.hpp"

namespace taviro::shared::http {

class Ctx;
using Handler = std::function<void(Ctx&)>;

// The Locals key under which the session gate leaves the account of the request's session. The
// server charges a body being read to it (else to the peer address).
inline constexpr std::string_view kSessionLocal = "taviro.session-account";
// The other request locals that the gate and the guard leave for every guarded request: the
// session's id, the account's name, and the account the guard admitted (its id, "1" for an
// administrator).
inline constexpr std::string_view kSessionIDLocal = "taviro.session-id";
inline constexpr std::string_view kUsernameLocal = "username";
inline constexpr std::string_view kAdmittedIDLocal = "taviro.admitted-id";
inline constexpr std::string_view kAdmittedAdminLocal = "taviro.admitted-admin";
// These have fixed slots in the context (no map node, no copied key); any other key is kept in a map.
inline constexpr std::array<std::string_view, 5> kSlottedLocals = {
    kSessionLocal, kSessionIDLocal, kUsernameLocal, kAdmittedIDLocal, kAdmittedAdminLocal};

struct Cookie {
    std::string name;
    std::string value;
    std::string path = "/";
    std::optional<std::chrono::system_clock::time_point> expires;
    bool httpOnly = false;
    bool secure = false;
    std::string sameSite;  // "Lax", "Strict", "None" or empty
};

class Dispatcher;  // walks the application's stack

class Ctx {
  public:
    Ctx(const Request& req, Response& res, Dispatcher& dispatcher)
        : req_(req), res_(res), dispatcher_(dispatcher) {}

    // ---- the request
    [[nodiscard]] const std::string& Method() const { return req_.method; }
    [[nodiscard]] const std::string& Path() const { return req_.path; }
    [[nodiscard]] const std::string& IP() const { return req_.peerIP; }
    [[nodiscard]] bool Secure() const { return req_.tls; }
    [[nodiscard]] std::string_view Body() const { return req_.body; }
    // A request header, empty when absent.
    [[nodiscard]] std::string Get(std::string_view name) const;
    // A cookie's value, empty when absent.
    [[nodiscard]] std::string Cookies(std::string_view name) const;
    // The same, as a view into the request's header (valid while the request lives).
    [[nodiscard]] std::string_view CookieView(std::string_view name) const;
    // A query parameter, percent-decoded; `fallback` when absent.
    [[nodiscard]] std::string Query(std::string_view name, std::string_view fallback = {}) const;
    // A path parameter (":name" of the route), percent-decoded, letter case kept.
    [[nodiscard]] std::string Params(std::string_view name) const;

    // Decodes a JSON body into `out` (see json/record.hpp). A body whose Content-Type is not JSON,
    // or that is not valid JSON for the record, fails.
    // A body kept by DecodedBody is not decoded again: `out` gets that same value (or failure).
    template <class T>
    [[nodiscard]] Result<> BodyParser(T& out) const {
        if (const auto* kept = std::any_cast<Result<T>>(&decoded_)) {
            if (!*kept) return std::unexpected(kept->error());
            out = **kept;
            return {};
        }
        if (auto ok = requireJSONContent(); !ok) return ok;
        return json::Parse(req_.body, out, members_);
    }
    // Decodes the body as BodyParser does, once, and keeps the result for this request: a step in
    // front of a route and the route itself then act on the same decoded request.
    template <class T>
    const Result<T>& DecodedBody() {
        if (const auto* kept = std::any_cast<Result<T>>(&decoded_)) return *kept;
        T value{};
        auto ok = BodyParser(value);
        return decoded_.emplace<Result<T>>(ok ? Result<T>(std::move(value)) : std::unexpected(ok.error()));
    }
    // From now on a body whose JSON names an object member twice, in any ASCII letter case, cannot
    // be decoded (json::Members::Unique).
    void RefuseRepeatedMembers() { members_ = json::Members::Unique; }

    // Values handed from one handler to the next for this request.
    void Locals(std::string_view key, std::string value);
    [[nodiscard]] const std::string* Locals(std::string_view key) const;

    // ---- the answer
    Ctx& Status(int code) {
        res_.status = code;
        return *this;
    }
    [[nodiscard]] int StatusCode() const { return res_.status; }
    // Sets an answer header; a value holding CR or LF is refused (returns false, nothing set).
    bool Set(std::string_view name, std::string_view value);
    void Cookie(const http::Cookie& cookie);
    // A JSON body (our writer) with "application/json".
    void JSON(const json::OrderedJson& value);
    void JSON(const json::Json& value);
    template <class T>
    requires json::Record<T>
    void JSON(const T& record) { JSON(json::ToJson(record)); }
    // The error answer: `status` and {"error": message}.
    void Error(int status, std::string_view message);
    // A body already written as JSON text with the writer's pieces (json::AppendString and the
    // like), with "application/json".
    void JSONText(std::string body);
    // Raw bytes; the Content-Type stays whatever was set (text/plain when none was).
    void Send(std::string body);
    void Redirect(std::string_view location, int status = 302);
    // Sends an already opened file as the body.
    void SendFileBody(FileBody file);

    // Makes the answer a stream of pieces pushed to `body` later, from any thread (stream_body.hpp).
    void Stream(std::shared_ptr<StreamBody> body) { res_.stream = std::move(body); }

    // Runs the next matching handler of the stack (or the 404/405 answer at its end).
    void Next();

    // Used by the application while dispatching.
    void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
    [[nodiscard]] const Request& Req() const { return req_; }
    Response& Res() { return res_; }

  private:
    [[nodiscard]] Result<> requireJSONContent() const;

    const Request& req_;
    Response& res_;
    Dispatcher& dispatcher_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::array<std::string, kSlottedLocals.size()> slots_;  // kSlottedLocals' values
    unsigned slotsSet_ = 0;                                 // bit i: slots_[i] is set
    std::map<std::string, std::string, std::less<>> locals_;
    json::Members members_ = json::Members::Any;
    std::any decoded_;  // a Result<T> kept by DecodedBody
};

}  // namespace taviro::shared::http
