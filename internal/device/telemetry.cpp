/*
 * Copies tagged values out of System V shared memory segments into a process-wide cache and
 * answers lookups from it. For each of the publishers "net" and "gps", one thread finds the
 * segment's key through JSON descriptor files, then in each cycle decodes the segment into the
 * reader's own table and publishes that table to the cache. The cache keeps numbers as doubles,
 * behind one lock per publisher, so a lookup never touches shared memory. Until StartDorvelReaders
 * has run and a first cycle has found data, lookups fail with "tag not found".
 */
#include "internal/device/telemetry.hpp"

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "internal/device/stoppable_sleep.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/json/record.hpp"

namespace taviro::device {
namespace {

// The flag word of the segment lookups: permission bits 0 and never a create flag, so only an
// existing segment of at least the asked size is found.
constexpr int kLookupFlags = 010000;

// Collects, in lexical order, every non-directory path under `dir` whose name ends in ".json".
// Symbolic links below the root are not followed into. False when any step of the walk fails.
bool walkDescriptors(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart. It is read again before closedir, which may change it.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    bool ok = errno == 0;
    ::closedir(d);
    if (!ok) return false;
    // readdir gives names in no set order. Sorting makes the first match in FindPublisherKey the
    // same on every run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string path = dir + "/" + name;
        // lstat looks at a link itself, so a link to a directory is not descended into and cannot
        // form a loop, while a link named "x.json" is still listed as a file.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            if (!walkDescriptors(path, out)) return false;
        } else if (name.ends_with(".json")) {
            out.push_back(std::move(path));
        }
    }
    return true;
}

