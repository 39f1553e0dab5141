#include "containers/events_watcher.hpp"

#include <gtest/gtest.h>

#include "core/task.hpp"
#include "docker/running_containers.hpp"
#include "engine/gpu_claims.hpp"
#include "engine/metrics_targets.hpp"
#include "engine/routes.hpp"
#include "support/private_dockerd.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers {
namespace {

using namespace std::chrono_literals;

TEST(DockerEventView, KeepsEnginesAndAppsByTheirName) {
    const auto event = [](std::string action, std::string name) {
        return json::Value{{"Action", action}, {"Actor", {{"ID", "c1"}, {"Attributes", {{"name", name}}}}}};
    };
    const auto engine = view_docker_event(event("die", "//recipe-x"));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->name, "recipe-x");
    EXPECT_TRUE(engine->managed);
    const auto app = view_docker_event(event("die", "/tmbr-app-notes"));
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->app);
    EXPECT_FALSE(app->managed);
    EXPECT_FALSE(view_docker_event(event("die", "/web")));
    EXPECT_FALSE(view_docker_event(event("die", "/")));
    EXPECT_FALSE(view_docker_event(json::Value{{"Action", "die"}, {"Actor", {{"ID", "c1"}}}}));
    EXPECT_FALSE(view_docker_event(json::Value{{"Actor", {{"ID", "c1"}}}}));

    const struct {
        const char* action;
        std::optional<std::string> sent;
    } actions[] = {{"start", "started"}, {"stop", "stopped"}, {"die", "died"}, {"oom", "oom"},
                   {"destroy", std::nullopt}, {"create", std::nullopt}, {"kill", std::nullopt}};
    for (const auto& a : actions) EXPECT_EQ(container_event_name(a.action), a.sent) << a.action;
}

class EventsWatcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dockerd_ = std::make_unique<testing::PrivateDockerd>();
        if (dockerd_->skip_reason().empty() && !dockerd_->import_busybox_image("tamber-test:1")) {
            ADD_FAILURE() << "the test image could not be imported";
        }
    }
    static void TearDownTestSuite() { dockerd_.reset(); }

    void SetUp() override {
        if (!dockerd_->skip_reason().empty()) GTEST_SKIP() << dockerd_->skip_reason();
    }

    std::string start_sleeper(const std::string& name) {
        const std::string body = R"({"Image":"tamber-test:1","Cmd":["/bin/busybox","sleep","300"]})";
        auto created = runtime_.run(client_.request("POST", "/containers/create?name=" + name, body));
        EXPECT_TRUE(created) << (created ? "" : created.error().text());
        if (!created) return {};
        const auto id = json::parse(created->body)->value("Id", std::string());
        EXPECT_TRUE(runtime_.run(client_.request("POST", "/containers/" + id + "/start")));
        return id;
    }

    std::optional<json::Value> event_for(const std::vector<protocol::WsMessage>& messages, std::string_view event) {
        for (const auto& message : messages) {
            if (message.type == "worker:container_event" && message.payload["event"] == event) return message.payload;
        }
        return std::nullopt;
    }

    static inline std::unique_ptr<testing::PrivateDockerd> dockerd_;
    test_support::RunningRuntime runtime_{2, 1};
    docker::DockerClient client_{dockerd_->socket(), std::chrono::seconds(30)};
    router::OutboundChannel queue_ = router::make_outbound_queue(runtime_.executor());
    std::shared_ptr<const router::ModuleContext> context_ = test_support::make_context(runtime_, queue_.sender);
    test_support::FrameDrain drain_{runtime_, std::move(queue_.receiver)};
};

TEST_F(EventsWatcher, AnEngineThatDiesIsCleanedUpThenReportedAndAStreamThatEndsIsResumed) {
    auto watcher = core::spawn_task(runtime_.executor(), "docker events",
                                    run_docker_events_watcher(client_, context_, 200ms));
    std::this_thread::sleep_for(500ms);  // the subscription is open before anything happens
    const std::string id = start_sleeper("recipe-watched");
    ASSERT_FALSE(id.empty());
    drain_.wait_until([&](const auto& messages) { return event_for(messages, "started").has_value(); });

    // What the worker holds for the engine, given back when it dies.
    engine::lock_engine_routes().insert(18001, {id, "127.0.0.1"});
    engine::process_engine_metrics_targets().insert({.workload_id = id, .host = "127.0.0.1", .port = 18001});
    engine::process_gpu_claims().insert(id, {0}, false);
    ASSERT_TRUE(runtime_.run(client_.request("POST", "/containers/" + id + "/kill")));
    const auto messages = drain_.wait_until([&](const auto& all) { return event_for(all, "died").has_value(); });
    const auto died = *event_for(messages, "died");
    EXPECT_EQ(died["containerId"], id);
    EXPECT_EQ(died["containerName"], "recipe-watched");
    EXPECT_EQ(died["nodeId"], context_->node_id);
    EXPECT_FALSE(engine::process_engine_routes().find(18001));
    EXPECT_FALSE(engine::process_engine_metrics_targets().targets().contains(id));
    EXPECT_TRUE(engine::process_gpu_claims().claims().at(id).released_at);
    const auto snapshot = docker::running_containers_snapshot();
    EXPECT_NE(std::ranges::find(snapshot.containers, docker::ManagedContainer{id, "recipe-watched"}),
              snapshot.containers.end())
        << "the refreshed snapshot lists the exited engine";
    engine::process_gpu_claims().erase(id);

    // The daemon restarts: the stream ends, the watcher subscribes again.
    ASSERT_TRUE(dockerd_->restart());
    std::this_thread::sleep_for(1s);
    const std::string second = start_sleeper("recipe-after-restart");
    drain_.wait_until([&](const auto& all) {
        for (const auto& message : all) {
            if (message.type == "worker:container_event" && message.payload["containerId"] == second) return true;
        }
        return false;
    });
    watcher.abort();
    // As PID 1 the sleeper ignores SIGTERM: left running, it would hold the
    // engine's stop for its whole grace period.
    EXPECT_TRUE(runtime_.run(client_.request("POST", "/containers/" + second + "/kill")));
}

}  // namespace
}  // namespace tamber_worker::containers
