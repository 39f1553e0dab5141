// The start-up of a worker that holds the node lock: the configuration and its
// checks, the GPU probe, the local state, the lighting replay, the health
// endpoint, the identity (enrolling the host when it has none), and finally
// the connection supervisor until a termination signal.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/config.hpp"
#include "connection/supervisor.hpp"
#include "gpu/backend.hpp"
#include "core/io_error.hpp"
#include "node/storage_roots.hpp"
#include "startup/enrollment.hpp"
#include "startup/led_replay.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::startup {

// What the blocking start-up job found.
struct StartupState {
    // The worker state file does not read (the remembered folder and the
    // lighting effects in it are left out; the file is left as it is).
    std::optional<core::IoError> worker_state_error;
    // Because its folder is refused (node::state_folder_refused): said at
    // start as the manifest's folder, not again.
    bool state_folder_refused = false;
    // Saving the local models folder failed (for another reason than that).
    std::optional<core::IoError> local_models_error;
    // The GPUs, or the text of the failure to list them.
    gpu::GpuResult<std::vector<gpu::GpuInfo>> inventory;
    // The primary model cache folder, as a whole path, and where it came from.
    std::string primary_folder;
    node::PrimarySource primary_source = node::PrimarySource::Default;
};

// Blocking. Reads the manifest (a missing or bad one counts as none), resolves
// the storage roots (creating the primary model folder), records a primary
// folder that a cache disk or a variable chose (made absolute) as the local
// models folder, and lists the GPUs.
[[nodiscard]] StartupState prepare_startup_state(const std::filesystem::path& manifest, const gpu::GpuBackend& gpu);

// The connection supervisor as the final wait runs it.
using SupervisorRunner = std::function<boost::asio::awaitable<std::expected<void, core::WorkerError>>(
    core::WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu, connection::SupervisorStop& stop)>;

// The parts of the process start-up reaches; every empty member means the
// process's own. Tests replace what they need to observe.
struct RunWorkerOptions {
    std::function<std::shared_ptr<gpu::GpuBackend>()> make_gpu_backend;
    // Empty: the health endpoint on the configured address.
    std::function<void(const core::WorkerConfig&)> start_health_endpoint;
    // Empty: the process's lighting state (and its hardware).
    std::shared_ptr<lighting::LedSharedState> led_state;
    EnrollmentLoopOptions enrollment;
    SupervisorRunner run_supervisor;
    // Empty: SIGTERM or SIGINT.
    std::function<boost::asio::awaitable<void>()> wait_for_signal;
    // How long a stopping supervisor may take to end its session cleanly.
    std::chrono::steady_clock::duration supervisor_stop_limit = std::chrono::seconds(10);
};

// Steps after the node lock, to the end of the process's work: success after a
// termination signal (or after the explicit-token wait), else the error that
// stopped start-up or ended the supervisor.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::WorkerError>> run_worker(boost::asio::thread_pool& blocking,
                                                                                 RunWorkerOptions options = {});

}  // namespace tamber_worker::startup
