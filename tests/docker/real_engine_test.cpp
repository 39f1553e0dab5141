// The Docker Engine API client and the start-up probes against a real Docker
// Engine run privately for this test (all its state in a temporary folder,
// its socket the only way in). Skipped where no engine can be started.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "connection/startup_probes.hpp"
#include "docker/engine_api.hpp"
#include "docker/images_event.hpp"
#include "engine/container_host.hpp"
#include "docker/running_containers.hpp"
#include "support/private_dockerd.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::docker {
namespace {


// The same tag is written out again in the JSON body of create_container, so a change here must be
// made there too, or the create call asks for an image that was never imported.
constexpr std::string_view kImage = "tamber-test:1";

// One engine serves the whole suite, so images and containers made by one test are still there for
// the next. The environment and the runtime are made anew for each test.
class RealDockerEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dockerd_ = std::make_unique<testing::PrivateDockerd>(); }
    static void TearDownTestSuite() { dockerd_.reset(); }

    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once and the test body does not run, so the environment
        // is changed only when an engine is there to talk to.
        if (!dockerd_->skip_reason().empty()) GTEST_SKIP() << dockerd_->skip_reason();
        env.set("DOCKER_HOST", dockerd_->docker_host());
        // Values from the machine running the tests must not leak into what the client and the
        // probes see.
        env.unset("TMBR_ENGINE_RUNTIME");
        env.unset("BACKEND_DOCKER_NETWORK");
    }

    static std::filesystem::path socket() { return dockerd_->socket(); }

    // Imports a one-file image (a static busybox).
    static void import_image() { ASSERT_TRUE(dockerd_->import_busybox_image(std::string(kImage))); }

    // Returns the new container's id, or an empty string when the request fails or its answer does
    // not parse. Failures are recorded with EXPECT because ASSERT needs a function returning void,
    // so callers must check the id themselves.
    std::string create_container(const DockerClient& client, const std::string& name) {
        const std::string body = R"({"Image":"tamber-test:1","Cmd":["/bin/busybox","sleep","60"],
            "Labels":{"io.tamber.engine-metrics.engine":"vllm"}})";
        const std::string target = "/containers/create?name=" + name;
        auto created = runtime.run(client.request("POST", target, body));
        EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().text());
        if (!created) return {};
        auto value = json::parse(created->body);
        return value ? value->value("Id", std::string()) : std::string();
    }

    static inline std::unique_ptr<testing::PrivateDockerd> dockerd_;
    // Members are destroyed in reverse order, so the runtime goes first, while these variables are
    // still set.
    testing::ScopedEnv env;
    test_support::RunningRuntime runtime{2, 2};
};

TEST_F(RealDockerEngine, ListsCreatedContainersAndImportedImages) {
    auto client = connect_docker();
    ASSERT_TRUE(client.has_value()) << client.error().display();
    ASSERT_TRUE(runtime.run(client->ping()).has_value());

    // An ASSERT that fails in this helper ends only the helper, not the test; the check for an
    // empty id below then stops it.
    import_image();
    const std::string managed_id = create_container(*client, "recipe-real-1");
    // Same image, label and state as the first container, only the name differs, so its absence
    // from the managed list below shows that the name decides.
    const std::string other_id = create_container(*client, "web-real-1");
    ASSERT_FALSE(managed_id.empty());

    // Created, not started: only the listing of every state shows them.
    auto all = runtime.run(client->list_containers(true));
    ASSERT_TRUE(all.has_value()) << all.error().text();
    // Searched by id because the listing holds both containers.
    const auto found = std::ranges::find_if(*all, [&](const ContainerSummary& c) { return c.id == managed_id; });
    ASSERT_NE(found, all->end());
    // The engine reports names with a leading slash; the managed list below carries the same name
    // without it.
    EXPECT_EQ(found->names, std::vector<std::string>{"/recipe-real-1"});
    EXPECT_EQ(found->image, kImage);
    EXPECT_EQ(found->state, "created");
    EXPECT_EQ(found->labels.at("io.tamber.engine-metrics.engine"), "vllm");
    auto running = runtime.run(client->list_containers(false));
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(running->empty());

    const std::vector<ManagedContainer> managed = runtime.run(list_managed_containers(*client));
    EXPECT_EQ(managed, (std::vector<ManagedContainer>{{managed_id, "recipe-real-1"}}));
    // Its return value is not needed here: the snapshot read next must hold this list and its
    // digest.
    running_containers_digest(managed);
    const RunningContainersSnapshot snapshot = running_containers_snapshot();
    EXPECT_EQ(snapshot.containers, managed);
    ASSERT_EQ(snapshot.digest.size(), 16u);
    // isxdigit also accepts A to F, so upper case is ruled out separately.
    EXPECT_TRUE(std::ranges::all_of(snapshot.digest, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_EQ(snapshot.digest, containers_digest(managed));

    auto images = runtime.run(client->list_images());
    ASSERT_TRUE(images.has_value()) << images.error().text();
    const router::ImagesEvent event = build_images_event("node-1", *images);
    // Must hold before images[0] is read. The private engine has just the one imported image, and
    // creating two containers from it adds none.
    ASSERT_EQ(event.images.size(), 1u);
    EXPECT_EQ(event.images[0].ref, kImage);
    EXPECT_TRUE(event.images[0].image_id.starts_with("sha256:"));
    EXPECT_GT(event.images[0].size_bytes, 0u);
    // An imported image has no registry digest.
    EXPECT_EQ(event.images[0].manifest_digest, std::nullopt);

    // A container that never started has no address.
    EXPECT_EQ(runtime.run(engine::engine_container_host(*client, managed_id)), "127.0.0.1");

    // An error status of the real engine reads as one.
    const std::string missing = "/containers/no-such-container/json";
    auto inspected = runtime.run(client->request("GET", missing));
    ASSERT_FALSE(inspected.has_value());
    EXPECT_EQ(inspected.error().kind(), DockerError::Kind::Status);
    EXPECT_EQ(inspected.error().status(), 404u);
    EXPECT_NE(inspected.error().text().find("No such container"), std::string::npos) << inspected.error().text();
    (void)other_id;
}

TEST_F(RealDockerEngine, StartupProbesFindTheEngine) {
    engine::EngineRouteTable routes;
    engine::EngineMetricsTargets targets;
    engine::EngineMetricsRecords records;
    // Seeded so that the empty table at the end proves a removal rather than a table nobody
    // touched.
    routes.lock().insert(9999, {"stale", "h"});
    auto queue = router::make_outbound_queue(runtime.executor());
    auto context = test_support::make_context(runtime, queue.sender);

    const connection::StartupProbeResults results =
        runtime.run(connection::run_startup_probes(*context, {routes, targets, records}));
    EXPECT_TRUE(results.docker.docker_reachable());
    EXPECT_EQ(results.docker.detail, connection::kDockerReachableDetail);
    // The engine keeps its images in its classic store here.
    EXPECT_FALSE(results.lan_registry_ready);
    // No engine container runs: the stale route goes.
    EXPECT_TRUE(routes.routes().empty());
    // This table began empty, so here the check is that the probes added no target, even for
    // labelled containers an earlier test created but never started.
    EXPECT_TRUE(targets.targets().empty());
}

}  // namespace
}  // namespace tamber_worker::docker
