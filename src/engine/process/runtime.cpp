/*
 * Starts an engine as a child process and sees it through to its first healthy answer. A launch
 * clears orphans, builds the command line, spawns the child, claims its GPUs, registers it and
 * writes the state file. It then loops over three checks: has the child exited, who listens on its
 * port, and does its health path answer. The workload id made from the pid ties the registry
 * entry, the GPU claim and the cleanup together. Failures after the spawn undo the registration,
 * and a success hands the child to the exit watcher.
 */
#include "engine/process/runtime.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/docker/health_probe.hpp"
#include "engine/gpu_claims.hpp"
#include "engine/launch_helpers.hpp"
#include "engine/process/port_holder.hpp"
#include "engine/process/supervision.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine::process {

namespace asio = boost::asio;

namespace {

constexpr router::FailureCategory kLaunchCategory = 6;
// How long an exited engine's output pipes are given to run dry.
constexpr auto kExitOutputWait = std::chrono::seconds(1);

const log::Target runtime_logger{"tamber_worker::engine::process::runtime"};

// Used for failures found before the spawn; an engine that exits or times out is reported through
// the plain message below.
LaunchError failed(std::string text) { return router::CommandError::categorized(std::move(text), kLaunchCategory); }
LaunchError message(std::string text) { return router::CommandError::message(std::move(text)); }

bool is_command_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits on white space alone and gives quotes no meaning: `run "a b"` becomes three words, `run`,
// `"a` and `b"`.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_command_space(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !is_command_space(text[at])) ++at;
        if (at > start) words.emplace_back(text.substr(start, at - start));
    }
    return words;
}

std::vector<std::pair<std::string, std::string>> environment_pairs(const std::vector<std::string>& entries) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& entry : entries) {
        const auto equals = entry.find('=');
        // An entry without "=" is left out. The first "=" splits, so "A=b=c" gives "A" and "b=c",
        // and "A=" gives an empty value.
        if (equals == std::string::npos) continue;
        pairs.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return pairs;
}

std::string gpu_list_text(std::span<const std::uint64_t> gpu_ids) {
    std::string text;
    for (const auto& id : gpu_ids_to_texts(gpu_ids)) {
        if (!text.empty()) text += ',';
        text += id;
    }
    return text;
}

// The look reads /proc and may sleep, so it runs on the blocking pool and does not hold up the
// coroutine's executor.
asio::awaitable<PortHolder> port_holder(std::uint16_t port, pid_t group, asio::thread_pool& blocking) {
    auto asking = util::run_blocking(blocking, [port, group] { return tcp_port_holder(port, group); });
    co_return co_await std::move(asking);
}

}  // namespace

