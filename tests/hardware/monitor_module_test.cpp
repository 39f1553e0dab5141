/*
 * Exercises the GPU monitoring module against a fake NVML with two GPUs: how it describes itself,
 * its live statistics stream, the statistics payload and its background session tasks. Commands
 * run to completion on a test runtime, while messages the module sends by itself go into an
 * outbound queue, from which a drain collects the frames for counting. GPU claims and engine
 * metrics live in process-wide records, so the test that fills them also empties them. The stream
 * test runs in real time and therefore checks bounds, not exact counts.
 */
#include "hardware/monitor_module.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/gpu_claims.hpp"
#include "engine/metrics_targets.hpp"
#include "gpu/fake_nvml.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::hardware {
namespace {

using gpu::testing::FakeNvml;
using gpu::testing::full_device;
using namespace std::chrono_literals;

class MonitorSession : public ::testing::Test {
protected:
    MonitorSession() {
        auto second = full_device("00000000:3C:00.0", "GPU-b");
        // This bit is the one the statistics test expects back as the reason sw_power_cap; GPU 0
        // stays without a reason for contrast.
        second["throttle_reasons"] = 0x4;
        nvml_ = std::make_unique<FakeNvml>(
            FakeNvml::with_devices(json::Value::array({full_device("00000000:3B:00.0", "GPU-a"), second})));
        // Copied out of the shared context because the backend has to be replaced before the
        // context is frozen as const again.
        auto context = *test_support::make_context(runtime_, queue_.sender);
        context.gpu = nvml_->backend();
        context_ = std::make_shared<const router::ModuleContext>(std::move(context));
    }

    router::CommandResult command(MonitorModule& module, const char* type, json::Value payload = nullptr) {
        return runtime_.run(module.handle(type, std::move(payload), *context_));
    }

    std::size_t count(std::string_view type) const {
        std::size_t n = 0;
        // Searches the serialized text without parsing it, so it depends on frames being written
        // with no space after the colon. A frame adds at most one to the count.
        for (const auto& message : drain_.frames()) n += message.find(fmt::format("\"type\":\"{}\"", type)) != std::string::npos;
        return n;
    }

    // Member order matters: the queue needs the runtime's executor, and the drain takes over the
    // queue's receiver, so it comes last and is destroyed first.
    test_support::RunningRuntime runtime_{2, 2};
    router::OutboundChannel queue_ = router::make_outbound_queue(runtime_.executor());
    std::unique_ptr<FakeNvml> nvml_;
    std::shared_ptr<const router::ModuleContext> context_;
    test_support::FrameDrain drain_{runtime_, std::move(queue_.receiver)};
};

TEST_F(MonitorSession, DescribesTheGpuCountOrTheLibrarysError) {
    MonitorModule module;
    const auto healthy = module.describe(*context_);
    EXPECT_TRUE(healthy.available);
    EXPECT_EQ(healthy.detail, "2 GPU(s)");

    // A copy, so the fixture's own context keeps its working backend.
    auto broken = *context_;
    broken.gpu = std::make_shared<gpu::NvmlBackend>("/nonexistent/libnvidia-ml.so.1");
    const auto unusable = module.describe(broken);
    EXPECT_FALSE(unusable.available);
    EXPECT_EQ(unusable.detail, *static_cast<gpu::NvmlBackend&>(*broken.gpu).init_error());
}

TEST_F(MonitorSession, LiveStatisticsRunOnceHoweverOftenStartedAndStopOnRequest) {
    MonitorModule module(MonitorSettings{.stats_period = 100ms});
    // From before the first start: on a busy machine the second start may
    // come a tick or more after the first, and the stream ticks meanwhile.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(*command(module, "cmd:gpu_live_start"), json::Value({{"started", true}}));
    // The second start gives the same reply but must not open a second stream; the message count
    // below is what shows it.
    EXPECT_EQ(*command(module, "cmd:gpu_live_start"), json::Value({{"started", true}}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(*command(module, "cmd:gpu_live_stop"), json::Value({{"stopped", true}}));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto sent = count("worker:gpu_stats");
    // One stream sends one message per period (plus the ones at the starts);
    // two would send twice as many.
    EXPECT_LE(sent, static_cast<std::size_t>(elapsed / 100ms) + 3);
    EXPECT_GE(sent, 2u);
    // With no stream running, a stop still succeeds but reports false.
    EXPECT_EQ(*command(module, "cmd:gpu_live_stop"), json::Value({{"stopped", false}}));
    // Gives frames already on their way time to reach the drain before the baseline is taken. The
    // 400 ms wait after it spans four periods, enough for a surviving stream to show itself.
    std::this_thread::sleep_for(300ms);
    const auto after_stop = count("worker:gpu_stats");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(count("worker:gpu_stats"), after_stop) << "nothing more after the stop";
}

TEST_F(MonitorSession, StatisticsMarkHeldGpusAndFoldInThrottleReadings) {
    engine::process_gpu_claims().insert("monitor-test", {1}, true);
    // Inserted with engine-b first, so finding engine-a at the front of the payload shows sorting
    // and not insertion order.
    engine::process_engine_metrics_records().replace_all(
        {{"engine-b", {.ts = 5, .workload_id = "engine-b", .num_running = 1}},
         {"engine-a", {.ts = 5, .workload_id = "engine-a", .num_waiting = 2}}});
    const auto payload = gpu_stats_payload(*context_);
    // Both process-wide records are cleared before the first assertion, since a failing ASSERT
    // returns early and would leave them filled for later tests.
    engine::process_gpu_claims().erase("monitor-test");
    engine::process_engine_metrics_records().replace_all({});
    ASSERT_EQ(payload["gpus"].size(), 2u);
    EXPECT_EQ(payload["gpus"][0]["ours"], false);
    EXPECT_EQ(payload["gpus"][1]["ours"], true);
    // A GPU that was read and found unthrottled has an empty list, not a missing key.
    EXPECT_EQ(payload["gpus"][0]["throttle_reasons"], json::Value::array());
    EXPECT_EQ(payload["gpus"][1]["throttle_reasons"], json::Value::array({"sw_power_cap"}));
    EXPECT_TRUE(payload["gpus"][1].contains("throttle_at"));
    ASSERT_EQ(payload["engineSamples"].size(), 2u);
    EXPECT_EQ(payload["engineSamples"][0]["workloadId"], "engine-a") << "in workload id order";
}

TEST_F(MonitorSession, SessionTasksBeatAndTheCrashDiagnosticAnswers) {
    // With a period of an hour, the heartbeat awaited below can only be the one sent at the start.
    MonitorModule module(MonitorSettings{.xid_library = TMBR_FAKE_NVML, .heartbeat_period = 1h});
    auto tasks = module.spawn_tasks(context_);
    ASSERT_EQ(tasks.size(), 4u);
    drain_.wait_until([](const auto& messages) {
        for (const auto& message : messages) {
            if (message.type == "worker:heartbeat") return true;
        }
        return false;
    });
    const auto diagnostic = command(module, "cmd:gpu_crash_diagnostic", {{"gpuIds", {1}}});
    ASSERT_TRUE(diagnostic);
    EXPECT_EQ((*diagnostic)["gpus"].size(), 1u);
    EXPECT_EQ((*diagnostic)["xidEvents"], json::Value::array());
    // The hourly heartbeat would not end by itself within the test, so the tasks are aborted
    // before the module and the fixture go away.
    for (const auto& task : tasks) task.abort();
}

}  // namespace
}  // namespace tamber_worker::hardware
