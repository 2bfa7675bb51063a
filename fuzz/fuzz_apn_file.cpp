// The APN file operations of the cellular adapter on a real file: any starting file, then a few
// edits (set, create, create sub-APN, delete) and reads with fuzzed keys and configurations. An
// edit that fails leaves the file byte for byte as it was; one that succeeds leaves a JSON object
// holding the change and every other member unchanged, with <, > and & escaped.
//
// Input: "file\0ops\0arg\0arg..." where each byte of ops is one operation and the args (keys and
// JSON configurations) are taken in turn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "internal/modules/cellular/cellular_device.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/json/record.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
namespace cellular = taviro::modules::cellular;
namespace json = taviro::json;

namespace {

[[noreturn]] void fault(const char* what) {
    taviro::fuzz::Fault("fuzz_apn_file", what);
}

// Every unit change succeeds and every question answers yes, with nothing recorded.
class QuietSystemd final : public taviro::device::Systemd {
  private:
    taviro::Result<bool> change(taviro::device::UnitChange, const std::string&, bool) const override {
        return false;
    }
    taviro::Result<> reload() const override { return {}; }
    bool ask(taviro::device::UnitQuery, const std::string&) const override { return true; }
};

std::optional<std::string> readFile(const std::string& path) {
    auto text = taviro::shared::files::ReadFile(path);
    if (!text) return std::nullopt;
    return *text;
}

// Numbers of the APN file are held as double-precision values (so integers past 2^53 round).
void asDoubles(json::Json& j) {
    if (j.is_number())
        j = j.get<double>();
    else if (j.is_structured())
        for (auto& e : j) asDoubles(e);
}

// The file as the adapter reads it, or nothing when it is missing or not a JSON object.
std::optional<json::Json> document(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = json::ParseText(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    json::Json doc(*parsed);
    asDoubles(doc);
    return doc;
}

// Every member of `before` except `changed` is in `after` with an equal value.
void othersKept(const json::Json& before, const json::Json& after, const std::string& changed) {
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (it.key() == changed) continue;
        auto found = after.find(it.key());
        if (found == after.end() || *found != *it) fault("an edit changed a member it did not name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const taviro::testing::TempDir tmp;
    static const QuietSystemd systemd;
    const std::string path = (tmp.Path() / "apn.json").string();

    std::vector<std::string_view> parts;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (size_t i = 0; i < 12; ++i) {
        auto z = in.find('\0');
        parts.push_back(in.substr(0, z));
        if (z == std::string_view::npos) break;
        in.remove_prefix(z + 1);
    }
    std::error_code ec;
    fs::remove(path, ec);
    // An empty first part stands for a missing file.
    if (!parts[0].empty() && !taviro::shared::files::WriteFileAtomic(path, std::string(parts[0]), 0644))
        fault("cannot write the starting file");
    const std::string_view ops = parts.size() > 1 ? parts[1] : std::string_view{};

    cellular::CellularDevice device;
    device.Systemd = &systemd;
    device.Telemetry = [](std::string_view, std::string_view) -> taviro::Result<double> {
        return taviro::Fail("no value");
    };
    device.APNFile = path;
    device.LastAPNFile = (tmp.Path() / "net-last-apn").string();
    const cellular::DorvelCellular repo(device);

    size_t next = 2;
    auto arg = [&]() -> std::string {
        if (parts.size() <= 2) return "23450";
        std::string a(parts[next]);
        next = next + 1 < parts.size() ? next + 1 : 2;
        return a;
    };
    auto config = [&]() -> json::Json {
        std::string text = arg();
        auto parsed = json::ParseText(text);
        if (parsed && parsed->is_object()) return json::Json(*parsed);
        return json::Json{{"name", text}};
    };

    for (size_t i = 0; i < ops.size() && i < 6; ++i) {
        const auto before = readFile(path);
        const auto beforeDoc = document(before);
        std::string key;
        taviro::Result<> done;
        switch (static_cast<unsigned char>(ops[i]) % 6) {
            case 0: {
                key = arg();
                json::Json changes = json::Json::object();
                changes[key] = config();
                done = repo.SetAPNConfig(changes);
                break;
            }
            case 1:
                key = arg();
                done = repo.CreateAPN(key, config());
                break;
            case 2: {
                const std::string parent = arg();
                key = arg();
                done = repo.CreateSubAPN(parent, key, config());
                break;
            }
            case 3:
                key = arg();
                done = repo.DeleteAPN(key);
                break;
            case 4: {
                auto list = repo.GetAPNList();
                if (list)
                    for (auto it = list->begin(); it != list->end(); ++it)
                        if (!it->is_object() || it->size() != 1 || !(*it)["name"].is_string())
                            fault("APN list entry is not {name: text}");
                continue;
            }
            default:
                (void)repo.GetAPNConfig(arg());
                continue;
        }
        const auto after = readFile(path);
        if (!done) {
            if (after != before) fault("a failed edit changed the file");
            continue;
        }
        // Keys reach the adapter from JSON bodies or as names already in the file, so they are
        // UTF-8; other bytes are written as U+FFFD and could not be found again.
        if (!taviro::fuzz::ValidUTF8(key)) continue;
        const auto afterDoc = document(after);
        if (!afterDoc) fault("a successful edit left no JSON object");
        if (after->find_first_of("<>&") != std::string::npos) fault("<, > or & written unescaped");
        if (beforeDoc) othersKept(*beforeDoc, *afterDoc, key);
        const bool deleted = static_cast<unsigned char>(ops[i]) % 6 == 3;
        auto has = repo.HasAPN(key);
        if (!has || *has == deleted) fault("the edited member is not where the edit put it");
    }
    return 0;
}
