/*
 * Records files and directories as a snapshot, checks that a record stays within a permitted
 * scope, and converts records to and from JSON text. CaptureFiles builds the snapshot through
 * ReadDirStates and ReadFileState, with limits on the size of a file, the entries of a directory
 * and the total. Encode and Decode are a pair: kinds and rules travel as words and file contents
 * as base64url. Decode checks the shape and the number ranges of a record but not what it may
 * touch; WithinReach compares that with a given scope. The first error ends each of these
 * operations and is returned.
 */
#include "internal/network_changes/change_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "internal/device/networkd_files.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/json/record.hpp"
#include "internal/shared/middleware/session_token.hpp"

namespace taviro::network_changes {
namespace {

using json::OrderedJson;

// readlink() cuts a long target short without an error, so the buffer has one byte more than
// `size`. With a size of 4096 a result of 4096 is the whole target, while 4097 means that it may
// have been cut and is refused.
Result<std::string> readLink(const std::string& path, size_t size) {
    std::string target(size + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) > size) return Failf("readlink {}: link changed while read", path);
    target.resize(static_cast<size_t>(n));
    return target;
}

// The words are part of the record format, and kindFrom must know each of them.
std::string_view kindName(FileKind k) {
    switch (k) {
        case FileKind::File:
            return "file";
        case FileKind::Symlink:
            return "symlink";
        default:
            return "absent";
    }
}

Result<FileKind> kindFrom(std::string_view name) {
    if (name == "file") return FileKind::File;
    if (name == "symlink") return FileKind::Symlink;
    if (name == "absent") return FileKind::Absent;
    return Failf("unknown kind {}", name);
}

// Members of a decoded record, each checked for its type.
template <class T>
Result<T> member(const OrderedJson& o, const char* key) {
    // `T` selects the type check, which comes before get() because get() throws on a value of
    // another type. Thus a malformed record ends in an error result and not in an exception.
    auto it = o.find(key);
    if (it == o.end()) return Failf("member {} missing", key);
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return Failf("member {} is not a string", key);
    } else if constexpr (std::is_same_v<T, bool>) {
        // bool is an integral type too, so its branch has to stand before the integer one.
        if (!it->is_boolean()) return Failf("member {} is not a boolean", key);
    } else if constexpr (std::is_integral_v<T>) {
        // A number written with a fraction, such as 1.0, is refused as well.
        if (!it->is_number_integer()) return Failf("member {} is not an integer", key);
    } else {
        if (!it->is_array()) return Failf("member {} is not a list", key);
    }
    return it->get<T>();
}

