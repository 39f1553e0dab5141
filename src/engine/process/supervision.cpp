/*
 * Follows engine processes after launch: notices their exit, stops them, restarts them and lists
 * the command lines of those running. The shared state is the registry behind process_workloads(),
 * locked for short scopes that end before any co_await, so an entry looked up earlier must be
 * looked up again. Exits are found by polling peek_exit, not by a signal handler. Each path that
 * ends a process kills its group while the leader is still unreaped and then reaps it, since the
 * group id is certain only until then. Stopping takes the entry out of the registry first, which
 * also makes the exit watcher give up.
 */
#include "engine/process/supervision.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "engine/gpu_claims.hpp"
#include "engine/metrics_targets.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "router/events.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine::process {

namespace asio = boost::asio;

namespace {

const log::Target supervision_logger{"tamber_worker::engine::process"};

// The short interval is for a stop that someone awaits, the long one for a process that has
// already outlived SIGKILL.
constexpr auto kExitPollInterval = std::chrono::milliseconds(50);
constexpr auto kLateReapInterval = std::chrono::seconds(1);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// True once the child has exited (or can no longer be queried), false when
// `limit` passed first.
asio::awaitable<bool> wait_for_exit(const EngineChild& child, std::chrono::steady_clock::duration limit) {
    // The child is looked at before the deadline is, so even a limit of zero gives one check. The
    // wait can overrun by about one poll: with 120 ms, the checks fall near 0, 50, 100 and 150 ms,
    // and the last returns false.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto exit = child.peek_exit();
        // A failed query ends the wait, because a child that cannot be queried would never be seen
        // to exit. still_running takes the opposite view of the same error.
        if (!exit || exit->has_value()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await sleep_for(kExitPollInterval);
    }
}

// Reaps a child that outlived its stop whenever it finally exits.
asio::awaitable<void> reap_when_exited(std::shared_ptr<EngineChild> child) {
    // The coroutine's share of the handle keeps it alive until the exit, so the child is reaped
    // here even when every other owner has let go.
    for (;;) {
        const auto exit = child->peek_exit();
        if (!exit) co_return;
        if (exit->has_value()) {
            (void)child->reap();
            co_return;
        }
        co_await sleep_for(kLateReapInterval);
    }
}

// Coroutine calls whose arguments are objects are made into a named
// awaitable first: GCC 12 destroys a temporary of a co_await expression twice.

// Ends a process that no registry entry tracks (a restart that lost its
// entry): kills its group and reaps it.
asio::awaitable<void> end_untracked(std::shared_ptr<EngineChild> child) {
    (void)child->signal_group(SIGKILL);
    // The group is signalled again before the reap, for members that outlived the first signal;
    // after the reap signal_group would refuse.
    if (co_await wait_for_exit(*child, kKillWaitLimit)) {
        (void)child->signal_group(SIGKILL);
        (void)child->reap();
        co_return;
    }
    supervision_logger.warn("engine process did not exit after SIGKILL", {{"pid", child->pid()}});
    // Awaited rather than detached, so the restart that called this does not return until the
    // process has gone.
    auto reaping = reap_when_exited(std::move(child));
    co_await std::move(reaping);
}

// A failed query counts as running.
bool still_running(const EngineChild& child) {
    const auto exit = child.peek_exit();
    return !exit || !exit->has_value();
}

void remove_engine_targets(std::string_view workload_id) {
    unregister_engine_routes(workload_id);
    remove_engine_metrics(workload_id);
}

asio::awaitable<std::expected<void, ProcessRuntimeError>> write_state(const std::filesystem::path& state_path,
                                                                      const router::ModuleContext* context) {
    // With a context the write goes through its blocking member and is awaited; without one it is
    // done directly in the calling coroutine.
    if (context != nullptr) {
        auto persisting = persist_process_state(state_path, context->blocking.get());
        co_return co_await std::move(persisting);
    }
    co_return persist_process_state_now(state_path);
}

asio::awaitable<void> watch_process_exit(std::string workload_id, std::shared_ptr<const router::ModuleContext> context) {
    for (;;) {
        // The sleep comes first, so an exit right after the start is noticed one period later.
        co_await sleep_for(kExitWatchPeriod);
        std::string name;
        std::filesystem::path state_path;
        {
            auto registry = process_workloads().lock();
            ProcessWorkload* workload = registry.find(workload_id);
            // The entry was removed or a stop has taken it; the stop does the cleaning up, and no
            // "died" event is sent from here.
            if (workload == nullptr) co_return;
            if (workload->child) {
                const auto exit = workload->child->peek_exit();
                // Leaving the block through continue drops the registry lock before the next
                // sleep. A failed query counts as still running.
                if (!exit || !exit->has_value()) continue;
                // The leader is a zombie until reaped, so its group id still
                // names the engine's group: nothing of the group survives it.
                (void)workload->child->signal_group(SIGKILL);
                const auto status = workload->child->reap();
                // Empty when a signal ended the process or the reap failed, so a missing code does
                // not mean success.
                workload->exit_code = status ? status->code : std::nullopt;
                workload->child.reset();
                workload->process_group.reset();
            } else if (workload->exit_handled) {
                co_return;
            }
            // Set under the same lock that cleared the child, so one watcher alone goes on to
            // clean up and report this exit.
            workload->exit_handled = true;
            name = workload->name;
            state_path = workload->state_path;
        }
        // The rest uses copies, since the entry may change or vanish once the lock is released.
        remove_engine_targets(workload_id);
        release_gpus(workload_id);
        if (!state_path.empty()) {
            if (auto written = co_await write_state(state_path, context.get()); !written) {
                supervision_logger.warn("could not persist exited process workload",
                            {{"error", written.error().display()}, {"workload_id", workload_id}});
            }
        }
        // Sent even if the state could not be written; that failure is only logged.
        router::emit_container_event(context->outbound, router::ContainerEvent{
                                                            .node_id = context->node_id,
                                                            .event = "died",
                                                            .container_id = workload_id,
                                                            .container_name = name,
                                                        });
        co_return;
    }
}

}  // namespace

