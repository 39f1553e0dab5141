/*
 * Runs an engine as a Docker container from creation to its first healthy reply, and reports what
 * the running engine containers were started with. A launch builds the request body from the spec
 * and environment settings, creates the container, claims its GPUs under the container id, starts
 * it, finds its address and then polls until it is healthy, stopped or out of time. A failure
 * after creation attempts the container's removal before the GPU claim is released, so the GPUs
 * are not offered again while clean-up is still under way. The launch steps share the client and
 * the claims registry.
 */
#include "engine/docker/runtime.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config.hpp"
#include "util/log.hpp"
#include "engine/container_host.hpp"
#include "engine/docker/health_probe.hpp"
#include "engine/labels.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const log::Target runtime_logger{"tamber_worker::engine::docker"};

std::string join(const std::vector<std::string>& words, std::string_view separator) {
    return fmt::format("{}", fmt::join(words, separator));
}

json::Value text_list(const std::vector<std::string>& texts) {
    // Starts as an array so that an empty list is written as [] and not as null.
    json::Value list = json::Value::array();
    for (const std::string& text : texts) list.push_back(text);
    return list;
}

// Docker's rule for the name of a network (as of a container):
// [a-zA-Z0-9][a-zA-Z0-9_.-]*, which an id (hex digits) meets too; a network
// mode may also name another container's network as "container:NAME".
std::optional<std::string> docker_network_problem(std::string_view value) {
    constexpr std::size_t kLimit = 255;
    constexpr std::string_view kContainerMode = "container:";
    if (!util::is_valid_utf8(value)) return std::string("is not valid UTF-8");
    if (value.size() > kLimit) return fmt::format("is {} bytes long (at most {})", value.size(), kLimit);
    std::string_view name = value;
    if (name.starts_with(kContainerMode)) name.remove_prefix(kContainerMode.size());
    const auto alphanumeric = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The emptiness check comes first because front() on an empty view is undefined; it also
    // refuses a bare "container:".
    const bool named = !name.empty() && alphanumeric(name.front()) &&
                       std::ranges::all_of(name, [&](char c) { return alphanumeric(c) || c == '_' || c == '.' || c == '-'; });
    if (!named) {
        return std::string("is not a Docker network name (a letter or digit, then letters, digits, '_', '.' or '-')");
    }
    return std::nullopt;
}

}  // namespace

std::string engine_bind_ip() {
    const std::optional<std::string> value = core::env_var_nonempty("TMBR_ENGINE_BIND_IP");
    if (!value) return std::string(kDefaultEngineBindIp);
    // The Docker Engine would refuse every launch with anything but an
    // address; the value is still passed as given.
    boost::system::error_code error;
    (void)asio::ip::make_address(util::trim_white_space(*value), error);
    if (!error) return *value;
    core::warn_ignored_setting("TMBR_ENGINE_BIND_IP", *value, kDefaultEngineBindIp);
    return std::string(kDefaultEngineBindIp);
}

std::optional<std::string> backend_docker_network() {
    constexpr const char* kSetting = "BACKEND_DOCKER_NETWORK";
    const std::optional<std::string> value = core::env_var_bytes(kSetting);
    // Unset and refused values both come back as none, on which engine_container_config leaves
    // NetworkMode out.
    if (!value) return std::nullopt;
    if (const std::optional<std::string> problem = docker_network_problem(*value)) {
        // The Docker Engine would refuse every launch that named it.
        core::warn_bad_setting(kSetting, *value, *problem, "the Docker Engine's default network");
        return std::nullopt;
    }
    return value;
}

