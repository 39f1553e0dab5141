// One controller session, from the connection attempt to the end of its
// teardown. The connection supervisor calls it once per attempt and turns the
// outcome into its next wait; everything built here lives exactly as long as
// this one connection.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/config.hpp"
#include "connection/inbound.hpp"
#include "connection/supervisor_stop.hpp"
#include "node/identity.hpp"
#include "router/module.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::connection {

// The session's own inputs, borrowed for the call.
struct SessionSettings {
    // "wss://{host}:{port}/ws/worker", as the supervisor chose it.
    std::string controller_url;
    node::WorkerIdentity identity;
    core::WorkerConfig config;
    std::shared_ptr<gpu::GpuBackend> gpu;
    // The writer's ping period; three of them are the reader's silence limit
    // and the writer's bound on one send.
    std::chrono::steady_clock::duration keepalive = std::chrono::seconds(10);
    // Bound on the whole connection set-up.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    // The supervisor's stop request, when there is one: once requested, the
    // reader loop ends with `Ended` and the full teardown runs. A request that
    // arrives while connecting takes effect when the connection is up (or has
    // failed), since connecting is bounded by `connect_timeout`.
    SupervisorStop* stop = nullptr;
};

// What the session runs between connecting and starting its modules.
struct SessionStartupInputs {
    const router::ModuleContext& context;
    const node::WorkerIdentity& identity;
    const core::WorkerConfig& config;
    const std::shared_ptr<gpu::GpuBackend>& gpu;
    std::string_view controller_url;
};

// The start-up probes and restorations of the host's state, then the
// announcement queued on the context's outbound queue ("worker:register",
// "worker:gpu_inventory", the image inventory). An error ends the session
// before anything has started.
using SessionStartup =
    std::function<boost::asio::awaitable<std::expected<void, core::WorkerError>>(const SessionStartupInputs&)>;

// The process's start-up steps.
[[nodiscard]] SessionStartup process_session_startup();

// The process-wide parts a session runs on.
struct SessionServices {
    // Where the session's and its modules' tasks run (the multi-threaded runtime).
    boost::asio::any_io_executor executor;
    std::reference_wrapper<boost::asio::thread_pool> blocking;
    std::shared_ptr<router::ModelInventory> inventory;
    // A fresh registry for every session.
    std::function<std::shared_ptr<const router::ModuleRegistry>()> build_registry;
    SessionStartup startup;
};

// A fresh registry of the session's modules, made for every session.
using RegistryFactory = std::function<std::shared_ptr<const router::ModuleRegistry>()>;

// The services of the running process, with the modules `build_registry`
// makes (none when it is empty).
[[nodiscard]] SessionServices process_session_services(const boost::asio::any_io_executor& executor,
                                                       boost::asio::thread_pool& blocking,
                                                       RegistryFactory build_registry);

// The warning when the controller has been silent for the reader's limit; the
// supervisor logs it when such a session has ended.
inline constexpr std::string_view kSilenceWarning = "controller WebSocket silent for three keepalives; reconnecting";
// Why a session ended (`SessionOutcome::reason` of `Ended`), where no frame tells.
inline constexpr std::string_view kSilenceReason = "no frame from the controller for three keepalive intervals";
inline constexpr std::string_view kWriteFailedReason = "the connection to the controller could not be written to";
inline constexpr std::string_view kStoppingReason = "the worker is stopping";
// The reason of a 4401 close frame that names none.
inline constexpr std::string_view kDefaultRefusalReason = "client certificate refused";
inline constexpr std::uint16_t kCloseRefused = 4401;
inline constexpr std::uint16_t kCloseProtocolMismatch = 4412;

// Connects, sets up, reads until the connection ends, and tears everything
// down in order: the writer, the receiving half, the command tasks (aborted
// and awaited), every module's shutdown in registry order, the modules' tasks
// (aborted, not awaited), then the inference pressure "set" flag. A
// `WorkerError` only when the session could not be established; nothing is
// left running then. Makes at most one connection.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionOutcome, core::WorkerError>> run_controller_session(
    const SessionSettings& settings, const SessionServices& services);

}  // namespace tamber_worker::connection
