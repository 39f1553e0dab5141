/*
 * Drives the old worker's side of a handover to a replacement process. Driver::run waits for the
 * drain to be authorised in the shared record, lets the gateway's streams run out while copying
 * their count into that record, then retries the systemd main-pid transfer until it works or the
 * replacement ends. Errors lead to abandon, which ends the replacement and restores the backup
 * executable; an operator abort leads to resume, which restores it too but leaves the replacement
 * alive to be reaped later. Blocking steps go to the session's pool, and each is awaited before
 * the next begins.
 */
#include "selfupdate/handover_driver.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "bench/harness_groups.hpp"
#include "core/runtime.hpp"
#include "gateway/stream_tracker.hpp"
#include "lighting/led_state.hpp"
#include "selfupdate/host_update.hpp"
#include "selfupdate/update_marker.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::selfupdate {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const log::Target handover_driver_logger{"tamber_worker::selfupdate::handover_driver"};

// Suspends only the calling coroutine; the thread stays free for other work between two polls.
asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The replacement's end: its exit described ("exit status: 1", "signal: 9"),
// or why it cannot be awaited.
struct ReplacementEnd {
    // Set when waitpid itself failed, for instance because the pid is no longer an unreaped child.
    // Callers treat that as an end too, but word it differently.
    bool failed_to_wait = false;
    std::string text;
};

// Reaps the replacement when it has ended; none while it runs.
std::optional<ReplacementEnd> poll_replacement_end(pid_t pid) {
    int status = 0;
    // WNOHANG makes this a look instead of a wait: 0 means the child still runs. A returned pid
    // has just been reaped, so the status cannot be fetched a second time and the caller has to
    // keep it.
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == 0) return std::nullopt;
    if (waited < 0) return ReplacementEnd{.failed_to_wait = true, .text = std::strerror(errno)};
    if (WIFEXITED(status)) return ReplacementEnd{.text = fmt::format("exit status: {}", WEXITSTATUS(status))};
    // Without WUNTRACED or WCONTINUED waitpid reports terminated children only, so one that did
    // not exit was ended by a signal.
    return ReplacementEnd{.text = fmt::format("signal: {}", WTERMSIG(status))};
}

// Both texts need exactly one "{}" that takes the end's text. fmt::runtime turns off the
// compile-time check, so a malformed text would only show up as an exception here.
std::string end_reason(const ReplacementEnd& end, std::string_view exited, std::string_view unwatchable) {
    return fmt::format(fmt::runtime(end.failed_to_wait ? unwatchable : exited), end.text);
}

using HandoverResult = std::expected<void, node::HandoverError>;

// Handles a single handover. Jobs on the blocking pool capture this, so the object must outlive
// run's coroutine. The members need no lock, because run awaits each job before it touches them
// again.
class Driver {
public:
    Driver(HandoverDriverContext context, std::shared_ptr<const router::ModuleContext> session)
        : context_(std::move(context)), session_(std::move(session)) {}

