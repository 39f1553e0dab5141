// Where a running engine container is reached from the worker.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"

namespace tamber_worker::engine {

// The container's address on the network BACKEND_DOCKER_NETWORK names (read
// anew on every call), else its address on any network it joined, else its
// top-level address, else "127.0.0.1" (a container on the host network, or
// one that cannot be inspected). Never fails.
[[nodiscard]] boost::asio::awaitable<std::string> engine_container_host(const docker::DockerClient& client,
                                                                        const std::string& container_id);

}  // namespace tamber_worker::engine
