// Which engines the GPU monitor scrapes for their load figures, and the
// records it keeps for each: the metrics profile of the engine versions the
// worker knows (metric names differ between engines and versions), the
// process-wide targets keyed by workload id, and the per-workload records.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/telemetry.hpp"

namespace tamber_worker::engine {

// The engine versions whose metrics the worker can read; the value is the
// profile's index.
enum class EngineMetricsProfile : std::uint8_t {
    VllmV0_26_0 = 0,
    VllmV0_8_5 = 1,
    SglangV0_5_17Cu129 = 2,
    SglangV0_4_5Cu124 = 3,
};

// The profile of an (engine name, image reference) pair: the engine name in
// any case, the image's tag compared exactly; none for any other pair or an
// image without a tag.
[[nodiscard]] std::optional<EngineMetricsProfile> engine_metrics_profile(std::string_view engine_name,
                                                                         std::string_view image_reference);

struct EngineMetricsTarget {
    std::string workload_id;
    // Where the engine answers.
    std::string host;
    std::vector<std::uint32_t> gpu_ids;
    std::uint16_t port = 0;
    EngineMetricsProfile profile = EngineMetricsProfile::VllmV0_26_0;

    bool operator==(const EngineMetricsTarget&) const = default;
};

using EngineMetricsTargetMap = std::map<std::string, EngineMetricsTarget>;

class EngineMetricsTargets {
public:
    // Inserts or replaces the target of its workload id.
    void insert(EngineMetricsTarget target);
    void remove(std::string_view workload_id);
    // Replaces the whole map.
    void replace_all(EngineMetricsTargetMap targets);
    [[nodiscard]] EngineMetricsTargetMap targets() const;

private:
    mutable std::mutex mutex_;
    EngineMetricsTargetMap targets_;
};

// The latest sample the metrics probe took of one workload's engine.
using EngineMetricsRecord = protocol::EngineSample;

class EngineMetricsRecords {
public:
    void put(std::string workload_id, EngineMetricsRecord record);
    void remove(std::string_view workload_id);
    // Drops the records of every workload not in `workload_ids`.
    void retain_only(const std::set<std::string, std::less<>>& workload_ids);
    // Replaces every record (a probe pass's result as a whole).
    void replace_all(std::map<std::string, EngineMetricsRecord> records);
    [[nodiscard]] std::map<std::string, EngineMetricsRecord> records() const;
    // The records in ascending workload id order.
    [[nodiscard]] std::vector<EngineMetricsRecord> samples() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, EngineMetricsRecord> records_;
};

// The process-wide instances, created on first use.
[[nodiscard]] EngineMetricsTargets& process_engine_metrics_targets();
[[nodiscard]] EngineMetricsRecords& process_engine_metrics_records();

// Drops a workload's metrics target and, after it, its metrics record: an
// engine that is no longer scraped reports no stale sample either.
void remove_engine_metrics(std::string_view workload_id);

}  // namespace tamber_worker::engine
