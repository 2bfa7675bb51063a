#pragma once
// The telemetry reader: the dorvel platform publishes live device values (cellular link, signal, GPS
// position ...) in System V shared-memory segments, one per publisher. Two background tasks read the
// publishers "net" and "gps" every 10 seconds into an in-memory cache, and GetDorvelValue answers from
// that cache, so a request never touches shared memory.
//
// Segment layout (native byte order): an element count (int64) at offset 0, then that many 64-byte
// elements: type code (uint32) at 0, tag name (32 bytes, NUL-ended unless it fills them) at 8, value
// at 40, count (uint64) at 48, timestamp (uint64) at 56. A changed timestamp marks a new value.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "internal/shared/result.hpp"

namespace taviro::device {

inline constexpr const char* kDorvelDescriptorDir = "/etc/dorvel/dorvel.d";
inline constexpr std::chrono::seconds kDorvelReadPeriod{10};

// Size of one element and of the segment header.
inline constexpr size_t kDorvelElementSize = 64;
inline constexpr size_t kDorvelHeaderSize = 8;
inline constexpr size_t kDorvelNameSize = 32;

// Type codes of an element.
enum DorvelType : uint32_t {
    kDorvelInt = 0,      // int64
    kDorvelFloat32 = 1,  // float in the first 4 bytes
    kDorvelBool = 2,     // first byte, true exactly when 1
    kDorvelUint64 = 3,
    kDorvelFloat64 = 4,
    kDorvelInt32 = 5,   // int32 in the first 4 bytes
    kDorvelString = 6,  // and any other code: no value is read
};

// One element as last read.
struct rt_var {
    std::string typ;  // "int", "float32", "bool", "uint64", "float64", "int32" or "string"
    std::variant<int64_t, float, bool, uint64_t, double, int32_t, std::string> value;
    uint64_t count = 0;
    uint64_t ts = 0;
};

// The cached form of a value: a number, or the empty string for "string" tags.
using DorvelCachedValue = std::variant<double, std::string>;

// Walks `descriptorDir` recursively in lexical order and returns the key named by the first
// descriptor member whose "pub" is `publisher` and whose "shmid" is a number (cut to a whole
// number). Nothing when the walk fails or no member matches.
[[nodiscard]] std::optional<int64_t> FindPublisherKey(const std::string& descriptorDir,
                                                      std::string_view publisher);

// The reader state of one publisher, owned by its task.
class DorvelPublisherReader {
  public:
    explicit DorvelPublisherReader(std::string publisher, std::string descriptorDir = kDorvelDescriptorDir);

    // One read cycle: on the first call the key is looked up (once for the life of the reader); then
    // the count and the elements are read from the segment. Any failure leaves the table as it was.
    void ReadCycle();

    [[nodiscard]] const std::string& Publisher() const { return publisher_; }
    [[nodiscard]] key_t Key() const { return key_; }
    [[nodiscard]] bool Present() const { return present_; }
    [[nodiscard]] int64_t Count() const { return count_; }
    [[nodiscard]] const std::map<std::string, rt_var>& Table() const { return table_; }

  private:
    void readElements(key_t key, int64_t count);

    std::string publisher_;
    std::string descriptorDir_;
    bool looked_up_ = false;
    key_t key_ = 0;
    bool present_ = false;
    int64_t count_ = 0;
    std::map<std::string, rt_var> table_;
};

// The shared cache: one table and one reader-writer lock for each of "net" and "gps".
class DorvelCache {
  public:
    DorvelCache();
    DorvelCache(const DorvelCache&) = delete;
    DorvelCache& operator=(const DorvelCache&) = delete;

    // Copies every entry of a reader's table into the publisher's cache.
    void Publish(const std::string& publisher, const std::map<std::string, rt_var>& table);

    // The cached number of `tag`. Errors: "publisher P not found", "tag T not found in publisher P".
    [[nodiscard]] Result<double> GetDorvelValue(std::string_view publisher, std::string_view tag) const;

  private:
    struct Table {
        mutable std::shared_mutex mu;
        std::map<std::string, DorvelCachedValue, std::less<>> values;
    };
    Table* find(std::string_view publisher);
    const Table* find(std::string_view publisher) const;

    Table net_;
    Table gps_;
};

// The two background tasks ("net" and "gps"): each runs a read cycle at once, publishes into `cache`,
// then sleeps `period`, until it is destroyed.
class DorvelReaders {
  public:
    DorvelReaders(DorvelCache& cache, std::string descriptorDir = kDorvelDescriptorDir,
                  std::chrono::milliseconds period = kDorvelReadPeriod);
    ~DorvelReaders();
    DorvelReaders(const DorvelReaders&) = delete;
    DorvelReaders& operator=(const DorvelReaders&) = delete;

  private:
    std::vector<std::jthread> tasks_;
};

// Process-wide: starts the two telemetry tasks on the real descriptor directory (once).
void StartDorvelReaders();

// The latest value of `tag` published by `publisher` ("net" or "gps"), from the process-wide cache.
[[nodiscard]] Result<double> GetDorvelValue(std::string_view publisher, std::string_view tag);

// A telemetry number as a whole number, by truncation toward zero; nothing for a value no 64-bit
// integer can hold (not finite, or out of range).
[[nodiscard]] std::optional<int64_t> WholeValue(double v);

// The radio technology of the "net" publisher's "gsm.rat" code: 0 "2G", 1 and 2 "3G", 3 to 7 "4G",
// 8 and negative codes "Unknown", 9 and up "5G".
[[nodiscard]] std::string TechnologyName(double rat);

}  // namespace taviro::device
