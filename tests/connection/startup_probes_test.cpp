// The session's start-up probes against the stand-in Docker Engine: the
// docker module's state, the restored engine routes and metrics targets, the
// managed container snapshot and the inventory scan.
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "connection/startup_probes.hpp"
#include "containers/http_forward.hpp"
#include "docker/running_containers.hpp"
#include "engine/labels.hpp"
#include "router/model_inventory.hpp"
#include "gateway/registry_readiness.hpp"
#include "support/config_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::connection {
namespace {

using testing::DockerEngineStub;
using Behaviour = DockerEngineStub::Reply::Behaviour;

// The ids are long so that the shortened form in the unsecured-engine warning, twelve characters,
// can be told from the full id that the tables use as owner and key.
constexpr std::string_view kEngineA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kEngineB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Port and GPU ids are taken as text and stored as JSON strings, so a test can pass values that do
// not parse, such as "80a" or "0, 1". The result is a complete JSON object, which the listings
// splice in without quotes.
std::string labels(std::string_view engine_name, std::string_view image, std::string_view port,
                   std::string_view gpu_ids) {
    json::Value value = json::Value::object();
    value[std::string(engine::kEngineLabelEngine)] = engine_name;
    value[std::string(engine::kEngineLabelImage)] = image;
    value[std::string(engine::kEngineLabelPort)] = port;
    value[std::string(engine::kEngineLabelGpuIds)] = gpu_ids;
    return json::dump(value);
}

// Two running engines (one published on every address), a web container and
// a stopped engine.
std::string running_listing() {
    // Engine A repeats public port 8001 for IPv4 and IPv6 and has one port with no PublicPort, yet
    // the tests expect one route and one warning from it. The web container carries valid engine
    // labels under a name that is not an engine's: it yields a metrics target but no route.
    return "[" +
           std::string(R"({"Id":")") + std::string(kEngineA) + R"(","Names":["/recipe-a"],"State":"running",
              "Labels":)" + labels("vllm", "vllm/vllm-openai:v0.8.5", "8001", "0,1") + R"(,
              "Ports":[{"IP":"0.0.0.0","PrivatePort":8000,"PublicPort":8001,"Type":"tcp"},
                       {"IP":"::","PrivatePort":8000,"PublicPort":8001,"Type":"tcp"},
                       {"PrivatePort":9000,"Type":"tcp"}]},)" +
           R"({"Id":")" + std::string(kEngineB) + R"(","Names":["/infer-b"],"State":"running",
              "Labels":)" + labels("vllm", "vllm/vllm-openai:v0.8.5", "8002", "0, 1") + R"(,
              "Ports":[{"IP":"127.0.0.1","PrivatePort":8000,"PublicPort":8002,"Type":"tcp"}]},)" +
           R"({"Id":"web1","Names":["/web"],"State":"running",
              "Labels":)" + labels("SGLang", "lmsys/sglang:v0.4.5-cu124", "30000", "3") + R"(,
              "Ports":[{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}]}])";
}

// Answers the listing that includes stopped containers, from which the snapshot is built. It
// differs from the running listing on purpose: engine B is missing here and a stopped engine is
// added, so a test can tell which of the two listings a result came from.
std::string all_listing() {
    return R"([{"Id":"stopped1","Names":["/recipe-old"],"State":"exited"},
               {"Id":"web1","Names":["/web"],"State":"running"},
               {"Id":")" + std::string(kEngineA) + R"(","Names":["/recipe-a"],"State":"running"}])";
}

