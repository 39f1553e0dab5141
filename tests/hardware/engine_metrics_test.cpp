/*
 * Tests the path from an engine's metrics page to the latest stored samples. Text is first parsed
 * directly, then fetched by a single probe from a loopback HTTP server, then gathered by whole
 * passes over many targets. A pass reads its targets from one process-wide map and leaves its
 * samples in another. Tests that fill these maps therefore empty them again before they end, or a
 * later test would see their engines.
 */
#include "hardware/engine_metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::hardware {
namespace {

using namespace std::chrono_literals;

using MetricsEngine = testing::LoopbackHttpServer;

// The parsing tests pass port 1 because they never connect. The probe and pass tests pass the port
// of a running loopback server.
engine::EngineMetricsTarget target_at(std::uint16_t port, engine::EngineMetricsProfile profile, std::string id = "w") {
    return {.workload_id = std::move(id), .host = "127.0.0.1", .gpu_ids = {0, 1}, .port = port, .profile = profile};
}

constexpr auto kVllmOld = engine::EngineMetricsProfile::VllmV0_8_5;
constexpr auto kVllmNew = engine::EngineMetricsProfile::VllmV0_26_0;
constexpr auto kSglang = engine::EngineMetricsProfile::SglangV0_5_17Cu129;

TEST(EngineSampleFromText, ReadsTheProfilesFiguresWithinTheirRanges) {
    // The comment line and the gpu label must not disturb the reading. The cache figure is a
    // fraction on the page and a percentage in the sample: 0.25 becomes 25.0.
    const std::string vllm = "# HELP x\nvllm:gpu_cache_usage_perc{gpu=\"0\"} 0.25\nvllm:num_requests_running 3\n"
                             "vllm:num_requests_waiting 0\n";
    const auto sample = engine_sample_from_text(target_at(1, kVllmOld), vllm, 77);
    ASSERT_TRUE(sample);
    EXPECT_EQ(json::dump(json::write(*sample)),
              R"({"ts":77,"workloadId":"w","gpuIds":[0,1],"kvCachePct":25.0,"numRunning":3,"numWaiting":0})");

    // With the newer profile the old cache name is ignored, so only the running count of 1 is
    // left. Of two series, 0.2 and 0.7, the larger gives 70.0. In the last case 1.5 is above a
    // full cache, 2.5 is no whole count and -1 is negative, so no figure survives.
    const struct {
        const char* name;
        engine::EngineMetricsProfile profile;
        std::string text;
        std::optional<double> kv;
        std::optional<std::uint64_t> running;
    } cases[] = {
        {"the newer profile's name only", kVllmNew, "vllm:gpu_cache_usage_perc 0.5\nvllm:num_requests_running 1\n",
         std::nullopt, 1},
        {"several series: the largest", kSglang, "sglang:token_usage{a=\"1\"} 0.2\nsglang:token_usage{a=\"2\"} 0.7\n",
         70.0, std::nullopt},
        {"out of range", kVllmOld, "vllm:gpu_cache_usage_perc 1.5\nvllm:num_requests_running 2.5\nvllm:num_requests_waiting -1\n",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = engine_sample_from_text(target_at(1, c.profile), c.text, 1);
        // When no figure is usable there is no sample at all, rather than a sample with empty
        // fields.
        if (!c.kv && !c.running) {
            EXPECT_FALSE(read) << c.name;
            continue;
        }
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(read->kv_cache_pct, c.kv) << c.name;
        EXPECT_EQ(read->num_running, c.running) << c.name;
    }
}

TEST(EngineMetricsProbe, ReportsWhyAnEngineGaveNoSample) {
    test_support::RunningRuntime runtime(2, 1);
    const std::string good = "vllm:num_requests_running 4\n";
    // The metric line is 28 bytes and the final line break is one more, so 1,048,547 '#'
    // characters fill the body up to 1 MiB. They form a comment line, which leaves the metric
    // readable; one more '#' crosses the limit.
    std::string exactly_limit = good + std::string(kMaxMetricsBodyBytes - good.size() - 1, '#') + "\n";
    const struct {
        const char* name;
        MetricsEngine::Reply reply;
        std::string error;  // "" for a sample
        // The probe's own time limit only where the case is about it: a loaded
        // machine may take longer than that to carry a whole 1 MiB body.
        std::chrono::steady_clock::duration timeout = 60s;
    } cases[] = {
        {"a body of exactly 1 MiB", {200, exactly_limit}, ""},
        {"one byte more", {200, exactly_limit + "#"}, "response exceeded 1 MiB"},
        {"not found", {404, "no"}, "HTTP 404 Not Found"},
        {"unknown status", {460, ""}, "HTTP 460 <unknown status code>"},
        {"not UTF-8", {200, "vllm:num_requests_running 4\n\xff\n"}, "response is not UTF-8"},
        {"too slow", {200, good, kMetricsProbeTimeout + 500ms}, "operation timed out", kMetricsProbeTimeout},
    };
    // Each case gets a server of its own with a single prepared reply. The slow one answers 500 ms
    // after the probe's limit has run out.
    for (const auto& c : cases) {
        MetricsEngine engine(c.reply);
        const auto outcome = runtime.run(probe_engine_metrics(target_at(engine.port(), kVllmOld), 5, c.timeout));
        // The result has two layers: the outer one holds a sample or the error text, the inner one
        // may still be empty when a page was read but gave no figures.
        if (c.error.empty()) {
            ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
            ASSERT_TRUE(*outcome) << c.name;
            EXPECT_EQ((*outcome)->num_running, 4u);
        } else {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error(), c.error) << c.name;
        }
    }
}

// There are 21 targets, 20 on the busy server and one on a server that answers 500. The failing
// engine must neither stop the pass nor get a record.
TEST(EngineMetricsPass, ProbesAtMostEightAtOnceAndReplacesTheLatestSamples) {
    test_support::RunningRuntime runtime(4, 1);
    // The 200 ms delay keeps requests open long enough to overlap, without which the count of
    // simultaneous requests would prove little.
    MetricsEngine busy({200, "sglang:num_running_reqs 2\n", 200ms});
    MetricsEngine broken({500, ""});
    engine::EngineMetricsTargetMap targets;
    for (int i = 0; i < 20; ++i) {
        const auto id = fmt::format("engine-{:02}", i);
        targets.emplace(id, target_at(busy.port(), kSglang, id));
    }
    targets.emplace("engine-broken", target_at(broken.port(), kSglang, "engine-broken"));
    // This record has no target, so it can only vanish if the pass replaces the stored map instead
    // of merging into it.
    engine::process_engine_metrics_records().put("stale", {.workload_id = "stale", .num_running = 1});
    engine::process_engine_metrics_targets().replace_all(targets);

    const auto samples = runtime.run(run_engine_metrics_pass(1234));
    engine::process_engine_metrics_targets().replace_all({});
    EXPECT_EQ(samples.size(), 20u);
    EXPECT_LE(busy.most_at_once(), 8);
    const auto latest = engine::process_engine_metrics_records().records();
    EXPECT_EQ(latest.size(), 20u);
    EXPECT_FALSE(latest.contains("stale")) << "the pass replaces the latest samples as a whole";
    EXPECT_FALSE(latest.contains("engine-broken"));
    EXPECT_EQ(latest.at("engine-07").ts, 1234);
    engine::process_engine_metrics_records().replace_all({});
}

// An engine stopped while a pass is probing it loses its target and its
// record together; the pass's late sample does not bring the record back.
TEST(EngineMetricsPass, AWorkloadRemovedDuringThePassKeepsNoRecord) {
    test_support::RunningRuntime runtime(2, 1);
    MetricsEngine slow({200, "sglang:num_running_reqs 2\n", 300ms});
    MetricsEngine quick({200, "sglang:num_running_reqs 1\n"});
    engine::process_engine_metrics_targets().replace_all(
        {{"stopping", target_at(slow.port(), kSglang, "stopping")}, {"staying", target_at(quick.port(), kSglang, "staying")}});
    engine::process_engine_metrics_records().put("stopping", {.workload_id = "stopping", .num_running = 1});

    // The pass runs on the runtime's threads and reports through a future, which leaves the test
    // thread free to remove an engine in the middle of it.
    auto pass = boost::asio::co_spawn(runtime.io(), run_engine_metrics_pass(99), boost::asio::use_future);
    // Once the slow server has seen a request, the pass has already picked up the target. The 300
    // ms reply delay leaves time for the removal before the sample arrives.
    test_support::wait_until([&] { return !slow.requests().empty(); });
    engine::remove_engine_metrics("stopping");
    EXPECT_FALSE(engine::process_engine_metrics_records().records().contains("stopping")) << "removed with the target";
    // The pass still returns both samples to its caller; the removed engine is held back just from
    // the stored records.
    EXPECT_EQ(pass.get().size(), 2u);

    const auto latest = engine::process_engine_metrics_records().records();
    EXPECT_FALSE(latest.contains("stopping"));
    EXPECT_TRUE(latest.contains("staying"));
    engine::process_engine_metrics_targets().replace_all({});
    engine::process_engine_metrics_records().replace_all({});
}

}  // namespace
}  // namespace tamber_worker::hardware