void spawn_process_exit_watcher(std::string workload_id, std::shared_ptr<const router::ModuleContext> context) {
    // Read before the call below, because the order in which arguments are evaluated is
    // unspecified and the context is moved in one of them.
    const auto executor = context->executor;
    asio::co_spawn(asio::make_strand(executor), watch_process_exit(std::move(workload_id), std::move(context)), asio::detached);
}

// Sends SIGTERM, waits up to grace, then sends SIGKILL and waits up to kill_wait. The entry is out
// of the registry for the whole wait, so a second stop returns at once and a restart reports that
// the workload was not found. With keep_entry it is put back afterwards without a child, and a
// restart can use it again.
asio::awaitable<void> stop_process_workload(std::string workload_id, bool keep_entry,
                                            std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
    std::optional<ProcessWorkload> taken;
    {
        auto registry = process_workloads().lock();
        taken = registry.take(workload_id);
    }
    if (!taken) co_return;
    ProcessWorkload& workload = *taken;
    release_gpus(workload_id);

    if (workload.child) {
        // Moved out, so an entry that is put back holds no child.
        std::shared_ptr<EngineChild> child = std::move(workload.child);
        if (workload.process_group) (void)child->signal_group(SIGTERM);
        bool exited = co_await wait_for_exit(*child, grace);
        if (!exited) {
            (void)child->signal_group(SIGKILL);
            exited = co_await wait_for_exit(*child, kill_wait);
        }
        if (exited) {
            // Once more while the leader is unreaped, for whatever of the
            // group outlived it.
            (void)child->signal_group(SIGKILL);
            const auto status = child->reap();
            workload.exit_code = status ? status->code : std::nullopt;
        } else {
            supervision_logger.warn("engine process did not exit after SIGKILL",
                        {{"workload_id", workload_id}, {"pid", child->pid()}});
            // How the process will end is not known yet; the detached coroutine below reaps it
            // later without recording a code.
            workload.exit_code.reset();
            asio::co_spawn(co_await asio::this_coro::executor, reap_when_exited(std::move(child)), asio::detached);
        }
    }
    workload.process_group.reset();
    remove_engine_targets(workload_id);

    // Copied now, because the workload may be moved into the registry below while both are still
    // needed for the write.
    const auto state_path = workload.state_path;
    const auto context = workload.context;
    if (keep_entry) {
        // Tells a watcher that slept through the whole stop that there is nothing left to report.
        workload.exit_handled = true;
        auto registry = process_workloads().lock();
        registry.insert(workload_id, std::move(workload));
    }
    if (!state_path.empty()) {
        if (auto written = co_await write_state(state_path, context.get()); !written) {
            supervision_logger.warn("could not persist stopped process workload",
                        {{"error", written.error().display()}, {"workload_id", workload_id}});
        }
    }
}

