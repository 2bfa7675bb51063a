/*
 * Runs routes that change the network so that their work can be taken back until it is confirmed,
 * and undoes it at its deadline or at the next start. One change at most is pending. RunTracked
 * captures the state, writes the record, runs the route and leaves the change Waiting; from there
 * Confirm, Undo or the watch thread settles it. apply_ is held while a route runs and mu_ guards
 * pending_; where both are needed, apply_ is taken first. Only a Waiting change can be joined or
 * settled, which keeps these paths from acting on it at once.
 */
#include "internal/network_changes/pending_changes.hpp"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/shared/audit/audit.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/logger/logger.hpp"

namespace taviro::network_changes {
namespace {

namespace logger = shared::logger;

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kCorruptSuffix = ".corrupt";
constexpr off_t kMaxRecordFile = 4 * kMaxRecordBytes;

}  // namespace

std::string NewChangeID() {
    unsigned char bytes[16];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) std::abort();  // the kernel's random source does not fail once seeded
        filled += static_cast<size_t>(n);
    }
    std::string id;
    for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
    return id;
}

PendingChanges::PendingChanges(std::string dir, std::shared_ptr<const ChangeDevice> device)
    : dir_(std::move(dir)), device_(std::move(device)), timer_([this](std::stop_token st) { watch(st); }) {}

PendingChanges::~PendingChanges() {
    timer_.request_stop();
    cv_.notify_all();
}

std::string PendingChanges::recordPath(const std::string& id) const {
    return dir_ + "/" + id + std::string(kRecordSuffix);
}

// The order matters for a crash: the directory has to exist, then the whole file is put in place,
// then the directory entry is flushed, and only then does RunTracked let the route start. The
// modes limit access to the owner, as the record holds the contents of files.
Result<> PendingChanges::writeRecord(const ChangeRecord& record) const {
    if (auto ok = shared::files::MakeDirs(dir_, 0700); !ok) return ok;
    if (auto ok = shared::files::WriteFileAtomic(recordPath(record.id), Encode(record), 0600); !ok) return ok;
    return SyncDir(dir_);
}

Result<> PendingChanges::removeRecord(const std::string& id) const {
    const std::string path = recordPath(id);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(PathError("remove", path, errno));
    return SyncDir(dir_);
}

// Must be called without mu_, which it takes at the end. The record is removed after the
// restoring, so that a stop in between leaves it for RecoverAtStart to do again. It is removed
// even if some steps failed, and pending_ is cleared last, which keeps new changes refused until
// the work is done.
std::vector<std::string> PendingChanges::revert(const ChangeRecord& record, const std::string& reason) {
    auto failures = Revert(record, *device_);
    for (const auto& f : failures) logger::Error("Network change {}: {}", record.id, f);
    if (auto ok = removeRecord(record.id); !ok) {
        logger::Error("Network change {}: {}", record.id, ok.error());
        failures.push_back(ok.error().Message());
    }
    logger::Info("Network change {} reverted: {}", record.id, reason);
    std::lock_guard lock(mu_);
    if (pending_ && pending_->record.id == record.id) pending_.reset();
    return failures;
}

void PendingChanges::expire(const ChangeRecord& record, const std::string& reason) {
    auto failures = revert(record, reason);
    shared::audit::RecordSystem(AuditCategory(record.module), "change-expired", record.id, failures.empty(),
                                failures.empty() ? fmt::format("{}: {}", reason, record.route)
                                                 : fmt::format("{}", fmt::join(failures, "; ")));
}

std::string AuditCategory(std::string_view module) {
    return module == "ethernet" ? std::string("network") : std::string(module);
}

