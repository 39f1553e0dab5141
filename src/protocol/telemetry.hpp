// Records the worker writes into its telemetry and activity messages: the live
// GPU sample, the engine metrics sample, the GPU error counters and the
// progress record of a staging or import operation. Output only.
//
// Writing rules shared by all of them: keys in table order; "omitted" fields
// leave the key out when absent, the others write null; a float that is not
// finite is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/envelope.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::protocol {

struct GpuStat {
    std::uint32_t index = 0;
    std::string name;
    std::uint64_t vram_total = 0;  // MiB
    std::uint64_t vram_used = 0;   // MiB
    bool ours = false;
    std::uint64_t vram_free = 0;  // MiB
    double utilization = 0;
    double utilization_memory = 0;
    double temperature = 0;
    double power_draw = 0;   // W
    double power_limit = 0;  // W
    std::optional<std::uint32_t> clock_sm_mhz;                // omitted when none
    std::optional<std::vector<std::string>> throttle_reasons;  // omitted when none
    std::optional<std::int64_t> throttle_at;                   // omitted when none
};

// The names of the clocks-throttle-reason bits set in `mask`, in the order
// the controller expects; bits without a name are left out.
[[nodiscard]] std::vector<std::string> throttle_reason_names(std::uint64_t mask);
// The OR of the bits of the named reasons; unknown names add nothing.
[[nodiscard]] std::uint64_t throttle_reason_bits(const std::vector<std::string>& reasons);

struct EngineSample {
    std::int64_t ts = 0;
    std::string workload_id;
    std::vector<std::uint32_t> gpu_ids;
    std::optional<double> kv_cache_pct;        // omitted when none
    std::optional<std::uint64_t> num_running;  // omitted when none
    std::optional<std::uint64_t> num_waiting;  // omitted when none
};

// A counter is none when the driver does not give it; none is written as null.
struct GpuHealth {
    std::uint32_t gpu_index = 0;
    std::int64_t sampled_at = 0;
    std::optional<std::uint64_t> ecc_corrected_aggregate;
    std::optional<std::uint64_t> ecc_uncorrected_aggregate;
    std::optional<std::uint64_t> retired_pages_single_bit;
    std::optional<std::uint64_t> retired_pages_double_bit;
    std::optional<bool> retired_pages_pending;
    std::optional<std::uint64_t> pcie_replay_counter;
};

struct ActivitySource {
    std::string source;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

struct ActivityFile {
    std::string path;
    std::uint64_t size_bytes = 0;
    std::uint64_t received_bytes = 0;
    std::optional<std::string> source;  // omitted when none
    std::string state;                  // "pending", "transferring", "verifying" or "done"
};

// Optional fields are omitted when none; an empty list is written as [].
struct Activity {
    std::string kind;  // "model" or "image"
    std::string name;
    std::optional<std::string> detail;
    std::optional<std::string> root_sha256;
    std::optional<std::vector<ActivitySource>> sources;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> transferred_bytes;
    std::optional<std::uint64_t> bytes_per_second;
    std::optional<std::vector<ActivityFile>> files;
    std::int64_t updated_at = 0;
};

// The payload of "worker:activity". No activity (written as null) tells the
// controller that the operation has nothing in progress any more.
struct ActivityEvent {
    std::string node_id;
    std::optional<std::string> operation_id;  // omitted when none
    std::optional<Activity> activity;