    asio::awaitable<HandoverOutcome> run() {
        // Phase 1: until the controller authorises the drain.
        auto waiting = wait_for_authorisation();
        auto authorised = co_await std::move(waiting);
        // The drain has not begun yet, so this goes to fail directly; errors after
        // begin_gateway_drain must pass through fail_draining, which ends the drain first.
        if (!authorised) co_return co_await fail(authorised.error());

        // Phase 2: no new streams, the open ones run out.
        gateway::begin_gateway_drain();
        std::uint64_t last = streams();
        // Written even when no stream is open, so the record passes through Draining before
        // Committing.
        if (auto advanced = co_await advance(node::HandoverState::Draining, last); !advanced) {
            co_return co_await fail_draining(advanced.error());
        }
        // Expiry of this deadline never ends the drain; watch_for_abort merely logs a warning and
        // sets it anew.
        Clock::time_point watch_deadline = Clock::now() + context_.timing.window;
        Clock::time_point next_watch = Clock::now();
        for (;;) {
            // One reading serves the whole pass, so the recorded count and the test for zero
            // agree. With readings 3, 3, 1, 0 the record gets Draining 3 before the loop, nothing
            // for the repeated 3, then Draining 1, Draining 0 and Committing 0.
            const std::uint64_t now_streams = streams();
            if (now_streams != last) {
                if (auto advanced = co_await advance(node::HandoverState::Draining, now_streams); !advanced) {
                    co_return co_await fail_draining(advanced.error());
                }
                last = now_streams;
            }
            if (now_streams == 0) {
                // From here on the driver no longer looks for abort requests: the last phase ends
                // by a successful transfer or by the replacement's end.
                if (auto advanced = co_await advance(node::HandoverState::Committing, 0); !advanced) {
                    co_return co_await fail_draining(advanced.error());
                }
                break;
            }
            if (const auto end = replacement_end()) {
                gateway::end_gateway_drain();
                const std::string reason = end_reason(*end, "replacement worker exited during inference drain: {}",
                                                      "cannot monitor replacement worker during inference drain: {}");
                auto abandoning = abandon(reason);
                co_return co_await std::move(abandoning);
            }
            // The record has an interval of its own, so streams and child can be polled at every
            // drain tick without a file read each time. The first look is due at once.
            if (Clock::now() >= next_watch) {
                auto watching = watch_for_abort(watch_deadline);
                auto watched = co_await std::move(watching);
                if (!watched) co_return co_await fail_draining(watched.error());
                next_watch = Clock::now() + context_.timing.record_poll;
            }
            co_await sleep_for(context_.timing.drain_tick);
        }

        // Phase 3: systemd's main process becomes the replacement, then this one ends.
        for (;;) {
            const auto pid = static_cast<std::uint32_t>(context_.replacement_pid);
            auto transferring = [pid] { return node::transfer_systemd_main_pid(pid); };
            auto transferred = co_await util::run_blocking(session_->blocking.get(), std::move(transferring));
            if (transferred) {
                handover_driver_logger.info("worker handover committed; old generation exits",
                            {{"generation", context_.ownership.generation}});
                // Has to finish before the process ends, since nothing after end_process can be
                // relied on to run.
                co_await finish_work();
                // Without a hook the real process end is called, and it must not return, or the
                // next line would call the unset hook. The outcome below is reached only when a
                // supplied hook returns.
                if (!context_.end_process) core::end_process(0);
                context_.end_process(0);
                co_return HandoverOutcome::Committed;
            }
            // Counted in the record so that the failures outlive this attempt. Whether the count
            // could be stored does not matter to the retry.
            auto recording = [this] { record_barrier_failure(); };
            co_await util::run_blocking(session_->blocking.get(), std::move(recording));
            handover_driver_logger.error("could not transfer systemd MainPID; keeping both generations alive",
                         {{"error", transferred.error().display()}, {"replacement_pid", context_.replacement_pid}});
            const Clock::time_point retry_at = Clock::now() + context_.timing.commit_retry;
            // The retry pause is cut into drain ticks so that a replacement dying in the meantime
            // is noticed before the next transfer is tried. The number of retries has no limit.
            while (Clock::now() < retry_at) {
                if (const auto end = replacement_end()) {
                    gateway::end_gateway_drain();
                    const std::string reason = end_reason(*end, "replacement worker exited before systemd handoff: {}",
                                                          "cannot monitor replacement worker before systemd handoff: {}");
                    auto abandoning = abandon(reason);
                    co_return co_await std::move(abandoning);
                }
                co_await sleep_for(context_.timing.drain_tick);
            }
        }
    }

private:
    // Authorised, or the error that ends the handover.
    asio::awaitable<HandoverResult> wait_for_authorisation() {
        // Not a limit on the wait: when it passes, a warning is logged and a new window starts,
        // while both gateways stay active.
        Clock::time_point deadline = Clock::now() + context_.timing.window;
        for (;;) {
            // Checked before the record, so a replacement seen dead ends the handover even if the
            // drain has just been authorised.
            if (const auto end = replacement_end()) {
                co_return std::unexpected(node::HandoverError::state(end_reason(
                    *end, "replacement worker exited before proxy quorum: {}", "cannot wait for replacement worker: {}")));
            }
            auto reading = node::read_handover_record_async(session_->blocking.get(), context_.ownership.record_path);
            auto record = co_await std::move(reading);
            if (!record) co_return std::unexpected(std::move(record.error()));
            // A different generation means that a newer handover owns the file; its state says
            // nothing about this one and must not be acted on.
            if (record->generation != context_.ownership.generation) {
                co_return std::unexpected(node::HandoverError::state("handover record was replaced by another generation"));
            }
            switch (record->state) {
                case node::HandoverState::Prepared:
                case node::HandoverState::Claimed:
                case node::HandoverState::ReplacementReady:
                    if (Clock::now() >= deadline) {
                        handover_driver_logger.warn("proxy quorum is still pending; keeping both worker gateways active",
                                    {{"error", timeout_text("controller authorization to drain the old gateway",
                                                            record->state,
                                                            "keep both gateways active, inspect proxy quorum, then "
                                                            "retry or abort from the controller")},
                                     {"generation", context_.ownership.generation}});
                        deadline = Clock::now() + context_.timing.window;
                    }
                    co_await sleep_for(context_.timing.record_poll);
                    continue;
                case node::HandoverState::DrainAuthorized: co_return HandoverResult{};
                case node::HandoverState::AbortRequested: co_return std::unexpected(node::HandoverError::operator_aborted());
                // States such as Draining are written by this driver only after authorisation, so
                // meeting one here means the record does not fit this phase.
                default:
                    co_return std::unexpected(node::HandoverError::state(
                        fmt::format("handover state {} cannot wait for drain authorization", as_str(record->state))));
            }
        }
    }

