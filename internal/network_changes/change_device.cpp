/*
 * Takes the state of a scope's files, links and units, tells whether it has changed since, and
 * puts it back. Capture gets the files from CaptureFiles and the rest from a ChangeDevice, and
 * Differs makes a second capture and compares it with the first. Revert works in a fixed order:
 * files, unit file states, the systemd and networkd reloads, links, then starts, stops and
 * restarts, so that services come up on the restored configuration. A step that fails adds a text
 * to the returned list and does not stop the steps after it.
 */
#include "internal/network_changes/change_device.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "internal/device/network_commands.hpp"
#include "internal/shared/files/files.hpp"

namespace taviro::network_changes {
namespace {

constexpr unsigned kIffUp = 0x1;
constexpr std::string_view kNetworkdService = "systemd-networkd.service";

// A unit on its way up counts as running, so going from "activating" to "active" is no change.
// Other states, such as "failed", "deactivating" or an empty text, count as stopped.
bool running(std::string_view active) {
    return active == "active" || active == "activating" || active == "reloading";
}
// The prefix test also takes in "masked-runtime".
bool masked(std::string_view file) {
    return file.starts_with("masked");
}
bool enabled(std::string_view file) {
    return file == "enabled" || file == "enabled-runtime";
}

// The pointer refers into `files` and is null when the path was not recorded.
const FileState* findFile(const std::vector<FileState>& files, const std::string& path) {
    auto it = std::find_if(files.begin(), files.end(), [&](const FileState& f) { return f.path == path; });
    return it == files.end() ? nullptr : &*it;
}

// Writes a symbolic link beside `path` and renames it over it.
Result<> placeSymlink(const std::string& path, const std::string& target) {
    // symlink() fails on a name that exists, so the link is made under a temporary name, after
    // removing any leftover, and rename() then replaces `path` in one step.
    const std::string tmp = path + ".tmp-link";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0)
        return std::unexpected(PathError("symlink", path, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // The unlink below may overwrite errno, so the rename's error is kept first.
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(PathError("rename", path, err));
    }
    return {};
}

Result<> restoreFile(const FileState& f) {
    switch (f.kind) {
        case FileKind::File:
            return shared::files::WriteFileAtomic(f.path, f.data, f.mode, shared::files::Owner{f.uid, f.gid});
        case FileKind::Symlink:
            return placeSymlink(f.path, f.data);
        // The path was absent when recorded; finding it already gone is success.
        default:
            if (::unlink(f.path.c_str()) != 0 && errno != ENOENT)
                return std::unexpected(PathError("remove", f.path, errno));
            return {};
    }
}

// The unit file calls that take `now` back to `before`.
std::vector<device::UnitChange> unitFileSteps(std::string_view before, std::string_view now) {
    std::vector<device::UnitChange> steps;
    // An empty state means that nothing is known of the unit file on one side, so no step is
    // derived from it.
    if (before.empty() || now.empty() || before == now) return steps;
    // Unmasking comes first because systemd refuses to enable a masked unit. From "enabled" before
    // to "masked" now the steps are Unmask, Enable; from "disabled" to "masked" it is Unmask
    // alone.
    if (masked(now) && !masked(before)) steps.push_back(device::UnitChange::Unmask);
    if (masked(before))
        steps.push_back(device::UnitChange::Mask);
    else if (enabled(before))
        steps.push_back(device::UnitChange::Enable);
    else if (enabled(now))
        steps.push_back(device::UnitChange::Disable);
    return steps;
}

// Whether the route that made the change takes, without counting it, the step that `undo` takes
// back on `unit`.
bool ignoredByRoute(const Scope& scope, device::UnitChange undo, const std::string& unit) {
    using C = device::UnitChange;
    auto ignores = [&](C change) {
        return std::find(scope.ignored.begin(), scope.ignored.end(), device::UnitStep{change, unit}) !=
               scope.ignored.end();
    };
    // Each undo step is looked up as its opposite, the step the route itself took. A Stop takes
    // back a unit that came up through either Start or Restart.
    switch (undo) {
        case C::Unmask:
            return ignores(C::Mask);
        case C::Mask:
            return ignores(C::Unmask);
        case C::Enable:
            return ignores(C::Disable);
        case C::Disable:
            return ignores(C::Enable);
        case C::Start:
            return ignores(C::Stop);
        case C::Stop:
            return ignores(C::Start) || ignores(C::Restart);
        // These two have no opposite, so the route's own entry for the same step decides.
        case C::Restart:
        case C::Reload:
            return ignores(undo);
    }
    return false;
}

}  // namespace

// A class directory that cannot be opened gives an empty list, and a link whose flags cannot be
// read or parsed is left out, so a caller sees both as missing links.
std::vector<LinkState> SystemChangeDevice::Links() const {
    std::vector<LinkState> out;
    DIR* d = ::opendir(netClass_.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "lo") continue;
        auto flags = shared::files::ReadFile(netClass_ + "/" + name + "/flags");
        if (!flags) continue;
        std::string_view text = *flags;
        // from_chars does not accept the "0x" prefix or the trailing newline. "0x1003\n" is cut to
        // "1003", read as hexadecimal, and its lowest bit says the link is up.
        if (text.starts_with("0x")) text.remove_prefix(2);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
        if (ec != std::errc() || ptr != text.data() + text.size()) continue;
        out.push_back({name, (value & kIffUp) != 0});
    }
    ::closedir(d);
    // readdir() promises no order; sorting by name gives the same list for the same links.
    std::sort(out.begin(), out.end(), [](const LinkState& a, const LinkState& b) { return a.name < b.name; });
    return out;
}