// Stands in for the model inventory and notes the manifest path of each rescan. The mutex lets a
// scan on a runtime thread and a read from the test body overlap.
class RecordingInventory : public router::ModelInventory {
public:
    router::InventorySnapshot latest_snapshot() const override { return {}; }
    void rescan(const std::filesystem::path& manifest_path) override {
        const std::lock_guard lock(mutex_);
        scans_.push_back(manifest_path);
    }
    std::vector<std::filesystem::path> scans() const {
        const std::lock_guard lock(mutex_);
        return scans_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> scans_;
};

// Each test gets a new stub with a healthy set of replies, empty tables and a controlled
// environment. A test changes one circumstance by scripting the same path again or setting a
// variable before it runs the probe.
class StartupProbes : public ::testing::Test {
protected:
    StartupProbes() {
        env.set("DOCKER_HOST", stub.docker_host());
        // These are cleared so that values from the developer's shell cannot change the runtime,
        // the network or the forward hosts under test.
        env.unset("TMBR_ENGINE_RUNTIME");
        env.unset("BACKEND_DOCKER_NETWORK");
        env.unset("TMBR_HTTP_FORWARD_ALLOWED_HOSTS");
        stub.script("/_ping", {200, "OK"});
        // The default engine reports a plain filesystem as its store, which is why the LAN
        // registry counts as not ready unless a test scripts another reply.
        stub.script("/info", {200, R"({"DriverStatus":[["Backing Filesystem","extfs"]]})"});
        stub.script("/containers/json", {200, running_listing()});
        // The query string is part of the scripted path, so this reply and the one for the plain
        // running listing are set and made to fail separately.
        stub.script("/containers/json?all=true&size=false", {200, all_listing()});
        stub.script("/containers/" + std::string(kEngineA) + "/json",
                    {200, R"({"NetworkSettings":{"IPAddress":"","Networks":{"bridge":{"IPAddress":"172.17.0.2"}}}})"});
        stub.script("/containers/web1/json", {200, R"({"NetworkSettings":{"IPAddress":"172.17.0.9"}})"});
        // Engine B cannot be inspected: it is reached on loopback.
    }

    // The tests read the fixture's own tables after a run, so the struct has to refer to these
    // three and not hold copies.
    EngineStateTables tables() { return EngineStateTables{routes, targets, records}; }

    // The run has finished when this returns, so a test can check the tables straight afterwards
    // without waiting.
    void restore() { runtime.run(restore_engine_state(tables())); }

