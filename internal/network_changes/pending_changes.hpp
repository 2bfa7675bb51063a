#pragma once
// The one network change that may wait for confirmation at a time: its record on disk, its
// deadline and the timer that undoes it, and the rule that nothing else changes the network
// meanwhile.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/network_changes/change_device.hpp"
#include "internal/network_changes/change_record.hpp"

namespace taviro::network_changes {

// Confirm-Timeout bounds, in seconds.
inline constexpr int kMinTimeout = 10;
inline constexpr int kMaxTimeout = 600;

// What GET /api/network/changes shows.
struct PendingView {
    std::string id;
    std::string route;
    std::string user;
    std::string module;
    int secondsLeft = 0;
};

class PendingChanges {
  public:
    using Clock = std::chrono::steady_clock;

    PendingChanges(std::string dir, std::shared_ptr<const ChangeDevice> device);
    ~PendingChanges();
    PendingChanges(const PendingChanges&) = delete;
    PendingChanges& operator=(const PendingChanges&) = delete;

    // At start-up, before anything is served: every record found is a change nobody confirmed and
    // is undone. A record that cannot be read within the bounds of a request body, or that would
    // touch anything out of `reach` (WithinReach), is renamed with ".corrupt" and left alone.
    void RecoverAtStart(const Scope& reach);

    // A route run without a deadline: runs `route` unless a change is pending (false then).
    bool RunUntracked(const std::function<void()>& route);

    enum class Start { Kept, Dropped, Busy, Failed };
    struct Outcome {
        Start start = Start::Failed;
        std::string id;     // Kept: the change's id
        std::string error;  // Failed: why nothing was run
    };
    // A route run with a deadline: records the scope, runs `route` (which gives its answer's
    // status) and keeps the change waiting for confirmation. A route that fails and changed nothing
    // recorded leaves nothing pending (Dropped).
    Outcome RunTracked(ChangeRecord record, const std::function<int()>& route);

    // A route that only applies what the pending change already covers (the reload of a file its
    // save wrote): when a change of the same account and module is waiting and `scope` lies within
    // its scope, `route` runs as part of it (its undo puts back the state from before the save, then
    // reloads) and the change's id is given; otherwise nothing runs.
    std::optional<std::string> RunJoined(const std::string& user, const std::string& module,
                                         const Scope& scope, const std::string& routeName,
                                         const std::function<void()>& route);

    enum class Settle { Done, NotFound, Failed };
    // Keeps the pending change `id`.
    Settle Confirm(const std::string& id, std::string* error);
    // Undoes the pending change `id` now; the failures of an undo that went on past them are
    // returned in `failures`.
    Settle Undo(const std::string& id, const std::string& user, std::vector<std::string>* failures);

    [[nodiscard]] std::optional<PendingView> Current() const;

    // Told when a change starts waiting ("pending"), is kept ("kept"), undone on request ("undone")
    // or undone by its timer ("expired"), outside the change's lock. Set once before serving.
    using StateListener = std::function<void(const std::string& id, std::string_view state)>;
    void OnState(StateListener listener) { listener_ = std::move(listener); }

    [[nodiscard]] const std::string& Dir() const { return dir_; }

  private:
    enum class State { Applying, Waiting, Joining, Reverting };
    struct Pending {
        ChangeRecord record;
        State state = State::Applying;
        Clock::time_point deadline;
    };

    [[nodiscard]] std::string recordPath(const std::string& id) const;
    Result<> writeRecord(const ChangeRecord& record) const;
    Result<> removeRecord(const std::string& id) const;
    // Undoes, logs and forgets the record.
    std::vector<std::string> revert(const ChangeRecord& record, const std::string& reason);
    // The same for a change nobody confirmed in time, recorded in the audit trail.
    void expire(const ChangeRecord& record, const std::string& reason);
    void watch(std::stop_token stop);
    void tell(const std::string& id, std::string_view state) const {
        if (listener_) listener_(id, state);
    }

    const std::string dir_;
    const std::shared_ptr<const ChangeDevice> device_;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<Pending> pending_;
    // Held shared by routes run without a deadline, exclusively by one run with a deadline.
    std::shared_mutex apply_;
    StateListener listener_;
    std::jthread timer_;
};

// The audit category of a change guarded by `module`'s permission: its device area.
[[nodiscard]] std::string AuditCategory(std::string_view module);

// A fresh change id: 16 random bytes as hexadecimal.
[[nodiscard]] std::string NewChangeID();

}  // namespace taviro::network_changes