Result<> SystemChangeDevice::SetLink(const std::string& name, bool up) const {
    return device::NetworkCommands(runner_, systemd_).ToggleInterface(name, up);
}

UnitState SystemChangeDevice::Unit(const std::string& name) const {
    auto s = device::QueryUnitState(name);
    return {name, s.active, s.file};
}

Result<> SystemChangeDevice::UnitCall(device::UnitChange change, const std::string& name) const {
    if (!systemd_.Apply(change, name)) return Failf("{} {} failed", device::ManagerMethod(change), name);
    return {};
}

Result<> SystemChangeDevice::ReloadUnitFiles() const {
    return systemd_.ReloadUnitFiles();
}

Result<> SystemChangeDevice::ReloadNetworkd() const {
    return device::NetworkCommands(runner_, systemd_).ReloadNetworkd();
}

Result<Snapshot> Capture(const Scope& scope, const ChangeDevice& device) {
    auto s = CaptureFiles(scope);
    if (!s) return s;
    if (scope.links) s->links = device.Links();
    // One entry per scope unit, in the scope's order; Differs pairs the entries of two captures by
    // index.
    for (const auto& unit : scope.units) s->units.push_back(device.Unit(unit));
    return s;
}

bool Differs(const Scope& scope, const Snapshot& before, const ChangeDevice& device) {
    auto now = Capture(scope, device);
    if (!now) return true;  // what cannot be read cannot be shown to be unchanged
    // CaptureFiles lists entries in a repeatable order, so comparing the whole lists also finds
    // files that were added or removed.
    if (now->files != before.files) return true;
    // Only the recorded links are looked up: one that appeared later is no difference, one that
    // vanished is.
    for (const auto& link : before.links) {
        const auto& links = now->links;
        auto it =
            std::find_if(links.begin(), links.end(), [&](const LinkState& l) { return l.name == link.name; });
        if (it == links.end() || it->up != link.up) return true;
    }
    for (size_t i = 0; i < before.units.size() && i < now->units.size(); ++i) {
        const auto& b = before.units[i];
        const auto& n = now->units[i];
        // Activity is compared as running or not, but the unit file state as exact text, so
        // "enabled" against "enabled-runtime" differs.
        if (running(b.active) != running(n.active) || b.file != n.file) return true;
    }
    return false;
}

