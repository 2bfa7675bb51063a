#pragma once
// Stand-ins for the Wi-Fi adapter's seams: the nl80211 client, the command runner and systemd.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/modules/wifi/infrastructure/services/nl80211_client.hpp"
#include "internal/shared/utils/command_runner.hpp"
#include "internal/shared/utils/dbus_utils.hpp"

namespace taviro::modules::wifi::testing {

// The kernel as the fake client plays it; every answer can be made to fail.
struct FakeWifiKernel {
    std::optional<std::string> openError;
    Result<std::vector<Nl80211Interface>> interfaces = std::vector<Nl80211Interface>{};
    Result<> scan;
    Result<std::vector<Nl80211BSS>> results = std::vector<Nl80211BSS>{};
    Result<std::vector<Nl80211Station>> stations = std::vector<Nl80211Station>{};

    // What was asked: "scan <name>", "results <name>", "stations <name>", with the deadline of scans.
    mutable std::vector<std::string> calls;
    mutable std::chrono::milliseconds deadline{0};
    mutable int opened = 0;
    mutable int closed = 0;
};

class FakeConnection final : public Nl80211Connection {
  public:
    explicit FakeConnection(const FakeWifiKernel& k) : k_(k) { ++k_.opened; }
    ~FakeConnection() override { ++k_.closed; }

    Result<std::vector<Nl80211Interface>> Interfaces() override {
        k_.calls.push_back("interfaces");
        return k_.interfaces;
    }
    Result<> Scan(const Nl80211Interface& iface, std::chrono::milliseconds deadline) override {
        k_.calls.push_back("scan " + iface.Name);
        k_.deadline = deadline;
        return k_.scan;
    }
    Result<std::vector<Nl80211BSS>> ScanResults(const Nl80211Interface& iface) override {
        k_.calls.push_back("results " + iface.Name);
        return k_.results;
    }
    Result<std::vector<Nl80211Station>> Stations(const Nl80211Interface& iface) override {
        k_.calls.push_back("stations " + iface.Name);
        return k_.stations;
    }

  private:
    const FakeWifiKernel& k_;
};

class FakeNl80211Client final : public Nl80211Client {
  public:
    FakeWifiKernel kernel;

    Result<std::unique_ptr<Nl80211Connection>> Open() const override {
        if (kernel.openError) return Fail(*kernel.openError);
        return std::make_unique<FakeConnection>(kernel);
    }
};

// Answers programs from rules (first rule whose arguments start the call wins; no rule: exit 0 and
// no output) and records every call.
class FakeRunner final : public utils::CommandRunner {
  public:
    struct Rule {
        std::vector<std::string> prefix;
        Result<utils::CommandOutput> answer;
    };

    void On(std::vector<std::string> prefix, std::string out, int status = 0) {
        rules.push_back({std::move(prefix), utils::CommandOutput{std::move(out), "", status}});
    }
    void Missing(std::vector<std::string> prefix) {
        std::string message = "exec: \"" + prefix.at(0) + "\": executable file not found in $PATH";
        rules.push_back({std::move(prefix), Fail(std::move(message))});
    }

    Result<utils::CommandOutput> Run(const std::vector<std::string>& argv, std::string_view) const override {
        calls.push_back(argv);
        for (const auto& r : rules) {
            if (argv.size() >= r.prefix.size() && std::equal(r.prefix.begin(), r.prefix.end(), argv.begin()))
                return r.answer;
        }
        return utils::CommandOutput{};
    }

    std::vector<Rule> rules;
    mutable std::vector<std::vector<std::string>> calls;
};

// systemd with per-call results (default: success, except unit-file-state queries, which say
// "not enabled" unless set).
class FakeSystemd final : public utils::SystemdClient {
  public:
    void Set(int op, const std::string& unit, int result) { results[{op, unit}] = result; }

    int HandleSDUnit(int op, const std::string& unit) const override {
        calls.emplace_back(op, unit);
        if (auto it = results.find({op, unit}); it != results.end()) return it->second;
        return op == utils::kGetUnitFileState ? utils::kSDFailed : utils::kSDSuccess;
    }

    std::map<std::pair<int, std::string>, int> results;
    mutable std::vector<std::pair<int, std::string>> calls;
};

}  // namespace taviro::modules::wifi::testing
