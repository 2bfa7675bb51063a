// The journal line parser of the recent-errors card: whatever journalctl prints, ParseJournal
// keeps at most ten well-formed entries, newest first, and the card's JSON answer stays valid JSON
// that carries each message back (bytes that are not UTF-8 become U+FFFD).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.hpp"
#include "internal/modules/alerts/system_alert_repository.hpp"
#include "internal/shared/json/record.hpp"

namespace alerts = taviro::modules::alerts;
namespace json = taviro::json;

namespace {

[[noreturn]] void fault(const char* what) {
    taviro::fuzz::Fault("fuzz_journal", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    // A fixed "now" keeps runs reproducible: 2025-06-15T12:00:00Z.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1749988800));
    auto entries = alerts::ParseJournal(output, now);

    if (entries.size() > alerts::kMaxSystemErrors) fault("more than ten entries");
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i > 0 && entries[i - 1].Timestamp < e.Timestamp) fault("entries not newest first");
        if (e.Priority != "critical" && e.Priority != "error") fault("priority outside its two words");
        if (e.Service.empty()) fault("empty service");
        if (auto b = e.Service.find('['); b != std::string::npos && b > 0)
            fault("service keeps its process id");
        if (e.Message.find('\n') != std::string::npos) fault("message spans lines");
        if (!e.Parsed && e.Timestamp != now) fault("unparsed time is not the time of reading");
    }

    // The card's answer: the list written as JSON must parse back, each message intact when it was
    // valid UTF-8.
    const std::string text = json::Write(entries);
    auto back = json::ParseText(text);
    if (!back || !back->is_array() || back->size() != entries.size())
        fault("answer is not the JSON list it claims");
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& m = (*back)[i]["message"];
        if (!m.is_string()) fault("message member missing");
        if (taviro::fuzz::ValidUTF8(entries[i].Message) && m.get<std::string>() != entries[i].Message)
            fault("message changed on its way through the writer");
    }
    return 0;
}
