/*
 * Covers the collection of NVIDIA XID error events and the crash diagnostic built from them, over
 * a fake NVML. A loop registers the GPUs for events and appends what arrives to a shared ring of
 * fixed capacity until the session's outbound queue closes. The diagnostic later takes a fresh GPU
 * sample and adds health, the ring's recent events, the driver version and the boot id. The
 * merging of throttle readings into GPU records is tested separately. The loop blocks its caller,
 * so the test that has to act while it runs gives it a thread.
 */
#include "hardware/xid_events.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "gpu/fake_nvml.hpp"
#include "protocol/envelope.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::hardware {
namespace {

using gpu::testing::FakeNvml;
using gpu::testing::full_device;
using namespace std::chrono_literals;

// Bus numbers count up from hex 10, so card 1 is 00000000:11:00.0 with the name GPU-1. Passing
// nullopt leaves supported_events unset, which the case without XID support relies on.
json::Value cards(int count, std::optional<std::uint64_t> supported_events = 0x8) {
    json::Value devices = json::Value::array();
    for (int i = 0; i < count; ++i) {
        auto device = full_device(fmt::format("00000000:{:02X}:00.0", 0x10 + i), fmt::format("GPU-{}", i));
        if (supported_events) device["supported_events"] = *supported_events;
        devices.push_back(std::move(device));
    }
    return devices;
}

TEST(XidEventRing, KeepsTheNewest256) {
    XidEventRing ring;
    // 300 events go into 256 places, so the oldest 44, codes 0 to 43, are pushed out and the list
    // runs from 44 to 299, oldest first.
    for (std::uint64_t code = 0; code < 300; ++code) ring.append({code, 1000, 0});
    const auto kept = ring.since(0, {});
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept.front().code, 44u);
    EXPECT_EQ(kept.back().code, 299u);
}

// Members are built in this order because the queue needs the runtime's executor and the context
// needs the queue's sender. The receiver stays in queue, so a test ends the session by moving it
// out and destroying it.
struct LoopSession {
    test_support::RunningRuntime runtime{1, 1};
    router::OutboundChannel queue = router::make_outbound_queue(runtime.executor());
    std::shared_ptr<const router::ModuleContext> context = test_support::make_context(runtime, queue.sender);
    std::shared_ptr<XidEventRing> ring = std::make_shared<XidEventRing>();
};

TEST(XidEventLoop, CollectsTheEventsOfRegisteredGpusUntilTheSessionEnds) {
    json::Value table = FakeNvml::with_devices(cards(2));
    // GPU 1's event is placed first, so the checks at the end can tell order of arrival from order
    // of index.
    table["xid_events"] = json::Value::array({{{"device", 1}, {"code", 79}},
                                              {{"device", 0}, {"code", 48}, {"type", 0x2}},  // not an XID error
                                              {{"device", 0}, {"code", 31}}});
    FakeNvml nvml(table);
    LoopSession session;
    // The lambda holds references to locals of this test, so the thread has to be joined before
    // they go out of scope.
    std::thread loop([&] { run_xid_event_loop(session.context, session.ring, TMBR_FAKE_NVML); });
    // Three events are queued but two are awaited, as the one of another type must not reach the
    // ring.
    test_support::wait_until([&] { return session.ring->since(0, {}).size() == 2; });
    { auto closing = std::move(session.queue.receiver); }
    // The block above moved the receiver into a local that died at its closing brace, which closed
    // the queue. The clock starts after that, so it measures only how long the loop takes to
    // notice.
    const auto closed_at = std::chrono::steady_clock::now();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 5s) << "the loop notices the closed session";

    const auto events = session.ring->since(0, {});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].gpu_index, 1u);
    EXPECT_EQ(events[0].code, 79u);
    EXPECT_EQ(events[1].gpu_index, 0u);
    EXPECT_EQ(events[1].code, 31u);
    EXPECT_GT(events[0].at, 0);
}