// Works in two locked steps with the spawn between them: copy the start parameters, spawn, then
// look the entry up again and store the new child. The entry may have been removed or restarted in
// the meantime, and then the new process is ended again. Restarting a workload that still runs
// succeeds without doing anything.
asio::awaitable<std::expected<void, LaunchError>> restart_process_workload(
    std::string workload_id, std::shared_ptr<const router::ModuleContext> context) {
    ProcessSpawnParams params;
    std::string engine;
    std::string engine_image;
    std::uint16_t port = 0;
    std::filesystem::path state_path;
    {
        auto registry = process_workloads().lock();
        const ProcessWorkload* workload = registry.find(workload_id);
        if (workload == nullptr) {
            co_return std::unexpected(LaunchError(router::CommandError::message("process workload not found")));
        }
        if (workload->child) {
            const auto exit = workload->child->peek_exit();
            // A failed query counts as running too, so a second process is not started beside one
            // whose state is unknown.
            if (!exit || !exit->has_value()) co_return std::expected<void, LaunchError>{};
        }
        params = workload->spawn;
        engine = workload->engine;
        engine_image = workload->engine_image;
        port = workload->port;
        state_path = workload->state_path;
    }

    // Done without the lock, on copied parameters. If it fails, the entry is left as it was.
    auto spawned = spawn_engine_process(params, context->executor);
    if (!spawned) co_return std::unexpected(spawned.error().to_launch_error());
    claim_gpus(workload_id, params.cuda_visible_devices);

    enum class Outcome { Stored, Removed, AlreadyRunning } outcome = Outcome::Stored;
    {
        auto registry = process_workloads().lock();
        ProcessWorkload* workload = registry.find(workload_id);
        if (workload == nullptr) {
            outcome = Outcome::Removed;
        } else if (workload->child && still_running(*workload->child)) {
            // Another restart got there first: its process is the one tracked.
            outcome = Outcome::AlreadyRunning;
        } else {
            if (workload->child) {
                // Ended, but its watcher has not seen it yet: the old group
                // goes before the handle does.
                (void)workload->child->signal_group(SIGKILL);
                (void)workload->child->reap();
            }
            // An older watcher that has not yet seen the previous exit finds this child at its
            // next look and goes on watching it.
            workload->child = spawned->child;
            workload->process_group = static_cast<std::int32_t>(spawned->child->pid());
            workload->log_tail = spawned->log_tail;
            workload->exit_code.reset();
            // Cleared together with the new child, or the next exit would be taken as already
            // reported once the child is gone.
            workload->exit_handled = false;
        }
    }
    if (outcome != Outcome::Stored) {
        // The new process would run with nothing tracking it.
        if (outcome == Outcome::Removed) release_gpus(workload_id);
        auto ending = end_untracked(spawned->child);
        co_await std::move(ending);
        if (outcome == Outcome::Removed) {
            co_return std::unexpected(LaunchError(router::CommandError::message("process workload was removed")));
        }
        co_return std::expected<void, LaunchError>{};
    }

    if (!state_path.empty()) {
        if (auto written = co_await write_state(state_path, context.get()); !written) {
            co_return std::unexpected(written.error().to_launch_error());
        }
    }
    if (const auto profile = engine_metrics_profile(engine, engine_image)) {
        process_engine_metrics_targets().insert(EngineMetricsTarget{
            .workload_id = workload_id,
            .host = std::string(kEngineLoopbackHost),
            .gpu_ids = parse_gpu_list_text(params.cuda_visible_devices),
            .port = port,
            .profile = *profile,
        });
    } else {
        // Clears a target left from an earlier run when the engine has no metrics profile.
        remove_engine_metrics(workload_id);
    }
    // Comes last because it moves the context, which the state write above still needs.
    spawn_process_exit_watcher(workload_id, std::move(context));
    co_return std::expected<void, LaunchError>{};
}

// Builds one line of text per running workload from its program, arguments and environment pairs:
// program "serve", arguments "--model" and "m" and the pair A=1 give "serve --model m A=1". Host
// variables are not part of it.
asio::awaitable<std::vector<std::string>> process_workload_model_refs() {
    std::vector<std::string> refs;
    {
    auto registry = process_workloads().lock();
    for (const auto& [id, workload] : registry.entries()) {
        if (!workload.child) continue;
        const auto exit = workload.child->peek_exit();
        // Leaves out a child known to have exited, even if its watcher has not handled it yet; one
        // that cannot be queried stays in the list.
        if (exit && exit->has_value()) continue;
        std::string text = workload.spawn.program;
        for (const auto& arg : workload.spawn.args) text += " " + arg;
        for (const auto& [key, value] : workload.spawn.env) text += fmt::format(" {}={}", key, value);
        refs.push_back(std::move(text));
    }
    }
    co_return refs;
}

AbandonedLaunchStop::~AbandonedLaunchStop() {
    if (!armed_) return;
    // A destructor cannot await, so the stop runs detached on the stored executor, with its own
    // copy of the workload id, and does not keep the entry. Starting it can throw, and an
    // exception leaving a destructor would end the worker.
    try {
        asio::co_spawn(asio::make_strand(executor_), stop_process_workload(workload_id_, false), asio::detached);
    } catch (...) {
    }
}

}  // namespace tamber_worker::engine::process
