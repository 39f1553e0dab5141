/*
 * Carries out the container commands against the Docker Engine API. run_container_command looks
 * the type up in one table and awaits the matching coroutine, which parses its payload, obtains a
 * client, makes its engine calls and turns the outcome into a JSON reply or a CommandError. A
 * launch also shares state with its surroundings: it records GPU claims under the new container's
 * id and keeps that id in PendingLaunch until the container has started or its removal has been
 * attempted. The remaining functions build the create request and shape the replies.
 */
#include "containers/container_commands.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/docker/runtime.hpp"
#include "protocol/white_space.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace asio = boost::asio;
using router::CommandError;
using router::CommandResult;
using Clock = std::chrono::steady_clock;

namespace {

// HTTP statuses of the engine's answers that docker_remove may accept as success.
constexpr unsigned kNotFound = 404;
constexpr unsigned kConflict = 409;

// A wait longer than this is as good as unbounded; the module's own limit
// ends it long before, and the deadline cannot overflow the clock.
constexpr std::uint64_t kLongestWaitMs = 365ull * 24 * 3600 * 1000;

// A payload that does not parse becomes a bad-payload error here, so the commands can pass the
// error on unchanged.
template <class Payload>
std::expected<Payload, CommandError> read_payload(const json::Value& payload) {
    auto record = json::read<Payload>(payload);
    if (!record) return std::unexpected(CommandError::bad_payload(record.error().text()));
    return std::move(*record);
}

// The operation name leads the text, which tells the controller which engine call failed when a
// command can make several, as a launch does.
CommandError docker_failure(std::string_view operation, const docker::DockerError& error) {
    return CommandError::message(fmt::format("{}: {}", operation, error.text()));
}

json::Value text_list(const std::vector<std::string>& texts) {
    json::Value list = json::Value::array();
    for (const std::string& text : texts) list.push_back(text);
    return list;
}

// Everything that can be refused without the engine is checked first, so a bad payload leaves no
// container behind. After that the order is create, note the id, claim the GPUs, start. Parameters
// are taken by value because the coroutine's frame must own them across its suspensions.
asio::awaitable<CommandResult> docker_launch(json::Value payload, ContainerCommandEnv env) {
    auto launch = read_payload<protocol::docker::LaunchPayload>(payload);
    if (!launch) co_return std::unexpected(std::move(launch.error()));
    if (auto problem = protocol::docker::check_launch_texts(*launch)) {
        co_return std::unexpected(CommandError::bad_payload(std::move(*problem)));
    }
    auto indices = launch_gpu_indices(launch->gpu_ids);
    if (!indices) co_return std::unexpected(CommandError::bad_payload(std::move(indices.error())));
    auto client = env.client();
    if (!client) co_return std::unexpected(std::move(client.error()));

    const json::Value body = docker_launch_config(*launch, engine::engine_bind_ip(), engine::backend_docker_network());
    auto created = co_await client->create_container(launch->name, body);
    if (!created) co_return std::unexpected(docker_failure("create_container", created.error()));
    const std::string container_id = std::move(*created);
    // Noted directly after the create call returns, with no suspension in between. A command
    // dropped during the start below therefore leaves its id where take() finds it.
    env.pending_launch->created(container_id);
    engine::GpuClaims& claims = env.gpu_claims.get();
    // Claims are keyed by container id, so they cannot be made before the create call; making them
    // before the start means the GPUs are already marked as taken when the workload begins to run.
    if (!indices->empty()) claims.insert(container_id, std::move(*indices), /*process=*/false);

    auto started = co_await client->start_container(container_id);
    if (!started) {
        // A container that never ran holds no GPU: its claim goes at once,
        // not after the grace that a workload that ran keeps its GPUs busy.
        (void)co_await client->remove_container(container_id, /*force=*/true);
        claims.erase(container_id);
        // Settled only after the removal attempt: if the command is dropped while that is under
        // way, the id is still there for take(). The removal's own result is discarded, and the
        // controller gets the start error.
        env.pending_launch->settled();
        co_return std::unexpected(docker_failure("start_container", started.error()));
    }
    // From here the container is running and must survive a drop of the command, so its id is
    // withdrawn.
    env.pending_launch->settled();
    co_return json::Value(container_id);
}

asio::awaitable<CommandResult> docker_start(json::Value payload, ContainerCommandEnv env) {
    auto ref = read_payload<protocol::docker::ContainerRefPayload>(payload);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    auto client = env.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto started = co_await client->start_container(ref->container_id);
    if (!started) co_return std::unexpected(docker_failure("start_container", started.error()));
    co_return json::Value(nullptr);
}

asio::awaitable<CommandResult> docker_restart(json::Value payload, ContainerCommandEnv env) {
    auto ref = read_payload<protocol::docker::ContainerRefPayload>(payload);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    auto client = env.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto restarted = co_await client->restart_container(ref->container_id, kContainerStopGrace);
    if (!restarted) co_return std::unexpected(docker_failure("restart_container", restarted.error()));
    co_return json::Value(nullptr);
}

asio::awaitable<CommandResult> docker_stop(json::Value payload, ContainerCommandEnv env) {
    auto stop = read_payload<protocol::docker::StopPayload>(payload);
    if (!stop) co_return std::unexpected(std::move(stop.error()));
    auto client = env.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // An absent force flag counts as false and takes the graceful path. A forced stop kills at
    // once, without the 30 second grace.
    if (stop->force.value_or(false)) {
        auto killed = co_await client->kill_container(stop->container_id);
        if (!killed) co_return std::unexpected(docker_failure("kill_container", killed.error()));
    } else {
        auto stopped = co_await client->stop_container(stop->container_id, kContainerStopGrace);
        if (!stopped) co_return std::unexpected(docker_failure("stop_container", stopped.error()));
    }
    co_return json::Value(nullptr);
}

asio::awaitable<CommandResult> docker_remove(json::Value payload, ContainerCommandEnv env) {
    auto remove = read_payload<protocol::docker::RemovePayload>(payload);
    if (!remove) co_return std::unexpected(std::move(remove.error()));
    auto client = env.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto removed = co_await client->remove_container(remove->container_id, remove->force);
    if (!removed) {
        const docker::DockerError& error = removed.error();
        // Gone already, or on its way out: what the controller asked for holds.
        const bool gone = error.kind() == docker::DockerError::Kind::Status &&
                          (error.status() == kNotFound ||
                           (error.status() == kConflict && error.text().find("already in progress") != std::string::npos));
        // A conflict whose text lacks the phrase above is still a failure: the container exists
        // and is not being removed.
        if (!gone) co_return std::unexpected(docker_failure("remove_container", error));
    }
    co_return json::Value(nullptr);
}

asio::awaitable<CommandResult> docker_inspect(json::Value payload, ContainerCommandEnv env) {
    auto ref = read_payload<protocol::docker::ContainerRefPayload>(payload);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    auto client = env.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto inspected = co_await client->inspect_container(ref->container_id);
    if (!inspected) co_return std::unexpected(docker_failure("inspect_container", inspected.error()));
    json::Value reply = json::Value::object();
    reply["state"] = inspect_state_json(inspected->state);
    co_return reply;
}

asio::awaitable<CommandResult> docker_logs(json::Value payload, ContainerCommandEnv env) {
    auto logs = read_payload<protocol::docker::LogsPayload>(payload);
    if (!logs) co_return std::unexpected(std::move(logs.error()));
    auto client = env.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Zero and negative values ask for the whole log, so 0 becomes "all" and 200 becomes "200".
    // log_reply_text still bounds what is sent back.
    const std::string tail = logs->tail <= 0 ? std::string("all") : std::to_string(logs->tail);
    auto bytes = co_await client->container_log_bytes(logs->container_id, tail);
    if (!bytes) co_return std::unexpected(docker_failure("logs", bytes.error()));
    co_return json::Value(log_reply_text(*bytes));
}

// Polls by inspection until the container no longer runs or the deadline has passed. An engine
// error during a poll ends the wait at once instead of being retried.
asio::awaitable<CommandResult> docker_wait_exit(json::Value payload, ContainerCommandEnv env) {
    auto wait = read_payload<protocol::docker::WaitExitPayload>(payload);
    if (!wait) co_return std::unexpected(std::move(wait.error()));
    auto client = env.client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The cap is 31536000000 ms, one year. It is applied before the addition, so even the largest
    // timeout_ms yields a valid time point; the error text below still quotes the requested value.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::min(wait->timeout_ms, kLongestWaitMs));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        // Inspecting comes before the deadline test, so a timeout of 0 still gets one look and an
        // exit seen late still counts as an exit.
        auto inspected = co_await client->inspect_container(wait->container_id);
        if (!inspected) co_return std::unexpected(docker_failure("inspect_container", inspected.error()));
        const std::optional<docker::ContainerState>& state = inspected->state;
        // A reply without a state ends the wait like an exit, and a missing exit code is reported
        // as 0.
        if (!state || !state->running) {
            json::Value reply = json::Value::object();
            reply["exitCode"] = state ? state->exit_code.value_or(0) : 0;
            co_return reply;
        }
        if (Clock::now() >= deadline) {
            co_return std::unexpected(CommandError::message(
                fmt::format("container {} did not exit within {}ms", wait->container_id, wait->timeout_ms)));
        }
        // The pause is not shortened to fit the deadline, so a wait can overrun by up to one
        // interval plus the inspection time. With a 2 s interval and a 3000 ms timeout,
        // inspections fall at about 0, 2 and 4 s, and the error comes at 4 s.
        pause.expires_after(env.wait_poll_interval);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

using ContainerCommand = asio::awaitable<CommandResult> (*)(json::Value, ContainerCommandEnv);

// Pairs a command type with its coroutine. Since the functions are held as plain pointers, all of
// them must keep the same signature.
struct ContainerCommandEntry {
    std::string_view type;
    ContainerCommand run;
};

// Both is_container_command and run_container_command read this table, so a command added here is
// recognised and dispatched together. The array size must grow with it.
constexpr std::array<ContainerCommandEntry, 8> kContainerCommands{{
    {"cmd:docker_launch", docker_launch},
    {"cmd:docker_start", docker_start},
    {"cmd:docker_restart", docker_restart},
    {"cmd:docker_stop", docker_stop},
    {"cmd:docker_remove", docker_remove},
    {"cmd:docker_inspect", docker_inspect},
    {"cmd:docker_logs", docker_logs},
    {"cmd:docker_wait_exit", docker_wait_exit},
}};

}  // namespace

// The mutex covers each access to the id, since the object is held through a shared_ptr and can be
// used from outside the launch coroutine. It holds one id at a time, and a second call replaces
// the first.
void PendingLaunch::created(std::string container_id) {
    std::lock_guard lock(mutex_);
    container_id_ = std::move(container_id);
}

void PendingLaunch::settled() {
    std::lock_guard lock(mutex_);
    container_id_.reset();
}

// Reading and clearing happen under one lock, so two callers cannot both receive the same
// container; the later one gets nothing, as does a call after settled().
std::optional<std::string> PendingLaunch::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(container_id_, std::nullopt);
}

