// The body of one benchmark request: host facts, admission of its runs (with
// their prompt corpora), one engine launched through the staging module's own
// cmd:launch_recipe, the profiles measured one after the other against it,
// and the engine stopped again by the runtime that launched it. Every profile
// ends in exactly one result event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bench/engine_watch.hpp"
#include "bench/environment.hpp"
#include "bench/progress.hpp"
#include "bench/registry.hpp"
#include "protocol/benchmark.hpp"
#include "router/module.hpp"

namespace tamber_worker::bench {

inline constexpr std::chrono::seconds kSettlePause{5};
inline constexpr std::string_view kEngineGoneReason = "the engine container is gone";

using LaunchRecipe =
    std::function<boost::asio::awaitable<router::CommandResult>(json::Value payload, const router::ModuleContext&)>;

struct BenchPipelineOptions {
    // Empty: the staging module's cmd:launch_recipe.
    LaunchRecipe launch;
    // Empty: the runtime in force when the engine is launched.
    std::function<std::shared_ptr<const BenchEngineControl>()> engine_control;
    EnvironmentSources environment;
    std::chrono::steady_clock::duration settle_pause = kSettlePause;
    std::chrono::steady_clock::duration heartbeat_period = kHeartbeatPeriod;
    std::chrono::steady_clock::duration engine_watch_period = kEngineWatchPeriod;
};

// The payload's "gpuIds" as given, or GPU 0 when it has none.
[[nodiscard]] std::vector<std::int64_t> bench_gpu_ids(const protocol::RunBenchmarkPayload& payload);

// The cmd:launch_recipe payload of the request's engine.
[[nodiscard]] json::Value bench_launch_payload(const protocol::RunBenchmarkPayload& payload,
                                               std::span<const std::int64_t> gpu_ids);

[[nodiscard]] boost::asio::awaitable<void> run_benchmark_pipeline(protocol::RunBenchmarkPayload payload,
                                                                  GpuReservation reservation,
                                                                  std::optional<std::string> update_pubkey,
                                                                  std::shared_ptr<const router::ModuleContext> context,
                                                                  std::shared_ptr<BenchRunControl> control,
                                                                  BenchPipelineOptions options = {});

}  // namespace tamber_worker::bench
