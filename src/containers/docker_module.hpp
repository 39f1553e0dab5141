// The "docker" module: the controller's direct hands on the host's
// containers. One module per controller session, built from what the
// session found out about the Docker Engine when it started; a daemon that
// comes up later is seen by the next session.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "containers/log_streams.hpp"
#include "containers/process_commands.hpp"
#include "docker/module_state.hpp"
#include "engine/gpu_claims.hpp"
#include "router/module.hpp"
#include "util/json.hpp"

namespace tamber_worker::containers {

// The command types the module claims, in routing order.
inline constexpr std::array<std::string_view, 12> kDockerCommands = {
    "cmd:docker_launch",   "cmd:docker_start",      "cmd:docker_restart",   "cmd:docker_stop",
    "cmd:docker_remove",   "cmd:docker_inspect",    "cmd:docker_logs",      "cmd:docker_wait_exit",
    "cmd:log_stream_start", "cmd:log_stream_stop",  "cmd:health_check",     "cmd:http_forward",
};

struct DockerCommandLimit {
    std::string_view type;
    // Wall-clock seconds the whole command may take.
    unsigned seconds;
};

// The time limit of each command; a type not listed runs without one.
inline constexpr std::array<DockerCommandLimit, 12> kDockerCommandTimeouts{{
    {"cmd:docker_launch", 120},
    {"cmd:docker_start", 60},
    {"cmd:docker_restart", 60},
    {"cmd:docker_stop", 60},
    {"cmd:docker_remove", 30},
    {"cmd:docker_inspect", 15},
    {"cmd:docker_logs", 15},
    {"cmd:docker_wait_exit", 610},
    {"cmd:log_stream_start", 15},
    {"cmd:log_stream_stop", 15},
    {"cmd:health_check", 610},
    {"cmd:http_forward", 300},
}};

// The limit of `type` in seconds, or none.
[[nodiscard]] std::optional<unsigned> docker_command_timeout_seconds(std::string_view type);

struct DockerModuleOptions {
    // How long one second of a command's limit lasts; tests shorten it.
    std::chrono::milliseconds limit_second{1000};
    // The pause between two inspections while waiting for a container's exit.
    std::chrono::steady_clock::duration wait_poll_interval = std::chrono::seconds(2);
    // The claims table; the process-wide one when none is given.
    engine::GpuClaims* gpu_claims = nullptr;
    // The container commands under the process runtime.
    ProcessCommandOptions process_commands;
    // How log streams batch their output.
    LogChunkTiming log_chunks;
};

class DockerModule final : public router::Module {
public:
    explicit DockerModule(docker::DockerModuleState state, DockerModuleOptions options = {});

    [[nodiscard]] std::string_view name() const override { return "docker"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override { return kDockerCommands; }
    // The command under its time limit: past it the work is dropped where it
    // stands and the answer is "{type} exceeded worker timeout of {ms}ms". A
    // launch dropped after its container was created and before it started
    // removes that container, so that a retry under the same name can work.
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                                      const router::ModuleContext& context) override;
    // With a Docker client: the events watcher, then the periodic container
    // refresh. None without one.
    [[nodiscard]] std::vector<core::TaskHandle> spawn_tasks(std::shared_ptr<const router::ModuleContext> context) override;
    // Available with a Docker client, or under the process runtime.
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;

    // The session's Docker client, or the capability-unavailable "docker".
    [[nodiscard]] std::expected<docker::DockerClient, router::CommandError> client() const;

    [[nodiscard]] const docker::DockerModuleState& state() const { return state_; }
    [[nodiscard]] const LogStreamRegistry& log_streams() const { return *log_streams_; }

private:
    docker::DockerModuleState state_;
    DockerModuleOptions options_;
    // Shared with the stream tasks, which may outlive the module.
    std::shared_ptr<LogStreamRegistry> log_streams_ = std::make_shared<LogStreamRegistry>();
};

// The session start hands the module state it probed to the docker module of
// the registry built right after it; sessions run one at a time.
void hand_over_docker_module_state(docker::DockerModuleState state);

// The docker module of a new session, with the state handed over; without
// one (no probe ran) the module has no Docker client.
[[nodiscard]] std::unique_ptr<router::Module> make_docker_module();

}  // namespace tamber_worker::containers