Result<std::vector<std::string>> strings(const OrderedJson& o, const char* key) {
    auto list = member<OrderedJson::array_t>(o, key);
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> out;
    // member() has checked only that the value is a list, so the elements are checked one by one;
    // an empty list is valid.
    for (const auto& v : *list) {
        if (!v.is_string()) return Failf("member {} holds a value that is not a string", key);
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Each element of the list `key` decoded by `one`.
template <class T, class F>
Result<std::vector<T>> objects(const OrderedJson& o, const char* key, F one) {
    auto list = member<OrderedJson::array_t>(o, key);
    if (!list) return std::unexpected(list.error());
    std::vector<T> out;
    for (const auto& v : *list) {
        if (!v.is_object()) return Failf("member {} holds a value that is not an object", key);
        auto item = one(v);
        // The first element that fails ends the decoding. The list's key is added because the
        // element's error names only the inner member.
        if (!item) return Wrap(key, item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

Result<FileState> decodeFile(const OrderedJson& v) {
    auto path = member<std::string>(v, "path");
    auto kind = member<std::string>(v, "kind");
    auto mode = member<int64_t>(v, "mode");
    auto data = member<std::string>(v, "data");
    if (!path) return std::unexpected(path.error());
    if (!kind) return std::unexpected(kind.error());
    if (!mode) return std::unexpected(mode.error());
    if (!data) return std::unexpected(data.error());
    auto k = kindFrom(*kind);
    if (!k) return std::unexpected(k.error());
    // Octal 07777 covers the permission bits with set-uid, set-gid and sticky. WithinReach later
    // allows far fewer of them.
    if (*mode < 0 || *mode > 07777) return Fail("mode out of range");
    if (path->empty() || path->front() != '/') return Failf("path {} is not absolute", *path);
    // Contents are arbitrary bytes, which a JSON string cannot hold directly, hence the base64url
    // form. For a symbolic link the bytes are its target.
    auto bytes = shared::middleware::Base64URLDecode(*data);
    if (!bytes) return Wrap("data", bytes.error());
    FileState f{*path, *k, static_cast<uint32_t>(*mode), std::move(*bytes)};
    // Records written before owners were kept have none: their files were root's.
    for (auto [key, out] : {std::pair{"uid", &f.uid}, std::pair{"gid", &f.gid}}) {
        // A missing owner leaves the value that FileState starts with.
        if (v.find(key) == v.end()) continue;
        auto id = member<int64_t>(v, key);
        if (!id) return std::unexpected(id.error());
        // The highest 32-bit value, 0xffffffff, is left out because chown() reads it as "leave
        // this owner unchanged".
        if (*id < 0 || *id > 0xfffffffe) return Failf("{} out of range", key);
        *out = static_cast<uint32_t>(*id);
    }
    return f;
}

// One table serves both directions: reloadName looks up the text for a rule, decodeJudgement the
// rule for a text. A rule missing here would be written as "counts".
constexpr std::pair<Scope::NetworkdReload, std::string_view> kReloadNames[] = {
    {Scope::NetworkdReload::Counts, "counts"},
    {Scope::NetworkdReload::Ignored, "ignored"},
    {Scope::NetworkdReload::CountsWhileNetworkdRuns, "counts while networkd runs"},
};

std::string_view reloadName(Scope::NetworkdReload rule) {
    for (const auto& [r, name] : kReloadNames)
        if (r == rule) return name;
    return "counts";
}

// Decoding tries these one by one against ManagerMethod, so a change missing here can be written
// to a record but not read back.
constexpr device::UnitChange kUnitChanges[] = {
    device::UnitChange::Start,  device::UnitChange::Stop,   device::UnitChange::Restart,
    device::UnitChange::Reload, device::UnitChange::Enable, device::UnitChange::Disable,
    device::UnitChange::Mask,   device::UnitChange::Unmask,
};

// The route's own judgement of its steps; records written before it was kept have none, so every
// step counts for them.
Result<> decodeJudgement(const OrderedJson& scope, Scope& out) {
    // Both members may be missing, which leaves the defaults of `out`; one that is present but
    // malformed is an error.
    if (auto it = scope.find("reload"); it != scope.end()) {
        if (!it->is_string()) return Fail("member reload is not a string");
        const auto text = it->get<std::string>();
        auto rule = std::find_if(std::begin(kReloadNames), std::end(kReloadNames),
                                 [&](const auto& r) { return r.second == text; });
        if (rule == std::end(kReloadNames)) return Failf("unknown reload rule {}", text);
        out.reload = rule->first;
    }
    if (scope.find("ignored") == scope.end()) return {};
    auto steps =
        objects<device::UnitStep>(scope, "ignored", [](const OrderedJson& v) -> Result<device::UnitStep> {
            auto method = member<std::string>(v, "change");
            auto unit = member<std::string>(v, "unit");
            if (!method) return std::unexpected(method.error());
            if (!unit) return std::unexpected(unit.error());
            // Encode writes the manager's method name, so the change is found by comparing that
            // name for each known change.
            for (auto change : kUnitChanges)
                if (device::ManagerMethod(change) == *method) return device::UnitStep{change, *unit};
            return Failf("unknown unit change {}", *method);
        });
    if (!steps) return std::unexpected(steps.error());
    out.ignored = std::move(*steps);
    return {};
}

}  // namespace

// Syncing a file does not secure its name: a new, renamed or removed entry is on disk only after
// fsync() on the directory that holds it.
Result<> SyncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PathError("open", dir, errno));
    int r = ::fsync(fd);
    // close() may change errno, so the error of fsync() is kept before it.
    int err = errno;
    ::close(fd);
    if (r != 0) return std::unexpected(PathError("sync", dir, err));
    return {};
}

// lstat() looks at the path itself, so a symbolic link is recorded as a link and not as the file
// it points to.
Result<FileState> ReadFileState(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing path is a state of its own, which lets a revert remove a file created later.
        if (errno == ENOENT) return FileState{path, FileKind::Absent, 0, {}};
        return std::unexpected(PathError("stat", path, errno));
    }
    if (S_ISLNK(st.st_mode)) {
        // Some filesystems report a link size of 0, so at least 4096 bytes are allowed for the
        // target.
        auto target = readLink(path, static_cast<size_t>(std::max<off_t>(st.st_size, 4096)));
        if (!target) return std::unexpected(target.error());
        return FileState{path, FileKind::Symlink, 0, std::move(*target)};
    }
    // Directories, devices, sockets and pipes are refused; opening a pipe to read it could block.
    if (!S_ISREG(st.st_mode)) return Failf("cannot record {}: not a file", path);
    // This test avoids reading a large file into memory. The second one, after the read, catches a
    // file that grew in between.
    if (static_cast<size_t>(st.st_size) > kMaxFileBytes)
        return Failf("cannot record {}: file too large", path);
    auto content = shared::files::ReadFile(path);
    if (!content) return std::unexpected(content.error());
    if (content->size() > kMaxFileBytes) return Failf("cannot record {}: file too large", path);
    // The mask drops the file type from the mode: 0100644 becomes 0644.
    return FileState{
        path,      FileKind::File, static_cast<uint32_t>(st.st_mode & 07777), std::move(*content),
        st.st_uid, st.st_gid};
}

Result<std::vector<FileState>> ReadDirStates(const std::string& dir) {
    std::vector<FileState> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        // A directory that does not exist has no entries; CaptureFiles records its absence
        // separately.
        if (errno == ENOENT) return out;
        return std::unexpected(PathError("open", dir, errno));
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Tested before the name is added, so exactly kMaxDirEntries names are accepted and the
        // next one fails. Subdirectories count too, since types are looked at only later.
        if (names.size() == kMaxDirEntries) {
            ::closedir(d);
            return Failf("cannot record {}: more than {} entries", dir, kMaxDirEntries);
        }
        names.push_back(std::move(name));
    }
    ::closedir(d);
    // readdir() gives names in no fixed order, and Differs compares file lists position by
    // position.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;               // gone meanwhile
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;  // subdirectories are never written
        auto state = ReadFileState(path);
        // An entry that cannot be recorded fails the whole directory, because a snapshot with a
        // gap would make a revert delete that file as newly created.
        if (!state) return std::unexpected(state.error());
        out.push_back(std::move(*state));
    }
    return out;
}

