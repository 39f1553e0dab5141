/*
 * Turns the end of a benchmark profile into the JSON object sent to the controller. The
 * BenchOutcome factories fill just the fields their kind needs, and the bench_failure helpers also
 * file an error report on the way. bench_result_object then writes the keys common to the measured
 * and failed kinds and switches on the kind for the rest, and bench_result_json emits the object.
 * Profiles that never started take a separate path, not_run_result_object, which needs no outcome.
 */
#include "bench/result.hpp"

#include <cmath>

#include "core/error_reports.hpp"
#include "protocol/telemetry.hpp"
#include "router/events.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::bench {

namespace {

// Maps a harness column to its result key; `text` says whether the value must be a string or a
// number to be passed on.
struct Alias {
    std::string_view source;
    std::string_view target;
    bool text;
};

constexpr Alias kAliases[] = {
    {"ttft_ms", "ttftMs", false},
    {"tokens_per_sec_single", "tokensPerSecSingle", false},
    {"tokens_per_sec_multi", "tokensPerSecMulti", false},
    {"ttft_p50_ms", "ttftP50Ms", false},
    {"ttft_p99_ms", "ttftP99Ms", false},
    {"itl_p50_ms", "itlP50Ms", false},
    {"itl_p99_ms", "itlP99Ms", false},
    {"e2e_p50_ms", "e2eP50Ms", false},
    {"e2e_p99_ms", "e2eP99Ms", false},
    {"goodput_rps", "goodputRps", false},
    {"goodput_concurrency", "goodputConcurrency", false},
    {"slo_version", "sloVersion", true},
    {"avg_power_w", "avgPowerW", false},
    {"max_power_w", "maxPowerW", false},
    {"c_slo_max", "cSloMax", false},
    {"kv_capacity", "kvCapacity", false},
    {"cv_primary", "cvPrimary", false},
    {"error_rate_max", "errorRateMax", false},
    {"completion_integrity", "completionIntegrity", false},
    {"vram_peak_gb", "vramPeakGb", false},
    {"pruned_rung", "prunedRung", false},
    {"pruned_bar_metric", "prunedBarMetric", true},
    {"pruned_bar_value", "prunedBarValue", false},
    {"incumbent_benchmark_id", "incumbentBenchmarkId", false},
};

std::string_view failure_kind_text(BenchFailureKind kind) {
    switch (kind) {
        case BenchFailureKind::Recipe:
            return "recipe";
        case BenchFailureKind::Cancelled:
            return "cancelled";
        case BenchFailureKind::Infrastructure:
            // Infrastructure shares the return after the switch, which also gives a value outside
            // the enum a valid text.
            break;
    }
    return "infrastructure";
}

core::ErrorTag report_kind(std::uint8_t code) {
    // The code is the report's kind; one this build does not know files as unhandled.
    if (code <= static_cast<std::uint8_t>(core::ErrorTag::WorkerLink)) return static_cast<core::ErrorTag>(code);
    return core::ErrorTag::Unhandled;
}

// The result of filing is dropped on purpose: the outcome returned to the caller is the same
// whether or not the report was recorded.
void file_report(std::uint8_t code, std::string_view tag, std::string headline) {
    (void)core::record_error_report(report_kind(code), std::string(tag), std::move(headline), {}, std::nullopt);
}

json::Value telemetry_object(const BenchGpuTelemetry& telemetry) {
    json::Value object = json::Value::object();
    object["driverVersion"] = telemetry.driver_version;
    object["powerLimitW"] = protocol::finite_or_null(telemetry.power_limit_w);
    object["powerMaxLimitW"] = protocol::finite_or_null(telemetry.power_max_limit_w);
    // A clock without a lock is written as an explicit null, so the key is present either way.
    object["smClockLockedMhz"] =
        telemetry.sm_clock_locked_mhz ? json::Value(*telemetry.sm_clock_locked_mhz) : json::Value(nullptr);
    object["smClockMaxMhz"] = telemetry.sm_clock_max_mhz;
    object["memClockLockedMhz"] =
        telemetry.mem_clock_locked_mhz ? json::Value(*telemetry.mem_clock_locked_mhz) : json::Value(nullptr);
    object["nvlinkPresent"] = telemetry.nvlink_present;
    return object;
}

// Leaves "failureClass" to the caller, since a failed profile takes it from the match while an
// out-of-memory one has it fixed. The pattern id is left out when the match has none; the evidence
// line is written regardless.
void put_classification(json::Value& result, const engine::FailureMatch& match) {
    if (match.pattern_id) result["failurePatternId"] = *match.pattern_id;
    result["failureEvidenceLine"] = match.evidence_line;
}

}  // namespace

