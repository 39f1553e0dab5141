#include "connection/supervisor.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connection/abort_finalization.hpp"
#include "node/systemd_notify.hpp"
#include "enrollment/controller_url.hpp"
#include "gateway/ports.hpp"
#include "gpu/backend.hpp"
#include "node/health.hpp"
#include "node/host_facts.hpp"
#include "node/identity.hpp"
#include "util/log.hpp"
#include "protocol/envelope.hpp"
#include "enrollment/renewal.hpp"
#include "enrollment/self_enroll.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "tls/pinned.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::connection {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Flag = node::HandoverSignals::Flag;

static const log::Target supervisor_logger{"tamber_worker::connection::supervisor"};

// How a TLS error reads when the controller no longer presents the CA this
// identity pins.
constexpr std::string_view kDeadPinMarker = "SPKI pin not found in server chain";

// What the operator runs to join this host again, with the address this
// attempt used; the token goes through standard input, out of the process list.
std::string join_command(std::string_view url) {
    return fmt::format("echo <token> | tamber-worker enroll --controller {} --token-stdin", url);
}

std::string refused_without_local_token_text(std::string_view url) {
    return fmt::format(
        "this node was removed or its certificate revoked — re-enroll with a fresh token (create an enrollment "
        "token on the controller, then on this host run 'rm -rf {}' and '{}'). Backing off 30s.",
        node::identity_dir().string(), join_command(url));
}

// `enroll` keeps an identity that is there, so the old one must go first.
std::string ca_not_recoverable_text(std::string_view url) {
    return fmt::format(
        "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — generate a "
        "fresh token and run '{}' after stopping the worker and removing the old identity ('rm -rf {}'; enroll "
        "keeps an identity that is there), then start the worker again",
        join_command(url), node::identity_dir().string());
}

// The mode as log lines name it: the variant's name, not its lower-case wire text.
std::string_view mode_log_name(protocol::EnrollmentMode mode) {
    switch (mode) {
        case protocol::EnrollmentMode::Disabled: return "Disabled";
        case protocol::EnrollmentMode::Approval: return "Approval";
        case protocol::EnrollmentMode::Automatic: return "Automatic";
    }
    return "Disabled";
}

// A wait as log fields show it: "250ms", "1s", "2.731s", "900s".
std::string wait_text(Clock::duration wait) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (text.back() == '0') text.pop_back();
    return text + "s";
}