    // The complete "worker:activity" message, stamped now.
    [[nodiscard]] WsMessage to_value() const;
};

inline constexpr std::string_view kActivityEventType = "worker:activity";

// Each writes its list under its key ("gpus", "engineSamples", "health") into
// an object the caller is building.
void serialize_gpu_stats_field(json::Value& object, const std::vector<GpuStat>& stats);
void serialize_engine_samples_field(json::Value& object, const std::vector<EngineSample>& samples);
void serialize_gpu_health_field(json::Value& object, const std::vector<GpuHealth>& health);

// A float as written in these records: null when not finite.
[[nodiscard]] json::Value finite_or_null(const double& value);
[[nodiscard]] json::Value optional_finite_or_null(const std::optional<double>& value);

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::GpuStat> : RecordCodec<protocol::GpuStat> {
    using T = protocol::GpuStat;
    static constexpr std::string_view name = "struct GpuStat";
    static constexpr auto fields = std::tuple{
        required("index", &T::index),
        required("name", &T::name),
        required("vram_total", &T::vram_total),
        required("vram_used", &T::vram_used),
        required("ours", &T::ours),
        required("vram_free", &T::vram_free),
        required("utilization", &T::utilization).write_with(&protocol::finite_or_null),
        required("utilization_memory", &T::utilization_memory).write_with(&protocol::finite_or_null),
        required("temperature", &T::temperature).write_with(&protocol::finite_or_null),
        required("power_draw", &T::power_draw).write_with(&protocol::finite_or_null),
        required("power_limit", &T::power_limit).write_with(&protocol::finite_or_null),
        optional("clock_sm_mhz", &T::clock_sm_mhz).omitted_when_none(),
        optional("throttle_reasons", &T::throttle_reasons).omitted_when_none(),
        optional("throttle_at", &T::throttle_at).omitted_when_none(),
    };
};

template <>
struct Codec<protocol::EngineSample> : RecordCodec<protocol::EngineSample> {
    using T = protocol::EngineSample;
    static constexpr std::string_view name = "struct EngineSample";
    static constexpr auto fields = std::tuple{
        required("ts", &T::ts),
        required("workloadId", &T::workload_id),
        required("gpuIds", &T::gpu_ids),
        optional("kvCachePct", &T::kv_cache_pct).omitted_when_none().write_with(&protocol::optional_finite_or_null),
        optional("numRunning", &T::num_running).omitted_when_none(),
        optional("numWaiting", &T::num_waiting).omitted_when_none(),
    };
};

template <>
struct Codec<protocol::GpuHealth> : RecordCodec<protocol::GpuHealth> {
    using T = protocol::GpuHealth;
    static constexpr std::string_view name = "struct GpuHealth";
    static constexpr auto fields = std::tuple{
        required("gpuIndex", &T::gpu_index),
        required("sampledAt", &T::sampled_at),
        optional("eccCorrectedAggregate", &T::ecc_corrected_aggregate),
        optional("eccUncorrectedAggregate", &T::ecc_uncorrected_aggregate),
        optional("retiredPagesSingleBit", &T::retired_pages_single_bit),
        optional("retiredPagesDoubleBit", &T::retired_pages_double_bit),
        optional("retiredPagesPending", &T::retired_pages_pending),
        optional("pcieReplayCounter", &T::pcie_replay_counter),
    };
};

template <>
struct Codec<protocol::ActivitySource> : RecordCodec<protocol::ActivitySource> {
    using T = protocol::ActivitySource;
    static constexpr std::string_view name = "struct ActivitySource";
    static constexpr auto fields = std::tuple{
        required("source", &T::source),
        required("files", &T::files),
        required("bytes", &T::bytes),
    };
};

template <>
struct Codec<protocol::ActivityFile> : RecordCodec<protocol::ActivityFile> {
    using T = protocol::ActivityFile;
    static constexpr std::string_view name = "struct ActivityFile";
    static constexpr auto fields = std::tuple{
        required("path", &T::path),
        required("sizeBytes", &T::size_bytes),
        required("receivedBytes", &T::received_bytes),
        optional("source", &T::source).omitted_when_none(),
        required("state", &T::state),
    };
};

template <>
struct Codec<protocol::Activity> : RecordCodec<protocol::Activity> {
    using T = protocol::Activity;
    static constexpr std::string_view name = "struct Activity";
    static constexpr auto fields = std::tuple{
        required("kind", &T::kind),
        required("name", &T::name),
        optional("detail", &T::detail).omitted_when_none(),
        optional("rootSha256", &T::root_sha256).omitted_when_none(),
        optional("sources", &T::sources).omitted_when_none(),
        optional("totalBytes", &T::total_bytes).omitted_when_none(),
        optional("transferredBytes", &T::transferred_bytes).omitted_when_none(),
        optional("bytesPerSecond", &T::bytes_per_second).omitted_when_none(),
        optional("files", &T::files).omitted_when_none(),
        required("updatedAt", &T::updated_at),
    };
};

template <>
struct Codec<protocol::ActivityEvent> : RecordCodec<protocol::ActivityEvent> {
    using T = protocol::ActivityEvent;
    static constexpr std::string_view name = "struct ActivityEvent";
    static constexpr auto fields = std::tuple{
        required("nodeId", &T::node_id),
        optional("operationId", &T::operation_id).omitted_when_none(),
        optional("activity", &T::activity),
    };
};

}  // namespace tamber_worker::json