BenchOutcome BenchOutcome::success(json::Value columns, json::Value metrics, std::vector<std::string> warnings) {
    BenchOutcome outcome;
    outcome.kind = Kind::Success;
    outcome.columns = std::move(columns);
    outcome.metrics = std::move(metrics);
    outcome.environment_warnings = std::move(warnings);
    return outcome;
}

BenchOutcome BenchOutcome::disqualified(json::Value columns, json::Value metrics, std::optional<std::string> error) {
    BenchOutcome outcome;
    outcome.kind = Kind::Disqualified;
    outcome.columns = std::move(columns);
    outcome.metrics = std::move(metrics);
    outcome.error = std::move(error);
    return outcome;
}

BenchOutcome BenchOutcome::dominated(json::Value columns, json::Value metrics) {
    BenchOutcome outcome;
    outcome.kind = Kind::Dominated;
    outcome.columns = std::move(columns);
    outcome.metrics = std::move(metrics);
    return outcome;
}

BenchOutcome BenchOutcome::failed(BenchFailureKind kind, std::string error,
                                  std::optional<engine::FailureMatch> classification) {
    BenchOutcome outcome;
    outcome.kind = Kind::Failed;
    outcome.failure_kind = kind;
    outcome.error = std::move(error);
    outcome.classification = std::move(classification);
    return outcome;
}

// failure_kind stays at its Infrastructure default here, but it is not read for this kind:
// bench_result_object writes "recipe" for every Oom outcome.
BenchOutcome BenchOutcome::oom(std::string error, std::optional<engine::FailureMatch> classification) {
    BenchOutcome outcome;
    outcome.kind = Kind::Oom;
    outcome.error = std::move(error);
    outcome.classification = std::move(classification);
    return outcome;
}

// `text` is used for the harness code alone. The other codes get a fixed headline, and their
// detail travels in the outcome's error instead. A code without a case falls to the general
// infrastructure headline.
std::string bench_failure_headline(std::uint8_t code, std::string_view text) {
    switch (code) {
        case kDockerAccessCode:
            return "Tamber could not access Docker for a benchmark";
        case kEngineLaunchCode:
            return "Tamber could not launch the benchmark workload";
        case kHarnessCode:
            return std::string(text);
        case kModelStagingCode:
            return "Tamber could not stage the benchmark model";
        case kLocalStorageCode:
            return "Tamber could not prepare local benchmark storage";
        default:
            return "Tamber could not prepare benchmark infrastructure";
    }
}

BenchOutcome bench_failure(std::uint8_t code, std::string_view tag, std::string text) {
    // The report must be filed before the next line moves `text` away, because the headline is
    // built from it.
    file_report(code, tag, bench_failure_headline(code, text));
    return BenchOutcome::failed(BenchFailureKind::Infrastructure, std::move(text));
}

BenchOutcome bench_launch_failure(std::uint8_t code, std::string_view tag, std::string text) {
    // Any code but the harness one gets the launch headline, while the report's kind still follows
    // the code itself. With code 5 the kind comes from 5, yet the headline says the workload could
    // not be launched, not that Docker was out of reach. The harness text is copied here, so it is
    // still intact for the outcome below.
    file_report(code, tag, code == kHarnessCode ? text : bench_failure_headline(kEngineLaunchCode, text));
    return BenchOutcome::failed(BenchFailureKind::Infrastructure, std::move(text));
}

// Files no error report, unlike the two failure helpers above.
BenchOutcome bench_cancelled_outcome() {
    return BenchOutcome::failed(BenchFailureKind::Cancelled, std::string(kCancelledText));
}

std::string bench_log_tail(std::string_view text) { return std::string(util::utf8_tail(text, kLogTailBytes)); }

double bench_duration_seconds(std::chrono::nanoseconds duration) {
    // The cast drops the part below a millisecond. For example 1,234,567,890 ns becomes 1234 ms,
    // then 1.234 s, which is scaled to 123.4, rounded to 123 and returned as 1.23. Anything under
    // 5 ms comes out as 0.
    const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return std::round(static_cast<double>(whole_ms) / 1000.0 * 100.0) / 100.0;
}

void normalize_bench_metric_aliases(json::Value& result, const json::Value& columns) {
    // Columns are null when the harness gave none; the result then gets none of the alias keys.
    if (!columns.is_object()) return;
    for (const Alias& alias : kAliases) {
        const auto found = columns.find(alias.source);
        // A missing column and a wrong one are told apart: the first leaves the key out, the
        // second sets it to null. So a "ttft_ms" holding the string "12" yields "ttftMs": null,
        // and so does a numeric "slo_version" for "sloVersion". The text is not converted.
        if (found == columns.end()) continue;
        const bool fits = alias.text ? found->is_string() : found->is_number();
        result[std::string(alias.target)] = fits ? *found : json::Value(nullptr);
    }
}

