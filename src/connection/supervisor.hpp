// The connection supervisor: the one long-lived task that keeps an enrolled
// worker connected to its controller. It starts the services that belong to an
// enrolled worker, completes the replacement side of a handover, and then runs
// controller sessions one after another, deciding after each how long to wait,
// where to connect next and whether the identity needs repair.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/config.hpp"
#include "connection/session.hpp"
#include "connection/supervisor_stop.hpp"
#include "enrollment/discovery.hpp"
#include "enrollment/enroll_flow.hpp"
#include "gateway/stream_tracker.hpp"
#include "node/handover.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::connection {

// Every wait of the supervisor; the defaults are the system's own, tests shorten them.
struct SupervisorTimings {
    // Passed to every session: the writer's ping period and the bound on connecting.
    std::chrono::steady_clock::duration keepalive = std::chrono::seconds(10);
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    // The first wait, and the wait after a session that ended or a repaired identity.
    std::chrono::steady_clock::duration first_wait = std::chrono::seconds(1);
    // The growing wait after connection errors never exceeds this.
    std::chrono::steady_clock::duration wait_cap = std::chrono::seconds(30);
    // After a rejected registration, a refusal or an identity that could not be repaired.
    std::chrono::steady_clock::duration refusal_wait = std::chrono::seconds(30);
    std::chrono::steady_clock::duration mismatch_wait = std::chrono::seconds(900);
    std::chrono::steady_clock::duration redirect_pause = std::chrono::milliseconds(250);
    // How long a handover replacement waits for its data gateway to bind.
    std::chrono::steady_clock::duration readiness_deadline = std::chrono::seconds(30);
    std::chrono::steady_clock::duration directed_discovery_window = std::chrono::seconds(5);
    std::chrono::steady_clock::duration broadcast_window = std::chrono::seconds(10);
    // An aborted handover's wait for the old generation, and its poll step.
    std::chrono::steady_clock::duration abort_window = std::chrono::seconds(120);
    std::chrono::steady_clock::duration abort_poll_step = std::chrono::milliseconds(250);
    // How long a session lives on once a handover began (old generation) or
    // was aborted (replacement), so that the command's reply still goes out.
    std::chrono::steady_clock::duration handover_yield_grace = std::chrono::seconds(1);
};

// The WARN line of a session that ended without a verdict (its `reason` and the
// wait before the next attempt are fields); a silent controller's session has
// the session's silence warning instead.
inline constexpr std::string_view kSessionLostWarning = "controller session lost; reconnecting";

// One controller session; the supervisor fills in the settings (its stop request included).
using SessionRunner =
    std::function<boost::asio::awaitable<std::expected<SessionOutcome, core::WorkerError>>(const SessionSettings&)>;

// A wait between attempts. The supervisor races it against its stop request.
using SupervisorSleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

// The LAN listeners: started once the worker has an identity; the model
// transfer listener is stopped while a handover asks this process to step
// aside and started again when it no longer does. Empty members do nothing.
struct ListenerControl {
    std::function<void()> start;
    std::function<void()> stop_transfer_listener;
    std::function<void()> restart_transfer_listener;
};

// How the supervisor reaches the rest of the process; every empty member means
// the process's own part. Tests replace what they need to observe.
struct SupervisorOptions {
    SupervisorTimings timings;
    // Empty: `run_controller_session` with the process's session services and
    // the modules `build_registry` makes.
    SessionRunner run_session;
    // The session's modules, made anew for every session; wired in at start-up.
    // Empty: none.
    RegistryFactory build_registry;
    // Empty: a steady timer.
    SupervisorSleep sleep;
    // Unix time in milliseconds, the source of the jitter. Empty: the system clock.
    std::function<std::int64_t()> now_ms;
    // Starts the detached tasks of an enrolled worker once, before the first
    // session. Empty: the certificate renewal task for `identity_dir`.
    std::function<void(const std::filesystem::path& identity_dir)> start_background_tasks;
    ListenerControl listeners;
    enrollment::DiscoveryOptions discovery;
    enrollment::ClaimPolling claim_polling;
    // Null: the process's handover signals and replacement operations.
    node::HandoverSignals* signals = nullptr;
    node::ReplacementHandover* handover = nullptr;
    // Ends the process at the end of an aborted handover. Empty: std::exit.
    // When it returns, the supervisor returns.
    std::function<void(int)> exit;
    // The inference streams an aborted handover waits for. Null: the process's tracker.
    gateway::GatewayStreamTracker* streams = nullptr;
};

// Runs until a stop is requested (a value) or an error ends the run (the
// error). It never ends by itself otherwise: after a refused tokenless
// re-enrollment it parks until the stop request, and an aborted handover ends
// the process with status 0.
[[nodiscard]] boost::asio::awaitable<std::expected<void, core::WorkerError>> run_connection_supervisor(
    core::WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu, boost::asio::thread_pool& blocking,
    SupervisorStop& stop, SupervisorOptions options = {});

}  // namespace tamber_worker::connection
