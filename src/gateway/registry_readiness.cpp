#include "gateway/registry_readiness.hpp"

#include <algorithm>

#include "docker/engine_api.hpp"
#include "gateway/containerd_client.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::gateway {

namespace {

// The Docker Engine reports its containerd snapshotter in "DriverStatus";
// a client that cannot be created or an answer that fails counts as "no".
boost::asio::awaitable<bool> docker_uses_containerd_store() {
    auto client = docker::connect_docker();
    if (!client) co_return false;
    auto info = co_await client->system_info();
    if (!info) co_return false;
    co_return std::ranges::any_of(info->driver_status,
                                  [](const std::vector<std::string>& pair) { return has_containerd_snapshotter(pair); });
}

}  // namespace

bool is_containerd_snapshotter(std::string_view text) { return text.starts_with("io.containerd.snapshotter."); }

bool has_containerd_snapshotter(std::span<const std::string> texts) {
    return std::ranges::any_of(texts, [](const std::string& text) { return is_containerd_snapshotter(text); });
}

boost::asio::awaitable<std::expected<std::string, std::string>> probe_lan_registry_readiness() {
    using Result = std::expected<std::string, std::string>;
    if (!co_await docker_uses_containerd_store()) co_return Result(std::unexpect, kNotContainerdStore);
    auto channel = co_await connect_containerd();
    if (!channel) co_return Result(std::unexpect, std::move(channel.error()));
    auto listed = co_await containerd_list_images(*channel);
    if (!listed) {
        co_return Result(std::unexpect, fmt::format("containerd namespace {}: {}", kDockerContainerdNamespace,
                                                    listed.error()));
    }
    co_return fmt::format("containerd namespace {} is readable", kDockerContainerdNamespace);
}

}  // namespace tamber_worker::gateway
