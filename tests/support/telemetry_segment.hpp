#pragma once
// A telemetry publisher for tests: a real System V segment written in the publisher layout (count at
// offset 0, 64-byte elements from offset 8), removed again when the object goes away.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace taviro::testing {

struct TelemetryElement {
    uint32_t type = 0;
    std::string name;  // at most 32 bytes; a 32-byte name is written without a NUL
    std::array<unsigned char, 8> value{};
    uint64_t count = 0;
    uint64_t ts = 0;

    static TelemetryElement Int(std::string name, int64_t v, uint64_t ts);
    static TelemetryElement Float32(std::string name, float v, uint64_t ts);
    static TelemetryElement Bool(std::string name, unsigned char byte, uint64_t ts);
    static TelemetryElement Uint64(std::string name, uint64_t v, uint64_t ts);
    static TelemetryElement Float64(std::string name, double v, uint64_t ts);
    static TelemetryElement Int32(std::string name, int32_t v, uint64_t ts);
    // Any type code with raw value bytes.
    static TelemetryElement Raw(uint32_t type, std::string name, std::array<unsigned char, 8> bytes,
                                uint64_t ts);
};

class TelemetrySegment {
  public:
    // Creates a new segment under an unused key with room for `capacity` elements.
    explicit TelemetrySegment(size_t capacity);
    ~TelemetrySegment();
    TelemetrySegment(const TelemetrySegment&) = delete;
    TelemetrySegment& operator=(const TelemetrySegment&) = delete;

    [[nodiscard]] key_t Key() const { return key_; }
    // Writes the elements from the first slot on and sets the count to their number.
    void Write(const std::vector<TelemetryElement>& elements);
    // Overwrites only the count in the header.
    void SetCount(int64_t count);
    // Removes the segment now (the destructor then does nothing).
    void Remove();

  private:
    key_t key_ = 0;
    int id_ = -1;
    size_t capacity_;
    unsigned char* base_ = nullptr;
};

// Writes a descriptor file naming `publisher` with `key` at `path` (parents created).
void WriteDescriptor(const std::string& path, const std::string& publisher, int64_t key);

}  // namespace taviro::testing
