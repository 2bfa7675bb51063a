/*
 * Reads the device's load and identity from system files, statfs and one command, and serves them
 * from memory. Free functions parse one kind of figure apiece and fall back to a fixed value when
 * the source cannot be read. SystemCache calls them from three background threads and stores the
 * results in two structures, stats and details, under a lock apiece, so that readers get a copy
 * without touching the sources. The stats thread also adds a point to the history after its
 * refresh. StartSystemCache fills the process-wide cache first and then starts the threads.
 */
#include "internal/device/system_sampler.hpp"

#include <sys/statfs.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "internal/device/stoppable_sleep.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::device {
namespace {

using shared::text::kSpace;

using shared::text::Trim;

std::string_view trimQuotes(std::string_view s) {
    auto first = s.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of('"') - first + 1);
}

// The views point into `text`, which must outlive them. Even an empty text gives one line, so
// callers may take front(), and a final newline adds an empty last line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        text.remove_prefix(nl + 1);
    }
}

// The white-space separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
    // These views share the storage of `line`; a run of white space counts as one separator, so no
    // field is empty.
    std::vector<std::string_view> out;
    while (true) {
        auto start = line.find_first_not_of(kSpace);
        if (start == std::string_view::npos) return out;
        line.remove_prefix(start);
        auto end = line.find_first_of(kSpace);
        out.push_back(line.substr(0, end));
        if (end == std::string_view::npos) return out;
        line.remove_prefix(end);
    }
}

std::optional<uint64_t> parseUint(std::string_view s) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // "12kB" is refused as a whole rather than read as 12.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// A leading '+' is accepted as the only sign ("+45000"); from_chars takes '-' itself.
std::string_view dropPlus(std::string_view s) {
    // "+-5" keeps its plus, which from_chars then rejects.
    if (s.starts_with('+') && !s.substr(1).starts_with('-')) s.remove_prefix(1);
    return s;
}

