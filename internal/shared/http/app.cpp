/*
 * Keeps registered middleware and routes as a list of layers and moves one cursor per request
 * through it. Use, Static and Add append layers; an Exchange then builds a Dispatcher over that
 * list and a Ctx whose Next() calls back into the Dispatcher. Head() and Finish() advance the same
 * cursor, so the second call resumes where the first stopped. The list must not change while a
 * request walks it, since the Dispatcher holds a reference to it and a pointer to the layer it
 * stopped at.
 */
#include "internal/shared/http/app.hpp"

#include <algorithm>
#include <cctype>

#include "internal/shared/http/static_files.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::shared::http {

struct Layer {
    bool middleware = false;
    std::string method;                 // routes only
    std::vector<std::string> segments;  // routes only; ":name" captures
    std::vector<Step> steps;
    Lane lane = Lane::Worker;  // routes only
    size_t bodyLimit = 0;      // routes only; 0: the server's
};

namespace {

// Returns views into the caller's string, which must outlive them. Routes and requests are both
// cut here, so they compare alike: "/a/b/" gives "a", "b", and "/" gives no segments. An inner
// empty step is kept: "/a//b" gives "a", "", "b".
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);  // one optional trailing slash
    if (path == "/") return out;
    if (path.starts_with('/')) path.remove_prefix(1);
    out.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);  // one allocation
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Compares whole paths, not prefixes, since the segment counts must agree. ":id" against "42" adds
// {"id", "42"}. A mismatch further on leaves earlier captures in `params`, so the caller passes a
// fresh vector for each layer.
bool matchRoute(const Layer& layer, const std::vector<std::string_view>& segs,
                std::vector<std::pair<std::string, std::string>>* params) {
    if (layer.segments.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
        const std::string& p = layer.segments[i];
        if (!p.empty() && p[0] == ':') {
            if (segs[i].empty()) return false;
            if (params) params->emplace_back(p.substr(1), std::string(segs[i]));
        } else if (!shared::text::EqualFold(p, segs[i])) {
            return false;
        }
    }
    return true;
}

// The HEAD rule works one way: a route registered as HEAD does not answer GET. Methods compare
// with exact letter case, unlike path segments.
bool methodMatches(const std::string& route, const std::string& method) {
    return route == method || (route == "GET" && method == "HEAD");
}

}  // namespace

// Walks the stack: which layer and which of its handlers runs next. In the head phase it stops,
// without running it, before the first handler that may need the body.
class Dispatcher {
  public:
    Dispatcher(const std::vector<std::unique_ptr<Layer>>& layers, const Request& req)
        : layers_(layers), req_(req), segs_(splitPath(req.path)) {}

    void HeadOnly(bool on) { headOnly_ = on; }
    [[nodiscard]] const Layer* Stopped() const { return stopped_; }

    void Next(Ctx& ctx) {
        while (layer_ < layers_.size()) {
            const Layer& l = *layers_[layer_];
            // A layer is matched once, on entry. After a stop at its first step `matched_` is
            // still true, so the resumed walk keeps the parameters already set.
            if (handler_ == 0 && !matched_) {
                std::vector<std::pair<std::string, std::string>> params;
                if (!l.middleware) {
                    if (!matchRoute(l, segs_, &params)) {
                        ++layer_;
                        continue;
                    }
                    if (!methodMatches(l.method, req_.method)) {
                        // The path fits but the method does not. The walk goes on because a later
                        // layer may take this method; the list counts only if the end of the stack
                        // is reached.
                        allowed_.push_back(l.method);
                        ++layer_;
                        continue;
                    }
                }
                // Middleware arrives here with an empty list, which clears parameters left by an
                // earlier route that passed the request on.
                ctx.SetParams(std::move(params));
                matched_ = true;
            }
            if (handler_ < l.steps.size()) {
                const Step& step = l.steps[handler_];
                // The cursor stays on this step, so the next call of Next() without the head-only
                // flag runs it first.
                if (headOnly_ && !step.head) {
                    stopped_ = &l;
                    return;
                }
                // The cursor moves before the handler runs, because the handler may call Next()
                // and so re-enter this function. In a two-step route, step 0 runs with `handler_`
                // at 1, and its Next() runs step 1 with the cursor already on the following layer.
                ++handler_;
                if (handler_ == l.steps.size()) {
                    ++layer_;
                    handler_ = 0;
                    matched_ = false;
                }
                step.fn(ctx);
                return;
            }
            // Reached only by a layer without steps, since the last step of any other layer resets
            // the cursor above.
            ++layer_;
            handler_ = 0;
            matched_ = false;
        }
        // End of the stack: nothing answered.
        if (!allowed_.empty()) {
            std::string allow;
            // Sorting brings equal methods together for unique(): PUT, GET and PUT become "GET,
            // HEAD, PUT".
            std::sort(allowed_.begin(), allowed_.end());
            allowed_.erase(std::unique(allowed_.begin(), allowed_.end()), allowed_.end());
            for (const auto& m : allowed_) {
                if (!allow.empty()) allow += ", ";
                allow += m;
                if (m == "GET") allow += ", HEAD";
            }
            ctx.Set("Allow", allow);
            ctx.Status(405).Send("Method Not Allowed");
            return;
        }
        ctx.Status(404).Send("Cannot " + req_.method + " " + req_.path);
    }

