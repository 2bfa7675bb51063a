#pragma once
// Device stand-ins for the cellular tests: a systemd that answers as told, the "net" publisher on a
// real shared-memory segment, and an adapter over an APN file in a temporary directory.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/modules/cellular/infrastructure/repositories/dorvel_cellular_repository.hpp"
#include "internal/shared/utils/dorvel_reader.hpp"
#include "support/support.hpp"
#include "support/telemetry_segment.hpp"

namespace taviro::modules::cellular::testing {

using taviro::testing::TelemetryElement;

// systemd with per-call results (default: success). Safe to call from several threads.
class FakeSystemd final : public utils::SystemdClient {
  public:
    void Set(int op, const std::string& unit, int result) {
        std::lock_guard g(mu_);
        results_[{op, unit}] = result;
    }
    int HandleSDUnit(int op, const std::string& unit) const override {
        std::lock_guard g(mu_);
        calls_.emplace_back(op, unit);
        auto it = results_.find({op, unit});
        return it == results_.end() ? utils::kSDSuccess : it->second;
    }
    std::vector<std::pair<int, std::string>> Calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }
    void Clear() {
        std::lock_guard g(mu_);
        calls_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::map<std::pair<int, std::string>, int> results_;
    mutable std::vector<std::pair<int, std::string>> calls_;
};

// The "net" publisher: a real segment read by the real reader into a cache of its own.
class NetTelemetry {
  public:
    NetTelemetry() : segment_(16), reader_("net", dir_.Path().string()) {
        taviro::testing::WriteDescriptor((dir_.Path() / "net.json").string(), "net", segment_.Key());
    }
    // Publishes exactly these values (as float64 elements) and runs one read cycle.
    void Publish(const std::map<std::string, double>& values) {
        std::vector<TelemetryElement> elements;
        ++ts_;
        for (const auto& [tag, v] : values) elements.push_back(TelemetryElement::Float64(tag, v, ts_));
        segment_.Write(elements);
        reader_.ReadCycle();
        cache_.Publish("net", reader_.Table());
    }
    [[nodiscard]] auto Reader() const {
        return [this](std::string_view p, std::string_view t) { return cache_.GetDorvelValue(p, t); };
    }

  private:
    taviro::testing::TempDir dir_;
    taviro::testing::TelemetrySegment segment_;
    utils::DorvelPublisherReader reader_;
    utils::DorvelCache cache_;
    uint64_t ts_ = 0;
};

// An adapter whose APN and last-APN files live in a temporary directory.
class DeviceFixture : public ::testing::Test {
  protected:
    CellularDevice device() {
        CellularDevice d;
        d.Systemd = &systemd_;
        d.Telemetry = telemetry_.Reader();
        d.Inventory = [this]() -> Result<std::vector<utils::NetworkInterface>> {
            if (inventoryFails_) return Fail("netlink: operation not permitted");
            return inventory_;
        };
        d.ToggleLink = [this](const std::string& name, bool up) -> Result<> {
            toggles_.emplace_back(name, up);
            return {};
        };
        d.APNFile = apnPath();
        d.LastAPNFile = (dir_.Path() / "net-last-apn").string();
        return d;
    }
    [[nodiscard]] std::string apnPath() const { return (dir_.Path() / "apn.json").string(); }
    void writeAPN(const std::string& text) { dir_.Write("apn.json", text); }
    [[nodiscard]] std::string readAPN() const { return dir_.Read("apn.json"); }
    [[nodiscard]] bool apnExists() const { return std::filesystem::exists(apnPath()); }

    taviro::testing::TempDir dir_;
    FakeSystemd systemd_;
    NetTelemetry telemetry_;
    std::vector<utils::NetworkInterface> inventory_;
    bool inventoryFails_ = false;
    std::vector<std::pair<std::string, bool>> toggles_;
};

}  // namespace taviro::modules::cellular::testing
