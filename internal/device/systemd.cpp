#include "internal/device/systemd.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/result.hpp"

namespace taviro::device {
namespace {

namespace logger = shared::logger;

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

constexpr std::array<std::string_view, 8> kChangeMethods = {
    "StartUnit",       "StopUnit",         "RestartUnit",   "ReloadUnit",
    "EnableUnitFiles", "DisableUnitFiles", "MaskUnitFiles", "UnmaskUnitFiles",
};

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd_bus_error freed on every way out.
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&e); }

    // The error as a peer sent it: its message, else its name, else the local failure.
    [[nodiscard]] std::string Text(int r) const {
        if (e.message && *e.message) return e.message;
        if (e.name && *e.name) return e.name;
        return ErrnoText(-r);
    }
};

// Opens the system bus and waits until the connection is authenticated and registered, so an
// unreachable or refusing bus shows here and not as a failed call.
Result<Bus> openSystemBus() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) return Fail(ErrnoText(-r));
    Bus bus(raw);
    const char* unique = nullptr;
    r = sd_bus_get_unique_name(bus.get(), &unique);
    if (r < 0) return Fail(ErrnoText(-r));
    return bus;
}

bool isEnabledState(std::string_view state) {
    return state == "enabled" || state == "enabled-runtime" || state == "static" || state == "indirect";
}

// What the wait for one job has seen.
struct JobWatch {
    std::string path;    // the job, once the reply has named it
    std::string result;  // its result, once JobRemoved has reported it
    bool ended = false;
};

int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* watch = static_cast<JobWatch*>(userdata);
    uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0 || job == nullptr || result == nullptr)
        return 0;
    if (!watch->ended && !watch->path.empty() && watch->path == job) {
        watch->result = result;
        watch->ended = true;
    }
    return 0;
}

// Waits until `watch` has seen its job end or the deadline passes; messages that arrived with the
// reply are dispatched first.
Result<> waitForJob(sd_bus* bus, JobWatch& watch, std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + deadline;
    while (!watch.ended) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return Fail(ErrnoText(-r));
        if (r > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        r = sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
        if (r < 0 && r != -EINTR) return Fail(ErrnoText(-r));
    }
    if (!watch.ended)
        return Failf("job {} did not end within {}s", watch.path,
                     std::chrono::duration<double>(deadline).count());
    if (watch.result != "done") return Failf("job {} ended with result {}", watch.path, watch.result);
    return {};
}

// Queues a job of `unit` and, with `wait`, waits for its end. The match for the manager's
// JobRemoved signal is in place before the job is asked for, so a job that ends at once is seen.
Result<> runJob(sd_bus* bus, UnitChange change, const std::string& unit, bool wait,
                std::chrono::milliseconds deadline) {
    const std::string method(ManagerMethod(change));
    JobWatch watch;
    sd_bus_slot* raw_slot = nullptr;
    if (wait) {
        int r = sd_bus_match_signal(bus, &raw_slot, kDestination, kManagerPath, kManagerInterface,
                                    "JobRemoved", onJobRemoved, &watch);
        if (r < 0) return Fail(ErrnoText(-r));
        // systemd sends a job's signals to the client that queued it, and to every subscribed one;
        // subscribing (until this connection closes) makes sure, and its refusal is no failure.
        BusError ignored;
        (void)sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "Subscribe", &ignored.e,
                                 nullptr, "");
    }
    Slot slot(raw_slot);
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method.c_str(), &error.e,
                               &raw_reply, "ss", unit.c_str(), "replace");
    Message reply(raw_reply);
    if (r < 0) return Fail(error.Text(r));
    if (!wait) return {};
    const char* job = nullptr;
    r = sd_bus_message_read(reply.get(), "o", &job);
    if (r < 0 || job == nullptr) return Failf("unreadable reply: {}", ErrnoText(r < 0 ? -r : EBADMSG));
    watch.path = job;
    return waitForJob(bus, watch, deadline);
}

// Changes unit files; gives whether systemd reports changed files.
Result<bool> changeFiles(sd_bus* bus, UnitChange change, const std::string& unit) {
    const std::string method(ManagerMethod(change));
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const char* u = unit.c_str();
    int r = 0;
    if (change == UnitChange::Enable || change == UnitChange::Mask)
        r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method.c_str(), &error.e,
                               &raw_reply, "asbb", 1, u, 0, 1);
    else
        r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method.c_str(), &error.e,
                               &raw_reply, "asb", 1, u, 0);
    Message reply(raw_reply);
    if (r < 0) return Fail(error.Text(r));
    // EnableUnitFiles answers (carries_install_info, changes), the others the changes alone. A reply
    // that cannot be read counts as a change: a reload too many is harmless, one too few is not.
    if (change == UnitChange::Enable && sd_bus_message_skip(reply.get(), "b") < 0) return true;
    r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(sss)");
    if (r <= 0) return true;
    r = sd_bus_message_at_end(reply.get(), false);
    return r <= 0;
}

