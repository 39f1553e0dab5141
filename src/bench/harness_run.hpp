// One measured profile: the job file that describes it to the harness, the
// harness process (in a process group of its own) with its JSON-line events,
// the engine watched meanwhile, and the outcome of what was seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bench/engine_watch.hpp"
#include "bench/environment.hpp"
#include "bench/progress.hpp"
#include "bench/registry.hpp"
#include "bench/result.hpp"
#include "protocol/benchmark.hpp"
#include "router/module.hpp"

namespace tamber_worker::bench {

// Standard error kept of a harness: the tail of at most this much...
inline constexpr std::size_t kStderrKeepLimit = 16384;
// ...cut back to this much whenever it grows past the limit.
inline constexpr std::size_t kStderrKeepTail = 8192;
// The longest output line held; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxEventLineBytes = 16 * 1024 * 1024;
// How long the output may stay open after the harness and its group ended.
inline constexpr std::chrono::seconds kOutputDrainLimit{5};

// A run admitted to be measured, with its staged prompt corpus.
struct BenchProfile {
    protocol::BenchRun run;
    std::optional<std::filesystem::path> corpus_dir;
};

// The engine every profile of a request is measured against.
struct BenchEngineSession {
    std::string container_id;
    std::uint16_t api_port = 0;
    std::string engine_host = "127.0.0.1";
    // Once set no further profile is measured.
    std::optional<std::string> end_reason;
};

struct ProfileRun {
    const BenchProfile& profile;
    const BenchEngineSession& engine;
    const BenchJobEnvironment& environment;
    std::span<const std::int64_t> gpu_ids;
    const protocol::RunBenchmarkPayload& payload;
    const std::optional<std::string>& update_pubkey;
    BenchRunControl& control;
    std::shared_ptr<BenchProgress> progress;
    std::shared_ptr<const BenchEngineControl> engine_control;
    std::shared_ptr<const router::ModuleContext> context;
    std::chrono::steady_clock::duration engine_watch_period = kEngineWatchPeriod;
};

// The job file's object, written compactly.
[[nodiscard]] json::Value bench_job_object(const BenchProfile& profile, const BenchEngineSession& engine,
                                           const BenchJobEnvironment& environment,
                                           std::span<const std::int64_t> gpu_ids,
                                           const protocol::RunBenchmarkPayload& payload);

// "bench-job-{resultId}-{unix ms}.json".
[[nodiscard]] std::string bench_job_file_name(std::int64_t result_id, std::int64_t unix_ms);

// Keeps the tail of standard error: each line and "\n" appended; past 16 KiB
// only the last 8 KiB stay, starting on a character boundary.
void keep_stderr_line(std::string& kept, std::string_view line);

// The outcome of a harness that exited without being cancelled or losing its
// engine: by its exit status and its last result event.
[[nodiscard]] BenchOutcome harness_outcome(std::optional<int> exit_code, const std::optional<json::Value>& result,
                                           std::string_view stderr_text,
                                           const std::optional<hardware::AerTotals>& before,
                                           const std::optional<hardware::AerTotals>& after);

[[nodiscard]] boost::asio::awaitable<BenchOutcome> run_bench_profile(ProfileRun run);

}  // namespace tamber_worker::bench
