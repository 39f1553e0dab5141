// What every controller session finds out about the host before it announces
// itself, and the process-wide state it brings back in line with what really
// runs: a worker that restarts, or reconnects after a break, may find engine
// containers an earlier process launched, and makes them reachable again
// through the data gateway's relay and visible again to the metrics scraper.
//
// Nothing here can make the session fail: every failure only reduces what is
// restored or reported.
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "docker/module_state.hpp"
#include "engine/metrics_targets.hpp"
#include "engine/routes.hpp"

namespace tamber_worker::router {
struct ModuleContext;
}

namespace tamber_worker::connection {

inline constexpr std::string_view kProcessRuntimeDetail = "process runtime compatibility commands available";
inline constexpr std::string_view kDockerReachableDetail = "docker socket reachable";
inline constexpr std::string_view kUnsecuredEngineWarning = "engine still bound to 0.0.0.0 — relaunch to secure (F18)";

struct StartupProbeResults {
    // Handed to the docker module of the session.
    docker::DockerModuleState docker;
    // The LAN registry can serve images from containerd.
    bool lan_registry_ready = false;
};

// The process-wide tables the restoration writes; tests pass their own.
struct EngineStateTables {
    std::reference_wrapper<engine::EngineRouteTable> routes;
    std::reference_wrapper<engine::EngineMetricsTargets> metrics_targets;
    std::reference_wrapper<engine::EngineMetricsRecords> metrics_records;
};

[[nodiscard]] EngineStateTables process_engine_state_tables();

// The allowed forward hosts, the runtime, and a Docker client kept only when
// the engine answers a ping; the detail says which of these held.
[[nodiscard]] boost::asio::awaitable<docker::DockerModuleState> prepare_docker_module_state();

// Rebuilds the engine containers' routes from the running ones (skipped
// when no Docker client can be opened; a failed listing removes them all;
// the routes of process engines are kept) and,
// under the Docker runtime, the metrics targets from the engines' labels,
// dropping the metrics records of every workload no longer targeted.
[[nodiscard]] boost::asio::awaitable<void> restore_engine_state(EngineStateTables tables);

// Every probe and restoration in order: the docker module state, the LAN
// registry, the managed containers, the engine routes and metrics targets,
// the published managed container snapshot, and a model inventory scan.
[[nodiscard]] boost::asio::awaitable<StartupProbeResults> run_startup_probes(
    const router::ModuleContext& context, EngineStateTables tables = process_engine_state_tables());

}  // namespace tamber_worker::connection