    // One look at the record while draining: nothing to do, or the error
    // (OperatorAborted for an abort request) that ends the drain.
    asio::awaitable<HandoverResult> watch_for_abort(Clock::time_point& deadline) {
        auto reading = node::read_handover_record_async(session_->blocking.get(), context_.ownership.record_path);
        auto record = co_await std::move(reading);
        if (!record) co_return std::unexpected(std::move(record.error()));
        if (record->generation != context_.ownership.generation) {
            co_return std::unexpected(node::HandoverError::state("handover record was replaced by another generation"));
        }
        switch (record->state) {
            case node::HandoverState::DrainAuthorized:
            case node::HandoverState::Draining:
                // The deadline is run's own variable, passed by reference. Were it a copy, the new
                // window would be lost and each later look would log the warning again.
                if (Clock::now() >= deadline) {
                    handover_driver_logger.warn("old gateway is still draining; rearming the bounded abort watcher",
                                {{"error", timeout_text("an operator abort request while the old gateway drains",
                                                        record->state,
                                                        "inspect active inference streams and retry or finalize the "
                                                        "handover from the controller")},
                                 {"generation", context_.ownership.generation}});
                    deadline = Clock::now() + context_.timing.window;
                }
                co_return HandoverResult{};
            // run stops looking before it writes Committing itself, so these states came from
            // elsewhere. The result is a state error and not an operator abort, which makes fail
            // abandon the handover instead of resuming.
            case node::HandoverState::Committing:
            case node::HandoverState::Complete:
                co_return std::unexpected(node::HandoverError::state("worker handover can no longer be aborted"));
            case node::HandoverState::AbortRequested: co_return std::unexpected(node::HandoverError::operator_aborted());
            default:
                co_return std::unexpected(node::HandoverError::state(
                    fmt::format("handover state {} cannot wait for an abort request", as_str(record->state))));
        }
    }

    // Builds a timeout error just for its wording in the warnings; it is never returned, so the
    // handover carries on.
    std::string timeout_text(std::string operation, node::HandoverState state, std::string remediation) const {
        return node::HandoverError::timed_out(std::move(operation), context_.timing.window, context_.ownership.generation, state,
                                        std::move(remediation))
            .display();
    }

    static std::uint64_t streams() { return gateway::gateway_stream_tracker().active_streams(); }

    // The replacement's end once it has been seen (and reaped); none while it runs.
    std::optional<ReplacementEnd> replacement_end() {
        // The first end seen is kept, because the child can be reaped only once. Asking waitpid
        // again would turn a known "exit status: 1" into a failure to wait.
        if (!ended_) ended_ = poll_replacement_end(context_.replacement_pid);
        return ended_;
    }

    // The record is written under its state lock, which the other generation
    // may hold: never on the session's threads.
    asio::awaitable<HandoverResult> advance(node::HandoverState target, std::uint64_t active) {
        auto advancing = [this, target, active] { return node::advance_old_handover(context_.ownership, target, active); };
        co_return co_await util::run_blocking(session_->blocking.get(), std::move(advancing));
    }

    // Reads, changes and writes the record under one hold of the state lock, so a change by the
    // other generation cannot be lost in between. It blocks and therefore belongs on the pool.
    void record_barrier_failure() {
        (void)node::with_handover_state_lock(context_.ownership.record_path, [&]() -> HandoverResult {
            auto record = node::read_handover_record(context_.ownership.record_path);
            if (!record) return std::unexpected(std::move(record.error()));
            // The generation and this process's own pid must both match: only the old worker named
            // in the record may raise its counter.
            if (record->generation != context_.ownership.generation ||
                record->old_pid != static_cast<std::uint32_t>(::getpid())) {
                return std::unexpected(node::HandoverError::state("cannot record a barrier failure for another handover"));
            }
            // Stops at the maximum instead of wrapping round to 0, which would read as no failures
            // at all.
            if (record->systemd_barrier_failures < std::numeric_limits<std::uint64_t>::max()) {
                ++record->systemd_barrier_failures;
            }
            return node::write_handover_record(context_.ownership.record_path, *record);
        });
    }

