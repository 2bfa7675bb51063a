/*
 * Keeps a ring of load samples in memory and writes it out as JSON. Record takes the exclusive
 * lock and stores one sample at index count_ % kPoints; the time, CPU, memory and interface arrays
 * share that index, so a position means the same moment in each of them. Byte counters from
 * ReadNetCounters become rates against the values kept in the interface's slot, which slotFor
 * finds or assigns. ToJSON walks the ring from oldest to newest under a shared lock.
 */
#include "internal/device/system_history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/shared/files/files.hpp"
#include "internal/shared/json/json.hpp"

namespace taviro::device {
namespace {

// Kernel interface names are shorter than IFNAMSIZ (16): they fit a string without allocating.
constexpr size_t kMaxNameBytes = 15;

std::optional<uint64_t> readCounter(const std::filesystem::path& file) {
    auto text = shared::files::ReadFile(file.string());
    if (!text) return std::nullopt;
    std::string_view s = *text;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // What is left after trimming must be one whole number: "12 34" or an empty file gives no
    // value.
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

uint16_t tenths(double percent) {
    // 12.34 percent is stored as 123; the clamp keeps the result within 0 to 1000, which fits 16
    // bits.
    return static_cast<uint16_t>(std::lround(std::clamp(percent, 0.0, 100.0) * 10));
}

// Bytes per second over `seconds`, or kUnknown when the counter went backwards.
uint32_t rate(uint64_t before, uint64_t now, double seconds, uint32_t unknown) {
    if (now < before) return unknown;
    const double perSecond = std::round(static_cast<double>(now - before) / seconds);
    // The top value is reserved for "no value", so a faster rate is held one below it and stays a
    // number.
    return perSecond >= static_cast<double>(unknown - 1) ? unknown - 1 : static_cast<uint32_t>(perSecond);
}

}  // namespace

NetCounters ReadNetCounters(const std::string& classNet) {
    NetCounters out;
    std::error_code ec;
    // The error_code overloads report failure without throwing: a missing directory gives an empty
    // map, and an error midway ends the walk with the interfaces found so far.
    for (std::filesystem::directory_iterator it(classNet, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == "lo") continue;
        auto rx = readCounter(it->path() / "statistics" / "rx_bytes");
        auto tx = readCounter(it->path() / "statistics" / "tx_bytes");
        if (rx && tx) out[name] = {*rx, *tx};
    }
    return out;
}

SystemHistory::Slot* SystemHistory::slotFor(const std::string& name) {
    std::unique_ptr<Slot>* free = nullptr;
    // The scan goes on past a free place because the name may sit in a later slot; taking the free
    // one at once could keep an interface twice.
    for (auto& s : slots_) {
        if (s && s->used && s->name == name) return s.get();
        if ((!s || !s->used) && !free) free = &s;
    }
    if (!free || name.size() > kMaxNameBytes) return nullptr;  // not kept
    if (!*free) *free = std::make_unique<Slot>();
    Slot* slot = free->get();
    slot->used = true;
    slot->seenLast = false;
    slot->name = name;
    // A reused slot still holds the rates of its former interface.
    slot->rx.fill(kUnknown);
    slot->tx.fill(kUnknown);
    return slot;
}

void SystemHistory::Record(std::chrono::system_clock::time_point at,
                           std::chrono::steady_clock::time_point mono, double cpuPercent,
                           double memoryPercent, const NetCounters& net) {
    std::unique_lock lock(mu_);
    const uint64_t n = count_;
    const size_t i = n % kPoints;
    if (!points_) points_ = std::make_unique<Points>();
    points_->time[i] = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
    points_->cpu[i] = tenths(cpuPercent);
    points_->memory[i] = tenths(memoryPercent);

    // Runs before the new counters are stored: it clears the value the previous lap left at index
    // i, and frees stale slots in time for newcomers. An interface last seen in point 100 frees
    // its place at point 820, the one that overwrites index 100.
    for (auto& place : slots_) {
        if (!place || !place->used) continue;
        Slot& s = *place;
        s.rx[i] = s.tx[i] = kUnknown;
        // Gone for a whole window: none of its values is left, so its place is free again.
        if (!net.contains(s.name) && n - s.lastSeen >= kPoints) s.used = false;
        if (!net.contains(s.name)) s.seenLast = false;
    }
    for (const auto& [name, counters] : net) {
        Slot* s = slotFor(name);
        if (!s) continue;
        const double seconds = std::chrono::duration<double>(mono - s->previousAt).count();
        // A new slot has no earlier counters to compare with; seenLast is false there, so the time
        // difference above goes unused.
        if (s->seenLast && seconds > 0) {
            s->rx[i] = rate(s->previous.RxBytes, counters.RxBytes, seconds, kUnknown);
            s->tx[i] = rate(s->previous.TxBytes, counters.TxBytes, seconds, kUnknown);
        }
        s->previous = counters;
        s->previousAt = mono;
        s->seenLast = true;
        s->lastSeen = n;
    }
    ++count_;
}

std::string SystemHistory::ToJSON(int64_t since) const {
    std::shared_lock lock(mu_);
    std::vector<size_t> points;  // indexes, oldest first
    // With 1000 points recorded, first is 280: the walk covers points 280 to 999, at indexes 280
    // to 719 and then 0 to 279. With none recorded the loop does not run, so the null points_ is
    // not touched.
    const uint64_t first = count_ > kPoints ? count_ - kPoints : 0;
    for (uint64_t n = first; n < count_; ++n)
        if (points_->time[n % kPoints] > since) points.push_back(n % kPoints);

    std::string out;
    out.reserve(64 + points.size() * (12 + 12) + kInterfaces * points.size() * 16);
    auto list = [&](std::string_view key, auto&& value) {
        out += '"';
        out += key;
        out += "\":[";
        for (size_t k = 0; k < points.size(); ++k) {
            if (k) out += ',';
            value(points[k]);
        }
        out += ']';
    };
    auto number = [&](auto v) { out += std::to_string(v); };
    auto rateAt = [&](const std::array<uint32_t, kPoints>& values) {
        return [&](size_t i) { values[i] == kUnknown ? void(out += "null") : number(values[i]); };
    };

    out += "{\"interval\":" + std::to_string(kIntervalSeconds) + ',';
    list("time", [&](size_t i) { number(points_->time[i]); });
    out += ',';
    list("cpu", [&](size_t i) { json::AppendFloat(out, points_->cpu[i] / 10.0); });
    out += ',';
    list("memory", [&](size_t i) { json::AppendFloat(out, points_->memory[i] / 10.0); });
    out += ",\"interfaces\":[";

    std::vector<const Slot*> used;
    for (const auto& s : slots_)
        if (s && s->used) used.push_back(s.get());
    // Slots are in order of assignment, which changes as places are reused.
    std::sort(used.begin(), used.end(), [](const Slot* a, const Slot* b) { return a->name < b->name; });
    for (size_t k = 0; k < used.size(); ++k) {
        if (k) out += ',';
        out += "{\"name\":";
        json::AppendString(out, used[k]->name);
        out += ',';
        list("rx", rateAt(used[k]->rx));
        out += ',';
        list("tx", rateAt(used[k]->tx));
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace taviro::device