asio::awaitable<void> sleep_on_steady_timer(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

void start_renewal(const std::filesystem::path& dir, const asio::any_io_executor& executor) {
    // Detached: renewal runs for the life of the process and ends it on its own failures.
    (void)core::spawn_task(executor, "certificate renewal", enrollment::renew_certificate_task(dir));
}

// Where the attempt loop goes after acting on a session's result.
enum class Next { AtOnce, Backoff, Park };

enum class Repair { IdentityReplaced, IdentityKept, TokenRequired };

class Supervisor {
public:
    Supervisor(core::WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu, asio::thread_pool& blocking,
               SupervisorStop& stop, SupervisorOptions options, asio::any_io_executor executor)
        : config_(std::move(config)),
          gpu_(std::move(gpu)),
          blocking_(blocking),
          stop_(stop),
          options_(std::move(options)),
          timings_(options_.timings),
          signals_(options_.signals != nullptr ? *options_.signals : node::handover_signals()),
          handover_(options_.handover != nullptr ? *options_.handover : node::process_replacement_handover()),
          executor_(std::move(executor)) {
        if (!options_.run_session) {
            auto services = std::make_shared<SessionServices>(process_session_services(executor_, blocking_, options_.build_registry));
            options_.run_session = [services](const SessionSettings& settings) {
                return run_controller_session(settings, *services);
            };
        }
        if (!options_.sleep) options_.sleep = sleep_on_steady_timer;
        if (!options_.now_ms) options_.now_ms = [] { return protocol::unix_now_ms(); };
        if (!options_.start_background_tasks) {
            options_.start_background_tasks = [executor = executor_](const std::filesystem::path& dir) {
                start_renewal(dir, executor);
            };
        }
        if (!options_.exit) options_.exit = [](int status) { core::end_process(status); };
    }

    asio::awaitable<std::expected<void, core::WorkerError>> run() {
        const std::filesystem::path dir = node::identity_dir();
        auto loading = load(dir);
        auto first = co_await std::move(loading);
        if (!first) co_return std::unexpected(std::move(first.error()));
        options_.start_background_tasks(dir);
        if (options_.listeners.start) options_.listeners.start();

        auto ready = co_await replacement_readiness();
        if (!ready) co_return ready;

        for (;;) {
            if (stop_.requested()) co_return std::expected<void, core::WorkerError>{};
            // Awaitables are built in a statement of their own: GCC 12 may
            // destroy temporaries of a co_await expression twice.
            auto loading = load(node::identity_dir());
            auto identity = co_await std::move(loading);
            if (!identity) co_return std::unexpected(std::move(identity.error()));
            std::optional<std::string> url = co_await choose_url(*identity);
            if (!url) co_return std::expected<void, core::WorkerError>{};
            supervisor_logger.info("connecting", {{"url", *url}});
            auto connecting = notify_status(fmt::format("Connecting to {}", *url));
            co_await std::move(connecting);

            // The session's own stop: the supervisor's, or a handover that
            // asks this old generation's session to step aside.
            SupervisorStop session_stop;
            SessionSettings settings{
                .controller_url = *url,
                .identity = *identity,
                .config = config_,
                .gpu = gpu_,
                .keepalive = timings_.keepalive,
                .connect_timeout = timings_.connect_timeout,
                .stop = &session_stop,
            };
            auto session = options_.run_session(settings);
            auto watch = stop_session_when_yielding(session_stop);
            std::expected<SessionOutcome, core::WorkerError> result = co_await run_watched(std::move(session), std::move(watch));
            if (stop_.requested()) co_return std::expected<void, core::WorkerError>{};
            // Everything the session built has just been freed: hand it back
            // to the system, so that a flapping link does not grow the worker.
            auto release = [] { core::release_free_memory(); };
            co_await util::run_blocking(blocking_, std::move(release));

            if (signals_.is_set(Flag::ReplacementAbortRequested)) {
                // No session is ever started again: the replacement ends here.
                auto finishing = finish_handover_abort(abort_finalization_options());
                co_return co_await std::move(finishing);
            }
            if (signals_.is_set(Flag::HandoverActive)) {
                if (!co_await yield_connection()) co_return std::expected<void, core::WorkerError>{};
                continue;
            }

            Next next = co_await act_on(result, *url, *identity);
            if (next == Next::Park) {
                co_await stop_.wait();
                co_return std::expected<void, core::WorkerError>{};
            }
            if (next == Next::Backoff && !co_await backoff_sleep()) co_return std::expected<void, core::WorkerError>{};
        }
    }

private:
    // Identity files are read on the pool for blocking jobs. Jobs borrow what
    // they use (they run to their end before this frame resumes): under GCC 12
    // a job that owns a non-trivial capture has it destroyed twice.
    asio::awaitable<std::expected<node::WorkerIdentity, core::WorkerError>> load(std::filesystem::path dir) {
        auto read = [&dir] { return node::load_identity(dir); };
        co_return co_await util::run_blocking(blocking_, std::move(read));
    }

    // Runs `operation` unless the stop request comes first; nothing then (the
    // operation is cancelled).
    template <class T>
    asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> operation) {
        using namespace asio::experimental::awaitable_operators;
        auto first = co_await (std::move(operation) || stop_.wait());
        if (first.index() != 0) co_return std::nullopt;
        co_return std::get<0>(std::move(first));
    }

    // False when the stop request cut the wait short.
    asio::awaitable<bool> pause(Clock::duration duration) {
        using namespace asio::experimental::awaitable_operators;
        if (stop_.requested()) co_return false;
        asio::awaitable<void> sleep = options_.sleep(duration);
        auto first = co_await (std::move(sleep) || stop_.wait());
        co_return first.index() == 0 && !stop_.requested();
    }

    asio::awaitable<std::expected<void, core::WorkerError>> replacement_readiness() {
        if (!node::HandoverEnv::from_env() || signals_.is_set(Flag::ReplacementCommitted)) {
            co_return std::expected<void, core::WorkerError>{};
        }
        const Clock::time_point deadline = Clock::now() + timings_.readiness_deadline;
        auto binding = gateway::wait_for_gateway_bound(deadline);
        std::optional<bool> bound = co_await unless_stopped(std::move(binding));
        if (!bound) co_return std::expected<void, core::WorkerError>{};
        if (!*bound) {
            co_return std::unexpected(
                core::WorkerError::config("replacement data gateway did not bind before the readiness deadline"));
        }
        node::ReplacementHandover& handover = handover_;
        auto advance = [&handover] { return handover.advance_replacement_handover(node::HandoverState::ReplacementReady); };
        auto advanced = co_await util::run_blocking(blocking_, std::move(advance));
        if (!advanced) co_return std::unexpected(core::WorkerError::config(advanced.error().display()));
        co_return std::expected<void, core::WorkerError>{};
    }

    // The session address of this attempt; nothing when a stop request ended the search.
    asio::awaitable<std::optional<std::string>> choose_url(const node::WorkerIdentity& identity) {
        if (pending_redirect_) {
            std::string url = std::move(*pending_redirect_);
            pending_redirect_.reset();
            co_return url;
        }
        const std::vector<std::string>& urls = config_.controller_urls;
        if (!urls.empty()) co_return enrollment::controller_session_url(urls[url_cursor_ % urls.size()]);
        if (!identity.meta.controller_url.empty()) co_return enrollment::controller_session_url(identity.meta.controller_url);
        if (config_.discovery_enabled) {
            auto search = enrollment::broadcast_discover_first(config_.cluster, config_.discovery_port, timings_.broadcast_window,
                                                   options_.discovery);
            std::optional<std::optional<enrollment::DiscoveredController>> found = co_await unless_stopped(std::move(search));
            if (!found) co_return std::nullopt;
            if (*found) co_return enrollment::controller_ws_url((*found)->host, (*found)->mtls_port);
        }
        // The placeholder address: the attempt fails and takes its backoff.
        co_return enrollment::controller_session_url(identity.meta.controller_url);
    }

    // Requests the session's stop once the supervisor stops, or once a
    // handover began or was aborted in this process (after a grace for the
    // command's reply); then waits until the session has ended and cancels
    // this wait.
    asio::awaitable<void> stop_session_when_yielding(SupervisorStop& session_stop) {
        using namespace asio::experimental::awaitable_operators;
        auto handover = handover_began();
        co_await (stop_.wait() || std::move(handover));
        session_stop.request();
        asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
    }

    // A handover began in this old generation, or this replacement's
    // handover was aborted: either way the session has no future.
    asio::awaitable<void> handover_began() {
        using namespace asio::experimental::awaitable_operators;
        auto handing_over = node::wait_for_handover_signal(signals_, Flag::HandoverActive, true);
        auto aborted = node::wait_for_handover_signal(signals_, Flag::ReplacementAbortRequested, true);
        co_await (std::move(handing_over) || std::move(aborted));
        // A timer of its own: the grace is no wait between sessions.
        auto grace = sleep_on_steady_timer(timings_.handover_yield_grace);
        co_await std::move(grace);
    }

    // The session's result; the watch never ends first.
    static asio::awaitable<std::expected<SessionOutcome, core::WorkerError>> run_watched(
        asio::awaitable<std::expected<SessionOutcome, core::WorkerError>> session, asio::awaitable<void> watch) {
        using namespace asio::experimental::awaitable_operators;
        auto first = co_await (std::move(session) || std::move(watch));
        if (first.index() != 0) co_return std::unexpected(core::WorkerError::config("session watch ended first"));
        co_return std::get<0>(std::move(first));
    }

    // The old generation asked this session to step aside for a handover.
    // False when stopped while waiting for the handover to end.
    asio::awaitable<bool> yield_connection() {
        if (options_.listeners.stop_transfer_listener) options_.listeners.stop_transfer_listener();
        signals_.set(Flag::SessionYielded, true);
        auto withdrawal = node::wait_for_handover_signal(signals_, Flag::HandoverActive, false);
        std::optional<std::monostate> withdrawn = co_await unless_void_stopped(std::move(withdrawal));
        if (!withdrawn) co_return false;
        if (options_.listeners.restart_transfer_listener) options_.listeners.restart_transfer_listener();
        next_wait_ = timings_.first_wait;
        co_return true;
    }

    asio::awaitable<std::optional<std::monostate>> unless_void_stopped(asio::awaitable<void> operation) {
        using namespace asio::experimental::awaitable_operators;
        auto first = co_await (std::move(operation) || stop_.wait());
        if (first.index() != 0) co_return std::nullopt;
        co_return std::monostate{};
    }

    asio::awaitable<Next> act_on(const std::expected<SessionOutcome, core::WorkerError>& result, const std::string& url,
                                 const node::WorkerIdentity& identity) {
        if (!result) co_return co_await after_error(result.error(), url, identity);
        const SessionOutcome& outcome = *result;
        switch (outcome.kind) {
            case SessionOutcome::Kind::Ended: {
                next_wait_ = timings_.first_wait;
                const std::string reason = outcome.reason.empty() ? std::string("unknown") : outcome.reason;
                // Once per lost session, with what ended it.
                supervisor_logger.warn(outcome.reason == kSilenceReason ? kSilenceWarning : kSessionLostWarning,
                            {{"reason", reason}, {"retry_in", wait_text(next_wait_)}});
                auto lost = notify_retry(fmt::format("Disconnected: {}", reason));
                co_await std::move(lost);
                co_return Next::Backoff;
            }
            case SessionOutcome::Kind::RegistrationRejected: {
                next_wait_ = timings_.refusal_wait;
                supervisor_logger.warn("registration rejected — backing off 30s", {{"retry_in", wait_text(next_wait_)}});
                auto rejected = notify_retry("Registration rejected by the controller");
                co_await std::move(rejected);
                co_return Next::Backoff;
            }
            case SessionOutcome::Kind::Refused: {
                supervisor_logger.warn("controller refused the connection", {{"reason", outcome.reason}});
                auto refusal = after_refusal(url);
                const Next next = co_await std::move(refusal);
                if (next == Next::Backoff) {
                    auto refused = notify_retry(fmt::format("Refused by the controller ({}); waiting for enrollment", outcome.reason));
                    co_await std::move(refused);
                }
                co_return next;
            }
            case SessionOutcome::Kind::LeaderRedirect:
                supervisor_logger.info("following leader redirect", {{"url", outcome.url}});
                pending_redirect_ = outcome.url;
                // A stop request that cuts the pause short is seen at the top of the loop.
                (void)co_await pause(timings_.redirect_pause);
                co_return Next::AtOnce;
            case SessionOutcome::Kind::ProtocolMismatch:
                next_wait_ = timings_.mismatch_wait;
                co_await report_protocol_mismatch(outcome, url);
                co_return Next::Backoff;
        }
        co_return Next::Backoff;
    }

    asio::awaitable<Next> after_error(const core::WorkerError& error, const std::string& url,
                                      const node::WorkerIdentity& identity) {
        const std::string text = error.display();
        if (error.kind != core::WorkerError::Kind::Tls || error.text.find(kDeadPinMarker) == std::string::npos) {
            // The address too: some errors ("could not resolve to any address") do not name it.
            supervisor_logger.warn("connection error", {{"url", url}, {"error", text}, {"retry_in", wait_text(next_wait_)}});
            auto failed = notify_retry(fmt::format("Connection failed: {}", text));
            co_await std::move(failed);
            co_return Next::Backoff;
        }
        supervisor_logger.warn("the controller does not present the pinned CA — this identity's trust anchor is dead",
                    {{"error", text}});
        auto repairing = repair_ca(url, identity);
        std::optional<Repair> repair = co_await unless_stopped(std::move(repairing));
        if (!repair) co_return Next::AtOnce;
        switch (*repair) {
            case Repair::IdentityReplaced: next_wait_ = timings_.first_wait; co_return Next::AtOnce;
            case Repair::IdentityKept: {
                next_wait_ = timings_.refusal_wait;
                if (!config_.self_enroll_file) supervisor_logger.error(ca_not_recoverable_text(url), {{"retry_in", wait_text(next_wait_)}});
                auto kept = notify_retry("Connection failed: the controller no longer presents this worker's CA");
                co_await std::move(kept);
                co_return Next::Backoff;
            }
            case Repair::TokenRequired: {
                supervisor_logger.error("LAN re-enrollment was rejected — a fresh explicit enrollment token is required");
                auto parked = notify_status("Waiting for enrollment: an explicit enrollment token is required");
                co_await std::move(parked);
                co_return Next::Park;
            }
        }
        co_return Next::Backoff;
    }

    asio::awaitable<Next> after_refusal(const std::string& url) {
        auto attempt = enrollment::read_local_enroll_token(config_, url, std::nullopt);
        std::optional<bool> replaced = co_await unless_stopped(std::move(attempt));
        if (!replaced) co_return Next::AtOnce;
        if (*replaced) {
            next_wait_ = timings_.first_wait;
            co_return Next::AtOnce;
        }
        next_wait_ = timings_.refusal_wait;
        if (config_.self_enroll_file) {
            supervisor_logger.warn("waiting for the controller-managed local enrollment token; backing off 30s",
                        {{"retry_in", wait_text(next_wait_)}});
        } else {
            supervisor_logger.error(refused_without_local_token_text(url), {{"retry_in", wait_text(next_wait_)}});
        }
        co_return Next::Backoff;
    }

    asio::awaitable<void> report_protocol_mismatch(const SessionOutcome& outcome, const std::string& url) {
        {
            // Held only for the write; the register acknowledgement takes it out again.
            auto slot = node::lock_health_mismatch();
            *slot = node::ProtocolMismatch{outcome.expected, outcome.received};
        }
        std::string status =
            fmt::format("Protocol mismatch: controller {}, worker {}; rebuild worker", outcome.expected, outcome.received);
        co_await notify_status(std::move(status));
        supervisor_logger.warn("worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 minutes",
                    {{"controller", url},
                     {"expected_revision", outcome.expected},
                     {"received_revision", outcome.received},
                     {"retry_in", wait_text(next_wait_)}});
    }

    // Its failure is ignored: the status line is a courtesy to the service manager.
    asio::awaitable<void> notify_status(std::string text) {
        // One line: an error text may hold a line break.
        std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        auto notify = [&text] { return node::notify_systemd_status(text); };
        (void)co_await util::run_blocking(blocking_, std::move(notify));
    }

    // What ended the session or the attempt, and when the next one is made.
    asio::awaitable<void> notify_retry(std::string what) {
        auto notify = notify_status(fmt::format("{}; retrying in {}", what, wait_text(next_wait_)));
        co_await std::move(notify);
    }

    // The controller no longer presents the CA of this identity: try the local
    // token file, then a LAN re-enrollment at the same controller.
    asio::awaitable<Repair> repair_ca(const std::string& url, const node::WorkerIdentity& identity) {
        std::string dead_pin = tls::pem_first_certificate_pin(identity.ca_pem).value_or(identity.meta.spki_pin);
        auto local_attempt = enrollment::read_local_enroll_token(config_, url, dead_pin);
        const bool replaced = co_await std::move(local_attempt);
        if (replaced) co_return Repair::IdentityReplaced;

        node::set_health_enrollment_mode(true);
        std::vector<std::string> directed{url};
        auto discovery = enrollment::discover_controllers(config_.cluster, std::move(directed), config_.discovery_port,
                                              timings_.directed_discovery_window, blocking_, options_.discovery);
        std::optional<enrollment::DiscoveredController> found = co_await std::move(discovery);
        if (!found) {
            supervisor_logger.info("no directed LAN discovery response from the controller; keeping the existing identity");
            co_return Repair::IdentityKept;
        }
        if (found->spki_pin == dead_pin) {
            supervisor_logger.info("the discovery response still names the dead CA pin; keeping the existing identity",
                        {{"host", found->host}});
            co_return Repair::IdentityKept;
        }
        if (found->enrollment_mode == protocol::EnrollmentMode::Disabled) {
            supervisor_logger.info("controller found, but LAN re-enrollment is disabled", {{"host", found->host}});
            co_return Repair::IdentityKept;
        }
        co_return co_await reenroll(*found);
    }

    asio::awaitable<Repair> reenroll(const enrollment::DiscoveredController& controller) {
        auto collect = [] { return node::collect_host_facts(std::nullopt, std::nullopt); };
        const node::HostFacts facts = co_await util::run_blocking(blocking_, std::move(collect));
        // A backend that cannot count its devices reports none, as the inventory does.
        auto count = [this] { return gpu_ ? gpu_->device_count().value_or(0) : std::uint32_t{0}; };
        const std::uint32_t gpus = co_await util::run_blocking(blocking_, std::move(count));
        enrollment::EnrollmentMetadata metadata{
            .hostname = facts.hostname,
            .display_name = config_.display_name && !config_.display_name->empty() ? *config_.display_name
                                                                                    : facts.hostname,
            .gpu_summary = fmt::format("{} GPU(s)", gpus),
        };
        supervisor_logger.info("trying LAN re-enrollment after controller CA replacement",
                    {{"host", controller.host}, {"mode", mode_log_name(controller.enrollment_mode)}});
        auto enrolling = enrollment::enroll_via_discovery(std::move(metadata), enrollment::announce_of(controller, config_.cluster),
                                              config_.cluster, options_.claim_polling);
        std::expected<void, core::WorkerError> enrolled = co_await std::move(enrolling);
        if (enrolled) {
            node::set_health_enrollment_mode(false);
            supervisor_logger.info("LAN re-enrollment persisted; reconnecting with the replacement CA");
            co_return Repair::IdentityReplaced;
        }
        if (enrolled.error().kind == core::WorkerError::Kind::TokenlessEnrollmentRefused) {
            node::set_health_explicit_token_required();
            supervisor_logger.warn("LAN re-enrollment requires an explicit token", {{"reason", enrolled.error().text}});
            co_return Repair::TokenRequired;
        }
        supervisor_logger.warn("LAN re-enrollment is not ready; keeping the existing identity",
                    {{"error", enrolled.error().display()}});
        co_return Repair::IdentityKept;
    }

    // False when the stop request cut the sleep short.
    asio::awaitable<bool> backoff_sleep() {
        if (!pending_redirect_ && config_.controller_urls.size() >= 2) ++url_cursor_;
        const std::int64_t now = options_.now_ms();
        const auto jitter = std::chrono::milliseconds(((now % 1000) + 1000) % 1000);
        if (!co_await pause(next_wait_)) co_return false;
        next_wait_ = std::min<Clock::duration>(2 * next_wait_ + jitter, timings_.wait_cap);
        co_return true;
    }

    AbortFinalizationOptions abort_finalization_options() {
        return AbortFinalizationOptions{
            .window = timings_.abort_window,
            .poll_step = timings_.abort_poll_step,
            .blocking = blocking_,
            .stop = stop_,
            .exit = options_.exit,
            .tracker = options_.streams,
        };
    }

    core::WorkerConfig config_;
    std::shared_ptr<gpu::GpuBackend> gpu_;
    asio::thread_pool& blocking_;
    SupervisorStop& stop_;
    SupervisorOptions options_;
    const SupervisorTimings timings_;
    node::HandoverSignals& signals_;
    node::ReplacementHandover& handover_;
    asio::any_io_executor executor_;

    Clock::duration next_wait_ = timings_.first_wait;
    std::uint64_t url_cursor_ = 0;
    std::optional<std::string> pending_redirect_;
};

}  // namespace

asio::awaitable<std::expected<void, core::WorkerError>> run_connection_supervisor(core::WorkerConfig config,
                                                                           std::shared_ptr<gpu::GpuBackend> gpu,
                                                                           asio::thread_pool& blocking,
                                                                           SupervisorStop& stop,
                                                                           SupervisorOptions options) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // On one strand, so that the halves of every race against the stop
    // request never run on two threads at once.
    const asio::any_io_executor strand = asio::make_strand(executor);
    Supervisor supervisor(std::move(config), std::move(gpu), blocking, stop, std::move(options), executor);
    auto running = asio::co_spawn(strand, supervisor.run(), asio::use_awaitable);
    co_return co_await std::move(running);
}

}  // namespace tamber_worker::connection