Result<Snapshot> CaptureFiles(const Scope& scope) {
    Snapshot s;
    size_t total = 0;
    auto add = [&](FileState f) -> Result<> {
        // Only contents and link targets are counted, before encoding. Base64url then makes four
        // characters of every three bytes.
        total += f.data.size();
        if (total > kMaxRecordBytes) return Fail("cannot record the change: too many bytes");
        s.files.push_back(std::move(f));
        return {};
    };
    for (const auto& dir : scope.dirs) {
        struct stat st {};
        // The flag tells a missing directory from an empty one, as both yield no entries. Revert
        // removes a directory again when it is false.
        s.dirs.push_back({dir, ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)});
        auto entries = ReadDirStates(dir);
        if (!entries) return std::unexpected(entries.error());
        for (auto& e : *entries)
            if (auto ok = add(std::move(e)); !ok) return std::unexpected(ok.error());
    }
    // Named files follow the directories' entries and are recorded even when absent.
    for (const auto& path : scope.files) {
        auto f = ReadFileState(path);
        if (!f) return std::unexpected(f.error());
        if (auto ok = add(std::move(*f)); !ok) return std::unexpected(ok.error());
    }
    return s;
}

namespace {

// The texts must match exactly. Paths are not normalised, so "/etc/x" and "/etc//x" are different
// entries.
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A unit of the reach, or an instance of one written "name@*.service" there.
bool unitInReach(const std::string& unit, const Scope& reach) {
    if (contains(reach.units, unit)) return true;
    const auto at = unit.find('@');
    const auto dot = unit.rfind('.');
    if (at == std::string::npos || dot == std::string::npos || dot < at) return false;
    const std::string instance = unit.substr(at + 1, dot - at - 1);
    // The star stands for an interface name only, not for any text.
    return device::IsValidInterfaceName(instance) &&
           contains(reach.units, unit.substr(0, at + 1) + "*" + unit.substr(dot));
}

// A path the scope covers: one of its files, or an entry directly in one of its directories.
bool pathInScope(const std::string& path, const Scope& scope) {
    if (contains(scope.files, path)) return true;
    // Splitting at the last slash keeps to direct entries: "/etc/d/a/b" belongs to "/etc/d/a" and
    // is not covered by "/etc/d". The names "." and ".." are refused because they lead to the
    // directory itself or its parent.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string name = path.substr(slash + 1);
    return !name.empty() && name != "." && name != ".." && contains(scope.dirs, path.substr(0, slash));
}

}  // namespace