    asio::awaitable<void> finish_work() {
        // Runs on the pool because the default work takes the lighting hardware lock and may have
        // to wait for its holder.
        auto finishing = [this] {
            if (context_.before_exit) {
                context_.before_exit();
            } else {
                finish_process_work();
            }
        };
        co_await util::run_blocking(session_->blocking.get(), std::move(finishing));
    }

    // A replacement left running after the handover was given up would be a
    // second worker with this node's identity: it is asked to end, then
    // killed, and reaped before the record goes.
    asio::awaitable<void> terminate_replacement() {
        // Once reaped, the pid may belong to an unrelated process, so no signal may be sent. Until
        // then the child keeps its pid, even as a zombie, and both signals below can reach nothing
        // else.
        if (replacement_end()) co_return;
        handover_driver_logger.warn("terminating the replacement worker of an abandoned handover",
                    {{"pid", context_.replacement_pid}, {"generation", context_.ownership.generation}});
        (void)::kill(context_.replacement_pid, SIGTERM);
        const Clock::time_point kill_at = Clock::now() + context_.timing.terminate_grace;
        bool killed = false;
        // Runs until the child is reaped or can no longer be awaited. SIGKILL is sent once, after
        // the grace period, and polling goes on because the kill still has to be reaped.
        while (!replacement_end()) {
            if (!killed && Clock::now() >= kill_at) {
                (void)::kill(context_.replacement_pid, SIGKILL);
                killed = true;
            }
            co_await sleep_for(std::chrono::milliseconds(20));
        }
    }

    asio::awaitable<HandoverOutcome> fail_draining(const node::HandoverError& error) {
        // Comes first so that the gateway does not stay in its drain while the replacement is
        // being ended and files are restored.
        gateway::end_gateway_drain();
        co_return co_await fail(error);
    }

    asio::awaitable<HandoverOutcome> fail(const node::HandoverError& error) {
        // An abort by the operator is no failure of the replacement, so it is not killed here.
        if (error.kind == node::HandoverError::Kind::OperatorAborted) co_return co_await resume();
        const std::string reason = error.display();
        auto abandoning = abandon(reason);
        co_return co_await std::move(abandoning);
    }

    // The reason is taken by reference and used across suspensions, so callers must keep the
    // string alive until this has been awaited; they hold it in their own frames.
    asio::awaitable<HandoverOutcome> abandon(const std::string& reason) {
        handover_driver_logger.error("replacement failed; abandoning worker handover", {{"reason", reason}});
        co_await terminate_replacement();
        auto restoring = [this, &reason] {
            const auto restored = restore_exe_backup(context_.executable);
            // A failed restore does not stop the clean-up: the marker then records the failed
            // rollback, and the handover record is discarded either way.
            if (!restored) handover_driver_logger.error("cannot restore worker backup after failed handover", {{"error", restored.error().text}});
            mark_update_rolled_back(context_.marker_path, reason,
                                    restored ? std::nullopt : std::optional<std::string>(restored.error().text));
            node::discard_handover_record(context_.ownership, node::handover_signals());
        };
        co_await util::run_blocking(session_->blocking.get(), std::move(restoring));
        co_return HandoverOutcome::Abandoned;
    }

    asio::awaitable<HandoverOutcome> resume() {
        auto resuming = [this] {
            const auto restored = restore_exe_backup(context_.executable);
            if (!restored) handover_driver_logger.error("cannot restore worker backup after handover abort", {{"error", restored.error().text}});
            mark_update_rolled_back(context_.marker_path, node::HandoverError::operator_aborted().display(),
                                    restored ? std::nullopt : std::optional<std::string>(restored.error().text));
            // Comes last, so when OldResumed appears in the record the restore has been tried and
            // its result offered to the marker.
            return node::advance_old_handover(context_.ownership, node::HandoverState::OldResumed, 0);
        };
        const HandoverResult resumed = co_await util::run_blocking(session_->blocking.get(), std::move(resuming));
        // Without the recorded state both signals stay set. The outcome is still Resumed, because
        // spawn_handover_driver relies on it to reap the replacement that was left running.
        if (!resumed) {
            handover_driver_logger.error("cannot resume old worker generation after handover abort", {{"error", resumed.error().display()}});
            co_return HandoverOutcome::Resumed;
        }
        node::handover_signals().set(node::HandoverSignals::Flag::SessionYielded, false);
        node::handover_signals().set(node::HandoverSignals::Flag::HandoverActive, false);
        co_return HandoverOutcome::Resumed;
    }

