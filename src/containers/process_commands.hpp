// The container commands when engines run as plain processes: each
// "cmd:docker_" command is answered by the process workloads of the engine
// runtime, a workload id standing for a container id. Payloads are read
// leniently (a key of another JSON type counts as absent), as the controller
// sends the same payloads to both runtimes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/process/supervision.hpp"
#include "router/module.hpp"
#include "util/json.hpp"

namespace tamber_worker::containers {

struct ProcessCommandOptions {
    // How long a stop waits after SIGTERM before it kills the process group.
    std::chrono::milliseconds stop_grace = engine::process::kStopGracePeriod;
    // The pause between two looks while waiting for a process's exit.
    std::chrono::milliseconds wait_poll_interval{250};
};

// "process wait timed out" comes after this long when the payload sets no limit.
inline constexpr std::uint64_t kDefaultProcessWaitMs = 600000;

// One "cmd:docker_" command on the process workloads; a type without a
// process equivalent is refused as a missing capability.
[[nodiscard]] boost::asio::awaitable<router::CommandResult> run_process_container_command(
    std::string type, json::Value payload, std::shared_ptr<const router::ModuleContext> context,
    ProcessCommandOptions options = {});

}  // namespace tamber_worker::containers