    // Members are built in this order and destroyed in reverse. The directory must come before the
    // stub, whose socket lies inside it, and the stub is complete before the constructor body asks
    // it for its address.
    testing::TempDir dir;
    testing::ScopedEnv env;
    DockerEngineStub stub{dir / "docker.sock"};
    test_support::RunningRuntime runtime{2, 1};
    engine::EngineRouteTable routes;
    engine::EngineMetricsTargets targets;
    engine::EngineMetricsRecords records;
};

TEST_F(StartupProbes, RoutesAreReplacedByThoseOfTheRunningEngines) {
    {
        // The inner block ends the guard's life before restore() needs the same table.
        auto guard = routes.lock();
        guard.insert(9999, {"stale", "10.0.0.1"});
        // Port 8002 is taken on purpose: the rebuild must hand it to engine B, not keep the
        // earlier owner, while 9999, which no running engine publishes, must disappear.
        guard.insert(8002, {"old-owner", "10.0.0.2"});
    }
    test_support::LogCapture capture;
    restore();
    const auto lines = capture.finish();

    // Routes are keyed by the public port, so engine A appears under 8001 and not 8000. Its host
    // comes from the inspect reply; engine B's is the loopback fallback. The web container's 8080
    // is absent.
    EXPECT_EQ(routes.routes(), (engine::EngineRouteMap{
                                   {8001, {std::string(kEngineA), "172.17.0.2"}},
                                   {8002, {std::string(kEngineB), "127.0.0.1"}},
                               }));
    const auto warnings = test_support::lines_with_message(lines, kUnsecuredEngineWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "WARN");
    EXPECT_EQ(warnings[0]["fields"]["container_id"], "aaaaaaaaaaaa");
    EXPECT_EQ(warnings[0]["fields"]["port"], 8001);
}

TEST_F(StartupProbes, ProcessEngineRoutesOutliveTheRebuild) {
    // A process engine launched in an earlier session still runs: the Docker
    // listing knows nothing of it, and its route must not go.
    const engine::EngineRoute process_engine{"process-3", "127.0.0.1"};
    for (const bool listing_fails : {false, true}) {
        SCOPED_TRACE(listing_fails ? "failed listing" : "listing");
        {
            auto guard = routes.lock();
            // The second round would otherwise start with the routes restored by the first, and
            // the failed listing could not be judged on its own.
            guard.clear();
            guard.insert(8005, process_engine);
            guard.insert(9999, {"stale", "10.0.0.1"});
        }
        stub.script("/containers/json", listing_fails ? DockerEngineStub::Reply{500, R"({"message":"boom"})"}
                                                      : DockerEngineStub::Reply{200, running_listing()});
        restore();
        // With a failed listing the process engine's route is all that remains: the stale 9999
        // goes in both rounds, and the two container routes are added only when the listing
        // succeeds.
        engine::EngineRouteMap expected{{8005, process_engine}};
        if (!listing_fails) {
            expected.emplace(8001, engine::EngineRoute{std::string(kEngineA), "172.17.0.2"});
            expected.emplace(8002, engine::EngineRoute{std::string(kEngineB), "127.0.0.1"});
        }
        EXPECT_EQ(routes.routes(), expected);
    }
}

TEST_F(StartupProbes, LabelsOfRunningContainersBecomeMetricsTargets) {
    // Neither the target nor the record of "gone" belongs to a listed container, so both must be
    // dropped. Engine A's record is there to show that records of engines that are still targets
    // survive the rebuild.
    targets.insert({.workload_id = "gone", .host = "h", .port = 1});
    records.put("gone", {});
    records.put(std::string(kEngineA), {.workload_id = std::string(kEngineA), .num_running = 2});
    restore();

    // Engine B's "0, 1" is refused; the web container counts for its labels, not its name.
    const engine::EngineMetricsTargetMap found = targets.targets();
    // The port is the one in the label: web1 gets 30000, although the container publishes 8080.
    // The engine name matches whatever its case, as "SGLang" shows, and engine name and image tag
    // together select the profile.
    EXPECT_EQ(found, (engine::EngineMetricsTargetMap{
                         {std::string(kEngineA),
                          {std::string(kEngineA), "172.17.0.2", {0, 1}, 8001, engine::EngineMetricsProfile::VllmV0_8_5}},
                         {"web1", {"web1", "172.17.0.9", {3}, 30000, engine::EngineMetricsProfile::SglangV0_4_5Cu124}},
                     }));
    const auto kept = records.records();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->first, kEngineA);
    // B's route is restored all the same.
    EXPECT_TRUE(routes.find(8002).has_value());
}

