// The shared network commands, against the fake device programs and the fake systemd manager.
#include "internal/device/network_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "support/support.hpp"

namespace taviro::device {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;
using taviro::testing::FakePrograms;
using taviro::testing::ScopedEnv;
using taviro::testing::SystemBus;
using taviro::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each recorded call is compared as a whole argument list, so the test also fixes that the name
// reaches `ip` unsplit. A shell would have cut "eth0; reboot" at the semicolon; here it stays the
// third argument, before the trailing up or down.
TEST(NetworkCommandsTest, ToggleInterfaceRunsIpWithTheNameAsOneArgument) {
    TempDir tmp;
    FakePrograms fake(tmp.Path() / "fakes");
    const NetworkCommands commands;
    ASSERT_TRUE(commands.ToggleInterface("eth0", false));
    ASSERT_TRUE(commands.ToggleInterface("eth0", true));
    ASSERT_TRUE(commands.ToggleInterface("eth0; reboot", true));  // no shell: one odd name
    EXPECT_THAT(fake.Calls("ip"),
                ElementsAre(Args{"link", "set", "eth0", "down"}, Args{"link", "set", "eth0", "up"},
                            Args{"link", "set", "eth0; reboot", "up"}));
}

TEST(NetworkCommandsTest, ProgramFailuresAreReturned) {
    TempDir tmp;
    FakePrograms fake(tmp.Path() / "fakes");
    // The rule gives the first three arguments and sets prefix, since the call below carries a
    // fourth, up. No stderr is set, so the error text falls back to the exit status.
    fake.Set("ip", json{{"args", {"link", "set", "nope0"}}, {"prefix", true}, {"status", 1}});
    fake.Set("networkctl", json{{"args", {"reload"}}, {"status", 3}});
    const NetworkCommands commands;

    auto toggled = commands.ToggleInterface("nope0", true);
    ASSERT_FALSE(toggled);
    EXPECT_EQ(toggled.error().Message(), "exit status 1");
    auto reloaded = commands.ReloadNetworkd();
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().Message(), "exit status 3");
    EXPECT_THAT(fake.Calls("networkctl"), ElementsAre(Args{"reload"}));

    // An empty array drops the rule for networkctl, so the program succeeds again. The record of
    // calls is kept, which is why the last list below starts with two reloads.
    fake.Set("networkctl", json::array());
    EXPECT_TRUE(commands.ReloadNetworkd());

    fake.Set("networkctl", json::parse(R"([
        {"args": ["reconfigure", "eth9"], "status": 1,
         "stderr": "Failed to resolve interface \"eth9\": No such device\n"},
        {"args": ["reconfigure", "eth8"], "status": 1}])"));
    // eth0 matches neither rule and succeeds. eth9 fails with text on stderr, which becomes the
    // message without its final newline; eth8 fails silently, so its message is built from the
    // status.
    ASSERT_TRUE(commands.ReconfigureInterface("eth0"));
    auto reconfigured = commands.ReconfigureInterface("eth9");
    ASSERT_FALSE(reconfigured);
    EXPECT_EQ(reconfigured.error().Message(), "Failed to resolve interface \"eth9\": No such device");
    auto silent = commands.ReconfigureInterface("eth8");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().Message(), "exit status 1");
    EXPECT_THAT(fake.Calls("networkctl"),
                ElementsAre(Args{"reload"}, Args{"reload"}, Args{"reconfigure", "eth0"},
                            Args{"reconfigure", "eth9"}, Args{"reconfigure", "eth8"}));

    // A program that is not there cannot be started.
    ScopedEnv empty_path("PATH", (tmp.Path() / "empty").string());
    auto missing = commands.ReloadNetworkd();
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().Message(), HasSubstr("executable file not found"));
}

// SetUnit makes the mlan0 unit known to the fake manager, so that restart succeeds, while wlan9
// has no such unit and is refused. The unit name is the interface name placed between
// wpa_supplicant@ and .service.
TEST(NetworkCommandsTest, RestartWpaSupplicantRestartsTheInterfaceInstance) {
    TempDir tmp;
    SystemBus bus(tmp.Path() / "bus");
    bus.SetUnit("wpa_supplicant@mlan0.service", json::object());
    const NetworkCommands commands;

    EXPECT_TRUE(commands.RestartWpaSupplicant("mlan0"));
    EXPECT_THAT(bus.Calls("RestartUnit"), ElementsAre(json{"wpa_supplicant@mlan0.service", "replace"}));

    // Any refusal is the one fixed error.
    auto unknown = commands.RestartWpaSupplicant("wlan9");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "failed to restart wpa_supplicant service");
    // With the bus gone the manager cannot be asked at all, yet the caller sees the same text as
    // for an unknown unit.
    bus.Stop();
    auto no_bus = commands.RestartWpaSupplicant("mlan0");
    ASSERT_FALSE(no_bus);
    EXPECT_EQ(no_bus.error().Message(), "failed to restart wpa_supplicant service");
}

}  // namespace
}  // namespace taviro::device
