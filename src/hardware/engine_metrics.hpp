// The engine metrics probe pass of every GPU timeline tick: each registered
// engine's metrics text is fetched (at most 8 at a time, one second each) and
// turned into a load sample; the pass's samples replace the latest engine
// samples as a whole and go to the timeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/metrics_targets.hpp"
#include "protocol/telemetry.hpp"

namespace tamber_worker::hardware {

inline constexpr std::size_t kMaxMetricsBodyBytes = 1 << 20;
inline constexpr std::chrono::seconds kMetricsProbeTimeout{1};
inline constexpr std::size_t kMaxConcurrentMetricsProbes = 8;

// The sample of one engine's metrics text: KV-cache use in percent (from a
// fraction 0..1), running and waiting requests (whole counts); none when no
// figure is usable.
[[nodiscard]] std::optional<protocol::EngineSample> engine_sample_from_text(const engine::EngineMetricsTarget& target,
                                                                          std::string_view text, std::int64_t tick_ms);

// One probe: a sample, nothing usable, or why the engine gave no text.
using MetricsProbeOutcome = std::expected<std::optional<protocol::EngineSample>, std::string>;

[[nodiscard]] boost::asio::awaitable<MetricsProbeOutcome> probe_engine_metrics(
    engine::EngineMetricsTarget target, std::int64_t tick_ms,
    std::chrono::steady_clock::duration timeout = kMetricsProbeTimeout);

// Probes every registered target, replaces the latest engine samples with the
// pass's samples and returns them in the order the probes finished. Passes
// never overlap. Never fails: a failed probe is logged and skipped.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::EngineSample>> run_engine_metrics_pass(std::int64_t tick_ms);

}  // namespace tamber_worker::hardware
