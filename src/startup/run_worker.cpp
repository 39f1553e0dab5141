#include "startup/run_worker.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/environment.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory.hpp"
#include "core/build_info.hpp"
#include "enrollment/controller_url.hpp"
#include "gateway/admission.hpp"
#include "gateway/ports.hpp"
#include "gpu/backend_error_log.hpp"
#include "gpu/privilege.hpp"
#include "node/engine_runtime.hpp"
#include "node/health.hpp"
#include "node/host_facts.hpp"
#include "node/identity.hpp"
#include "node/systemd_notify.hpp"
#include "node/trusted_file.hpp"
#include "util/log.hpp"
#include "node/manifest.hpp"
#include "core/panic.hpp"
#include "startup/listeners.hpp"
#include "startup/session_modules.hpp"
#include "startup/settings_check.hpp"
#include "startup/shutdown_signal.hpp"
#include "node/storage_roots.hpp"
#include "core/task.hpp"
#include "node/handover.hpp"
#include "util/blocking.hpp"
#include "util/exception_text.hpp"
#include "node/worker_state.hpp"
#include "protocol/container_commands.hpp"
#include "selfupdate/host_update.hpp"

namespace tamber_worker::startup {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Outcome = std::expected<void, core::WorkerError>;

const log::Target run_worker_logger{"tamber_worker::startup::run_worker"};

struct GpuProbe {
    std::shared_ptr<gpu::GpuBackend> backend;
    GpuFacts facts;
    std::optional<std::string> error;
};

GpuProbe probe_gpus(const std::function<std::shared_ptr<gpu::GpuBackend>()>& make) {
    GpuProbe probe;
    probe.backend = make ? make() : gpu::make_gpu_backend();
    if (auto count = probe.backend->device_count()) {
        probe.facts.device_count = *count;
    } else {
        probe.error = count.error();
    }
    probe.facts.backend_name = probe.backend->name();
    probe.facts.driver_version = probe.backend->driver_version();
    return probe;
}

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// A worker state file that does not read: said once, with what the worker
// does instead. The file is never written over while it does not read, so the
// remembered folder in it is used again once it is repaired.
void warn_unreadable_worker_state(const std::filesystem::path& manifest, const core::IoError& error,
                                  std::string_view primary) {
    const std::string path = node::worker_state_path(manifest).string();
    run_worker_logger.warn(
        "the worker state does not read; the remembered cache folder and lighting effects in it are left out until "
        "it is fixed",
        {{"path", path},
         {"error", error.text},
         {"using", fmt::format("{} as the primary cache folder, no lighting replay; the file is left as it is and "
                               "read again at the next start",
                               primary)},
         {"fix", fmt::format("repair {} (its localModelsPath is the remembered folder), or remove it to start "
                             "afresh",
                             path)}});
}

// The state job and the lighting replay; neither can stop start-up.
asio::awaitable<void> restore_local_state(asio::thread_pool& blocking, const gpu::GpuBackend& gpu,
                                          lighting::LedSharedState& led_state) {
    const std::filesystem::path manifest = node::manifest_path();
    std::vector<gpu::GpuInfo> inventory;
    bool unreadable_state = false;
    try {
        auto job = [&manifest, &gpu] { return prepare_startup_state(manifest, gpu); };
        StartupState state = co_await util::run_blocking(blocking, std::move(job));
        if (state.worker_state_error) {
            unreadable_state = true;
            // A folder refused was said at start, as the manifest's, with the
            // state beside it; so was a state on a disk that is not mounted
            // with the manifest beside it: each said once.
            if (!state.state_folder_refused &&
                (!node::on_unmounted_disk(node::worker_state_path(manifest)) || !node::on_unmounted_disk(manifest))) {
                warn_unreadable_worker_state(manifest, *state.worker_state_error, state.primary_folder);
            }
        }
        log_primary_cache_folder(manifest, state.primary_folder, state.primary_source);
        // A manifest path naming a folder (no place for the state beside it) was said with the manifest.
        if (state.local_models_error && state.local_models_error->kind != core::IoError::Kind::InvalidInput) {
            // The error may not name the file (a worker without root cannot write it).
            run_worker_logger.warn("could not save local models folder; continuing with resolved configuration",
                                   {{"error", state.local_models_error->text},
                                    {"path", node::worker_state_path(manifest).string()}});
        }
        if (state.inventory) {
            inventory = std::move(*state.inventory);
        } else if (gpu::backend_error_changed(state.inventory.error())) {
            // Not the GPU probe's failure again, which start-up has just logged.
            run_worker_logger.warn("could not inventory GPUs for durable LED replay", {{"error", state.inventory.error()}});
        }
    } catch (...) {
        run_worker_logger.warn("worker local-state startup task failed; continuing without LED replay",
                    {{"error", util::exception_text(std::current_exception())}});
    }

    try {
        // A handover replacement's predecessor still drives the cards: it only
        // learns which effect each card shows.
        const LedReplayMode mode =
            node::HandoverEnv::from_env() ? LedReplayMode::RememberOnly : LedReplayMode::Apply;
        auto job = [&manifest, &inventory, &led_state, mode] {
            return replay_durable_led_effects(manifest, inventory, led_state, mode);
        };
        auto replayed = co_await util::run_blocking(blocking, std::move(job));
        if (replayed) {
            run_worker_logger.info("durable LED effects replayed", {{"count", *replayed}});
        } else if (!unreadable_state) {
            // A state file that does not read was said above, with what it leaves out.
            run_worker_logger.warn("could not read durable LED state; continuing without replay",
                        {{"error", replayed.error().text}});
        }
    } catch (...) {
        run_worker_logger.warn("durable LED replay task failed", {{"error", util::exception_text(std::current_exception())}});
    }
}

// An address that the check refuses is kept, so that start-up reports it; one
// whose host and port cannot be taken out, or whose host names none, could
// never be connected to. A lone word without a scheme, port or domain
// ("notaurl"; localhost aside) is taken for a mistake rather than a host:
// such a host is given as wss://NAME.
bool controller_address_usable(std::string_view address) {
    if (!enrollment::check_controller_url(address)) return true;
    const auto host_port = enrollment::controller_host_port(address);
    // The host must be an IP address or a DNS name, as for any host the worker is told of.
    if (!host_port || protocol::check_probe_host(host_port->host)) return false;
    const bool lone_word = address.find("://") == std::string_view::npos &&
                           address.find_first_of(".:[") == std::string_view::npos && address != "localhost";
    return !lone_word;
}

// Writes what the listeners let in to their files once a minute when it
// changed, so that a restart (or a crash) forgets at most a minute of it.
asio::awaitable<void> keep_let_in_memories(asio::thread_pool& blocking, std::filesystem::path state_folder) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::minutes(1));
        co_await timer.async_wait(asio::use_awaitable);
        auto saving = [&state_folder] { gateway::save_let_in_memories(state_folder); };
        co_await util::run_blocking(blocking, std::move(saving));
    }
}