// The engine has to listen inside the container on the same number that is published on the host:
// port 8000 gives the key "8000/tcp" bound to HostPort "8000".
json::Value engine_container_config(const EngineLaunchSpec& spec, std::string_view bind_ip,
                                    const std::optional<std::string>& network) {
    const std::string port = std::to_string(spec.host_port);
    const std::string port_key = port + "/tcp";
    const std::vector<std::string> gpu_texts = gpu_ids_to_texts(spec.gpu_ids);

    json::Value body = json::Value::object();
    body["Image"] = spec.image;
    body["Env"] = text_list(spec.env);
    // Left out when empty, so that the image's own command and entry point stay in force.
    if (!spec.args.empty()) body["Cmd"] = text_list(spec.args);
    if (!spec.command.empty()) body["Entrypoint"] = text_list(spec.command);
    body["ExposedPorts"] = json::Value::object();
    body["ExposedPorts"][port_key] = json::Value::object();
    json::Value& labels = body["Labels"] = json::Value::object();
    labels[std::string(kEngineLabelEngine)] = spec.engine_name;
    labels[std::string(kEngineLabelImage)] = spec.requested_image;
    labels[std::string(kEngineLabelGpuIds)] = join(gpu_texts, ",");
    labels[std::string(kEngineLabelPort)] = port;
    // The image's own health check is off: the launch probes the engine itself.
    body["Healthcheck"] = json::Value{{"Test", json::Value::array({"NONE"})}};

    // labels and host refer into body. Each is finished with before body gains another member, so
    // it does not matter whether an insertion moves the existing ones.
    json::Value& host = body["HostConfig"] = json::Value::object();
    host["Binds"] = json::Value::array({spec.model_mount});
    json::Value binding = json::Value::object();
    binding["HostIp"] = std::string(bind_ip);
    binding["HostPort"] = port;
    host["PortBindings"] = json::Value::object();
    host["PortBindings"][port_key] = json::Value::array({binding});
    if (network) host["NetworkMode"] = *network;
    // Shares the host's IPC namespace, and with it /dev/shm, in place of Docker's small private
    // default.
    host["IpcMode"] = "host";
    json::Value log_config = json::Value::object();
    log_config["Type"] = "json-file";
    // Caps the log at three files of 10 MB, about 30 MB for one container.
    log_config["Config"] = json::Value{{"max-size", "10m"}, {"max-file", "3"}};
    host["LogConfig"] = std::move(log_config);
    if (!spec.gpu_ids.empty()) {
        json::Value request = json::Value::object();
        request["Driver"] = "";
        // The devices are named by id, and Docker does not accept a count together with ids.
        request["Count"] = 0;
        request["DeviceIDs"] = text_list(gpu_texts);
        // A list of alternatives, each a list of capabilities that must hold together, hence the
        // nesting.
        request["Capabilities"] = json::Value::array({json::Value::array({"gpu"})});
        request["Options"] = json::Value::object();
        host["DeviceRequests"] = json::Value::array({std::move(request)});
    }
    return body;
}

bool is_port_taken_error(std::string_view text) {
    std::string lower(text);
    // Only the error's text tells a port conflict apart here, so the match ignores case.
    for (char& c : lower) c = util::ascii_lower(c);
    return lower.find("address already in use") != std::string::npos ||
           lower.find("port is already allocated") != std::string::npos;
}

DockerRuntime::DockerRuntime(docker::DockerClient client, DockerRuntimeOptions options)
    : client_(std::move(client)),
      probe_interval_(options.probe_interval),
      gpu_claims_(options.gpu_claims != nullptr ? *options.gpu_claims : process_gpu_claims()) {}

// Gives the container id and host on success, with the GPU claim still held for the running
// engine. A failed creation has nothing to undo; a failed start or health wait cleans up the
// container, releases the claim and reports the launch failure.
asio::awaitable<LaunchResult> DockerRuntime::launch(EngineLaunchSpec spec,
                                                    std::shared_ptr<const router::ModuleContext> context) {
    // Drops this call's share of the context now; as a coroutine parameter it would otherwise live
    // through the whole health wait.
    context.reset();
    const json::Value body = engine_container_config(spec, engine_bind_ip(), backend_docker_network());

    auto created = co_await client_.create_container(spec.workload_name, body);
    if (!created) {
        co_return std::unexpected(router::CommandError::categorized(
            fmt::format("create_container: {}", created.error().text()), kContainerNotCreatedCategory));
    }
    const std::string container_id = std::move(*created);

    // Ids beyond 32 bits name no GPU index: they are left out of the claim
    // rather than cut down to another GPU's index.
    if (std::vector<std::uint32_t> indices = gpu_claim_indices(spec.gpu_ids); !indices.empty()) {
        // The claim needs the container id, so it follows creation, and it precedes the start so
        // that the GPUs are marked before the engine can use them.
        gpu_claims_.insert(container_id, std::move(indices), /*process=*/false);
    }

    // From here on every failure gives the GPUs back: the container is gone.
    auto started = co_await client_.start_container(container_id);
    if (!started) {
        // The container exists although it did not start; left behind, it would keep
        // spec.workload_name taken for a later attempt.
        const std::string text = started.error().text();
        (void)co_await client_.remove_container(container_id, /*force=*/true);
        gpu_claims_.release(container_id);
        if (is_port_taken_error(text)) co_return std::unexpected(PortConflict{});
        co_return std::unexpected(
            router::CommandError::categorized(fmt::format("start_container: {}", text), kWorkloadNotLaunchedCategory));
    }

    // Asked only after the start, since Docker assigns network addresses when a container starts.
    std::string host = co_await engine_container_host(client_, container_id);
    std::optional<std::string> failure = co_await wait_until_healthy(container_id, host, spec);
    if (!failure) co_return LaunchedEngine{container_id, std::move(host)};

    runtime_logger.warn("engine container failed to become healthy",
                {{"container_id", container_id.substr(0, 12)}, {"reason", *failure}});
    std::string message = co_await discard_failed_engine(container_id, std::move(*failure));
    gpu_claims_.release(container_id);
    co_return std::unexpected(router::CommandError::message(std::move(message)));
}