std::vector<std::string> Revert(const ChangeRecord& record, const ChangeDevice& device) {
    std::vector<std::string> failures;
    auto note = [&](const Result<>& r) {
        if (!r) failures.push_back(r.error().Message());
    };
    const Snapshot& before = record.before;

    // Files: the directories first (recreated when the change removed them), then every entry the
    // change created is removed and every recorded one put back where it differs.
    std::set<std::string> touchedDirs;
    for (const auto& dir : before.dirs) {
        struct stat st {};
        const bool exists = ::stat(dir.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (dir.existed && !exists) note(shared::files::MakeDirs(dir.path, 0755));
        // A directory that does not exist gives an empty list here, not an error.
        auto entries = ReadDirStates(dir.path);
        if (!entries) {
            note(std::unexpected(entries.error()));
            continue;
        }
        for (const auto& e : *entries) {
            // A path recorded as absent is found here as well and is left to the next loop, where
            // restoreFile removes it.
            if (findFile(before.files, e.path)) continue;
            if (::unlink(e.path.c_str()) != 0 && errno != ENOENT)
                note(std::unexpected(PathError("remove", e.path, errno)));
            touchedDirs.insert(dir.path);
        }
    }
    for (const auto& f : before.files) {
        auto now = ReadFileState(f.path);
        // A file whose present state cannot be read is treated as different and restored.
        if (now && *now == f) continue;
        note(restoreFile(f));
        touchedDirs.insert(f.path.substr(0, f.path.find_last_of('/')));
    }
    for (const auto& dir : before.dirs) {
        // Directories that were not there before go last, once their files have been removed.
        // rmdir() takes only an empty directory, so one that still holds a subdirectory stays and
        // is reported.
        if (dir.existed) continue;
        if (::rmdir(dir.path.c_str()) != 0 && errno != ENOENT)
            note(std::unexpected(PathError("remove", dir.path, errno)));
        touchedDirs.erase(dir.path);
    }
    // Renames and removals last through a power loss only once the directory itself is synced. The
    // set has each directory synced once, and one that no longer exists is skipped.
    for (const auto& dir : touchedDirs) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) note(SyncDir(dir));
    }

    const Scope& scope = record.scope;
    // The call is made in any case; the route's judgement decides only whether its failure is
    // reported.
    auto unitCall = [&](device::UnitChange step, const std::string& unit) {
        auto done = device.UnitCall(step, unit);
        if (!ignoredByRoute(scope, step, unit)) note(done);
    };

    // Unit files, so that networkd and the units read the old setup.
    for (const auto& unit : before.units)
        for (auto step : unitFileSteps(unit.file, device.Unit(unit.name).file)) unitCall(step, unit.name);
    if (auto ok = device.ReloadUnitFiles(); !ok) note(Wrap("systemd reload", ok.error()));

    if (auto ok = device.ReloadNetworkd(); !ok) {
        using Rule = Scope::NetworkdReload;
        // Under the last rule networkd's state is asked for only here, after the reload has
        // failed.
        const bool counts =
            scope.reload == Rule::Counts || (scope.reload == Rule::CountsWhileNetworkdRuns &&
                                             running(device.Unit(std::string(kNetworkdService)).active));
        if (counts) note(Wrap("networkctl reload", ok.error()));
    }

    const auto links = before.links.empty() ? std::vector<LinkState>{} : device.Links();
    for (const auto& link : before.links) {
        auto it =
            std::find_if(links.begin(), links.end(), [&](const LinkState& l) { return l.name == link.name; });
        // A vanished link cannot be brought back by switching it, so it is only reported.
        if (it == links.end())
            failures.push_back(fmt::format("link {} is gone", link.name));
        else if (it->up != link.up)
            if (auto ok = device.SetLink(link.name, link.up); !ok)
                note(Wrap(fmt::format("ip link set {} {}", link.name, link.up ? "up" : "down"), ok.error()));
    }

    // Units started here have already read the restored files and need no restart below.
    std::set<std::string> started;
    for (const auto& unit : before.units) {
        // The state is read afresh for each unit, since an earlier start or stop may have carried
        // this one along.
        const bool now = running(device.Unit(unit.name).active);
        if (running(unit.active) && !now) {
            unitCall(device::UnitChange::Start, unit.name);
            started.insert(unit.name);
        } else if (!running(unit.active) && now) {
            unitCall(device::UnitChange::Stop, unit.name);
        }
    }
    for (const auto& name : record.scope.restarts) {
        auto it = std::find_if(before.units.begin(), before.units.end(),
                               [&](const UnitState& u) { return u.name == name; });
        // What remains are units that ran before and were not started above; restarting makes them
        // drop the changed configuration. A unit that was stopped before must not be brought up by
        // a restart.
        if (it == before.units.end() || !running(it->active) || started.contains(name)) continue;
        unitCall(device::UnitChange::Restart, name);
    }
    return failures;
}

}  // namespace taviro::network_changes
