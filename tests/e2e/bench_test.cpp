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

// The test tree embeds its own update signing key, so the worker offers the
// benchmark commands and says it verifies every harness before running it.
TEST_F(WorkerBenchSlot, TheEmbeddedSigningKeyMakesTheBenchModuleAvailable) {
    const std::map<std::string, std::string> env{{"TMBR_CONTROLLER_URLS", "wss://" + controller_->authority()},
                                                 {"TMBR_SELF_ENROLL_FILE", std::string(kBenchTokenFile)}};
    auto worker = start_worker(env);
    host().write_file(kBenchTokenFile, controller_->enrollment_token() + "\n", std::filesystem::perms(0600));
    auto session = controller_->wait_for_session(0, kWait);
    ASSERT_TRUE(session) << worker->err();
    ASSERT_TRUE(session->wait_for_type("worker:register", kWait)) << worker->err();
    session->send_register_ack();

    const auto status = session->command("cmd:host_status", nlohmann::ordered_json::object(), kWait);
    ASSERT_TRUE(status) << worker->err();
    bool listed = false;
    for (const auto& module : (*status)["payload"]["data"].value("modules", nlohmann::ordered_json::array())) {
        if (module.value("name", "") != "bench") continue;
        listed = true;
        EXPECT_EQ(module.value("available", false), true) << module.dump();
        EXPECT_EQ(module.value("detail", ""), "signing key present; bench binary verified before every exec");
    }
    EXPECT_TRUE(listed) << status->dump();

    worker->send_signal(SIGTERM);
    const auto exit = worker->wait_exit();
    ASSERT_TRUE(exit) << worker->err();
    EXPECT_EQ(exit->code, 0) << worker->err();
}

}  // namespace
}  // namespace tamber_worker::e2e
