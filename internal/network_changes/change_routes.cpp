/*
 * Wraps network-changing routes so that their work is recorded and can be undone, and serves the
 * routes that show, confirm, revert and check the waiting change. Tracked and TrackedJoining add a
 * route's scope to reach_ at registration, then hand each request to detail::tracked, which picks
 * the PendingChanges call that runs the route. RecoverAtStart passes that same union on, so it has
 * to follow the registrations. The routes under /api/network/changes find the waiting change
 * through Current; the detailed view compares its stored record with a fresh capture of the same
 * scope in DescribeChange.
 */
#include "internal/network_changes/change_routes.hpp"

#include "internal/device/networkd_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/device/connectivity.hpp"
#include "internal/shared/audit/audit.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/json/json.hpp"
#include "internal/shared/middleware/guard.hpp"

namespace taviro::network_changes {
namespace {

using json::OrderedJson;
using shared::http::Ctx;

void busy(Ctx& c) {
    c.Error(409, "a network change is waiting for confirmation");
}

void noPendingChange(Ctx& c) {
    c.Error(404, "no pending change");
}

// The guard of the confirm and revert routes: the edit permission of the change's own module.
shared::http::HeadHandler requirePendingEdit(const std::shared_ptr<PendingChanges>& pending,
                                             const std::shared_ptr<shared::database::Database>& db) {
    // The module is known only once the pending change is, so the permission check is built for
    // each request. The id is compared first: a stale id gets 404 and not a permission error.
    return {[pending, db](Ctx& c) {
        auto current = pending ? pending->Current() : std::nullopt;
        if (!current || current->id != c.Params("id")) return noPendingChange(c);
        shared::middleware::RequirePermission(db, current->module, "edit").fn(c);
    }};
}

// The name resolved by a check unless the request names another.
constexpr std::string_view kDefaultCheckName = "example.com";

struct CheckRequest {
    std::string Name;
};

template <class F>
void Fields(F& f, CheckRequest& r) {
    f("name", r.Name);
}

// The event of settling the pending change :id, in the area the change touched.
shared::http::Handler settled(std::shared_ptr<PendingChanges> pending, std::string action) {
    // The category and detail come from the pending change, so they are filled only if that change
    // is still pending when the lambda runs; otherwise the event has just the action and the id
    // from the path.
    return shared::audit::Audited(
        "network", [pending = std::move(pending), action = std::move(action)](Ctx& c) {
            shared::audit::Act act{action, c.Params("id")};
            PendingChanges* p = pending.get();
            if (auto current = p ? p->Current() : std::nullopt; current && current->id == act.target) {
                act.category = AuditCategory(current->module);
                act.detail = current->route;
            }
            return act;
        });
}

}  // namespace

std::optional<int> ParseConfirmTimeout(std::string_view text) {
    // Nine characters at most keep the value within a 32-bit int: 999999999 fits, so from_chars
    // cannot overflow here.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so "30s" leaves ptr short of
    // the end and is refused. It does accept a leading minus, which the last test rules out, so
    // "-0" is refused too.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.front() == '-') return std::nullopt;
    if (value < kMinTimeout || value > kMaxTimeout) return std::nullopt;
    return value;
}

namespace {

// Keys whose values are secrets in the files a change may touch (station and access point
// configurations, networkd's netdevs); their values are never shown.
constexpr std::array<std::string_view, 13> kSecretKeys = {"psk",
                                                          "wpa_psk",
                                                          "password",
                                                          "passphrase",
                                                          "wpa_passphrase",
                                                          "sae_password",
                                                          "private_key_passwd",
                                                          "private_key2_passwd",
                                                          "wep_key0",
                                                          "wep_key1",
                                                          "wep_key2",
                                                          "wep_key3",
                                                          "privatekey"};
// A fixed length, so the mask does not tell how long the secret is.
constexpr std::string_view kHidden = "********";

bool equalsLower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A line as shown: "key=value" with a secret key keeps its key and hides its value.
std::string shown(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
        // The key is trimmed for the comparison only: "PrivateKey = abc" matches "privatekey" and
        // is shown as "PrivateKey =********".
        const std::string_view key = trimmed(line.substr(0, eq));
        const bool secret = std::any_of(kSecretKeys.begin(), kSecretKeys.end(),
                                        [&](std::string_view k) { return equalsLower(key, k); }) ||
                            equalsLower(key, "presharedkey");
        if (secret) return std::string(line.substr(0, eq + 1)) + std::string(kHidden);
    }
    return std::string(line);
}

// The lines of a file's state (a link is one line naming its target; nothing there, none).
std::vector<std::string_view> linesOf(const FileState* f) {
    // The views point into f->data, so the FileState has to outlive the result.
    std::vector<std::string_view> out;
    if (f == nullptr || f->kind == FileKind::Absent) return out;
    if (f->kind == FileKind::Symlink) return out;  // the target is given as its own member
    std::string_view rest = f->data;
    // Blank lines count, while a final newline adds no empty line: "a\n\nb\n" gives "a", "" and
    // "b", and so does the same text without its last newline.
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        out.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

// The lines of `from` that `to` does not have (each line counted as often as it occurs), in order.
std::vector<std::string_view> missingFrom(const std::vector<std::string_view>& from,
                                          const std::vector<std::string_view>& to) {
    // Counts how many times each line of `to` is still unmatched; every match uses one up. With
    // `from` = a, a, b and `to` = a, the first a is matched, and the second a and b are returned.
    // Position plays no part, so lines that only moved are not reported.
    std::map<std::string_view, size_t> left;
    for (auto line : to) ++left[line];
    std::vector<std::string_view> out;
    for (auto line : from) {
        auto it = left.find(line);
        if (it != left.end() && it->second > 0)
            --it->second;
        else
            out.push_back(line);
    }
    return out;
}

// The addresses a file gives: networkd's "Address=" lines and ifupdown's "address" lines.
std::vector<std::string> addressesOf(const std::vector<std::string_view>& lines) {
    std::vector<std::string> out;
    for (auto raw : lines) {
        const std::string_view line = trimmed(raw);
        std::string_view value;
        if (auto address = device::AddressOfLine(line))
            value = *address;
        else if (line.starts_with("address ") || line.starts_with("address\t"))
            value = line.substr(8);
        else
            continue;
        value = trimmed(value);
        if (!value.empty() && value.size() <= 64) out.emplace_back(value);
    }
    return out;
}

std::string_view kindName(FileKind kind) {
    switch (kind) {
        case FileKind::Absent:
            return "absent";
        case FileKind::File:
            return "file";
        case FileKind::Symlink:
            return "link";
    }
    return "absent";
}

}  // namespace

// Compares the two snapshots path by path. `now` is expected to be a capture of record.scope,
// because a path found in one snapshot only counts as absent in the other. The line views used on
// the way point into `record` and `now`, while the returned JSON has its own copies.
OrderedJson DescribeChange(const ChangeRecord& record, const Snapshot& now) {
    auto find = [](const Snapshot& s, const std::string& path) -> const FileState* {
        for (const auto& f : s.files)
            if (f.path == path) return &f;
        return nullptr;
    };
    std::vector<std::string> paths;
    // Paths from both sides are needed: a file the change deleted from a directory is only in
    // `before`, one it created there only in `now`. Sorting gives the answer a stable order.
    for (const auto* s : {&record.before, &now})
        for (const auto& f : s->files)
            if (std::find(paths.begin(), paths.end(), f.path) == paths.end()) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());

