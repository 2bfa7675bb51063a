#pragma once
// systemd for tests of the code that drives units: every change succeeds and every question answers
// yes unless a test says otherwise, and each call is recorded as "<Method> <unit>" with the manager
// method the real client would call ("RestartUnit wpa_supplicant@mlan0.service"; a job queued without
// waiting for its end as "RestartUnit systemd-reboot.service (queued)"). Every unit file
// change counts as changing files, so the manager reload that the adapter asks for before the next
// job (or in ReloadUnitFiles) is recorded as "Reload"; `FailReload` makes it fail. Safe to call from
// several threads.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/device/systemd.hpp"

namespace taviro::testing {

class FakeSystemd final : public device::Systemd {
  public:
    // The change fails with `reason`.
    void Fail(device::UnitChange change, const std::string& unit, std::string reason = "refused") {
        std::lock_guard g(mu_);
        failures_[{change, unit}] = std::move(reason);
    }
    // The manager reload fails with `reason`.
    void FailReload(std::string reason = "refused") {
        std::lock_guard g(mu_);
        reloadFailure_ = std::move(reason);
    }
    // The question about `unit` answers `value`.
    void Answer(device::UnitQuery query, const std::string& unit, bool value) {
        std::lock_guard g(mu_);
        answers_[{query, unit}] = value;
    }

    // Every change succeeds and every question answers yes again.
    void Reset() {
        std::lock_guard g(mu_);
        failures_.clear();
        answers_.clear();
        reloadFailure_.reset();
    }

    [[nodiscard]] std::vector<std::string> Calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }
    void Clear() {
        std::lock_guard g(mu_);
        calls_.clear();
    }

  private:
    Result<bool> change(device::UnitChange change, const std::string& unit, bool wait) const override {
        std::lock_guard g(mu_);
        record(device::ManagerMethod(change), device::IsJob(change) && !wait ? unit + " (queued)" : unit);
        if (auto it = failures_.find({change, unit}); it != failures_.end()) return taviro::Fail(it->second);
        return true;
    }
    Result<> reload() const override {
        std::lock_guard g(mu_);
        calls_.push_back("Reload");
        if (reloadFailure_) return taviro::Fail(*reloadFailure_);
        return {};
    }
    bool ask(device::UnitQuery query, const std::string& unit) const override {
        std::lock_guard g(mu_);
        record(device::ManagerMethod(query), unit);
        auto it = answers_.find({query, unit});
        return it == answers_.end() || it->second;
    }
    void record(std::string_view method, const std::string& unit) const {
        calls_.push_back(std::string(method) + " " + unit);
    }

    mutable std::mutex mu_;
    std::map<std::pair<device::UnitChange, std::string>, std::string> failures_;
    std::map<std::pair<device::UnitQuery, std::string>, bool> answers_;
    std::optional<std::string> reloadFailure_;
    mutable std::vector<std::string> calls_;
};

}  // namespace taviro::testing
