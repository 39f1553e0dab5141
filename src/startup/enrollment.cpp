/*
 * Enrolls a host that is not yet enrolled, using one of two coroutine loops. The token loop
 * rereads a local file each round and submits the token it finds. The LAN loop gathers host facts
 * once, then repeats discovery and reduces each round to a DiscoveryAttempt, whose kind decides
 * between waiting and enrolling. Both loops back off through wait_then_double and call
 * back_to_worker_mode once enrollment has succeeded; the LAN loop also ends, with false, after a
 * controller refuses tokenless enrollment.
 */
#include "startup/enrollment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "node/health.hpp"
#include "node/host_facts.hpp"
#include "core/io_error.hpp"
#include "util/log.hpp"
#include "enrollment/self_enroll.hpp"
#include "startup/shutdown_signal.hpp"
#include "util/blocking.hpp"

namespace tamber_worker::startup {

namespace {

namespace asio = boost::asio;

const log::Target enrollment_logger{"tamber_worker::startup::enrollment"};

// Every awaited call is built before its co_await: GCC 12 may destroy the
// argument temporaries of an awaited call twice when a loop that is suspended
// in it is destroyed at exit.

std::string seconds_text(std::chrono::seconds delay) { return fmt::format("{}s", delay.count()); }

// The caller passes the first configured address, so the printed command has a single --controller
// value even when several are configured.
std::string unanswered_discovery_text(std::string_view controller_url) {
    return fmt::format(
        "no configured controller answered LAN discovery; the worker keeps asking. To enroll with a token instead, "
        "create an enrollment token on the controller, run 'tamber-worker enroll --controller {} --token-stdin' on "
        "this host with the token on standard input, then restart the worker (or set TMBR_SELF_ENROLL_FILE to the "
        "file in which the controller publishes a local token)",
        controller_url);
}

// The same way out when the worker searches the LAN with no address given.
std::string unanswered_broadcast_text() {
    return "no controller answered LAN discovery; the worker keeps asking. To enroll with a token instead, create an "
           "enrollment token on the controller, run 'tamber-worker enroll --controller wss://HOST:PORT --token-stdin' "
           "on this host with the token on standard input, then restart the worker (or set TMBR_CONTROLLER_URLS to "
           "the controller's address, or TMBR_SELF_ENROLL_FILE to the file in which the controller publishes a local "
           "token)";
}

// Both loops call this only after enrollment reported success, so the health state stays in
// enrollment mode through every failed round.
void back_to_worker_mode() {
    node::set_health_enrollment_mode(false);
    node::health_state().set_controller_count(0);
}

// Both references point into the calling coroutine's frame, which stays alive because the caller
// awaits this at once. take() advances the delay before the sleep begins, so callers log
// delay.current() first: at that moment it is still the wait about to happen.
asio::awaitable<void> wait_then_double(EnrollmentLoopOptions& options, RetryDelay& delay) {
    auto wait = options.sleep(delay.take());
    co_await std::move(wait);
}

}  // namespace

std::chrono::seconds RetryDelay::take() {
    const std::chrono::seconds now = delay_;
    // The cap is applied after doubling: the waits run 2, 4, 8, 16 and then 30 s, because min(32,
    // 30) is 30, and stay at 30 until reset().
    delay_ = std::min(delay_ * 2, kLimit);
    return now;
}

// The first answer that is not Disabled settles the result, so order matters. With an automatic
// controller first and another one second the result is Ambiguous; with a controller in some other
// open mode first, that one is chosen even if an automatic one follows.
DiscoveryAttempt classify_broadcast_answers(const std::vector<enrollment::DiscoveredController>& answers) {
    for (const enrollment::DiscoveredController& answer : answers) {
        if (answer.enrollment_mode == protocol::EnrollmentMode::Disabled) continue;
        // The size counts every answer, closed controllers included: one Disabled and one
        // Automatic answer give Ambiguous with a count of 2.
        if (answer.enrollment_mode == protocol::EnrollmentMode::Automatic && answers.size() >= 2) {
            return {.kind = DiscoveryAttempt::Kind::Ambiguous, .controller_count = answers.size()};
        }
        return {.kind = DiscoveryAttempt::Kind::Chosen, .controller = answer};
    }
    // Reached with no answers or only Disabled ones; the default kind is Nothing, so the caller
    // treats both alike.
    return {};
}

asio::awaitable<DiscoveryAttempt> broadcast_discovery_attempt(std::string cluster, std::uint16_t discovery_port,
                                                              std::chrono::steady_clock::duration window,
                                                              enrollment::DiscoveryOptions options) {
    auto discovery = enrollment::broadcast_discover_all(std::move(cluster), discovery_port, window, std::move(options));
    const std::vector<enrollment::DiscoveredController> answers = co_await std::move(discovery);
    co_return classify_broadcast_answers(answers);
}

// The parameters are taken by value so that they live in the coroutine frame across every
// suspension. The delay is never reset here, so from the fifth wait on the file is looked at about
// every 30 s.
asio::awaitable<void> run_local_token_enrollment(core::WorkerConfig config, EnrollmentLoopOptions options) {
    const std::string path = config.self_enroll_file.value_or("");
    const std::string controller = config.controller_urls.empty() ? std::string() : config.controller_urls.front();
    RetryDelay delay;
    for (;;) {
        // Read again in every round, which is how a token published or replaced while the loop
        // sleeps gets noticed.
        auto text = enrollment::read_local_enroll_file(path);
        if (!text) {
            if (text.error().not_found()) {
                enrollment_logger.info("waiting for the controller to publish local enrollment",
                            {{"path", path}, {"retry_in", seconds_text(delay.current())}});
            } else if (!enrollment::say_unreadable_local_enroll_file(path, text.error())) {
                // Said once as a setting that cannot serve; each retry after that is noted.
                enrollment_logger.info("cannot read local enrollment file",
                            {{"path", path}, {"error", text.error().text}, {"retry_in", seconds_text(delay.current())}});
            }
        } else if (std::string token(core::trim_whitespace(*text)); token.empty()) {
            // A file holding only whitespace also ends up here, since the text is trimmed first;
            // no enrollment is attempted with an empty token.
            enrollment_logger.info("local enrollment file is empty; waiting",
                        {{"path", path}, {"retry_in", seconds_text(delay.current())}});
        } else {
            auto enrollment = enrollment::enroll_with_token(controller, std::move(token));
            auto enrolled = co_await std::move(enrollment);
            if (enrolled) {
                enrollment_logger.info("local enrollment accepted and persisted", {{"path", path}});
                back_to_worker_mode();
                co_return;
            }
            // The token was moved into the attempt and nothing of it is kept; the next round
            // submits whatever the file holds by then.
            enrollment_logger.warn("local enrollment attempt ended; waiting for token rotation",
                        {{"error", enrolled.error().display()}, {"retry_in", seconds_text(delay.current())}});
        }
        co_await wait_then_double(options, delay);
    }
}

asio::awaitable<bool> run_lan_enrollment(core::WorkerConfig config, GpuFacts gpu, asio::thread_pool& blocking,
                                         EnrollmentLoopOptions options) {
    // Fixed for the whole run: with addresses configured the loop never falls back to broadcast.
    const bool directed = !config.controller_urls.empty();
    if (directed) {
        enrollment_logger.info("not enrolled; querying configured controller address(es)",
                    {{"cluster", config.cluster},
                     {"controller_count", config.controller_urls.size()},
                     {"broadcast", false}});
    } else {
        enrollment_logger.info("not enrolled; searching for a controller on the LAN",
                    {{"cluster", config.cluster}, {"broadcast", true}});
    }

    // Capturing gpu by reference works because it is a parameter held in this coroutine's frame,
    // and the frame is suspended here until the pool has run the lambda. The backend name is
    // passed on only when at least one device was counted.
    auto read_facts = [&gpu] {
        return node::collect_host_facts(gpu.device_count != 0 ? gpu.backend_name : std::nullopt, gpu.driver_version);
    };
    // Collected on the blocking pool so that the executor's thread is not held up, and only once,
    // before the loop; later rounds send the same facts.
    const node::HostFacts facts = co_await util::run_blocking(blocking, std::move(read_facts));
    const enrollment::EnrollmentMetadata metadata{
        .hostname = facts.hostname,
        .display_name = config.display_name.value_or(facts.hostname),
        .gpu_summary = fmt::format("{} GPU(s)", gpu.device_count),
    };

    RetryDelay delay;
    // Set on the first fruitless round and never cleared, so the long advice is logged once per
    // run while the short waiting line repeats.
    bool explained = false;
    for (;;) {
        DiscoveryAttempt attempt;
        if (directed) {
            auto discovery = enrollment::discover_controllers(config.cluster, config.controller_urls, config.discovery_port,
                                                  options.discovery_window, blocking, options.discovery);
            auto chosen = co_await std::move(discovery);
            // A failed directed discovery leaves the attempt at its default, Nothing, and so joins
            // the same waiting path as an unanswered broadcast.
            if (chosen) {
                attempt = {.kind = DiscoveryAttempt::Kind::Chosen, .controller = std::move(*chosen)};
            }
        } else {
            auto discovery = broadcast_discovery_attempt(config.cluster, config.discovery_port,
                                                         options.discovery_window, options.discovery);
            attempt = co_await std::move(discovery);
        }

        if (attempt.kind == DiscoveryAttempt::Kind::Nothing) {
            if (!explained) {
                // A controller that does not answer discovery may simply not
                // offer LAN enrollment: say once what the operator can do.
                explained = true;
                if (directed) {
                    enrollment_logger.warn(unanswered_discovery_text(config.controller_urls.front()),
                                {{"controller_urls", fmt::format("{}", fmt::join(config.controller_urls, ","))}});
                } else {
                    enrollment_logger.warn(unanswered_broadcast_text(), {{"cluster", config.cluster}});
                }
            }
            enrollment_logger.info("awaiting LAN enrollment", {{"cluster", config.cluster},
                                                    {"directed", directed},
                                                    {"discovery_backoff", seconds_text(delay.current())}});
            co_await wait_then_double(options, delay);
            continue;
        }
        // Only broadcast rounds can get here, as the directed branch yields just Nothing or
        // Chosen. The number of answers is published in the health state while the loop keeps
        // searching.
        if (attempt.kind == DiscoveryAttempt::Kind::Ambiguous) {
            node::health_state().set_controller_count(attempt.controller_count);
            enrollment_logger.warn("automatic LAN enrollment is ambiguous; choose a cluster or controller address",
                        {{"cluster", config.cluster},
                         {"controller_count", attempt.controller_count},
                         {"discovery_backoff", seconds_text(delay.current())}});
            co_await wait_then_double(options, delay);
            continue;
        }

        // Clears the count that an earlier ambiguous round may have left behind.
        node::health_state().set_controller_count(0);
        // Only Chosen remains at this point, and both places that produce it fill in the
        // controller, so the optional holds a value.
        const enrollment::DiscoveredController& controller = *attempt.controller;
        // Applies to directed discovery, since the broadcast verdict skips closed controllers. The
        // loop keeps asking with a growing delay, so enrollment opened later is picked up.
        if (controller.enrollment_mode == protocol::EnrollmentMode::Disabled) {
            enrollment_logger.info("controller found; LAN enrollment is closed",
                        {{"host", controller.host}, {"retry_in", seconds_text(delay.current())}});
            co_await wait_then_double(options, delay);
            continue;
        }

        // Finding an open controller ends the back-off: if the attempt below fails, the next wait
        // is 2 s again, even after earlier rounds had reached 30 s.
        delay.reset();
        auto enrollment =
            enrollment::enroll_via_discovery(metadata, enrollment::announce_of(controller, config.cluster), config.cluster, options.claim_polling);
        auto enrolled = co_await std::move(enrollment);
        if (enrolled) {
            enrollment_logger.info("LAN enrollment accepted and persisted", {{"host", controller.host}});
            back_to_worker_mode();
            co_return true;
        }
        // This refusal is the one enrollment error that is not retried. The coroutine reports it
        // in the health state, stays suspended until the signal arrives and then returns false, so
        // the caller can tell this end from a completed enrollment.
        if (enrolled.error().kind == core::WorkerError::Kind::TokenlessEnrollmentRefused) {
            node::set_health_explicit_token_required();
            enrollment_logger.warn("tokenless LAN enrollment was rejected; waiting for explicit token enrollment",
                        {{"host", controller.host}, {"reason", enrolled.error().text}});
            if (options.wait_for_signal) {
                co_await options.wait_for_signal();
            } else {
                co_await wait_for_shutdown_signal();
            }
            co_return false;
        }
        enrollment_logger.warn("LAN enrollment attempt ended; retrying discovery",
                    {{"host", controller.host}, {"error", enrolled.error().display()}, {"retry_in", seconds_text(delay.current())}});
        co_await wait_then_double(options, delay);
    }
}

}  // namespace tamber_worker::startup