void PendingChanges::RecoverAtStart(const Scope& reach) {
    // The directory is made with the first record, so a server that never kept one has none.
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) {
        if (errno != ENOENT) logger::Error("Network changes: {}", PathError("open", dir_, errno));
        return;
    }
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = dir_ + "/" + name;
        if (name.find(".tmp-") != std::string::npos) {
            // A record that was never complete: its change had not started.
            ::unlink(path.c_str());
            continue;
        }
        // This also passes over records set aside earlier: "x.json.corrupt" does not end in
        // ".json".
        if (!name.ends_with(kRecordSuffix)) continue;
        struct stat st {};
        Result<ChangeRecord> record = Fail("too large");
        if (::stat(path.c_str(), &st) == 0 && st.st_size <= kMaxRecordFile) {
            auto text = shared::files::ReadFile(path);
            if (text)
                record = Decode(*text);
            else
                record = std::unexpected(text.error());
        }
        // revert removes the file named by the id inside the record. If that differed from this
        // file, this one would stay and be undone again at each start.
        if (record && recordPath(record->id) != path) record = Fail("the id does not match the file name");
        std::string_view why = "cannot be read";
        if (record)
            if (auto within = WithinReach(*record, reach); !within) {
                record = std::unexpected(within.error());
                why = "reaches beyond the network routes";
            }
        if (!record) {
            const std::string aside = path + std::string(kCorruptSuffix);
            if (::rename(path.c_str(), aside.c_str()) != 0)
                logger::Error("Network change record {} cannot be moved aside: {}", path, ErrnoText(errno));
            else
                logger::Error("Network change record {} {}, moved to {}: {}", path, why, aside,
                              record.error());
            continue;
        }
        expire(*record, "not confirmed before restart");
    }
}

// The shared lock lets several untracked routes run side by side, but keeps a tracked change from
// capturing its state while one of them is at work.
bool PendingChanges::RunUntracked(const std::function<void()>& route) {
    std::shared_lock apply(apply_);
    {
        std::lock_guard lock(mu_);
        if (pending_) return false;
    }
    route();
    return true;
}

PendingChanges::Outcome PendingChanges::RunTracked(ChangeRecord record, const std::function<int()>& route) {
    {
        // Asked before waiting for apply_, so a request is refused at once when a change is
        // pending. The same test is needed again under apply_, because another change may have
        // begun during the wait.
        std::lock_guard lock(mu_);
        if (pending_) return {Start::Busy, {}, {}};
    }
    std::unique_lock apply(apply_);
    {
        std::lock_guard lock(mu_);
        if (pending_) return {Start::Busy, {}, {}};
        pending_ = Pending{record, State::Applying, {}};
    }
    auto fail = [&](const Error& e) {
        std::lock_guard lock(mu_);
        pending_.reset();
        return Outcome{Start::Failed, {}, e.Message()};
    };
    auto before = Capture(record.scope, *device_);
    if (!before) return fail(before.error());
    record.before = std::move(*before);
    // The record has to be on disk before the route changes anything. The write may have failed
    // only at the last flush, with the file already in place, and a record left behind would be
    // undone at the next start, so it is removed.
    if (auto ok = writeRecord(record); !ok) {
        (void)removeRecord(record.id);
        return fail(Error::Wrap("cannot record the change", ok.error()));
    }

    const int status = route();

    // A failed route that left everything as it was needs no confirmation. If it answered 500
    // after changing one file, the change is kept like a successful one, so that it can be undone.
    if (status >= 400 && !Differs(record.scope, record.before, *device_)) {
        if (auto ok = removeRecord(record.id); !ok)
            logger::Error("Network change {}: {}", record.id, ok.error());
        std::lock_guard lock(mu_);
        pending_.reset();
        return {Start::Dropped, {}, {}};
    }
    {
        std::lock_guard lock(mu_);
        pending_->record.before = std::move(record.before);
        pending_->state = State::Waiting;
        // The time counts from the end of the route: with a timeout of 60 and a route that took 10
        // seconds, the change expires about 70 seconds after the route began.
        pending_->deadline = Clock::now() + std::chrono::seconds(record.timeout);
    }
    cv_.notify_all();
    tell(record.id, "pending");
    return {Start::Kept, record.id, {}};
}

namespace {

bool within(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    return std::all_of(part.begin(), part.end(), [&](const std::string& x) {
        return std::find(whole.begin(), whole.end(), x) != whole.end();
    });
}

bool scopeWithin(const Scope& part, const Scope& whole) {
    return within(part.dirs, whole.dirs) && within(part.files, whole.files) &&
           within(part.units, whole.units) && within(part.restarts, whole.restarts) &&
           (!part.links || whole.links);
}

}  // namespace

