/*
 * Routes the module's commands to the process runtime, the container commands or one of the
 * companion commands, and puts a time limit on the types that have one. Each call works on copies
 * taken from the module's state, and a limited command races a timer. When the timer wins, a
 * container that a launch left behind is removed through the same environment the launch was
 * given. The module is built from a state handed over beforehand, or from a minimal one when there
 * is none.
 */
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "containers/container_commands.hpp"
#include "containers/docker_module.hpp"
#include "containers/events_watcher.hpp"
#include "containers/health_check.hpp"
#include "containers/http_forward.hpp"
#include "containers/process_commands.hpp"
#include "containers/refresh.hpp"
#include "util/log.hpp"
#include "node/engine_runtime.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace asio = boost::asio;
using router::CommandError;
using router::CommandResult;

namespace {

const log::Target module_logger{"tamber_worker::containers::module"};

constexpr std::string_view kProcessRuntimeDetail = "process runtime compatibility commands available";
constexpr std::string_view kNotProbedDetail = "docker socket unavailable: the Docker Engine was not probed";

// A slot for one state between hand_over_docker_module_state, which fills it, and
// make_docker_module, which empties it.
struct HandedOverState {
    std::mutex mutex;
    std::optional<docker::DockerModuleState> state;
};

HandedOverState& handed_over_state() {
    // Built on first use, so the slot is ready however early it is called for.
    static HandedOverState slot;
    return slot;
}

// What the commands that are not container requests work with.
struct CompanionInputs {
    // Borrowed, not owned: the pool must outlive the command.
    std::reference_wrapper<asio::thread_pool> blocking;
    std::vector<enrollment::HostPortEntry> allowed_forward_hosts;
    // The session context that process workloads and log streams keep.
    std::shared_ptr<const router::ModuleContext> session;
    ProcessCommandOptions process_options;
    // Shared with the module, so that a stop finds the streams which earlier start commands
    // registered.
    std::shared_ptr<LogStreamRegistry> log_streams;
    LogChunkTiming log_chunks;
};

// The routing of one command, without its time limit.
asio::awaitable<CommandResult> route_docker_command(std::string type, json::Value payload, ContainerCommandEnv env,
                                                    CompanionInputs companion, bool process_runtime) {
    // Tested first, so under the process runtime a cmd:docker_ command without an equivalent is
    // refused there and does not fall through to the container commands. The other types go on to
    // the checks below.
    if (process_runtime && type.starts_with("cmd:docker_")) {
        auto running = run_process_container_command(std::move(type), std::move(payload),
                                                     std::move(companion.session), companion.process_options);
        co_return co_await std::move(running);
    }
    if (is_container_command(type)) {
        co_return co_await run_container_command(std::move(type), std::move(payload), std::move(env));
    }
    if (type == "cmd:health_check") co_return co_await run_health_check(std::move(payload));
    if (type == "cmd:http_forward") {
        co_return co_await run_http_forward(companion.blocking.get(), std::move(payload),
                                            std::move(companion.allowed_forward_hosts));
    }
    // Neither log stream command suspends here: a start only spawns the task that does the
    // following, and a stop only cancels it.
    if (type == "cmd:log_stream_start") {
        co_return start_log_stream(env.client(), payload, companion.log_streams, std::move(companion.session),
                                   companion.log_chunks);
    }
    if (type == "cmd:log_stream_stop") co_return stop_log_stream(payload, *companion.log_streams);
    co_return std::unexpected(CommandError::capability_unavailable(fmt::format("docker owns no command {}", type)));
}

// Removes the container a launch dropped at its time limit left behind, and
// the claim it recorded; the removal's own failure is only logged.
asio::awaitable<void> discard_abandoned_launch(const ContainerCommandEnv& env) {
    const std::optional<std::string> container_id = env.pending_launch->take();
    // This runs after any command that hit its limit, so having no container to remove is an
    // ordinary case.
    if (!container_id) co_return;
    // The claim is dropped before a client is asked for, so it goes even when the container cannot
    // be removed.
    env.gpu_claims.get().erase(*container_id);
    auto client = env.client();
    if (!client) co_return;
    auto removed = co_await client->remove_container(*container_id, /*force=*/true);
    // A 404 means the container is already gone, which is the result wanted.
    if (!removed && removed.error().status() != 404) {
        module_logger.warn("could not remove the container of a launch that ran out of time",
                    {{"container_id", container_id->substr(0, 12)}, {"error", removed.error().text()}});
    }
}

}  // namespace

std::optional<unsigned> docker_command_timeout_seconds(std::string_view type) {
    for (const DockerCommandLimit& limit : kDockerCommandTimeouts) {
        if (limit.type == type) return limit.seconds;
    }
    // No entry means no limit: handle then awaits the command without a timer.
    return std::nullopt;
}

