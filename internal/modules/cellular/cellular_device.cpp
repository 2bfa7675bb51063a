/*
 * Reads modem state from telemetry, switches the network service and its links, and keeps the APN
 * table in a JSON file. Modem getters turn a failed reading into a fallback such as "Unknown" or
 * "0", so the status can be built without an error path. APN edits take the process-wide lock,
 * load the whole document, change it in memory and replace the file through store. Reads take no
 * lock, since the file is replaced by a rename. Of the APN edits, SetAPNConfig alone restarts the
 * service.
 */
#include "internal/modules/cellular/cellular_device.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "internal/device/network_commands.hpp"
#include "internal/device/telemetry.hpp"
#include "internal/shared/files/files.hpp"

namespace taviro::modules::cellular {
namespace {

using json::Json;

// Indent for one nesting level of the written APN file.
constexpr std::string_view kIndent = "   ";

// The file's text, or nothing when the file does not exist.
Result<std::optional<std::string>> readOptional(const std::string& path) {
    auto text = shared::files::ReadFile(path);
    if (text) return std::optional<std::string>(std::move(*text));
    struct stat st {};
    // Only ENOENT counts as "no file". For another cause, such as a denied read, the error is
    // kept; otherwise an edit would start from an empty object and replace a table it could not
    // read.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(text.error());
}

// Numbers of the APN file are held as double-precision values.
void numbersAsDoubles(Json& v) {
    // Covers signed and unsigned integers; fractions are doubles already. Integers beyond 2^53 may
    // be rounded: 9007199254740993 becomes 9007199254740992.
    if (v.is_number_integer()) {
        v = v.get<double>();
    } else if (v.is_structured()) {
        for (auto& child : v) numbersAsDoubles(child);
    }
}

// Meant for values that are not objects, as parseObject uses it: an object would fall into the
// default branch and be called "number".
const char* kindName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::null:
            return "null";
        default:
            return "number";
    }
}

// The APN document: a JSON object, its members sorted by key.
Result<Json> parseObject(std::string_view text) {
    auto parsed = json::ParseText(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object())
        return Failf("json: cannot unmarshal {} into an object", kindName(Json(*parsed)));
    Json doc(*parsed);
    numbersAsDoubles(doc);
    return doc;
}

