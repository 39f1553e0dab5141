/*
 * Runs the benchmark pipeline from a request payload to its final messages, with shell scripts in
 * the harness's place and a scripted engine and launch reply. The fixture's start() reserves the
 * GPUs and spawns the pipeline on the session's runtime, and the messages it sends pile up in the
 * session until take() drains them. run() does both steps and stores the messages, which results()
 * and phases() then filter by type. Tests that must act in the middle of a run call start()
 * themselves, wait for a marker file the script touches, change the engine or the shared control,
 * and store the messages by hand.
 */
#include "bench/pipeline.hpp"

#include <signal.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "bench/registry.hpp"
#include "pipeline_fixture.hpp"
#include "router/events.hpp"

namespace tamber_worker::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bench_testing::bench_request;
using bench_testing::BenchSession;
using bench_testing::HarnessBench;
using bench_testing::keys_of;
using bench_testing::read_request;
using namespace std::chrono_literals;

// The shortest harness output that counts as a success: one result event whose metrics hold x = 1,
// the value the success checks look for.
const std::string kResultLines =
    R"(echo '{"event":"result","status":"ok","columns":{"ttft_ms":1},"metrics":{"x":1}}')";

class BenchPipeline : public ::testing::Test {
protected:
    // The pipeline is given bench.key() along with the harness, so where no signature can be made
    // these tests are skipped, not failed.
    void SetUp() override {
        if (!bench.signer.ok()) GTEST_SKIP() << "minisign is not installed";
    }

    // The GPUs are reserved before the coroutine is spawned, and the reservation moves into it, so
    // the run itself holds them from then on. The control is copied as a shared pointer at this
    // point: replacing the member later affects later runs, not this one. The future becomes ready
    // when the pipeline ends, and its get() rethrows what the pipeline threw.
    std::future<void> start(const json::Value& payload, BenchPipelineOptions options) {
        auto request = read_request(payload);
        auto reservation = reserve_bench_gpus(bench_gpu_ids(request));
        EXPECT_TRUE(reservation.has_value());
        return asio::co_spawn(session.runtime.io(),
                              run_benchmark_pipeline(std::move(request), std::move(*reservation), bench.key(),
                                                     session.context, control, std::move(options)),
                              asio::use_future);
    }
    // Waits with a limit before calling get(), so a pipeline that hangs fails the test where get()
    // alone would block for good. The messages of an earlier run are replaced, so results() and
    // phases() describe the latest one.
    void run(const json::Value& payload, BenchPipelineOptions options) {
        auto running = start(payload, std::move(options));
        ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
        running.get();
        messages = session.take();
    }
    std::vector<json::Value> results() const { return BenchSession::payloads(messages, router::kBenchmarkCompleteType); }
    // Lists phases in sending order with repeats kept, since several tests count them or compare
    // the whole sequence.
    std::vector<std::string> phases() const {
        std::vector<std::string> found;
        for (const auto& progress : BenchSession::payloads(messages, router::kBenchmarkProgressType)) {
            found.push_back(progress["phase"].get<std::string>());
        }
        return found;
    }

    BenchSession session;
    HarnessBench bench;
    // Must stay declared after session, because its initializer takes the executor from the
    // session's runtime. Members are destroyed in reverse order, so this reference also goes
    // before the runtime does.
    std::shared_ptr<BenchRunControl> control = std::make_shared<BenchRunControl>(session.runtime.executor());
    std::vector<protocol::WsMessage> messages;
};