// The unit file state as text; empty when the query fails.
std::string unitFileStateText(sd_bus* bus, const std::string& unit) {
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "GetUnitFileState",
                               &error.e, &raw_reply, "s", unit.c_str());
    Message reply(raw_reply);
    const char* state = nullptr;
    if (r < 0 || sd_bus_message_read(reply.get(), "s", &state) < 0 || state == nullptr) return {};
    return state;
}

// The ActiveState of a loaded unit; empty when it is not loaded or the query fails.
std::string activeStateText(sd_bus* bus, const std::string& unit) {
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "GetUnit", &error.e,
                               &raw_reply, "s", unit.c_str());
    Message reply(raw_reply);
    const char* path = nullptr;
    if (r < 0 || sd_bus_message_read(reply.get(), "o", &path) < 0 || path == nullptr) return {};
    BusError prop_error;
    sd_bus_message* raw_prop = nullptr;
    r = sd_bus_get_property(bus, kDestination, path, kUnitInterface, "ActiveState", &prop_error.e, &raw_prop,
                            "s");
    Message prop(raw_prop);
    const char* state = nullptr;
    if (r < 0 || sd_bus_message_read(prop.get(), "s", &state) < 0 || state == nullptr) return {};
    return state;
}

bool unitFileEnabled(sd_bus* bus, const std::string& unit) {
    return isEnabledState(unitFileStateText(bus, unit));
}

// False as well when the unit is not loaded or the property's value is not a string.
bool unitActive(sd_bus* bus, const std::string& unit) {
    return activeStateText(bus, unit) == "active";
}

}  // namespace

std::string_view ManagerMethod(UnitChange change) {
    return kChangeMethods[static_cast<size_t>(change)];
}

std::string_view ManagerMethod(UnitQuery query) {
    return query == UnitQuery::Active ? "GetUnit" : "GetUnitFileState";
}

Result<> Systemd::Apply(UnitChange what, const std::string& unit) const {
    if (IsJob(what)) {
        if (auto ok = ReloadUnitFiles(); !ok) return ok;
        auto done = change(what, unit, true);
        if (!done) return std::unexpected(done.error());
        return {};
    }
    auto changed = change(what, unit, false);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) fileChanges_.fetch_add(1);
    return {};
}

Result<> Systemd::Queue(UnitChange job, const std::string& unit) const {
    if (!IsJob(job)) return Apply(job, unit);
    if (auto ok = ReloadUnitFiles(); !ok) return ok;
    auto done = change(job, unit, false);
    if (!done) return std::unexpected(done.error());
    return {};
}

Result<> Systemd::ReloadUnitFiles() const {
    if (reloaded_.load() >= fileChanges_.load()) return {};
    std::lock_guard g(reloading_);
    // Every change counted here had its answer before the reload is asked for, so it is covered.
    const uint64_t covered = fileChanges_.load();
    if (reloaded_.load() >= covered) return {};
    if (auto ok = reload(); !ok) return ok;
    reloaded_.store(covered);
    return {};
}

Result<bool> BusSystemd::change(UnitChange change, const std::string& unit, bool wait) const {
    auto bus = openSystemBus();
    if (!bus) {
        logger::Error("DBUS ({}.{}) No Connection: {}", unit, ManagerMethod(change), bus.error());
        return std::unexpected(bus.error());
    }
    Result<bool> done = false;
    if (!IsJob(change))
        done = changeFiles(bus->get(), change, unit);
    else if (auto ran = runJob(bus->get(), change, unit, wait, jobDeadline_); !ran)
        done = std::unexpected(ran.error());
    if (!done) logger::Error("DBUS ({}.{}) failed: {}", unit, ManagerMethod(change), done.error());
    return done;
}

Result<> BusSystemd::reload() const {
    auto bus = openSystemBus();
    if (!bus) {
        logger::Error("DBUS (Manager.Reload) No Connection: {}", bus.error());
        return std::unexpected(bus.error());
    }
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    // The reply comes once the manager has read the unit files again.
    int r = sd_bus_call_method(bus->get(), kDestination, kManagerPath, kManagerInterface, "Reload", &error.e,
                               &raw_reply, "");
    Message reply(raw_reply);
    if (r < 0) {
        std::string reason = error.Text(r);
        logger::Error("DBUS (Manager.Reload) failed: {}", reason);
        return Fail(std::move(reason));
    }
    return {};
}

bool BusSystemd::ask(UnitQuery query, const std::string& unit) const {
    auto bus = openSystemBus();
    if (!bus) {
        logger::Error("DBUS ({}.{}) No Connection: {}", unit, ManagerMethod(query), bus.error());
        return false;
    }
    return query == UnitQuery::Active ? unitActive(bus->get(), unit) : unitFileEnabled(bus->get(), unit);
}

const Systemd& DefaultSystemd() {
    static const BusSystemd client;
    return client;
}

UnitStateText QueryUnitState(const std::string& unit) {
    auto bus = openSystemBus();
    if (!bus) return {};
    return {activeStateText(bus->get(), unit), unitFileStateText(bus->get(), unit)};
}

}  // namespace taviro::device