asio::awaitable<void> termination_signal(const RunWorkerOptions& options) {
    if (options.wait_for_signal) {
        auto wait = options.wait_for_signal();
        co_await std::move(wait);
    } else {
        co_await wait_for_shutdown_signal();
    }
}

asio::awaitable<void> never_ending() {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// How the wait for enrollment ended.
enum class EnrollmentEnd { Enrolled, ExplicitTokenWaitEnded, Signalled };

// Not enrolled: one of the loops, chosen by the configuration, until the host
// is enrolled or a termination signal ends the wait (the loops themselves
// never give up).
asio::awaitable<std::expected<EnrollmentEnd, core::WorkerError>> enroll_at_startup(const core::WorkerConfig& config,
                                                                                const GpuFacts& gpu,
                                                                                asio::thread_pool& blocking,
                                                                                const RunWorkerOptions& options) {
    node::set_health_enrollment_mode(true);
    node::health_state().set_controller_count(0);

    EnrollmentLoopOptions loop = options.enrollment;
    // The LAN loop's explicit-token wait ends with the signal that ends the
    // race below; it only notes that it was reached.
    auto explicit_token_wait = std::make_shared<std::atomic<bool>>(false);
    loop.wait_for_signal = [explicit_token_wait]() -> asio::awaitable<void> {
        explicit_token_wait->store(true);
        co_await never_ending();
    };
    if (config.self_enroll_file) {
        if (config.controller_urls.empty()) {
            co_return std::unexpected(
                core::WorkerError::config("TMBR_SELF_ENROLL_FILE requires a controller URL in TMBR_CONTROLLER_URLS"));
        }
        (void)node::notify_systemd_status("Waiting for enrollment: a token in " + *config.self_enroll_file);
        auto race = run_local_token_enrollment(config, std::move(loop)) || termination_signal(options);
        const auto first = co_await std::move(race);
        co_return first.index() == 0 ? EnrollmentEnd::Enrolled : EnrollmentEnd::Signalled;
    }
    if (!config.controller_urls.empty() || config.discovery_enabled) {
        // With discovery off the configured controllers are asked directly.
        (void)node::notify_systemd_status(config.discovery_enabled
                                              ? "Waiting for enrollment: LAN discovery of a controller"
                                              : "Waiting for enrollment: asking the configured controllers");
        auto race = run_lan_enrollment(config, gpu, blocking, std::move(loop)) || termination_signal(options);
        const auto first = co_await std::move(race);
        if (first.index() == 0) co_return std::get<0>(first) ? EnrollmentEnd::Enrolled : EnrollmentEnd::ExplicitTokenWaitEnded;
        co_return explicit_token_wait->load() ? EnrollmentEnd::ExplicitTokenWaitEnded : EnrollmentEnd::Signalled;
    }
    co_return std::unexpected(core::WorkerError::config(
        "worker is not enrolled and LAN discovery is disabled: enroll it with `tamber-worker enroll --controller "
        "wss://HOST:PORT --token-stdin`, set TMBR_CONTROLLER_URLS (with TMBR_SELF_ENROLL_FILE for a token file the "
        "controller publishes), or turn LAN discovery on (DISCOVERY_ENABLED unset)"));
}

using SharedOutcome = std::shared_ptr<std::optional<Outcome>>;

asio::awaitable<void> supervise(SupervisorRunner runner, core::WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu,
                                std::shared_ptr<connection::SupervisorStop> stop, SharedOutcome outcome) {
    auto operation = runner(std::move(config), std::move(gpu), *stop);
    *outcome = co_await std::move(operation);
}

// The supervisor against a termination signal. On a signal the supervisor is
// asked to stop, so that its session ends in order (command tasks cancelled,
// module shutdown hooks awaited), and is given a bounded time for it.
asio::awaitable<Outcome> final_wait(core::WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu,
                                    asio::thread_pool& blocking, const RunWorkerOptions& options) {
    const auto executor = co_await asio::this_coro::executor;
    SupervisorRunner runner = options.run_supervisor;
    if (!runner) {
        runner = [&blocking, executor](core::WorkerConfig settings, std::shared_ptr<gpu::GpuBackend> backend,
                                       connection::SupervisorStop& stop) {
            connection::SupervisorOptions supervisor_options;
            supervisor_options.build_registry = build_session_registry;
            supervisor_options.listeners = process_listener_control(executor, blocking);
            return connection::run_connection_supervisor(std::move(settings), std::move(backend), blocking, stop,
                                                         std::move(supervisor_options));
        };
    }
    auto stop = std::make_shared<connection::SupervisorStop>();
    auto outcome = std::make_shared<std::optional<Outcome>>();
    const core::TaskHandle supervisor = core::spawn_task(executor, "connection supervisor",
                                             supervise(std::move(runner), std::move(config), std::move(gpu), stop,
                                                       outcome));

    // Each race is built before it is awaited: GCC 12 destroys the argument
    // temporaries of an awaited expression twice when the frame is destroyed.
    auto signal = termination_signal(options);
    auto first_end = supervisor.wait() || std::move(signal);
    const auto first = co_await std::move(first_end);
    if (first.index() == 0) {
        if (!*outcome) {
            // The task logged its own failure.
            co_return std::unexpected(core::WorkerError::config("the connection supervisor failed"));
        }
        co_return std::move(**outcome);
    }

    run_worker_logger.info("shutting down");
    stop->request();
    asio::steady_timer limit(executor, options.supervisor_stop_limit);
    auto stopped_or_limit = supervisor.wait() || limit.async_wait(asio::use_awaitable);
    const auto ended = co_await std::move(stopped_or_limit);
    if (ended.index() != 0) {
        run_worker_logger.warn("the controller session did not end in time; exiting without it");
        supervisor.abort();
    }
    co_return Outcome{};
}

}  // namespace

