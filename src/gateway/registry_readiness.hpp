// Whether this host can serve the LAN image registry: the registry hands out
// engine images straight from containerd, which only holds them when the
// Docker Engine keeps its images in containerd's store.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tamber_worker::gateway {

// The Docker Engine's containerd namespace.
inline constexpr std::string_view kDockerContainerdNamespace = "moby";

inline constexpr std::string_view kNotContainerdStore = "Docker is not using the containerd image store";

// True for the name of a containerd snapshotter ("io.containerd.snapshotter.…").
[[nodiscard]] bool is_containerd_snapshotter(std::string_view text);
[[nodiscard]] bool has_containerd_snapshotter(std::span<const std::string> texts);

// Success with "containerd namespace moby is readable", or the text of the
// first step that failed: the Docker Engine must keep its images in
// containerd, and containerd's images service must list the namespace.
// Connects its own Docker client and containerd channel and drops both.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> probe_lan_registry_readiness();

}  // namespace tamber_worker::gateway
