// The engine runtime that runs an inference engine as a container of the
// local Docker Engine: one launch creates the container, records the GPUs it
// holds, starts it, finds the address the engine answers on and waits until
// its health path answers with a success. When anything fails after the
// container exists, the launch reads the tail of the engine's log, removes
// the container and fails with that tail.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"
#include "engine/gpu_claims.hpp"
#include "engine/runtime.hpp"
#include "util/json.hpp"

namespace tamber_worker::engine {

// Where engine ports are published unless TMBR_ENGINE_BIND_IP names another address.
inline constexpr std::string_view kDefaultEngineBindIp = "127.0.0.1";
// The pause between two health probes of a starting engine.
inline constexpr std::chrono::seconds kHealthProbeInterval{5};
// How much of a failed engine's log its launch failure carries.
inline constexpr unsigned kEngineLogTailLines = 200;

// The container was not created.
inline constexpr router::FailureCategory kContainerNotCreatedCategory = 5;
// The workload did not launch.
inline constexpr router::FailureCategory kWorkloadNotLaunchedCategory = 6;

// TMBR_ENGINE_BIND_IP when set and an IP address (as given, not trimmed), else
// "127.0.0.1" (with one warning for a value that is no address). Read anew on
// every call.
[[nodiscard]] std::string engine_bind_ip();

// The Docker network of engine containers: BACKEND_DOCKER_NETWORK when set
// and a Docker network name (else none: the Engine's default network, with
// one warning). Read anew on every call.
[[nodiscard]] std::optional<std::string> backend_docker_network();

// The body of the create request for `spec`: environment always, command and
// entrypoint only when given (else the image's own), the four engine labels,
// the image's own health check switched off, the model bind mount, the port
// published on `bind_ip` under the same number, the network when one is
// named, the host's IPC namespace, rotated json-file logs and, only with
// GPUs, one device request for them.
[[nodiscard]] json::Value engine_container_config(const EngineLaunchSpec& spec, std::string_view bind_ip,
                                                  const std::optional<std::string>& network);

// Whether a start error says the host port is taken (any case).
[[nodiscard]] bool is_port_taken_error(std::string_view text);

struct DockerRuntimeOptions {
    std::chrono::steady_clock::duration probe_interval = kHealthProbeInterval;
    // The claims table; the process-wide one when none is given.
    GpuClaims* gpu_claims = nullptr;
};

class DockerRuntime final : public EngineLauncher {
public:
    explicit DockerRuntime(docker::DockerClient client, DockerRuntimeOptions options = {});

    [[nodiscard]] std::string_view name() const override { return kDockerRuntimeName; }

    // The context is not used. Dropping the launch midway cleans nothing up:
    // a container already created stays.
    [[nodiscard]] boost::asio::awaitable<LaunchResult> launch(
        EngineLaunchSpec spec, std::shared_ptr<const router::ModuleContext> context) override;

private:
    // Waits until the engine's health path answers 2xx; the failure text otherwise.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> wait_until_healthy(
        const std::string& container_id, const std::string& host, const EngineLaunchSpec& spec) const;
    // Reads the log tail, stops and removes the container; the failure message.
    [[nodiscard]] boost::asio::awaitable<std::string> discard_failed_engine(const std::string& container_id,
                                                                             std::string failure) const;

    docker::DockerClient client_;
    std::chrono::steady_clock::duration probe_interval_;
    GpuClaims& gpu_claims_;
};

// One text per running managed engine container: its configured command
// joined with spaces, then, when it has any, a space and its environment
// entries joined with spaces. Cached models are matched against these to
// tell whether an engine uses them. A container gone before it could be
// inspected is left out; a failed listing or inspection fails the whole
// answer, since a caller that goes on without it could remove a model an
// engine still uses.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>>
engine_container_model_refs(const docker::DockerClient& client);

}  // namespace tamber_worker::engine