// The script is run once per profile and mixes usable events with ones to be passed over: text
// that is no JSON, an empty line and a phase event without a name. Its second argument is the job
// file, which it copies because the original is removed after the run.
TEST_F(BenchPipeline, ProfilesShareOneEngineAndFollowTheHarnessEvents) {
    bench.harness(R"SH(cp "$2" "$BENCH_TEST_DIR/job-$(basename "$2")"
echo '{"event":"phase","phase":"warmup"}'
echo 'not json'
echo ''
echo '{"event":"point","phase":"ramp"}'
echo '{"event":"point","phase":"ramp","concurrency":4}'
echo '{"event":"phase"}'
echo '{"event":"result","status":"ok","columns":{"ttft_ms":1},"metrics":{"x":1}}'
echo '{"event":"result","columns":{"ttft_ms":2,"slo_version":3},"metrics":{"x":2}}')SH");
    // The 1s makes the launch slow enough for the duration checks at the end to tell which profile
    // was charged for it.
    run(bench_request({{42, 1, "chat_short"}, {42, 2, "long_ctx"}}), bench.options(1s));

    // Two profiles but a single launch: the engine is shared by the whole request.
    ASSERT_EQ(bench.launches.size(), 1u);
    const json::Value& launch = bench.launches[0];
    EXPECT_EQ(keys_of(launch), (std::vector<std::string>{"name", "gpuIds", "engine", "model", "recipeParams", "fixedArgs",
                                                         "engineActions", "vram", "hfToken"}));
    EXPECT_EQ(launch["name"], "bench-infer-7-42");
    EXPECT_EQ(launch["gpuIds"], json::Value::array({0}));
    EXPECT_EQ(json::dump(launch["engine"]),
              R"({"name":null,"dockerImage":"vllm/vllm-openai:v1","argsMap":null,"processCommand":null,)"
              R"("healthCheck":null,"failurePatterns":[{"id":"oom","failure_class":"oom","pattern":"out of memory"}],)"
              R"("source":null})");
    EXPECT_EQ(json::dump(launch["model"]), R"({"hfRepo":"org/model","source":"hub"})");

    // The first "launching" comes before the engine is known and the second carries it. Then each
    // profile gives warmup and two ramp points, with "settling" between the profiles and "cleanup"
    // once at the end. The three unusable lines add nothing.
    EXPECT_EQ(phases(), (std::vector<std::string>{"launching", "launching", "warmup", "ramp", "ramp", "settling",
                                                  "warmup", "ramp", "ramp", "cleanup"}));
    const auto progress = BenchSession::payloads(messages, router::kBenchmarkProgressType);
    EXPECT_FALSE(progress[0].contains("engine"));
    EXPECT_EQ(progress[1]["engine"], json::Value::parse(R"({"dockerContainerId":"engine-1","apiPort":8123})"));
    // A point without a concurrency is sent with an explicit null; the next one, with 4, carries
    // the number.
    EXPECT_TRUE(progress[3]["concurrency"].is_null());
    EXPECT_EQ(progress[4]["concurrency"], 4);
    EXPECT_EQ(progress[6]["resultId"], 2) << "the progress follows the profile being measured";

    const auto done = results();
    ASSERT_EQ(done.size(), 2u);
    // The second result event has no status, yet the outcome is a success. It also replaces the
    // first entirely, hence x = 2 and ttftMs = 2.
    for (const auto& result : done) {
        EXPECT_EQ(result["status"], "success");
        EXPECT_EQ(result["metrics"], json::Value::parse(R"({"x":2,"env_warnings":[]})")) << "the second result wins";
        EXPECT_EQ(result["ttftMs"], 2);
        // The harness sent slo_version as the number 3; a value of the wrong type leaves the key
        // present but null.
        EXPECT_TRUE(result["sloVersion"].is_null());
    }
    // (The launch takes a second; a harness run well under that, even on a loaded machine.)
    EXPECT_GE(done[0]["durationSeconds"].get<double>(), 1.0) << "the first profile's duration includes the launch";
    EXPECT_LT(done[1]["durationSeconds"].get<double>(), 1.0);

    // Job files: as the harness read them, gone afterwards.
    std::vector<fs::path> jobs;
    // The script put "job-" before the original file name. The prefix picks the file of result 1,
    // the chat_short profile, and its closing dash keeps longer ids starting with 1 from matching.
    for (const auto& entry : fs::directory_iterator(bench.dir.path())) {
        if (entry.path().filename().string().starts_with("job-bench-job-1-")) jobs.push_back(entry.path());
    }
    ASSERT_EQ(jobs.size(), 1u);
    const auto job = json::Value::parse(bench_testing::read_all(jobs[0]));
    EXPECT_EQ(keys_of(job), (std::vector<std::string>{"baseUrl", "model", "profile", "objective", "pruning", "maxParallel",
                                                      "gpuIds", "cpuPhysicalCores"}));
    EXPECT_EQ(job["baseUrl"], "http://127.0.0.1:8123");
    EXPECT_EQ(job["profile"], "chat_short");
    EXPECT_EQ(job["maxParallel"], 8);
    EXPECT_EQ(bench_testing::read_all(jobs[0]).find(' '), std::string::npos) << "written compactly";
    EXPECT_TRUE(fs::is_empty(session.context->runtime_dir)) << "no job file is left";
    EXPECT_TRUE(fs::is_empty(bench.dir / "exec")) << "no harness copy is left";

    // One stop for two profiles, and GPU 0 is free again: the reservation moved into the pipeline
    // has ended with it.
    EXPECT_EQ(bench.engine->stopped(), std::vector<std::string>{"engine-1"});
    EXPECT_FALSE(bench_gpu_busy(0));
}

