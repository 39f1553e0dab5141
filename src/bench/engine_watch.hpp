// The benchmark's dealings with its engine beyond the launch: a watcher that
// tells a running profile when the engine stops, the liveness check between
// profiles, the engine's last log lines for failed profiles, the stop at the
// end, and the outcomes of a failed launch.
//
// The engine is reached through the runtime that launched it: a Docker
// container through the Docker Engine API, a process engine through the
// process runtime's own registry (so that it is also stopped, with its GPUs
// released, by the runtime that holds it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bench/result.hpp"
#include "protocol/launch_recipe.hpp"
#include "router/module.hpp"

namespace tamber_worker::bench {

inline constexpr std::chrono::seconds kEngineWatchPeriod{5};
inline constexpr unsigned kEngineLogLines = 200;

struct EngineExitReport {
    std::optional<std::int64_t> exit_code;
    bool oom_killed = false;

    bool operator==(const EngineExitReport&) const = default;
};

// One look at the engine.
struct EngineInspection {
    enum class State {
        Unreachable,  // the runtime cannot be asked (no Docker daemon)
        Failed,       // the engine could not be inspected (it no longer exists)
        NoState,      // inspected, but its state is unknown
        Running,
        Stopped,
    };
    State state = State::Unreachable;
    // Stopped only.
    EngineExitReport exit;
};

enum class EngineLiveness { Alive, Gone, Unknown };

// The runtime that launched the benchmark's engine.
class BenchEngineControl {
public:
    virtual ~BenchEngineControl() = default;

    // Whether the runtime can be asked at all; a watcher of an unreachable one ends at once.
    [[nodiscard]] virtual bool reachable() const = 0;
    [[nodiscard]] virtual boost::asio::awaitable<EngineInspection> inspect(std::string id) const = 0;
    // The engine's last output (stdout and stderr), invalid UTF-8 replaced; none when unavailable.
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> logs(std::string id) const = 0;
    // Stops the engine and removes it; failures are ignored.
    [[nodiscard]] virtual boost::asio::awaitable<void> stop_and_remove(std::string id) const = 0;
};

// The Docker Engine at DOCKER_HOST (else the default socket).
[[nodiscard]] std::shared_ptr<const BenchEngineControl> docker_engine_control();
// The process runtime's engines of this worker.
[[nodiscard]] std::shared_ptr<const BenchEngineControl> process_engine_control();
// The control of the runtime named ("process" or "docker").
[[nodiscard]] std::shared_ptr<const BenchEngineControl> engine_control_for(std::string_view runtime);

// Inspects the engine every `period` (the first look one period after the
// start) until it is found stopped; none when the runtime cannot be reached.
// Never ends by itself while the engine runs or cannot be inspected.
[[nodiscard]] boost::asio::awaitable<std::optional<EngineExitReport>> watch_bench_engine(
    std::shared_ptr<const BenchEngineControl> control, std::string id,
    std::chrono::steady_clock::duration period = kEngineWatchPeriod);

[[nodiscard]] boost::asio::awaitable<EngineLiveness> check_engine_alive(const BenchEngineControl& control,
                                                                        std::string id);

// The engine's last log lines for a failed profile, at most 4096 bytes; none
// when there are none or they cannot be read.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> collect_failure_logs(const BenchEngineControl& control,
                                                                                      std::string id);

// A failed recipe outcome classified by the recipe's patterns over the logs.
[[nodiscard]] BenchOutcome classify_profile_failure(BenchOutcome outcome,
                                                    std::span<const protocol::FailurePattern> patterns,
                                                    std::string_view logs);

// The outcome of every profile after cmd:launch_recipe failed with `error`.
[[nodiscard]] BenchOutcome classify_launch_error(const router::CommandError& error,
                                                 std::span<const protocol::FailurePattern> patterns);
// The outcome after a launch reply without container id or port.
[[nodiscard]] BenchOutcome missing_engine_endpoint_outcome();

}  // namespace tamber_worker::bench
