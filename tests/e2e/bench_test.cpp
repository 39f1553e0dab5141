// The real worker's bench module in its session slot: the test tree embeds
// its own update signing key, so the module is available; a benchmark runs
// through the real commands with a stand-in harness signed by that key
// against the stand-in engine the worker launches, and a harness whose bytes
// no longer match their signature never runs.
#include <csignal>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/staging_road.hpp"
#include "e2e/worker_fixture.hpp"
#include "support/child_process.hpp"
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

// The harness: reads its job file, keeps a copy for the test, asks the
// engine for its models and prints its events (with a line that is no event).
constexpr std::string_view kHarnessScript = R"PY(#!/usr/bin/python3
import json, sys, urllib.request
job = json.load(open(sys.argv[2]))
with open("/var/lib/tamber/bench/job-" + job["profile"] + ".json", "w") as kept:
    json.dump(job, kept)
models = json.load(urllib.request.urlopen(job["baseUrl"] + "/v1/models", timeout=10))
print(json.dumps({"event": "phase", "phase": "warmup"}), flush=True)
print("warming up", flush=True)
print(json.dumps({"event": "point", "phase": "sweep", "concurrency": job["maxParallel"]}), flush=True)
print(json.dumps({"event": "result", "columns": {"ttft_ms": 12.5, "slo_version": "v1", "goodput_rps": "many"},
                  "metrics": {"served": models["data"][0]["id"], "profile": job["profile"]}}), flush=True)
)PY";
constexpr std::string_view kHarnessPath = "/var/lib/tamber/bench/tamber-bench";
constexpr std::chrono::milliseconds kBenchWait = std::chrono::seconds(90);

class WorkerRunsABenchmark : public StagingRoadTest {
protected:
    void SetUp() override {
        StagingRoadTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_harness(std::string(kHarnessScript));
        const auto signed_harness = testing::run_child(
            {"minisign", "-S", "-s", TMBR_TEST_SIGNING_KEY, "-m", host().path(kHarnessPath).string()});
        ASSERT_EQ(signed_harness.exit_code, 0) << signed_harness.err;
    }

    void write_harness(const std::string& script) {
        host().write_file(kHarnessPath, script, fs::perms(0755));
    }

    Json run_payload(const std::vector<std::pair<int, std::string>>& runs) const {
        Json list = Json::array();
        for (const auto& [result, profile] : runs) {
            list.push_back({{"benchmarkId", 41}, {"resultId", result}, {"loadProfile", profile}});
        }
        const Json launch = launch_payload("org/model");
        return Json{{"runs", list},
                    {"recipeId", 7},
                    {"engine", launch["engine"]},
                    {"model", launch["model"]},
                    {"objective", "throughput"},
                    {"maxParallelRequests", 4}};
    }

    // The frame of this type whose payload carries this resultId.
    static std::optional<Json> bench_frame(const testing::WsSession& session, std::string_view type, int result) {
        return session.wait_for_message(
            [type, result](const Json& message) {
                return message.value("type", "") == type && message["payload"].value("resultId", 0) == result;
            },
            kBenchWait);
    }

    // Asks for a run until the GPU the last one held is free again.
    static std::optional<Json> start_when_free(testing::WsSession& session, const Json& payload) {
        const auto deadline = std::chrono::steady_clock::now() + kBenchWait;
        for (;;) {
            auto response = session.command("cmd:run_benchmark", payload, kWait);
            if (!response || (*response)["payload"]["data"].value("reason", "") != "gpu_busy" ||
                std::chrono::steady_clock::now() > deadline) {
                return response;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    // Names of the files in a folder of the host that begin with `prefix`.
    std::vector<std::string> files_named(std::string_view folder, std::string_view prefix) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(host().path(folder), error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix)) names.push_back(name);
        }
        return names;
    }
};