// The engine is reported as failed from the beginning, but the first profile's harness still
// delivers a result, and that result stands. The state decides whether the next profile may start,
// so results 2 and 3 are reported as not run.
TEST_F(BenchPipeline, AnEngineGoneAfterTheFirstProfileLeavesTheOthersUnrun) {
    bench.harness(kResultLines);
    bench.engine->set({.state = EngineInspection::State::Failed});
    run(bench_request({{5, 1, "a"}, {5, 2, "b"}, {5, 3, "c"}}, json::Value::array({3})), bench.options());
    const auto done = results();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0]["status"], "success");
    for (int i : {1, 2}) {
        // Comparing the dumped text fixes the key order as well as the values. Index i holds
        // result i + 1, and the doubled braces are fmt's escape for literal ones.
        EXPECT_EQ(json::dump(done[i]),
                  fmt::format(R"({{"nodeId":"node-7","benchmarkId":5,"resultId":{},"status":"failed",)"
                              R"("failureKind":"infrastructure","notRun":true,"durationSeconds":0.0,)"
                              R"("error":"engine session ended before this profile ran: the engine container is gone"}})",
                              i + 1));
    }
    // Settling belongs between two measured profiles, and here no second one is measured; cleanup
    // still comes last.
    EXPECT_EQ(std::ranges::count(phases(), "settling"), 0);
    EXPECT_EQ(phases().back(), "cleanup");
}

// The script closes stdout and stderr before it touches the marker, so the pipeline has already
// lost both streams when the engine stops. End of output therefore can't be taken for the end of
// the harness: the engine must still be watched while the process lives. The script sleeps 30s and
// the wait allows 20s, so a pipeline that merely waited for it would fail here.
TEST_F(BenchPipeline, AnEngineThatExitsEndsTheHarnessEvenAfterItClosedItsOutput) {
    bench.harness(R"SH(exec >&- 2>&-
touch "$BENCH_TEST_DIR/started"
sleep 30)SH");
    bench.engine->set_logs("loading\nRuntimeError: CUDA out of memory\n");
    auto running = start(bench_request({{5, 1, "a"}, {5, 2, "b"}}), bench.options());
    ASSERT_TRUE(test_support::comes_within(20s, [&] { return fs::exists(bench.dir / "started"); }));
    bench.engine->set({.state = EngineInspection::State::Stopped, .exit = {.exit_code = 3}});
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << "the harness was ended";
    running.get();
    messages = session.take();
    const auto done = results();
    ASSERT_EQ(done.size(), 2u);
    // The engine's pattern "out of memory" matches the second log line, which alone becomes the
    // evidence, while errorLogs keeps the whole text. The error names the container's exit code 3,
    // not the harness's.
    EXPECT_EQ(done[0]["status"], "oom") << "classified by the recipe's pattern over the engine logs";
    EXPECT_EQ(done[0]["error"], "Inference container exited during benchmark (exit code 3)");
    EXPECT_EQ(done[0]["failurePatternId"], "oom");
    EXPECT_EQ(done[0]["failureEvidenceLine"], "RuntimeError: CUDA out of memory");
    EXPECT_EQ(done[0]["errorLogs"], "loading\nRuntimeError: CUDA out of memory\n");
    EXPECT_EQ(done[1]["error"], "engine session ended before this profile ran: the engine container is gone");
}