// An absent list gives an empty result, which docker_launch treats the same as an empty list: no
// claim is made.
std::expected<std::vector<std::uint32_t>, std::string> launch_gpu_indices(
    const std::optional<std::vector<std::int64_t>>& gpu_ids) {
    std::vector<std::uint32_t> indices;
    if (!gpu_ids) return indices;
    for (const std::int64_t id : *gpu_ids) {
        // The comparison is done in 64 bits, before the cast. Without it 4294967296 would become
        // index 0 and -1 would become 4294967295.
        if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(fmt::format("gpuIds: {} is not a GPU index (0 to {})", id,
                                               std::numeric_limits<std::uint32_t>::max()));
        }
        indices.push_back(static_cast<std::uint32_t>(id));
    }
    return indices;
}

// Builds the JSON body in the engine's own field names. Options the payload leaves out are mostly
// omitted rather than sent as null, which leaves the choice to the image or the engine.
json::Value docker_launch_config(const protocol::docker::LaunchPayload& payload, std::string_view bind_ip,
                                 const std::optional<std::string>& network) {
    json::Value body = json::Value::object();
    body["Image"] = payload.image;
    // Without Cmd the image's own default command runs. When given, the words are sent as a list,
    // so "serve --fast" becomes ["serve", "--fast"] and the engine adds no shell around them.
    if (payload.command && !payload.command->empty()) {
        json::Value words = json::Value::array();
        for (std::string_view word : protocol::split_white_space(*payload.command)) words.push_back(std::string(word));
        body["Cmd"] = std::move(words);
    }
    if (payload.env) {
        std::vector<std::string> entries;
        // The engine takes the environment as a list of NAME=value strings, not as an object.
        for (const auto& [name, value] : *payload.env) entries.push_back(name + "=" + value);
        body["Env"] = text_list(entries);
    }

    json::Value host = json::Value::object();
    if (payload.network_mode == "host") {
        // The container shares the host's network: nothing to publish, and
        // no GPUs are requested either.
        host["NetworkMode"] = "host";
        body["HostConfig"] = std::move(host);
        return body;
    }

    // The engine wants each port twice: exposed on the container, and bound on the host with the
    // port number as a string. A key "8000/tcp" with host port 18000 gives ExposedPorts
    // {"8000/tcp": {}} and, under the same key in PortBindings, a list with one HostIp and
    // HostPort "18000" entry.
    if (payload.ports) {
        json::Value exposed = json::Value::object();
        json::Value bindings = json::Value::object();
        for (const auto& [container_port, host_port] : *payload.ports) {
            exposed[container_port] = json::Value::object();
            json::Value binding = json::Value::object();
            binding["HostIp"] = std::string(bind_ip);
            binding["HostPort"] = std::to_string(host_port);
            bindings[container_port] = json::Value::array({std::move(binding)});
        }
        body["ExposedPorts"] = std::move(exposed);
        if (!payload.ports->empty()) host["PortBindings"] = std::move(bindings);
    }
    if (payload.gpu_ids && !payload.gpu_ids->empty()) {
        std::vector<std::string> device_ids;
        for (const std::int64_t id : *payload.gpu_ids) device_ids.push_back(std::to_string(id));
        json::Value request = json::Value::object();
        request["Driver"] = "";
        // The engine refuses a request that sets both a count and device ids, so the count stays 0
        // and the ids alone select the GPUs. They are sent as strings: [0, 2] becomes ["0", "2"].
        request["Count"] = 0;
        request["DeviceIDs"] = text_list(device_ids);
        // A list of lists: the inner list holds capabilities needed together, the outer one
        // alternatives.
        request["Capabilities"] = json::Value::array({json::Value::array({"gpu"})});
        request["Options"] = json::Value::object();
        host["DeviceRequests"] = json::Value::array({std::move(request)});
    }
    // With no network named the field is left out, and the engine attaches the container to its
    // default network.
    if (network) host["NetworkMode"] = *network;
    body["HostConfig"] = std::move(host);
    return body;
}