// Checks in two stages: the record's scope must lie within `reach`, then the recorded state must
// lie within that scope. Together they keep the paths, links and units Revert acts on inside
// `reach`. It changes nothing and stops at the first violation.
Result<> WithinReach(const ChangeRecord& r, const Scope& reach) {
    const Scope& scope = r.scope;
    for (const auto& dir : scope.dirs)
        if (!contains(reach.dirs, dir)) return Failf("directory {} is out of reach", dir);
    for (const auto& file : scope.files)
        if (!contains(reach.files, file)) return Failf("file {} is out of reach", file);
    if (scope.links && !reach.links) return Fail("links are out of reach");
    for (const auto& unit : scope.units)
        if (!unitInReach(unit, reach)) return Failf("unit {} is out of reach", unit);
    // Restarted units are compared with the record's own units, since Revert needs their recorded
    // state to decide on a restart.
    for (const auto& unit : scope.restarts)
        if (!contains(scope.units, unit)) return Failf("unit {} is out of reach", unit);
    for (const auto& dir : r.before.dirs)
        if (!contains(scope.dirs, dir.path)) return Failf("directory {} is out of reach", dir.path);
    for (const auto& f : r.before.files) {
        if (!pathInScope(f.path, scope)) return Failf("file {} is out of reach", f.path);
        // A link to /dev/null is how systemd masks a unit; no other target is accepted.
        if (f.kind == FileKind::Symlink && f.data != "/dev/null")
            return Failf("link {} to {} is out of reach", f.path, f.data);
        // A file must belong to root, and its mode may hold nothing outside 0775: no set-uid,
        // set-gid or sticky bit and no writing by others. Group writing needs group 0 as well, so
        // 0:101 with mode 0640 passes, while 0:101 with 0660 fails.
        if (f.kind == FileKind::File &&
            (f.uid != 0 || (f.mode & ~0775u) != 0 || (f.gid != 0 && (f.mode & 020))))
            return Failf("file {} with owner {}:{} and mode {:04o} is out of reach", f.path, f.uid, f.gid,
                         f.mode);
    }
    if (!r.before.links.empty() && !scope.links) return Fail("links are out of reach");
    // Links have no list of names in the scope, only a switch, so each name is checked for its
    // form.
    for (const auto& link : r.before.links)
        if (!device::IsValidInterfaceName(link.name)) return Failf("link {} is out of reach", link.name);
    for (const auto& unit : r.before.units)
        if (!contains(scope.units, unit.name)) return Failf("unit {} is out of reach", unit.name);
    return {};
}

std::string Encode(const ChangeRecord& r) {
    // Created as an array so that an empty list is written as [] and not as null, which Decode
    // would refuse.
    OrderedJson files = OrderedJson::array();
    for (const auto& f : r.before.files)
        files.push_back({{"path", f.path},
                         {"kind", std::string(kindName(f.kind))},
                         {"mode", f.mode},
                         {"uid", f.uid},
                         {"gid", f.gid},
                         {"data", shared::middleware::Base64URLEncode(f.data)}});
    OrderedJson dirs = OrderedJson::array();
    for (const auto& d : r.before.dirs) dirs.push_back({{"path", d.path}, {"existed", d.existed}});
    OrderedJson links = OrderedJson::array();
    for (const auto& l : r.before.links) links.push_back({{"name", l.name}, {"up", l.up}});
    OrderedJson ignored = OrderedJson::array();
    // Changes are written by method name, so the record does not depend on the numeric values of
    // the enumeration.
    for (const auto& step : r.scope.ignored)
        ignored.push_back({{"change", std::string(device::ManagerMethod(step.change))}, {"unit", step.unit}});
    OrderedJson units = OrderedJson::array();
    for (const auto& u : r.before.units)
        units.push_back({{"name", u.name}, {"active", u.active}, {"file", u.file}});
    // The member names and the version must match what Decode reads; it accepts version 1 only.
    OrderedJson doc = {
        {"version", 1},
        {"id", r.id},
        {"route", r.route},
        {"user", r.user},
        {"module", r.module},
        {"timeout", r.timeout},
        {"scope",
         {{"dirs", r.scope.dirs},
          {"files", r.scope.files},
          {"links", r.scope.links},
          {"units", r.scope.units},
          {"restarts", r.scope.restarts},
          {"ignored", ignored},
          {"reload", std::string(reloadName(r.scope.reload))}}},
        {"dirs", dirs},
        {"files", files},
        {"links", links},
        {"units", units},
    };
    return json::Dump(doc);
}