TEST_F(BenchPipeline, CancellingTheWholeRequestKillsTheHarnessGroupAndSaysWhy) {
    for (const std::string_view reason : {kSessionCancelledReason, kSessionEndedReason}) {
        // Each turn needs a control that has not been cancelled yet and no marker from the turn
        // before, or the wait below would be satisfied before the new script has started. Removing
        // a marker that doesn't exist is no error.
        control = std::make_shared<BenchRunControl>(session.runtime.executor());
        fs::remove(bench.dir / "started");
        // The shell starts a background child and waits for it. The child's pid is written before
        // the marker is touched, so once the marker exists the pid file can be read.
        bench.harness(R"SH(sleep 60 &
echo $! > "$BENCH_TEST_DIR/grandchild"
touch "$BENCH_TEST_DIR/started"
wait)SH");
        auto running = start(bench_request({{9, 1, "a"}, {9, 2, "b"}}), bench.options());
        ASSERT_TRUE(test_support::comes_within(20s, [&] { return fs::exists(bench.dir / "started"); }));
        const pid_t grandchild = std::stoi(bench_testing::read_all(bench.dir / "grandchild"));
        cancel_bench_run(*control, reason);
        ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
        running.get();
        messages = session.take();
        const auto done = results();
        ASSERT_EQ(done.size(), 2u);
        // The profile that was running is reported as cancelled; the one still to come is reported
        // as not run and carries the reason passed to cancel_bench_run.
        EXPECT_EQ(done[0]["status"], "failed");
        EXPECT_EQ(done[0]["failureKind"], "cancelled");
        EXPECT_EQ(done[0]["error"], "Benchmark cancelled");
        EXPECT_EQ(done[1]["error"], "engine session ended before this profile ran: " + std::string(reason));
        EXPECT_EQ(phases().back(), "cleanup");
        // Signal 0 sends nothing and just asks whether the process exists. A killed process whose
        // parent has gone may linger as a zombie until it is reaped, so state Z, which follows the
        // bracketed command name in the stat file, counts as dead too.
        EXPECT_TRUE(test_support::comes_within(5s, [&] {
            return ::kill(grandchild, 0) != 0 ||
                   bench_testing::read_all("/proc/" + std::to_string(grandchild) + "/stat").find(") Z ") !=
                       std::string::npos;
        })) << "the group kill reaches what the harness started";
    }
}

// As with the engine's exit, the output is closed first, so the cancellation has to reach a
// harness that no longer gives anything to read. Finishing within 10s of a 30s sleep shows that it
// was ended.
TEST_F(BenchPipeline, ACancelledProfileEndsAHarnessThatClosedItsOutput) {
    bench.harness(R"SH(exec >&- 2>&-
touch "$BENCH_TEST_DIR/started"
sleep 30)SH");
    auto running = start(bench_request({{4, 20, "a"}}), bench.options());
    ASSERT_TRUE(test_support::comes_within(20s, [&] { return fs::exists(bench.dir / "started"); }));
    // The result is marked before the waiter is rung, so whoever wakes up finds the mark already
    // there.
    control->cancel_result(20);
    control->waiter.ring();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    running.get();
    messages = session.take();
    const auto done = results();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["error"], "Benchmark cancelled");
}

// Result 10 is running when result 11 is cancelled, and the one-second sleep keeps it running
// while the ring is handled. If the harness were killed by mistake its result line would not be
// printed, and the first check would fail. Result 11 is then reported without being run, with a
// duration of 0.0.
TEST_F(BenchPipeline, CancellingAnotherResultOfTheRequestKillsNothing) {
    bench.harness(R"SH(touch "$BENCH_TEST_DIR/started"
sleep 1
)SH" + kResultLines);
    auto running = start(bench_request({{4, 10, "a"}, {4, 11, "b"}}), bench.options());
    ASSERT_TRUE(test_support::comes_within(20s, [&] { return fs::exists(bench.dir / "started"); }));
    control->cancel_result(11);
    control->waiter.ring();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    running.get();
    messages = session.take();
    const auto done = results();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]["status"], "success");
    EXPECT_EQ(done[1]["error"], "Benchmark cancelled");
    EXPECT_EQ(done[1]["durationSeconds"], 0.0);
}

