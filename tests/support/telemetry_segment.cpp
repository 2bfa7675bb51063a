/*
 * Publishes telemetry elements in a System V shared memory segment, as a reader under test would
 * find them. The segment is an 8-byte count followed by 64-byte slots; the typed factories turn a
 * value into a type number and eight raw bytes, and Write lays those out at fixed offsets. The
 * segment lives until Remove, which the destructor also calls.
 */
#include "support/telemetry_segment.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace taviro::testing {
namespace {

// Copies the value in host byte order to the front and leaves the rest zero, so a 4-byte value
// fills bytes 0 to 3. T may be at most 8 bytes wide.
template <class T>
std::array<unsigned char, 8> bytesOf(T v) {
    std::array<unsigned char, 8> b{};
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

}  // namespace

TelemetryElement TelemetryElement::Raw(uint32_t type, std::string name, std::array<unsigned char, 8> bytes,
                                       uint64_t ts) {
    // The name field spans bytes 8 to 39 of a slot. A 32-byte name fills it with no terminating
    // NUL; a longer one would run into the value.
    if (name.size() > 32) throw std::invalid_argument("tag name longer than 32 bytes");
    return TelemetryElement{type, std::move(name), bytes, 1, ts};
}
TelemetryElement TelemetryElement::Int(std::string name, int64_t v, uint64_t ts) {
    return Raw(0, std::move(name), bytesOf(v), ts);
}
TelemetryElement TelemetryElement::Float32(std::string name, float v, uint64_t ts) {
    return Raw(1, std::move(name), bytesOf(v), ts);
}
TelemetryElement TelemetryElement::Bool(std::string name, unsigned char byte, uint64_t ts) {
    return Raw(2, std::move(name), {byte}, ts);
}
TelemetryElement TelemetryElement::Uint64(std::string name, uint64_t v, uint64_t ts) {
    return Raw(3, std::move(name), bytesOf(v), ts);
}
TelemetryElement TelemetryElement::Float64(std::string name, double v, uint64_t ts) {
    return Raw(4, std::move(name), bytesOf(v), ts);
}
TelemetryElement TelemetryElement::Int32(std::string name, int32_t v, uint64_t ts) {
    return Raw(5, std::move(name), bytesOf(v), ts);
}

// IPC_EXCL refuses a key already in use, so an existing segment is never taken over; EEXIST just
// draws another key, up to 100 times. A capacity of 10 asks for 8 + 640 = 648 bytes.
TelemetrySegment::TelemetrySegment(size_t capacity) : capacity_(capacity) {
    std::random_device rd;
    std::uniform_int_distribution<int32_t> keys(0x54000000, 0x54ffffff);
    for (int attempt = 0; attempt < 100 && id_ < 0; ++attempt) {
        key_ = keys(rd);
        id_ = ::shmget(key_, 8 + 64 * capacity, IPC_CREAT | IPC_EXCL | 0600);
        if (id_ < 0 && errno != EEXIST)
            throw std::runtime_error(fmt::format("shmget: {}", std::strerror(errno)));
    }
    if (id_ < 0) throw std::runtime_error("no free segment key");
    void* addr = ::shmat(id_, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        ::shmctl(id_, IPC_RMID, nullptr);
        throw std::runtime_error(fmt::format("shmat: {}", std::strerror(errno)));
    }
    base_ = static_cast<unsigned char*>(addr);
}

TelemetrySegment::~TelemetrySegment() {
    Remove();
}

// Slot 2 starts at 8 + 128 = 136, with its value at 176. Slots beyond the new count keep their old
// bytes.
void TelemetrySegment::Write(const std::vector<TelemetryElement>& elements) {
    if (elements.size() > capacity_) throw std::invalid_argument("more elements than the segment holds");
    for (size_t i = 0; i < elements.size(); ++i) {
        const auto& e = elements[i];
        unsigned char* p = base_ + 8 + 64 * i;
        std::memset(p, 0, 64);
        std::memcpy(p, &e.type, 4);
        std::memcpy(p + 8, e.name.data(), e.name.size());
        std::memcpy(p + 40, e.value.data(), 8);
        std::memcpy(p + 48, &e.count, 8);
        std::memcpy(p + 56, &e.ts, 8);
    }
    SetCount(static_cast<int64_t>(elements.size()));
}

// Not checked against capacity_, so -1 or a count past the last slot is stored as given.
void TelemetrySegment::SetCount(int64_t count) {
    std::memcpy(base_, &count, sizeof count);
}

// Resetting both fields makes a second call do nothing. Write and SetCount must not follow, as
// base_ is then null.
void TelemetrySegment::Remove() {
    if (base_) ::shmdt(base_);
    if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
    base_ = nullptr;
    id_ = -1;
}

// The doubled braces are fmt escapes for single ones. The publisher is inserted unescaped, so it
// must hold no quotes or backslashes.
void WriteDescriptor(const std::string& path, const std::string& publisher, int64_t key) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << fmt::format(R"({{"{}": {{"pub": "{}", "shmid": {}, "size": 4096}}}})", publisher,
                                       publisher, key);
}

}  // namespace taviro::testing
