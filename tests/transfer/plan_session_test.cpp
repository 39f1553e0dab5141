// A source plan run by a command inside a real controller session (mutual
// TLS WebSocket against the test controller): a peer refuses the plan's old
// grant, the worker asks the controller for a new one over the session, and
// the controller's answer comes back through the session's reader.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "connection/session.hpp"
#include "node/identity.hpp"
#include "router/events.hpp"
#include "support/test_controller.hpp"
#include "transfer/plan_fixture.hpp"

namespace tamber_worker::transfer {
namespace {

namespace asio = boost::asio;
using testing::kPlanRevision;
using testing::peer_source;
using testing::planned_sha256;

// The certificate, the key pin and the CA all come from the same test controller, so both ends of
// the mutual TLS handshake can verify each other.
node::WorkerIdentity plan_session_identity(const testing::TestController& controller) {
    const auto issued = controller.issue_worker_cert("wk-plan");
    return node::WorkerIdentity{
        .meta = {.worker_id = "wk-plan",
                 .org_id = "org-test",
                 .role = "worker",
                 .not_after = "2099-01-01T00:00:00Z",
                 .spki_pin = controller.spki_pin(),
                 .controller_url = controller.ws_url()},
        .key_pem = issued.key_pem,
        .cert_pem = issued.cert_pem,
        .ca_pem = controller.ca_pem(),
    };
}

TEST(PlanInASession, TheControllerRenewsAPeerGrantOverTheSession) {
    testing::PlanBench bench;  // temporary hub and peers; its own runtime stays idle here
    auto& served = bench.serve("w.bin", 700000, 97);
    // The peer accepts only "fresh" while the plan carries "stale", so the file cannot arrive
    // without a renewal.
    served.server->set_faults([] {
        testing::RangeServerFaults faults;
        faults.required_authorization = "Bearer fresh";
        return faults;
    }());
    protocol::ModelSourcePlan plan{{planned_sha256("w.bin", served, {peer_source(served.server->url(), "stale", "node-b")})}};
    // The paths are copied out so that the command's lambda can capture them by value and need not
    // refer to the bench.
    const fs::path hub = bench.hub();
    const fs::path repo = bench.repo();

    testing::TestController controller;
    // The handler is set before the worker connects, so no refresh request can arrive ahead of it.
    // It sees the other frames too and answers only refresh requests.
    controller.set_frame_handler([](testing::WsSession& session, const std::string& text) {
        // With exceptions turned off, text that is not JSON gives a discarded value, which is not
        // an object and is skipped by the next check.
        const auto message = nlohmann::ordered_json::parse(text, nullptr, false);
        if (!message.is_object() || message.value("type", "") != "worker:transfer_grant_refresh_request") return;
        session.send_message("cmd:transfer_grant_refresh_response",
                             {{"requestId", message["payload"].value("requestId", "")}, {"grant", "fresh"}});
    });

    auto module = std::make_unique<test_support::ScriptedModule>(
        "plans", std::vector<std::string_view>{"cmd:test_execute_plan"},
        [plan, hub, repo](std::string, json::Value, const router::ModuleContext& context)
            -> asio::awaitable<router::CommandResult> {
            SourcePlanRequest request;
            // Using the session's context instead of the bench's sends the activity records and
            // the refresh request over the real WebSocket.
            request.context = context.to_arc();
            request.repo_id = testing::kPlanRepo;
            request.revision = kPlanRevision;
            request.plan = plan;
            request.hub_dir = hub;
            request.repo_dir = repo;
            auto result = co_await execute_source_plan(std::move(request));
            // The fetch error is turned into a command error here, so a failed plan comes back as
            // an unsuccessful response.
            if (!result) co_return std::unexpected(plan_failure(testing::kPlanRepo, result.error()));
            co_return json::Value(*result);
        });
    // A vector of unique_ptr cannot be filled from an initializer list, which would copy its
    // elements, so the module is moved in by push_back.
    auto registry = std::make_shared<const router::ModuleRegistry>([&module] {
        std::vector<std::unique_ptr<router::Module>> modules;
        modules.push_back(std::move(module));
        return modules;
    }());

    test_support::RunningRuntime runtime;
    const connection::SessionSettings settings{
        .controller_url = controller.ws_url(),
        .identity = plan_session_identity(controller),
        .config = core::WorkerConfig{},
        .gpu = nullptr,
        .keepalive = std::chrono::milliseconds(500),
        .connect_timeout = std::chrono::seconds(10),
    };
    const connection::SessionServices services{
        .executor = runtime.executor(),
        .blocking = runtime.blocking(),
        .inventory = nullptr,
        .build_registry = [registry] { return registry; },
        .startup = [](const connection::SessionStartupInputs& inputs)
            -> asio::awaitable<std::expected<void, core::WorkerError>> {
            router::send_event(inputs.context.outbound, "worker:register", json::Value{{"nodeId", inputs.context.node_id}});
            co_return std::expected<void, core::WorkerError>{};
        },
    };
    // The session runs on the runtime's executor while this thread plays the controller; the
    // future reports when it has ended.
    auto ended = asio::co_spawn(runtime.executor(), connection::run_controller_session(settings, services), asio::use_future);

    auto session = controller.wait_for_session();
    ASSERT_TRUE(session);
    // The time limit has to cover the refused download, the refresh exchange and the second
    // download, since the response comes only after the plan ends.
    const auto response = session->command("cmd:test_execute_plan", nlohmann::ordered_json::object(),
                                           std::chrono::seconds(60));
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["payload"]["success"], true) << response->dump();
    EXPECT_EQ((*response)["payload"]["data"], "peer") << response->dump();
    // One file with one old grant must lead to a single request, even if several of its range
    // requests were refused.
    EXPECT_EQ(session->count_type("worker:transfer_grant_refresh_request"), 1u);
    const auto request = session->wait_for_type("worker:transfer_grant_refresh_request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["requestId"], (*request)["payload"]["requestId"]);
    EXPECT_EQ((*request)["payload"]["sourceNodeId"], "node-b");
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "w.bin"), served.sha256());
    // Only a lower bound is checked, as the number of activity records is not fixed by the test.
    EXPECT_GE(session->count_type("worker:activity"), 1u);

    // The session ends only after this close, so it must come before the wait. The bounded wait
    // turns a hang into a failure, and get() then rethrows an exception that escaped the session.
    session->close(1000, "test over");
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    (void)ended.get();
}

}  // namespace
}  // namespace tamber_worker::transfer
