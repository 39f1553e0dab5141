#include "connection/startup_probes.hpp"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "containers/http_forward.hpp"
#include "core/config.hpp"
#include "enrollment/controller_url.hpp"
#include "docker/running_containers.hpp"
#include "engine/container_host.hpp"
#include "engine/labels.hpp"
#include "node/engine_runtime.hpp"
#include "util/log.hpp"
#include "router/module.hpp"
#include "router/model_inventory.hpp"
#include "gateway/registry_readiness.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::connection {

namespace {

namespace asio = boost::asio;

static const log::Target startup_probes_logger{"tamber_worker::connection::startup_probes"};

bool under_process_runtime() { return node::engine_runtime_name() == "process"; }

// The engine routes of the running engine containers: every published port
// of a container whose name is an engine's.
asio::awaitable<std::vector<std::pair<std::uint16_t, engine::EngineRoute>>> running_engine_routes(
    const docker::DockerClient& client) {
    std::vector<std::pair<std::uint16_t, engine::EngineRoute>> routes;
    auto running = co_await client.list_containers(/*all=*/false);
    if (!running) co_return routes;
    for (const docker::ContainerSummary& container : *running) {
        const std::optional<std::string> name = docker::first_container_name(container);
        if (!name || !docker::is_engine_container_name(*name) || !container.id) continue;
        const std::string& id = *container.id;
        std::string host = co_await engine::engine_container_host(client, id);
        for (const docker::ContainerPort& port : container.ports) {
            if (!port.public_port) continue;
            if (port.ip == "0.0.0.0") {
                startup_probes_logger.warn(kUnsecuredEngineWarning, {{"container_id", id.substr(0, 12)}, {"port", *port.public_port}});
            }
            routes.emplace_back(*port.public_port, engine::EngineRoute{id, host});
        }
    }
    co_return routes;
}

// The metrics target an engine container's labels describe; none when a
// label is missing or malformed or the engine version has no profile.
std::optional<engine::EngineMetricsTarget> labelled_metrics_target(const docker::ContainerSummary& container) {
    const auto label = [&](std::string_view key) -> const std::string* {
        const auto found = container.labels.find(std::string(key));
        return found == container.labels.end() ? nullptr : &found->second;
    };
    const std::string* engine_name = label(engine::kEngineLabelEngine);
    const std::string* image = label(engine::kEngineLabelImage);
    const std::string* port_text = label(engine::kEngineLabelPort);
    const std::string* gpu_ids_text = label(engine::kEngineLabelGpuIds);
    if (!engine_name || !image || !port_text || !gpu_ids_text) return std::nullopt;
    const std::optional<std::uint64_t> port = core::parse_decimal(*port_text, 65535);
    if (!port) return std::nullopt;
    auto gpu_ids = enrollment::parse_gpu_id_list(*gpu_ids_text);
    if (!gpu_ids) return std::nullopt;
    const std::optional<engine::EngineMetricsProfile> profile = engine::engine_metrics_profile(*engine_name, *image);
    if (!profile) return std::nullopt;
    return engine::EngineMetricsTarget{
        .workload_id = *container.id,
        .gpu_ids = std::move(*gpu_ids),
        .port = static_cast<std::uint16_t>(*port),
        .profile = *profile,
    };
}

asio::awaitable<engine::EngineMetricsTargetMap> running_engine_metrics_targets(const docker::DockerClient& client) {
    engine::EngineMetricsTargetMap targets;
    auto running = co_await client.list_containers(/*all=*/false);
    if (!running) co_return targets;
    for (const docker::ContainerSummary& container : *running) {
        if (!container.id || container.labels.empty()) continue;
        std::optional<engine::EngineMetricsTarget> target = labelled_metrics_target(container);
        if (!target) continue;
        target->host = co_await engine::engine_container_host(client, *container.id);
        std::string key = target->workload_id;
        targets.insert_or_assign(std::move(key), std::move(*target));
    }
    co_return targets;
}

}  // namespace

EngineStateTables process_engine_state_tables() {
    return EngineStateTables{
        .routes = engine::process_engine_routes(),
        .metrics_targets = engine::process_engine_metrics_targets(),
        .metrics_records = engine::process_engine_metrics_records(),
    };
}

asio::awaitable<docker::DockerModuleState> prepare_docker_module_state() {
    docker::DockerModuleState state;
    state.allowed_forward_hosts = containers::http_forward_allowed_hosts();
    state.process_runtime = under_process_runtime();

    auto client = docker::connect_docker();
    if (!client) {
        state.detail = state.process_runtime ? std::string(kProcessRuntimeDetail) : client.error().text();
        co_return state;
    }
    auto pinged = co_await client->ping();
    if (!pinged) {
        state.detail = state.process_runtime ? std::string(kProcessRuntimeDetail)
                                             : fmt::format("docker ping failed: {}", pinged.error().text());
        co_return state;
    }
    state.client = std::move(*client);
    state.detail = state.process_runtime ? kProcessRuntimeDetail : kDockerReachableDetail;
    co_return state;
}

asio::awaitable<void> restore_engine_state(EngineStateTables tables) {
    auto client = docker::connect_docker();
    if (!client) co_return;

    const auto routes = co_await running_engine_routes(*client);
    {
        auto guard = tables.routes.get().lock();
        // A process engine is no container, so the listing cannot speak for
        // it: its route stays until the process runtime removes it when the
        // engine stops, or the engine would drop out of the relay (and the
        // transfer cap would stop seeing it) on every reconnect.
        engine::EngineRouteMap process_routes;
        for (const auto& [port, route] : guard.routes()) {
            if (engine::is_process_workload(route.workload_id)) process_routes.emplace(port, route);
        }
        guard.clear();
        for (auto& [port, route] : process_routes) guard.insert(port, std::move(route));
        for (const auto& [port, route] : routes) guard.insert(port, route);
    }

    if (node::engine_runtime_name() != "docker") co_return;
    engine::EngineMetricsTargetMap targets = co_await running_engine_metrics_targets(*client);
    std::set<std::string, std::less<>> targeted;
    for (const auto& [workload_id, target] : targets) targeted.insert(workload_id);
    tables.metrics_targets.get().replace_all(std::move(targets));
    tables.metrics_records.get().retain_only(targeted);
}

asio::awaitable<StartupProbeResults> run_startup_probes(const router::ModuleContext& context, EngineStateTables tables) {
    docker::DockerModuleState docker_state = co_await prepare_docker_module_state();
    StartupProbeResults results{.docker = std::move(docker_state)};

    auto ready = co_await gateway::probe_lan_registry_readiness();
    results.lan_registry_ready = ready.has_value();

    // A listing that failed publishes nothing: the snapshot keeps what the
    // last successful listing saw (if any did).
    std::optional<std::vector<docker::ManagedContainer>> managed;
    if (results.docker.client) managed = co_await docker::try_list_managed_containers(*results.docker.client);

    co_await restore_engine_state(tables);
    if (managed) {
        docker::running_containers_digest(std::move(*managed));
    } else if (docker::running_containers_snapshot().digest.empty()) {
        // Nothing was ever recorded in this process: with Docker unavailable
        // the record is the empty list, with its digest, not no record at all.
        docker::running_containers_digest({});
    }

    if (context.inventory) {
        // Captures by reference only: GCC 12 destroys an owning job handed to a coroutine twice.
        auto rescan = [&context] { context.inventory->rescan(context.manifest_path); };
        co_await util::run_blocking(context.blocking.get(), std::move(rescan));
    }
    co_return results;
}

}  // namespace tamber_worker::connection
