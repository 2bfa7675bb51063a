#pragma once
// The recent errors of the system journal, read from `journalctl` in its classic one-line form.
// It never fails: a journal that cannot be read gives no entries, lines that do not parse are
// skipped.

#include <chrono>
#include <string_view>
#include <vector>

#include "internal/device/process.hpp"
#include "internal/modules/alerts/alert_repository.hpp"

namespace taviro::modules::alerts {

// At most this many entries are listed.
inline constexpr size_t kMaxSystemErrors = 10;

class SystemAlertRepository final : public AlertRepository {
  public:
    explicit SystemAlertRepository(const device::CommandRunner& runner = device::DefaultRunner())
        : runner_(runner) {}

    [[nodiscard]] Result<std::vector<SystemError>> GetSystemErrors() const override;

  private:
    const device::CommandRunner& runner_;
};

// The entries of `journalctl -o short` output, at most kMaxSystemErrors, newest first. `now` stands
// in for a time that does not parse and gives the year of those that do.
[[nodiscard]] std::vector<SystemError> ParseJournal(std::string_view output,
                                                    std::chrono::system_clock::time_point now);

}  // namespace taviro::modules::alerts
