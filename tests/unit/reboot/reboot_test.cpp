// Reboot through systemd: the reboot unit is restarted; systemd's refusal, or no bus, answers the
// fixed error.

#include <gtest/gtest.h>

#include "internal/modules/reboot/application/handlers/reboot_handler.hpp"
#include "internal/modules/reboot/infrastructure/repositories/os_reboot_repository.hpp"
#include "internal/shared/http/app.hpp"

namespace taviro::modules::reboot {
namespace {

class FakeSystemd : public utils::SystemdClient {
  public:
    int result = 0;
    mutable std::vector<std::pair<int, std::string>> calls;
    int HandleSDUnit(int op, const std::string& unit) const override {
        calls.emplace_back(op, unit);
        return result;
    }
};

shared::http::Response post(std::shared_ptr<const RebootRepository> repo) {
    auto h = std::make_shared<RebootHandler>(std::make_shared<RebootUsecase>(std::move(repo)));
    shared::http::App app;
    app.Group("/api/reboot").Post("/", [h](shared::http::Ctx& c) { h->Reboot(c); });
    shared::http::Request r;
    r.method = "POST";
    r.target = r.path = "/api/reboot";
    return app.Handle(r);
}

TEST(RebootTest, StartedOnlyWhenSystemdTakesTheJob) {
    struct Case {
        int result;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {utils::kSDSuccess, 200, R"({"message":"System reboot initiated","success":true})"},
        {utils::kSDCallFailed, 500, R"({"error":"failed to reboot system"})"},
        {utils::kSDNoConnection, 500, R"({"error":"failed to reboot system"})"},
    };
    for (const auto& tc : cases) {
        FakeSystemd systemd;
        systemd.result = tc.result;
        auto res = post(std::make_shared<OSRebootRepository>(systemd));
        EXPECT_EQ(res.status, tc.status) << tc.result;
        EXPECT_EQ(res.body, tc.body);
        EXPECT_EQ(
            systemd.calls,
            (std::vector<std::pair<int, std::string>>{{utils::kRestartUnit, "systemd-reboot.service"}}));
    }
}

class FailingRepository : public RebootRepository {
  public:
    Result<> Reboot() const override { return Fail("refused"); }
};

TEST(RebootTest, FailingRepositoryAnswersTheFixedError) {
    auto res = post(std::make_shared<FailingRepository>());
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"failed to reboot system"})");
}

}  // namespace
}  // namespace taviro::modules::reboot
