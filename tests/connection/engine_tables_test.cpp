// The engine tables the start-up restores, and where an engine container is
// reached.
#include <gtest/gtest.h>

#include "engine/container_host.hpp"
#include "engine/metrics_targets.hpp"
#include "engine/routes.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::engine {
namespace {

// Both the engine and the image tag must match. The engine's case is ignored ("VLLM" works) but
// the tag's is not ("V0.8.5" fails), and the repository does not matter. In "registry:5000/vllm"
// the colon introduces a port and not a tag, so there is no profile. A digest after "@" is dropped
// before the tag is compared.
TEST(EngineMetricsProfiles, KnownEngineVersions) {
    using P = EngineMetricsProfile;
    struct Case {
        std::string_view engine;
        std::string_view image;
        std::optional<P> profile;
    };
    const std::vector<Case> cases = {
        {"vllm", "vllm/vllm-openai:v0.26.0", P::VllmV0_26_0},
        {"vllm", "vllm/vllm-openai:v0.8.5", P::VllmV0_8_5},
        {"VLLM", "registry:5000/vllm:v0.8.5", P::VllmV0_8_5},
        {"sglang", "lmsys/sglang:v0.5.17-cu129", P::SglangV0_5_17Cu129},
        {"sglang", "lmsys/sglang:v0.4.5-cu124@sha256:abc", P::SglangV0_4_5Cu124},
        {"vllm", "registry:5000/vllm", std::nullopt},
        {"vllm", "vllm/vllm-openai:V0.8.5", std::nullopt},
        {"vllm", "vllm/vllm-openai", std::nullopt},
        {"sglang", "vllm/vllm-openai:v0.8.5", std::nullopt},
        {"llama.cpp", "x:v0.8.5", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine_metrics_profile(c.engine, c.image), c.profile) << c.engine << " " << c.image;
    }
}

TEST(EngineRouteTable, InsertReplacesAndWorkloadRemovalTakesOnlyItsPorts) {
    EngineRouteTable table;
    EXPECT_TRUE(table.empty());
    {
        // Several inserts share one lock, and the guard ends with this scope before the table's
        // own methods are called again.
        auto guard = table.lock();
        guard.insert(8001, {"a", "h1"});
        guard.insert(8002, {"a", "h1"});
        guard.insert(8003, {"b", "h2"});
        // The port is the key, so this second insert for 8003 replaces workload "b" with "c".
        guard.insert(8003, {"c", "h3"});
    }
    EXPECT_EQ(table.find(8003), (EngineRoute{"c", "h3"}));
    table.unregister_workload("a");
    // Removal goes by workload id: "a" loses both 8001 and 8002, and the route on 8003 stays.
    EXPECT_EQ(table.routes(), (EngineRouteMap{{8003, {"c", "h3"}}}));
    EXPECT_EQ(table.find(8001), std::nullopt);
}

TEST(EngineMetricsTables, TargetsReplaceAndRecordsFollowTheTargets) {
    EngineMetricsTargets targets;
    targets.insert({.workload_id = "a", .port = 1});
    targets.insert({.workload_id = "a", .port = 2});
    // Targets are keyed by workload id, so the second insert for "a" overwrites port 1 instead of
    // adding an entry.
    EXPECT_EQ(targets.targets().at("a").port, 2);
    targets.replace_all({{"b", {.workload_id = "b"}}});
    EXPECT_EQ(targets.targets().size(), 1u);
    targets.remove("b");
    EXPECT_TRUE(targets.targets().empty());

    EngineMetricsRecords records;
    records.put("a", {});
    records.put("b", {.workload_id = "b", .num_waiting = 1});
    // Keeps the overlap of the stored ids and the given ones: "a" is dropped, and "c" gains no
    // record because it never had one.
    records.retain_only({"b", "c"});
    EXPECT_EQ(records.records().size(), 1u);
    EXPECT_EQ(records.records().at("b").num_waiting, 1u);
}

TEST(EngineContainerHost, AddressRules) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    testing::DockerEngineStub stub(dir / "docker.sock");
    test_support::RunningRuntime runtime(2, 1);
    const docker::DockerClient client(stub.socket_path());
    stub.script("/containers/multi/json", {200, R"({"NetworkSettings":{"IPAddress":"172.17.0.4",
        "Networks":{"a":{"IPAddress":"10.1.0.2"},"backend":{"IPAddress":"10.9.0.7"}}}})"});
    stub.script("/containers/hostnet/json", {200, R"({"NetworkSettings":{"IPAddress":"","Networks":{"host":{"IPAddress":""}}}})"});
    stub.script("/containers/toponly/json", {200, R"({"NetworkSettings":{"IPAddress":"172.17.0.8","Networks":null}})"});

    struct Case {
        std::optional<std::string> network;
        std::string container;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"backend", "multi", "10.9.0.7"},
        {"elsewhere", "multi", "10.1.0.2"},
        {std::nullopt, "multi", "10.1.0.2"},
        {"", "multi", "10.1.0.2"},
        {"host", "hostnet", "127.0.0.1"},
        {std::nullopt, "toponly", "172.17.0.8"},
        {std::nullopt, "unknown", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        // An empty value and an unset variable are separate cases with the same result. Unsetting
        // matters because the value from the previous case would otherwise still apply.
        if (c.network) {
            env.set("BACKEND_DOCKER_NETWORK", *c.network);
        } else {
            env.unset("BACKEND_DOCKER_NETWORK");
        }
        const std::string container = c.container;
        // "hostnet" has only empty addresses and "unknown" has no scripted reply; both end at the
        // loopback address instead of an error.
        EXPECT_EQ(runtime.run(engine_container_host(client, container)), c.host) << c.container;
    }
}

}  // namespace
}  // namespace tamber_worker::engine