std::optional<int64_t> parseInt(std::string_view s) {
    s = dropPlus(s);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parseFloat(std::string_view s) {
    s = dropPlus(s);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::string> readFile(const std::string& path) {
    auto text = shared::files::ReadFile(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string utcDateTime(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    return buf;
}

struct DiskFigures {
    double totalMB;
    double availableMB;
};

std::optional<DiskFigures> diskFigures(const std::string& root) {
    struct statfs st {};
    if (::statfs(root.c_str(), &st) != 0) return std::nullopt;
    // Widening to 64 bits before multiplying keeps large disks from overflowing where the statfs
    // fields are 32 bits wide. f_bavail leaves out blocks reserved for root, so they count as
    // used.
    auto bsize = static_cast<uint64_t>(st.f_bsize);
    return DiskFigures{static_cast<double>(static_cast<uint64_t>(st.f_blocks) * bsize) / 1024 / 1024,
                       static_cast<double>(static_cast<uint64_t>(st.f_bavail) * bsize) / 1024 / 1024};
}

}  // namespace

// ---------------------------------------------------------------- CPU

void CPUManager::updateCPU(const std::string& statPath) {
    std::unique_lock lock(mu_);
    auto text = readFile(statPath);
    if (!text) return;
    auto first = fields(lines(*text).front());
    // The first line needs the label and seven counters; a shorter or different one leaves the
    // average as it was.
    if (first.size() < 8 || first[0] != "cpu") return;
    std::array<uint64_t, 7> current{};
    for (size_t i = 0; i < current.size(); ++i) current[i] = parseUint(first[i + 1]).value_or(0);
    // The counters are running totals, so the first reading can only serve as the base for the
    // next.
    if (!initialized_) {
        previous_ = current;
        initialized_ = true;
        return;
    }
    uint64_t total = 0;
    for (size_t i = 0; i < current.size(); ++i) total += current[i] - previous_[i];
    // Index 3 is idle time; the other six, waiting for I/O included, count as busy. With 500 ticks
    // passed and 400 of them idle, the sample is 20 percent.
    uint64_t idle = current[3] - previous_[3];
    previous_ = current;
    // Two reads within one tick show no difference, and the division below needs a non-zero total.
    if (total == 0) return;
    double sample = static_cast<double>(total - idle) / static_cast<double>(total) * 100;
    history_.push_back(sample);
    if (history_.size() > kHistory) history_.pop_front();
    double sum = 0;
    for (double s : history_) sum += s;
    average_ = std::round(sum / static_cast<double>(history_.size()) * 10) / 10;
}

double CPUManager::Average() const {
    std::shared_lock lock(mu_);
    return average_;
}

double getCPUUsage(CPUManager& cpu, const std::string& statPath) {
    // Each call takes a new reading, so the time between calls is the window that one sample
    // covers.
    cpu.updateCPU(statPath);
    double average = cpu.Average();
    if (average < 0 || average > 100) return 0;
    return average;
}

// ---------------------------------------------------------------- memory, disk, load

double getMemoryUsage(const std::string& meminfoPath) {
    auto text = readFile(meminfoPath);
    if (!text) return 0;
    double total = 0, available = 0;
    for (auto line : lines(*text)) {
        auto f = fields(line);
        if (f.size() < 3) continue;
        if (f[0] == "MemTotal:") total = parseFloat(f[1]).value_or(0);
        if (f[0] == "MemAvailable:") available = parseFloat(f[1]).value_or(0);
        if (total > 0 && available > 0) break;
    }
    // 1000000 kB in total with 750000 available gives 25 percent.
    if (total > 0 && available <= total) return std::round((total - available) / total * 100 * 10) / 10;
    return 0;
}

std::string getMemoryInfo(const std::string& meminfoPath) {
    auto text = readFile(meminfoPath);
    if (!text) return "Unknown RAM";
    double kb = 0;
    for (auto line : lines(*text)) {
        auto f = fields(line);
        if (f.size() >= 2 && f[0] == "MemTotal:") {
            kb = parseFloat(f[1]).value_or(0);
            break;
        }
    }
    // 4194304 kB prints as "4.0 GB RAM", and a file without MemTotal as "0.0 GB RAM".
    return fmt::format("{:.1f} GB RAM", kb / 1024 / 1024);
}

double getDiskUsage(const std::string& root) {
    auto d = diskFigures(root);
    // A filesystem that reports no blocks would otherwise lead to a division by zero.
    if (!d || !(d->totalMB > 0)) return 0;
    return (d->totalMB - d->availableMB) / d->totalMB * 100;
}

std::string getDiskInfo(const std::string& root) {
    auto d = diskFigures(root);
    if (!d) return "Unknown Disk";
    return fmt::format("{:.0f}/{:.0f} MB", d->totalMB - d->availableMB, d->totalMB);
}

std::string getLoadAverage(const std::string& loadavgPath) {
    auto text = readFile(loadavgPath);
    if (!text) return "0.00";
    auto f = fields(*text);
    if (f.empty()) return "0.00";
    // The first field is the average over the last minute; it is passed on as text, unparsed.
    return std::string(f[0]);
}

// ---------------------------------------------------------------- uptime, temperature

std::string getUptime(const std::string& uptimePath) {
    auto text = readFile(uptimePath);
    if (!text) return "0s";
    auto f = fields(*text);
    if (f.empty()) return "0s";
    auto seconds = parseFloat(f[0]);
    // A double beyond the range of int64_t, about 9.22e18, has no defined conversion. Written as a
    // negation, the test also refuses NaN, which from_chars accepts.
    if (!seconds || !(std::fabs(*seconds) < 9.2e18)) return "0s";
    auto s = static_cast<int64_t>(*seconds);
    // 93784 seconds print as "1d 2h 3m"; the 4 seconds left over are dropped.
    int64_t days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60;
    if (days > 0) return fmt::format("{}d {}h {}m", days, hours, minutes);
    if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
    return fmt::format("{}m", minutes);
}

std::string getTemperature(const std::vector<std::string>& files) {
    // Files are tried in the given order, and one that is missing or not a whole number passes the
    // turn to the next. The division truncates: 47850 shows as 47°C.
    for (const auto& file : files) {
        auto text = readFile(file);
        if (!text) continue;
        auto n = parseInt(Trim(*text));
        if (!n) continue;
        // Sensors report millidegrees; small magnitudes are taken as whole degrees already. Below
        // zero the same rule holds, so -5000 is -5°C.
        int64_t degrees = (*n > 1000 || *n < -1000) ? *n / 1000 : *n;
        return fmt::format("{}°C", degrees);
    }
    return "N/A";
}

// ---------------------------------------------------------------- identity

std::string getSerial(const std::string& serialPath, const CommandRunner& runner) {
    if (auto text = readFile(serialPath)) {
        auto serial = Trim(*text);
        if (!serial.empty()) return std::string(serial);
    }
    // Reached only when the file is missing or blank. A failure of the command is not reported;
    // the answer is then "N/A".
    if (auto out = runner.Output({"dmidecode", "-s", "system-serial-number"})) {
        auto serial = Trim(*out);
        if (!serial.empty() && serial != "Not Specified") return std::string(serial);
    }
    return "N/A";
}

std::string getCPUInfo(const std::string& cpuinfoPath) {
    auto text = readFile(cpuinfoPath);
    if (!text) return "Unknown CPU";
    std::string part, model;
    std::set<std::string, std::less<>> processors;
    for (auto line : lines(*text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = Trim(line.substr(0, colon));
        auto value = Trim(line.substr(colon + 1));
        if (key == "CPU part" && part.empty())
            part = value;
        else if (key == "processor")
            processors.emplace(value);
        else if (key == "model name" && model.empty())
            model = value;
    }
    // ARM kernels commonly list a part number in place of a model name. A part outside this table,
    // such as 0xd05, shows as "ARM CPU (0xd05)".
    if (model.empty()) {
        if (part == "0xd03")
            model = "ARM Cortex-A53";
        else if (part == "0xd08")
            model = "ARM Cortex-A72";
        else if (part == "0xd0b")
            model = "ARM Cortex-A76";
        else if (!part.empty())
            model = "ARM CPU (" + part + ")";
        else
            model = "Unknown CPU";
    }
    // A file without processor lines counts as one core.
    return fmt::format("{} ({} cores)", model, processors.empty() ? 1 : processors.size());
}

std::string getMachine(const std::string& osReleasePath) {
    auto text = readFile(osReleasePath);
    if (!text) return "Unknown";
    for (auto line : lines(*text)) {
        if (line.starts_with("MACHINE=")) return std::string(trimQuotes(line.substr(8)));
    }
    return "Unknown";
}

std::string getFirmware(const std::string& osReleasePath) {
    auto text = readFile(osReleasePath);
    if (!text) return "Unknown";
    constexpr std::string_view kPretty = "PRETTY_NAME=", kVersion = "META_ULVANE_APP_VERSION=";
    std::string pretty, version;
    for (auto line : lines(*text)) {
        // There is no early exit: when a key occurs twice the last one counts, unlike in
        // getMachine, which stops at the first.
        if (line.starts_with(kPretty)) pretty = trimQuotes(line.substr(kPretty.size()));
        if (line.starts_with(kVersion)) version = trimQuotes(line.substr(kVersion.size()));
    }
    if (!version.empty()) return pretty + "/" + version;
    if (!pretty.empty()) return pretty;
    return "Unknown";
}

// ---------------------------------------------------------------- the cache

SystemCache::SystemCache(SystemPaths paths, const CommandRunner& runner)
    : paths_(std::move(paths)), runner_(runner) {
    details_.DateTime = utcDateTime(std::chrono::system_clock::now());
}

SystemCache::~SystemCache() {
    // Asking the threads to stop together lets them wind down in parallel; the jthread destructors
    // ask and join one at a time, which would add up the waits.
    for (auto& s : samplers_) s.request_stop();
}

SystemStats SystemCache::GetCachedSystemStats() const {
    std::shared_lock lock(statsMu_);
    return stats_;
}

SystemDetails SystemCache::GetCachedSystemDetails() const {
    std::shared_lock lock(detailsMu_);
    return details_;
}

void SystemCache::updateSystemStats() {
    // The lock is held while the files are read, so readers get figures of one refresh together
    // but may wait for it. CPUManager's own lock is taken inside this one.
    std::unique_lock lock(statsMu_);
    stats_.CPUUsage = getCPUUsage(cpu_, paths_.Stat);
    stats_.MemoryUsage = getMemoryUsage(paths_.MemInfo);
    stats_.Uptime = getUptime(paths_.Uptime);
    stats_.LoadAvg = getLoadAverage(paths_.LoadAvg);
    stats_.Temperature = getTemperature(paths_.Temperature);
    stats_.CPUInfo = getCPUInfo(paths_.CPUInfo);
    stats_.MemoryInfo = getMemoryInfo(paths_.MemInfo);
    stats_.LastUpdate = std::chrono::system_clock::now();
}

void SystemCache::updateSystemDisk() {
    std::unique_lock lock(statsMu_);
    stats_.DiskUsage = getDiskUsage(paths_.DiskRoot);
    stats_.DiskInfo = getDiskInfo(paths_.DiskRoot);
}

void SystemCache::updateSystemDetails() {
    std::unique_lock lock(detailsMu_);
    details_.DateTime = utcDateTime(std::chrono::system_clock::now());
    details_.Uptime = getUptime(paths_.Uptime);
    // getSerial answers "N/A" when it finds nothing, which also closes this branch, so a failed
    // search does not start the command again at the next refresh. Machine and firmware are filled
    // along with the serial and hinge on it alone.
    if (details_.Serial == "Unknown") {
        details_.Serial = getSerial(paths_.Serial, runner_);
        details_.Machine = getMachine(paths_.OSRelease);
        details_.FirmwareVersion = getFirmware(paths_.OSRelease);
    }
}

void SystemCache::recordHistory() {
    // Works on a copy, so statsMu_ is free while the network counters are read and the history
    // takes its own lock.
    const SystemStats stats = GetCachedSystemStats();
    history_.Record(std::chrono::system_clock::now(), std::chrono::steady_clock::now(), stats.CPUUsage,
                    stats.MemoryUsage, ReadNetCounters(paths_.NetClass));
}

void SystemCache::StartSamplers(SamplerPeriods periods) {
    // The sleep comes first, so the first refresh runs one period after the start and the caller
    // does the initial fill. The threads hold `this`: the object must neither move nor go away
    // while they run.
    auto sampler = [this](std::chrono::milliseconds period, void (SystemCache::*refresh)()) {
        return std::jthread([this, period, refresh](std::stop_token stop) {
            while (SleepFor(stop, period)) (this->*refresh)();
        });
    };
    // Refresh and record share a thread, so a point follows the stats it is taken from.
    samplers_.push_back(std::jthread([this, period = periods.Stats](std::stop_token stop) {
        while (SleepFor(stop, period)) {
            updateSystemStats();
            recordHistory();
        }
    }));
    samplers_.push_back(sampler(periods.Disk, &SystemCache::updateSystemDisk));
    samplers_.push_back(sampler(periods.Details, &SystemCache::updateSystemDetails));
}

namespace {

struct ProcessCache {
    // dmidecode runs at most once, at start-up; a hung one must not hold the start for long.
    CommandRunner runner{std::chrono::seconds(10)};
    // Declared after runner because it is constructed from it; members are destroyed in reverse
    // order, so runner outlives the sampler threads.
    SystemCache cache{SystemPaths{}, runner};
    std::once_flag started;
};

ProcessCache& processCache() {
    static ProcessCache p;
    return p;
}

}  // namespace

void StartSystemCache() {
    auto& p = processCache();
    // A second caller waits here until the first fill is done, so whoever returns finds the cache
    // filled. The first updateSystemStats takes the base reading for the CPU; the first sample
    // comes with the stats thread.
    std::call_once(p.started, [&] {
        p.cache.updateSystemStats();
        p.cache.updateSystemDisk();
        p.cache.updateSystemDetails();
        p.cache.StartSamplers();
    });
}

SystemStats GetCachedSystemStats() {
    return processCache().cache.GetCachedSystemStats();
}

SystemDetails GetCachedSystemDetails() {
    return processCache().cache.GetCachedSystemDetails();
}

std::string GetSystemHistoryJSON(int64_t since) {
    // The start-up fill records no point, so the lists stay empty until the stats thread has
    // finished its first round.
    return processCache().cache.History().ToJSON(since);
}

}  // namespace taviro::device
