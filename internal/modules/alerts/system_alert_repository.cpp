/*
 * Runs journalctl and turns its text into error entries. Each line is split at its first colon and
 * space into a prefix and a message, and the prefix gives the time and the service. The small
 * parsers take a view by reference and remove what they match from its front, so they must be
 * called in reading order. A time that does not parse does not drop the line.
 */
#include "internal/modules/alerts/system_alert_repository.hpp"
#include "internal/shared/text/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace taviro::modules::alerts {
namespace {

using shared::text::kSpace;

using shared::text::Trim;

// Splits on runs of whitespace, so a day padded with two spaces yields no empty field. The results
// are views into the caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while ((i = s.find_first_not_of(kSpace, i)) != std::string_view::npos) {
        size_t end = s.find_first_of(kSpace, i);
        if (end == std::string_view::npos) end = s.size();
        out.push_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

// Reads 1 to `most` digits (exactly `most` when `fixed`) from the front of `s`.
std::optional<int> number(std::string_view& s, size_t most, bool fixed) {
    size_t n = 0;
    while (n < s.size() && n < most && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    // On failure the view is left untouched; digits are removed only after a match.
    if (n == 0 || (fixed && n != most)) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    s.remove_prefix(n);
    return v;
}

bool literal(std::string_view& s, char ch) {
    if (s.empty() || s.front() != ch) return false;
    s.remove_prefix(1);
    return true;
}

// "Mar 1 14:00:05" (month abbreviation in any letter case, day of one or two digits, hour of one or
// two) as that moment of `year`, taken as UTC. Days are checked against the month of a leap year,
// so 29 February of another year moves on to 1 March.
std::optional<std::chrono::system_clock::time_point> parseJournalTime(std::string_view month,
                                                                      std::string_view day,
                                                                      std::string_view clock, int year) {
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    auto m = std::find(kMonths.begin(), kMonths.end(), shared::text::ToLower(month));
    if (m == kMonths.end()) return std::nullopt;
    // The index counts from 0, as tm_mon expects: "Mar" gives 2.
    const int mon = static_cast<int>(m - kMonths.begin());

    auto d = number(day, 2, false);
    // At most two digits are read, so "123" leaves a "3" behind and is refused by the empty check.
    if (!d || !day.empty() || *d < 1 || *d > kDays[mon]) return std::nullopt;

    auto hh = number(clock, 2, false);
    if (!hh || *hh > 23 || !literal(clock, ':')) return std::nullopt;
    auto mm = number(clock, 2, true);
    if (!mm || *mm > 59 || !literal(clock, ':')) return std::nullopt;
    auto ss = number(clock, 2, true);
    if (!ss || *ss > 59) return std::nullopt;
    std::chrono::nanoseconds fraction{0};
    // A separator with no digit after it is not consumed, so "14:00:05." fails the final empty
    // check.
    if (clock.size() >= 2 && (clock[0] == '.' || clock[0] == ',') &&
        std::isdigit(static_cast<unsigned char>(clock[1]))) {
        clock.remove_prefix(1);
        int64_t ns = 0;
        size_t n = 0;
        for (; n < clock.size() && std::isdigit(static_cast<unsigned char>(clock[n])); ++n)
            if (n < 9) ns = ns * 10 + (clock[n] - '0');
        // Scales the digits read to nanoseconds: ".25" gives 25 after two digits, and seven more
        // steps make it 250000000. Digits past the ninth are consumed but ignored.
        for (size_t k = n; k < 9; ++k) ns *= 10;
        fraction = std::chrono::nanoseconds(ns);
        clock.remove_prefix(n);
    }
    if (!clock.empty()) return std::nullopt;

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = *d;
    tm.tm_hour = *hh;
    tm.tm_min = *mm;
    tm.tm_sec = *ss;
    std::time_t t = ::timegm(&tm);
    return std::chrono::system_clock::from_time_t(t) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

int localYear(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

}  // namespace

std::vector<SystemError> ParseJournal(std::string_view output, std::chrono::system_clock::time_point now) {
    const int year = localYear(now);
    std::vector<SystemError> entries;
    // The limit counts kept entries, so skipped lines do not use it up. It applies before sorting.
    while (!output.empty() && entries.size() < kMaxSystemErrors) {
        auto nl = output.find('\n');
        std::string_view line = Trim(output.substr(0, nl));
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);

        // journalctl prints its own notes this way, such as "-- No entries --".
        if (line.empty() || line.starts_with("--")) continue;
        if (shared::text::ToLower(line).find("errors(0/0)") != std::string::npos) continue;
        // The colons inside the clock have no space after them, so the first match ends the
        // prefix. Later ones stay in the message.
        auto colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        auto prefix = fields(line.substr(0, colon));
        // Month, day, clock, host and service must all be there, since prefix[4] is read below.
        if (prefix.size() < 5) continue;

        SystemError e;
        std::string_view service = prefix[4];
        // "sshd[812]" becomes "sshd". A name that begins with the bracket is kept whole, as
        // cutting it would leave nothing.
        if (auto bracket = service.find('['); bracket != std::string_view::npos && bracket > 0)
            service = service.substr(0, bracket);
        e.Service = std::string(service);
        if (auto when = parseJournalTime(prefix[0], prefix[1], prefix[2], year)) {
            e.Timestamp = *when;
            e.Parsed = true;
        } else {
            // With the reading time, such an entry sorts ahead of older ones.
            e.Timestamp = now;
        }
        e.Message = std::string(line.substr(colon + 2));
        // The search runs on a lowercase copy, so the message keeps its own letter case.
        std::string text = shared::text::ToLower(e.Message);
        e.Priority = text.find("critical") != std::string::npos || text.find("fatal") != std::string::npos
                         ? "critical"
                         : "error";
        entries.push_back(std::move(e));
    }
    // Newest first: each place takes any later entry that is strictly newer.
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = i + 1; j < entries.size(); ++j)
            if (entries[i].Timestamp < entries[j].Timestamp) std::swap(entries[i], entries[j]);
    return entries;
}

Result<std::vector<SystemError>> SystemAlertRepository::GetSystemErrors() const {
    // The 10 matches kMaxSystemErrors; raising that constant alone would not list more.
    auto run = runner_.Run({"journalctl", "-p", "err", "-n", "10", "--no-pager", "-o", "short"});
    // Failure becomes an empty success, so the handler's 500 reply is not reached through this
    // repository.
    if (!run || run->status != 0) return std::vector<SystemError>{};
    return ParseJournal(run->out, std::chrono::system_clock::now());
}

}  // namespace taviro::modules::alerts