TEST(XidEventLoop, ReturnsAtOnceWhenNothingCanBeRegistered) {
    // The cases break a different step each: support for the events, registration of a GPU, and
    // creation of the event set.
    const struct {
        const char* name;
        json::Value table;
    } cases[] = {
        {"no GPU supports XID events", FakeNvml::with_devices(cards(2, std::nullopt))},
        {"a registration is refused", [] {
             auto table = FakeNvml::with_devices(cards(2));
             table["devices"][1]["fail"] = {{"nvmlDeviceRegisterEvents", 3}};
             // GPU 0 registers without trouble and has an event waiting. The ring must still stay
             // empty, so one refused registration gives up the loop for all GPUs.
             table["xid_events"] = json::Value::array({{{"device", 0}, {"code", 79}}});
             return table;
         }()},
        {"no event set", [] {
             auto table = FakeNvml::with_devices(cards(1));
             table["fail"] = {{"nvmlEventSetCreate", 999}};
             return table;
         }()},
    };
    for (const auto& c : cases) {
        FakeNvml nvml(c.table);
        LoopSession session;
        run_xid_event_loop(session.context, session.ring, TMBR_FAKE_NVML);  // returns with the session still open
        EXPECT_TRUE(session.ring->since(0, {}).empty()) << c.name;
    }
    LoopSession session;
    // A library that cannot be loaded also makes the loop return, and reaching the end of the test
    // is the check.
    run_xid_event_loop(session.context, session.ring, "/nonexistent/libnvidia-ml.so.1");
}

TEST(MergeThrottleReadings, FillsOnlyTheGpusWithAReading) {
    std::vector<gpu::GpuStat> records(3);
    records[0].index = 0;
    records[1].index = 1;
    records[1].clock_sm_mhz = 900;
    records[2].index = 2;
    // GPU 0 is read twice and GPU 2 not at all, which covers both a duplicate and a gap. GPU 1's
    // reading has no clock and no reasons.
    const std::vector<gpu::GpuThrottleState> readings{
        {.index = 0, .reasons = {"sw_power_cap"}, .clock_sm_mhz = 1200, .at = 0},
        {.index = 1, .reasons = {}, .clock_sm_mhz = std::nullopt, .at = 5},
        {.index = 0, .reasons = {"hw_slowdown"}, .clock_sm_mhz = 1300, .at = 0},
    };
    // Merging changes the records in place, so the live variant works on a copy and the second
    // merge below starts from untouched ones.
    auto live = records;
    merge_throttle_readings(live, readings, true);
    EXPECT_EQ(live[0].throttle_reasons, (std::vector<std::string>{"hw_slowdown"})) << "the later reading wins";
    EXPECT_EQ(live[0].clock_sm_mhz, 1300u);
    EXPECT_FALSE(live[0].throttle_at) << "a time of 0 is left out of live statistics";
    // An empty list means the GPU was read and nothing throttles it; GPU 2, which has no reading,
    // keeps no list at all.
    EXPECT_EQ(live[1].throttle_reasons, std::vector<std::string>{});
    EXPECT_EQ(live[1].clock_sm_mhz, 900u) << "a reading without a clock keeps the record's";
    EXPECT_EQ(live[1].throttle_at, 5);
    EXPECT_FALSE(live[2].throttle_reasons);

    // With the flag off, a time of 0 is kept, unlike in the live merge above.
    merge_throttle_readings(records, readings, false);
    EXPECT_EQ(records[0].throttle_at, 0);
}