StartupState prepare_startup_state(const std::filesystem::path& manifest, const gpu::GpuBackend& gpu) {
    std::optional<node::Manifest> node_manifest;
    if (auto read = node::Manifest::from_json(manifest)) {
        node_manifest = std::move(*read);
    }
    std::optional<core::IoError> state_error;
    {
        const std::lock_guard guard(node::worker_state_lock());
        if (auto state = node::load_worker_state(node::worker_state_path(manifest)); !state) {
            state_error = std::move(state.error());
        }
    }
    const bool state_folder_refused = state_error && node::state_folder_refused(manifest);
    const node::CacheRoots roots = node::CacheRoots::resolve_creating_primary(node_manifest);
    // A primary whose path others may change was said by the path check
    // (node/path_trust) as the roots were resolved; nothing more to say here.
    // Remembered as a whole path: a relative one would name another folder
    // from another working directory.
    std::error_code no_base;
    std::filesystem::path primary = std::filesystem::absolute(roots.primary.host_path, no_base);
    if (no_base) primary = roots.primary.host_path;
    std::optional<core::IoError> local_models_error;
    // Only a folder someone chose is remembered: the default, a remembered
    // folder and the fallback for one that cannot serve are not news.
    const bool chosen = roots.primary_source == node::PrimarySource::CacheDisk ||
                        roots.primary_source == node::PrimarySource::CacheHostPath ||
                        roots.primary_source == node::PrimarySource::HfHome;
    // A state file that does not read is not written over (a save needs it read);
    // a folder standing in for a disk that is not mounted is never remembered.
    if (chosen && !state_error && !roots.stands_in_for_unmounted_disk) {
        if (auto saved = node::persist_local_models_path(manifest, primary.string()); !saved) {
            local_models_error = std::move(saved.error());
        }
    }
    return {.worker_state_error = std::move(state_error),
            .state_folder_refused = state_folder_refused,
            .local_models_error = std::move(local_models_error),
            .inventory = gpu.inventory(),
            .primary_folder = primary.string(),
            .primary_source = roots.primary_source};
}

