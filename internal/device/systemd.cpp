#include "internal/device/systemd.hpp"

#include <systemd/sd-bus.h>

#include <array>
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
    "StartUnit", "StopUnit", "RestartUnit", "ReloadUnit", "EnableUnitFiles", "DisableUnitFiles", "MaskUnitFiles",
    "UnmaskUnitFiles",
};

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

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

// The reply's content is not read; an error answer is logged and returned.
Result<> changeUnit(sd_bus* bus, UnitChange change, const std::string& unit) {
    const std::string method(ManagerMethod(change));
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const char* u = unit.c_str();
    int r = 0;
    switch (change) {
        case UnitChange::Start:
        case UnitChange::Stop:
        case UnitChange::Restart:
        case UnitChange::Reload:
            r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method.c_str(),
                                   &error.e, &raw_reply, "ss", u, "replace");
            break;
        case UnitChange::Enable:
        case UnitChange::Mask:
            r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method.c_str(),
                                   &error.e, &raw_reply, "asbb", 1, u, 0, 1);
            break;
        case UnitChange::Disable:
        case UnitChange::Unmask:
            r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method.c_str(),
                                   &error.e, &raw_reply, "asb", 1, u, 0);
            break;
    }
    Message reply(raw_reply);
    if (r < 0) {
        std::string reason = error.Text(r);
        logger::Error("DBUS ({}.{}) failed: {}", unit, method, reason);
        return Fail(std::move(reason));
    }
    return {};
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

Result<> BusSystemd::change(UnitChange change, const std::string& unit) const {
    auto bus = openSystemBus();
    if (!bus) {
        logger::Error("DBUS ({}.{}) No Connection: {}", unit, ManagerMethod(change), bus.error());
        return std::unexpected(bus.error());
    }
    return changeUnit(bus->get(), change, unit);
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
