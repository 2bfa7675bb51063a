/*
 * Turns a journal query into a journalctl argument vector and its line-by-line JSON output into
 * entries. Recent ties the steps together: it builds the arguments, runs them and parses standard
 * output only after exit status 0. The helpers hold no state, and JournalCommand adds the unit and
 * line count without checking them, so callers validate first.
 */
#include "internal/modules/logs/journal.hpp"

#include <array>
#include <charconv>

#include "internal/shared/json/json.hpp"

namespace taviro::modules::logs {
namespace {

constexpr std::array<std::string_view, 8> kPriorityNames = {"emerg",   "alert",  "crit", "err",
                                                            "warning", "notice", "info", "debug"};

// Yields an empty string for a missing, null or otherwise typed field, so callers need no separate
// check. In a byte array, elements outside 0 to 255 are dropped: [72, 105] becomes "Hi".
std::string textOf(const json::Json& field) {
    if (field.is_string()) return field.get<std::string>();
    // A field that is not valid UTF-8 comes as an array of its bytes.
    if (field.is_array()) {
        std::string out;
        for (const auto& b : field)
            if (b.is_number_unsigned() && b.get<unsigned>() < 256)
                out.push_back(static_cast<char>(b.get<unsigned>()));
        return out;
    }
    return {};
}

}  // namespace

bool IsValidUnitName(std::string_view unit) {
    if (unit.empty() || unit.size() > 256 || unit.front() == '-') return false;
    for (char ch : unit) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  ch == ':' || ch == '-' || ch == '_' || ch == '.' || ch == '@' || ch == '\\';
        if (!ok) return false;
    }
    return true;
}

// The position in kPriorityNames is the numeric priority, so the table's order matters: "warning"
// gives 4. The size test keeps "10" from being read as 1.
std::optional<int> ParsePriority(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') return text[0] - '0';
    for (size_t i = 0; i < kPriorityNames.size(); ++i)
        if (text == kPriorityNames[i]) return static_cast<int>(i);
    return std::nullopt;
}

std::vector<std::string> JournalCommand(const JournalQuery& q) {
    std::vector<std::string> argv = {
        "journalctl", "--no-pager",
        "--reverse",  "-o",
        "json",       "--output-fields=MESSAGE,PRIORITY,_SYSTEMD_UNIT,SYSLOG_IDENTIFIER",
        "-n",         std::to_string(q.Lines)};
    if (q.Priority) {
        argv.push_back("-p");
        argv.push_back(std::to_string(*q.Priority));
    }
    if (!q.Unit.empty()) {
        argv.push_back("-u");
        argv.push_back(q.Unit);
    }
    return argv;
}

std::vector<JournalEntry> ParseJournalJson(std::string_view output) {
    std::vector<JournalEntry> out;
    while (!output.empty()) {
        auto nl = output.find('\n');
        // Without a final newline, nl is npos and substr takes all that remains, so the last line
        // is still parsed.
        std::string_view line = output.substr(0, nl);
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        // The false argument makes a syntax error return a discarded value instead of throwing, so
        // one bad line costs only itself.
        auto doc = json::Json::parse(line, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) continue;
        JournalEntry e;
        std::string stamp = textOf(doc.value("__REALTIME_TIMESTAMP", json::Json()));
        int64_t micros = 0;
        auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), micros);
        // A missing timestamp arrives here as an empty string, which from_chars rejects, so the
        // entry is skipped rather than dated 1970.
        if (ec != std::errc() || end != stamp.data() + stamp.size()) continue;
        e.Time = micros / 1000000;
        e.Unit = textOf(doc.value("_SYSTEMD_UNIT", json::Json()));
        e.Identifier = textOf(doc.value("SYSLOG_IDENTIFIER", json::Json()));
        std::string prio = textOf(doc.value("PRIORITY", json::Json()));
        // An absent or unknown priority leaves the default of 6.
        if (auto p = ParsePriority(prio)) e.Priority = *p;
        if (auto m = doc.find("MESSAGE"); m != doc.end() && !m->is_null()) e.Message = textOf(*m);
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<JournalEntry>> JournalReader::Recent(const JournalQuery& q) const {
    auto run = runner_.Run(JournalCommand(q));
    if (!run) return std::unexpected(run.error());
    if (run->status != 0) {
        std::string err = run->err;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
        // Only the last line of the error output is reported. Trailing line breaks must go first,
        // or this would find the final one and leave nothing.
        if (auto nl = err.rfind('\n'); nl != std::string::npos) err = err.substr(nl + 1);
        if (err.empty()) return Failf("journalctl: exit status {}", run->status);
        return Fail(err);
    }
    return ParseJournalJson(run->out);
}

}  // namespace taviro::modules::logs
