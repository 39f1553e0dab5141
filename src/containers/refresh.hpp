// The docker module's periodic task: every 60 seconds the running-container
// snapshot is refreshed and the GPU claims are reconciled with the containers
// Docker runs, so that GPUs of engines started before this worker count as
// held, and GPUs of containers that stopped without an event are let go.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"
#include "engine/gpu_claims.hpp"

namespace tamber_worker::containers {

inline constexpr std::chrono::seconds kContainerRefreshPeriod{60};

// The GPU indices of a container's device requests: every "DeviceIDs" text
// that reads as an unsigned 32-bit number (GPU UUIDs are passed over).
[[nodiscard]] std::vector<std::uint32_t> device_request_gpu_indices(const json::Value& inspect);

// One pass: ends the claims of containers no longer running (never a process
// workload's, never one already ended) and adopts the GPUs of running managed
// containers that have no claim at all. A failed listing changes nothing.
[[nodiscard]] boost::asio::awaitable<void> reconcile_gpu_claims(const docker::DockerClient& client,
                                                                engine::GpuClaims& claims);

// The task body: a reconciliation at once, then every `period` a snapshot
// refresh followed by a reconciliation. Runs until the session aborts it.
[[nodiscard]] boost::asio::awaitable<void> run_container_refresh(
    docker::DockerClient client, std::chrono::steady_clock::duration period = kContainerRefreshPeriod,
    engine::GpuClaims* claims = nullptr);

}  // namespace tamber_worker::containers