TEST_F(StartupProbes, MalformedLabelsGiveNoTarget) {
    struct Case {
        std::string name;
        std::string labels_json;
    };
    // Each case spoils one thing. In "host:5000/vllm" the colon belongs to the registry's port, so
    // there is no tag to read; 70000 is above 65535, the largest 16-bit port.
    const std::vector<Case> cases = {
        {"no profile for the tag", labels("vllm", "vllm/vllm-openai:v9", "8001", "0")},
        {"image without tag", labels("vllm", "host:5000/vllm", "8001", "0")},
        {"port beyond 16 bits", labels("vllm", "v:v0.8.5", "70000", "0")},
        {"port not decimal", labels("vllm", "v:v0.8.5", "80a", "0")},
        {"gpu id not a number", labels("vllm", "v:v0.8.5", "8001", "0,x")},
        {"a label missing", R"({"io.tamber.engine-metrics.engine":"vllm","io.tamber.engine-metrics.image":"v:v0.8.5",
                               "io.tamber.engine-metrics.port":"8001"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The labels are the only part that varies between rounds, and the table is empty before
        // each one, so a target found afterwards must come from the labels of that case.
        stub.script("/containers/json",
                    {200, R"([{"Id":"c1","Names":["/recipe-c"],"Labels":)" + c.labels_json + "}]"});
        restore();
        EXPECT_TRUE(targets.targets().empty());
    }
    // The counterpart to the refusals: an upper-case engine name, a digest after the tag and a
    // plus sign before the port are all accepted. It also shows that the sparse container entry
    // itself, without state or ports, was not what caused the refusals above.
    stub.script("/containers/json",
                {200, R"([{"Id":"c1","Names":["/recipe-c"],"Labels":)" + labels("VLLM", "v:v0.8.5@sha256:x", "+8001", "") + "}]"});
    restore();
    EXPECT_EQ(targets.targets().size(), 1u);
}

TEST_F(StartupProbes, FailedListingEmptiesTheTables) {
    // The first restore fills the tables from a good listing, and the assertions confirm it;
    // without them the later checks for emptiness could pass on tables that never held anything.
    restore();
    ASSERT_FALSE(routes.routes().empty());
    ASSERT_FALSE(targets.targets().empty());
    records.put(std::string(kEngineA), {});

    stub.script("/containers/json", {500, R"({"message":"boom"})"});
    restore();
    EXPECT_TRUE(routes.routes().empty());
    EXPECT_TRUE(targets.targets().empty());
    EXPECT_TRUE(records.records().empty());
}

TEST_F(StartupProbes, ProcessRuntimeKeepsTheMetricsTargets) {
    env.set("TMBR_ENGINE_RUNTIME", "process");
    // No listed container has this id, so under the Docker runtime the rebuild would drop both
    // target and record, as it does with "gone".
    targets.insert({.workload_id = "process-1", .host = "127.0.0.1", .port = 5});
    records.put("process-1", {});
    restore();
    EXPECT_EQ(targets.targets().size(), 1u);
    EXPECT_EQ(records.records().size(), 1u);
    // The routes follow the running containers whatever the runtime.
    EXPECT_EQ(routes.routes().size(), 2u);
}

TEST_F(StartupProbes, NoDockerSocketChangesNothing) {
    env.set("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
    // The guard is a temporary that dies at the end of the statement, so the lock is free again
    // before restore() runs.
    routes.lock().insert(7000, {"w", "h"});
    targets.insert({.workload_id = "w", .host = "h", .port = 7000});
    restore();
    // A missing socket is treated differently from a failed listing: here the old rows stay,
    // whereas an error reply from the engine empties the tables.
    EXPECT_EQ(routes.routes().size(), 1u);
    EXPECT_EQ(targets.targets().size(), 1u);
    // The stub is still listening, so an empty request list shows that the probe followed
    // DOCKER_HOST and stopped at the missing socket.
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(StartupProbes, DockerModuleStateDetails) {
    struct Case {
        std::string name;
        bool socket_present;
        // Empty when there is no socket to ping; the stub then keeps the reply it had.
        std::optional<DockerEngineStub::Reply> ping;
        bool process_runtime;
        bool reachable;
        std::string detail;
    };
    const std::string absent = (dir / "absent.sock").string();
    // The table crosses three Docker conditions with both runtimes. The process runtime replaces
    // the detail text in all three, but reachability still reports what the ping found.
    const std::vector<Case> cases = {
        {"no socket", false, std::nullopt, false, false, "docker socket unavailable: Socket not found: " + absent},
        {"no socket, process runtime", false, std::nullopt, true, false, std::string(kProcessRuntimeDetail)},
        {"ping refused", true, DockerEngineStub::Reply{500, R"({"message":"sick"})"}, false, false,
         "docker ping failed: Docker Engine answered 500 to /_ping: sick"},
        {"ping refused, process runtime", true, DockerEngineStub::Reply{500, "{}"}, true, false,
         std::string(kProcessRuntimeDetail)},
        {"ping answered", true, DockerEngineStub::Reply{200, "OK"}, false, true, std::string(kDockerReachableDetail)},
        {"ping answered, process runtime", true, DockerEngineStub::Reply{200, "OK"}, true, true,
         std::string(kProcessRuntimeDetail)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("DOCKER_HOST", c.socket_present ? stub.docker_host() : "unix://" + absent);
        env.set("TMBR_ENGINE_RUNTIME", c.process_runtime ? "process" : "docker");
        if (c.ping) stub.script("/_ping", *c.ping);
        const docker::DockerModuleState state = runtime.run(prepare_docker_module_state());
        EXPECT_EQ(state.docker_reachable(), c.reachable);
        EXPECT_EQ(state.detail, c.detail);
        EXPECT_EQ(state.process_runtime, c.process_runtime);
        EXPECT_TRUE(state.allowed_forward_hosts.empty());
    }
}

TEST_F(StartupProbes, AllowedForwardHostsComeFromTheEnvironment) {
    // Covers the forms an entry can take: in brackets, colons belong to the address and a port may
    // follow the closing bracket; without a port the entry holds nullopt; upper-case letters are
    // stored in lower case.
    env.set("TMBR_HTTP_FORWARD_ALLOWED_HOSTS", "[::1]:8080,engine:80,plain,Models.Internal:8080,[::FFFF:A00:1]");
    const docker::DockerModuleState state = runtime.run(prepare_docker_module_state());
    EXPECT_EQ(state.allowed_forward_hosts,
              (std::vector<enrollment::HostPortEntry>{{"::1", 8080},
                                                      {"engine", 80},
                                                      {"plain", std::nullopt},
                                                      {"models.internal", 8080},
                                                      {"::ffff:a00:1", std::nullopt}}));
    // An entry written in upper case admits its host however the URL writes it.
    for (const std::string_view url :
         {"http://models.internal:8080/m", "http://MODELS.internal:8080/m", "http://[::ffff:a00:1]/"}) {
        // The message operands are evaluated only when the expectation fails, so error() is not
        // called on a successful result.
        const auto checked = containers::check_forward_url(url, state.allowed_forward_hosts);
        EXPECT_TRUE(checked) << url << ": " << checked.error().display();
    }
}

TEST_F(StartupProbes, AllProbesPublishTheSnapshotAndScanTheInventory) {
    auto inventory = std::make_shared<RecordingInventory>();
    auto queue = router::make_outbound_queue(runtime.executor());
    auto context = test_support::make_context(runtime, queue.sender, inventory);

    const StartupProbeResults results = runtime.run(run_startup_probes(*context, tables()));
    EXPECT_TRUE(results.docker.docker_reachable());
    EXPECT_FALSE(results.lan_registry_ready);
    // The stopped engine is in the snapshot; the web container is not.
    const docker::RunningContainersSnapshot snapshot = docker::running_containers_snapshot();
    // The names lose Docker's leading slash, and the order differs from the listing, where the
    // stopped engine comes first. Engine B is running but absent, because the snapshot follows the
    // listing of all containers.
    EXPECT_EQ(snapshot.containers, (std::vector<docker::ManagedContainer>{{std::string(kEngineA), "recipe-a"},
                                                                         {"stopped1", "recipe-old"}}));
    EXPECT_EQ(snapshot.digest.size(), 16u);
    EXPECT_EQ(routes.routes().size(), 2u);
    // Comparing the whole list checks both the path and that the scan was requested exactly once.
    EXPECT_EQ(inventory->scans(), (std::vector<std::filesystem::path>{context->manifest_path}));
    // Nothing is announced here.
    EXPECT_EQ(queue.receiver.size(), 0u);
}

TEST_F(StartupProbes, UnansweredPingKeepsTheSnapshotButStillRestoresRoutes) {
    // Only the ping fails. The listings still answer, so the two restored routes show that route
    // recovery does not depend on the ping's result.
    stub.script("/_ping", {503, R"({"message":"starting"})"});
    auto queue = router::make_outbound_queue(runtime.executor());
    auto context = test_support::make_context(runtime, queue.sender, std::make_shared<RecordingInventory>());
    // Called for its effect on the process-wide snapshot. The container matches nothing in the
    // stub's listing, so a snapshot published by the probes would be noticed.
    docker::running_containers_digest({{"x", "recipe-x"}});
    const auto before = docker::running_containers_snapshot();

    const StartupProbeResults results = runtime.run(run_startup_probes(*context, tables()));
    EXPECT_FALSE(results.docker.docker_reachable());
    EXPECT_EQ(results.docker.detail, "docker ping failed: Docker Engine answered 503 to /_ping: starting");
    EXPECT_EQ(docker::running_containers_snapshot(), before) << "a daemon that did not answer says nothing about containers";
    EXPECT_EQ(routes.routes().size(), 2u);
}

// The snapshot is process-wide, so the test runs alone in a new process of
// this program, which has never recorded one; Docker is unavailable there
// from the start.
TEST_F(StartupProbes, DockerUnavailableAtTheFirstStartRecordsTheEmptyList) {
    // The variable marks the child. The parent starts this same test in a new process and judges
    // it by its exit code; the child finds the variable set and goes on to the body, which also
    // keeps it from starting a child of its own.
    if (std::getenv("TMBR_TEST_FRESH_PROCESS") == nullptr) {
        const auto result = testing::run_child(
            {std::filesystem::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=StartupProbes.DockerUnavailableAtTheFirstStartRecordsTheEmptyList"},
            {.env = {{"TMBR_TEST_FRESH_PROCESS", "1"}}});
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        return;
    }
    stub.script("/_ping", {503, R"({"message":"starting"})"});
    auto queue = router::make_outbound_queue(runtime.executor());
    auto context = test_support::make_context(runtime, queue.sender, std::make_shared<RecordingInventory>());
    // Confirms that nothing has been recorded in this process. If something had, the probes would
    // keep it, as in the unanswered-ping test, and the checks below would say nothing about a
    // first start.
    ASSERT_EQ(docker::running_containers_snapshot().digest, "");
    (void)runtime.run(run_startup_probes(*context, tables()));
    const auto snapshot = docker::running_containers_snapshot();
    EXPECT_TRUE(snapshot.containers.empty());
    // An unreachable Docker at the first start still leaves a recorded state: the digest must
    // equal that of an empty container list, no longer the unrecorded value asserted before the
    // run.
    EXPECT_EQ(snapshot.digest, docker::containers_digest({}));
}

TEST_F(StartupProbes, ListingsCutOffByTheEngineLeaveNothingFound) {
    // The status is 200, so the failure lies in the broken reply and not in an error code. It must
    // still count as a failed listing and not as a list of no containers.
    stub.script("/containers/json", {200, "", Behaviour::Close});
    stub.script("/containers/json?all=true&size=false", {200, "", Behaviour::Close});
    auto queue = router::make_outbound_queue(runtime.executor());
    auto context = test_support::make_context(runtime, queue.sender, std::make_shared<RecordingInventory>());
    docker::running_containers_digest({{"y", "recipe-y"}});
    const auto before = docker::running_containers_snapshot();
    const StartupProbeResults results = runtime.run(run_startup_probes(*context, tables()));
    // The ping keeps its good reply, so reachability and the result of the listings are shown to
    // be separate findings.
    EXPECT_TRUE(results.docker.docker_reachable());
    EXPECT_EQ(docker::running_containers_snapshot(), before) << "a failed listing publishes nothing";
    EXPECT_TRUE(routes.routes().empty());
}

TEST_F(StartupProbes, LanRegistryNeedsTheContainerdImageStore) {
    // Uses the fixture's default /info reply, whose DriverStatus names no containerd snapshotter.
    auto ready = runtime.run(gateway::probe_lan_registry_readiness());
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), gateway::kNotContainerdStore);

    // The driver-type entry gets the probe past the image store check, so the error must now come
    // from the next step.
    stub.script("/info", {200, R"({"DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})"});
    ready = runtime.run(gateway::probe_lan_registry_readiness());
    ASSERT_FALSE(ready.has_value());
    // The store is in use; now containerd itself must answer, and no containerd runs for this test.
    EXPECT_TRUE(ready.error().starts_with("containerd socket")) << ready.error();

    // An /info request that fails gives the same error as a store of the wrong kind: the
    // containerd store has to be confirmed, not assumed.
    stub.script("/info", {500, "{}"});
    ready = runtime.run(gateway::probe_lan_registry_readiness());
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), gateway::kNotContainerdStore);
}

}  // namespace
}  // namespace tamber_worker::connection
