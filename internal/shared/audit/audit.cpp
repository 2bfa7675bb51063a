/*
 * Collects events from request threads in a bounded queue, from which one writer thread moves them
 * in batches to the store and the log. Record accepts events only between a successful Start and
 * Stop; Stop closes the intake first and then waits until the writer has emptied the queue. The
 * route steps describe the request, run the rest of the chain, turn the answer into one event and
 * pass it to Record. The queue, the accepting flag and the drop counter are shared between these
 * threads under one mutex.
 */
#include "internal/shared/audit/audit.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/shared/json/record.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::shared::audit {
namespace {

namespace logger = shared::logger;

// ---------------------------------------------------------------- the writer

std::mutex mu;
// The _any variant is needed because its wait takes a stop token, so Stop can wake the writer
// without a flag of its own.
std::condition_variable_any wake;
std::deque<Event> queue;       // under mu
bool accepting = false;        // under mu: between Start and Stop
size_t dropped = 0;            // under mu: events refused since the writer last looked
std::shared_ptr<const Store> store;  // set by Start before the writer runs, read without mu after
// Declared last, so it is destroyed first at exit: its destructor joins the thread while the mutex
// and the queue above still exist.
std::jthread writer;

// Runs without mu held, so a slow database delays the writer but not the threads calling Record.
void writeBatch(std::vector<Event>& events, size_t lost) {
    if (lost > 0) logger::Error("Audit trail: {} events dropped (more than {} waiting)", lost, kMaxQueued);
    if (auto ok = store->Append(events); !ok) {
        logger::Error("Failed to store audit events: {}", ok.error());
        // Append sets ids row by row, so a batch failing midway already has some. Clearing them
        // keeps the log from naming rows that were not stored.
        for (Event& e : events) e.ID = 0;
    }
    // Logged after storing so that the line can carry the row's id, and logged even if storing
    // failed, which leaves the log as the only trace.
    for (const Event& e : events) logger::Info("Audit event: {}", json::Dump(EventJSON(e)));
}

void run(std::stop_token stop) {
    for (;;) {
        std::vector<Event> batch;
        size_t lost = 0;
        {
            std::unique_lock lock(mu);
            // A stop request ends the wait too, but does not by itself end the thread: events
            // still queued are taken as one more batch, and the next pass finds nothing and
            // returns.
            wake.wait(lock, stop, [] { return !queue.empty() || dropped > 0; });
            if (queue.empty() && dropped == 0) return;  // stopped, nothing left
            batch.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
            queue.clear();
            // Read and reset under the same lock as the queue, so each drop is reported once: 3
            // events refused at a full queue give one log line saying 3, and counting restarts at
            // 0.
            lost = std::exchange(dropped, 0);
        }
        writeBatch(batch, lost);
    }
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The error text of a JSON answer ({"error": ...} or {"message": ...}); empty for anything else.
std::string errorText(const http::Response& res) {
    const std::string* type = http::FindHeader(res.headers, "Content-Type");
    // A prefix test, so a type followed by "; charset=utf-8" counts as well. Bodies over 65536
    // bytes are not parsed just to find a message.
    if (!type || !type->starts_with("application/json") || res.body.size() > 64 * 1024) return {};
    auto doc = json::ParseText(res.body);
    if (!doc || !doc->is_object()) return {};
    // "error" wins if it is a string; {"error": 5, "message": "busy"} gives "busy".
    for (const char* key : {"error", "message"}) {
        auto it = doc->find(key);
        if (it != doc->end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// The body's top-level object, or nothing.
std::optional<json::OrderedJson> bodyObject(const http::Ctx& c) {
    if (c.Body().empty()) return std::nullopt;
    auto doc = json::ParseBody(c.Body());
    if (!doc || !doc->is_object()) return std::nullopt;
    return std::move(*doc);
}

// A member of `obj` by name, an exact match preferred over one in another letter case.
const json::OrderedJson* member(const json::OrderedJson& obj, std::string_view name) {
    // The result points into `obj` and is valid only while that lives. Asked for "name", {"Name":
    // 1, "NAME": 2} gives 1, the first folded match, while a later exact "name" would still win.
    const json::OrderedJson* folded = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == name) return &it.value();
        if (!folded && text::EqualFold(it.key(), name)) folded = &it.value();
    }
    return folded;
}

}  // namespace

Result<> Start(std::shared_ptr<database::Database> db, int64_t maxEvents) {
    auto made = std::make_shared<const Store>(std::move(db), maxEvents);
    // Done before the lock is taken and before any shared state changes: if it fails, accepting
    // stays false and Record goes on ignoring events.
    if (auto ok = made->Prepare(); !ok) return ok;
    std::lock_guard lock(mu);
    if (accepting) return Fail("audit trail already started");
    // Must be set before the thread is created; starting the thread is what makes the pointer
    // visible to the writer without the mutex.
    store = std::move(made);
    accepting = true;
    writer = std::jthread(run);
    return {};
}

void Stop() {
    {
        std::lock_guard lock(mu);
        if (!accepting) return;
        // Refusing new events before the stop request means the writer's last batch is really the
        // last, with nothing queued behind it. The lock is released before the join because the
        // writer needs it to drain.
        accepting = false;
    }
    writer.request_stop();
    if (writer.joinable()) writer.join();
}

std::shared_ptr<const Store> Installed() {
    std::lock_guard lock(mu);
    // Stop does not clear the pointer, so the trail stays readable through it afterwards.
    return store;
}

std::string Bounded(std::string_view text) {
    if (text.size() <= kMaxTextBytes) return std::string(text);
    // text[cut] is the first byte left out, and exists because the text is longer than the limit.
    // If it continues a character, cut steps back to that character's lead byte: a 3-byte
    // character starting one byte before the limit is dropped whole, leaving one byte less than
    // the limit.
    size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

void Record(Event event) {
    // Stamped here and not by the writer, so time spent in the queue does not shift the event.
    if (event.Time == 0) event.Time = nowSeconds();
    event.Target = Bounded(event.Target);
    event.Detail = Bounded(event.Detail);
    {
        std::lock_guard lock(mu);
        if (!accepting) return;
        // When full, the newcomer is refused and the older events keep their place.
        if (queue.size() >= kMaxQueued) {
            ++dropped;
        } else {
            queue.push_back(std::move(event));
        }
    }
    wake.notify_one();
}

void RecordSystem(std::string category, std::string action, std::string target, bool success,
                  std::string detail) {
    Event e;
    e.Category = std::move(category);
    e.Action = std::move(action);
    e.Target = std::move(target);
    e.Result = success ? kSuccess : kFailure;
    e.Detail = std::move(detail);
    Record(std::move(e));
}

std::optional<std::string> ActorOf(const http::Ctx& c) {
    if (const std::string* name = c.Locals("username")) return *name;
    if (const std::string* name = c.Locals(std::string(http::kSessionLocal))) return *name;
    return std::nullopt;
}

void RecordAccessDenied(const http::Ctx& c) {
    Event e;
    e.Actor = ActorOf(c);
    e.Address = c.IP();
    e.Category = "access";
    e.Action = "access-denied";
    e.Target = c.Method() + " " + c.Path();
    e.Result = kFailure;
    Record(std::move(e));
}

http::Handler Audited(std::string category, Describe describe) {
    return [category = std::move(category), describe = std::move(describe)](http::Ctx& c) {
        // Worked out before the chain runs, so the target shows the request as it arrived,
        // whatever the route changes.
        Act act = describe(c);
        c.Next();
        const bool ok = c.StatusCode() < 400;
        Event e;
        // A failed sign-in has no actor; the name that was tried stays in the target. The target
        // is copied here because it is moved into the event further down.
        e.Actor = act.signsIn ? (ok ? std::optional<std::string>(act.target) : std::nullopt) : ActorOf(c);
        e.Address = c.IP();
        e.Category = act.category.empty() ? category : std::move(act.category);
        e.Action = std::move(act.action);
        e.Target = std::move(act.target);
        e.Result = ok ? kSuccess : kFailure;
        // The detail has one source, in this order: the error text on failure, else the
        // description's own detail, else the Change-Id header. A detail given by the description
        // is not used for a failure.
        if (!ok) {
            e.Detail = errorText(c.Res());
        } else if (!act.detail.empty()) {
            e.Detail = std::move(act.detail);
        } else if (const std::string* change = http::FindHeader(c.Res().headers, "Change-Id")) {
            e.Detail = "change " + *change;
        }
        Record(std::move(e));
    };
}

http::Handler Audited(std::string category, std::string action, std::function<std::string(http::Ctx&)> target) {
    return Audited(std::move(category), [action = std::move(action), target = std::move(target)](http::Ctx& c) {
        return Act{action, target(c)};
    });
}

http::Handler Switched(std::string category, std::string what, std::function<std::string(http::Ctx&)> target) {
    return Audited(std::move(category), [what = std::move(what), target = std::move(target)](http::Ctx& c) {
        // Three outcomes: for `what` "dhcp", true gives "dhcp-enabled", false "dhcp-disabled", and
        // a missing flag or the string "true" gives "dhcp-switched".
        auto on = BodyFlag(c, "enabled");
        return Act{what + (!on ? "-switched" : *on ? "-enabled" : "-disabled"), target(c)};
    });
}

std::function<std::string(http::Ctx&)> BodyMember(std::vector<std::string> names) {
    return [names = std::move(names)](http::Ctx& c) -> std::string {
        auto obj = bodyObject(c);
        if (!obj) return {};
        for (const auto& name : names) {
            const json::OrderedJson* v = member(*obj, name);
            // Members that are empty or not strings are passed over: names {"name", "id"} on
            // {"name": "", "ID": "7"} give "7", but nothing if the id is the number 7.
            if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
        }
        return {};
    };
}

std::function<std::string(http::Ctx&)> BodyKeys() {
    return [](http::Ctx& c) -> std::string {
        auto obj = bodyObject(c);
        if (!obj) return {};
        std::string out;
        // Stops once the limit is passed, so a body with very many members does not build a huge
        // string; the last name may overshoot, and Record cuts the rest.
        for (auto it = obj->begin(); it != obj->end() && out.size() <= kMaxTextBytes; ++it) {
            if (!out.empty()) out += ' ';
            out += it.key();
        }
        return out;
    };
}

std::function<std::string(http::Ctx&)> Param(std::string name) {
    return [name = std::move(name)](http::Ctx& c) { return c.Params(name); };
}

std::function<std::string(http::Ctx&)> QueryValue(std::string name) {
    return [name = std::move(name)](http::Ctx& c) { return c.Query(name); };
}

std::function<std::string(http::Ctx&)> Fixed(std::string target) {
    return [target = std::move(target)](http::Ctx&) { return target; };
}

std::function<std::string(http::Ctx&)> Self() {
    return [](http::Ctx& c) { return ActorOf(c).value_or(std::string()); };
}

std::optional<bool> BodyFlag(const http::Ctx& c, std::string_view name) {
    auto obj = bodyObject(c);
    if (!obj) return std::nullopt;
    const json::OrderedJson* v = member(*obj, name);
    // Numbers and strings are not converted, so callers can tell "false" from "not given".
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

}  // namespace taviro::shared::audit
