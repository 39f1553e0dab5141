// The telemetry and activity records as the controller reads them: key order,
// which absent values are left out and which are written as null, and floats
// that are not finite.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "protocol/telemetry.hpp"

namespace tamber_worker::protocol {
namespace {

// JSON has no spelling for NaN or infinity, so the records must turn them into something the
// controller can parse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The base the rows below modify. Clock, throttle reasons and throttle time stay unset, and the
// memory figures agree: 81920 - 1024 = 80896.
GpuStat plain_gpu() {
    return GpuStat{
        .index = 1,
        .name = "NVIDIA GPU",
        .vram_total = 81920,
        .vram_used = 1024,
        .ours = true,
        .vram_free = 80896,
        .utilization = 12.5,
        .utilization_memory = 3.0,
        .temperature = 41.0,
        .power_draw = 70.25,
        .power_limit = 300.0,
    };
}

// Compares by text rather than by value, so a change in key order or in number format, such as 3
// for 3.0, fails as well.
template <class Record>
std::string compact(const Record& record) {
    return json::dump(json::write(record));
}

// The throttle list has three states that must stay apart: no key when the reasons could not be
// read, `[]` when they were read and nothing throttles, and the names otherwise.
TEST(GpuStatRecord, WritesKeysInOrderAndLeavesOutUnknownClockAndThrottle) {
    struct Case {
        const char* name;
        GpuStat stat;
        const char* text;
    };
    // The time 1700000000123 does not fit in 32 bits, so this row also fails if the field is
    // narrowed on the way.
    GpuStat throttled = plain_gpu();
    throttled.clock_sm_mhz = 1410;
    throttled.throttle_reasons = std::vector<std::string>{"sw_power_cap"};
    throttled.throttle_at = 1700000000123;
    // An empty vector still sets the optional. Writing the key only for a list with entries would
    // merge this case with the unreadable one.
    GpuStat unthrottled = plain_gpu();
    unthrottled.throttle_reasons = std::vector<std::string>{};
    // Covers NaN and both infinities. The keys stay and their values become null, unlike an unset
    // optional, whose key disappears.
    GpuStat not_finite = plain_gpu();
    not_finite.temperature = kNaN;
    not_finite.power_draw = kInfinity;
    not_finite.utilization = -kInfinity;

    const Case cases[] = {
        {"clock and throttle unreadable", plain_gpu(),
         R"({"index":1,"name":"NVIDIA GPU","vram_total":81920,"vram_used":1024,"ours":true,"vram_free":80896,)"
         R"("utilization":12.5,"utilization_memory":3.0,"temperature":41.0,"power_draw":70.25,"power_limit":300.0})"},
        {"throttled", throttled,
         R"({"index":1,"name":"NVIDIA GPU","vram_total":81920,"vram_used":1024,"ours":true,"vram_free":80896,)"
         R"("utilization":12.5,"utilization_memory":3.0,"temperature":41.0,"power_draw":70.25,"power_limit":300.0,)"
         R"("clock_sm_mhz":1410,"throttle_reasons":["sw_power_cap"],"throttle_at":1700000000123})"},
        {"read but nothing throttling", unthrottled,
         R"({"index":1,"name":"NVIDIA GPU","vram_total":81920,"vram_used":1024,"ours":true,"vram_free":80896,)"
         R"("utilization":12.5,"utilization_memory":3.0,"temperature":41.0,"power_draw":70.25,"power_limit":300.0,)"
         R"("throttle_reasons":[]})"},
        {"floats that are not finite", not_finite,
         R"({"index":1,"name":"NVIDIA GPU","vram_total":81920,"vram_used":1024,"ours":true,"vram_free":80896,)"
         R"("utilization":null,"utilization_memory":3.0,"temperature":null,"power_draw":null,"power_limit":300.0})"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(compact(item.stat), item.text);
    }
    // Eleven keys are the fields `plain_gpu()` sets, so none of the three unset optionals has left
    // a key behind.
    EXPECT_EQ(json::write(plain_gpu()).size(), 11u);
    // Looks at the value before it is dumped. The null must be in the tree already, not just
    // appear when the text is made, because messages carry the payload as a value.
    EXPECT_TRUE(json::write(not_finite)["temperature"].is_null());
}

// Bits without a name are skipped without an error. The last mask sets nine low bits plus 0x1000
// and gives eight names, because neither the idle bit nor 0x1000 has one. The order is the
// controller's, not that of the bits: `display_clock_setting` (0x100) comes before `hw_slowdown`
// (0x8).
TEST(GpuStatRecord, NamesThrottleReasonsInTheControllersOrder) {
    struct Case {
        std::uint64_t mask;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {0, {}},
        {0x1, {}},  // GPU idle: a bit without a name
        {0x8 | 0x4, {"sw_power_cap", "hw_slowdown"}},
        {0x100 | 0x2, {"applications_clocks_setting", "display_clock_setting"}},
        {0x1FF | 0x1000,
         {"applications_clocks_setting", "sw_power_cap", "sync_boost", "display_clock_setting", "hw_slowdown",
          "sw_thermal_slowdown", "hw_thermal_slowdown", "hw_power_brake"}},
    };
    for (const Case& item : cases) {
        // Prints the mask in hex so that it can be found in the table.
        EXPECT_EQ(throttle_reason_names(item.mask), item.names) << std::hex << item.mask;
    }
}

// Unset and unusable are written differently: a metric never set has no key, while one set to NaN
// keeps its key with null.
TEST(EngineSampleRecord, LeavesOutUnreportedMetrics) {
    EngineSample bare{.ts = 5, .workload_id = "w-1", .gpu_ids = {0, 3}};
    EXPECT_EQ(compact(bare), R"({"ts":5,"workloadId":"w-1","gpuIds":[0,3]})");

    // `num_waiting` is 0 on purpose. A test for truth instead of presence would drop the key and
    // make an empty queue look unreported.
    EngineSample full = bare;
    full.kv_cache_pct = 0.5;
    full.num_running = 2;
    full.num_waiting = 0;
    EXPECT_EQ(compact(full), R"({"ts":5,"workloadId":"w-1","gpuIds":[0,3],"kvCachePct":0.5,"numRunning":2,"numWaiting":0})");

    EngineSample nan_cache = bare;
    nan_cache.kv_cache_pct = kNaN;
    EXPECT_EQ(compact(nan_cache), R"({"ts":5,"workloadId":"w-1","gpuIds":[0,3],"kvCachePct":null})");
}

// This record follows the opposite rule to `GpuStat`: unset counters keep their keys and hold
// null, so the controller sees the same eight keys whatever the driver supports.
TEST(GpuHealthRecord, WritesEveryCounterAndNullForThoseTheDriverLacks) {
    GpuHealth without_ecc{.gpu_index = 2, .sampled_at = 99, .pcie_replay_counter = 7};
    EXPECT_EQ(compact(without_ecc),
              R"({"gpuIndex":2,"sampledAt":99,"eccCorrectedAggregate":null,"eccUncorrectedAggregate":null,)"
              R"("retiredPagesSingleBit":null,"retiredPagesDoubleBit":null,"retiredPagesPending":null,)"
              R"("pcieReplayCounter":7})");

    // Several counters are 0 and the pending flag is false, which must be written as such. Null
    // here would claim that the driver lacks them.
    GpuHealth with_ecc{.gpu_index = 0,
                       .sampled_at = 1,
                       .ecc_corrected_aggregate = 3,
                       .ecc_uncorrected_aggregate = 0,
                       .retired_pages_single_bit = 1,
                       .retired_pages_double_bit = 0,
                       .retired_pages_pending = false,
                       .pcie_replay_counter = 0};
    EXPECT_EQ(compact(with_ecc),
              R"({"gpuIndex":0,"sampledAt":1,"eccCorrectedAggregate":3,"eccUncorrectedAggregate":0,)"
              R"("retiredPagesSingleBit":1,"retiredPagesDoubleBit":0,"retiredPagesPending":false,)"
              R"("pcieReplayCounter":0})");
}

// The three functions add to an object the caller has already begun, so keys written earlier, here
// `nodeId`, stay and come first.
TEST(TelemetryFields, WriteTheirListsUnderTheirKeys) {
    json::Value object = json::Value::object();
    object["nodeId"] = "n";
    serialize_gpu_stats_field(object, {plain_gpu()});
    serialize_engine_samples_field(object, {});
    serialize_gpu_health_field(object, {GpuHealth{.gpu_index = 1, .sampled_at = 2}});
    // The keys are compared in the order of the calls, which works only while the JSON object
    // keeps insertion order.
    const std::vector<std::string> keys = {"nodeId", "gpus", "engineSamples", "health"};
    std::vector<std::string> written;
    for (const auto& [key, value] : object.items()) written.push_back(key);
    EXPECT_EQ(written, keys);
    EXPECT_EQ(object["gpus"][0]["index"], 1);
    // An empty list still gets its key, so having no samples reads as `[]` and not as a missing
    // field.
    EXPECT_EQ(object["engineSamples"], json::Value::array());
    EXPECT_EQ(object["health"].size(), 1u);
}

// Unset fields are left out at each level, such as `operationId`, the byte counts and the `source`
// of a file not yet begun. `activity` is the exception: it is written as null, because that null
// is what clears the activity.
TEST(ActivityEventRecord, OmitsWhatIsUnknownAndNullsAClearedActivity) {
    const Activity staging{
        .kind = "model",
        .name = "org/model",
        .detail = "1/2 files transferred",
        .root_sha256 = "ab",
        .sources = std::vector<ActivitySource>{{"origin", 1, 10}},
        .total_bytes = 20,
        .transferred_bytes = 10,
        .bytes_per_second = 5,
        .files = std::vector<ActivityFile>{{"a.bin", 10, 10, "origin", "done"}, {"b.bin", 10, 0, std::nullopt, "pending"}},
        .updated_at = 1234,
    };
    // `files` is set but empty and so appears as `[]`, while the unset `sources` leaves no key.
    Activity just_started{.kind = "image", .name = "repo/engine:1", .files = std::vector<ActivityFile>{}, .updated_at = 9};

    struct Case {
        const char* name;
        ActivityEvent event;
        const char* text;
    };
    const Case cases[] = {
        {"full record", {"node-7", "op-1", staging},
         R"({"nodeId":"node-7","operationId":"op-1","activity":{"kind":"model","name":"org/model",)"
         R"("detail":"1/2 files transferred","rootSha256":"ab","sources":[{"source":"origin","files":1,"bytes":10}],)"
         R"("totalBytes":20,"transferredBytes":10,"bytesPerSecond":5,"files":[)"
         R"({"path":"a.bin","sizeBytes":10,"receivedBytes":10,"source":"origin","state":"done"},)"
         R"({"path":"b.bin","sizeBytes":10,"receivedBytes":0,"state":"pending"}],"updatedAt":1234}})"},
        {"no rate yet, empty file list", {"node-7", std::nullopt, just_started},
         R"({"nodeId":"node-7","activity":{"kind":"image","name":"repo/engine:1","files":[],"updatedAt":9}})"},
        {"clearing record", {"node-7", "op-1", std::nullopt},
         R"({"nodeId":"node-7","operationId":"op-1","activity":null})"},
        {"clearing record without operation", {"node-7", std::nullopt, std::nullopt},
         R"({"nodeId":"node-7","activity":null})"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(compact(item.event), item.text);
    }
}

// The message carries no request id, and its payload is the same value that `json::write` gives,
// so the rows above also hold for what is sent.
TEST(ActivityEventRecord, BecomesACompleteActivityMessageStampedNow) {
    const ActivityEvent clearing{"node-7", "op-1", std::nullopt};
    // The clock is read before and after the call, so the stamp is checked to lie between the two
    // without fixing the time.
    const std::int64_t before = unix_now_ms();
    const WsMessage message = clearing.to_value();
    EXPECT_EQ(message.type, "worker:activity");
    EXPECT_FALSE(message.request_id.has_value());
    EXPECT_EQ(message.payload, json::write(clearing));
    EXPECT_GE(message.timestamp, before);
    EXPECT_LE(message.timestamp, unix_now_ms());
}

}  // namespace
}  // namespace tamber_worker::protocol
