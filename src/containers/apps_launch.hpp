// The Docker side of the apps module: cmd:app_pull pulls an app's image,
// cmd:app_launch creates and starts its container (data directory bound in,
// optional published port, optional network with an alias), and
// cmd:app_network_remove removes an app's network.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/container_commands.hpp"
#include "docker/engine_api.hpp"
#include "router/module.hpp"

namespace tamber_worker::containers {

// The container definition of an app launch, `bind_source` being the
// resolved data directory.
[[nodiscard]] json::Value app_container_body(const protocol::apps::LaunchPayload& launch,
                                             const std::filesystem::path& bind_source);

// Whether the engine can inspect the network; any failure reads as absent.
[[nodiscard]] boost::asio::awaitable<bool> network_exists(const docker::DockerClient& client, std::string_view name);

[[nodiscard]] boost::asio::awaitable<router::CommandResult> app_pull(json::Value payload,
                                                                    const router::ModuleContext& context);
[[nodiscard]] boost::asio::awaitable<router::CommandResult> app_launch(json::Value payload,
                                                                      std::filesystem::path manifest_path);
[[nodiscard]] boost::asio::awaitable<router::CommandResult> app_network_remove(json::Value payload);
// cmd:app_purge_data (file work only).
[[nodiscard]] router::CommandResult app_purge_data(const json::Value& payload,
                                                   const std::filesystem::path& manifest_path);

}  // namespace tamber_worker::containers
