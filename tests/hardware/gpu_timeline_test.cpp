/*
 * Tests the timeline that samples the GPUs on each tick, reports changes at once and sends the
 * collected samples on the twelfth tick. The fixture swaps in a new fake NVML table before a tick
 * and reads the messages from the outbound queue afterwards. A timeline remembers the last band,
 * throttle state and error, so the order of ticks within a test matters. GPU claims and the logged
 * backend error are shared by the whole process and are set or cleared where a test depends on
 * them.
 */
#include "hardware/gpu_timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/gpu_claims.hpp"
#include "gpu/backend_error_log.hpp"
#include "gpu/fake_nvml.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::hardware {
namespace {

using gpu::testing::FakeNvml;
using gpu::testing::full_device;

// A band is entered at a higher temperature than it is left: hot starts at 80 and ends below 77,
// critical starts at 90 and ends below 87. A card wavering between 78 and 81 thus does not flip on
// each reading. A drop can pass two bands at once, as from critical to normal at 76. A reading
// that is not a number keeps the band.
TEST(TemperatureBand, EntersAndLeavesAtItsBoundaries) {
    const auto N = TemperatureBand::Normal;
    const auto H = TemperatureBand::Hot;
    const auto C = TemperatureBand::Critical;
    const struct {
        TemperatureBand from;
        double t;
        TemperatureBand to;
    } cases[] = {
        {N, 79.9, N}, {N, 80.0, H}, {N, 89.9, H}, {N, 90.0, C}, {H, 77.0, H}, {H, 76.9, N},
        {H, 89.9, H}, {H, 90.0, C}, {C, 87.0, C}, {C, 86.9, H}, {C, 77.0, H}, {C, 76.0, N},
        {N, std::nan(""), N}, {C, std::nan(""), C},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_temperature_band(c.from, c.t), c.to)
            << temperature_band_name(c.from) << " at " << c.t;
    }
}

// A session whose GPU readings are set anew before each tick: the fake
// library reads its device table when a backend initialises it.
class TimelineSession : public ::testing::Test {
protected:
    test_support::RunningRuntime runtime_{2, 1};
    router::OutboundChannel queue_ = router::make_outbound_queue(runtime_.executor());
    // A copy of the context, not the shared constant one, so that a test can exchange its GPU
    // backend between ticks.
    router::ModuleContext context_ = *test_support::make_context(runtime_, queue_.sender);

    void set_gpus(json::Value devices) {
        nvml_.reset();  // restores the variable before the next table sets it
        nvml_ = std::make_unique<FakeNvml>(FakeNvml::with_devices(std::move(devices)));
        // The backend is created right after its table is set, because a backend opened earlier
        // would still belong to the previous table.
        context_.gpu = nvml_->backend();
    }

    // The bus address and id are the same on each call, so successive tables describe one card
    // whose readings change.
    static json::Value card(int temperature, std::uint64_t throttle_mask = 0) {
        auto device = full_device("00000000:3B:00.0", "GPU-a");
        device["temperature"] = temperature;
        device["throttle_reasons"] = throttle_mask;
        return device;
    }

    // Runs one tick to its end, so its messages are already queued when the test looks.
    void tick(GpuTimeline& timeline) { runtime_.run(timeline.tick(context_)); }

    std::vector<protocol::WsMessage> sent() {
        std::vector<protocol::WsMessage> messages;
        while (auto message = queue_.receiver.try_receive()) messages.push_back(std::move(*message));
        return messages;
    }

    // Kept as a member because the fake must outlive the ticks that read through its backend.
    std::unique_ptr<FakeNvml> nvml_;
};

TEST_F(TimelineSession, ThrottleAndTemperatureChangesAreReportedOnce) {
    GpuTimeline timeline;
    // The first reading already counts as a change: a new timeline starts unthrottled and in the
    // normal band. Bit 0x8 is hw_slowdown and 0x20 is sw_thermal_slowdown, listed from the lower
    // bit up.
    set_gpus(json::Value::array({card(85, 0x20 | 0x8)}));
    tick(timeline);
    auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "worker:gpu_event");
    EXPECT_EQ(events[0].payload["kind"], "throttle_start");
    EXPECT_EQ(events[0].payload["gpuIndex"], 0);
    EXPECT_EQ(events[0].payload["reasons"], json::Value::array({"hw_slowdown", "sw_thermal_slowdown"}));
    EXPECT_EQ(events[1].payload["kind"], "temp_band");
    EXPECT_EQ(events[1].payload["band"], "hot");
    EXPECT_EQ(events[1].payload["temp"], 85.0);

    // 88 degrees is still inside the hot band and the mask is the same, so no event is due.
    set_gpus(json::Value::array({card(88, 0x20 | 0x8)}));
    tick(timeline);
    EXPECT_TRUE(sent().empty()) << "nothing changed";

    // 76 is below the 77 at which hot ends, and the mask is now 0, so both states change in one
    // tick.
    set_gpus(json::Value::array({card(76)}));
    tick(timeline);
    events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["kind"], "throttle_end");
    EXPECT_EQ(events[0].payload["reasons"], json::Value::array());
    EXPECT_EQ(events[1].payload["band"], "normal");
    const auto keys = [](const json::Value& object) {
        std::vector<std::string> names;
        for (const auto& [key, value] : object.items()) names.push_back(key);
        return names;
    };
    // The exact key list pins the order on the wire and shows that a temperature event carries no
    // reasons.
    EXPECT_EQ(keys(events[1].payload), (std::vector<std::string>{"nodeId", "gpuIndex", "kind", "band", "temp", "at"}));
}

