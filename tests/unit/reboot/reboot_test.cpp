// Reboot through systemd: the reboot unit is restarted; systemd's refusal, or no bus, answers the
// fixed error.

#include <gtest/gtest.h>

#include "internal/modules/reboot/reboot_handler.hpp"
#include "internal/shared/http/app.hpp"
#include "support/fake_systemd.hpp"

namespace taviro::modules::reboot {
namespace {

using taviro::testing::FakeSystemd;

shared::http::Response post(const device::Systemd& systemd) {
    auto h = std::make_shared<RebootHandler>(systemd);
    shared::http::App app;
    app.Group("/api/reboot").Post("/", [h](shared::http::Ctx& c) { h->Reboot(c); });
    shared::http::Request r;
    r.method = "POST";
    r.target = r.path = "/api/reboot";
    return app.Handle(r);
}

TEST(RebootTest, StartedOnlyWhenSystemdTakesTheJob) {
    struct Case {
        bool refused;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {false, 200, R"({"message":"System reboot initiated","success":true})"},
        {true, 500, R"({"error":"failed to reboot system"})"},
    };
    for (const auto& tc : cases) {
        FakeSystemd systemd;
        if (tc.refused) systemd.Fail(device::UnitChange::Restart, "systemd-reboot.service");
        auto res = post(systemd);
        EXPECT_EQ(res.status, tc.status) << tc.refused;
        EXPECT_EQ(res.body, tc.body);
        // Queued only: the job ends with the reboot, after this answer.
        EXPECT_EQ(systemd.Calls(), (std::vector<std::string>{"RestartUnit systemd-reboot.service (queued)"}));
    }
}

}  // namespace
}  // namespace taviro::modules::reboot
