#pragma once
// Stand-ins for the Wi-Fi adapter's seams: the nl80211 client, the command runner and systemd.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/device/process.hpp"
#include "internal/modules/wifi/nl80211_client.hpp"
#include "support/fake_runner.hpp"
#include "support/fake_systemd.hpp"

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

using taviro::testing::FakeRunner;
using taviro::testing::FakeSystemd;

}  // namespace taviro::modules::wifi::testing
