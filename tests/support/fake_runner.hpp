#pragma once
// Device programs for tests of the code that runs them: each call is answered by the first rule
// whose arguments begin the call, else by the fallback answer (by default a run that exits 0 with
// no output), and recorded. Safe to call from several threads.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/device/process.hpp"

namespace taviro::testing {

class FakeRunner final : public device::CommandRunner {
  public:
    // What a call no rule matches gets: a run that exits 0 with no output, or a missing program.
    enum class Unmatched { ExitZero, Missing };

    explicit FakeRunner(Unmatched unmatched = Unmatched::ExitZero)
        : missingByDefault_(unmatched == Unmatched::Missing) {}
    // Calls no rule matches get `answer`.
    explicit FakeRunner(Result<device::CommandOutput> answer) : fallback_(std::move(answer)) {}

    // Calls beginning with `prefix` print `out` and exit with `status`.
    void On(std::vector<std::string> prefix, std::string out, int status = 0) {
        std::lock_guard g(mu_);
        rules_.push_back({std::move(prefix), device::CommandOutput{std::move(out), "", status}});
    }
    // The program the calls beginning with `prefix` start is not installed.
    void Missing(std::vector<std::string> prefix) {
        std::string message = notFound(prefix.at(0));
        std::lock_guard g(mu_);
        rules_.push_back({std::move(prefix), taviro::Fail(std::move(message))});
    }

    // Forgets the rules.
    void Reset() {
        std::lock_guard g(mu_);
        rules_.clear();
    }

    [[nodiscard]] std::vector<std::vector<std::string>> Calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }
    void Clear() {
        std::lock_guard g(mu_);
        calls_.clear();
    }

    Result<device::CommandOutput> Run(const std::vector<std::string>& argv, std::string_view) const override {
        std::lock_guard g(mu_);
        calls_.push_back(argv);
        for (const auto& r : rules_) {
            if (argv.size() >= r.prefix.size() && std::equal(r.prefix.begin(), r.prefix.end(), argv.begin()))
                return r.answer;
        }
        if (missingByDefault_) return taviro::Fail(notFound(argv.at(0)));
        return fallback_;
    }

  private:
    struct Rule {
        std::vector<std::string> prefix;
        Result<device::CommandOutput> answer;
    };
    static std::string notFound(const std::string& program) {
        return "exec: \"" + program + "\": executable file not found in $PATH";
    }

    mutable std::mutex mu_;
    std::vector<Rule> rules_;
    Result<device::CommandOutput> fallback_ = device::CommandOutput{};
    bool missingByDefault_ = false;
    mutable std::vector<std::vector<std::string>> calls_;
};

}  // namespace taviro::testing