std::optional<std::string> PendingChanges::RunJoined(const std::string& user, const std::string& module,
                                                     const Scope& scope, const std::string& routeName,
                                                     const std::function<void()>& route) {
    std::unique_lock apply(apply_);
    std::string id;
    {
        std::lock_guard lock(mu_);
        if (!pending_ || pending_->state != State::Waiting || pending_->record.user != user ||
            pending_->record.module != module || !scopeWithin(scope, pending_->record.scope))
            return std::nullopt;
        // Neither kept, undone nor expired while the route runs.
        pending_->state = State::Joining;
        id = pending_->record.id;
    }
    route();
    {
        std::lock_guard lock(mu_);
        if (pending_ && pending_->record.id == id) pending_->state = State::Waiting;
    }
    // watch stops timing while the state is Joining, so it has to be woken. The deadline has not
    // moved: if it passed during the route, the change expires right away.
    cv_.notify_all();
    logger::Info("Network change {}: {} joined it", id, routeName);
    return id;
}

PendingChanges::Settle PendingChanges::Confirm(const std::string& id, std::string* error) {
    {
        std::lock_guard lock(mu_);
        if (!pending_ || pending_->record.id != id || pending_->state != State::Waiting)
            return Settle::NotFound;
        // mu_ stays held during the removal, so watch cannot start to undo the change at the same
        // moment. If the removal fails, the change remains Waiting and is still undone at its
        // deadline unless a later confirm succeeds.
        if (auto ok = removeRecord(id); !ok) {
            *error = ok.error().Message();
            return Settle::Failed;
        }
        pending_.reset();
        cv_.notify_all();
    }
    tell(id, "kept");
    return Settle::Done;
}

PendingChanges::Settle PendingChanges::Undo(const std::string& id, const std::string& user,
                                            std::vector<std::string>* failures) {
    ChangeRecord record;
    {
        std::lock_guard lock(mu_);
        if (!pending_ || pending_->record.id != id || pending_->state != State::Waiting)
            return Settle::NotFound;
        // Reverting shuts out Confirm, a second Undo and watch; the copy lets revert work without
        // mu_.
        pending_->state = State::Reverting;
        record = pending_->record;
    }
    *failures = revert(record, "undone by " + user);
    tell(id, "undone");
    return failures->empty() ? Settle::Done : Settle::Failed;
}

std::optional<PendingView> PendingChanges::Current() const {
    std::lock_guard lock(mu_);
    if (!pending_) return std::nullopt;
    const auto& r = pending_->record;
    int left = r.timeout;
    // While the route runs no deadline is set, so the full timeout is given. After that the rest
    // is rounded up, 0.2 seconds to 1, and a passed deadline gives 0.
    if (pending_->state != State::Applying) {
        auto rest = std::chrono::ceil<std::chrono::seconds>(pending_->deadline - Clock::now()).count();
        left = static_cast<int>(std::max<decltype(rest)>(rest, 0));
    }
    return PendingView{r.id, r.route, r.user, r.module, left};
}

void PendingChanges::watch(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        auto waiting = [&] { return pending_ && pending_->state == State::Waiting; };
        if (!waiting()) {
            cv_.wait(lock, stop, waiting);
            continue;
        }
        const std::string id = pending_->record.id;
        const auto deadline = pending_->deadline;
        cv_.wait_until(lock, stop, deadline, [&] { return !waiting() || pending_->record.id != id; });
        if (stop.stop_requested()) break;
        // The wait also ends when the change was settled, joined or replaced by another; those
        // cases go round again with fresh values. Only a deadline that has really passed leads on
        // to the expiry.
        if (!waiting() || pending_->record.id != id || Clock::now() < deadline) continue;
        pending_->state = State::Reverting;
        ChangeRecord record = pending_->record;
        lock.unlock();
        expire(record, "timeout");
        tell(record.id, "expired");
        lock.lock();
    }
}

}  // namespace taviro::network_changes