    OrderedJson files = OrderedJson::array();
    OrderedJson addresses = OrderedJson::array();
    for (const auto& path : paths) {
        const FileState* before = find(record.before, path);
        const FileState* after = find(now, path);
        const FileKind was = before ? before->kind : FileKind::Absent;
        const FileKind is = after ? after->kind : FileKind::Absent;
        // When the kinds are equal and not Absent, both pointers are set, so the data can be
        // compared without a null check. Only kind and data count here.
        if (was == is && (was == FileKind::Absent || before->data == after->data)) continue;
        const auto oldLines = linesOf(before);
        const auto newLines = linesOf(after);
        bool truncated = false;
        // One budget serves both calls below, removed lines first. With 150 lines removed and 120
        // added, all 150 are shown, 50 of the added ones follow and the entry is marked truncated;
        // exactly 200 short lines in total are not.
        size_t budget = kMaxShownLines;
        auto bounded = [&](const std::vector<std::string_view>& lines) {
            OrderedJson out = OrderedJson::array();
            for (auto line : lines) {
                if (budget == 0) {
                    truncated = true;
                    break;
                }
                --budget;
                if (line.size() > kMaxShownLineBytes) {
                    line = line.substr(0, kMaxShownLineBytes);
                    truncated = true;
                }
                out.push_back(shown(line));
            }
            return out;
        };
        OrderedJson removed = bounded(missingFrom(oldLines, newLines));
        OrderedJson added = bounded(missingFrom(newLines, oldLines));
        OrderedJson entry{{"path", path}, {"before", kindName(was)}, {"after", kindName(is)}};
        if (was == FileKind::Symlink) entry["link_before"] = before->data;
        if (is == FileKind::Symlink) entry["link_after"] = after->data;
        entry["removed"] = std::move(removed);
        entry["added"] = std::move(added);
        entry["truncated"] = truncated;
        files.push_back(std::move(entry));
        // Addresses are taken from the full line lists, so the limits on shown lines do not hide a
        // changed address. The comparison includes order, so swapping two addresses also counts as
        // a change.
        auto oldAddresses = addressesOf(oldLines);
        auto newAddresses = addressesOf(newLines);
        if (oldAddresses != newAddresses)
            addresses.push_back(
                OrderedJson{{"path", path}, {"before", oldAddresses}, {"after", newAddresses}});
    }
    std::vector<std::string> units = record.scope.units;
    for (const auto& unit : record.scope.restarts)
        if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
    return OrderedJson{{"id", record.id},
                       {"route", record.route},
                       {"user", record.user},
                       {"files", std::move(files)},
                       {"addresses", std::move(addresses)},
                       {"units", units}};
}