TEST_F(BenchPipeline, HarnessEndingsBecomeTheirOutcomes) {
    std::string tail_expected;
    // Each line is 1023 digits and a newline, 1024 bytes, so twenty make 20480. The last 4096
    // bytes are exactly the lines for 16 to 19, which is what the failure message may quote of
    // stderr.
    for (int i = 0; i < 20; ++i) tail_expected += fmt::format("{:01023d}\n", i);
    tail_expected = tail_expected.substr(tail_expected.size() - 4096);
    struct Case {
        const char* name;
        std::string script;
        std::string status;
        // Left empty for a success, where no error text is compared.
        std::string error;
    };
    // The chatty case writes 3 MB to each stream, far more than a pipe holds, so the script would
    // block unless both are drained while it runs. The bytes \377\376 can't occur in UTF-8, and
    // they must not keep the valid result after them from being read. In the last case the error
    // comes from disqualified_reason inside the metrics.
    const std::vector<Case> cases = {
        {"exit 0 without result", "echo '{\"event\":\"phase\",\"phase\":\"x\"}'", "failed",
         "bench exited 0 but emitted no result event"},
        {"exit 3 with 20 KiB of errors",
         "i=0; while [ $i -lt 20 ]; do printf '%01023d\\n' $i >&2; i=$((i+1)); done; exit 3", "failed",
         "bench harness failed\n--- bench stderr ---\n" + tail_expected},
        {"a chatty harness with lines that are no UTF-8",
         "head -c 3000000 /dev/zero | tr '\\0' 'e' | fold -w 1000 >&2\n"
         "head -c 3000000 /dev/zero | tr '\\0' 'o' | fold -w 1000\n"
         "printf '\\377\\376{\"event\":\"result\",\"metrics\":{\"bad\":1}}\\n'\n" + kResultLines,
         "success", ""},
        {"disqualified",
         R"(echo '{"event":"result","status":"disqualified","metrics":{"disqualified_reason":"slo missed"}}')",
         "disqualified", "slo missed"},
    };
    for (const auto& c : cases) {
        bench.harness(c.script);
        run(bench_request({{1, 1, "a"}}), bench.options());
        const auto done = results();
        ASSERT_EQ(done.size(), 1u) << c.name;
        EXPECT_EQ(done[0]["status"], c.status) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(done[0]["error"], c.error) << c.name;
        }
        if (c.status == "success") {
            EXPECT_EQ(done[0]["metrics"]["x"], 1) << c.name;
        }
    }
}

TEST_F(BenchPipeline, AFailedLaunchReportsEveryProfileAndLeavesNoEngine) {
    bench.harness(kResultLines);
    // Without an engine id in the reply there is nothing to stop, so no cleanup phase is sent. The
    // text alone is enough to classify the failure as oom, and both profiles get the same result.
    bench.launch_reply = std::unexpected(router::CommandError::message("CUDA error: out of memory"));
    run(bench_request({{3, 1, "a"}, {3, 2, "b"}}), bench.options());
    auto done = results();
    ASSERT_EQ(done.size(), 2u);
    for (const auto& result : done) {
        EXPECT_EQ(result["status"], "oom");
        EXPECT_EQ(result["error"], "CUDA error: out of memory");
    }
    EXPECT_EQ(std::ranges::count(phases(), "cleanup"), 0);
    EXPECT_TRUE(bench.engine->stopped().empty());

    // A reply that names an engine but no port: the engine is stopped again.
    bench.launch_reply = json::Value{{"dockerContainerId", "engine-9"}};
    // This run reserves the same GPUs as the one above, so it also depends on the failed launch
    // having given them back.
    run(bench_request({{3, 3, "a"}, {3, 4, "b"}}), bench.options());
    done = results();
    ASSERT_EQ(done.size(), 2u);
    for (const auto& result : done) {
        EXPECT_EQ(result["failureKind"], "infrastructure");
        EXPECT_EQ(result["error"], "engine launch returned no container id / port");
    }
    EXPECT_EQ(std::ranges::count(phases(), "cleanup"), 0);
    EXPECT_EQ(bench.engine->stopped(), std::vector<std::string>{"engine-9"});
}

// Neither profile gets as far as needing an engine: the first is cancelled before the start and
// the second has an unusable corpus hash. The launch must then be left out altogether, and the
// single "launching" phase is the one sent before an engine is known.
TEST_F(BenchPipeline, RunsThatAreCancelledOrCannotStageTheirCorpusLaunchNothing) {
    bench.harness(kResultLines);
    // No ring is needed here, as nothing is waiting on the control yet.
    control->cancel_result(1);
    json::Value payload = bench_request({{3, 1, "a"}, {3, 2, "b"}}, json::Value::array());
    payload["runs"][1]["corpus"] = {{"sha256", "bad"}};
    run(payload, bench.options());
    const auto done = results();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]["error"], "Benchmark cancelled");
    EXPECT_EQ(done[1]["error"], "corpus staging: controller sent a malformed corpus sha256 (bad)");
    EXPECT_FALSE(done[1].contains("gpuTelemetry")) << "no GPU listed, no telemetry";
    EXPECT_TRUE(bench.launches.empty());
    EXPECT_EQ(phases(), std::vector<std::string>{"launching"});
}

}  // namespace
}  // namespace tamber_worker::bench
