#pragma once
// The system journal's recent entries, read from `journalctl` in its JSON form, newest first,
// optionally of one unit and down to one priority.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/device/process.hpp"
#include "internal/shared/json/record.hpp"
#include "internal/shared/result.hpp"

namespace taviro::modules::logs {

struct JournalEntry {
    int64_t Time = 0;  // epoch seconds
    std::string Unit;
    std::string Identifier;
    int Priority = 6;
    std::optional<std::string> Message;  // null when journalctl leaves a long field out
};

template <class F>
void Fields(F& f, JournalEntry& e) {
    f("time", e.Time);
    f("unit", e.Unit);
    f("identifier", e.Identifier);
    f("priority", e.Priority);
    f("message", e.Message);
}

struct JournalQuery {
    std::string Unit;             // empty: every unit
    std::optional<int> Priority;  // 0 (emerg) to 7 (debug): that priority and the more urgent ones
    int Lines = 100;
};

inline constexpr int kMaxJournalLines = 1000;

// A unit name as systemd writes one (letters, digits and ":-_.@\"), at most 256 bytes, not an option.
[[nodiscard]] bool IsValidUnitName(std::string_view unit);
// "0".."7" or the names "emerg" .. "debug"; nullopt otherwise.
[[nodiscard]] std::optional<int> ParsePriority(std::string_view text);

// The argument vector of one query. journalctl prints at most 4096 bytes of a field (longer ones
// as null), which bounds the output with the line count.
[[nodiscard]] std::vector<std::string> JournalCommand(const JournalQuery& q);
// The entries of `journalctl -o json` output in its order; lines that do not parse are skipped.
[[nodiscard]] std::vector<JournalEntry> ParseJournalJson(std::string_view output);

class JournalReader {
  public:
    explicit JournalReader(const device::CommandRunner& runner = device::DefaultRunner()) : runner_(runner) {}
    [[nodiscard]] Result<std::vector<JournalEntry>> Recent(const JournalQuery& q) const;

  private:
    const device::CommandRunner& runner_;
};

}  // namespace taviro::modules::logs