TEST_F(TimelineSession, TheTwelfthTickSendsEverySampleWithHealthAndMemory) {
    GpuTimeline timeline;
    // The claim on GPU 0 is what makes its samples "ours". Claims are process-wide, so it is
    // erased after the last tick.
    engine::process_gpu_claims().insert("timeline-test", {0}, true);
    set_gpus(json::Value::array({card(40, 0x20 | 0x8)}));
    for (int i = 0; i < 11; ++i) tick(timeline);
    // Reading the queue here also removes the throttle_start event of the first tick, which leaves
    // the timeline as the one message after the twelfth.
    for (const auto& message : sent()) EXPECT_NE(message.type, "worker:gpu_timeline") << "not before the twelfth tick";
    tick(timeline);
    engine::process_gpu_claims().erase("timeline-test");

    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    const auto& payload = messages[0].payload;
    EXPECT_EQ(messages[0].type, "worker:gpu_timeline");
    ASSERT_EQ(payload["samples"].size(), 12u);
    const auto& sample = payload["samples"][0];
    EXPECT_EQ(sample["gpuIndex"], 0);
    EXPECT_EQ(sample["ours"], true);
    // The raw mask is sent as a number: 0x20 | 0x8 is 40. It equals the temperature here by
    // chance.
    EXPECT_EQ(sample["throttleBits"], 40);
    EXPECT_EQ(sample["temp"], 40.0);
    ASSERT_EQ(payload["health"].size(), 1u);
    EXPECT_EQ(payload["health"][0]["gpuIndex"], 0);
    EXPECT_TRUE(payload["ramUsedGb"].is_number());
    EXPECT_EQ(payload["engineSamples"], json::Value::array());
    EXPECT_EQ(timeline.pending_samples(), 0u);
}

TEST_F(TimelineSession, ADeviceErrorIsReportedOncePerTextAndItsEndOnce) {
    GpuTimeline timeline;
    (void)gpu::backend_error_changed(std::nullopt);  // as after a healthy start
    test_support::LogCapture capture;
    context_.gpu = std::make_shared<gpu::NvmlBackend>("/nonexistent/libnvidia-ml.so.1");
    tick(timeline);
    tick(timeline);
    // A second timeline stands for a new session. It has not reported the error yet, so it sends
    // its own event although the process has already logged the text.
    GpuTimeline next_session;
    tick(next_session);
    auto events = sent();
    ASSERT_EQ(events.size(), 2u) << "each session's timeline reports it";
    events.pop_back();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["kind"], "gpu_error");
    EXPECT_TRUE(events[0].payload["gpuIndex"].is_null());
    EXPECT_NE(events[0].payload["error"].get<std::string>().find("NVML"), std::string::npos);

    // A library that loads but lists no cards counts as healthy, which ends the error. The second
    // tick then has nothing new to say.
    set_gpus(json::Value::array());
    tick(timeline);
    tick(timeline);
    events = sent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["kind"], "gpu_error_cleared");
    EXPECT_FALSE(events[0].payload.contains("error"));

    // The log says it once for the process, not on every tick or session.
    const auto lines = capture.finish();
    const auto unavailable = test_support::lines_with_message(lines, "GPU backend unavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0]["level"], "WARN");
    EXPECT_NE(unavailable[0]["fields"]["error"].get<std::string>().find("NVML init failed"), std::string::npos);
    EXPECT_EQ(test_support::lines_with_message(lines, "GPU backend available again").size(), 1u);
}

TEST_F(TimelineSession, WithoutGpusOnlyEngineSamplesMakeATimeline) {
    set_gpus(json::Value::array());
    GpuTimeline quiet;
    for (int i = 0; i < 12; ++i) tick(quiet);
    EXPECT_TRUE(sent().empty()) << "no GPUs and no engines: nothing at all";

    // This sampler takes the place of real engine probes and yields one sample per tick, so twelve
    // ticks give twelve. The coroutine lambda captures nothing, so no capture can expire while it
    // runs.
    GpuTimeline with_engine([](std::int64_t ts) -> boost::asio::awaitable<std::vector<protocol::EngineSample>> {
        co_return std::vector<protocol::EngineSample>{{.ts = ts, .workload_id = "process-1", .gpu_ids = {0}}};
    });
    for (int i = 0; i < 12; ++i) tick(with_engine);
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload["samples"], json::Value::array());
    EXPECT_EQ(messages[0].payload["engineSamples"].size(), 12u);
    EXPECT_FALSE(messages[0].payload.contains("health"));
}

}  // namespace
}  // namespace tamber_worker::hardware
