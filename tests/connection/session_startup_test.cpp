// The process's session start-up as a whole: probes, then the announcement,
// then the image inventory when the Docker Engine answered.
#include <fstream>

#include <gtest/gtest.h>

#include "connection/session.hpp"
#include "router/model_inventory.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::connection {
namespace {

// Reports no models and ignores rescans, so the inventory in these tests does not depend on the
// machine's own files.
class EmptyInventory : public router::ModelInventory {
public:
    router::InventorySnapshot latest_snapshot() const override { return {}; }
    void rescan(const std::filesystem::path&) override {}
};

class SessionStartupTest : public ::testing::Test {
protected:
    SessionStartupTest() {
        // The stream is a temporary, so the id is flushed and the file closed before start-up
        // runs.
        std::ofstream(paths.machine_id_file()) << "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e\n";
        env.set("TMBR_DATA_GATEWAY", "off");
        env.set("DOCKER_HOST", stub.docker_host());
        env.unset("TMBR_ENGINE_RUNTIME");
        // The default is an engine that answers its ping, so a test has to script only what
        // differs.
        stub.script("/_ping", {200, "OK"});
        stub.script("/containers/json", {200, "[]"});
        stub.script("/images/json", {200, R"([{"Id":"sha256:1","RepoTags":["engine:1"],"Size":5}])"});
        identity.meta.worker_id = "node-7";
    }

    std::vector<std::string> queued_types_after_startup() {
        auto queue = router::make_outbound_queue(runtime.executor());
        auto context = test_support::make_context(runtime, queue.sender, std::make_shared<EmptyInventory>());
        const std::shared_ptr<gpu::GpuBackend> no_gpu;
        const SessionStartupInputs inputs{*context, identity, context->config, no_gpu,
                                          "wss://controller.test:8443/ws/worker"};
        // Kept in a variable so that the callable outlives the coroutine it returns, which may
        // still refer to it.
        const SessionStartup startup = process_session_startup();
        auto started = runtime.run(startup(inputs));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
        std::vector<std::string> types;
        // Takes what is already queued without waiting, so the list holds the events sent by the
        // time start-up completed. docker_capability is filled on the way and means something only
        // after this call.
        while (auto message = queue.receiver.try_receive()) {
            if (message->type == "worker:register") docker_capability = message->payload["capabilities"]["docker"];
            types.push_back(message->type);
        }
        return types;
    }

    testing::EnrollmentEnv paths;
    testing::ScopedEnv env;
    // The stub's socket lies in dir, so dir has to be declared first.
    testing::TempDir dir;
    testing::DockerEngineStub stub{dir / "docker.sock"};
    test_support::RunningRuntime runtime{2, 2};
    node::WorkerIdentity identity;
    json::Value docker_capability;
};

TEST_F(SessionStartupTest, ImagesFollowTheAnnouncementWhenDockerAnswers) {
    EXPECT_EQ(queued_types_after_startup(),
              (std::vector<std::string>{"worker:register", "worker:gpu_inventory", "worker:images_event"}));
    EXPECT_EQ(docker_capability, true);
}

TEST_F(SessionStartupTest, NoImagesWhenDockerDoesNotAnswer) {
    // Takes the place of the 200 scripted in the constructor. The engine is still reachable and
    // its image list still scripted, yet a 500 on the ping counts as no Docker: the capability is
    // false and the images event is left out.
    stub.script("/_ping", {500, R"({"message":"down"})"});
    EXPECT_EQ(queued_types_after_startup(), (std::vector<std::string>{"worker:register", "worker:gpu_inventory"}));
    EXPECT_EQ(docker_capability, false);
}

}  // namespace
}  // namespace tamber_worker::connection