// A number in its shortest round-trip form: plain notation for exponents from -4 to 5, exponent
// notation (e.g. "1e+06") beyond; "NaN", "+Inf", "-Inf" and "-0" spelled out.
std::string plainNumber(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    if (f == 0) return std::signbit(f) ? "-0" : "0";
    // 64 bytes hold the shortest form of a double in both notations used here, because fixed
    // notation is reached only for small exponents. The results of to_chars are therefore not
    // checked.
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
    int exp = 0;
    auto mark = text.find('e');
    // from_chars accepts a minus sign but no plus, so a "+" after the "e" is skipped: "2.5e+05" is
    // read from "05" and gives 5.
    std::from_chars(text.data() + mark + (text[mark + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
    // 250000 has exponent 5 and goes on to "250000"; 1000000 has exponent 6 and returns as
    // "1e+06".
    if (exp < -4 || exp >= 6) return std::string(text);
    // Overwrites the buffer that text points into, so text must not be used from here on.
    auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

}  // namespace

// One mutex serves all adapters in the process, whatever file path they were given. It does not
// hold back other processes.
std::recursive_mutex& APNFileLock() {
    static std::recursive_mutex lock;
    return lock;
}

Json DefaultAPNConfig() {
    return Json{
        {"23450",
         {{"name", "Default"},
          {"country", "GB"},
          {"apns",
           Json::array({{{"desc", "Default APN"}, {"user", ""}, {"pass", ""}, {"apn", "internet"}}})}}}};
}

// The form is for reading, not for parsing back: strings carry no quotes, so the text "1" and the
// number 1 look alike.
std::string PlainText(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return v.get<std::string>();
        case Json::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case Json::value_t::null:
            return "<nil>";
        case Json::value_t::array: {
            std::string out = "[";
            for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + PlainText(v[i]);
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "map[";
            bool first = true;
            // Members come in key order: {"mtu": 1500, "apn": "internet"} gives "map[apn:internet
            // mtu:1500]".
            for (auto it = v.begin(); it != v.end(); ++it, first = false)
                out += (first ? "" : " ") + it.key() + ":" + PlainText(it.value());
            return out + "]";
        }
        default:
            return plainNumber(v.get<double>());
    }
}

// Fills each empty source on its own, so a caller can replace one and keep the rest. The Systemd
// pointer is not owned and must outlive the adapter.
DorvelCellular::DorvelCellular(CellularDevice device) : device_(std::move(device)) {
    if (!device_.Systemd) device_.Systemd = &device::DefaultSystemd();
    if (!device_.Telemetry)
        device_.Telemetry = [](std::string_view p, std::string_view t) {
            return device::GetDorvelValue(p, t);
        };
    if (!device_.Inventory)
        device_.Inventory = []() -> Result<std::vector<device::NetworkInterface>> {
            return device::GetNetworkInterfaces();
        };
    if (!device_.ToggleLink)
        device_.ToggleLink = [](const std::string& n, bool up) { return device::ToggleInterface(n, up); };
}

// ---------------------------------------------------------------- telemetry and status

std::string DorvelCellular::getSignalStrength() const {
    auto v = device_.Telemetry("net", "gsm.q");
    auto n = v ? device::WholeValue(*v) : std::nullopt;
    return n ? std::to_string(*n) : "0";
}

// The text also serves as a key into the APN file. When it is "Unknown", GetAPNConfig without a
// key normally ends in "PLMN does not exist: Unknown".
std::string DorvelCellular::getPLMN() const {
    auto v = device_.Telemetry("net", "gsm.cell0.plmn");
    auto n = v ? device::WholeValue(*v) : std::nullopt;
    return n ? std::to_string(*n) : "Unknown";
}

std::string DorvelCellular::getTechnology() const {
    auto v = device_.Telemetry("net", "gsm.rat");
    return v ? device::TechnologyName(*v) : "Unknown";
}

bool DorvelCellular::getConnected() const {
    auto v = device_.Telemetry("net", "connected");
    // A failed reading counts as disconnected, as does a value other than exactly 1.
    return v && *v == 1;
}

// The file is read anew on each call. An unreadable file, broken JSON and a "name" that is missing
// or not a string all give "Unknown".
std::string DorvelCellular::getAPN() const {
    auto text = shared::files::ReadFile(device_.LastAPNFile);
    if (!text) return "Unknown";
    auto doc = json::ParseText(*text);
    if (!doc || !doc->is_object()) return "Unknown";
    auto name = doc->find("name");
    if (name == doc->end() || !name->is_string()) return "Unknown";
    return name->get<std::string>();
}

// The values are read one after another, so they may belong to slightly different moments.
CellularStatus DorvelCellular::GetStatus() const {
    CellularStatus s;
    s.Enabled = device_.Systemd->Active(kDorvelNetService);
    s.Connected = getConnected();
    s.Operator = getPLMN();
    s.Signal = getSignalStrength();
    s.Technology = getTechnology();
    return s;
}

std::optional<std::vector<CellularInterface>> DorvelCellular::GetInterfaces() const {
    auto inventory = device_.Inventory();
    if (!inventory) return std::vector<CellularInterface>{};
    // Stays empty until the first cellular interface is found, which keeps "none found" apart from
    // the empty list returned above for a failed inventory.
    std::optional<std::vector<CellularInterface>> out;
    for (const auto& record : *inventory) {
        if (!device::IsModemPlatformInterface(record.Name)) continue;
        CellularInterface i;
        i.Name = record.Name;
        // Modem values describe the one modem and are read again for each interface; the address
        // test is what can differ between interfaces.
        i.Connected = getConnected() && !record.IPs.empty();
        i.Signal = getSignalStrength();
        i.Operator = getPLMN();
        i.Technology = getTechnology();
        i.APN = getAPN();
        i.IPsDetailed = record.IPsDetailed;
        if (!out) out.emplace();
        out->push_back(std::move(i));
    }
    return out;
}

// ---------------------------------------------------------------- service and link

Result<> DorvelCellular::CheckServiceStatus() const {
    // Asks whether the unit is enabled for boot, not whether it is running.
    if (!device_.Systemd->Enabled(kDorvelNetService)) return Fail("dorvel-net service not enabled");
    return {};
}

Result<> DorvelCellular::EnableService() const {
    // The unit enabled here is kDorvelNetEnableUnit; checking, starting, stopping and restarting
    // use kDorvelNetService.
    if (!device_.Systemd->Enable(kDorvelNetEnableUnit)) return Fail("failed to enable dorvel-net service");
    return {};
}

Result<> DorvelCellular::SetEnabled(bool enabled) const {
    if (!enabled) {
        // Stopping leaves the boot setting as it is.
        if (!device_.Systemd->Stop(kDorvelNetService)) return Fail("failed to stop dorvel-net service");
        return {};
    }
    // Enabling only makes the modem service come back after a reboot; the start decides whether the
    // modem runs now, so a refused enable (logged by the unit control) still tries the start.
    if (!CheckServiceStatus()) (void)EnableService();
    if (!device_.Systemd->Start(kDorvelNetService)) return Fail("failed to start dorvel-net service");
    return {};
}

Result<> DorvelCellular::ToggleInterface(const std::string& name, bool up) const {
    return device_.ToggleLink(name, up);
}

// ---------------------------------------------------------------- the APN file

std::unique_lock<std::recursive_mutex> DorvelCellular::LockAPNFile() const {
    // The lock lasts as long as the returned object, so the caller must keep it in a named
    // variable, and release it on the same thread.
    return std::unique_lock(APNFileLock());
}

// The caller holds the APN file lock from here until store returns; otherwise an edit made in
// between would be lost.
Result<json::Json> DorvelCellular::loadForEdit() const {
    auto text = readOptional(device_.APNFile);
    if (!text) return Wrap("failed to read APN config", text.error());
    // Tests for a missing file, not for empty text: an existing empty file goes on to the parser.
    if (!*text) return Json::object();
    auto doc = parseObject(**text);
    if (!doc) return Wrap("failed to parse existing config", doc.error());
    return doc;
}

Result<> DorvelCellular::store(const json::Json& doc) const {
    // The text is built in full, within the size limit, before the file is touched, so a refusal
    // leaves the old table in place.
    auto text = json::DumpIndent(doc, kIndent, kMaxAPNFileBytes);
    if (!text)
        return Wrap("failed to marshal APN config",
                    Error(fmt::format("the APN table would be larger than {} bytes", kMaxAPNFileBytes)));
    // Written beside the file and renamed over it: a reader sees the old or the new file, never half.
    if (auto w = shared::files::WriteFileAtomic(device_.APNFile, *text, 0644); !w)
        return Wrap("failed to write APN config", w.error());
    return {};
}

Result<json::Json> DorvelCellular::GetAPNConfig(const std::string& plmn) const {
    auto text = shared::files::ReadFile(device_.APNFile);
    // The built-in table is returned whatever plmn was asked for.
    if (!text) return DefaultAPNConfig();
    auto doc = parseObject(*text);
    if (!doc) return Wrap("failed to parse APN config", doc.error());
    std::string key = plmn;
    if (key.empty()) {
        // Without a key, a "multi" member takes precedence over the operator the modem reports.
        if (doc->contains("multi")) return Json{{"multi", (*doc)["multi"]}};
        key = getPLMN();
    }
    auto it = doc->find(key);
    if (it == doc->end()) return Failf("PLMN does not exist: {}", key);
    // The key stays around the entry, so a caller that sent none learns which was chosen: with no
    // "multi" and a modem on 23450 the answer is {"23450": {...}}.
    return Json{{key, *it}};
}

Result<> DorvelCellular::SetAPNConfig(const json::Json& changes) const {
    {
        // The inner block releases this guard before the restart, so other edits need not wait for
        // it unless the caller holds the lock too.
        auto guard = LockAPNFile();
        auto doc = loadForEdit();
        if (!doc) return std::unexpected(doc.error());
        // Replaces whole top-level members and does not merge inside them: sending {"23450":
        // {"name": "A"}} drops that entry's old "apns". A null is stored as null and removes
        // nothing. The changes must be an object, since it.key() needs one.
        for (auto it = changes.begin(); it != changes.end(); ++it) (*doc)[it.key()] = it.value();
        if (auto w = store(*doc); !w) return w;
    }
    // The file is already written here, so an error from the restart does not mean the change was
    // undone.
    if (!device_.Systemd->Restart(kDorvelNetService)) return Fail("failed to restart dorvel-net service");
    return {};
}

Result<json::Json> DorvelCellular::GetAPNList() const {
    auto text = shared::files::ReadFile(device_.APNFile);
    // A missing file is an error here, while GetAPNConfig answers with the built-in table.
    if (!text) return Wrap("failed to read APN config", text.error());
    auto doc = parseObject(*text);
    if (!doc) return Wrap("failed to parse APN config", doc.error());
    Json list = Json::object();
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        // "dns" and members that are not objects share the top level with the APNs but are not
        // listed.
        if (it.key() == "dns" || !it->is_object()) continue;
        auto name = it->find("name");
        // An entry without a name is listed as "/"; a name that is not a string is shown as text,
        // for example 5 as "5".
        list[it.key()] = Json{{"name", name == it->end() ? std::string("/") : PlainText(*name)}};
    }
    return list;
}

Result<> DorvelCellular::CreateAPN(const std::string& plmn, const json::Json& config) const {
    auto guard = LockAPNFile();
    auto doc = loadForEdit();
    if (!doc) return std::unexpected(doc.error());
    // Check and write happen under one lock, so two requests for the same key cannot both succeed.
    if (doc->contains(plmn)) return Failf("PLMN {} already exists", plmn);
    (*doc)[plmn] = config;
    return store(*doc);
}

// The sub-APN is stored beside its parent at the top level, and nothing in the file links the two.
Result<> DorvelCellular::CreateSubAPN(const std::string& parent, const std::string& sub,
                                      const json::Json& config) const {
    auto guard = LockAPNFile();
    auto doc = loadForEdit();
    if (!doc) return std::unexpected(doc.error());
    if (!doc->contains(parent)) return Failf("parent PLMN {} does not exist", parent);
    if (doc->contains(sub)) return Failf("sub-APN {} already exists", sub);
    (*doc)[sub] = config;
    return store(*doc);
}

Result<> DorvelCellular::DeleteAPN(const std::string& plmn) const {
    auto guard = LockAPNFile();
    auto text = shared::files::ReadFile(device_.APNFile);
    // Unlike the other edits, a missing file is an error here rather than an empty table.
    if (!text) return Wrap("failed to read config file", text.error());
    auto doc = parseObject(*text);
    if (!doc) return Wrap("failed to parse existing config", doc.error());
    if (!doc->contains(plmn)) return Failf("PLMN {} does not exist", plmn);
    // Removes this one member; sub-APNs created under it stay in the file.
    doc->erase(plmn);
    return store(*doc);
}

// Takes no lock, so the answer can be outdated by the next call unless the caller holds
// LockAPNFile across both.
Result<bool> DorvelCellular::HasAPN(const std::string& plmn) const {
    auto text = readOptional(device_.APNFile);
    if (!text) return Wrap("failed to read APN config", text.error());
    if (!*text) return false;
    auto doc = parseObject(**text);
    if (!doc) return Wrap("failed to parse APN config", doc.error());
    return doc->contains(plmn);
}

}  // namespace taviro::modules::cellular