asio::awaitable<Outcome> run_worker(asio::thread_pool& blocking, RunWorkerOptions options) {
    // The settings first: a start they end ends at once, before the
    // executable is read whole for its digest (seconds on a large binary).
    auto read_config = core::WorkerConfig::from_env(controller_address_usable, node::judged_node_id_store());
    if (!read_config) {
        co_return std::unexpected(std::move(read_config.error()));
    }
    core::WorkerConfig config = std::move(*read_config);
    for (const std::string& address : config.controller_urls) {
        if (auto checked = enrollment::check_controller_url(address); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
    }

    // The executable is read whole for its digest (seconds for a large one) on
    // the blocking pool while the start goes on; it waits for the digest once
    // its health endpoint serves, before anything sends it.
    asio::post(blocking, [] { (void)core::BuildInfo::current(); });
    namespace built = core::build_constants;
    run_worker_logger.info("worker starting", {{"version", built::build_id},
                                    {"build_profile", core::build_profile_log(built::profile)},
                                    {"built_at", built::built_at},
                                    {"commit", built::commit},
                                    {"dirty", built::dirty},
                                    {"protocol_revision", built::protocol_revision}});
    core::install_panic_hook();
    // Every session's models event and registration read this inventory.
    router::install_process_model_inventory(cache::process_cache_model_inventory());

    check_settings_at_start(config);

    // References only: GCC 12 may destroy a non-trivial capture of a coroutine argument twice.
    auto probe_job = [&options] { return probe_gpus(options.make_gpu_backend); };
    GpuProbe probe = co_await util::run_blocking(blocking, std::move(probe_job));
    run_worker_logger.info("gpu probe", {{"node_id", config.node_id},
                              {"gpu_count", probe.facts.device_count},
                              {"gpu_error", optional_text(probe.error)}});
    // This line says it; later queries log the backend's error only when it changes.
    (void)gpu::backend_error_changed(probe.error);

    if (!gpu::running_as_root()) {
        run_worker_logger.warn(
            "not running as root (euid != 0) \u2014 GPU clock/power control (NVML writes) and native LED locate are "
            "DISABLED. Run the worker as root to pin NVIDIA clock frequency; monitoring and model serving still work.");
    }

    const std::shared_ptr<lighting::LedSharedState> led_state =
        options.led_state ? options.led_state : lighting::process_led_state();
    auto restore = restore_local_state(blocking, *probe.backend, *led_state);
    co_await std::move(restore);

    // Whether the host is enrolled is known before the health endpoint
    // answers: a provisioning script that polls it from its first answer is
    // never told "worker" on a host that still awaits enrollment.
    auto identity = node::load_identity(node::identity_dir());
    if (!identity && identity.error().kind != core::WorkerError::Kind::NotEnrolled) {
        co_return std::unexpected(std::move(identity.error()));
    }
    if (!identity) node::set_health_enrollment_mode(true);

    if (options.start_health_endpoint) {
        options.start_health_endpoint(config);
    } else {
        (void)core::spawn_task(co_await asio::this_coro::executor, "health endpoint",
                         node::run_health_endpoint(config.health_bind, config.health_port));
    }

    // Enrollment, every registration and the host status send the digest.
    auto digest_job = [] { return core::BuildInfo::current(); };
    auto build = co_await util::run_blocking(blocking, std::move(digest_job));
    if (!build) {
        // Without /proc (not mounted in a container or chroot) the worker cannot read itself there.
        co_return std::unexpected(core::WorkerError::io(fmt::format(
            "/proc/self/exe: {}: the worker reads its own executable there for the digest it reports; mount the "
            "kernel's /proc file system (mount -t proc proc /proc)",
            build.error().message())));
    }
    run_worker_logger.info("executable digest", {{"artifact_sha256", build->artifact_sha256}});

    // Enrollment and every registration send it: a file that cannot be made (a
    // worker without root) would fail them again and again, for ever.
    auto machine_id = co_await util::run_blocking(blocking, [] { return node::read_machine_id(); });
    if (!machine_id) co_return std::unexpected(std::move(machine_id.error()));
    if (!identity) {
        auto enrollment = enroll_at_startup(config, probe.facts, blocking, options);
        auto enrolled = co_await std::move(enrollment);
        if (!enrolled) {
            co_return std::unexpected(std::move(enrolled.error()));
        }
        if (*enrolled == EnrollmentEnd::Signalled) {
            run_worker_logger.info("shutting down");
            co_return Outcome{};
        }
        if (*enrolled == EnrollmentEnd::ExplicitTokenWaitEnded) {
            co_return Outcome{};
        }
    }

    // The listeners start within the session: what they let in before a
    // restart is remembered from the start.
    // In a folder refused (said at start, as the manifest's) or on a disk
    // that is not mounted (said with the manifest) they are neither read nor
    // written.
    const std::filesystem::path manifest = node::manifest_path();
    const std::filesystem::path state_folder = node::worker_state_path(manifest).parent_path();
    auto restoring = [&state_folder, &manifest] {
        if (node::state_folder_refused(manifest) || node::on_unmounted_disk(state_folder)) return false;
        gateway::restore_let_in_memories(state_folder);
        return true;
    };
    const bool remembered = co_await util::run_blocking(blocking, std::move(restoring));
    core::TaskHandle keeping;
    if (remembered) {
        keeping = core::spawn_task(co_await asio::this_coro::executor, "let-in memory",
                                   keep_let_in_memories(blocking, state_folder));
    }
    auto wait = final_wait(std::move(config), std::move(probe.backend), blocking, options);
    Outcome outcome = co_await std::move(wait);
    if (remembered) {
        keeping.abort();
        auto saving = [&state_folder] { gateway::save_let_in_memories(state_folder); };
        co_await util::run_blocking(blocking, std::move(saving));
    }
    co_return std::move(outcome);
}

}  // namespace tamber_worker::startup