json::Value bench_result_object(const std::string& node_id, const protocol::BenchRun& run,
                                std::chrono::nanoseconds duration, BenchOutcome outcome,
                                std::optional<std::string> error_logs,
                                const std::optional<BenchGpuTelemetry>& telemetry) {
    json::Value result = json::Value::object();
    result["nodeId"] = node_id;
    result["benchmarkId"] = run.benchmark_id;
    result["resultId"] = run.result_id;
    result["durationSeconds"] = bench_duration_seconds(duration);
    if (telemetry) result["gpuTelemetry"] = telemetry_object(*telemetry);

    // `outcome` was taken by value, so its metrics can be moved out. `error_logs` is used by the
    // failed and oom cases only; for the other kinds it is dropped even when the caller passes it.
    switch (outcome.kind) {
        case BenchOutcome::Kind::Success:
            result["status"] = "success";
            result["metrics"] = std::move(outcome.metrics);
            // The aliases land at the top level of the result, beside "status", not inside
            // "metrics". None of their names matches another key written here, so nothing is
            // overwritten.
            normalize_bench_metric_aliases(result, outcome.columns);
            result["loadProfile"] = run.load_profile;
            result["envWarnings"] = outcome.environment_warnings;
            break;
        case BenchOutcome::Kind::Disqualified:
            result["status"] = "disqualified";
            // A disqualification counts against the recipe, like running out of memory; a
            // dominated profile carries no failure kind at all.
            result["failureKind"] = "recipe";
            result["metrics"] = std::move(outcome.metrics);
            normalize_bench_metric_aliases(result, outcome.columns);
            result["loadProfile"] = run.load_profile;
            if (outcome.error) result["error"] = *outcome.error;
            break;
        case BenchOutcome::Kind::Dominated:
            result["status"] = "dominated";
            result["metrics"] = std::move(outcome.metrics);
            normalize_bench_metric_aliases(result, outcome.columns);
            result["loadProfile"] = run.load_profile;
            break;
        case BenchOutcome::Kind::Failed:
            result["status"] = "failed";
            result["failureKind"] = failure_kind_text(outcome.failure_kind);
            if (outcome.classification) {
                result["failureClass"] = json::write(outcome.classification->failure_class);
                put_classification(result, *outcome.classification);
            }
            // The error key is present for a failed profile even without a text, as an empty
            // string. A disqualified one omits the key when no reason was given.
            result["error"] = outcome.error.value_or("");
            if (error_logs) result["errorLogs"] = *error_logs;
            break;
        case BenchOutcome::Kind::Oom:
            result["status"] = "oom";
            result["failureClass"] = "oom";
            result["failureKind"] = "recipe";
            result["error"] = outcome.error.value_or("");
            // Adds only the pattern id and the evidence line, so "failureClass" stays "oom"
            // whatever class the match itself names.
            if (outcome.classification) put_classification(result, *outcome.classification);
            if (error_logs) result["errorLogs"] = *error_logs;
            break;
    }
    return result;
}

void bench_result_json(const router::ModuleContext& context, const protocol::BenchRun& run,
                       std::chrono::nanoseconds duration, BenchOutcome outcome, std::optional<std::string> error_logs,
                       const std::optional<BenchGpuTelemetry>& telemetry) {
    router::emit_benchmark_complete(
        context.outbound,
        bench_result_object(context.node_id, run, duration, std::move(outcome), std::move(error_logs), telemetry));
}

// Builds a failed result without a BenchOutcome. "notRun" is what separates it from an
// infrastructure failure of a profile that was started, since status and failure kind are the
// same. The duration is a fixed zero, and telemetry, load profile and logs are left out because
// nothing was measured.
json::Value not_run_result_object(const std::string& node_id, const protocol::BenchRun& run, std::string_view reason) {
    json::Value result = json::Value::object();
    result["nodeId"] = node_id;
    result["benchmarkId"] = run.benchmark_id;
    result["resultId"] = run.result_id;
    result["status"] = "failed";
    result["failureKind"] = "infrastructure";
    result["notRun"] = true;
    result["durationSeconds"] = 0.0;
    result["error"] = "engine session ended before this profile ran: " + std::string(reason);
    return result;
}

}  // namespace tamber_worker::bench
