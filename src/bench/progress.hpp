// Where a benchmark request stands, as the controller sees it through
// "worker:benchmark_progress": one event whenever the pipeline or the harness
// moves to a new phase, and the current state again every 30 s so that a long
// phase does not look like a stalled worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "router/events.hpp"
#include "router/module.hpp"

namespace tamber_worker::bench {

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// The progress of one request, shared by the pipeline and its heartbeat.
class BenchProgress {
public:
    BenchProgress(std::int64_t benchmark_id, std::int64_t result_id, std::string phase);

    // Stores the phase and concurrency and sends one event (while still
    // holding the lock, so events leave in the order of the changes).
    void set_phase(const router::ModuleContext& context, std::string phase, std::optional<std::uint64_t> concurrency);
    // The profile being measured, phase "launching", no concurrency; no event.
    void start_profile(std::int64_t benchmark_id, std::int64_t result_id);
    // The engine joins the progress; one event with the phase unchanged.
    void set_engine(const router::ModuleContext& context, router::BenchmarkEngine engine);
    // Sends the current state again (outside the lock).
    void repeat(const router::ModuleContext& context) const;

    [[nodiscard]] router::BenchmarkProgress snapshot(const std::string& node_id) const;

private:
    mutable std::mutex mutex_;
    std::int64_t benchmark_id_;
    std::int64_t result_id_;
    std::string phase_;
    std::optional<std::uint64_t> concurrency_;
    std::optional<router::BenchmarkEngine> engine_;
};

void set_bench_phase(const router::ModuleContext& context, BenchProgress& progress, std::string phase,
                     std::optional<std::uint64_t> concurrency);

// Repeats the progress every `period` (the first repeat one period after the
// start) until it is aborted.
[[nodiscard]] boost::asio::awaitable<void> bench_progress_heartbeat(
    std::shared_ptr<const router::ModuleContext> context, std::shared_ptr<const BenchProgress> progress,
    std::chrono::steady_clock::duration period = kHeartbeatPeriod);

}  // namespace tamber_worker::bench