  private:
    const std::vector<std::unique_ptr<Layer>>& layers_;
    const Request& req_;
    std::vector<std::string_view> segs_;
    size_t layer_ = 0;
    size_t handler_ = 0;
    bool matched_ = false;  // the current layer's route was matched (its parameters are set)
    std::vector<std::string> allowed_;
    bool headOnly_ = false;
    const Layer* stopped_ = nullptr;
};

void Ctx::Next() {
    dispatcher_.Next(*this);
}

Group& Group::add(std::string method, const std::string& path, Lane lane, std::vector<Step> steps) {
    app_->Add(std::move(method), prefix_ + path, std::move(steps), lane, bodyLimit_);
    return *this;
}

App::App() = default;
// Defined here, where Layer is complete, because destroying the unique_ptrs needs the full type.
App::~App() = default;

void App::Use(Handler handler) {
    auto l = std::make_unique<Layer>();
    l->middleware = true;
    l->steps.emplace_back(std::move(handler));
    layers_.push_back(std::move(l));
}

void App::Use(HeadHandler handler) {
    auto l = std::make_unique<Layer>();
    l->middleware = true;
    l->steps.emplace_back(std::move(handler));
    layers_.push_back(std::move(l));
}

void App::Static(const std::string& prefix, const std::string& dir) {
    Use(StaticHandler(prefix, dir));
}

void App::Add(std::string method, const std::string& path, std::vector<Step> steps, Lane lane,
              size_t bodyLimit) {
    auto l = std::make_unique<Layer>();
    l->method = std::move(method);
    // A view, not `path.empty() ? "/" : path`: that would split a temporary copy that is gone before
    // the loop body reads the segments.
    std::string_view full = path.empty() ? std::string_view("/") : std::string_view(path);
    for (auto s : splitPath(full)) l->segments.emplace_back(s);
    l->steps = std::move(steps);
    l->lane = lane;
    l->bodyLimit = bodyLimit;
    layers_.push_back(std::move(l));
}

// Works on a copy of `req` held by the Exchange. The response is moved out before the Exchange is
// destroyed.
Response App::Handle(const Request& req) const {
    Exchange ex(*this, req);
    if (!ex.Head()) ex.Finish();
    return std::move(ex.Res());
}

// `req_` must be filled first: the Dispatcher keeps a reference to it and views into its path. The
// body may be filled in later, but the path must stay unchanged.
Exchange::Exchange(const App& app, Request req)
    : req_(std::move(req)),
      dispatcher_(std::make_unique<Dispatcher>(app.Layers(), req_)),
      ctx_(std::make_unique<Ctx>(req_, res_, *dispatcher_)) {}

Exchange::~Exchange() = default;

// A handler that answers without calling Next() leaves Stopped() null, which is how an answer is
// told from a stop.
bool Exchange::Head() {
    dispatcher_->HeadOnly(true);
    ctx_->Next();
    dispatcher_->HeadOnly(false);
    return dispatcher_->Stopped() == nullptr;
}

// Middleware has no lane of its own, so a stop there gives Worker, where blocking is allowed.
Lane Exchange::StoppedLane() const {
    const Layer* l = dispatcher_->Stopped();
    return l && !l->middleware ? l->lane : Lane::Worker;
}

size_t Exchange::StoppedBodyLimit() const {
    const Layer* l = dispatcher_->Stopped();
    return l && !l->middleware ? l->bodyLimit : 0;
}

void Exchange::Finish() {
    ctx_->Next();
}

const std::string* Exchange::Local(const std::string& key) const {
    return ctx_->Locals(key);
}

}  // namespace taviro::shared::http