namespace {

void addAll(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& item : from)
        if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
}

}  // namespace

// Scopes are only added, never taken away, and `links` stays set once a scope has asked for it.
// RecoverAtStart refuses records that reach beyond this union, so a route whose scope is not added
// here cannot have its change undone after a restart.
void ChangeRoutes::allow(const Scope& scope) {
    std::lock_guard lock(reachLock_);
    addAll(reach_.dirs, scope.dirs);
    addAll(reach_.files, scope.files);
    addAll(reach_.units, scope.units);
    addAll(reach_.restarts, scope.restarts);
    reach_.links = reach_.links || scope.links;
}

Scope ChangeRoutes::Reach() const {
    std::lock_guard lock(reachLock_);
    return reach_;
}

void ChangeRoutes::RecoverAtStart() const {
    if (pending_) pending_->RecoverAtStart(Reach());
}

shared::http::Handler ChangeRoutes::Tracked(std::string module, Scope scope) {
    allow(scope);
    return detail::tracked(pending_, std::move(module), [scope = std::move(scope)](Ctx&) { return scope; });
}

shared::http::Handler ChangeRoutes::TrackedJoining(std::string module, Scope scope) {
    allow(scope);
    return detail::tracked(
        pending_, std::move(module), [scope = std::move(scope)](Ctx&) { return scope; }, true);
}

// Chooses how the route runs. A joining route first tries to become part of the waiting change;
// failing that, a request without Confirm-Timeout goes through RunUntracked and one with it
// through RunTracked. The route itself is c.Next(), called inside those functions so that their
// locks and state cover its work.
shared::http::Handler detail::tracked(std::shared_ptr<PendingChanges> pending, std::string module,
                                      std::function<Scope(Ctx&)> scope, bool joins) {
    return
        [pending = std::move(pending), module = std::move(module), scope = std::move(scope), joins](Ctx& c) {
            // The route and its record read one decoded request, which names each member once.
            c.RefuseRepeatedMembers();
            PendingChanges* p = pending.get();
            // RunJoined gives nothing when no waiting change matches, and has not run the route in
            // that case, so the request can go on as an ordinary one below.
            if (joins && p != nullptr) {
                const std::string* user = c.Locals("username");
                if (user != nullptr) {
                    auto joined = p->RunJoined(*user, module, scope(c), c.Path(), [&] { c.Next(); });
                    if (joined) {
                        c.Set("Change-Id", *joined);
                        return;
                    }
                }
            }
            const std::string* header = shared::http::FindHeader(c.Req().headers, "Confirm-Timeout");
            if (header == nullptr) {
                if (p == nullptr) return c.Next();
                // RunUntracked returns false only if it did not run the route, so busy() does not
                // overwrite an answer the route has written.
                if (!p->RunUntracked([&] { c.Next(); })) busy(c);
                return;
            }
            auto timeout = ParseConfirmTimeout(*header);
            if (!timeout) return c.Error(400, "invalid Confirm-Timeout");
            if (p == nullptr) return c.Error(500, "network changes cannot be confirmed here");
            // record.before stays empty here: RunTracked fills it under its lock, right before the
            // route runs.
            ChangeRecord record;
            record.id = NewChangeID();
            record.route = c.Path();
            if (const std::string* user = c.Locals("username")) record.user = *user;
            record.module = module;
            record.timeout = *timeout;
            record.scope = scope(c);
            auto out = p->RunTracked(std::move(record), [&] {
                c.Next();
                return c.StatusCode();
            });
            // Busy and Failed mean that the route did not run, so the error is the whole answer.
            // For Kept and Dropped the route has already answered: Kept only adds the id needed to
            // confirm or revert, and Dropped leaves the route's own error as it is.
            switch (out.start) {
                case PendingChanges::Start::Busy:
                    return busy(c);
                case PendingChanges::Start::Failed:
                    return c.Error(500, out.error);
                case PendingChanges::Start::Kept:
                    c.Set("Change-Id", out.id);
                    return;
                case PendingChanges::Start::Dropped:
                    return;
            }
        };
}