class CrashDiagnostic : public ::testing::Test {
protected:
    CrashDiagnostic() {
        auto table = FakeNvml::with_devices(cards(4));
        table["driver_version"] = "550.54.15";
        nvml_ = std::make_unique<FakeNvml>(table);
        context_.gpu = nvml_->backend();
        // Two events lie 301 and 299 seconds back, just outside and just inside the window the
        // diagnostic reports. The 299-second event keeps ageing while a test runs, so the
        // diagnosis has to follow the fixture closely.
        const auto now = protocol::unix_now_ms();
        ring_.append({79, now - 301'000, 0});  // too old
        ring_.append({48, now - 299'000, 0});
        ring_.append({31, now - 1000, 2});
        ring_.append({13, now - 1000, 3});
        ring_.append({79, now - 500, 7});  // a GPU sampling no longer lists
        // The file ends in a newline that the reply must not contain.
        std::ofstream(boot_id_) << "4f9c3a1e-0b7d-4c55-9a0e-6f1d2b3c4d5e\n";
    }

    // Reports a failure without stopping the test, and returns a null value then, so that callers
    // need no check of their own.
    json::Value diagnose(const json::Value& payload) {
        auto reply = gpu_crash_diagnostic(payload, context_, ring_, boot_id_);
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().display());
        return reply ? *reply : json::Value();
    }

    // The key is a parameter because the lists name the index differently: index under gpus,
    // gpuIndex under health and xidEvents. It also serves to collect event codes.
    static std::vector<std::uint64_t> gpu_indices(const json::Value& list, const char* key) {
        std::vector<std::uint64_t> indices;
        for (const auto& entry : list) indices.push_back(entry[key].get<std::uint64_t>());
        return indices;
    }

    test_support::RunningRuntime runtime_{1, 1};
    router::OutboundChannel queue_ = router::make_outbound_queue(runtime_.executor());
    router::ModuleContext context_ = *test_support::make_context(runtime_, queue_.sender);
    std::unique_ptr<FakeNvml> nvml_;
    XidEventRing ring_;
    testing::TempDir dir_;
    // Initialised from dir_, so it has to be declared after it.
    std::filesystem::path boot_id_ = dir_ / "boot_id";
};

TEST_F(CrashDiagnostic, ReportsTheSelectedGpusAndTheirRecentEvents) {
    // Of the five events, the first is too old and the last two belong to GPUs 3 and 7. That
    // leaves code 48 on GPU 0 and code 31 on GPU 2.
    const auto reply = diagnose({{"gpuIds", {0, 2}}});
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sampledAt", "gpus", "health", "xidEvents", "driverVersion", "bootId"}));
    EXPECT_EQ(gpu_indices(reply["gpus"], "index"), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(gpu_indices(reply["health"], "gpuIndex"), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(gpu_indices(reply["xidEvents"], "code"), (std::vector<std::uint64_t>{48, 31}));
    EXPECT_EQ(reply["gpus"][0]["throttle_reasons"], json::Value::array());
    EXPECT_TRUE(reply["gpus"][0].contains("throttle_at"));
    EXPECT_EQ(reply["gpus"][0]["ours"], false);
    EXPECT_EQ(reply["driverVersion"], "550.54.15");
    EXPECT_EQ(reply["bootId"], "4f9c3a1e-0b7d-4c55-9a0e-6f1d2b3c4d5e");
}

TEST_F(CrashDiagnostic, ASelectionThatNamesNoUsableIndexMeansEveryGpu) {
    // A negative, a fraction, a text, a number past 32 bits and a null are all unusable as an
    // index. A list with nothing else in it is treated like a missing list, and so are a gpuIds
    // that is no array and a null payload.
    for (const json::Value& payload : {json::Value{{"gpuIds", {-1, 1.5, "x", 4294967296ull, nullptr}}},
                                       json::Value{{"gpuIds", "0"}}, json::Value::object(), json::Value()}) {
        const auto reply = diagnose(payload);
        EXPECT_EQ(gpu_indices(reply["gpus"], "index"), (std::vector<std::uint64_t>{0, 1, 2, 3})) << payload;
        // With no selection, the event of GPU 7 is included although gpus lists only 0 to 3; just
        // the event that is too old is left out.
        EXPECT_EQ(gpu_indices(reply["xidEvents"], "code"), (std::vector<std::uint64_t>{48, 31, 13, 79})) << payload;
    }
}

TEST_F(CrashDiagnostic, AGpuThatNoLongerSamplesKeepsItsEvents) {
    // 7 is a valid index, so it still counts as a selection: the GPU list is empty instead of
    // falling back to all GPUs, and the event filter works from the index alone.
    const auto reply = diagnose({{"gpuIds", {7}}});
    EXPECT_EQ(reply["gpus"], json::Value::array());
    EXPECT_EQ(gpu_indices(reply["xidEvents"], "gpuIndex"), (std::vector<std::uint64_t>{7}));
}

TEST_F(CrashDiagnostic, MissingPiecesAreLeftOutAndSamplingFailureFails) {
    // A boot id of nothing but whitespace is treated like a missing file, which is the next case:
    // the key is left out rather than sent empty.
    std::ofstream(boot_id_, std::ios::trunc) << "  \n";
    auto reply = diagnose(json::Value::object());
    EXPECT_FALSE(reply.contains("bootId"));
    std::filesystem::remove(boot_id_);
    EXPECT_FALSE(diagnose(json::Value::object()).contains("bootId"));

    // The GPU sample is the one piece the reply cannot do without, so its failure fails the
    // command. The function is called directly because diagnose() expects success.
    context_.gpu = std::make_shared<gpu::NvmlBackend>("/nonexistent/libnvidia-ml.so.1");
    const auto failed = gpu_crash_diagnostic(json::Value::object(), context_, ring_, boot_id_);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("NVML"), std::string::npos);
}

}  // namespace
}  // namespace tamber_worker::hardware
