#pragma once
// Device stand-ins for the cellular tests: the "net" publisher on a
// real shared-memory segment, and an adapter over an APN file in a temporary directory.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/device/telemetry.hpp"
#include "internal/modules/cellular/cellular_device.hpp"
#include "support/fake_systemd.hpp"
#include "support/support.hpp"
#include "support/telemetry_segment.hpp"

namespace taviro::modules::cellular::testing {

using taviro::testing::TelemetryElement;

using taviro::testing::FakeSystemd;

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
    device::DorvelPublisherReader reader_;
    device::DorvelCache cache_;
    uint64_t ts_ = 0;
};

// An adapter whose APN and last-APN files live in a temporary directory.
class DeviceFixture : public ::testing::Test {
  protected:
    CellularDevice device() {
        CellularDevice d;
        d.Systemd = &systemd_;
        d.Telemetry = telemetry_.Reader();
        d.Inventory = [this]() -> Result<std::vector<device::NetworkInterface>> {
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
    std::vector<device::NetworkInterface> inventory_;
    bool inventoryFails_ = false;
    std::vector<std::pair<std::string, bool>> toggles_;
};

}  // namespace taviro::modules::cellular::testing