// A JSON number cut to a whole number; nothing when it does not fit in 64 bits.
std::optional<int64_t> wholeNumber(const json::OrderedJson& n) {
    // The unsigned test must come first, since is_number_integer is also true for unsigned numbers
    // and 2^63 read as int64_t would turn negative.
    if (n.is_number_unsigned()) {
        auto v = n.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (n.is_number_integer()) return n.get<int64_t>();
    double v = std::trunc(n.get<double>());
    // The negated form also rejects NaN. The bound 9.2e18 lies just below 2^63 (about 9.223e18),
    // so the cast is always defined; 12.9 gives 12.
    if (!(v >= -9.2e18 && v <= 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(v);
}

std::string_view typeName(uint32_t code) {
    switch (code) {
        case kDorvelInt:
            return "int";
        case kDorvelFloat32:
            return "float32";
        case kDorvelBool:
            return "bool";
        case kDorvelUint64:
            return "uint64";
        case kDorvelFloat64:
            return "float64";
        case kDorvelInt32:
            return "int32";
        // Any other code is named "string", in step with decodeElement, which gives such an
        // element an empty string.
        default:
            return "string";
    }
}

template <class T>
T load(const unsigned char* p) {
    // memcpy reads the value whatever the alignment of `p` and without breaking the aliasing
    // rules.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Decodes one 64-byte element copied out of the segment.
std::pair<std::string, rt_var> decodeElement(const unsigned char* e) {
    // Element layout by offset: type code at 0, name from 8, value at 40, count at 48, ts at 56.
    // strnlen bounds the name, so one that fills its field without a closing NUL is not read past.
    const char* name = reinterpret_cast<const char*>(e + 8);
    std::string tag(name, strnlen(name, kDorvelNameSize));
    auto code = load<uint32_t>(e);
    const unsigned char* v = e + 40;
    rt_var var;
    var.typ = typeName(code);
    switch (code) {
        case kDorvelInt:
            var.value.emplace<int64_t>(load<int64_t>(v));
            break;
        case kDorvelFloat32:
            var.value.emplace<float>(load<float>(v));
            break;
        case kDorvelBool:
            // Only the byte 1 counts as true; 0 and 2 both give false.
            var.value.emplace<bool>(v[0] == 1);
            break;
        case kDorvelUint64:
            var.value.emplace<uint64_t>(load<uint64_t>(v));
            break;
        case kDorvelFloat64:
            var.value.emplace<double>(load<double>(v));
            break;
        case kDorvelInt32:
            var.value.emplace<int32_t>(load<int32_t>(v));
            break;
        default:
            var.value.emplace<std::string>();
            break;
    }
    var.count = load<uint64_t>(e + 48);
    var.ts = load<uint64_t>(e + 56);
    return {std::move(tag), std::move(var)};
}

// Numbers become doubles, so a 64-bit integer above 2^53 may be rounded: 9007199254740993 is kept
// as 9007199254740992. A string entry becomes an empty string, which GetDorvelValue reports as not
// found.
DorvelCachedValue cachedForm(const rt_var& var) {
    return std::visit(
        [](const auto& v) -> DorvelCachedValue {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>)
                return std::string();
            else if constexpr (std::is_same_v<V, bool>)
                return v ? 1.0 : 0.0;
            else
                return static_cast<double>(v);
        },
        var.value);
}

}  // namespace

// The first match in walk order wins. A file that cannot be read or parsed is skipped, but a
// failed walk gives nothing, even if some files were already listed.
std::optional<int64_t> FindPublisherKey(const std::string& descriptorDir, std::string_view publisher) {
    std::vector<std::string> files;
    if (!walkDescriptors(descriptorDir, files)) return std::nullopt;
    for (const auto& file : files) {
        auto text = shared::files::ReadFile(file);
        if (!text) continue;
        auto doc = json::ParseText(*text);
        if (!doc || !doc->is_object()) continue;
        for (const auto& [name, member] : doc->items()) {
            if (!member.is_object()) continue;
            auto pub = member.find("pub");
            auto shmid = member.find("shmid");
            // The order of the tests matters: get_ref throws on a member that is not a string.
            if (pub == member.end() || !pub->is_string() || pub->get_ref<const std::string&>() != publisher)
                continue;
            if (shmid == member.end() || !shmid->is_number()) continue;
            // A key too large for 64 bits names no segment.
            return wholeNumber(*shmid).value_or(0);
        }
    }
    return std::nullopt;
}

DorvelPublisherReader::DorvelPublisherReader(std::string publisher, std::string descriptorDir)
    : publisher_(std::move(publisher)), descriptorDir_(std::move(descriptorDir)) {}

void DorvelPublisherReader::ReadCycle() {
    if (!looked_up_) {
        // Set before the search, so each reader walks the descriptors once, whatever the outcome.
        looked_up_ = true;
        if (auto key = FindPublisherKey(descriptorDir_, publisher_); key && *key > 0) {
            // IPC keys are 32 bits wide. A key that wraps to 0 would mean "a new private segment",
            // which must never be created here, so it counts as no key.
            key_ = static_cast<key_t>(static_cast<uint32_t>(*key));
        }
    }
    if (key_ == IPC_PRIVATE) return;

    // The count stays 0 when the segment is missing or cannot be attached, so both cases end like
    // an empty segment. Only the header is asked for here, because the full size follows from the
    // count.
    int64_t count = 0;
    if (int id = ::shmget(key_, kDorvelHeaderSize, kLookupFlags); id >= 0) {
        void* addr = ::shmat(id, nullptr, SHM_RDONLY);
        if (addr != reinterpret_cast<void*>(-1)) {
            std::memcpy(&count, addr, sizeof count);
            ::shmdt(addr);
        }
    }
    // table_ is left as it was, so the last values read remain in it while the segment is absent.
    if (count <= 0) {
        present_ = false;
        return;
    }
    present_ = true;
    count_ = count;
    readElements(key_, count);
}

void DorvelPublisherReader::readElements(key_t key, int64_t count) {
    constexpr auto maxCount = (std::numeric_limits<size_t>::max() - kDorvelHeaderSize) / kDorvelElementSize;
    // Keeps the size computation below from wrapping. ReadCycle passes only positive counts, so
    // the cast to unsigned keeps the value.
    if (static_cast<uint64_t>(count) > maxCount) return;
    size_t size = kDorvelElementSize * static_cast<size_t>(count) + kDorvelHeaderSize;
    // The lookup fails when the segment is smaller than its header promises, so every element read
    // below lies inside the mapping.
    int id = ::shmget(key, size, kLookupFlags);
    if (id < 0) return;
    void* addr = ::shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) return;
    const auto* base = static_cast<const unsigned char*>(addr) + kDorvelHeaderSize;
    unsigned char element[kDorvelElementSize];
    for (int64_t i = 0; i < count; ++i) {
        // The platform rewrites values without a lock shared with us; a copy keeps each decode
        // working on one stable set of bytes.
        std::memcpy(element, base + kDorvelElementSize * static_cast<size_t>(i), sizeof element);
        auto [tag, var] = decodeElement(element);
        // An entry is replaced only when its ts differs; with an equal ts the old value and count
        // stay. Tags that leave the segment are not removed.
        auto it = table_.find(tag);
        if (it == table_.end()) {
            table_.emplace(std::move(tag), std::move(var));
        } else if (it->second.ts != var.ts) {
            it->second = std::move(var);
        }
    }
    ::shmdt(addr);
}

DorvelCache::DorvelCache() = default;

DorvelCache::Table* DorvelCache::find(std::string_view publisher) {
    if (publisher == "net") return &net_;
    if (publisher == "gps") return &gps_;
    return nullptr;
}

const DorvelCache::Table* DorvelCache::find(std::string_view publisher) const {
    // The cast is sound because the other overload only picks an address and changes nothing.
    return const_cast<DorvelCache*>(this)->find(publisher);
}

void DorvelCache::Publish(const std::string& publisher, const std::map<std::string, rt_var>& table) {
    Table* t = find(publisher);
    if (!t) return;
    // Held for the whole table, so a lookup sees all of a cycle's values or none. Tags absent from
    // `table` keep their cached value.
    std::unique_lock lock(t->mu);
    for (const auto& [tag, var] : table) t->values.insert_or_assign(tag, cachedForm(var));
}

Result<double> DorvelCache::GetDorvelValue(std::string_view publisher, std::string_view tag) const {
    const Table* t = find(publisher);
    if (!t) return Failf("publisher {} not found", publisher);
    std::shared_lock lock(t->mu);
    auto it = t->values.find(tag);
    if (it == t->values.end() || !std::holds_alternative<double>(it->second))
        return Failf("tag {} not found in publisher {}", tag, publisher);
    return std::get<double>(it->second);
}

DorvelReaders::DorvelReaders(DorvelCache& cache, std::string descriptorDir,
                             std::chrono::milliseconds period) {
    for (const char* publisher : {"net", "gps"}) {
        tasks_.emplace_back(
            [&cache, descriptorDir, period, name = std::string(publisher)](std::stop_token stop) {
                DorvelPublisherReader reader(name, descriptorDir);
                // The first read comes before the first sleep, so values do not wait a full
                // period. The cache is captured by reference and must outlive the threads.
                do {
                    reader.ReadCycle();
                    cache.Publish(name, reader.Table());
                } while (SleepFor(stop, period));
            });
    }
}

DorvelReaders::~DorvelReaders() {
    // Every thread is asked to stop before the first is joined, so their shutdowns overlap instead
    // of adding up.
    for (auto& t : tasks_) t.request_stop();
}

namespace {

struct ProcessReaders {
    DorvelCache cache;
    std::optional<DorvelReaders> readers;  // declared after the cache: stopped before it goes
    std::once_flag started;
};

ProcessReaders& processReaders() {
    // Built on first use, so a lookup before StartDorvelReaders finds an empty cache rather than
    // an unbuilt one.
    static ProcessReaders p;
    return p;
}

}  // namespace

void StartDorvelReaders() {
    auto& p = processReaders();
    // Later calls do nothing, and a concurrent one returns only once the readers exist.
    std::call_once(p.started, [&] { p.readers.emplace(p.cache); });
}

Result<double> GetDorvelValue(std::string_view publisher, std::string_view tag) {
    return processReaders().cache.GetDorvelValue(publisher, tag);
}

std::optional<int64_t> WholeValue(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double t = std::trunc(v);
    // The range is half open: -2^63 fits in int64_t, 2^63 does not. Both bounds are exact as
    // doubles.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(t);
}

// The fraction is cut first, so 2.7 counts as 2 and gives "3G". NaN, infinities and values from -1
// down give "Unknown"; 9 and above give "5G".
std::string TechnologyName(double rat) {
    const auto n = WholeValue(rat);
    if (!n || *n < 0 || *n == 8) return "Unknown";
    if (*n == 0) return "2G";
    if (*n <= 2) return "3G";
    if (*n <= 7) return "4G";
    return "5G";
}

}  // namespace taviro::device