// None means healthy; a text is the reason for giving up. Each round inspects first, so an engine
// that has exited ends the wait at once rather than at the deadline, then probes, then checks the
// time.
asio::awaitable<std::optional<std::string>> DockerRuntime::wait_until_healthy(const std::string& container_id,
                                                                              const std::string& host,
                                                                              const EngineLaunchSpec& spec) const {
    const std::string url = engine_health_url(host, spec.host_port, spec.health_path);
    const Clock::time_point deadline = Clock::now() + spec.health_timeout;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        // An inspection that fails says nothing: the probe and the deadline decide.
        if (auto inspected = co_await client_.inspect_container(container_id)) {
            // A reply without a state is treated like a stopped engine with exit code 0.
            if (!inspected->state) co_return std::string("engine exited (code 0)");
            const docker::ContainerState& state = *inspected->state;
            if (!state.running) {
                if (state.oom_killed) co_return std::string("engine OOM-killed");
                co_return fmt::format("engine exited (code {})", state.exit_code.value_or(0));
            }
        }
        const auto status = co_await probe_engine_health(host, spec.host_port, spec.health_path);
        // A refused connection and a status such as 503 are alike here: the engine may still be
        // loading, so the loop goes on.
        if (status && *status >= 200 && *status <= 299) co_return std::nullopt;
        // Checked after the probe, so even a zero time-out gets one try, and the wait can run past
        // the deadline by the length of a round.
        if (Clock::now() >= deadline) {
            co_return fmt::format("engine health check on {} timed out after {}s", url, spec.health_timeout.count());
        }
        pause.expires_after(probe_interval_);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// The logs are read first because removal deletes them, and the stop comes before the forced
// removal to let the engine end by itself.
asio::awaitable<std::string> DockerRuntime::discard_failed_engine(const std::string& container_id,
                                                                  std::string failure) const {
    // The clean-up's own errors are never reported: the launch failure is.
    auto logs = co_await client_.container_logs(container_id, kEngineLogTailLines, /*tty=*/false);
    (void)co_await client_.stop_container(container_id);
    (void)co_await client_.remove_container(container_id, /*force=*/true);
    const std::string_view tail = logs ? util::trim_white_space(*logs) : std::string_view();
    if (tail.empty()) co_return failure;
    co_return fmt::format("{}\n--- engine logs (tail) ---\n{}", failure, tail);
}

// Gives one text per running engine container that reports a configuration, its command and
// environment joined by spaces: the command "serve m" with the entry "A=1" gives "serve m A=1". A
// failed listing fails the whole call, as does a failed inspection other than a 404, since a
// shortened list would look as if fewer models were in use.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> engine_container_model_refs(
    const docker::DockerClient& client) {
    std::vector<std::string> refs;
    auto running = co_await client.list_containers(/*all=*/false);
    if (!running) co_return std::unexpected(fmt::format("cannot list engine containers: {}", running.error().text()));
    for (const docker::ContainerSummary& container : *running) {
        const std::optional<std::string> name = docker::first_container_name(container);
        if (!name || !docker::is_engine_container_name(*name) || !container.id) continue;
        auto inspected = co_await client.inspect_container(*container.id);
        if (!inspected) {
            // Gone since the listing: it uses nothing any more.
            if (inspected.error().kind() == docker::DockerError::Kind::Status && inspected.error().status() == 404) {
                continue;
            }
            co_return std::unexpected(
                fmt::format("cannot inspect engine container {}: {}", *name, inspected.error().text()));
        }
        if (!inspected->config) continue;
        std::string text = join(inspected->config->cmd, " ");
        if (!inspected->config->env.empty()) text += " " + join(inspected->config->env, " ");
        refs.push_back(std::move(text));
    }
    co_return refs;
}

}  // namespace tamber_worker::engine
