#include "internal/shared/http/app.hpp"

#include <algorithm>
#include <cctype>

#include "internal/shared/http/static_files.hpp"

namespace taviro::shared::http {

struct Layer {
    bool middleware = false;
    std::string method;                 // routes only
    std::vector<std::string> segments;  // routes only; ":name" captures
    std::vector<Handler> handlers;
};

namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);  // one optional trailing slash
    if (path == "/") return out;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool matchRoute(const Layer& layer, const std::vector<std::string_view>& segs,
                std::vector<std::pair<std::string, std::string>>* params) {
    if (layer.segments.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
        const std::string& p = layer.segments[i];
        if (!p.empty() && p[0] == ':') {
            if (segs[i].empty()) return false;
            if (params) params->emplace_back(p.substr(1), std::string(segs[i]));
        } else if (!equalFold(p, segs[i])) {
            return false;
        }
    }
    return true;
}

bool methodMatches(const std::string& route, const std::string& method) {
    return route == method || (route == "GET" && method == "HEAD");
}

}  // namespace

// Walks the stack: which layer and which of its handlers runs next.
class Dispatcher {
public:
    Dispatcher(const std::vector<std::unique_ptr<Layer>>& layers, const Request& req)
        : layers_(layers), req_(req), segs_(splitPath(req.path)) {}
    // For the screen alone: Next() only notes that the request was passed on.
    explicit Dispatcher(const Request& req) : layers_(noLayers()), req_(req), screen_(true) {}

    [[nodiscard]] bool Passed() const { return passed_; }

    void Next(Ctx& ctx) {
        if (screen_) {
            passed_ = true;
            return;
        }
        while (layer_ < layers_.size()) {
            const Layer& l = *layers_[layer_];
            if (handler_ == 0) {
                std::vector<std::pair<std::string, std::string>> params;
                if (!l.middleware) {
                    if (!matchRoute(l, segs_, &params)) {
                        ++layer_;
                        continue;
                    }
                    if (!methodMatches(l.method, req_.method)) {
                        allowed_.push_back(l.method);
                        ++layer_;
                        continue;
                    }
                }
                ctx.SetParams(std::move(params));
            }
            if (handler_ < l.handlers.size()) {
                const Handler& h = l.handlers[handler_++];
                if (handler_ == l.handlers.size()) {
                    ++layer_;
                    handler_ = 0;
                }
                h(ctx);
                return;
            }
            ++layer_;
            handler_ = 0;
        }
        // End of the stack: nothing answered.
        if (!allowed_.empty()) {
            std::string allow;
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
    static const std::vector<std::unique_ptr<Layer>>& noLayers() {
        static const std::vector<std::unique_ptr<Layer>> none;
        return none;
    }

    const std::vector<std::unique_ptr<Layer>>& layers_;
    const Request& req_;
    std::vector<std::string_view> segs_;
    size_t layer_ = 0;
    size_t handler_ = 0;
    std::vector<std::string> allowed_;
    bool screen_ = false;
    bool passed_ = false;
};

void Ctx::Next() { dispatcher_.Next(*this); }

Group& Group::add(std::string method, const std::string& path, std::vector<Handler> handlers) {
    app_->Add(std::move(method), prefix_ + path, std::move(handlers), lane_);
    return *this;
}

App::App() = default;
App::~App() = default;

void App::Use(Handler handler) {
    auto l = std::make_unique<Layer>();
    l->middleware = true;
    l->handlers.push_back(std::move(handler));
    layers_.push_back(std::move(l));
}

void App::Static(const std::string& prefix, const std::string& dir) { Use(StaticHandler(prefix, dir)); }

void App::Add(std::string method, const std::string& path, std::vector<Handler> handlers, Lane lane) {
    auto l = std::make_unique<Layer>();
    l->method = std::move(method);
    // A view, not `path.empty() ? "/" : path`: that would split a temporary copy that is gone before
    // the loop body reads the segments.
    std::string_view full = path.empty() ? std::string_view("/") : std::string_view(path);
    for (auto s : splitPath(full)) l->segments.emplace_back(s);
    l->handlers = std::move(handlers);
    if (lane == Lane::Slow) slowRoutes_.push_back(l.get());
    layers_.push_back(std::move(l));
}

Lane App::LaneOf(const Request& req) const {
    if (slowRoutes_.empty()) return Lane::Normal;
    const auto segs = splitPath(req.path);
    for (const Layer* l : slowRoutes_)
        if (methodMatches(l->method, req.method) && matchRoute(*l, segs, nullptr)) return Lane::Slow;
    return Lane::Normal;
}

std::optional<Response> App::RunScreen(const Request& req) const {
    if (!screen_) return std::nullopt;
    Response res;
    Dispatcher d(req);
    Ctx ctx(req, res, d);
    screen_(ctx);
    if (d.Passed()) return std::nullopt;
    return res;
}

Response App::Handle(const Request& req) const {
    Response res;
    Dispatcher d(layers_, req);
    Ctx ctx(req, res, d);
    ctx.Next();
    return res;
}

}  // namespace taviro::shared::http