void ChangeRoutes::RegisterRoutes(shared::http::App& app,
                                  const std::shared_ptr<shared::database::Database>& db) const {
    using shared::middleware::RequirePermission;
    auto group = app.Group("/api/network/changes");
    group.Get("", shared::http::Lane::Inline, RequirePermission(db, "network", "view"),
              [p = pending_](Ctx& c) {
                  auto current = p ? p->Current() : std::nullopt;
                  if (!current) return c.JSON(OrderedJson(nullptr));
                  c.JSON(OrderedJson{{"id", current->id},
                                     {"route", current->route},
                                     {"user", current->user},
                                     {"seconds_left", current->secondsLeft}});
              });
    // What the waiting change :id has changed so far.
    group.Get("/:id", RequirePermission(db, "network", "view"), [p = pending_](Ctx& c) {
        auto current = p ? p->Current() : std::nullopt;
        if (!current || current->id != c.Params("id")) return noPendingChange(c);
        // The record the change keeps on disk: its id (made here, hexadecimal) names the file.
        const std::string path = p->Dir() + "/" + current->id + ".json";
        struct stat st {};
        // A pending change may have no file: the record is written only after the change has
        // become current and is removed when it is settled, so a failed stat means 404. The limit
        // is 4 * 8 MiB = 32 MiB, the same that RecoverAtStart puts on a record.
        if (::stat(path.c_str(), &st) != 0 || st.st_size > static_cast<off_t>(4 * kMaxRecordBytes))
            return noPendingChange(c);
        auto text = shared::files::ReadFile(path);
        if (!text) return noPendingChange(c);
        auto record = Decode(*text);
        if (!record || record->id != current->id) return c.Error(500, "the change cannot be read");
        auto now = CaptureFiles(record->scope);
        if (!now) return c.Error(500, now.error().Message());
        OrderedJson details = DescribeChange(*record, *now);
        details["seconds_left"] = current->secondsLeft;
        c.JSON(details);
    });
    group.Post("/:id/confirm", requirePendingEdit(pending_, db), settled(pending_, "change-confirmed"),
               [p = pending_](Ctx& c) {
                   std::string error;
                   switch (p->Confirm(c.Params("id"), &error)) {
                       case PendingChanges::Settle::Done:
                           return c.JSON(OrderedJson{{"success", true}});
                       // Also the answer while the change is being applied, joined or reverted,
                       // not only for a wrong id.
                       case PendingChanges::Settle::NotFound:
                           return noPendingChange(c);
                       case PendingChanges::Settle::Failed:
                           return c.Error(500, error);
                   }
               });
    group.Post("/:id/revert", requirePendingEdit(pending_, db), settled(pending_, "change-undone"),
               [p = pending_](Ctx& c) {
                   const std::string* user = c.Locals("username");
                   std::vector<std::string> failures;
                   switch (p->Undo(c.Params("id"), user ? *user : std::string(), &failures)) {
                       case PendingChanges::Settle::Done:
                           return c.JSON(OrderedJson{{"success", true}});
                       case PendingChanges::Settle::NotFound:
                           return noPendingChange(c);
                       // The attempt is over even so: revert has dropped the pending change, and a
                       // second request for this id gets 404.
                       case PendingChanges::Settle::Failed:
                           return c.Error(500,
                                          fmt::format("reverted with errors: {}", fmt::join(failures, "; ")));
                   }
               });
    // What the device reaches while the change waits: its gateway, a name, the addresses it holds.
    group.Post("/:id/check", requirePendingEdit(pending_, db), [](Ctx& c) {
        CheckRequest req;
        // An empty body is allowed and leaves Name empty, which selects the default below; a body
        // that is present has to parse.
        if (!c.Body().empty() && !c.BodyParser(req)) return c.Error(400, "invalid request");
        if (req.Name.empty()) req.Name = kDefaultCheckName;
        if (!device::IsValidHostName(req.Name)) return c.Error(400, "invalid request");
        static const device::Connectivity connectivity;
        c.JSON(json::ToJson(connectivity.Check(req.Name)));
    });
}

}  // namespace taviro::network_changes
