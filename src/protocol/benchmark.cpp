/*
 * Range checks on benchmark commands that their field types cannot express: each returns nothing
 * to accept the payload, or the refusal's text.
 */
#include "protocol/benchmark.hpp"

namespace tamber_worker::json {

std::optional<std::string> Codec<protocol::RunBenchmarkPayload>::check(const T& payload) {
    if (payload.runs.empty()) return "cmd:run_benchmark carries no run to measure";
    return std::nullopt;
}

std::optional<std::string> Codec<protocol::CancelBenchmarkPayload>::check(const T& payload) {
    // Zero is allowed for benchmarkId alone: the pair 0 and 7 passes, 7 and 0 is refused.
    if (payload.benchmark_id < 0 || payload.result_id <= 0) {
        return "benchmarkId must be non-negative and resultId must be positive";
    }
    return std::nullopt;
}

std::optional<std::string> Codec<protocol::CancelBenchmarkSessionPayload>::check(const T& payload) {
    // Unlike in cmd:cancel_benchmark, a benchmarkId of 0 is refused here.
    if (payload.benchmark_id <= 0) return "benchmarkId must identify a managed benchmark session";
    return std::nullopt;
}

}  // namespace tamber_worker::json
