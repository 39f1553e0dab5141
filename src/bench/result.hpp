// How one benchmark profile ended (`BenchOutcome`) and the result event that
// carries it to the controller ("worker:benchmark_complete"). Every profile of
// a request ends in exactly one such event, whether it was measured, judged by
// the harness, failed, was cancelled or never ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/failure_classifier.hpp"
#include "gpu/backend.hpp"
#include "protocol/benchmark.hpp"
#include "router/module.hpp"
#include "util/json.hpp"

namespace tamber_worker::bench {

inline constexpr std::size_t kLogTailBytes = 4096;
inline constexpr std::string_view kCancelledText = "Benchmark cancelled";

// The failure codes of the pipeline; each selects the headline and the kind
// of the error report filed with the failure.
inline constexpr std::uint8_t kDockerAccessCode = 5;
inline constexpr std::uint8_t kEngineLaunchCode = 6;
inline constexpr std::uint8_t kHarnessCode = 7;
inline constexpr std::uint8_t kModelStagingCode = 8;
inline constexpr std::uint8_t kLocalStorageCode = 10;

enum class BenchFailureKind { Recipe, Infrastructure, Cancelled };

// The GPU settings read once per request, as "gpuTelemetry".
using BenchGpuTelemetry = gpu::GpuControlState;

struct BenchOutcome {
    enum class Kind { Success, Disqualified, Dominated, Failed, Oom };

    Kind kind = Kind::Failed;
    // Success, disqualified and dominated: the harness result's values (null when absent).
    json::Value columns;
    json::Value metrics;
    // Success only.
    std::vector<std::string> environment_warnings;
    // Failed only.
    BenchFailureKind failure_kind = BenchFailureKind::Infrastructure;
    // Failed and oom.
    std::optional<engine::FailureMatch> classification;
    // Failed and oom always; disqualified when the harness gave a reason.
    std::optional<std::string> error;

    [[nodiscard]] static BenchOutcome success(json::Value columns, json::Value metrics,
                                              std::vector<std::string> warnings);
    [[nodiscard]] static BenchOutcome disqualified(json::Value columns, json::Value metrics,
                                                   std::optional<std::string> error);
    [[nodiscard]] static BenchOutcome dominated(json::Value columns, json::Value metrics);
    [[nodiscard]] static BenchOutcome failed(BenchFailureKind kind, std::string error,
                                             std::optional<engine::FailureMatch> classification = std::nullopt);
    [[nodiscard]] static BenchOutcome oom(std::string error,
                                          std::optional<engine::FailureMatch> classification = std::nullopt);

    [[nodiscard]] bool is_failed_or_oom() const { return kind == Kind::Failed || kind == Kind::Oom; }
};

// Failed, kind infrastructure, with `text`; files an error report whose kind
// is `code`, whose name is `tag` and whose message is the code's headline.
[[nodiscard]] BenchOutcome bench_failure(std::uint8_t code, std::string_view tag, std::string text);
// The same for launch and harness errors of fixed text: the headline is the
// text for code 7, else the launch headline.
[[nodiscard]] BenchOutcome bench_launch_failure(std::uint8_t code, std::string_view tag, std::string text);
[[nodiscard]] BenchOutcome bench_cancelled_outcome();

// The headline of an error report of `code`.
[[nodiscard]] std::string bench_failure_headline(std::uint8_t code, std::string_view text);

// At most the last 4096 bytes of `text`, starting on a character boundary.
[[nodiscard]] std::string bench_log_tail(std::string_view text);

// "durationSeconds": whole milliseconds, rounded to two decimals.
[[nodiscard]] double bench_duration_seconds(std::chrono::nanoseconds duration);

// Copies the harness's columns into the result's camel-case keys.
void normalize_bench_metric_aliases(json::Value& result, const json::Value& columns);

// The result object of one profile.
[[nodiscard]] json::Value bench_result_object(const std::string& node_id, const protocol::BenchRun& run,
                                              std::chrono::nanoseconds duration, BenchOutcome outcome,
                                              std::optional<std::string> error_logs,
                                              const std::optional<BenchGpuTelemetry>& telemetry);

// Builds the result object and queues it as "worker:benchmark_complete".
void bench_result_json(const router::ModuleContext& context, const protocol::BenchRun& run,
                       std::chrono::nanoseconds duration, BenchOutcome outcome, std::optional<std::string> error_logs,
                       const std::optional<BenchGpuTelemetry>& telemetry);

// The result of a profile that never ran because the engine session ended first.
[[nodiscard]] json::Value not_run_result_object(const std::string& node_id, const protocol::BenchRun& run,
                                                std::string_view reason);

// One result per run after a failed launch: each run's outcome is built from
// the error by `builder`, its duration is the time since `started`.
template <class Error>
void report_unrun_profiles(const router::ModuleContext& context, std::span<const protocol::BenchRun> runs,
                           std::chrono::steady_clock::time_point started,
                           const std::optional<BenchGpuTelemetry>& telemetry, const Error& error,
                           const std::function<BenchOutcome(const Error&)>& builder) {
    for (const protocol::BenchRun& run : runs) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        bench_result_json(context, run, elapsed, builder(error), std::nullopt, telemetry);
    }
}

}  // namespace tamber_worker::bench
