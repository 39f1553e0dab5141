// The eight container commands the docker module carries out through the
// Docker Engine API: launch, start, restart, stop, remove, inspect, logs and
// wait for the exit. Each reads its payload first (a bad payload is reported
// before a missing Docker Engine), then asks the module for its client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"
#include "engine/gpu_claims.hpp"
#include "protocol/container_commands.hpp"
#include "router/module.hpp"
#include "util/json.hpp"

namespace tamber_worker::containers {

// The grace a stop or restart gives the container before the engine kills it.
inline constexpr std::chrono::seconds kContainerStopGrace{30};

// The most log text one reply carries: a reply must fit the session's
// message limit (64 MiB) even when every character needs a six-byte JSON
// escape, so a longer log keeps its most recent part.
inline constexpr std::size_t kMaxLogReplyBytes = 8u << 20;

// What a launch has created and not yet started: when the command is dropped
// at its time limit in between, the module removes that container.
class PendingLaunch {
public:
    void created(std::string container_id);
    void settled();
    // The container left behind, once.
    [[nodiscard]] std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::optional<std::string> container_id_;
};

// What the commands work with besides their payload.
struct ContainerCommandEnv {
    // The module's client, or why there is none.
    std::function<std::expected<docker::DockerClient, router::CommandError>()> client;
    std::reference_wrapper<engine::GpuClaims> gpu_claims;
    std::chrono::steady_clock::duration wait_poll_interval = std::chrono::seconds(2);
    std::shared_ptr<PendingLaunch> pending_launch = std::make_shared<PendingLaunch>();
};

// The GPU indices of a launch, in payload order with duplicates: an id that
// names no GPU index (below 0 or above 4294967295) is refused rather than cut
// to 32 bits, which would claim another GPU.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> launch_gpu_indices(
    const std::optional<std::vector<std::int64_t>>& gpu_ids);

// The create request of a launch. In host networking only the network mode
// is set; otherwise ports are published on `bind_ip`, GPUs requested by
// index and the container joins `network` when one is named.
[[nodiscard]] json::Value docker_launch_config(const protocol::docker::LaunchPayload& payload,
                                               std::string_view bind_ip, const std::optional<std::string>& network);

// The "state" object of an inspect reply; an absent state reads as defaults.
[[nodiscard]] json::Value inspect_state_json(const std::optional<docker::ContainerState>& state);

// Log bytes as the reply's text: invalid UTF-8 replaced by U+FFFD, at most
// the last `max_bytes` bytes, cut at a character boundary.
[[nodiscard]] std::string log_reply_text(std::string_view bytes, std::size_t max_bytes = kMaxLogReplyBytes);

// Whether `type` is one of the eight container commands.
[[nodiscard]] bool is_container_command(std::string_view type);

// One of the eight container commands; another type is refused as a command
// the module does not own.
[[nodiscard]] boost::asio::awaitable<router::CommandResult> run_container_command(std::string type,
                                                                                  json::Value payload,
                                                                                  ContainerCommandEnv env);

}  // namespace tamber_worker::containers
