// How every controller session introduces the worker: "worker:register" (who
// this worker is, what it can do, the signing request of its data gateway, the
// state of a self-update handover) and "worker:gpu_inventory", both queued
// before the session's writer starts. The image inventory that follows them
// belongs to the Docker side of the start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "connection/session.hpp"
#include "node/host_facts.hpp"
#include "util/json.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::connection {

// What the session's start-up probes found out.
struct AnnounceProbes {
    // The Docker Engine answered the probe.
    bool docker_reachable = false;
    // The LAN registry can serve images from containerd.
    bool lan_registry_ready = false;
};

inline constexpr std::string_view kRegisterType = "worker:register";
inline constexpr std::string_view kGpuInventoryType = "worker:gpu_inventory";
// The data gateway's private key in the identity directory.
inline constexpr std::string_view kDataGatewayKeyFile = "data_gateway_key.pem";

// Queues "worker:register" and then "worker:gpu_inventory" on the context's
// outbound queue. The files, the key generation and the GPU backend are read
// on the pool for blocking jobs. Fails, with nothing queued, only when the
// machine id cannot be read or the build information cannot be computed.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::WorkerError>> announce_worker(
    const SessionStartupInputs& inputs, const AnnounceProbes& probes);

// Everything the two payloads are built from, for the blocking builder.
struct AnnounceSources {
    std::string node_id;
    // The session address, "wss://{host}:{port}/ws/worker".
    std::string controller_url;
    const core::WorkerConfig& config;
    // None counts as a host without GPUs.
    gpu::GpuBackend* gpu = nullptr;
    AnnounceProbes probes;
    // Where the handover record lies.
    std::filesystem::path runtime_dir;
    node::HostFactsSources host_facts;
};

struct Announcement {
    json::Value register_payload;
    json::Value gpu_inventory_payload;
};

// Builds both payloads (blocking: reads files, may create the data gateway
// key, asks the GPU backend).
[[nodiscard]] std::expected<Announcement, core::WorkerError> build_announcement(const AnnounceSources& sources);

// The data gateway's certificate signing request, PEM. Off when
// TMBR_DATA_GATEWAY is "off". The key in the identity directory is created
// once (mode 0600, written whole) when the file is missing or blank, and reused
// by every later session; a request is built anew each time. Every failure is
// logged at ERROR and gives no request; a key file that exists but cannot be
// read or used is never replaced.
[[nodiscard]] std::optional<std::string> prepare_data_gateway_csr();

}  // namespace tamber_worker::connection