TEST_F(WorkerRunsABenchmark, MeasuresEveryProfileAgainstItsEngineAndRefusesATamperedHarness) {
    make_model({{"config.json", 1'234}, {"model.safetensors", (1u << 20) + 3}});
    auto running = start_registered_worker({{"TMBR_BENCH_BIN", std::string(kHarnessPath)},
                                            {"TMBR_BENCH_PCIE_PROBE", "0"}});
    ASSERT_TRUE(running.session);
    auto& session = *running.session;
    const auto staged = session.command("cmd:stage_resources", stage_payload("org/model", "op-bench"), kBenchWait);
    ASSERT_TRUE(staged && (*staged)["payload"].value("success", false))
        << (staged ? staged->dump() : "no answer") << "\n" << running.worker->err();

    // Two profiles on GPU 0 (no gpuIds): a second request for it meanwhile is refused.
    const auto started = session.command("cmd:run_benchmark", run_payload({{901, "chat_short"}, {902, "long_ctx"}}), kWait);
    ASSERT_TRUE(started) << running.worker->err();
    EXPECT_EQ((*started)["payload"]["data"], (Json{{"started", true}})) << started->dump();
    const auto busy = session.command("cmd:run_benchmark", run_payload({{905, "other"}}), kWait);
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)["payload"]["data"], (Json{{"started", false}, {"reason", "gpu_busy"}})) << busy->dump();

    for (const auto& [result, profile] : std::vector<std::pair<int, std::string>>{{901, "chat_short"}, {902, "long_ctx"}}) {
        const auto done = bench_frame(session, "worker:benchmark_complete", result);
        ASSERT_TRUE(done) << profile << "\n" << running.worker->err();
        const Json& payload = (*done)["payload"];
        EXPECT_EQ(payload["status"], "success") << payload.dump();
        EXPECT_EQ(payload["nodeId"], "wk-test-0001");
        EXPECT_EQ(payload["benchmarkId"], 41);
        // The harness's metrics, which the worker extends with its environment warnings.
        EXPECT_EQ(payload["metrics"]["served"], "org/model") << payload.dump();
        EXPECT_EQ(payload["metrics"]["profile"], profile) << payload.dump();
        EXPECT_EQ(payload["metrics"]["env_warnings"], payload["envWarnings"]) << payload.dump();
        EXPECT_EQ(payload["ttftMs"], 12.5);
        EXPECT_EQ(payload["sloVersion"], "v1");
        EXPECT_TRUE(payload["goodputRps"].is_null()) << payload.dump();
        EXPECT_EQ(payload["loadProfile"], profile);
        EXPECT_TRUE(payload["envWarnings"].is_array()) << payload.dump();

        // The job the harness was given names the engine the worker launched.
        const auto job = Json::parse(host().read_file("/var/lib/tamber/bench/job-" + profile + ".json").value_or("null"),
                                     nullptr, false);
        ASSERT_TRUE(job.is_object()) << profile;
        EXPECT_EQ(job["model"], "org/model");
        EXPECT_EQ(job["profile"], profile);
        EXPECT_EQ(job["objective"], "throughput");
        EXPECT_EQ(job["maxParallel"], 4);
        EXPECT_EQ(job["gpuIds"], Json::array({0}));
        EXPECT_TRUE(job.contains("cpuPhysicalCores")) << job.dump();
        EXPECT_TRUE(job.value("baseUrl", "").starts_with("http://127.0.0.1:")) << job.dump();
    }

    // Progress: the launch, the engine once it is up, the harness's phases
    // (the sweep with its concurrency), the pause between the profiles.
    std::vector<std::string> phases;
    std::optional<std::uint16_t> engine_port;
    for (const auto& text : session.texts()) {
        const auto message = Json::parse(text, nullptr, false);
        if (!message.is_object() || message.value("type", "") != "worker:benchmark_progress") continue;
        const Json& progress = message["payload"];
        phases.push_back(progress.value("phase", ""));
        if (progress.value("phase", "") == "sweep") {
            EXPECT_EQ(progress["concurrency"], 4) << progress.dump();
        }
        if (progress.contains("engine")) engine_port = progress["engine"].value("apiPort", std::uint16_t{0});
    }
    for (const std::string phase : {"launching", "warmup", "sweep", "settling"}) {
        EXPECT_NE(std::ranges::find(phases, phase), phases.end()) << phase;
    }
    ASSERT_TRUE(engine_port);

    // The engine goes with the request, and GPU 0 is free again: the next
    // request starts. Its harness no longer matches its signature, so it
    // never runs and the profile fails with the verifier's reason.
    write_harness(std::string(kHarnessScript) + "# changed after signing\n");
    const auto second = start_when_free(session, run_payload({{903, "tampered"}}));
    ASSERT_TRUE(second) << running.worker->err();
    EXPECT_EQ((*second)["payload"]["data"], (Json{{"started", true}})) << second->dump();
    const auto refused = bench_frame(session, "worker:benchmark_complete", 903);
    ASSERT_TRUE(refused) << running.worker->err();
    const Json& payload = (*refused)["payload"];
    EXPECT_EQ(payload["status"], "failed") << payload.dump();
    EXPECT_EQ(payload["failureKind"], "infrastructure");
    EXPECT_TRUE(payload.value("error", "").starts_with("bench signature verification failed: ")) << payload.dump();
    EXPECT_FALSE(host().read_file("/var/lib/tamber/bench/job-tampered.json")) << "the tampered harness ran";

    // Nothing of the runs is left: no engine answering, no job file, no copy
    // of the harness.
    const auto deadline = std::chrono::steady_clock::now() + kBenchWait;
    while (host().http_get(*engine_port, "/health") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(host().http_get(*engine_port, "/health")) << "the engine still answers";
    EXPECT_EQ(files_named("/run/tamber", "bench-job-"), std::vector<std::string>{});
    EXPECT_EQ(files_named("/var/lib/tamber", "tamber-bench.verified."), std::vector<std::string>{});

    running.worker->send_signal(SIGTERM);
    const auto exit = running.worker->wait_exit();
    ASSERT_TRUE(exit) << running.worker->err();
    EXPECT_EQ(exit->code, 0) << running.worker->err();
}

}  // namespace
}  // namespace tamber_worker::e2e