// The four basic fields are present even without a state, so a reader need not test for them. Only
// healthStatus is optional: its absence means no health status was reported, which an empty string
// would blur.
json::Value inspect_state_json(const std::optional<docker::ContainerState>& state) {
    const docker::ContainerState none;
    const docker::ContainerState& known = state ? *state : none;
    json::Value reply = json::Value::object();
    reply["running"] = known.running;
    reply["exitCode"] = known.exit_code.value_or(0);
    reply["oomKilled"] = known.oom_killed;
    reply["status"] = known.status.value_or("");
    if (known.health_status) reply["healthStatus"] = *known.health_status;
    return reply;
}

std::string log_reply_text(std::string_view bytes, std::size_t max_bytes) {
    // Replacement comes before the cut because it can lengthen the text: U+FFFD takes three bytes,
    // so a single bad byte may become three. Cutting first could let the reply exceed max_bytes.
    const std::string text = util::utf8_lossy(bytes);
    // Copied into a new string, because the text it is cut from ends with this function.
    return std::string(util::utf8_tail(text, max_bytes));
}

bool is_container_command(std::string_view type) {
    return std::ranges::any_of(kContainerCommands, [&](const ContainerCommandEntry& entry) { return entry.type == type; });
}

// Types match exactly, including the "cmd:" prefix. The payload and env are moved into the chosen
// coroutine, which is awaited here, so its result or error is returned unchanged.
asio::awaitable<CommandResult> run_container_command(std::string type, json::Value payload, ContainerCommandEnv env) {
    for (const ContainerCommandEntry& entry : kContainerCommands) {
        if (entry.type == type) co_return co_await entry.run(std::move(payload), std::move(env));
    }
    co_return std::unexpected(CommandError::capability_unavailable(fmt::format("docker owns no command {}", type)));
}

}  // namespace tamber_worker::containers