Result<ChangeRecord> Decode(std::string_view text) {
    // Bounded as a request body is: a record holds few values, most of them long texts.
    auto parsed = json::ParseBody(text);
    if (!parsed) return std::unexpected(parsed.error());
    const OrderedJson doc = std::move(*parsed);
    if (!doc.is_object()) return Fail("not an object");
    // The version is checked before the other members, so a record of another layout is refused
    // for its version and not for some missing member.
    auto version = member<int64_t>(doc, "version");
    if (!version) return std::unexpected(version.error());
    if (*version != 1) return Failf("unknown version {}", *version);
    ChangeRecord r;
    auto text_of = [&](const char* key, std::string& out) -> Result<> {
        auto v = member<std::string>(doc, key);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    };
    const std::pair<const char*, std::string*> texts[] = {
        {"id", &r.id}, {"route", &r.route}, {"user", &r.user}, {"module", &r.module}};
    for (const auto& [key, out] : texts)
        if (auto ok = text_of(key, *out); !ok) return std::unexpected(ok.error());
    auto timeout = member<int64_t>(doc, "timeout");
    if (!timeout) return std::unexpected(timeout.error());
    // A timeout out of range is adjusted, not refused: -5 becomes 0 and 9999 becomes 3600.
    // Clamping before the cast also guarantees that the value fits an int.
    r.timeout = static_cast<int>(std::clamp<int64_t>(*timeout, 0, 3600));

    auto scope = doc.find("scope");
    if (scope == doc.end() || !scope->is_object()) return Fail("member scope missing");
    auto dirs = strings(*scope, "dirs");
    auto files = strings(*scope, "files");
    auto units = strings(*scope, "units");
    auto restarts = strings(*scope, "restarts");
    auto links = member<bool>(*scope, "links");
    // All four lists are checked before any is moved out below, as taking the value of a failed
    // result is undefined.
    for (const auto* l : {&dirs, &files, &units, &restarts})
        if (!*l) return Wrap("scope", l->error());
    if (!links) return Wrap("scope", links.error());
    r.scope.dirs = std::move(*dirs);
    r.scope.files = std::move(*files);
    r.scope.links = *links;
    r.scope.units = std::move(*units);
    r.scope.restarts = std::move(*restarts);
    if (auto ok = decodeJudgement(*scope, r.scope); !ok) return Wrap("scope", ok.error());

    // The recorded state lies at the top level, beside the scope, and its "dirs", "files", "links"
    // and "units" hold objects. The scope's members of the same names hold plain texts and, for
    // links, a boolean.
    auto beforeDirs = objects<DirState>(doc, "dirs", [](const OrderedJson& v) -> Result<DirState> {
        auto path = member<std::string>(v, "path");
        auto existed = member<bool>(v, "existed");
        if (!path) return std::unexpected(path.error());
        if (!existed) return std::unexpected(existed.error());
        return DirState{*path, *existed};
    });
    if (!beforeDirs) return std::unexpected(beforeDirs.error());
    auto beforeFiles = objects<FileState>(doc, "files", decodeFile);
    if (!beforeFiles) return std::unexpected(beforeFiles.error());
    auto beforeLinks = objects<LinkState>(doc, "links", [](const OrderedJson& v) -> Result<LinkState> {
        auto name = member<std::string>(v, "name");
        auto up = member<bool>(v, "up");
        if (!name) return std::unexpected(name.error());
        if (!up) return std::unexpected(up.error());
        return LinkState{*name, *up};
    });
    if (!beforeLinks) return std::unexpected(beforeLinks.error());
    auto beforeUnits = objects<UnitState>(doc, "units", [](const OrderedJson& v) -> Result<UnitState> {
        auto name = member<std::string>(v, "name");
        auto active = member<std::string>(v, "active");
        auto file = member<std::string>(v, "file");
        if (!name) return std::unexpected(name.error());
        if (!active) return std::unexpected(active.error());
        if (!file) return std::unexpected(file.error());
        return UnitState{*name, *active, *file};
    });
    if (!beforeUnits) return std::unexpected(beforeUnits.error());
    // The values are assigned by position, so their order must follow that of the Snapshot's
    // members.
    r.before = {std::move(*beforeDirs), std::move(*beforeFiles), std::move(*beforeLinks),
                std::move(*beforeUnits)};
    return r;
}

}  // namespace taviro::network_changes
