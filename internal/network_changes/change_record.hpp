#pragma once
// A pending network change: what a route may touch (its scope) and the state of all of it taken
// just before the route ran, kept on disk as one JSON file until the change is confirmed or undone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/device/change_scope.hpp"
#include "internal/shared/result.hpp"

namespace taviro::network_changes {

// What a route may touch, as the adapters that do its work state it.
using Scope = device::ChangeScope;

enum class FileKind { Absent, File, Symlink };

struct FileState {
    std::string path;
    FileKind kind = FileKind::Absent;
    uint32_t mode = 0;  // permission bits of a file
    std::string data;   // a file's bytes or a link's target
    uint32_t uid = 0;   // a file's owner and group
    uint32_t gid = 0;
    bool operator==(const FileState&) const = default;
};

struct DirState {
    std::string path;
    bool existed = false;
};

struct LinkState {
    std::string name;
    bool up = false;
    bool operator==(const LinkState&) const = default;
};

struct UnitState {
    std::string name;
    std::string active;  // ActiveState; empty: not loaded
    std::string file;    // unit file state; empty: unknown unit file
    bool operator==(const UnitState&) const = default;
};

struct Snapshot {
    std::vector<DirState> dirs;
    std::vector<FileState> files;  // the directories' entries, then the single paths
    std::vector<LinkState> links;
    std::vector<UnitState> units;
};

struct ChangeRecord {
    std::string id;
    std::string route;
    std::string user;
    std::string module;  // the permission module whose "edit" confirms or undoes it
    int timeout = 0;     // seconds
    Scope scope;
    Snapshot before;
};

// Bounds of what one change may record.
inline constexpr size_t kMaxDirEntries = 512;
inline constexpr size_t kMaxFileBytes = 1 << 20;
inline constexpr size_t kMaxRecordBytes = 8 << 20;

// The state of one path (not followed when it is a link). Anything but a file, a link or nothing
// there is refused, as is a file above kMaxFileBytes.
[[nodiscard]] Result<FileState> ReadFileState(const std::string& path);
// The files and links directly in `dir`, sorted by name; nothing when it does not exist.
[[nodiscard]] Result<std::vector<FileState>> ReadDirStates(const std::string& dir);
// The files of a scope (its directories' entries and its single paths), within the bounds above.
[[nodiscard]] Result<Snapshot> CaptureFiles(const Scope& scope);

// Flushes a directory's entries (a rename or removal in it) to disk.
[[nodiscard]] Result<> SyncDir(const std::string& dir);

// Whether a record may be obeyed: its scope lies within `reach` (Reach() of the routes; a unit
// "name@*.service" there allows that unit's instance of any plain interface name), every recorded
// file lies in its scope, is owned by root, is writable by nobody else and has no set-id bit, and
// every recorded link points at /dev/null. The error says what is out of bounds.
[[nodiscard]] Result<> WithinReach(const ChangeRecord& record, const Scope& reach);

// The record as it is stored, and back. Decoding checks every member.
[[nodiscard]] std::string Encode(const ChangeRecord& record);
[[nodiscard]] Result<ChangeRecord> Decode(std::string_view text);

}  // namespace taviro::network_changes
