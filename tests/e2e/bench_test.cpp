// The real worker's bench module in its session slot: this build carries no
// update signing key, so every benchmark command is refused before anything
// runs, and the host status lists the module as unavailable with the reason.
#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/worker_fixture.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker::e2e {
namespace {

using testing::TestController;

constexpr std::string_view kBenchTokenFile = "/etc/tamber/enroll-token";

class WorkerBenchSlot : public PrivateHostTest {
protected:
    void SetUp() override {
        PrivateHostTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        controller_ = host().in_network([] { return std::make_unique<TestController>(); });
    }

    std::unique_ptr<TestController> controller_;
};

TEST_F(WorkerBenchSlot, BenchCommandsAreRefusedWithoutAnEmbeddedSigningKey) {
    const std::map<std::string, std::string> env{{"TMBR_CONTROLLER_URLS", "wss://" + controller_->authority()},
                                                 {"TMBR_SELF_ENROLL_FILE", std::string(kBenchTokenFile)}};
    auto worker = start_worker(env);
    host().write_file(kBenchTokenFile, controller_->enrollment_token() + "\n", std::filesystem::perms(0600));
    auto session = controller_->wait_for_session(0, kWait);
    ASSERT_TRUE(session) << worker->err();
    ASSERT_TRUE(session->wait_for_type("worker:register", kWait)) << worker->err();
    session->send_register_ack();

    const std::string refusal =
        "capability unavailable: bench — unavailable: no TMBR_UPDATE_PUBKEY embedded — cannot verify the bench binary";
    const nlohmann::ordered_json run{{"runs", {{{"benchmarkId", 1}, {"resultId", 1}, {"loadProfile", "a"}}}},
                                     {"recipeId", 1},
                                     {"engine", {{"dockerImage", "engine:1"}}},
                                     {"model", {{"hfRepo", "org/model"}}}};
    for (const auto& [type, payload] :
         {std::pair{"cmd:run_benchmark", run},
          std::pair{"cmd:cancel_benchmark", nlohmann::ordered_json{{"benchmarkId", 1}, {"resultId", 1}}},
          std::pair{"cmd:cancel_benchmark_session", nlohmann::ordered_json{{"benchmarkId", 1}}}}) {
        const auto response = session->command(type, payload, kWait);
        ASSERT_TRUE(response) << worker->err();
        const auto& answer = (*response)["payload"];
        EXPECT_EQ(answer.value("success", true), false) << type;
        EXPECT_EQ(answer.value("error", ""), refusal) << type;
    }

    const auto status = session->command("cmd:host_status", nlohmann::ordered_json::object(), kWait);
    ASSERT_TRUE(status) << worker->err();
    bool listed = false;
    for (const auto& module : (*status)["payload"]["data"].value("modules", nlohmann::ordered_json::array())) {
        if (module.value("name", "") != "bench") continue;
        listed = true;
        EXPECT_EQ(module.value("available", true), false);
    }
    EXPECT_TRUE(listed) << status->dump();

    worker->send_signal(SIGTERM);
    const auto exit = worker->wait_exit();
    ASSERT_TRUE(exit) << worker->err();
    EXPECT_EQ(exit->code, 0) << worker->err();
}

}  // namespace
}  // namespace tamber_worker::e2e
