// What the recipe launch hands to the engine runtime in force, and what it gets
// back. The launch does not know whether the engine becomes a Docker container
// or a host process: both runtimes implement `EngineLauncher`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"

namespace tamber_worker::engine {

inline constexpr std::string_view kDockerRuntimeName = "docker";
inline constexpr std::string_view kProcessRuntimeName = "process";

// Every launch waits this long for the engine's health path, whatever the recipe says.
inline constexpr std::chrono::seconds kEngineHealthTimeout{600};
inline constexpr std::string_view kDefaultHealthPath = "/health";

// One launch attempt; consumed by the launch.
struct EngineLaunchSpec {
    // "<payload name>-<epoch ms>", new on every attempt.
    std::string workload_name;
    // The recipe engine's "name"; empty when absent.
    std::string engine_name;
    // The recipe's "dockerImage" as given.
    std::string requested_image;
    // The image to run: under Docker the staged reference (it may be a LAN
    // registry copy), under the process runtime the requested image.
    std::string image;
    std::vector<std::uint64_t> gpu_ids;
    // "NAME=value" entries.
    std::vector<std::string> env;
    std::vector<std::string> args;
    // The recipe's "processCommand" split at white space; empty when absent.
    std::vector<std::string> command;
    // "<host path>:<container path>" of the storage root holding the model.
    std::string model_mount;
    std::string health_path = std::string(kDefaultHealthPath);
    std::chrono::seconds health_timeout = kEngineHealthTimeout;
    std::uint16_t host_port = 0;
};

// Where a started engine answers: its HTTP API is at `engine_host` on the
// spec's host port.
struct LaunchedEngine {
    // Docker: the container id; process runtime: "process-<n>".
    std::string workload_id;
    std::string engine_host;

    bool operator==(const LaunchedEngine&) const = default;
};

// Something else holds the host port: the caller retries with another one.
struct PortConflict {
    bool operator==(const PortConflict&) const = default;
};

// A launch failure: a taken port, or a command error passed to the command's
// caller unchanged (failures of a started engine carry its log tail).
using LaunchError = std::variant<PortConflict, router::CommandError>;

[[nodiscard]] inline bool is_port_conflict(const LaunchError& error) {
    return std::holds_alternative<PortConflict>(error);
}

using LaunchResult = std::expected<LaunchedEngine, LaunchError>;

// One runtime object per recipe launch; `launch` is called once per attempt.
class EngineLauncher {
public:
    virtual ~EngineLauncher() = default;

    // "docker" or "process".
    [[nodiscard]] virtual std::string_view name() const = 0;
    // Starts the engine and completes once it answers its health path on the
    // spec's host port (at most the spec's health time-out). The runtime may
    // keep `context` for tasks that outlive the launch, such as an exit watcher.
    [[nodiscard]] virtual boost::asio::awaitable<LaunchResult> launch(
        EngineLaunchSpec spec, std::shared_ptr<const router::ModuleContext> context) = 0;
};

}  // namespace tamber_worker::engine
