// Reading an engine's load figures out of its metrics text (the Prometheus
// text format the engines serve under "/metrics"), and the metric names each
// known engine version uses for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/metrics_targets.hpp"

namespace tamber_worker::engine {

// The metrics that carry one engine version's load figures.
struct EngineMetricNames {
    // How full the KV cache is, as a fraction.
    std::string_view kv_cache_usage;
    std::string_view running_requests;
    std::string_view waiting_requests;

    bool operator==(const EngineMetricNames&) const = default;
};

[[nodiscard]] EngineMetricNames engine_metric_names(EngineMetricsProfile profile);

// One sample of the text: a metric name and a finite value.
struct MetricSample {
    std::string_view name;
    double value = 0;

    bool operator==(const MetricSample&) const = default;
};

// The sample of one line: none for a blank or comment line, a name alone, an
// unclosed label block, or a value that does not read or is not finite.
// Anything after the value (a timestamp) is ignored.
[[nodiscard]] std::optional<MetricSample> parse_metric_line(std::string_view line);

// What a metric lookup found.
struct MetricLookup {
    enum class Kind {
        Absent,
        Value,
        // Several series where one was required.
        Ambiguous,
    };
    Kind kind = Kind::Absent;
    double value = 0;

    [[nodiscard]] static MetricLookup absent() { return {}; }
    [[nodiscard]] static MetricLookup of(double value) { return {Kind::Value, value}; }
    [[nodiscard]] static MetricLookup ambiguous() { return {Kind::Ambiguous, 0}; }

    bool operator==(const MetricLookup&) const = default;
};

// The value of the metric named exactly `name`. A metric with several series
// (one per GPU, say) gives the greatest of them, or `Ambiguous` when a single
// series is required.
[[nodiscard]] MetricLookup metric_value(std::string_view text, std::string_view name, bool single_series);

// A value that is a whole count: at least 0, no fractional part, at most
// 2^53 - 1 (beyond it a double no longer holds every whole number).
[[nodiscard]] std::optional<std::uint64_t> exact_count(const MetricLookup& lookup);

}  // namespace tamber_worker::engine
