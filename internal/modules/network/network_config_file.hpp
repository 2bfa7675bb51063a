#pragma once
// The networkd files the module lists and edits, and the addressing request of an interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/json/record.hpp"

namespace taviro::modules::network {

// Addressing of one interface. An empty `Address` sets none (DHCP); an empty `Gateway` (or `DNS`)
// leaves the file's Gateway= (DNS=) lines as they are.
struct NetworkConfig {
    std::string Interface;
    std::string Address;
    std::string Gateway;
    bool DHCP = false;
    std::vector<std::string> DNS = {};
};

template <class F>
void Fields(F& f, NetworkConfig& r) {
    f("interface", r.Interface);
    f("address", r.Address);
    f("gateway", r.Gateway);
    f("dhcp", r.DHCP);
    f("dns", r.DNS);
}

struct NetworkConfigFile {
    std::string Filename;
    int64_t Priority = 0;
    std::string Content;
    bool Exists = false;
};

template <class F>
void Fields(F& f, NetworkConfigFile& r) {
    f("filename", r.Filename);
    f("priority", r.Priority);
    f("content", r.Content);
    f("exists", r.Exists);
}

// The most a file action's `Content` may hold, in bytes.
inline constexpr size_t kMaxConfigFileBytes = 64 * 1024;

// One file action: "create", "update", "delete" or "rename" (to `NewName`).
struct ConfigFileOperation {
    std::string Filename;
    std::string Content;
    std::string Action;
    std::string NewName;
};

template <class F>
void Fields(F& f, ConfigFileOperation& r) {
    f("filename", r.Filename);
    f("content", r.Content);
    f("action", r.Action);
    f("new_name", r.NewName, json::kOmitEmpty);
}

// The priority of a networkd file name: the decimal integer before its first "-" (a leading "+"
// allowed), or 999 when the name has no "-" or that text is not an integer.
[[nodiscard]] int64_t extractPriority(std::string_view filename);

// A bare networkd file name: not empty, ending in ".network", without "/", ".." or a NUL byte.
[[nodiscard]] bool IsValidConfigFileName(std::string_view filename);

}  // namespace taviro::modules::network