asio::awaitable<LaunchResult> ProcessRuntime::launch(EngineLaunchSpec spec,
                                                     std::shared_ptr<const router::ModuleContext> context) {
    // The launch keeps what it needs of the runtime object, which the caller
    // may drop while an abandoned launch still winds down.
    const std::string command = command_;
    const auto poll_interval = poll_interval_;
    // Coroutine calls whose arguments are objects are made into a named
    // awaitable first: GCC 12 destroys a temporary of a co_await expression twice.
    auto reaping = reap_orphaned_process_workloads(context->runtime_dir, context->blocking.get());
    // Orphans are dealt with before anything is spawned, and a failure here ends the launch with
    // no child to clean up.
    if (auto reaped = co_await std::move(reaping); !reaped) co_return std::unexpected(reaped.error().to_launch_error());
    if (auto baked = check_baked_engine_image(spec.image); !baked) co_return std::unexpected(failed(baked.error()));

    auto words = split_words(command);
    // True for a command of nothing but white space as well; the front() below needs at least one
    // word.
    if (words.empty()) co_return std::unexpected(failed("process engine command is empty"));
    ProcessSpawnParams params;
    params.program = std::move(words.front());
    params.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    // The spec's arguments come after those of the configured command.
    params.args.insert(params.args.end(), spec.args.begin(), spec.args.end());
    params.env = environment_pairs(spec.env);
    params.cuda_visible_devices = gpu_list_text(spec.gpu_ids);

    auto spawned = spawn_engine_process(params, context->executor);
    if (!spawned) co_return std::unexpected(spawned.error().to_launch_error());
    const auto pid = spawned->child->pid();
    const std::string workload_id = fmt::format("{}{}", kProcessWorkloadPrefix, pid);
    claim_gpus(workload_id, params.cuda_visible_devices);
    const auto state_path = process_state_path(context->runtime_dir);
    {
        auto registry = process_workloads().lock();
        // From here on the child is found through its id. Its pid doubles as its process group
        // number, stored only when positive. The block ends the registry lock before the coroutine
        // suspends.
        registry.insert(workload_id, ProcessWorkload{
                                         .child = spawned->child,
                                         .spawn = params,
                                         .name = spec.workload_name,
                                         .engine = spec.engine_name,
                                         .engine_image = spec.requested_image,
                                         .state_path = state_path,
                                         .process_group = pid > 0 ? std::optional<std::int32_t>(pid) : std::nullopt,
                                         .exit_code = std::nullopt,
                                         .log_tail = spawned->log_tail,
                                         .context = context,
                                         .port = spec.host_port,
                                         .exit_handled = false,
                                     });
    }
    // Covers a launch dropped while it is suspended. Every return below disarms it first, because
    // those paths stop the engine, have already reaped it, or keep it running.
    AbandonedLaunchStop abandoned(workload_id, context->executor);

    auto persisting = persist_process_state(state_path, context->blocking.get());
    if (auto written = co_await std::move(persisting); !written) {
        abandoned.disarm();
        // An engine whose state could not be written is stopped and not left running unrecorded.
        auto stopping = stop_process_workload(workload_id, false);
        co_await std::move(stopping);
        co_return std::unexpected(written.error().to_launch_error());
    }

    // The deadline is tested only after a probe, so even a zero timeout gives the engine one try.
    const auto deadline = std::chrono::steady_clock::now() + spec.health_timeout;
    for (;;) {
        std::optional<ExitStatus> ended;
        std::shared_ptr<LogTail> tail;
        {
            auto registry = process_workloads().lock();
            if (ProcessWorkload* workload = registry.find(workload_id); workload != nullptr && workload->child) {
                // The order is peek, kill the group, then reap. Until it is reaped, the exited
                // child keeps its pid, so the group number cannot pass to strangers before the
                // signal is sent.
                if (const auto exit = workload->child->peek_exit(); exit && exit->has_value()) {
                    (void)workload->child->signal_group(SIGKILL);
                    const auto status = workload->child->reap();
                    // Should the reap fail, the peeked status stands in for it.
                    ended = status ? *status : **exit;
                    // The tail is shared out before the entry leaves the registry, since the
                    // report below still needs it.
                    tail = workload->log_tail;
                    (void)registry.take(workload_id);
                }
            }
        }
        if (ended) {
            abandoned.disarm();
            // The group is gone; what it wrote last is read before the tail is.
            const auto drained_by = std::chrono::steady_clock::now() + kExitOutputWait;
            // Looks every 10 ms for at most a second. The limit is needed because a pipe stays
            // open as long as any process still holds its write end.
            while (tail && !tail->streams_closed() && std::chrono::steady_clock::now() < drained_by) {
                asio::steady_timer drain_pause(co_await asio::this_coro::executor);
                drain_pause.expires_after(std::chrono::milliseconds(10));
                co_await drain_pause.async_wait(asio::use_awaitable);
            }
            release_gpus(workload_id);
            // Written after the entry was taken out, so that the file reflects its removal. The
            // result is ignored, as the launch has already failed.
            auto clearing = persist_process_state(state_path, context->blocking.get());
            (void)co_await std::move(clearing);
            // An engine that found its port taken exits: that is the launch's port clash, retried elsewhere.
            auto asking = port_holder(spec.host_port, pid, context->blocking.get());
            if (co_await std::move(asking) == PortHolder::Stranger) {
                runtime_logger.info("engine exited: another program holds its host port",
                            {{"workload_id", workload_id}, {"port", spec.host_port}});
                co_return std::unexpected(PortConflict{});
            }
            co_return std::unexpected(message(fmt::format("engine process exited ({}); logs (tail): {}",
                                                          describe_exit(*ended), tail ? tail->text() : "")));
        }

        auto probing = probe_engine_health(std::string(kEngineLoopbackHost), spec.host_port, spec.health_path);
        const auto status = co_await std::move(probing);
        // Whatever answered, it is not this engine when only another program listens on the port.
        auto asking = port_holder(spec.host_port, pid, context->blocking.get());
        // `Nobody` is not a failure here: an engine that is still loading has not bound its port
        // yet, and the loop goes on.
        if (co_await std::move(asking) == PortHolder::Stranger) {
            runtime_logger.info("another program holds the engine's host port; stopping the engine",
                        {{"workload_id", workload_id}, {"port", spec.host_port}});
            abandoned.disarm();
            auto stopping = stop_process_workload(workload_id, false);
            co_await std::move(stopping);
            co_return std::unexpected(PortConflict{});
        }
        // 204 passes, while 302 does not. This comes before the deadline test, so a healthy answer
        // that arrives late still counts.
        if (status && *status >= 200 && *status <= 299) break;

        if (std::chrono::steady_clock::now() >= deadline) {
            std::string logs;
            {
                auto registry = process_workloads().lock();
                // The logs are read before the engine is stopped. If the entry has left the
                // registry meanwhile, the tail returned by the spawn serves.
                if (const ProcessWorkload* workload = registry.find(workload_id); workload && workload->log_tail) {
                    logs = workload->log_tail->text();
                } else {
                    logs = spawned->log_tail->text();
                }
            }
            abandoned.disarm();
            auto stopping = stop_process_workload(workload_id, false);
            co_await std::move(stopping);
            co_return std::unexpected(message(fmt::format("engine health check timed out; logs (tail): {}", logs)));
        }
        asio::steady_timer pause(co_await asio::this_coro::executor);
        pause.expires_after(poll_interval);
        co_await pause.async_wait(asio::use_awaitable);
    }

    abandoned.disarm();
    // Started only now because the loop above handled exits itself until this point; an earlier
    // watcher would compete with it for the same child.
    spawn_process_exit_watcher(workload_id, context);
    co_return LaunchedEngine{.workload_id = workload_id, .engine_host = std::string(kEngineLoopbackHost)};
}

}  // namespace tamber_worker::engine::process