    HandoverDriverContext context_;
    std::shared_ptr<const router::ModuleContext> session_;
    // Filled at most once and never reset; see replacement_end.
    std::optional<ReplacementEnd> ended_;
};

}  // namespace

void spawn_exit_after_update_reply(const asio::any_io_executor& executor) {
    // Returns at once. Nobody awaits the detached coroutine, which ends the process when the delay
    // is over, whatever else is running then.
    asio::co_spawn(
        asio::make_strand(executor),
        []() -> asio::awaitable<void> {
            co_await sleep_for(kExitAfterUpdateReplyDelay);
            handover_driver_logger.info("exiting so that the service manager starts the updated worker", {});
            core::end_process(0);
        },
        asio::detached);
}

asio::awaitable<HandoverOutcome> drive_handover(HandoverDriverContext context,
                                                std::shared_ptr<const router::ModuleContext> session) {
    // The driver lives in this coroutine's frame, so run has to be awaited here; handing its
    // awaitable back to the caller would leave it pointing at a destroyed object.
    Driver driver(std::move(context), std::move(session));
    co_return co_await driver.run();
}

void spawn_handover_driver(std::shared_ptr<const router::ModuleContext> session, StartedHandover started) {
    // Copied before session is moved into the coroutine below, as the order in which the arguments
    // are evaluated is not fixed.
    const asio::any_io_executor executor = session->executor;
    HandoverDriverContext context{.ownership = std::move(started.ownership),
                                  .replacement_pid = started.replacement_pid,
                                  .executable = std::move(started.executable),
                                  .marker_path = std::move(started.marker_path)};
    // Context and session are passed as parameters, which are moved into the coroutine frame. As
    // captures they would vanish with the temporary lambda while the coroutine still runs.
    asio::co_spawn(
        asio::make_strand(executor),
        [](HandoverDriverContext context, std::shared_ptr<const router::ModuleContext> session) -> asio::awaitable<void> {
            // Both values are taken out now because context is moved away before the reaping needs
            // them.
            const pid_t replacement = context.replacement_pid;
            const auto step = context.timing.record_poll;
            auto driving = drive_handover(std::move(context), std::move(session));
            // The aborted replacement drains its own gateway and ends later.
            if (co_await std::move(driving) == HandoverOutcome::Resumed) co_await reap_replacement(replacement, step);
        }(std::move(context), std::move(session)),
        asio::detached);
}

asio::awaitable<void> reap_replacement(pid_t pid, std::chrono::milliseconds step) {
    for (;;) {
        // A replacement that was already reaped makes waitpid fail, which also counts as an end,
        // so the loop cannot run forever on a stale pid.
        if (const auto end = poll_replacement_end(pid)) {
            handover_driver_logger.info("aborted handover replacement ended", {{"pid", pid}, {"status", end->text}});
            co_return;
        }
        co_await sleep_for(step);
    }
}

// Meant as the last work before the process ends: it may block on the hardware lock and never
// gives it back.
void finish_process_work() {
    if (const std::size_t ended = bench::end_running_harness_groups(); ended > 0) {
        handover_driver_logger.info("ended running benchmark harnesses before exit", {{"count", ended}});
    }
    // Kept locked on purpose: the process ends right after this, and no
    // lighting job may start on the cards meanwhile.
    lighting::process_led_state()->hardware_lock.lock();
}

void mark_update_rolled_back(const std::filesystem::path& marker_path, const std::string& reason,
                             const std::optional<std::string>& restore_failure) {
    std::optional<UpdateMarker> marker = load_update_marker(marker_path);
    // Without a readable marker there is no update to mark, and none is created.
    if (!marker) return;
    // State and flag are set together so that they cannot disagree. With reason "signal: 9" and
    // failure "no backup", the marker gets the failed state, rolled_back false and the text
    // "signal: 9; the backup was not restored: no backup".
    marker->state = std::string(restore_failure ? kUpdateMarkerRollbackFailed : kUpdateMarkerRolledBack);
    marker->rolled_back = !restore_failure;
    marker->rollback_reason =
        restore_failure ? fmt::format("{}; the backup was not restored: {}", reason, *restore_failure) : reason;
    // Only logged, so that the callers can go on to settle the handover record.
    if (auto saved = save_update_marker(marker_path, *marker); !saved) {
        handover_driver_logger.warn("cannot persist failed handover rollback marker", {{"error", saved.error().text}});
    }
}

}  // namespace tamber_worker::selfupdate
