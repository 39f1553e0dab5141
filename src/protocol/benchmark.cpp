#include "protocol/benchmark.hpp"

namespace tamber_worker::json {

// The profile becomes "{}.jsonl" under the corpus directory: it must not
// reach out of it.
std::optional<std::string> Codec<protocol::BenchRun>::check(const T& run) {
    if (!run.corpus) return std::nullopt;
    const std::string_view profile = run.load_profile;
    if (profile.find_first_of("/\\") != std::string_view::npos || profile.find("..") != std::string_view::npos) {
        return "loadProfile must not contain path separators or \"..\"";
    }
    return std::nullopt;
}

std::optional<std::string> Codec<protocol::RunBenchmarkPayload>::check(const T& payload) {
    if (payload.runs.empty()) return "cmd:run_benchmark carries no run to measure";
    return std::nullopt;
}

std::optional<std::string> Codec<protocol::CancelBenchmarkPayload>::check(const T& payload) {
    if (payload.benchmark_id < 0 || payload.result_id <= 0) {
        return "benchmarkId must be non-negative and resultId must be positive";
    }
    return std::nullopt;
}

std::optional<std::string> Codec<protocol::CancelBenchmarkSessionPayload>::check(const T& payload) {
    if (payload.benchmark_id <= 0) return "benchmarkId must identify a managed benchmark session";
    return std::nullopt;
}

}  // namespace tamber_worker::json
