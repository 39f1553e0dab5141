// The bench module: the controller's entry into benchmarking. It accepts a
// benchmark request, reserves its GPUs, runs its pipeline as a task of its
// own, and lets the controller cancel one profile or a whole benchmark
// session; the results travel later as events.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bench/pipeline.hpp"
#include "bench/registry.hpp"
#include "router/module.hpp"

namespace tamber_worker::bench {

// How long the end of a session waits for its requests to finish.
inline constexpr std::chrono::seconds kShutdownWait{35};

class BenchModule final : public router::Module {
public:
    BenchModule(std::optional<std::string> update_pubkey, BenchPipelineOptions options = {},
                std::chrono::steady_clock::duration shutdown_wait = kShutdownWait);

    [[nodiscard]] std::string_view name() const override { return "bench"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    // Available only with an update key to verify the harness with.
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;
    // Cancels every request of the session and waits for them, 35 s at most.
    [[nodiscard]] boost::asio::awaitable<void> shutdown() override;

private:
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> run_benchmark(json::Value payload,
                                                                             const router::ModuleContext& context);
    [[nodiscard]] router::CommandResult cancel_benchmark(const json::Value& payload);
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> cancel_benchmark_session(const json::Value& payload);

    std::optional<std::string> update_pubkey_;
    BenchPipelineOptions options_;
    std::chrono::steady_clock::duration shutdown_wait_;
    std::shared_ptr<BenchRegistry> registry_ = std::make_shared<BenchRegistry>();
};

// The module for a controller session, with the update key of this build.
[[nodiscard]] std::unique_ptr<router::Module> make_bench_module();

}  // namespace tamber_worker::bench