DockerModule::DockerModule(docker::DockerModuleState state, DockerModuleOptions options)
    : state_(std::move(state)), options_(options) {}

std::expected<docker::DockerClient, CommandError> DockerModule::client() const {
    if (!state_.client) return std::unexpected(CommandError::capability_unavailable("docker"));
    return *state_.client;
}

std::vector<core::TaskHandle> DockerModule::spawn_tasks(std::shared_ptr<const router::ModuleContext> context) {
    std::vector<core::TaskHandle> tasks;
    if (!state_.client) return tasks;
    // Copied out first because `context` is moved inside the next statement; reading the executor
    // there would depend on the order in which arguments are evaluated.
    const asio::any_io_executor executor = context->executor;
    tasks.push_back(core::spawn_task(executor, "docker events watcher",
                                     run_docker_events_watcher(*state_.client, std::move(context))));
    tasks.push_back(core::spawn_task(executor, "container refresh",
                                     run_container_refresh(*state_.client, kContainerRefreshPeriod,
                                                           options_.gpu_claims)));
    return tasks;
}

router::Capability DockerModule::describe(const router::ModuleContext& /*context*/) const {
    return {.name = "docker", .available = state_.client.has_value() || state_.process_runtime, .detail = state_.detail};
}

asio::awaitable<CommandResult> DockerModule::handle(std::string type, json::Value payload,
                                                    const router::ModuleContext& context) {
    using namespace asio::experimental::awaitable_operators;
    // Everything the command needs is copied here: a command may outlive the
    // call's view of the module.
    ContainerCommandEnv env{
        .client = [client = state_.client]() -> std::expected<docker::DockerClient, CommandError> {
            if (!client) return std::unexpected(CommandError::capability_unavailable("docker"));
            return *client;
        },
        .gpu_claims = options_.gpu_claims != nullptr ? *options_.gpu_claims : engine::process_gpu_claims(),
        .wait_poll_interval = options_.wait_poll_interval,
    };
    const bool process_runtime = state_.process_runtime;
    // `session` is null except for the commands that read it: process commands and
    // cmd:log_stream_start. A new route that needs the session context must be added to the
    // condition below as well.
    const CompanionInputs companion{
        .blocking = context.blocking,
        .allowed_forward_hosts = state_.allowed_forward_hosts,
        .session = (process_runtime && type.starts_with("cmd:docker_")) || type == "cmd:log_stream_start"
                       ? context.to_arc()
                       : nullptr,
        .process_options = options_.process_commands,
        .log_streams = log_streams_,
        .log_chunks = options_.log_chunks,
    };
    const std::optional<unsigned> seconds = docker_command_timeout_seconds(type);
    if (!seconds) {
        co_return co_await route_docker_command(std::move(type), std::move(payload), env, companion, process_runtime);
    }

    // limit_second is the length given to one counted second. At 10 ms, a limit of 30 runs out
    // after 300 ms, while the error message still says 30000ms.
    const std::chrono::milliseconds limit = *seconds * options_.limit_second;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first side to succeed cancels the other, and index 0 is the command. `type` and `env`
    // are passed as copies because the timeout path below still needs both.
    auto raced = co_await (route_docker_command(type, std::move(payload), env, companion, process_runtime) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    // The race returns only after the cancelled side has finished too, so the launch cannot record
    // a container after this look.
    co_await discard_abandoned_launch(env);
    co_return std::unexpected(
        CommandError::message(fmt::format("{} exceeded worker timeout of {}ms", type, *seconds * 1000)));
}

// A second hand-over before the module is made replaces the first.
void hand_over_docker_module_state(docker::DockerModuleState state) {
    HandedOverState& slot = handed_over_state();
    std::lock_guard lock(slot.mutex);
    slot.state = std::move(state);
}

std::unique_ptr<router::Module> make_docker_module() {
    std::optional<docker::DockerModuleState> state;
    {
        HandedOverState& slot = handed_over_state();
        std::lock_guard lock(slot.mutex);
        // The exchange really empties the slot. A plain move would leave the optional engaged with
        // a moved-from state, which the next call would take for a real one.
        state = std::exchange(slot.state, std::nullopt);
    }
    // No client is set on this path, so only the process runtime can make the module available.
    if (!state) {
        state.emplace();
        state->process_runtime = node::engine_runtime_name() == "process";
        state->detail = state->process_runtime ? kProcessRuntimeDetail : kNotProbedDetail;
    }
    return std::make_unique<DockerModule>(std::move(*state), DockerModuleOptions{});
}

}  // namespace tamber_worker::containers
